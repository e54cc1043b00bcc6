// The pre-norm transformer encoder block (layer norm, multi-head scaled
// dot-product attention with optional rotary positions, output projection
// and residual; layer norm, GELU feed-forward and residual) in its fast form
// for ggml's CPU backend: every projection and both feed-forward products in
// the packed product with bias, GELU and residual applied as the sums are
// stored, both norms as one node each, and the attention as the host
// operator, F32 throughout and linear in memory at any length.
//
// The same block also comes with RMS norms (gain only) and a SwiGLU
// feed-forward (silu(gate h) * up h, then the down projection), as the
// encoders of LLM-style audio towers have it, and with the attention left
// to the caller where its keys are not the block's whole input (a sliding
// window attended in blocks of rows).
//
// Families whose encoder blocks have this form call it where their plan runs
// on the CPU backend alone, and keep their own graph otherwise.
#pragma once

#include <cstdint>
#include <functional>

struct ggml_context;
struct ggml_tensor;

namespace orvel::transformer {

// A block's weights; every bias and the norms' shifts are optional.
struct BlockView {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* o_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
    // With a gate the feed-forward is SwiGLU: fc2(silu(gate h) * fc1 h),
    // fc1 the up projection and fc2 the down one.
    ggml_tensor* gate_w = nullptr;
    ggml_tensor* gate_b = nullptr;
};

struct BlockParams {
    int64_t n_heads = 0;
    int64_t head_dim = 0; // n_heads * head_dim is the attention width, which may differ from the model's
    float scale = 1.0f;   // applied to the scores
    // Additive mask [T, T, 1, B] F32 (or repeatable to it), -inf where a query
    // does not see a key (opt).
    ggml_tensor* mask = nullptr;
    // Key ranges [2, T] F32 (opt), as host_attention::Inputs::key_bounds
    // takes them: query row i sees keys lo <= j < hi only, a window without a
    // [T, T] table.
    ggml_tensor* key_bounds = nullptr;
    // Rotary positions on queries and keys (ggml_rope_ext, adjacent pairs):
    // the I32 positions [T] and the rotated dimensions; none when pos is null.
    ggml_tensor* rope_pos = nullptr;
    int n_rot = 0;
    float rope_theta = 10000.0f;
    int rope_mode = 0; // ggml's rope mode: 0 adjacent pairs, GGML_ROPE_TYPE_NEOX the two halves
    // RMS norms (x / rms(x) times the gain; the shifts unused) with this
    // epsilon when positive, else layer norms (eps 1e-5).
    float rms_eps = 0.0f;
    // The attention when set: called with the block's q, k, v [A, T, B] F32
    // (rotated), it returns [A, T, B] or null (then the block is refused and
    // the caller keeps its own graph; nothing it built is used). mask and
    // key_bounds are then the caller's business.
    std::function<ggml_tensor*(ggml_context*, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v)> attention;
};

// True when block() takes a block of this form: the processor runs the host
// kernels and the heads fit the host attention.
bool takes(const BlockParams& p);

// The block over x [d_model, T, B] F32 with contiguous rows; the result is
// [d_model, T, B]. Null (nothing built) when takes() is false.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const BlockView& w, const BlockParams& p);

// The attention alone: q, k, v [n_heads * head_dim, T, B] F32 projections
// (rotated already where the block rotates), the mask as above; the result is
// [n_heads * head_dim, T, B]. Null when the host attention does not take it.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const BlockParams& p);

// A stem's 1-D convolution in the packed product: kernel [K, C_in, C_out]
// (F32 or F16), x [T, C_in] F32 frames fastest, the bias [C_out] (opt) and
// the activation applied as the sums are stored; the result is channels
// first, [C_out, T_out]. The unfolded input stays F32. Null (nothing built)
// where the packed product does not run; takes_conv() says so beforehand.
bool takes_conv(const ggml_tensor* kernel);
ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                     ggml_tensor* bias, int act);
// conv_1d over channels-first x [C_in, T] (contiguous channel rows), as the
// stem's previous stage leaves it: the columns are unfolded from it
// directly, the same values as conv_1d's from the transposed input. Null
// where conv_1d would be or the unfolding does not take x.
ggml_tensor* conv_1d_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              ggml_tensor* bias, int act);

} // namespace orvel::transformer
