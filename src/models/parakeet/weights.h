// Parakeet's tensor catalogue: the handle records, their look-up with type and
// shape checked, and the load-time rewrites (batch-norm folding, F32 copies
// of F16 pointwise weights on the CPU).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/conformer_block.h"
#include "models/parakeet/hparams.h"
#include "orvel.h"

namespace orvel::parakeet {

class ParakeetModel;

// One encoder block (the shared FastConformer record). Bias handles exist
// only with use_bias; running mean, variance and the fused pair only with
// batch norm. With layer norm bn_w / bn_b are the conv module's layer-norm
// gain and bias.
using ParakeetBlock = conformer::BlockWeights;

struct ParakeetLstmWeights {
    ggml_tensor* Wx = nullptr;   // (H, 4H)
    ggml_tensor* Wh = nullptr;   // (H, 4H)
    ggml_tensor* bias = nullptr; // (4H)
};

// Handles only; a head or option the model does not use keeps null handles.
struct ParakeetWeights {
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
    std::vector<ParakeetBlock> blocks;
    ggml_tensor* pred_embed = nullptr;
    std::vector<ParakeetLstmWeights> pred_lstm;
    ggml_tensor* joint_enc_w = nullptr;
    ggml_tensor* joint_enc_b = nullptr;
    ggml_tensor* joint_pred_w = nullptr;
    ggml_tensor* joint_pred_b = nullptr;
    ggml_tensor* joint_out_w = nullptr;
    ggml_tensor* joint_out_b = nullptr;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
    ggml_tensor* prompt_mlp0_w = nullptr;
    ggml_tensor* prompt_mlp0_b = nullptr;
    ggml_tensor* prompt_mlp2_w = nullptr;
    ggml_tensor* prompt_mlp2_b = nullptr;
    // The CPU backend is the plan's only one, so the encoder's products may
    // run as host operators (conformer::ConvPolicy::host_products).
    bool host_products = false;
};

// Frequency extent after the pre-encoder's three stride-2 stages.
int64_t pre_encode_freq_out(int64_t num_mels, bool causal);

// Looks every tensor up; 1 for a null context, 4 on the first missing or
// mismatching tensor. Stores the CTC class count in hp.
orvel_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w);

orvel_status fuse_batch_norm(ParakeetModel& model);
orvel_status promote_conv_pw_to_f32_on_cpu(ParakeetModel& model);

} // namespace orvel::parakeet
