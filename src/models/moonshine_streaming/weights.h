// Moonshine Streaming's weight handles and their catalogue. The encoder and
// decoder blocks hold the same handles as Moonshine's, so the step pieces the
// two families share take either.
#pragma once

#include <vector>

#include "ggml.h"
#include "models/moonshine/weights.h"
#include "models/moonshine_streaming/hparams.h"
#include "orvel.h"

namespace orvel::moonshine_streaming {

using MoonshineStreamingEncBlock = moonshine::MoonshineEncBlock;
using MoonshineStreamingDecBlock = moonshine::MoonshineDecBlock;

struct MoonshineStreamingWeights {
    // The plan runs on ggml's CPU backend alone: the encoder blocks take the
    // host kernels' fast form.
    bool host_kernels = false;
    ggml_tensor* comp_log_k = nullptr;
    ggml_tensor* linear_w = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    ggml_tensor* adapter_pos_emb = nullptr;
    ggml_tensor* adapter_proj = nullptr; // null without adapter_has_proj
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* lm_head = nullptr;
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
};

// Looks every tensor up with its type and shape checked; allocates nothing.
// 1 for a null context, 4 at the first rejected tensor (logged).
orvel_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               MoonshineStreamingWeights& w);

} // namespace orvel::moonshine_streaming
