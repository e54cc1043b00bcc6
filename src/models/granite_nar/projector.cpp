/*
 * Declares the projector as a ggml graph and computes nothing itself: the caller allocates the
 * graph, writes zeros into t_pad_zero when it exists and the captures into enc_in, and then runs
 * it. Windows sit in the outermost dimension of each attention tensor, so they are handled as a
 * batch and no query sees frames of another window. The frames give fixed keys and values for all
 * blocks, while the queries are refined from block to block. Geometry that cannot be cut evenly
 * yields a default ProjectorGraph, whose null graph is the sign of failure.
 */
#include "models/granite_nar/projector.h"

#include <cmath>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"

namespace orvel::granite_nar {

namespace {

using graph::mul_mat_acc32;
using graph::to_f32;

// act(w·x + b), plus `residual` when given. A window holds few query rows;
// the packed product takes every window's rows as one run of columns.
ggml_tensor* dense(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, bool host,
                   host_gemm::Act act = host_gemm::Act::None, ggml_tensor* residual = nullptr) {
    // The residual form does not pass act on, so a call that gives a residual must leave act at
    // None.
    if (residual != nullptr) return host_gemm::linear_residual(ctx, w, x, b, 1.0f, residual, host);
    return host_gemm::linear(ctx, w, x, b, host, act);
}

// ggml_norm works along the feature dimension alone and has no learned part; w and b supply it and
// broadcast over all rows and windows.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// [H, n, nw] -> [d, n, heads, nw], heads outermost but one.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t d, int64_t heads) {
    // The permute only swaps the strides of the heads and row axes, so ggml_cont is needed to lay
    // the data out in that order.
    ggml_tensor* t = ggml_reshape_4d(ctx, x, d, heads, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

} // namespace

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int32_t T) {
    ProjectorGraph g;
    const int64_t H = hp.prj_hidden, nh = hp.prj_n_heads;
    // The block size, the rate and the head count are divisors below, and a block that is no
    // multiple of the rate could not be shared out evenly among its queries.
    if (ctx == nullptr || T < 1 || nh < 1 || hp.prj_block_size < 1 || hp.prj_downsample_rate < 1 ||
        hp.prj_block_size % hp.prj_downsample_rate != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar projector: invalid (T=%d, block_size=%d, downsample_rate=%d)", T,
                hp.prj_block_size, hp.prj_downsample_rate);
        return {};
    }
    if (H % nh != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
                hp.prj_n_heads);
        return {};
    }
    const int64_t d = H / nh, W = hp.prj_block_size, ds = hp.prj_downsample_rate, Qw = W / ds;
    // Rounds the window count up: T = 31 with W = 15 gives nw = 3 and pad = 14, and with ds = 5
    // there are 9 output rows, those made from padding included.
    const int64_t nw = (static_cast<int64_t>(T) + W - 1) / W, pad = nw * W - T;
    const float eps = hp.prj_layernorm_eps;
    const bool host = w.host_kernels;
    using host_gemm::Act;
    g.n_windows = static_cast<int32_t>(nw);
    g.n_rows = static_cast<int32_t>(nw * Qw);
    g.pad = static_cast<int32_t>(pad);

    const int64_t Ed = hp.prj_encoder_dim, n_caps = hp.prj_num_encoder_layers;
    g.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Ed * n_caps, T);
    ggml_set_name(g.enc_in, "proj.enc_in");
    ggml_set_input(g.enc_in);
    if (pad > 0) {
        g.t_pad_zero = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, pad);
        ggml_set_name(g.t_pad_zero, "proj.t_pad_zero");
        ggml_set_input(g.t_pad_zero);
    }

    ggml_tensor* cat = nullptr;
    for (int64_t i = 0; i < n_caps; ++i) {
        // The view keeps the row stride of enc_in and starts i * Ed floats into each row, so it
        // picks capture i for all T frames; ggml_cont then packs it.
        ggml_tensor* slice = ggml_view_2d(ctx, g.enc_in, Ed, T, g.enc_in->nb[1],
                                          static_cast<size_t>(i * Ed) * g.enc_in->nb[0]);
        ggml_tensor* y = norm(ctx, ggml_cont(ctx, slice), w.prj_layer_norm_w[static_cast<size_t>(i)],
                              w.prj_layer_norm_b[static_cast<size_t>(i)], eps);
        cat = cat == nullptr ? y : ggml_concat(ctx, cat, y, 0);
    }
    // The exact (erf) GELU, as the other Granite projector uses.
    ggml_tensor* x = dense(ctx, w.prj_layer_projector_w, w.prj_layer_projector_b, cat, host, Act::Gelu);
    // Padding is added after the projection and its activation, so the padded frames are exact
    // zeros of width H. The attention below has no mask, so they take part in the last window.
    if (pad > 0) x = ggml_concat(ctx, x, g.t_pad_zero, 1);
    ggml_tensor* frames = ggml_reshape_3d(ctx, x, H, W, nw);

    ggml_tensor* keys = ggml_add(ctx, frames, to_f32(ctx, w.prj_window_positions));
    // Mean of every ds consecutive frames: the group's frames moved innermost.
    ggml_tensor* grouped = ggml_reshape_3d(ctx, frames, H, ds, Qw * nw);
    // ggml_mean averages along the first dimension, hence the swap that puts the ds frames of a
    // group there.
    grouped = ggml_cont(ctx, ggml_permute(ctx, grouped, 1, 0, 2, 3)); // [ds, H, Qw * nw]
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mean(ctx, grouped), H, Qw, nw);
    q = ggml_add(ctx, q, to_f32(ctx, w.prj_query));

    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    for (const GraniteNarProjBlock& b : w.prj_blocks) {
        ggml_tensor* qn = norm(ctx, q, b.attn_norm_w, b.attn_norm_b, eps);
        ggml_tensor* Qh = split_heads(ctx, dense(ctx, b.q_w, b.q_b, qn, host), d, nh);   // [d, Qw, nh, nw]
        ggml_tensor* Kh = split_heads(ctx, dense(ctx, b.k_w, b.k_b, keys, host), d, nh); // [d, W, nh, nw]
        ggml_tensor* Vh = split_heads(ctx, dense(ctx, b.v_w, b.v_b, keys, host), d, nh); // [d, W, nh, nw]
        ggml_tensor* s = mul_mat_acc32(ctx, Kh, Qh);                                // [W, Qw, nh, nw]
        ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension, so the window's frames must come first for
        // each output feature to be a weighted sum over them.
        ggml_tensor* Vt = ggml_cont(ctx, ggml_transpose(ctx, Vh));                  // [W, d, nh, nw]
        ggml_tensor* o = mul_mat_acc32(ctx, Vt, p);                                 // [d, Qw, nh, nw]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                       // [d, nh, Qw, nw]
        o = ggml_reshape_3d(ctx, o, H, Qw, nw);
        // The residual is q as it was before the norm, so the normalised copy feeds only the
        // attention.
        q = dense(ctx, b.o_w, b.o_b, o, host, Act::None, q);
        ggml_tensor* h = norm(ctx, q, b.ffn_norm_w, b.ffn_norm_b, eps);
        q = dense(ctx, b.fc2_w, b.fc2_b, dense(ctx, b.fc1_w, b.fc1_b, h, host, Act::Silu), host, Act::None, q);
    }
    g.qformer_out = graph::named(q, "proj.qformer.out");
    debug::mark_tensor_for_dump(g.qformer_out);
    ggml_tensor* flat = ggml_reshape_2d(ctx, q, H, nw * Qw);
    g.out = dense(ctx, w.prj_out_linear_w, w.prj_out_linear_b,
                   norm(ctx, flat, w.prj_out_norm_w, w.prj_out_norm_b, eps), host);
    ggml_set_name(g.out, "proj.out");
    ggml_set_output(g.out);
    g.out_dump = g.out;

    g.graph = ggml_new_graph_custom(ctx, kProjectorGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

} // namespace orvel::granite_nar
