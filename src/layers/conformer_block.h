// The handles of one FastConformer block as the conformer families load them
// (41, in module order), the builder's view of them, and what their
// load-time rewrites take: the batch norms to fold and the F16 pointwise
// weights to copy to F32 on the CPU.
#pragma once

#include <vector>

#include "core/weights.h"
#include "ggml.h"
#include "layers/batch_norm.h"
#include "layers/conformer.h"

namespace orvel::conformer {

// Bias handles may be null where a family's file has none; the running
// statistics and the folded pair exist only with a batch-norm convolution
// module, whose gain and bias (bn_w, bn_b) are the layer norm's otherwise.
struct BlockWeights {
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
    ggml_tensor* bn_fused_scale = nullptr; // made at load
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

// With conv_norm_is_ln the convolution module's norm is bn_w / bn_b as a
// layer norm; otherwise the folded scale and shift, and no layer-norm entries.
BlockView block_view(const BlockWeights& b, bool conv_norm_is_ln = false);

// Every block's batch norm, for batch_norm::fold.
std::vector<batch_norm::FoldSlot> batch_norm_slots(std::vector<BlockWeights>& blocks);

// The pointwise weights stored as F16, for
// load_common::promote_conv_pw_f16_to_f32_on_cpu.
std::vector<load_common::ConvPwF32Slot> f16_pointwise_slots(std::vector<BlockWeights>& blocks);

} // namespace orvel::conformer
