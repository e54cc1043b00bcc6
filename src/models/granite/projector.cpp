/*
 * Builds the ggml graph that compresses encoder frames into a few decoder-width audio rows per
 * window. The frames are padded to whole windows and each window becomes one batch item, so
 * attention never crosses a window border. A small set of learned queries, repeated for each
 * window, passes through blocks of self-attention, cross-attention to the frames and a
 * feed-forward step, and a last linear layer maps the result. The helpers choose between fused
 * host operators and plain ggml nodes.
 */
#include "models/granite/projector.h"

#include <cmath>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"

namespace orvel::granite {

using graph::mul_mat_acc32;
using graph::named;

namespace {

// At the admitted maximum of 32 projector layers this leaves about 128 nodes per block, so added
// operations must stay within that.
constexpr size_t kGraphNodes = 4096;

// The packed product takes every window's rows as one run of columns
// itself, so each weight panel serves all of them, not one window's few.
ggml_tensor* dense(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, bool host,
                   host_gemm::Act act = host_gemm::Act::None) {
    // In the ggml form the bias is added before the activation, and a null bias skips the
    // addition.
    if (!host) {
        ggml_tensor* y = mul_mat_acc32(ctx, w, x);
        y = b != nullptr ? ggml_add(ctx, y, b) : y;
        return act == host_gemm::Act::Gelu ? ggml_gelu_erf(ctx, y) : y;
    }
    return host_gemm::linear(ctx, w, x, b, true, act);
}

// residual + dense(x), the sum made as the product stores on the host.
ggml_tensor* dense_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x,
                            ggml_tensor* residual, bool host) {
    if (!host) return ggml_add(ctx, dense(ctx, w, b, x, false), residual);
    return host_gemm::linear_residual(ctx, w, x, b, 1.0f, residual, true);
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps, bool host = false) {
    // The host operator may decline these tensors, in which case the ggml form below runs. That
    // form normalizes along the first dimension, the features of one row, then applies the learned
    // scale and optional shift.
    if (host && host_conv::takes_norm(x, w, b)) return host_conv::layer_norm_eps(ctx, x, w, b, eps);
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    y = ggml_mul(ctx, y, w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// qformer_attn on the host attention operator, the windows its batch items;
// the graph's form when the operator does not take these inputs.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                    int32_t head_dim, bool host) {
    if (host) {
        host_attention::Inputs in;
        in.q = q;
        in.k = k;
        in.v = v;
        in.n_heads = n_heads;
        in.scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
        // takes examines the filled inputs, so all fields are set before it is asked.
        if (host_attention::takes(in)) return host_attention::attend(ctx, in);
    }
    return qformer_attn(ctx, q, k, v, n_heads, head_dim);
}

} // namespace

ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                          int32_t head_dim) {
    const int64_t H = n_heads, dh = head_dim, Lq = q->ne[1], Lk = k->ne[1], B = q->ne[2];
    // Splits [dh * H, L, B] into heads. The reshape needs contiguous data, hence the first
    // ggml_cont; the second lays the permuted result out in memory for the product.
    auto by_head = [&](ggml_tensor* t, int64_t L) {
        t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), dh, H, L, B);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); // [dh, L, H, B]
    };
    ggml_tensor* Q = by_head(q, Lq);
    ggml_tensor* K = by_head(k, Lk);
    ggml_tensor* s = mul_mat_acc32(ctx, K, Q); // [Lk, Lq, H, B]
    // The softmax runs over the Lk keys of each query. No mask is given, so padded rows take part
    // too. The scale is applied to the scores first: a head width of 64 gives 0.125.
    ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, 1.0f / std::sqrt(static_cast<float>(dh)), 0.0f);
    // V^T per head: [Lk, dh, H, B].
    ggml_tensor* Vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, v), dh, H, Lk, B), 1, 2, 0,
                                                  3));
    // ggml_mul_mat sums over the first dimension of both operands, so V was transposed to put Lk
    // there, matching p.
    ggml_tensor* o = mul_mat_acc32(ctx, Vt, p);              // [dh, Lq, H, B]
    // Heads must sit next to the head width again before the reshape can join them into dh * H
    // features.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));     // [dh, H, Lq, B]
    return ggml_reshape_3d(ctx, o, dh * H, Lq, B);
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T) {
    ProjectorGraph g;
    const int32_t P = hp.prj_hidden, nh = hp.prj_n_heads;
    const int32_t dh = nh > 0 ? P / nh : 0;
    // The division truncates, so multiplying back exposes a remainder: 1000 over 16 heads gives
    // 62, and 16 * 62 = 992 is refused.
    if (nh < 1 || static_cast<int64_t>(nh) * dh != P) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", P, nh);
        return g;
    }
    const int32_t W = hp.window_size;
    const int32_t nq = queries_per_window(hp);
    // The learned query tensor has 3 rows and ggml can repeat it only a whole number of times, so
    // nq must be a multiple of 3.
    if (ctx == nullptr || T < 1 || W < 1 || nq < 1 || nq % 3 != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite projector: %d rows in windows of %d with %d queries cannot be built", T,
                W, nq);
        return g;
    }
    const int64_t Ein = hp.prj_encoder_hidden_size;
    // Rounds up in 64 bits, so the sum cannot overflow. With T = 100, W = 15 and nq = 3 this gives
    // 7 windows, 21 audio rows and 5 rows of padding.
    g.n_windows = static_cast<int32_t>((static_cast<int64_t>(T) + W - 1) / W);
    g.n_audio = g.n_windows * nq;
    g.padding = g.n_windows * W - T;
    const int64_t NW = g.n_windows;
    const float eps = hp.prj_layer_norm_eps;

    g.enc_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Ein, T), "proj.enc_in");
    ggml_set_input(g.enc_in);
    ggml_tensor* e = g.enc_in;
    // The padding is a graph input of its own, so its values must be supplied before computing.
    // When T is a multiple of W the tensor is not created.
    if (g.padding > 0) {
        g.enc_pad = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Ein, g.padding), "proj.enc_pad");
        ggml_set_input(g.enc_pad);
        e = ggml_concat(ctx, e, g.enc_pad, 1);
    }
    e = ggml_reshape_3d(ctx, e, Ein, W, NW); // one group of W rows per window

    ggml_tensor* query = graph::to_f32(ctx, w.proj_query);
    // The query is the same for all windows, so it is normalized once as 3 rows, before it is
    // repeated.
    query = norm(ctx, ggml_reshape_2d(ctx, query, P, 3), w.qformer_norm_w, w.qformer_norm_b, eps);
    ggml_tensor* x = ggml_repeat_4d(ctx, query, P, nq, NW, 1);

    const bool host = w.host_kernels;
    // Each of the three steps adds its input back before normalizing, and that normalized sum
    // feeds the next step.
    for (const GraniteProjBlock& b : w.proj_blocks) {
        ggml_tensor* s = attend(ctx, dense(ctx, b.sa_q_w, b.sa_q_b, x, host), dense(ctx, b.sa_k_w, b.sa_k_b, x, host),
                                dense(ctx, b.sa_v_w, b.sa_v_b, x, host), nh, dh, host);
        ggml_tensor* x1 =
            norm(ctx, dense_residual(ctx, b.sa_out_w, b.sa_out_b, s, x, host), b.norm_sa_w, b.norm_sa_b, eps, host);
        // Queries come from the self-attention result, keys and values from the frames e, which
        // stay the same for all blocks.
        ggml_tensor* c = attend(ctx, dense(ctx, b.ca_q_w, b.ca_q_b, x1, host),
                                dense(ctx, b.ca_k_w, b.ca_k_b, e, host), dense(ctx, b.ca_v_w, b.ca_v_b, e, host),
                                nh, dh, host);
        ggml_tensor* x2 =
            norm(ctx, dense_residual(ctx, b.ca_out_w, b.ca_out_b, c, x1, host), b.norm_ca_w, b.norm_ca_b, eps, host);
        ggml_tensor* f = dense(ctx, b.ffn_up_w, b.ffn_up_b, x2, host, host_gemm::Act::Gelu);
        x = norm(ctx, dense_residual(ctx, b.ffn_down_w, b.ffn_down_b, f, x2, host), b.norm_ffn_w, b.norm_ffn_b, eps,
                 host);
    }
    g.qformer_out = named(x, "proj.qformer.out");
    debug::mark_tensor_for_dump(g.qformer_out);

    // Windows are laid end to end in time order, giving the n_audio rows promised above.
    x = ggml_reshape_2d(ctx, x, P, static_cast<int64_t>(nq) * NW);
    g.out = named(host_gemm::linear(ctx, w.proj_linear_w, x, w.proj_linear_b, host), "proj.out");
    g.proj_out = g.out;
    // Marking it as an output keeps the allocator from reusing its memory before the caller has
    // read it.
    ggml_set_output(g.out);
    debug::mark_tensor_for_dump(g.out);

    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    // The other fields are already filled at this point, so a null graph is what tells the caller
    // of this failure.
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

} // namespace orvel::granite
