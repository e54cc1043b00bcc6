// Graph helpers every family's builders call: naming, the affine layer norm,
// products that accumulate in F32, and the 1-D (and depthwise 2-D)
// convolutions as im2col products. They only add nodes to the caller's
// context; shapes are ggml's, fastest dimension first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace orvel::graph {

// Names `t` (when both are set) and returns it, so a builder can name a node
// where it makes it.
ggml_tensor* named(ggml_tensor* t, const char* name);

// named(), and kept for the tensor dumps when they are on.
ggml_tensor* dumped(ggml_tensor* t, const char* name);

// ggml's norm (eps 1e-5) times w plus b, either optional. With `host` (ggml's
// CPU backend) the norm and its affine are one node.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool host = false);

// ggml_mul_mat(a, b) accumulating in F32 when either side is F16.
ggml_tensor* mul_mat_acc32(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// `t` itself when F32, else a cast to F32.
ggml_tensor* to_f32(ggml_context* ctx, ggml_tensor* t);

// kernel [K, C_in, C_out], x [T, C_in, N] -> [T_out, C_out, N], F32 accumulation.
ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                         int dilation);
// conv_1d_f32 with its product in host_gemm's packed product where `host`
// and the operands fit it: the columns stay F32 (an F16 kernel is widened as
// it is packed, where ggml's product would round the columns to F16).
ggml_tensor* conv_1d_host(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                          int dilation, bool host);
// kernel [K, 1, C], x [T, C, N] -> [T_out, C, N].
ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                            int dilation);
// Depthwise 2-D convolution with the im2col buffer in the kernel's type.
ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                            int d0, int d1);
// x [T, C, ...] * scale[C] + shift[C]: a batch norm folded at load.
ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// softmax(scale * (k^T q + mask)) v per head, without position terms:
// q [e, T_q, h, B], k [e, T_k, h, B] and vt [T_k, e, h, B] (the values
// transposed) contiguous, mask additive and repeatable to [T_k, T_q, h, B]
// (opt), as (e, h, T_q, B). Where a whole score table would pass
// `table_floats`, the query rows go in blocks of rows (at most `max_blocks`,
// each some kPlainAttentionBlockNodes graph nodes) joined in a balanced tree,
// so memory grows with the length and not its square. One block is the
// plain product, soft-max and product.
ggml_tensor* plain_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vt, ggml_tensor* mask,
                             float scale, int64_t table_floats, int64_t max_blocks);
// Graph nodes one block of plain_attention may add (a generous count).
constexpr int64_t kPlainAttentionBlockNodes = 12;
// Blocks per attention that keep `spare_nodes` graph nodes enough for
// n_layers attentions in blocks (at least 1, at most 64).
int64_t plain_attention_max_blocks(int64_t n_layers, int64_t spare_nodes);

// Bytes of tensor metadata a no-alloc context needs for a graph of `nodes`
// nodes: each node a tensor, views and leaves about as many again.
size_t ctx_bytes(size_t nodes);
// `bytes` in whole MiB, at least base_mib: the size a compute context is asked for.
int32_t ctx_mib(size_t base_mib, size_t bytes);
// Graph size for the nodes made in ctx so far: one slot per tensor of ctx
// (every node and every leaf made there), `outside` more for leaves from
// other contexts (weights), at least `floor`.
size_t graph_size_for(const ggml_context* ctx, size_t outside, size_t floor);

} // namespace orvel::graph
