/*
 * Checks operand types and shapes first, since ggml would abort the process on a mismatch, and
 * only then adds nodes; the arithmetic of the tensors runs later, when the caller computes the
 * graph. A block goes from layer norm to attention_step and then through with_ffn, and a null from
 * one stage passes through the next to the caller. With `host` set, a stage tries the host
 * operators and otherwise builds the plain graph form. The position table is the exception: it is
 * computed at once into a vector.
 */
#include "layers/sanm.h"

#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"

namespace orvel::sanm {

namespace {

using graph::mul_mat_acc32;

// Gives the checks a log line and a null result in one return statement.
ggml_tensor* fail(const char* fn, const char* why) {
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s", fn, why);
    return nullptr;
}

// A bias or norm gain of n values, broadcast along rows.
bool is_vec(const ggml_tensor* t, int64_t n) { return t != nullptr && t->ne[0] == n && ggml_nelements(t) == n; }

// A linear weight [in, out] (out < 0: any width).
bool is_mat(const ggml_tensor* t, int64_t in, int64_t out) {
    return t != nullptr && t->ne[0] == in && (out < 0 || t->ne[1] == out) && t->ne[2] == 1 && t->ne[3] == 1;
}

bool is_activation(const ggml_tensor* x) { return x != nullptr && x->ne[3] == 1 && x->type == GGML_TYPE_F32; }

// Without `host` this is ggml's product accumulating in F32, then the bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool host) {
    return host_gemm::linear(ctx, w, x, b, host);
}

// ggml_norm adds this to the variance before taking the root, so a constant row divides by a small
// number instead of zero.
constexpr float kNormEps = 1e-12f;

// Masks are added or multiplied by broadcast; ggml aborts on one that does not repeat.
bool mask_fits(const ggml_tensor* mask, const int64_t (&target)[4]) {
    if (mask == nullptr) return true;
    if (mask->type != GGML_TYPE_F32) return false;
    // A size below 1 is refused before the modulo can divide by it. For values [512, 100, 2, 1] a
    // mask [1, 100, 2, 1] passes, and so does [1, 50, 1, 1], which repeats twice over time; [1,
    // 99, 1, 1] is refused.
    for (int i = 0; i < 4; ++i)
        if (mask->ne[i] < 1 || target[i] % mask->ne[i] != 0) return false;
    return true;
}

} // namespace

ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return sv_layer_norm(ctx, x, w, b, false);
}

ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool host) {
    // The gain is required and only the bias may be null. is_activation runs first, so x->ne[0] is
    // never read through a null x.
    if (!is_activation(x) || !is_vec(w, x->ne[0]) || (b != nullptr && !is_vec(b, x->ne[0])))
        return fail("sv_layer_norm", "gain or bias does not match the input width");
    // A null from the host operator is no error here: the graph form below takes over.
    if (host && host_conv::takes_norm(x, w, b))
        if (ggml_tensor* y = host_conv::layer_norm_eps(ctx, x, w, b, kNormEps)) return y;
    ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int32_t kernel_size,
                         ggml_tensor* mask) {
    constexpr const char* fn = "fsmn_branch";
    if (!is_activation(v) || kernel == nullptr) return fail(fn, "missing values or kernel");
    const int64_t d = v->ne[0], T = v->ne[1], B = v->ne[2];
    // An even kernel with (k - 1) / 2 frames each side gives T - 1 frames,
    // which the residual add cannot take.
    if (kernel_size < 1 || kernel_size % 2 == 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: kernel size %d is not a positive odd number", fn, kernel_size);
        return nullptr;
    }
    // One filter of kernel_size taps per channel, so the last used dimension must equal the width
    // of the values.
    if (kernel->ne[0] != kernel_size || kernel->ne[1] != 1 || kernel->ne[2] != d || kernel->ne[3] != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: kernel is [%lld, %lld, %lld], expected [%d, 1, %lld]", fn,
                static_cast<long long>(kernel->ne[0]), static_cast<long long>(kernel->ne[1]),
                static_cast<long long>(kernel->ne[2]), kernel_size, static_cast<long long>(d));
        return nullptr;
    }
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16)
        return fail(fn, "kernel is neither F32 nor F16");
    if (!mask_fits(mask, {d, T, B, 1})) return fail(fn, "frame mask is not F32 or does not broadcast over the values");

    // Masking comes before the convolution, so a masked frame cannot leak into the up to
    // (kernel_size - 1) / 2 frames on each side of it.
    ggml_tensor* vm = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
    // The convolution slides over dimension 0, so time has to lead. The transpose only swaps
    // strides; ggml_cont makes the contiguous copy that the reshapes below need.
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, vm)); // [T, d, B]
    // Keeps the length: with kernel 11 the pad is 5, and 100 frames give 100 + 2 * 5 - 10 = 100.
    const int pad = (kernel_size - 1) / 2;
    ggml_tensor* c = nullptr;
    if (B < 2) {
        c = ggml_reshape_2d(ctx, graph::conv_1d_dw_f32(ctx, kernel, vt, 1, pad, 1), T, d);
    } else {
        // The direct kernel reads F16 kernels itself: no cast node per block.
        ggml_tensor* k = ggml_reshape_4d(ctx, kernel, kernel_size, 1, 1, d);
        // A sequence becomes an image of width T and height 1 with d channels, so the 2-D operator
        // pads and slides over time only, and B stays the batch.
        ggml_tensor* in = ggml_reshape_4d(ctx, vt, T, 1, d, B);
        c = ggml_reshape_3d(ctx, ggml_conv_2d_dw_direct(ctx, k, in, 1, 1, pad, 0, 1, 1), T, d, B);
    }
    c = ggml_cont(ctx, ggml_transpose(ctx, c)); // [d, T, B]
    // The memory adds the values as they came, masked frames included.
    return ggml_add(ctx, c, v);
}

