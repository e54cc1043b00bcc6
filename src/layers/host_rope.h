// Rotary positions in ggml's NEOX form (each head's two halves rotated as
// pairs), for the encoders that rotate every block's queries and keys at the
// same positions. ggml's rope node takes the cosine and sine of every angle
// again for each node; here one node per graph computes them once (in the
// same float steps as ggml's CPU rope: the angle p * s^i by repeated
// multiplication, s = base^(-2 / n_dims), cosf and sinf of it), and each
// rotation reads that table, its rows split over all of the compute threads.
// Results are bit-identical to ggml_rope_ext with freq_scale 1, ext_factor 0
// and attn_factor 1 as ggml's CPU build computes it on processors with FMA
// (each rotated value one fused multiply-add); elsewhere within a rounding
// of it. Without `host` each rotation is ggml's own node.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace orvel::host_rope {

struct Table {
    ggml_tensor* positions = nullptr; // I32 [T]
    ggml_tensor* angles = nullptr;    // F32 [n_dims, T]: cosines, then sines; null for ggml's node
    int n_dims = 0;
    float freq_base = 10000.0f;
    int n_ctx_orig = 0; // passed on to ggml's node (it does not change its result at ext_factor 0)
};

// The table of `positions` (I32 [T]); with `host` false, or a shape the host
// form does not take, the rotations below fall back to ggml's node.
Table table(ggml_context* ctx, ggml_tensor* positions, int n_dims, float freq_base, int n_ctx_orig, bool host);

// x [ne0 >= n_dims, heads, T, B] F32 with contiguous rows (views allowed),
// T the table's positions; the first n_dims of each row rotated, the rest
// copied. The result is contiguous, as ggml's rope node's is.
ggml_tensor* neox(ggml_context* ctx, ggml_tensor* x, const Table& t);

// y[0 .. n_dims) = x's first n_dims floats rotated by one row of a table
// (n_dims / 2 cosines, then their sines), in neox's arithmetic: for kernels
// that rotate rows as they read them, to the same bits. x and y do not
// overlap.
void rotate_row(const float* x, float* y, const float* row, int64_t n_dims);

} // namespace orvel::host_rope
