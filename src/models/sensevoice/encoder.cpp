/*
 * Lays out the encoder as a ggml graph without computing it: the input tensors are created and
 * named, four prefix rows are joined in front of the feature frames, and the result is scaled,
 * given positions, passed through the block stack and turned into log-probabilities. All tensors
 * live in the caller's context, and the returned struct only points into it. The caller must
 * allocate the graph first, then fill the inputs, then compute.
 */
#include "models/sensevoice/encoder.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/host_ops.h"
#include "layers/sanm.h"

namespace orvel::sensevoice {

EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                 int n_lfr_frames, int n_batch, bool batch_masks) {
    EncoderGraph g;
    if (ctx == nullptr || n_lfr_frames <= 0 || n_batch <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void*>(ctx), n_lfr_frames, n_batch);
        return g;
    }
    // Tp counts the prefix rows too: one lid row, two event_emo rows and one textnorm row, so 100
    // frames become 104 rows.
    const int64_t din = hp.d_input, T = n_lfr_frames, B = n_batch, Tp = T + 4;

    g.features = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, T, B);
    ggml_set_name(g.features, "frontend.in");
    ggml_set_input(g.features);
    debug::mark_tensor_for_dump(g.features);

    sanm::SanmBlockParams bp;
    bp.n_heads = hp.n_heads;
    bp.d = hp.d_model;
    bp.fsmn_kernel = hp.kernel_size;
    bp.flash = true;
    bp.host = w.host;
    // Without these masks both pointers stay null, so the caller may fill them only when it asked
    // for masks with more than one item. The flash setting is switched off together with setting
    // the masks.
    if (batch_masks && B > 1) {
        g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B);
        ggml_set_name(g.attn_pad_mask, "batch.attn_pad_mask");
        ggml_set_input(g.attn_pad_mask);
        g.conv_pad_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, B);
        ggml_set_name(g.conv_pad_mask, "batch.conv_pad_mask");
        ggml_set_input(g.conv_pad_mask);
        bp.attn_mask = g.attn_pad_mask;
        bp.fsmn_mask = g.conv_pad_mask;
        bp.flash = false;
    }

    g.lid_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_name(g.lid_idx, "prefix.lid_idx");
    ggml_set_input(g.lid_idx);
    g.event_emo_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    ggml_set_name(g.event_emo_idx, "prefix.event_emo_idx");
    ggml_set_input(g.event_emo_idx);
    g.textnorm_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_name(g.textnorm_idx, "prefix.textnorm_idx");
    ggml_set_input(g.textnorm_idx);
    g.pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, Tp);
    ggml_set_name(g.pe, "pe.in");
    ggml_set_input(g.pe);

    ggml_tensor* feats = g.features;

    g.lid_emb = graph::dumped(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
    g.event_emo_emb = graph::dumped(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
    g.textnorm_emb = graph::dumped(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");

    ggml_tensor* x = nullptr;
    if (B == 1) {
        ggml_tensor* a = ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1);
        x = ggml_concat(ctx, a, ggml_concat(ctx, g.textnorm_emb, feats, 1), 1);
    } else {
        ggml_tensor* pre = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
        // ggml_concat needs both sides to match in every other dimension, so the four shared rows
        // are first repeated for each batch item.
        pre = ggml_repeat_4d(ctx, pre, din, 4, B, 1);
        x = ggml_concat(ctx, pre, feats, 1);
    }
    g.with_prefix = graph::dumped(x, "enc.input.with_prefix");

    // Scaling comes before the addition so the position values go in unscaled. The factor uses
    // d_model although the rows are still d_input wide; a d_model of 512 gives about 22.6.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    x = ggml_add(ctx, x, g.pe);
    g.embed_out = graph::dumped(x, "enc.embed.out");

    x = sanm::encoder_stack(ctx, x, w, bp, g);
    if (x == nullptr) return g;

    ggml_tensor* logits = host_gemm::linear(ctx, w.ctc_w, x, w.ctc_b, bp.host);
    g.logits = graph::dumped(logits, "ctc.logits.raw");
    ggml_tensor* lp = host_ops::log_softmax(ctx, logits, bp.host);
    graph::named(lp, "ctc.log_probs");
    // The output flag stops the allocator from reusing this buffer, which the caller reads after
    // the compute.
    ggml_set_output(lp);

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(gf, lp);
    // Set only once the graph exists, so a null log_probs or graph tells the caller that building
    // failed, even if other fields are filled.
    g.log_probs = lp;
    g.graph = gf;
    return g;
}

} // namespace orvel::sensevoice
