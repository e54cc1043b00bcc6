/*
 * Fills a GigaamWeights record with tensor handles found by name in a weight context, checking the
 * element type and shape of each against the hyper-parameters. One Finder serves the whole
 * look-up: front-end tables and pre-encoder first, then each encoder block through find_block,
 * then either the CTC head or the predictor and joint network. The look-ups are chained with
 * short-circuit operators, so the first failure ends the work. Handles found before that stay in
 * the record, so a caller must go by the returned status and not by which pointers are set.
 */
#include "models/gigaam/weights.h"

#include <cstdio>

#include "core/kv.h"
#include "core/weights.h"

namespace orvel::gigaam {

namespace {

constexpr const char* kTag = "gigaam";

// Accepted element types by role: kMatrix for the linear weights and the embedding table, kConv
// for the convolution kernels including the CTC head's, kF32 for biases, norms and the front-end
// tables.
const std::vector<ggml_type>& kMatrix = weights::matrix_types();
const std::vector<ggml_type>& kConv = weights::conv_types();
const std::vector<ggml_type>& kF32 = weights::f32_types();

// Shapes are in ggml order, the fastest-varying dimension first, so a linear weight reads {inputs,
// outputs}. With d = 768 and ff = 3072, linear1 is {768, 3072} and linear2 {3072, 768}. The first
// pointwise kernel puts out 2 * d = 1536 channels while the depthwise and second pointwise kernels
// are sized for d, so the graph has to halve the width in between. The depthwise kernel's middle 1
// is its single input channel per group.
bool find_block(weights::Finder& f, GigaamBlock& b, int i, int64_t d, int64_t ff, int64_t k) {
    return f.get(b.norm_ff1_w, kF32, {d}, "enc.blocks.%d.norm_ff1.weight", i) &&
           f.get(b.norm_ff1_b, kF32, {d}, "enc.blocks.%d.norm_ff1.bias", i) &&
           f.get(b.ff1_linear1_w, kMatrix, {d, ff}, "enc.blocks.%d.ff1.linear1.weight", i) &&
           f.get(b.ff1_linear1_b, kF32, {ff}, "enc.blocks.%d.ff1.linear1.bias", i) &&
           f.get(b.ff1_linear2_w, kMatrix, {ff, d}, "enc.blocks.%d.ff1.linear2.weight", i) &&
           f.get(b.ff1_linear2_b, kF32, {d}, "enc.blocks.%d.ff1.linear2.bias", i) &&
           f.get(b.norm_conv_w, kF32, {d}, "enc.blocks.%d.norm_conv.weight", i) &&
           f.get(b.norm_conv_b, kF32, {d}, "enc.blocks.%d.norm_conv.bias", i) &&
           f.get(b.conv_pw1_w, kConv, {1, d, 2 * d}, "enc.blocks.%d.conv.pointwise1.weight", i) &&
           f.get(b.conv_pw1_b, kF32, {2 * d}, "enc.blocks.%d.conv.pointwise1.bias", i) &&
           f.get(b.conv_dw_w, kConv, {k, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i) &&
           f.get(b.conv_dw_b, kF32, {d}, "enc.blocks.%d.conv.depthwise.bias", i) &&
           f.get(b.conv_ln_w, kF32, {d}, "enc.blocks.%d.conv.ln.weight", i) &&
           f.get(b.conv_ln_b, kF32, {d}, "enc.blocks.%d.conv.ln.bias", i) &&
           f.get(b.conv_pw2_w, kConv, {1, d, d}, "enc.blocks.%d.conv.pointwise2.weight", i) &&
           f.get(b.conv_pw2_b, kF32, {d}, "enc.blocks.%d.conv.pointwise2.bias", i) &&
           f.get(b.norm_attn_w, kF32, {d}, "enc.blocks.%d.norm_attn.weight", i) &&
           f.get(b.norm_attn_b, kF32, {d}, "enc.blocks.%d.norm_attn.bias", i) &&
           f.get(b.linear_q_w, kMatrix, {d, d}, "enc.blocks.%d.attn.linear_q.weight", i) &&
           f.get(b.linear_q_b, kF32, {d}, "enc.blocks.%d.attn.linear_q.bias", i) &&
           f.get(b.linear_k_w, kMatrix, {d, d}, "enc.blocks.%d.attn.linear_k.weight", i) &&
           f.get(b.linear_k_b, kF32, {d}, "enc.blocks.%d.attn.linear_k.bias", i) &&
           f.get(b.linear_v_w, kMatrix, {d, d}, "enc.blocks.%d.attn.linear_v.weight", i) &&
           f.get(b.linear_v_b, kF32, {d}, "enc.blocks.%d.attn.linear_v.bias", i) &&
           f.get(b.linear_out_w, kMatrix, {d, d}, "enc.blocks.%d.attn.linear_out.weight", i) &&
           f.get(b.linear_out_b, kF32, {d}, "enc.blocks.%d.attn.linear_out.bias", i) &&
           f.get(b.norm_ff2_w, kF32, {d}, "enc.blocks.%d.norm_ff2.weight", i) &&
           f.get(b.norm_ff2_b, kF32, {d}, "enc.blocks.%d.norm_ff2.bias", i) &&
           f.get(b.ff2_linear1_w, kMatrix, {d, ff}, "enc.blocks.%d.ff2.linear1.weight", i) &&
           f.get(b.ff2_linear1_b, kF32, {ff}, "enc.blocks.%d.ff2.linear1.bias", i) &&
           f.get(b.ff2_linear2_w, kMatrix, {ff, d}, "enc.blocks.%d.ff2.linear2.weight", i) &&
           f.get(b.ff2_linear2_b, kF32, {d}, "enc.blocks.%d.ff2.linear2.bias", i) &&
           f.get(b.norm_out_w, kF32, {d}, "enc.blocks.%d.norm_out.weight", i) &&
           f.get(b.norm_out_b, kF32, {d}, "enc.blocks.%d.norm_out.bias", i);
}

} // namespace

// Leaves host_products as the caller set it, since that is a matter of backend and not of the
// file.
orvel_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // A count out of range and a failed look-up give the same status. The predictor's layer count
    // is checked only for the transducer head, because the CTC path never reads it.
    constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The counts size vectors below; a record that did not come through the
    // reader is bounded again.
    if (check_kv_range(kTag, "stt.gigaam.encoder.n_layers", hp.n_layers, 0, kMaxLayers) != ORVEL_STATUS_OK ||
        (!hp.head_is_ctc && check_kv_range(kTag, "stt.gigaam.predictor.n_layers", hp.pred_n_layers, 0,
                                           kMaxPredLayers) != ORVEL_STATUS_OK))
        return kBad;
    weights::Finder f(ctx, kTag);
    // Widened to 64 bits here, which also keeps the products 2 * d and 4 * H below from being
    // computed in 32 bits.
    const int64_t d = hp.d_model, ff = hp.d_ff, k = hp.conv_kernel, s = hp.subs_kernel_size, F = hp.feat_in;
    // A real-input FFT has n_fft / 2 + 1 distinct bins: n_fft = 320 gives 161, the length of each
    // filterbank row.
    const int64_t bins = hp.n_fft / 2 + 1;
    if (!f.get(w.mel_filterbank, kF32, {bins, hp.num_mels}, "frontend.mel_filterbank") ||
        !f.get(w.window, kF32, {hp.win_length}, "frontend.window") ||
        !f.get(w.pre_conv0_w, kConv, {s, F, d}, "enc.pre_encode.conv.0.weight") ||
        !f.get(w.pre_conv0_b, kF32, {d}, "enc.pre_encode.conv.0.bias") ||
        !f.get(w.pre_conv2_w, kConv, {s, d, d}, "enc.pre_encode.conv.2.weight") ||
        !f.get(w.pre_conv2_b, kF32, {d}, "enc.pre_encode.conv.2.bias"))
        return kBad;

