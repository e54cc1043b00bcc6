// Canary-Qwen's tensor catalogue: the handle records of the FastConformer
// encoder, its projection and the decoder, and their look-up with type and
// shape checked.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/conformer.h"
#include "layers/conformer_block.h"
#include "models/canary_qwen/hparams.h"
#include "orvel.h"

namespace orvel::canary_qwen {

// One encoder block: the shared FastConformer record (41 handles in module
// order, the folded batch norm made at load).
using EncBlockSlots = conformer::BlockWeights;

struct DecBlockSlots {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* gate_up = nullptr; // packed at load, in its own buffer
    ggml_tensor* down = nullptr;
};

// The head is the token embedding.
struct CanaryQwenWeights {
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
    std::vector<EncBlockSlots> enc_blocks;
    ggml_tensor* proj_w = nullptr;
    ggml_tensor* proj_b = nullptr;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecBlockSlots> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    // The CPU backend is the plan's only one, so the encoder's products may
    // run as host operators (conformer::ConvPolicy::host_products).
    bool host_products = false;
};

// Looks every tensor up in a context holding the file's tensors; creates
// none. 1 for a null context, 4 on the first missing or mismatching tensor
// (logged), and before a block vector is sized when its last block is absent.
orvel_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w);

conformer::PreEncodeView pre_encode_view(const CanaryQwenWeights& w);

} // namespace orvel::canary_qwen