namespace {

// The attention step; with `residual` (shaped like the output) it is added
// too, stored with the memory where the host operators take the step.
ggml_tensor* attention_step(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params, ggml_tensor* residual) {
    constexpr const char* fn = "sanm_attention";
    const int64_t H = params.n_heads, d = params.d;
    // The tests for d and H come before the modulo, which would otherwise divide by zero. Width
    // 512 with 4 heads gives dh = 128.
    if (d < 1 || H < 1 || d % H != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: width %d does not split into %d heads", fn, params.d, params.n_heads);
        return nullptr;
    }
    if (!is_activation(x)) return fail(fn, "missing input");
    // The input width may differ from d, which the projection block relies on; only the output
    // side is fixed at 3 d.
    if (!is_mat(view.qkv_w, x->ne[0], 3 * d) || !is_vec(view.qkv_b, 3 * d)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: input width %lld does not match the fused projection [%lld, %lld]", fn,
                static_cast<long long>(x->ne[0]), static_cast<long long>(view.qkv_w ? view.qkv_w->ne[0] : 0),
                static_cast<long long>(view.qkv_w ? view.qkv_w->ne[1] : 0));
        return nullptr;
    }
    if (!is_mat(view.attn_out_w, d, d) || !is_vec(view.attn_out_b, d))
        return fail(fn, "output projection is not [d, d] with a bias of d");
    const int64_t T = x->ne[1], B = x->ne[2], dh = d / H;
    if (!mask_fits(params.attn_mask, {T, T, H, B}))
        return fail(fn, "attention mask is not F32 or does not broadcast over [T, T, heads, B]");