    // assign replaces any earlier contents with null handles, and the vector has its full size
    // before the loop takes references into it. A count of 0 passes the range check and leaves the
    // vector empty.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), GigaamBlock{});
    for (int i = 0; i < hp.n_layers; ++i)
        if (!find_block(f, w.blocks[static_cast<size_t>(i)], i, d, ff, k)) return kBad;

    // The CTC head is one kernel of width 1, mapping d channels to Q classes per frame. Returning
    // here leaves the predictor and joint handles untouched, which is null in a fresh record.
    if (hp.head_is_ctc) {
        const int64_t Q = hp.head_num_classes;
        if (!f.get(w.ctc_w, kConv, {1, d, Q}, "head.ctc.weight") || !f.get(w.ctc_b, kF32, {Q}, "head.ctc.bias"))
            return kBad;
        return ORVEL_STATUS_OK;
    }
    const int64_t H = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden, C = hp.joint_num_classes;
    if (!f.get(w.predictor.embedding, kMatrix, {H, V}, "pred.embed.weight")) return kBad;
    // Each layer takes H inputs, the embedding's width, so the first layer has the same shapes as
    // the later ones. The four gates are stacked in one matrix: H = 320 gives Wx and Wh {320,
    // 1280} and a bias of 1280 values.
    w.predictor.layers.assign(static_cast<size_t>(hp.pred_n_layers), GigaamPredictor::LstmLayer{});
    for (int i = 0; i < hp.pred_n_layers; ++i) {
        GigaamPredictor::LstmLayer& l = w.predictor.layers[static_cast<size_t>(i)];
        if (!f.get(l.Wx, kMatrix, {H, 4 * H}, "pred.lstm.%d.Wx", i) ||
            !f.get(l.Wh, kMatrix, {H, 4 * H}, "pred.lstm.%d.Wh", i) ||
            !f.get(l.bias, kF32, {4 * H}, "pred.lstm.%d.bias", i))
            return kBad;
    }
    // Encoder rows (d wide) and predictor rows (H wide) are both projected to J, the common width
    // the output layer then maps to C classes.
    if (!f.get(w.joint_enc_w, kMatrix, {d, J}, "joint.enc.weight") ||
        !f.get(w.joint_enc_b, kF32, {J}, "joint.enc.bias") ||
        !f.get(w.joint_pred_w, kMatrix, {H, J}, "joint.pred.weight") ||
        !f.get(w.joint_pred_b, kF32, {J}, "joint.pred.bias") ||
        !f.get(w.joint_out_w, kMatrix, {J, C}, "joint.out.weight") ||
        !f.get(w.joint_out_b, kF32, {C}, "joint.out.bias"))
        return kBad;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::gigaam
