/*
 * Binds the tensors of a loaded ggml context to Parakeet's handle records, then derives faster or
 * folded forms from them. The look-up walks pre-encoder, encoder blocks, head and optional prompt
 * network in that order and stops at the first failure, so a failed call can leave the record
 * partly filled. Expected shapes are computed from the hyperparameters, except the CTC class
 * count, which is read from the file and written back. The two rewrites take their slots from the
 * bound blocks, so the look-up has to succeed before either runs, and the storage they create is
 * handed to the model.
 */
#include "models/parakeet/weights.h"

#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "layers/batch_norm.h"
#include "models/parakeet/model.h"

namespace orvel::parakeet {

namespace {

constexpr const char* kTag = "parakeet";
using weights::conv_types;
using weights::f32_types;
using weights::matrix_types;

} // namespace

// The two paddings differ only for even sizes, where the causal form gives one row more. 80 mels
// go 80, 41, 21, 11 when causal and 80, 40, 20, 10 otherwise; an odd 41 gives 21 either way. The
// result sizes the flattened input of the pre-encoder's projection, so it has to follow the
// convolutions' real padding.
int64_t pre_encode_freq_out(int64_t num_mels, bool causal) {
    int64_t f = num_mels;
    for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

// Shapes are written in ggml order, input width first and output width second for a matrix. hp is
// read for the expected shapes and also changed: with a CTC head the class count is known only
// after this call.
orvel_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
    weights::Finder f(ctx, kTag);
    // Widened to 64 bits here so that products such as C * F3 or 4 * H in the shapes below are not
    // computed in int32.
    const int64_t d = hp.d_model, ff = hp.d_ff, h = hp.n_heads, k = hp.conv_kernel, C = hp.subsampling_channels;
    // Only the chunked-limited context style counts as causal. With 80 mels and C = 256 the
    // projection must have 256 * 11 = 2816 inputs in that style and 2560 in the others, so a wrong
    // style shows up as a shape mismatch.
    const int64_t F3 = pre_encode_freq_out(hp.num_mels, hp.att_context_style == ATT_CHUNKED_LIMITED);

    const auto& M = matrix_types();
    const auto& CV = conv_types();
    const auto& F = f32_types();
    // Kernels 2 and 5 have one input channel for C outputs, which makes them depthwise; the 1x1
    // kernels 3 and 6 mix the channels afterwards. Kernel 0 has the same shape because the
    // spectrogram is a single plane.
    if (!f.get(w.pre_conv0_w, CV, {3, 3, 1, C}, "enc.pre_encode.conv.0.weight") ||
        !f.get(w.pre_conv0_b, F, {C}, "enc.pre_encode.conv.0.bias") ||
        !f.get(w.pre_conv2_w, CV, {3, 3, 1, C}, "enc.pre_encode.conv.2.weight") ||
        !f.get(w.pre_conv2_b, F, {C}, "enc.pre_encode.conv.2.bias") ||
        !f.get(w.pre_conv3_w, CV, {1, 1, C, C}, "enc.pre_encode.conv.3.weight") ||
        !f.get(w.pre_conv3_b, F, {C}, "enc.pre_encode.conv.3.bias") ||
        !f.get(w.pre_conv5_w, CV, {3, 3, 1, C}, "enc.pre_encode.conv.5.weight") ||
        !f.get(w.pre_conv5_b, F, {C}, "enc.pre_encode.conv.5.bias") ||
        !f.get(w.pre_conv6_w, CV, {1, 1, C, C}, "enc.pre_encode.conv.6.weight") ||
        !f.get(w.pre_conv6_b, F, {C}, "enc.pre_encode.conv.6.bias") ||
        !f.get(w.pre_out_w, M, {C * F3, d}, "enc.pre_encode.out.weight") ||
        !f.get(w.pre_out_b, F, {d}, "enc.pre_encode.out.bias"))
        return kBad;

    // The layer count comes from the file: the last block must exist before
    // the count sizes anything.
    if (!f.exists("enc.blocks.%d.norm_ff1.weight", hp.n_layers - 1)) return kBad;
    // Sized once before the loop, so the reference b taken in each pass stays valid, and handles
    // from an earlier call are cleared.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), ParakeetBlock{});
    const bool bn = hp.conv_norm_type == CONV_NORM_BATCH;
    for (int i = 0; i < hp.n_layers; ++i) {
        ParakeetBlock& b = w.blocks[static_cast<size_t>(i)];
        // pointwise1 puts out 2 * d channels while the depthwise kernel takes d, so the channels
        // are halved between them. The norm biases are required here whatever use_bias says.
        if (!f.get(b.norm_ff1_w, F, {d}, "enc.blocks.%d.norm_ff1.weight", i) ||
            !f.get(b.norm_ff1_b, F, {d}, "enc.blocks.%d.norm_ff1.bias", i) ||
            !f.get(b.ff1_linear1_w, M, {d, ff}, "enc.blocks.%d.ff1.linear1.weight", i) ||
            !f.get(b.ff1_linear2_w, M, {ff, d}, "enc.blocks.%d.ff1.linear2.weight", i) ||
            !f.get(b.norm_attn_w, F, {d}, "enc.blocks.%d.norm_attn.weight", i) ||
            !f.get(b.norm_attn_b, F, {d}, "enc.blocks.%d.norm_attn.bias", i) ||
            !f.get(b.linear_q_w, M, {d, d}, "enc.blocks.%d.attn.linear_q.weight", i) ||
            !f.get(b.linear_k_w, M, {d, d}, "enc.blocks.%d.attn.linear_k.weight", i) ||
            !f.get(b.linear_v_w, M, {d, d}, "enc.blocks.%d.attn.linear_v.weight", i) ||
            !f.get(b.linear_out_w, M, {d, d}, "enc.blocks.%d.attn.linear_out.weight", i) ||
            !f.get(b.linear_pos_w, M, {d, d}, "enc.blocks.%d.attn.linear_pos.weight", i) ||
            !f.get(b.pos_bias_u, F, {d / h, h}, "enc.blocks.%d.attn.pos_bias_u", i) ||
            !f.get(b.pos_bias_v, F, {d / h, h}, "enc.blocks.%d.attn.pos_bias_v", i) ||
            !f.get(b.norm_conv_w, F, {d}, "enc.blocks.%d.norm_conv.weight", i) ||
            !f.get(b.norm_conv_b, F, {d}, "enc.blocks.%d.norm_conv.bias", i) ||
            !f.get(b.pointwise1_w, CV, {1, d, 2 * d}, "enc.blocks.%d.conv.pointwise1.weight", i) ||
            !f.get(b.depthwise_w, CV, {k, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i) ||
            !f.get(b.pointwise2_w, CV, {1, d, d}, "enc.blocks.%d.conv.pointwise2.weight", i) ||
            !f.get(b.bn_w, F, {d}, "enc.blocks.%d.conv.bn.weight", i) ||
            !f.get(b.bn_b, F, {d}, "enc.blocks.%d.conv.bn.bias", i))
            return kBad;
        // The running statistics are demanded only for batch norm; a layer-norm file loads without
        // them and the handles stay null.
        if (bn && (!f.get(b.bn_running_mean, F, {d}, "enc.blocks.%d.conv.bn.running_mean", i) ||
                   !f.get(b.bn_running_var, F, {d}, "enc.blocks.%d.conv.bn.running_var", i)))
            return kBad;
        if (!f.get(b.norm_ff2_w, F, {d}, "enc.blocks.%d.norm_ff2.weight", i) ||
            !f.get(b.norm_ff2_b, F, {d}, "enc.blocks.%d.norm_ff2.bias", i) ||
            !f.get(b.ff2_linear1_w, M, {d, ff}, "enc.blocks.%d.ff2.linear1.weight", i) ||
            !f.get(b.ff2_linear2_w, M, {ff, d}, "enc.blocks.%d.ff2.linear2.weight", i) ||
            !f.get(b.norm_out_w, F, {d}, "enc.blocks.%d.norm_out.weight", i) ||
            !f.get(b.norm_out_b, F, {d}, "enc.blocks.%d.norm_out.bias", i))
            return kBad;
        // linear_pos is not in this list: it has no bias handle to fill even when use_bias is set.
        if (hp.use_bias &&
            (!f.get(b.ff1_linear1_b, F, {ff}, "enc.blocks.%d.ff1.linear1.bias", i) ||
             !f.get(b.ff1_linear2_b, F, {d}, "enc.blocks.%d.ff1.linear2.bias", i) ||
             !f.get(b.linear_q_b, F, {d}, "enc.blocks.%d.attn.linear_q.bias", i) ||
             !f.get(b.linear_k_b, F, {d}, "enc.blocks.%d.attn.linear_k.bias", i) ||
             !f.get(b.linear_v_b, F, {d}, "enc.blocks.%d.attn.linear_v.bias", i) ||
             !f.get(b.linear_out_b, F, {d}, "enc.blocks.%d.attn.linear_out.bias", i) ||
             !f.get(b.pointwise1_b, F, {2 * d}, "enc.blocks.%d.conv.pointwise1.bias", i) ||
             !f.get(b.depthwise_b, F, {d}, "enc.blocks.%d.conv.depthwise.bias", i) ||
             !f.get(b.pointwise2_b, F, {d}, "enc.blocks.%d.conv.pointwise2.bias", i) ||
             !f.get(b.ff2_linear1_b, F, {ff}, "enc.blocks.%d.ff2.linear1.bias", i) ||
             !f.get(b.ff2_linear2_b, F, {d}, "enc.blocks.%d.ff2.linear2.bias", i)))
            return kBad;
    }

    // The class count is the last dimension of a [1, d, n] kernel. It is read straight from the
    // tensor first, because the checked look-up needs a complete expected shape.
    if (hp.head_kind == HEAD_CTC) {
        const ggml_tensor* t = ggml_get_tensor(ctx, "head.ctc.weight");
        if (t == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
            return kBad;
        }
        const int64_t n = t->ne[2];
        // The count includes one class beyond the vocabulary, so a value of 1 would mean no tokens
        // at all. A kernel of [1, 512, 1025] stands for 1024 tokens and that extra class.
        if (n <= 1) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                    static_cast<long long>(n));
            return kBad;
        }
        // The class count sizes the host decoder's tables; ids are int32.
        if (n > kMaxVocab) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) exceeds %d",
                    static_cast<long long>(n), kMaxVocab);
            return kBad;
        }
        // n came from this same tensor, so for the weight this checks the type and the other
        // dimensions; for the bias it also checks that its length agrees.
        if (!f.get(w.ctc_w, M, {1, d, n}, "head.ctc.weight") || !f.get(w.ctc_b, F, {n}, "head.ctc.bias"))
            return kBad;
        // Stored only after both bounds have passed, which keeps the narrowing cast exact.
        hp.ctc_n_classes = static_cast<int32_t>(n);
    } else {
        const int64_t H = hp.pred_hidden, V = hp.pred_vocab, E = hp.joint_num_extra_outputs, J = hp.joint_hidden;
        if (!f.get(w.pred_embed, M, {H, V}, "pred.embed.weight")) return kBad;
        // The last layer is looked for before the count sizes the vector, as with the encoder
        // blocks.
        if (!f.exists("pred.lstm.%d.Wx", hp.pred_n_layers - 1)) return kBad;
        w.pred_lstm.assign(static_cast<size_t>(hp.pred_n_layers), ParakeetLstmWeights{});
        for (int i = 0; i < hp.pred_n_layers; ++i) {
            ParakeetLstmWeights& l = w.pred_lstm[static_cast<size_t>(i)];
            // The four LSTM gates are stacked in one matrix, hence 4 * H outputs. Layer 0 has the
            // same shape as the rest because the embedding is already H wide.
            if (!f.get(l.Wx, M, {H, 4 * H}, "pred.lstm.%d.Wx", i) || !f.get(l.Wh, M, {H, 4 * H}, "pred.lstm.%d.Wh", i) ||
                !f.get(l.bias, F, {4 * H}, "pred.lstm.%d.bias", i))
                return kBad;
        }
        // Both projections end in J so that encoder and predictor can be joined. The output has
        // the V vocabulary rows followed by E extra ones: V = 1025 and E = 5 need 1030.
        if (!f.get(w.joint_enc_w, M, {d, J}, "joint.enc.weight") || !f.get(w.joint_enc_b, F, {J}, "joint.enc.bias") ||
            !f.get(w.joint_pred_w, M, {H, J}, "joint.pred.weight") ||
            !f.get(w.joint_pred_b, F, {J}, "joint.pred.bias") ||
            !f.get(w.joint_out_w, M, {J, V + E}, "joint.out.weight") ||
            !f.get(w.joint_out_b, F, {V + E}, "joint.out.bias"))
            return kBad;
    }

    // The first layer reads an encoder frame with the one-hot prompt vector appended, so it is d +
    // P wide; the second returns to d, and the encoder width is unchanged for the head.
    if (hp.prompt_enabled) {
        const int64_t P = hp.num_prompts, Hp = hp.prompt_hidden;
        if (!f.get(w.prompt_mlp0_w, M, {d + P, Hp}, "prompt.mlp.0.weight") ||
            !f.get(w.prompt_mlp0_b, F, {Hp}, "prompt.mlp.0.bias") ||
            !f.get(w.prompt_mlp2_w, M, {Hp, d}, "prompt.mlp.2.weight") ||
            !f.get(w.prompt_mlp2_b, F, {d}, "prompt.mlp.2.bias"))
            return kBad;
    }
    return ORVEL_STATUS_OK;
}

// A model without slots returns OK before the backends are looked at, so it succeeds even with an
// empty plan. Otherwise the new context and buffer are stored in the model, which has to keep them
// as long as the folded tensors are used.
orvel_status fuse_batch_norm(ParakeetModel& model) {
    const std::vector<batch_norm::FoldSlot> slots = conformer::batch_norm_slots(model.weights.blocks);
    if (slots.empty()) return ORVEL_STATUS_OK;
    if (model.backends.backends.empty()) return ORVEL_STATUS_BACKEND_ERROR;
    // Folded on and kept by the CPU backend, the last of the plan.
    return batch_norm::fold(model.backends.backends.back(), slots, 1e-5f, kTag, &model.fused_bn_ctx,
                            &model.fused_bn_buf);
}

// Slots are gathered from the block handles as they stand at the time of the call, so the weights
// must be bound first. The model receives the context and buffer of the copies.
orvel_status promote_conv_pw_to_f32_on_cpu(ParakeetModel& model) {
    const std::vector<load_common::ConvPwF32Slot> slots = conformer::f16_pointwise_slots(model.weights.blocks);
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(model.backends, slots, kTag, &model.promoted_ctx,
                                                          &model.promoted_buf);
}

} // namespace orvel::parakeet
