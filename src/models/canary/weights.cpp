/*
 * Resolves tensors by name in a ggml context and stores the pointers in a CanaryWeights, checking
 * types and shapes against the hyperparameters on the way. build_canary_weights runs the encoder
 * binder, then the decoder binder, which in turn calls the per-layer one; the first failure ends
 * the chain. The decoder binders take their names and tag as arguments, while the encoder's names
 * are fixed in the code. The two rewrites at the end need a model whose blocks are already bound,
 * and they leave what they create in the model's own context and buffer fields.
 */
#include "models/canary/weights.h"

#include <cstdio>

#include "core/log.h"
#include "core/weights.h"
#include "layers/batch_norm.h"
#include "models/canary/model.h"

namespace orvel::canary {

namespace {

constexpr const char* kTag = "canary";
using weights::conv_types;
using weights::f32_types;
using weights::is_matrix_type;
using weights::matrix_types;

} // namespace

// Filled by position, so the order must follow the fields of DecoderTensorNames exactly. Every
// entry is a plain string: two swapped lines still compile, and a q/k swap would even pass the
// shape checks, since both weights are [D, D]. Layer 3 turns "dec.layer.%d.norm1.weight" into
// "dec.layer.3.norm1.weight".
const DecoderTensorNames kCanaryTensorNames = {
    "enc.proj.weight",
    "enc.proj.bias",
    "dec.embed.token.weight",
    "dec.embed.pos_enc",
    "dec.embed.norm.weight",
    "dec.embed.norm.bias",
    "dec.layer.%d.norm1.weight",
    "dec.layer.%d.norm1.bias",
    "dec.layer.%d.self_attn.q.weight",
    "dec.layer.%d.self_attn.q.bias",
    "dec.layer.%d.self_attn.k.weight",
    "dec.layer.%d.self_attn.k.bias",
    "dec.layer.%d.self_attn.v.weight",
    "dec.layer.%d.self_attn.v.bias",
    "dec.layer.%d.self_attn.o.weight",
    "dec.layer.%d.self_attn.o.bias",
    "dec.layer.%d.norm2.weight",
    "dec.layer.%d.norm2.bias",
    "dec.layer.%d.cross_attn.q.weight",
    "dec.layer.%d.cross_attn.q.bias",
    "dec.layer.%d.cross_attn.k.weight",
    "dec.layer.%d.cross_attn.k.bias",
    "dec.layer.%d.cross_attn.v.weight",
    "dec.layer.%d.cross_attn.v.bias",
    "dec.layer.%d.cross_attn.o.weight",
    "dec.layer.%d.cross_attn.o.bias",
    "dec.layer.%d.norm3.weight",
    "dec.layer.%d.norm3.bias",
    "dec.layer.%d.ffn.up.weight",
    "dec.layer.%d.ffn.up.bias",
    "dec.layer.%d.ffn.down.weight",
    "dec.layer.%d.ffn.down.bias",
    "dec.norm.weight",
    "dec.norm.bias",
    "dec.head.weight",
    "dec.head.bias",
};

// Handles are written straight into w and not rolled back, so after a failure w may be partly
// bound and must not be used to build graphs.
orvel_status bind_encoder_weights(ggml_context* ctx, const EncDecHParams& hp, const char* tag, CanaryWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
    weights::Finder f(ctx, tag);
    const int64_t d = hp.enc_d_model, ff = hp.enc_d_ff, h = hp.enc_n_heads, k = hp.conv_kernel;
    const int64_t C = hp.subsampling_channels;
    // Mel bins left after subsampling. With 128 bins, a factor of 8 and 256 channels, Fq is 16 and
    // the output projection below must take 256 * 16 = 4096 inputs.
    const int64_t Fq = static_cast<int64_t>(hp.num_mels) / hp.subsampling_factor;
    // M admits the weights of linear layers, CV the convolution kernels, and F everything else:
    // biases, norms, position biases and batch-norm statistics.
    const auto& M = matrix_types();
    const auto& CV = conv_types();
    const auto& F = f32_types();
    // Shapes are in ggml order, innermost dimension first, so a linear weight reads {inputs,
    // outputs}. The {3, 3, 1, C} kernels see one input channel per filter, and the {1, 1, C, C}
    // ones mix channels. The || chain stops at the first tensor that fails.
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
        !f.get(w.pre_out_w, M, {C * Fq, d}, "enc.pre_encode.out.weight") ||
        !f.get(w.pre_out_b, F, {d}, "enc.pre_encode.out.bias"))
        return kBad;