    const bool host = params.host;
    ggml_tensor* qkv = linear(ctx, x, view.qkv_w, view.qkv_b, host); // [3d, T, B]
    // A view of Q, K or V (i = 0, 1, 2) inside the fused rows. It keeps the row stride of 3 d
    // floats, so it is not contiguous: with d = 512, V starts 1024 floats into each row.
    auto third = [&](int i) {
        return ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2],
                            static_cast<size_t>(i) * static_cast<size_t>(d) * qkv->nb[0]);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));

    // The host operators read the three parts of the product in place: the
    // attention keeps F32 throughout and its memory grows linearly with the
    // length whatever the mask, and the FSMN memory stores the residual too.
    if (host && view.fsmn_w != nullptr && params.fsmn_kernel == view.fsmn_w->ne[0] &&
        host_conv::takes_fsmn(third(2), view.fsmn_w, params.fsmn_mask, residual)) {
        // A kernel size that disagrees with the weight does not get here; it goes to the graph
        // form, where fsmn_branch logs and refuses it.
        host_attention::Inputs in;
        in.q = third(0), in.k = third(1), in.v = third(2);
        in.n_heads = H; // no query bias, no position scores
        in.pad_mask = params.attn_mask;
        in.scale = scale;
        if (host_attention::takes(in)) {
            // Both nodes must exist before either is used. If one is null, the graph form below
            // starts again from the same qkv, and the unused node is not reachable from the
            // result.
            ggml_tensor* att = host_attention::attend(ctx, in);
            ggml_tensor* memory = host_conv::fsmn(ctx, in.v, view.fsmn_w, params.fsmn_mask, residual);
            if (att != nullptr && memory != nullptr)
                return host_gemm::linear_residual(ctx, view.attn_out_w, att, view.attn_out_b, 1.0f, memory, true);
        }
    }

    auto part = [&](int i) { return ggml_cont(ctx, third(i)); };
    // The contiguous copy of V serves both the memory and the attention heads.
    ggml_tensor* V = part(2);
    ggml_tensor* memory = fsmn_branch(ctx, V, view.fsmn_w, params.fsmn_kernel, params.fsmn_mask);
    if (memory == nullptr) return nullptr;

    // The permute swaps heads and time, so each head becomes its own [dh, T] matrix for the
    // batched products.
    auto heads = [&](ggml_tensor* t) { // [d, T, B] -> [dh, T, H, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, dh, H, T, B), 0, 2, 1, 3));
    };
    ggml_tensor* Q = heads(part(0));
    ggml_tensor* K = heads(part(1));
    ggml_tensor* Vh = heads(V);

    ggml_tensor* out = nullptr;
    // The flash operator already returns heads before time, so this path skips the permute that
    // the other one needs.
    if (params.flash && params.attn_mask == nullptr) {
        out = ggml_flash_attn_ext(ctx, Q, K, Vh, nullptr, scale, 0.0f, 0.0f); // [dh, H, T, B]
    } else {
        ggml_tensor* s = mul_mat_acc32(ctx, K, Q); // [T_key, T_query, H, B]
        // The mask is added before the soft-max applies `scale`, so it is scaled with the scores:
        // with dh = 64 the scale is 0.125 and a mask value of -8 counts as -1, while -infinity
        // stays as it is.
        if (params.attn_mask != nullptr) s = ggml_add(ctx, s, params.attn_mask);
        ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        // V is transposed to [T_key, dh] because ggml_mul_mat sums over dimension 0 of both
        // operands, here the keys.
        out = mul_mat_acc32(ctx, ggml_cont(ctx, ggml_transpose(ctx, Vh)), p); // [dh, T, H, B]
        out = ggml_permute(ctx, out, 0, 2, 1, 3);
    }
    // With dh and H adjacent again, the reshape joins the heads back into rows of d.
    out = ggml_reshape_3d(ctx, ggml_cont(ctx, out), d, T, B);
    ggml_tensor* a = ggml_add(ctx, linear(ctx, out, view.attn_out_w, view.attn_out_b, host), memory);
    return residual != nullptr ? ggml_add(ctx, residual, a) : a;
}

// fc2 . ReLU(fc1 . x + b1) + b2, plus `residual` when given.
ggml_tensor* ffn_step(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view, bool host,
                      ggml_tensor* residual) {
    // The hidden width is free in fc1_w (-1) and then binds fc1_b and fc2_w. The order matters:
    // fc1_w->ne[1] is read only after is_mat has ruled out null.
    if (!is_activation(x) || !is_mat(view.fc1_w, x->ne[0], -1) || !is_vec(view.fc1_b, view.fc1_w->ne[1]) ||
        !is_mat(view.fc2_w, view.fc1_w->ne[1], x->ne[0]) || !is_vec(view.fc2_b, x->ne[0]))
        return fail("sanm_ffn", "weights do not match [d, d_ff], [d_ff, d] with biases");
    if (residual != nullptr)
        return host_gemm::feed_forward_residual(ctx, view.fc1_w, view.fc1_b, host_gemm::Act::Relu, view.fc2_w,
                                                view.fc2_b, x, 1.0f, residual, host);
    ggml_tensor* h = host_gemm::linear(ctx, view.fc1_w, x, view.fc1_b, host, host_gemm::Act::Relu);
    return linear(ctx, h, view.fc2_w, view.fc2_b, host);
}

