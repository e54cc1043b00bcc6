// Cohere ASR's tensor catalogue (Canary's encoder under the family's tag, the
// decoder under its own names, the head tied to the token embedding) and its
// load-time rewrites.
#include <vector>

#include "core/log.h"
#include "ggml-backend.h"
#include "models/cohere/model.h"

namespace orvel::cohere {

namespace {

constexpr const char* kTag = "cohere";

} // namespace

// The names are positional, weight before bias, in the field order of canary::DecoderTensorNames.
// "%d" stands for the layer index, so layer 2's self-attention query is
// "dec.blocks.2.self_attn.q.weight". The extern declaration in model.h is what gives this const
// object external linkage.
const canary::DecoderTensorNames kCohereTensorNames = {
    "enc_dec_proj.weight",
    "enc_dec_proj.bias",
    "dec.embed.token.weight",
    "dec.embed.pos_enc",
    "dec.embed.norm.weight",
    "dec.embed.norm.bias",
    "dec.blocks.%d.norm_self.weight",
    "dec.blocks.%d.norm_self.bias",
    "dec.blocks.%d.self_attn.q.weight",
    "dec.blocks.%d.self_attn.q.bias",
    "dec.blocks.%d.self_attn.k.weight",
    "dec.blocks.%d.self_attn.k.bias",
    "dec.blocks.%d.self_attn.v.weight",
    "dec.blocks.%d.self_attn.v.bias",
    "dec.blocks.%d.self_attn.out.weight",
    "dec.blocks.%d.self_attn.out.bias",
    "dec.blocks.%d.norm_cross.weight",
    "dec.blocks.%d.norm_cross.bias",
    "dec.blocks.%d.cross_attn.q.weight",
    "dec.blocks.%d.cross_attn.q.bias",
    "dec.blocks.%d.cross_attn.k.weight",
    "dec.blocks.%d.cross_attn.k.bias",
    "dec.blocks.%d.cross_attn.v.weight",
    "dec.blocks.%d.cross_attn.v.bias",
    "dec.blocks.%d.cross_attn.out.weight",
    "dec.blocks.%d.cross_attn.out.bias",
    "dec.blocks.%d.norm_ff.weight",
    "dec.blocks.%d.norm_ff.bias",
    "dec.blocks.%d.ff.dense_in.weight",
    "dec.blocks.%d.ff.dense_in.bias",
    "dec.blocks.%d.ff.dense_out.weight",
    "dec.blocks.%d.ff.dense_out.bias",
    "dec.final_norm.weight",
    "dec.final_norm.bias",
    nullptr, // the head is the token embedding
    "head.bias",
};

// Binds the encoder first and the decoder second, both into the same w. If the decoder fails, the
// encoder part has already been through binding, so w is complete only when the result is OK.
orvel_status build_cohere_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const orvel_status st = canary::bind_encoder_weights(ctx, hp, kTag, w);
    if (st != ORVEL_STATUS_OK) return st;
    return canary::bind_decoder_weights(ctx, hp, kCohereTensorNames, kTag, w);
}

orvel_status fuse_batch_norm(CohereModel& model) { return canary::fuse_batch_norm(model, kTag); }

orvel_status promote_conv_pw_to_f32_on_cpu(CohereModel& model) {
    return canary::promote_conv_pw_to_f32_on_cpu(model, kTag);
}

// Rewrites the position biases in place in their backend buffers. A block that has been folded has
// a null query bias and no longer passes the test in the loop, so a second call leaves it alone
// instead of adding the bias twice.
void fuse_encoder_q_bias(CohereModel& model) {
    std::vector<CohereBlock>& blocks = model.weights.blocks;
    if (blocks.empty()) return;
    const CohereHParams& hp = model.hparams;
    const int64_t d = hp.enc_d_model;
    // Checks that the width splits evenly into heads; the head count is tested first so that the
    // division never sees zero. A width of 1280 with 8 heads gives 160 * 8 = 1280 and passes,
    // while 12 heads give 106 * 12 = 1272 and the fusion is skipped.
    if (hp.enc_n_heads < 1 || static_cast<int64_t>(hp.enc_n_heads) * (d / hp.enc_n_heads) != d) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
                static_cast<long long>(d));
        return;
    }
    // The position biases are [d / h, h]: the query's head-major order.
    const size_t n = static_cast<size_t>(d);
    std::vector<float> q(n), u(n), v(n);
    size_t folded = 0;
    for (CohereBlock& b : blocks) {
        // All three tensors must be F32 with d elements, because raw bytes are copied into float
        // vectors of that size, and must have a buffer to read from. A block that does not fit
        // keeps its separate bias and the loop goes on to the next.
        ggml_tensor* tensors[3] = {b.linear_q_b, b.pos_bias_u, b.pos_bias_v};
        bool fits = true;
        for (ggml_tensor* t : tensors)
            fits = fits && t != nullptr && t->type == GGML_TYPE_F32 && ggml_nelements(t) == d && t->buffer != nullptr;
        if (!fits) continue;
        // The sums are formed in host memory, since the tensors may live on a device whose data
        // cannot be addressed directly.
        ggml_backend_tensor_get(b.linear_q_b, q.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, n * sizeof(float));
        for (size_t i = 0; i < n; ++i) {
            u[i] += q[i];
            v[i] += q[i];
        }
        ggml_backend_tensor_set(b.pos_bias_u, u.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(b.pos_bias_v, v.data(), 0, n * sizeof(float));
        // Dropped after both sums are stored. If the handle stayed set, an attention that adds the
        // query bias would count it a second time.
        b.linear_q_b = nullptr;
        ++folded;
    }
    if (folded > 0)
        log_msg(ORVEL_LOG_LEVEL_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", folded);
}

} // namespace orvel::cohere
