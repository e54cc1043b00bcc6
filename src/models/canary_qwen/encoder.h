// Canary-Qwen's encoder graph: the FastConformer (8x subsampling, conformer
// blocks with relative-position attention) over 128-bin log-mel features,
// then the projection to the language model's width, one row per encoder
// frame; and the host table of relative positions it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/canary_qwen/hparams.h"
#include "models/canary_qwen/weights.h"

namespace orvel::canary_qwen {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;     // "mel.in" F32 [n_frames, 128]
    ggml_tensor* pos_emb_in = nullptr; // "pos_emb.in" F32 [d_model, 2T - 1]; null without blocks
    ggml_tensor* out = nullptr;        // "perception.proj.out" [output_dim, T]
    ggml_tensor* mel_upload = nullptr;
    ggml_tensor* pos_upload = nullptr;
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;  // block n_layers / 2, when it is not block 0
    ggml_tensor* last_out = nullptr; // block n_layers - 1, when it is not block 0
    ggml_tensor* final = nullptr;    // "enc.final" [T, d_model]
    ggml_tensor* proj_out = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Nodes of the encoder graph: the fixed floor, or more for encoders deep
// enough to need it (a full graph aborts in ggml).
size_t encoder_graph_nodes(const CanaryQwenHParams& hp);

// ctx must hold tensor metadata only. kv_type is the blocks' K/V cast type
// (conformer::kKvCastAuto: automatic). Every handle null, the reason
// logged, when building fails.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool flash, const char* backend_name);

// The relative-position table of T frames: 2T - 1 rows of d_model values for
// positions T - 1 down to -(T - 1).
void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d_model, int32_t T);

} // namespace orvel::canary_qwen
