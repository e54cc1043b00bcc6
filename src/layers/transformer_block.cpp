/*
 * Builds ggml graph nodes for a pre-norm encoder block and for stem convolutions out of the host
 * product, attention and unfolding operators; nothing is computed until the graph runs. A block
 * tests its parameters and weight shapes first, then chains norm, projections, rotation, attention
 * and feed-forward, each half ending in a product that adds its residual. A null result tells the
 * caller to build its own graph instead.
 */
#include "layers/transformer_block.h"

#include "ggml.h"
#include "layers/graph.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"

namespace orvel::transformer {

namespace {

// A projection to [rows, T, B] with its bias in the store.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return host_gemm::linear(ctx, w, x, b, true);
}

// Rotary positions over the heads of y [A, T, B]; contiguous like y.
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* y, const BlockParams& p) {
    // Without positions or rotated dimensions y passes through and no node is added.
    if (p.rope_pos == nullptr || p.n_rot <= 0) return y;
    const int64_t T = y->ne[1], B = y->ne[2];
    // ggml_rope_ext reads one position per index of the third dimension, so the heads are split
    // off in front of T: y [512, 100, 1] with 8 heads of 64 becomes [64, 8, 100]. All heads and
    // batch entries share the positions.
    ggml_tensor* h = ggml_reshape_4d(ctx, y, p.head_dim, p.n_heads, T, B);
    if (B == 1) h = ggml_reshape_3d(ctx, y, p.head_dim, p.n_heads, T);
    h = ggml_rope_ext(ctx, h, p.rope_pos, nullptr, p.n_rot, p.rope_mode, 0, p.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f,
                      1.0f);
    return ggml_reshape_3d(ctx, h, y->ne[0], T, B);
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const BlockParams& p) {
    // A positive rms_eps alone selects the RMS form, which ignores b and skips the gain when w is
    // null.
    if (p.rms_eps <= 0.0f) return graph::layer_norm(ctx, x, w, b, true);
    ggml_tensor* y = ggml_rms_norm(ctx, x, p.rms_eps);
    return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

} // namespace

bool takes(const BlockParams& p) {
    // The mask and key bounds are type-checked even when the caller supplies its own attention.
    return host_gemm::available() && host_attention::available() && p.n_heads >= 1 && p.head_dim >= 1 &&
           p.head_dim <= host_attention::kMaxHeadDim && (p.rope_pos == nullptr || p.rope_pos->type == GGML_TYPE_I32) &&
           (p.mask == nullptr || p.mask->type == GGML_TYPE_F32) &&
           (p.key_bounds == nullptr || p.key_bounds->type == GGML_TYPE_F32);
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const BlockParams& p) {
    if (!takes(p)) return nullptr;
    host_attention::Inputs in;
    in.q = q, in.k = k, in.v = v;
    in.n_heads = p.n_heads;
    in.chunk_mask = p.mask;
    in.key_bounds = p.key_bounds;
    in.scale = p.scale;
    return host_attention::attend(ctx, in);
}

ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const BlockView& w, const BlockParams& p) {
    if (!takes(p) || x == nullptr || x->type != GGML_TYPE_F32) return nullptr;
    if (x->ne[3] != 1) return nullptr;
    // Shapes the host operators would refuse: keep the caller's graph.
    const int64_t A = p.n_heads * p.head_dim;
    // These tests run before any node is created. With 8 heads of 64, A is 512: q_w, k_w and v_w
    // must produce 512 values, and o_w must map 512 back to the model width so the residual can be
    // added.
    if (w.q_w == nullptr || w.k_w == nullptr || w.v_w == nullptr || w.o_w == nullptr || w.fc1_w == nullptr ||
        w.fc2_w == nullptr || w.q_w->ne[0] != x->ne[0] || w.q_w->ne[1] != A || w.k_w->ne[1] != A ||
        w.v_w->ne[1] != A || w.o_w->ne[0] != A || w.o_w->ne[1] != x->ne[0] || w.fc2_w->ne[1] != x->ne[0])
        return nullptr;
    // The gate is multiplied elementwise with fc1's output, so both need the same output width.
    if (w.gate_w != nullptr && (w.gate_w->ne[0] != x->ne[0] || w.gate_w->ne[1] != w.fc1_w->ne[1]))
        return nullptr;
    ggml_tensor* h = norm(ctx, x, w.norm_attn_w, w.norm_attn_b, p);
    ggml_tensor* q = rotate(ctx, project(ctx, w.q_w, w.q_b, h), p);
    ggml_tensor* k = rotate(ctx, project(ctx, w.k_w, w.k_b, h), p);
    ggml_tensor* v = project(ctx, w.v_w, w.v_b, h);
    ggml_tensor* a = p.attention ? p.attention(ctx, q, k, v) : attend(ctx, q, k, v, p);
    // A refusal here comes after the norm and q, k, v nodes were made; they stay in ctx, unused by
    // the caller's graph.
    if (a == nullptr) return nullptr;
    // From here x is the attention half's sum, which feeds the second norm and is also the second
    // residual.
    x = host_gemm::linear_residual(ctx, w.o_w, a, w.o_b, 1.0f, x, true);
    h = norm(ctx, x, w.norm_ffn_w, w.norm_ffn_b, p);
    if (w.gate_w != nullptr) {
        // Only the gate goes through SiLU; both projections read the same normed h, which is
        // replaced once their product is built.
        ggml_tensor* g = host_gemm::linear(ctx, w.gate_w, h, w.gate_b, true, host_gemm::Act::Silu);
        h = ggml_mul(ctx, g, host_gemm::linear(ctx, w.fc1_w, h, w.fc1_b, true));
    } else {
        h = host_gemm::linear(ctx, w.fc1_w, h, w.fc1_b, true, host_gemm::Act::Gelu);
    }
    return host_gemm::linear_residual(ctx, w.fc2_w, h, w.fc2_b, 1.0f, x, true);
}