    // Probing the highest index first (23 for 24 layers) rejects an overstated layer count before
    // memory is reserved for it.
    if (!f.exists("enc.blocks.%d.norm_ff1.weight", hp.enc_n_layers - 1)) return kBad;
    // assign replaces old entries, so no handle from an earlier binding survives. The vector keeps
    // its size during the loop, which keeps the reference b valid.
    w.blocks.assign(static_cast<size_t>(hp.enc_n_layers), CanaryBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        CanaryBlock& b = w.blocks[static_cast<size_t>(i)];
        // The shapes tie the block together: both feed-forwards go d to ff and back, and
        // pointwise1 yields 2 * d channels where depthwise takes d, so the width has to be halved
        // in between. The position biases hold one vector per head: d = 1024 with 8 heads gives
        // [128, 8]. linear_pos is the one linear layer here without a bias.
        if (!f.get(b.norm_ff1_w, F, {d}, "enc.blocks.%d.norm_ff1.weight", i) ||
            !f.get(b.norm_ff1_b, F, {d}, "enc.blocks.%d.norm_ff1.bias", i) ||
            !f.get(b.ff1_linear1_w, M, {d, ff}, "enc.blocks.%d.ff1.linear1.weight", i) ||
            !f.get(b.ff1_linear1_b, F, {ff}, "enc.blocks.%d.ff1.linear1.bias", i) ||
            !f.get(b.ff1_linear2_w, M, {ff, d}, "enc.blocks.%d.ff1.linear2.weight", i) ||
            !f.get(b.ff1_linear2_b, F, {d}, "enc.blocks.%d.ff1.linear2.bias", i) ||
            !f.get(b.norm_attn_w, F, {d}, "enc.blocks.%d.norm_attn.weight", i) ||
            !f.get(b.norm_attn_b, F, {d}, "enc.blocks.%d.norm_attn.bias", i) ||
            !f.get(b.linear_q_w, M, {d, d}, "enc.blocks.%d.attn.linear_q.weight", i) ||
            !f.get(b.linear_q_b, F, {d}, "enc.blocks.%d.attn.linear_q.bias", i) ||
            !f.get(b.linear_k_w, M, {d, d}, "enc.blocks.%d.attn.linear_k.weight", i) ||
            !f.get(b.linear_k_b, F, {d}, "enc.blocks.%d.attn.linear_k.bias", i) ||
            !f.get(b.linear_v_w, M, {d, d}, "enc.blocks.%d.attn.linear_v.weight", i) ||
            !f.get(b.linear_v_b, F, {d}, "enc.blocks.%d.attn.linear_v.bias", i) ||
            !f.get(b.linear_out_w, M, {d, d}, "enc.blocks.%d.attn.linear_out.weight", i) ||
            !f.get(b.linear_out_b, F, {d}, "enc.blocks.%d.attn.linear_out.bias", i) ||
            !f.get(b.linear_pos_w, M, {d, d}, "enc.blocks.%d.attn.linear_pos.weight", i) ||
            !f.get(b.pos_bias_u, F, {d / h, h}, "enc.blocks.%d.attn.pos_bias_u", i) ||
            !f.get(b.pos_bias_v, F, {d / h, h}, "enc.blocks.%d.attn.pos_bias_v", i) ||
            !f.get(b.norm_conv_w, F, {d}, "enc.blocks.%d.norm_conv.weight", i) ||
            !f.get(b.norm_conv_b, F, {d}, "enc.blocks.%d.norm_conv.bias", i) ||
            !f.get(b.pointwise1_w, CV, {1, d, 2 * d}, "enc.blocks.%d.conv.pointwise1.weight", i) ||
            !f.get(b.pointwise1_b, F, {2 * d}, "enc.blocks.%d.conv.pointwise1.bias", i) ||
            !f.get(b.depthwise_w, CV, {k, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i) ||
            !f.get(b.depthwise_b, F, {d}, "enc.blocks.%d.conv.depthwise.bias", i) ||
            !f.get(b.pointwise2_w, CV, {1, d, d}, "enc.blocks.%d.conv.pointwise2.weight", i) ||
            !f.get(b.pointwise2_b, F, {d}, "enc.blocks.%d.conv.pointwise2.bias", i) ||
            !f.get(b.bn_w, F, {d}, "enc.blocks.%d.conv.bn.weight", i) ||
            !f.get(b.bn_b, F, {d}, "enc.blocks.%d.conv.bn.bias", i) ||
            !f.get(b.bn_running_mean, F, {d}, "enc.blocks.%d.conv.bn.running_mean", i) ||
            !f.get(b.bn_running_var, F, {d}, "enc.blocks.%d.conv.bn.running_var", i) ||
            !f.get(b.norm_ff2_w, F, {d}, "enc.blocks.%d.norm_ff2.weight", i) ||
            !f.get(b.norm_ff2_b, F, {d}, "enc.blocks.%d.norm_ff2.bias", i) ||
            !f.get(b.ff2_linear1_w, M, {d, ff}, "enc.blocks.%d.ff2.linear1.weight", i) ||
            !f.get(b.ff2_linear1_b, F, {ff}, "enc.blocks.%d.ff2.linear1.bias", i) ||
            !f.get(b.ff2_linear2_w, M, {ff, d}, "enc.blocks.%d.ff2.linear2.weight", i) ||
            !f.get(b.ff2_linear2_b, F, {d}, "enc.blocks.%d.ff2.linear2.bias", i) ||
            !f.get(b.norm_out_w, F, {d}, "enc.blocks.%d.norm_out.weight", i) ||
            !f.get(b.norm_out_b, F, {d}, "enc.blocks.%d.norm_out.bias", i))
            return kBad;
    }
    return ORVEL_STATUS_OK;
}

// Uses only the per-layer entries of n, each a format with a single integer slot for the layer
// index. It touches nothing in w but dec_blocks.
orvel_status bind_decoder_layers(ggml_context* ctx, const EncDecHParams& hp, const DecoderTensorNames& n,
                                 const char* tag, CanaryWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
    weights::Finder f(ctx, tag);
    const int64_t D = hp.dec_d_model, Fd = hp.dec_d_ff;
    const auto& M = matrix_types();
    const auto& F = f32_types();
    // Same probe as in the encoder: the last layer must exist before the vector is sized.
    if (!f.exists(n.norm1_w, hp.dec_n_layers - 1)) return kBad;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), CanaryDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        CanaryDecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        // All eight attention projections are square in D. That includes cross_k and cross_v,
        // which therefore expect encoder states already at decoder width; proj_w, shaped {d, D},
        // makes that change when the model has a projection.
        if (!f.get(b.norm1_w, F, {D}, n.norm1_w, i) || !f.get(b.norm1_b, F, {D}, n.norm1_b, i) ||
            !f.get(b.self_q_w, M, {D, D}, n.self_q_w, i) || !f.get(b.self_q_b, F, {D}, n.self_q_b, i) ||
            !f.get(b.self_k_w, M, {D, D}, n.self_k_w, i) || !f.get(b.self_k_b, F, {D}, n.self_k_b, i) ||
            !f.get(b.self_v_w, M, {D, D}, n.self_v_w, i) || !f.get(b.self_v_b, F, {D}, n.self_v_b, i) ||
            !f.get(b.self_o_w, M, {D, D}, n.self_o_w, i) || !f.get(b.self_o_b, F, {D}, n.self_o_b, i) ||
            !f.get(b.norm2_w, F, {D}, n.norm2_w, i) || !f.get(b.norm2_b, F, {D}, n.norm2_b, i) ||
            !f.get(b.cross_q_w, M, {D, D}, n.cross_q_w, i) || !f.get(b.cross_q_b, F, {D}, n.cross_q_b, i) ||
            !f.get(b.cross_k_w, M, {D, D}, n.cross_k_w, i) || !f.get(b.cross_k_b, F, {D}, n.cross_k_b, i) ||
            !f.get(b.cross_v_w, M, {D, D}, n.cross_v_w, i) || !f.get(b.cross_v_b, F, {D}, n.cross_v_b, i) ||
            !f.get(b.cross_o_w, M, {D, D}, n.cross_o_w, i) || !f.get(b.cross_o_b, F, {D}, n.cross_o_b, i) ||
            !f.get(b.norm3_w, F, {D}, n.norm3_w, i) || !f.get(b.norm3_b, F, {D}, n.norm3_b, i) ||
            !f.get(b.ffn_up_w, M, {D, Fd}, n.ffn_up_w, i) || !f.get(b.ffn_up_b, F, {Fd}, n.ffn_up_b, i) ||
            !f.get(b.ffn_down_w, M, {Fd, D}, n.ffn_down_w, i) || !f.get(b.ffn_down_b, F, {D}, n.ffn_down_b, i))
            return kBad;
    }
    return ORVEL_STATUS_OK;
}