// y + FFN(LN2(y)) on a finished attention step; null passes through.
ggml_tensor* with_ffn(ggml_context* ctx, ggml_tensor* y, const SanmBlockView& view, bool host) {
    if (y == nullptr) return nullptr;
    ggml_tensor* n = sv_layer_norm(ctx, y, view.norm2_w, view.norm2_b, host);
    // The residual is y itself, not its normalised copy n.
    return n != nullptr ? ffn_step(ctx, n, view, host, y) : nullptr;
}

} // namespace

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params) {
    return attention_step(ctx, x, view, params, nullptr);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view) {
    return ffn_step(ctx, x, view, false, nullptr);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view, bool host) {
    return ffn_step(ctx, x, view, host, nullptr);
}

ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params) {
    // x is added to an attention output of width d, so the widths must agree. A null x passes this
    // test and is refused by the layer norm.
    if (x != nullptr && x->ne[0] != params.d) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sanm_block_residual: input width %lld is not the block width %d",
                static_cast<long long>(x->ne[0]), params.d);
        return nullptr;
    }
    ggml_tensor* n = sv_layer_norm(ctx, x, view.norm1_w, view.norm1_b, params.host);
    return with_ffn(ctx, n != nullptr ? attention_step(ctx, n, view, params, x) : nullptr, view, params.host);
}

ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params) {
    // No width check is needed: x is not added back, and the attention step compares its width
    // with the fused projection.
    ggml_tensor* n = sv_layer_norm(ctx, x, view.norm1_w, view.norm1_b, params.host);
    return with_ffn(ctx, n != nullptr ? attention_step(ctx, n, view, params, nullptr) : nullptr, view, params.host);
}

ggml_tensor* tapped_residual_block(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params, size_t i, size_t n, const char* fmt,
                                   ggml_tensor*& first, ggml_tensor*& mid, ggml_tensor*& last) {
    x = sanm_block_residual(ctx, x, view, params);
    if (x == nullptr) return nullptr;
    // With n = 50 the taps are blocks 0, 25 and 49. A block fills one slot, the first that
    // matches: n = 1 sets only `first`, n = 2 sets `first` and `mid`. Slots not reached keep the
    // caller's value.
    const size_t m = n / 2;
    if (i == 0 || i == m || i + 1 == n) {
        char name[64];
        // `fmt` must hold one int conversion such as %d, which is why the index is cast; names
        // over 63 characters are cut.
        std::snprintf(name, sizeof name, fmt, static_cast<int>(i));
        graph::named(x, name);
        debug::mark_tensor_for_dump(x);
    }
    if (i == 0) first = x;
    else if (i == m) mid = x;
    else if (i + 1 == n) last = x;
    return x;
}

void build_sinusoidal_pe(std::vector<float>& out, int32_t d, int32_t T) {
    // Cleared before the early return, so a reused vector does not keep an older table.
    out.clear();
    if (T <= 0 || d <= 0) return;
    const size_t width = static_cast<size_t>(d);
    // The zero fill is what an odd width leaves in its last column: d = 5 has sines in columns 0
    // and 1, cosines in 2 and 3, and column 4 is not written.
    out.assign(static_cast<size_t>(T) * width, 0.0f);
    // For d of 2 or 3, half - 1 would be a zero divisor below.
    if (d <= 3) return;
    const int32_t half = d / 2;
    std::vector<double> inv(static_cast<size_t>(half));
    // The rates fall geometrically from 1 to 1/10000: d = 8 has half = 4, a step of about -3.07
    // and rates of about 1, 0.0464, 0.00215 and 0.0001.
    const double step = -std::log(10000.0) / static_cast<double>(half - 1);
    for (int32_t i = 0; i < half; ++i) inv[static_cast<size_t>(i)] = std::exp(static_cast<double>(i) * step);
    for (int32_t t = 0; t < T; ++t) {
        float* row = out.data() + static_cast<size_t>(t) * width;
        // Positions count from 1, so row 0 starts with sin(1), about 0.84. The angles stay in
        // double until the final cast.
        const double p = static_cast<double>(t) + 1.0;
        for (int32_t i = 0; i < half; ++i) {
            row[i] = static_cast<float>(std::sin(p * inv[static_cast<size_t>(i)]));
            row[half + i] = static_cast<float>(std::cos(p * inv[static_cast<size_t>(i)]));
        }
    }
}

} // namespace orvel::sanm
