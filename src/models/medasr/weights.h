// MedASR's tensor catalogue: the handle records, their look-up with type and
// shape checked, and the batch-norm folding done once at load.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "models/medasr/hparams.h"
#include "orvel.h"

namespace orvel::medasr {

// Layer norms and projections carry no biases.
struct MedAsrBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* ff1_up_w = nullptr;
    ggml_tensor* ff1_down_w = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_o_w = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* conv_pw1_w = nullptr;
    ggml_tensor* conv_dw_w = nullptr;
    ggml_tensor* conv_pw2_w = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* norm_post_w = nullptr;
};

// One block's stored batch norm, consumed by the folding.
struct RawBnTensors {
    ggml_tensor* weight = nullptr;       // gamma
    ggml_tensor* bias = nullptr;         // beta
    ggml_tensor* running_mean = nullptr; // mu
    ggml_tensor* running_var = nullptr;  // sigma^2
};

struct MedAsrWeights {
    ggml_tensor* mel_filterbank = nullptr; // (M, N/2 + 1), band fastest
    ggml_tensor* window = nullptr;         // (W)
    ggml_tensor* dense_0_w = nullptr;
    ggml_tensor* dense_0_b = nullptr;
    ggml_tensor* conv_0_w = nullptr;
    ggml_tensor* conv_0_b = nullptr;
    ggml_tensor* conv_1_w = nullptr;
    ggml_tensor* conv_1_b = nullptr;
    ggml_tensor* dense_1_w = nullptr;
    ggml_tensor* dense_1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* ctc_w = nullptr; // (1, h, V)
    ggml_tensor* ctc_b = nullptr;
    // This load's own list: loads on different threads never share it.
    // Emptied once folded.
    std::vector<RawBnTensors> raw_bn;
    // The CPU backend is the plan's only one, so the encoder's products may
    // run as host operators (conformer::ConvPolicy::host_products).
    bool host_products = false;
};

// Per block, h floats each: the graph inputs every run uploads.
struct FoldedBatchNorm {
    std::vector<std::vector<float>> scale;
    std::vector<std::vector<float>> shift;
};

// Looks every tensor up in file order; 1 for a null context, 4 at the first
// missing or misshapen tensor. Fills w.raw_bn with each block's batch norm.
orvel_status build_medasr_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w);

// Folds w.raw_bn into `out` with the shared batch-norm fold (eps 1e-5, not
// the layer-norm epsilon), computed on `backend` and read back, then empties
// the list. 1 for an empty geometry or no backend; 4 for an inconsistent
// list.
orvel_status fuse_batch_norm(const MedAsrHParams& hp, MedAsrWeights& w, ggml_backend_t backend,
                             FoldedBatchNorm& out);

} // namespace orvel::medasr