// The order matters: the token embedding comes before the head because it can supply both the
// vocabulary size V and the head weight itself.
orvel_status bind_decoder_weights(ggml_context* ctx, const EncDecHParams& hp, const DecoderTensorNames& n,
                                  const char* tag, CanaryWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
    weights::Finder f(ctx, tag);
    const int64_t d = hp.enc_d_model, D = hp.dec_d_model, P = hp.max_position;
    const bool tied = n.head_w == nullptr;
    const auto& M = matrix_types();
    const auto& F = f32_types();
    if (hp.encoder_decoder_proj) {
        if (!f.get(w.proj_w, M, {d, D}, n.proj_w) || !f.get(w.proj_b, F, {D}, n.proj_b)) return kBad;
    } else {
        // Cleared explicitly, so that a reused w cannot keep a projection from an earlier binding.
        w.proj_w = nullptr;
        w.proj_b = nullptr;
    }

    // The token embedding is read by get_rows, which has no kernel for the
    // integer and F64 types: only the matrix types pass.
    ggml_tensor* emb = ggml_get_tensor(ctx, n.tok_emb);
    // Looked up directly, not through the Finder, because the expected row count may only be known
    // once the tensor has been found.
    if (emb == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: missing tensor \"%s\"", tag, n.tok_emb);
        return kBad;
    }
    // A tied model ignores hp.vocab_size: an embedding of [1024, 16384] sets V to 16384, and
    // head_b must then have 16384 entries.
    const int64_t V = tied ? emb->ne[1] : hp.vocab_size;
    if (tied && emb->ne[0] != D) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s ne[0]=%lld, expected %lld", tag, n.tok_emb,
                static_cast<long long>(emb->ne[0]), static_cast<long long>(D));
        return kBad;
    }
    // For a tied head the first two comparisons already hold, which leaves the outer dimensions
    // and V >= 1 to check. Otherwise this is the full shape test.
    if (emb->ne[0] != D || emb->ne[1] != V || emb->ne[2] != 1 || emb->ne[3] != 1 || V < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s shape [%lld,%lld] expected [%lld,%lld]", tag, n.tok_emb,
                static_cast<long long>(emb->ne[0]), static_cast<long long>(emb->ne[1]), static_cast<long long>(D),
                static_cast<long long>(V));
        return kBad;
    }
    if (!is_matrix_type(emb->type)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s has type %s, which token lookup cannot read", tag, n.tok_emb,
                ggml_type_name(emb->type));
        return kBad;
    }
    // Stored only after width, shape and type have passed, since a tied head reuses this pointer
    // below.
    w.tok_emb = emb;
    if (!f.get(w.pos_emb, F, {D, P}, n.pos_emb) || !f.get(w.emb_norm_w, F, {D}, n.emb_norm_w) ||
        !f.get(w.emb_norm_b, F, {D}, n.emb_norm_b))
        return kBad;

    // Collapsing the status to kBad loses nothing, as the null context was ruled out above.
    if (bind_decoder_layers(ctx, hp, n, tag, w) != ORVEL_STATUS_OK) return kBad;
    if (!f.get(w.final_norm_w, F, {D}, n.final_norm_w) || !f.get(w.final_norm_b, F, {D}, n.final_norm_b))
        return kBad;
    // One tensor can serve both uses because the layouts agree: row look-up picks one of V rows of
    // width D, and a product with a D-wide state gives V logits.
    if (tied) {
        w.head_w = w.tok_emb;
    } else if (!f.get(w.head_w, M, {D, V}, n.head_w)) {
        return kBad;
    }
    if (!f.get(w.head_b, F, {V}, n.head_b)) return kBad;
    return ORVEL_STATUS_OK;
}

