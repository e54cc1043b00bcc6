// Moonshine's weight handles and their catalogue.
#pragma once

#include <vector>

#include "core/weights.h"
#include "ggml.h"
#include "models/moonshine/hparams.h"
#include "orvel.h"

namespace orvel::moonshine {

struct MoonshineEncBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct MoonshineDecBlock {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_o_w = nullptr;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_o_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct MoonshineWeights {
    // The plan runs on ggml's CPU backend alone: the encoder blocks take the
    // host kernels' fast form.
    bool host_kernels = false;
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* groupnorm_w = nullptr;
    ggml_tensor* groupnorm_b = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_final_norm_w = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
};

// Looks every tensor up with its type and shape checked; allocates nothing.
// 1 for a null context, 4 at the first rejected tensor (logged).
orvel_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w);

// Encoder block i's handles through `f`: width d, attention width A (the
// query, key and value rows and the output's columns), feed-forward width F.
void find_enc_block(weights::Finder& f, MoonshineEncBlock& b, int i, int64_t d, int64_t A, int64_t F);

// Decoder block i's handles through `f`: width D, gated feed-forward width G.
void find_dec_block(weights::Finder& f, MoonshineDecBlock& b, int i, int64_t D, int64_t G);

} // namespace orvel::moonshine
