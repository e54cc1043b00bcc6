// The raw-audio encoder: a three-convolution stem with group normalisation,
// then bidirectional pre-norm transformer blocks with partial rotary
// positions.
#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"
#include "layers/transformer_block.h"
#include "models/moonshine/attention.h"
#include "models/moonshine/graphs.h"

namespace orvel::moonshine {

namespace {

using graph::named;

// The soft-max form builds a [T, rows, H] table of scores; past this many
// floats the queries go through it in blocks of rows, so its memory stays
// bounded (and the graph's linear in T) at any length. A row's result does
// not depend on the other rows of its block.
constexpr int64_t kMaxScoreFloats = int64_t{1} << 24;

// Bidirectional attention of q, k, v [h, T, H] (views), as moonshine::attend
// computes it, in row blocks when the scores would pass kMaxScoreFloats. A
// block costs about a dozen graph nodes: the blocks of all n_layers layers
// keep to half the graph, so very long inputs take fewer, taller blocks.
ggml_tensor* attend_rows(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const HeadGeom& g,
                         bool flash, int64_t n_layers) {
    const int64_t T = q->ne[1], H = q->ne[2];
    if (flash || T * T * H <= kMaxScoreFloats) return attend(ctx, q, k, v, nullptr, g, flash);
    const int64_t max_blocks = std::max<int64_t>(1, kEncoderGraphNodes / 2 / (12 * std::max<int64_t>(1, n_layers)));
    const int64_t rows = std::max({int64_t{16}, kMaxScoreFloats / (T * H), (T + max_blocks - 1) / max_blocks});
    ggml_tensor* out = nullptr;
    for (int64_t r0 = 0; r0 < T; r0 += rows) {
        const int64_t n = std::min(rows, T - r0);
        ggml_tensor* qb = ggml_view_4d(ctx, q, q->ne[0], n, H, q->ne[3], q->nb[1], q->nb[2], q->nb[3],
                                       static_cast<size_t>(r0) * q->nb[1]);
        ggml_tensor* a = attend(ctx, qb, k, v, nullptr, g, false); // [d, n]
        out = out == nullptr ? a : ggml_concat(ctx, out, a, 1);
    }
    return out;
}

} // namespace

int32_t encoder_t_enc(const MoonshineHParams& hp, int32_t n) {
    if (n <= 0 || hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
    int64_t L = n;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.conv_kernel_sizes[i], s = hp.conv_strides[i];
        if (k < 1 || s < 1 || L < k) return 0;
        L = (L - k) / s + 1;
    }
    return static_cast<int32_t>(L);
}

MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          int32_t n, bool flash) {
    MoonshineEncoderGraph r;
    if (ctx == nullptr || n <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void*>(ctx), n);
        return r;
    }
    const int32_t T_enc = encoder_t_enc(hp, n);
    if (T_enc <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n);
        return r;
    }
    const HeadGeom g = head_geom(hp, hp.enc_d_model, hp.enc_n_heads);
    const int32_t d = g.d;

    ggml_tensor* audio = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_name(audio, "enc.audio.in");
    ggml_set_input(audio);
    debug::mark_tensor_for_dump(audio);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc);
    ggml_set_name(pos, "enc.pos_ids");
    ggml_set_input(pos);

    // On the CPU backend alone the blocks and the stem's products take the
    // shared fast forms: F32 attention (no head padding needed) whose memory
    // grows linearly, and convolutions in the packed product.
    transformer::BlockParams bp;
    bp.n_heads = g.H;
    bp.head_dim = g.h;
    bp.scale = g.scale;
    bp.rope_pos = pos;
    bp.n_rot = g.n_rot;
    bp.rope_theta = hp.rope_theta;
    const bool fast = w.host_kernels && flash && transformer::takes(bp);
    const bool fast_stem = fast && transformer::takes_conv(w.conv0_w) && transformer::takes_conv(w.conv1_w) &&
                           transformer::takes_conv(w.conv2_w);

    // Stem: valid convolutions over time, the time axis fastest.
    ggml_tensor* x = ggml_reshape_2d(ctx, audio, n, 1);
    if (fast_stem) {
        x = named(transformer::conv_1d(ctx, w.conv0_w, x, hp.conv_strides[0], 0, nullptr,
                                       static_cast<int>(host_gemm::Act::Tanh)),
                  "enc.conv1.out"); // [c0, L1]
    } else {
    x = graph::conv_1d_f32(ctx, w.conv0_w, x, hp.conv_strides[0], 0, 1); // [L1, c0]
    x = ggml_tanh(ctx, x);
    x = named(flip(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])), "enc.conv1.out"); // [c0, L1]
    }
    ggml_tensor* conv1 = x;
    debug::mark_tensor_for_dump(conv1);

    // One group: normalised over every channel and frame together. ggml's
    // group norm runs one group on one thread; the host form splits frames.
    if (w.host_kernels && host_conv::takes_group_norm_1(x, w.groupnorm_w, w.groupnorm_b)) {
        x = host_conv::group_norm_1(ctx, x, w.groupnorm_w, w.groupnorm_b, hp.groupnorm_eps);
    } else {
        x = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1);
        x = ggml_group_norm(ctx, x, hp.groupnorm_num_groups, hp.groupnorm_eps);
        x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
        x = ggml_add(ctx, ggml_mul(ctx, x, w.groupnorm_w), w.groupnorm_b);
    }
    ggml_tensor* gn = named(x, "enc.groupnorm.out");
    debug::mark_tensor_for_dump(gn);

    const int gelu = static_cast<int>(host_gemm::Act::Gelu);
    if (fast_stem) {
        // Unfolded from the channels-first stage itself, without its transpose.
        ggml_tensor* y = transformer::conv_1d_channels(ctx, w.conv1_w, x, hp.conv_strides[1], 0, w.conv1_b, gelu);
        if (y == nullptr) y = transformer::conv_1d(ctx, w.conv1_w, flip(ctx, x), hp.conv_strides[1], 0, w.conv1_b, gelu);
        x = y; // [c1, L2]
    } else {
        x = graph::conv_1d_f32(ctx, w.conv1_w, flip(ctx, x), hp.conv_strides[1], 0, 1); // [L2, c1]
        x = flip(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]));                          // [c1, L2]
        x = ggml_gelu_erf(ctx, ggml_add(ctx, x, w.conv1_b));
    }
    ggml_tensor* conv2 = named(x, "enc.conv2.out");
    debug::mark_tensor_for_dump(conv2);

    if (fast_stem) {
        ggml_tensor* y = transformer::conv_1d_channels(ctx, w.conv2_w, x, hp.conv_strides[2], 0, w.conv2_b, gelu);
        if (y == nullptr) y = transformer::conv_1d(ctx, w.conv2_w, flip(ctx, x), hp.conv_strides[2], 0, w.conv2_b, gelu);
        x = y; // [d, T_enc]
    } else {
        x = graph::conv_1d_f32(ctx, w.conv2_w, flip(ctx, x), hp.conv_strides[2], 0, 1); // [T_enc, d]
        x = flip(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]));                          // [d, T_enc]
        x = ggml_gelu_erf(ctx, ggml_add(ctx, x, w.conv2_b));
    }
    ggml_tensor* conv3 = named(x, "enc.conv3.out");
    debug::mark_tensor_for_dump(conv3);

    const int64_t T = T_enc;
    r.block_out.reserve(w.enc_blocks.size());
    char name[64];
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const MoonshineEncBlock& b = w.enc_blocks[i];
        if (fast) {
            transformer::BlockView v;
            v.norm_attn_w = b.norm_attn_w, v.q_w = b.q_w, v.k_w = b.k_w, v.v_w = b.v_w, v.o_w = b.o_w;
            v.norm_ffn_w = b.norm_ffn_w, v.fc1_w = b.fc1_w, v.fc1_b = b.fc1_b, v.fc2_w = b.fc2_w, v.fc2_b = b.fc2_b;
            if (ggml_tensor* y = transformer::block(ctx, x, v, bp)) {
                x = y;
                std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
                named(x, name);
                debug::mark_tensor_for_dump(x);
                r.block_out.push_back(x);
                continue;
            }
        }
        ggml_tensor* xn = ln(ctx, x, b.norm_attn_w);
        ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.q_w, xn), g.h, g.H, T);
        ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.k_w, xn), g.h, g.H, T);
        ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.v_w, xn), g.h, g.H, T);
        q = ggml_permute(ctx, rope(ctx, q, pos, g, hp.rope_theta), 0, 2, 1, 3); // [h, T, H]
        k = ggml_permute(ctx, rope(ctx, k, pos, g, hp.rope_theta), 0, 2, 1, 3);
        v = ggml_permute(ctx, v, 0, 2, 1, 3);
        ggml_tensor* a = attend_rows(ctx, q, k, v, g, flash, static_cast<int64_t>(w.enc_blocks.size()));
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.o_w, a));

        xn = ln(ctx, x, b.norm_ffn_w);
        ggml_tensor* y = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, b.fc1_w, xn), b.fc1_b));
        y = ggml_add(ctx, ggml_mul_mat(ctx, b.fc2_w, y), b.fc2_b);
        x = ggml_add(ctx, x, y);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        named(x, name);
        debug::mark_tensor_for_dump(x);
        r.block_out.push_back(x);
    }
    x = named(graph::layer_norm(ctx, x, w.enc_final_norm_w, nullptr, fast), "enc.final");
    ggml_set_output(x);

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
        return MoonshineEncoderGraph{};
    }
    ggml_build_forward_expand(gf, x);
    (void)d;
    r.audio_in = audio;
    r.pos_in = pos;
    r.out = x;
    r.dbg_audio_in = audio;
    r.conv1_out = conv1;
    r.groupnorm_out = gn;
    r.conv2_out = conv2;
    r.conv3_out = conv3;
    r.final_out = x;
    r.graph = gf;
    r.T_enc = T_enc;
    return r;
}

} // namespace orvel::moonshine