// An encoder failure returns before any decoder handle is touched. The batch-norm and F32 rewrites
// are not run from here.
orvel_status build_canary_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const orvel_status st = bind_encoder_weights(ctx, hp, kTag, w);
    if (st != ORVEL_STATUS_OK) return st;
    return bind_decoder_weights(ctx, hp, kCanaryTensorNames, kTag, w);
}

// Copies pointers only. The view owns nothing and does not follow later changes to w, so take it
// after binding.
conformer::PreEncodeView pre_encode_view(const CanaryWeights& w) {
    conformer::PreEncodeView pv;
    pv.conv0_w = w.pre_conv0_w;
    pv.conv0_b = w.pre_conv0_b;
    pv.conv2_w = w.pre_conv2_w;
    pv.conv2_b = w.pre_conv2_b;
    pv.conv3_w = w.pre_conv3_w;
    pv.conv3_b = w.pre_conv3_b;
    pv.conv5_w = w.pre_conv5_w;
    pv.conv5_b = w.pre_conv5_b;
    pv.conv6_w = w.pre_conv6_w;
    pv.conv6_b = w.pre_conv6_b;
    pv.out_w = w.pre_out_w;
    pv.out_b = w.pre_out_b;
    return pv;
}

// Call after binding, since the slots are gathered from the bound blocks. The context and buffer
// of the folded tensors go to the model, and must live as long as graphs use those tensors.
orvel_status fuse_batch_norm(EncDecModel& model, const char* tag) {
    const std::vector<batch_norm::FoldSlot> slots = conformer::batch_norm_slots(model.weights.blocks);
    // With nothing to fold the call succeeds, even on a model without backends.
    if (slots.empty()) return ORVEL_STATUS_OK;
    // back() on an empty vector is undefined, so this test has to come first.
    if (model.backends.backends.empty()) return ORVEL_STATUS_BACKEND_ERROR;
    // Folded on and kept by the CPU backend, the last of the plan.
    return batch_norm::fold(model.backends.backends.back(), slots, 1e-5f, tag, &model.fused_bn_ctx,
                            &model.fused_bn_buf);
}

// Also needs bound blocks. The whole backend set is passed on, not one backend as in
// fuse_batch_norm, and the copies get a context and buffer separate from the folded batch norms.
orvel_status promote_conv_pw_to_f32_on_cpu(EncDecModel& model, const char* tag) {
    const std::vector<load_common::ConvPwF32Slot> slots = conformer::f16_pointwise_slots(model.weights.blocks);
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(model.backends, slots, tag, &model.promoted_ctx,
                                                          &model.promoted_buf);
}

} // namespace orvel::canary
