// Parakeet's tensor catalogue: the handle records, their look-up with type and
// shape checked, and the load-time rewrites (batch-norm folding, F32 copies
// of F16 pointwise weights on the CPU).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/parakeet/hparams.h"
#include "orvel.h"

namespace orvel::parakeet {

class ParakeetModel;

// Bias handles exist only with use_bias; running mean, variance and the
// fused pair only with batch norm. With layer norm bn_w / bn_b are the conv
// module's layer-norm gain and bias.
struct ParakeetBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* linear_q_w = nullptr;
    ggml_tensor* linear_q_b = nullptr;
    ggml_tensor* linear_k_w = nullptr;
    ggml_tensor* linear_k_b = nullptr;
    ggml_tensor* linear_v_w = nullptr;
    ggml_tensor* linear_v_b = nullptr;
    ggml_tensor* linear_out_w = nullptr;
    ggml_tensor* linear_out_b = nullptr;
    ggml_tensor* linear_pos_w = nullptr;
    ggml_tensor* pos_bias_u = nullptr;
    ggml_tensor* pos_bias_v = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pointwise1_w = nullptr;
    ggml_tensor* pointwise1_b = nullptr;
    ggml_tensor* depthwise_w = nullptr;
    ggml_tensor* depthwise_b = nullptr;
    ggml_tensor* pointwise2_w = nullptr;
    ggml_tensor* pointwise2_b = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_running_mean = nullptr;
    ggml_tensor* bn_running_var = nullptr;
    ggml_tensor* bn_fused_scale = nullptr;
    ggml_tensor* bn_fused_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
};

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
};

// Frequency extent after the pre-encoder's three stride-2 stages.
int64_t pre_encode_freq_out(int64_t num_mels, bool causal);

// Looks every tensor up; 1 for a null context, 4 on the first missing or
// mismatching tensor. Stores the CTC class count in hp.
orvel_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w);

orvel_status fuse_batch_norm(ParakeetModel& model);
orvel_status promote_conv_pw_to_f32_on_cpu(ParakeetModel& model);

} // namespace orvel::parakeet
