// GigaAM's tensor catalogue: the handle records and their look-up, each
// tensor's type and shape checked against the hyper-parameters.
#pragma once

#include <vector>

#include "ggml.h"
#include "models/gigaam/hparams.h"
#include "orvel.h"

namespace orvel::gigaam {

struct GigaamBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* conv_pw1_w = nullptr;
    ggml_tensor* conv_pw1_b = nullptr;
    ggml_tensor* conv_dw_w = nullptr;
    ggml_tensor* conv_dw_b = nullptr;
    ggml_tensor* conv_ln_w = nullptr;
    ggml_tensor* conv_ln_b = nullptr;
    ggml_tensor* conv_pw2_w = nullptr;
    ggml_tensor* conv_pw2_b = nullptr;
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
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
};

struct GigaamPredictor {
    struct LstmLayer {
        ggml_tensor* Wx = nullptr;   // (H, 4H), gates i, f, u, o
        ggml_tensor* Wh = nullptr;   // (H, 4H)
        ggml_tensor* bias = nullptr; // (4H)
    };
    ggml_tensor* embedding = nullptr; // (H, V)
    std::vector<LstmLayer> layers;
};

// Handles into the model's weight context; the other head's stay null.
struct GigaamWeights {
    ggml_tensor* mel_filterbank = nullptr; // (N/2 + 1, M)
    ggml_tensor* window = nullptr;         // (W)
    ggml_tensor* pre_conv0_w = nullptr;    // (s, F, d)
    ggml_tensor* pre_conv0_b = nullptr;
    ggml_tensor* pre_conv2_w = nullptr;    // (s, d, d)
    ggml_tensor* pre_conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;
    GigaamPredictor predictor;
    ggml_tensor* joint_enc_w = nullptr;  // (d, J)
    ggml_tensor* joint_enc_b = nullptr;
    ggml_tensor* joint_pred_w = nullptr; // (H, J)
    ggml_tensor* joint_pred_b = nullptr;
    ggml_tensor* joint_out_w = nullptr;  // (J, C)
    ggml_tensor* joint_out_b = nullptr;
    ggml_tensor* ctc_w = nullptr;        // (1, d, Q)
    ggml_tensor* ctc_b = nullptr;
    // The CPU backend is the plan's only one, so the encoder's products may
    // run as host operators (conformer::ConvPolicy::host_products).
    bool host_products = false;
};

// Looks every tensor of the model's head up; 1 for a null context, 4 on the
// first missing or mismatching tensor (named in the log).
orvel_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w);

} // namespace orvel::gigaam
