#include "models/voxtral/encoder.h"

#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/transformer_block.h"

namespace orvel::voxtral {

using graph::named;

namespace {

constexpr size_t kGraphNodes = 8192;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// mel [M, T, B] -> [d, T / 2, B]: two kernel-3 convolutions over time
// (stride 1, then 2), each with its bias and erf GELU, plus the position
// table.
ggml_tensor* build_stem(ggml_context* ctx, const VoxtralWeights& w, ggml_tensor* mel) {
    const int64_t d = w.conv0_b->ne[0];
    ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)); // [T, M, B]
    x = graph::conv_1d_f32(ctx, w.conv0_w, x, 1, 1, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, d)));
    x = graph::conv_1d_f32(ctx, w.conv1_w, x, 2, 1, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, d)));
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // [d, T / 2, B]
    return ggml_add(ctx, x, w.pos_emb);
}

// The stem of one chunk in the packed product, bias and GELU in its stores:
// mel [M, T] frame-major is channels first, as the unfolding takes it.
// Null where the host kernels do not take it.
ggml_tensor* build_stem_host(ggml_context* ctx, const VoxtralWeights& w, ggml_tensor* mel) {
    if (mel->ne[2] != 1 || !transformer::takes_conv(w.conv0_w) || !transformer::takes_conv(w.conv1_w)) return nullptr;
    const int gelu = static_cast<int>(host_gemm::Act::Gelu);
    ggml_tensor* x = transformer::conv_1d_channels(ctx, w.conv0_w, mel, 1, 1, w.conv0_b, gelu); // [d, T]
    if (x == nullptr) return nullptr;
    x = transformer::conv_1d_channels(ctx, w.conv1_w, x, 2, 1, w.conv1_b, gelu); // [d, T / 2]
    if (x == nullptr || x->ne[0] != w.pos_emb->ne[0] || x->ne[1] != w.pos_emb->ne[1]) return nullptr;
    return ggml_add(ctx, x, w.pos_emb);
}

// A pre-norm block over x [d, S, B]: every frame attends to every frame of
// its chunk, the zero-padded tail included.
// On the CPU backend alone (`host`) the block takes the shared fast form,
// whose attention keeps F32 as the flash form's F16 keys and values do not.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const VoxtralEncBlock& b, int32_t n_heads,
                         bool use_flash, bool host) {
    const int64_t d = x->ne[0], S = x->ne[1], B = x->ne[2], hs = d / n_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hs));
    if (host && use_flash) {
        transformer::BlockParams bp;
        bp.n_heads = n_heads;
        bp.head_dim = hs;
        bp.scale = scale;
        transformer::BlockView v;
        v.norm_attn_w = b.norm_attn_w, v.norm_attn_b = b.norm_attn_b;
        v.q_w = b.q_w, v.q_b = b.q_b, v.k_w = b.k_w, v.v_w = b.v_w, v.v_b = b.v_b, v.o_w = b.out_w, v.o_b = b.out_b;
        v.norm_ffn_w = b.norm_ffn_w, v.norm_ffn_b = b.norm_ffn_b;
        v.fc1_w = b.fc1_w, v.fc1_b = b.fc1_b, v.fc2_w = b.fc2_w, v.fc2_b = b.fc2_b;
        if (ggml_tensor* y = transformer::block(ctx, x, v, bp)) return y;
    }
    ggml_tensor* a = graph::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    auto heads = [&](ggml_tensor* wt, ggml_tensor* bias) {
        ggml_tensor* y = ggml_reshape_4d(ctx, linear(ctx, wt, bias, a), hs, n_heads, S, B);
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)); // [hs, S, heads, B]
    };
    ggml_tensor* q = heads(b.q_w, b.q_b);
    ggml_tensor* k = heads(b.k_w, nullptr);
    ggml_tensor* v = heads(b.v_w, b.v_b);
    ggml_tensor* attn = nullptr;
    if (use_flash) {
        attn = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f); // [hs, heads, S, B]
        ggml_prec_set_acc(attn, GGML_PREC_F32);
    } else {
        ggml_tensor* kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f); // [S_k, S_q, heads, B]
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                    // [S, hs, heads, B]
        attn = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));      // [hs, heads, S, B]
    }
    attn = ggml_reshape_3d(ctx, attn, d, S, B);
    x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, attn));
    ggml_tensor* f = graph::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    f = linear(ctx, b.fc2_w, b.fc2_b, ggml_gelu_erf(ctx, linear(ctx, b.fc1_w, b.fc1_b, f)));
    return ggml_add(ctx, x, f);
}

