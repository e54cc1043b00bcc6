/*
 * Builds two ggml graphs without running them: the encoder, which turns front-end features into
 * encoder rows, and the adaptor, which projects such rows to the language model's width and
 * refines them with attention blocks. The caller allocates each graph, fills its named inputs and
 * computes it; the adaptor's input has the encoder's width, so the encoder comes first. Both
 * builders return a null graph on failure. A small helper also counts the audio tokens that a
 * number of frames stands for.
 */
#include "models/funasr_nano/encoder.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"
#include "layers/host_ops.h"
#include "layers/sanm.h"
#include "models/funasr_nano/model.h"

namespace orvel::funasr_nano {

namespace {

// Marking the tensor as an input tells ggml's graph allocator that its data is written from
// outside before the compute.
ggml_tensor* input(ggml_context* ctx, ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// W x + b, F16 weights accumulated in F32; with `host`, the packed product
// storing the bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool host) {
    return host_gemm::linear(ctx, w, x, b, host);
}

// Tries the host kernel first and falls back to plain ggml operations when the operands do not
// suit it or it returns null. Both paths normalise each frame over its features, then scale by w
// and shift by b.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps, bool host) {
    if (host && eps > 0.0f && host_conv::takes_norm(x, w, b))
        if (ggml_tensor* y = host_conv::layer_norm_eps(ctx, x, w, b, eps)) return y;
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// A pre-norm transformer block: attention and then a ReLU feed-forward, each reading a normalised
// copy of h while its residual adds the unnormalised h. The shape [L, T] is kept, which is what
// lets the blocks be chained.
ggml_tensor* adaptor_block(ggml_context* ctx, ggml_tensor* h, const AdaptorBlock& b, const FunAsrNanoHParams& hp,
                           bool host) {
    const int64_t L = hp.llm_dim, H = hp.adaptor_n_heads, dh = hp.d_head, T = h->ne[1];
    const float eps = hp.layer_norm_eps;
    ggml_tensor* n = norm(ctx, h, b.norm_attn_w, b.norm_attn_b, eps, host);
    // With L = 512, H = 8 and T = 100, dh is 64 and the product goes from [512, 100] to [64, 8,
    // 100] and then to [64, 100, 8]. The reshape needs dh * H = L. The permute only changes
    // strides, so ggml_cont lays the data out anew.
    auto heads = [&](ggml_tensor* w, ggml_tensor* bias) { // [L, T] -> [dh, T, H]
        ggml_tensor* t = ggml_reshape_3d(ctx, linear(ctx, n, w, bias, host), dh, H, T);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    };
    ggml_tensor* q = heads(b.q_w, b.q_b);
    ggml_tensor* k = heads(b.k_w, b.k_b);
    ggml_tensor* v = heads(b.v_w, b.v_b);
    // The usual attention scaling by head width: dh = 64 gives 1 / 8 = 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // There is no mask, so each frame attends to all T frames; padding rows in the input would
    // take part too.
    ggml_tensor* a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f); // [dh, H, T]
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), L, T);
    // The residuals ride on the products' stores where those are the host's.
    h = host_gemm::linear_residual(ctx, b.out_w, a, b.out_b, 1.0f, h, host);
    ggml_tensor* m = norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, eps, host);
    ggml_tensor* f = host_gemm::linear(ctx, b.fc1_w, m, b.fc1_b, host, host_gemm::Act::Relu);
    return host_gemm::linear_residual(ctx, b.fc2_w, f, b.fc2_b, 1.0f, h, host);
}

} // namespace

size_t encoder_ctx_bytes() { return graph_ctx_bytes(kEncoderNodes); }
size_t adaptor_ctx_bytes() { return graph_ctx_bytes(kAdaptorNodes); }

// T counts the feature frames. Both inputs, the features and the position encodings, have the
// width d_input and must be filled by the caller before the compute.
EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp, int T) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                static_cast<void*>(ctx), T);
        return g;
    }
    const int64_t din = hp.d_input;
    g.features = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, T), "frontend.in");
    debug::mark_tensor_for_dump(g.features);
    // The features as the front-end hands them over (no CMVN in this family).
    g.features_out = graph::dumped(ggml_view_2d(ctx, g.features, din, T, g.features->nb[1], 0), "frontend.fbank.lfr.cmvn.out");
    g.pe = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, T), "pe.in");

    // The features are scaled before the position encodings are added, so the encodings keep their
    // own size. For a d_model of 256 the factor is 16.
    ggml_tensor* x = ggml_scale(ctx, g.features_out, std::sqrt(static_cast<float>(hp.d_model)));
    x = ggml_add(ctx, x, g.pe);
    g.embed_out = graph::dumped(x, "enc.embed.out");

    sanm::SanmBlockParams bp;
    bp.n_heads = hp.n_heads;
    bp.d = hp.d_model;
    bp.fsmn_kernel = hp.kernel_size;
    bp.flash = true;
    bp.host = w.host;

    // The stack also gets g, where it can leave its taps. A null result returns g with its graph
    // still null.
    x = sanm::encoder_stack(ctx, x, w, bp, g);
    if (x == nullptr) return g;
    // Marked as an output so that the allocator does not reuse its memory and the rows can still
    // be read after the compute.
    ggml_set_output(x);

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(gf, x);
    g.output = x;
    g.graph = gf;
    return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp, int T) {
    AdaptorGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
        return g;
    }
    g.input = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.encoder_dim, T), "adaptor.enc_in");
    debug::mark_tensor_for_dump(g.input);
    ggml_tensor* h = linear(ctx, g.input, w.linear1_w, w.linear1_b, w.host);
    g.linear1_out = graph::dumped(h, "adaptor.linear1.out");
    h = linear(ctx, host_ops::relu(ctx, h, w.host), w.linear2_w, w.linear2_b, w.host);
    g.linear2_out = graph::dumped(h, "adaptor.linear2.out");
    // Tapped after the first block alone; with no blocks block0_out stays null.
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        h = adaptor_block(ctx, h, w.adaptor_blocks[i], hp, w.host);
        if (i == 0) g.block0_out = graph::dumped(h, "adaptor.blocks.0.out");
    }
    // Without blocks the output is linear2's own tensor under a second name.
    if (h == g.linear2_out) h = ggml_cont(ctx, h);
    graph::named(h, "adaptor.out");
    ggml_set_output(h);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kAdaptorNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(gf, h);
    g.output = h;
    g.graph = gf;
    return g;
}

// At the low frame rate this is T divided by the frames per token, rounded up: were that divisor
// 8, 16 frames would give 15 / 8 + 1 = 2 and 17 frames 16 / 8 + 1 = 3. It expects T to be at least
// 1, as the formula does not yield 0 for an empty input when the divisor is above 1.
int compute_fake_token_len(int T, bool low_frame_rate) {
    if (!low_frame_rate) return T;
    return (T - 1) / k_frames_per_audio_token + 1;
}

} // namespace orvel::funasr_nano
