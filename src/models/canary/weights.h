// Canary's tensor catalogue: the handle records, their look-up with type and
// shape checked, and the load-time rewrites (batch-norm folding, F32 copies of
// F16 pointwise weights on the CPU). The names live in one record so that a
// family with the same layers under other names binds the same handles.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/conformer.h"
#include "layers/conformer_block.h"
#include "models/canary/hparams.h"
#include "orvel.h"

namespace orvel::canary {

class EncDecModel;

// One encoder block (the shared FastConformer record).
using CanaryBlock = conformer::BlockWeights;

struct CanaryDecBlock {
    ggml_tensor* norm1_w = nullptr;
    ggml_tensor* norm1_b = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_q_b = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_k_b = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_o_w = nullptr;
    ggml_tensor* self_o_b = nullptr;
    ggml_tensor* norm2_w = nullptr;
    ggml_tensor* norm2_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_k_b = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_o_w = nullptr;
    ggml_tensor* cross_o_b = nullptr;
    ggml_tensor* norm3_w = nullptr;
    ggml_tensor* norm3_b = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_up_b = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* ffn_down_b = nullptr;
};

// The handles of a whole model. With a tied head (Cohere ASR) head_w is the
// token embedding itself.
struct CanaryWeights {
    ggml_tensor* pre_conv0_w = nullptr;
    ggml_tensor* pre_conv0_b = nullptr;
    ggml_tensor* pre_conv2_w = nullptr;
    ggml_tensor* pre_conv2_b = nullptr;
    ggml_tensor* pre_conv3_w = nullptr;
    ggml_tensor* pre_conv3_b = nullptr;
    ggml_tensor* pre_conv5_w = nullptr;
    ggml_tensor* pre_conv5_b = nullptr;
    ggml_tensor* pre_conv6_w = nullptr;
    ggml_tensor* pre_conv6_b = nullptr;
    ggml_tensor* pre_out_w = nullptr;
    ggml_tensor* pre_out_b = nullptr;
    std::vector<CanaryBlock> blocks;
    ggml_tensor* proj_w = nullptr; // null unless encoder_decoder_proj
    ggml_tensor* proj_b = nullptr;
    ggml_tensor* tok_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* emb_norm_w = nullptr;
    ggml_tensor* emb_norm_b = nullptr;
    std::vector<CanaryDecBlock> dec_blocks;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    ggml_tensor* head_w = nullptr;
    ggml_tensor* head_b = nullptr;
    // The CPU backend is the plan's only one, so the encoder's products may
    // run as host operators (conformer::ConvPolicy::host_products).
    bool host_products = false;
};

// The decoder's tensor names: per-layer entries are printf formats of the
// layer index.
struct DecoderTensorNames {
    const char* proj_w;
    const char* proj_b;
    const char* tok_emb;
    const char* pos_emb;
    const char* emb_norm_w;
    const char* emb_norm_b;
    const char* norm1_w;
    const char* norm1_b;
    const char* self_q_w;
    const char* self_q_b;
    const char* self_k_w;
    const char* self_k_b;
    const char* self_v_w;
    const char* self_v_b;
    const char* self_o_w;
    const char* self_o_b;
    const char* norm2_w;
    const char* norm2_b;
    const char* cross_q_w;
    const char* cross_q_b;
    const char* cross_k_w;
    const char* cross_k_b;
    const char* cross_v_w;
    const char* cross_v_b;
    const char* cross_o_w;
    const char* cross_o_b;
    const char* norm3_w;
    const char* norm3_b;
    const char* ffn_up_w;
    const char* ffn_up_b;
    const char* ffn_down_w;
    const char* ffn_down_b;
    const char* final_norm_w;
    const char* final_norm_b;
    const char* head_w; // null: the head is tied to the token embedding
    const char* head_b;
};

extern const DecoderTensorNames kCanaryTensorNames;

// Binds the pre-encode and encoder-block handles (the FastConformer catalogue,
// all biases required) under `tag`. 4 on the first missing or mismatching
// tensor, before the block vector is sized when the last block is absent.
orvel_status bind_encoder_weights(ggml_context* ctx, const EncDecHParams& hp, const char* tag, CanaryWeights& w);

// Binds the per-layer decoder handles (26 per layer, all biases required)
// under the given names and tag; 4 on the first missing or mismatching tensor.
orvel_status bind_decoder_layers(ggml_context* ctx, const EncDecHParams& hp, const DecoderTensorNames& names,
                                 const char* tag, CanaryWeights& w);

// Binds the projection (when hp.encoder_decoder_proj), the embeddings, the
// layers, the final norm and the head under the given names and tag. The
// token embedding must be of a matrix type and D wide; it is exactly [D, V]
// with a head weight of its own, while a tied head takes V from the
// embedding and its bias must match. 4 on the first missing or mismatching
// tensor (logged).
orvel_status bind_decoder_weights(ggml_context* ctx, const EncDecHParams& hp, const DecoderTensorNames& names,
                                  const char* tag, CanaryWeights& w);

// Binds every handle of the catalogue; 1 for a null context, 4 on the first
// missing or mismatching tensor (logged).
orvel_status build_canary_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w);

// The shared builders' views of the handles.
using conformer::block_view;
conformer::PreEncodeView pre_encode_view(const CanaryWeights& w);

// The load-time rewrites: every block's batch norm folded into a scale and a
// shift kept on the CPU backend; F16 pointwise weights copied to F32 when the
// CPU is the primary backend. `tag` names the family in messages.
orvel_status fuse_batch_norm(EncDecModel& model, const char* tag = "canary");
orvel_status promote_conv_pw_to_f32_on_cpu(EncDecModel& model, const char* tag = "canary");

} // namespace orvel::canary