// enc [d, S, B] viewed as [proj_input_dim, t, B]: row j stacks frames
// j k ... j k + k - 1 in time order; then the bias-free two-layer projector.
ggml_tensor* build_projector(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* enc) {
    const int64_t t = hp.max_source_positions / hp.downsample_factor;
    ggml_tensor* x = ggml_reshape_3d(ctx, enc, hp.proj_input_dim, t, enc->ne[2]);
    if (w.host_kernels) {
        x = host_gemm::linear(ctx, w.proj1_w, x, nullptr, true, host_gemm::Act::Gelu);
        return host_gemm::mul_mat(ctx, w.proj2_w, x, true);
    }
    x = ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1_w, x));
    return ggml_mul_mat(ctx, w.proj2_w, x);
}

} // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool use_flash) {
    EncoderGraph g;
    const int32_t T = n_mel_frames;
    if (ctx == nullptr || T < 1 || T % 2 != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", T);
        return g;
    }
    if (T / 2 != hp.max_source_positions) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %lld frames)", T / 2,
                hp.max_source_positions, 2LL * hp.max_source_positions);
        return g;
    }
    g.mel_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, T), "enc.mel.in");
    ggml_set_input(g.mel_in);
    ggml_tensor* x = w.host_kernels && use_flash ? build_stem_host(ctx, w, g.mel_in) : nullptr;
    if (x == nullptr) x = build_stem(ctx, w, g.mel_in);
    char name[64];
    g.block_outs.reserve(w.enc_blocks.size());
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = build_block(ctx, x, w.enc_blocks[i], hp.enc_n_heads, use_flash, w.host_kernels);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        named(x, name);
        debug::mark_tensor_for_dump(x);
        g.block_outs.push_back(x);
    }
    g.enc_out = named(graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, w.host_kernels), "enc.out");
    debug::mark_tensor_for_dump(g.enc_out);
    g.out = named(build_projector(ctx, w, hp, g.enc_out), "proj.out");
    debug::mark_tensor_for_dump(g.out);
    ggml_set_output(g.out);
    g.proj_out = g.out;

    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    for (ggml_tensor* t : g.block_outs) ggml_build_forward_expand(g.graph, t);
    return g;
}

EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                         int32_t n_mel_frames, int32_t n_chunks, bool use_flash) {
    EncoderGraph g;
    const int32_t T = n_mel_frames, B = n_chunks;
    if (ctx == nullptr || T < 1 || !use_flash || T % 2 != 0 || B < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", T, B,
                use_flash ? 1 : 0);
        return g;
    }
    if (T / 2 != hp.max_source_positions) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", T / 2,
                hp.max_source_positions);
        return g;
    }
    g.mel_in = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, T, B), "enc.mel.in.batched");
    ggml_set_input(g.mel_in);
    ggml_tensor* x = build_stem(ctx, w, g.mel_in);
    for (const VoxtralEncBlock& b : w.enc_blocks) x = build_block(ctx, x, b, hp.enc_n_heads, true, w.host_kernels);
    x = graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, w.host_kernels);
    g.out = named(build_projector(ctx, w, hp, x), "proj.out.batched");
    ggml_set_output(g.out);

    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

} // namespace orvel::voxtral
