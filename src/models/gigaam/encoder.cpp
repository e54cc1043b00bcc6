#include "models/gigaam/encoder.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/debug.h"
#include "core/log.h"
#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/host_attention.h"
#include "layers/host_gemm.h"
#include "layers/host_ops.h"
#include "layers/host_rope.h"
#include "layers/transformer_block.h"

namespace orvel::gigaam {

namespace {

ggml_tensor* new_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1, int64_t ne2,
                       int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

conformer::BlockView conv_view(const GigaamBlock& b) {
    conformer::BlockView v;
    v.pw1_w = b.conv_pw1_w;
    v.pw1_b = b.conv_pw1_b;
    v.dw_w = b.conv_dw_w;
    v.dw_b = b.conv_dw_b;
    v.pw2_w = b.conv_pw2_w;
    v.pw2_b = b.conv_pw2_b;
    v.conv_ln_w = b.conv_ln_w;
    v.conv_ln_b = b.conv_ln_b;
    return v;
}

// One stride-2 subsampling convolution, ReLU and (in padded batches) the
// valid-frame mask: x (T, C_in, B) -> (T_out, d, B).
ggml_tensor* subsample(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int pad, ggml_tensor* mask,
                       bool host) {
    ggml_tensor* y = graph::conv_1d_host(ctx, w, x, 2, pad, 1, host);
    y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    y = ggml_relu(ctx, y);
    return mask != nullptr ? ggml_mul(ctx, y, mask) : y;
}

// Both subsampling convolutions of a lone utterance without masks, ending
// channels first (d, T'): the first from the time-fastest mel frames, the
// second unfolded from the first's channels-first output, the biases added
// as the products store their sums; no transposes between them. Null where
// the host kernels do not take the weights.
ggml_tensor* subsample_channels(ggml_context* ctx, ggml_tensor* mel, const GigaamWeights& w, int pad) {
    if (mel->ne[2] != 1 || mel->ne[3] != 1 || !transformer::takes_conv(w.pre_conv0_w) ||
        !transformer::takes_conv(w.pre_conv2_w) || w.pre_conv0_b == nullptr || w.pre_conv2_b == nullptr)
        return nullptr;
    ggml_tensor* x = ggml_reshape_2d(ctx, mel, mel->ne[0], mel->ne[1]); // (T, M)
    x = transformer::conv_1d(ctx, w.pre_conv0_w, x, 2, pad, w.pre_conv0_b, 0); // (d, T1)
    if (x == nullptr) return nullptr;
    x = host_ops::relu(ctx, x, true);
    x = transformer::conv_1d_channels(ctx, w.pre_conv2_w, x, 2, pad, w.pre_conv2_b, 0); // (d, T')
    if (x == nullptr) return nullptr;
    x = host_ops::relu(ctx, x, true);
    return ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
}

constexpr int64_t kPlainTableFloats = int64_t{1} << 24;
// Graph nodes the attention's row blocks may add over every layer: the
// fixed-size graph holds some 80 nodes a layer, for at most 64 layers.
constexpr int64_t kRowBlockSpareNodes = 2048;
std::atomic<int64_t> g_plain_table_floats{kPlainTableFloats};

// Rotary self-attention of one block: x (d, T', B) is the normalised input.
// residual + the attention of a; with `host` the projections run in
// host_gemm's packed product, the bias and the residual added as its sums are
// stored.
ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* a, ggml_tensor* residual, const GigaamBlock& b,
                              const host_rope::Table& rope, ggml_tensor* pad_mask, int64_t h, bool flash, bool host,
                              int64_t max_blocks) {
    const int64_t d = a->ne[0], T = a->ne[1], B = a->ne[2], e = d / h;
    ggml_tensor* r = host_rope::neox(ctx, ggml_reshape_4d(ctx, a, e, h, T, B), rope);
    // The rotary node's result is contiguous: a reshape, not a copy.
    ggml_tensor* q_in = ggml_reshape_3d(ctx, r, d, T, B);
    const float scale = 1.0f / std::sqrt(static_cast<float>(e));
    const bool long_input = T * T * h * B > g_plain_table_floats.load(std::memory_order_relaxed);

    // Where the score table would be built, the host operator computes the
    // same attention in F32 without one, straight from the projections.
    if (host && !flash && !long_input && pad_mask == nullptr) {
        host_attention::Inputs in;
        in.q = host_gemm::linear(ctx, b.linear_q_w, q_in, b.linear_q_b, host);
        in.k = host_gemm::linear(ctx, b.linear_k_w, q_in, b.linear_k_b, host);
        in.v = host_gemm::linear(ctx, b.linear_v_w, a, b.linear_v_b, host);
        in.n_heads = h;
        in.scale = scale;
        if (ggml_tensor* o = host_attention::attend(ctx, in))
            return host_gemm::linear_residual(ctx, b.linear_out_w, o, b.linear_out_b, 1.0f, residual, host);
    }

    auto heads = [&](ggml_tensor* t) { // (d, T', B) -> (e, T', h, B)
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, e, h, T, B), 0, 2, 1, 3));
    };
    ggml_tensor* Q = heads(host_gemm::linear(ctx, b.linear_q_w, q_in, b.linear_q_b, host));
    ggml_tensor* K = heads(host_gemm::linear(ctx, b.linear_k_w, q_in, b.linear_k_b, host));
    ggml_tensor* V = heads(host_gemm::linear(ctx, b.linear_v_w, a, b.linear_v_b, host));

    // A score table past g_plain_table_floats would make memory grow with the
    // square of the length: one utterance then takes flash attention on any
    // backend (it holds no table), a padded batch its queries in blocks of rows.
    ggml_tensor* o = nullptr;
    if ((flash || long_input) && pad_mask == nullptr) {
        o = ggml_flash_attn_ext(ctx, Q, K, V, nullptr, scale, 0.0f, 0.0f); // (e, h, T', B)
        ggml_prec_set_acc(o, GGML_PREC_F32);
    } else {
        ggml_tensor* Vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3)); // (T'_k, e, h, B)
        o = graph::plain_attention(ctx, Q, K, Vt, pad_mask, scale, g_plain_table_floats.load(std::memory_order_relaxed),
                                   max_blocks); // (e, h, T'_q, B)
    }
    o = ggml_reshape_3d(ctx, o, d, T, B);
    return host_gemm::linear_residual(ctx, b.linear_out_w, o, b.linear_out_b, 1.0f, residual, host);
}

} // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp, int n_frames,
                                 const char* backend_name, int batch, bool with_masks) {
    EncoderBuild eb;
    if (ctx == nullptr || n_frames < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_frames);
        return eb;
    }
    // Every block must have been looked up before the count indexes them.
    if (hp.n_layers < 0 || w.blocks.size() != static_cast<size_t>(hp.n_layers) || hp.n_heads < 1 ||
        w.pre_conv0_w == nullptr || w.pre_conv2_w == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam encoder: %zu blocks loaded but n_layers=%d", w.blocks.size(),
                hp.n_layers);
        return eb;
    }
    const int64_t B = batch > 1 ? batch : 1;
    const int64_t T = n_frames, M = hp.num_mels;
    const int64_t T1 = (T - 1) / 2 + 1, T4 = (T - 1) / 4 + 1;
    const bool masks = B > 1 && with_masks;

    eb.mel_in = new_input(ctx, GGML_TYPE_F32, "mel.in", T, M, B, 1);
    if (eb.mel_in == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return eb;
    }
    if (masks) {
        eb.sub_mask1 = new_input(ctx, GGML_TYPE_F32, "enc.pre_encode.mask_s1", T1, 1, B, 1);
        eb.sub_mask2 = new_input(ctx, GGML_TYPE_F32, "enc.pre_encode.mask_s2", T4, 1, B, 1);
    }

    const int pad = (hp.subs_kernel_size - 1) / 2;
    const bool host = host_ops::runs_on_host(backend_name) && w.host_products;
    ggml_tensor* x = B == 1 && !masks && host ? subsample_channels(ctx, eb.mel_in, w, pad) : nullptr;
    if (x == nullptr) {
        x = ggml_reshape_3d(ctx, eb.mel_in, T, M, B);
        x = subsample(ctx, x, w.pre_conv0_w, w.pre_conv0_b, pad, eb.sub_mask1, host);
        x = subsample(ctx, x, w.pre_conv2_w, w.pre_conv2_b, pad, eb.sub_mask2, host);
        x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // (d, T', B)
    }
    ggml_set_name(x, "enc.subsample.out");
    debug::mark_tensor_for_dump(x);
    eb.subsample_out = x;

    if (hp.n_layers == 0) {
        eb.out = x;
        eb.enc_out = x;
        eb.graph = ggml_new_graph(ctx);
        if (eb.graph != nullptr) ggml_build_forward_expand(eb.graph, x);
        return eb;
    }

    if (masks) {
        eb.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, "enc.attn_pad_mask", T4, 1, 1, B);
        eb.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, "enc.conv_pad_mask", T4, 1, B, 1);
    }
    eb.positions = new_input(ctx, GGML_TYPE_I32, "enc.positions", T4, 1, 1, 1);
    const bool flash = backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;

    conformer::BlockParams bp;
    bp.d_model = hp.d_model;
    bp.n_heads = hp.n_heads;
    bp.conv_kernel = hp.conv_kernel;
    bp.flash = flash;
    bp.direct_pw = conformer::detect_direct_pw(backend_name);
    bp.direct_dw = true;
    bp.host_kernels = host_ops::runs_on_host(backend_name);
    bp.host_products = bp.host_kernels && w.host_products;
    bp.att_context_left = bp.att_context_right = -1;
    bp.conv_context_left = bp.conv_context_right = -1;
    bp.conv_pad_mask = eb.conv_pad_mask;
    bp.conv_norm_is_ln = true;

    const int32_t n = hp.n_layers;
    const int64_t max_blocks = graph::plain_attention_max_blocks(n, kRowBlockSpareNodes);
    // Every block rotates at the same positions: one table of angles for all.
    const host_rope::Table rope = host_rope::table(ctx, eb.positions, static_cast<int>(hp.d_model / hp.n_heads),
                                                   5000.0f, 0, bp.host_kernels);
    eb.block_outputs.reserve(static_cast<size_t>(n));
    eb.mid_index = n / 2 - 1;
    eb.last_index = n - 1;
    for (int32_t i = 0; i < n; ++i) {
        const GigaamBlock& b = w.blocks[static_cast<size_t>(i)];
        ggml_tensor* r = conformer::macaron_ff_residual(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_linear1_w,
                                                        b.ff1_linear1_b, b.ff1_linear2_w, b.ff1_linear2_b,
                                                        bp.host_products);
        ggml_tensor* a = graph::layer_norm(ctx, r, b.norm_attn_w, b.norm_attn_b, bp.host_kernels);
        r = rotary_attention(ctx, a, r, b, rope, eb.attn_pad_mask, hp.n_heads, flash, bp.host_products, max_blocks);
        if (i == 0) {
            ggml_set_name(r, "enc.block.0.after_attn");
            debug::mark_tensor_for_dump(r);
            eb.block0_after_attn = r;
        }
        ggml_tensor* c = graph::layer_norm(ctx, r, b.norm_conv_w, b.norm_conv_b, bp.host_kernels);
        r = conformer::conv_module_residual(ctx, c, conv_view(b), bp, r);
        if (r == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam encoder: block %d convolution module build failed", i);
            return EncoderBuild{};
        }
        if (i == 0) {
            ggml_set_name(r, "enc.block.0.after_conv");
            debug::mark_tensor_for_dump(r);
            eb.block0_after_conv = r;
        }
        r = conformer::macaron_ff_residual(ctx, r, b.norm_ff2_w, b.norm_ff2_b, b.ff2_linear1_w, b.ff2_linear1_b,
                                           b.ff2_linear2_w, b.ff2_linear2_b, bp.host_products);
        ggml_tensor* y = graph::layer_norm(ctx, r, b.norm_out_w, b.norm_out_b, bp.host_kernels);
        eb.block_outputs.push_back(y);
        if (i == 0 || i == eb.mid_index || i == eb.last_index) {
            ggml_format_name(y, "enc.block.%d.out", i);
            debug::mark_tensor_for_dump(y);
        }
        if (i == 0) eb.block0_out = y;
        if (i == eb.mid_index) eb.mid_out = y;
        if (i == eb.last_index) eb.last_out = y;
        x = y;
    }

    // The decoders read this after compute: an output keeps the allocator
    // from reusing its memory.
    ggml_set_name(x, "rnnt.encoded");
    ggml_set_output(x);
    eb.rnnt_encoded = x;
    ggml_tensor* out = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // (T', d, B)
    ggml_set_name(out, "enc.out");
    ggml_set_output(out);
    eb.out = out;
    eb.enc_out = out;
    eb.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (eb.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    ggml_build_forward_expand(eb.graph, out);
    return eb;
}

namespace testing {

int64_t set_plain_table_floats(int64_t n) { return g_plain_table_floats.exchange(n > 0 ? n : kPlainTableFloats); }

} // namespace testing

} // namespace orvel::gigaam