bool takes_conv(const ggml_tensor* kernel) {
    return host_gemm::available() && kernel != nullptr &&
           (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) && ggml_is_contiguous(kernel);
}

ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                     ggml_tensor* bias, int act) {
    // The batch dimensions must be one, since the reshape below keeps only columns and frames.
    if (!takes_conv(kernel) || x->type != GGML_TYPE_F32 || x->ne[2] != 1 || x->ne[3] != 1) return nullptr;
    const int64_t CK = kernel->ne[0] * kernel->ne[1], C_out = kernel->ne[2];
    // Each output frame becomes one column of K * C_in inputs. With K 3, 80 channels, 3000 frames,
    // stride 2 and padding 1, cols is [240, 1500].
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, 1, 0, false, GGML_TYPE_F32);
    cols = ggml_reshape_2d(ctx, cols, CK, cols->ne[1]); // [CK, T_out]
    // Flattening the kernel gives one row of K * C_in weights per output channel, so a plain
    // matrix product is the convolution. act must hold a host_gemm::Act value, as the cast does
    // not check it.
    return host_gemm::linear(ctx, ggml_reshape_2d(ctx, kernel, CK, C_out), cols, bias, true,
                             static_cast<host_gemm::Act>(act));
}

ggml_tensor* conv_1d_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              ggml_tensor* bias, int act) {
    // K is read ahead of the null test in takes_conv, hence the guard; the later kernel reads rely
    // on that test coming first.
    const int64_t K = kernel != nullptr ? kernel->ne[0] : 0;
    if (!takes_conv(kernel) || x->ne[0] != kernel->ne[1] || !host_conv::takes_im2col_1d(x, K, stride, padding))
        return nullptr;
    ggml_tensor* cols = host_conv::im2col_1d(ctx, x, K, stride, padding); // [C_in K, T_out]
    return host_gemm::linear(ctx, ggml_reshape_2d(ctx, kernel, K * kernel->ne[1], kernel->ne[2]), cols, bias, true,
                             static_cast<host_gemm::Act>(act));
}

} // namespace orvel::transformer
