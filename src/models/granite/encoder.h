// Granite Speech's encoder: rows of two stacked log-mel frames through an
// input projection and conformer blocks whose self-attention stays inside
// fixed blocks of frames (Shaw relative positions), with the CTC posterior
// of the middle of the stack fed back into its residual stream, and chosen
// blocks' outputs concatenated in front of the last one.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/granite/hparams.h"
#include "models/granite/weights.h"
#include "orvel.h"

namespace orvel {
class MelFrontend;
}

namespace orvel::granite {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;          // F32 [input_dim, T]
    ggml_tensor* attention_dists = nullptr; // I32 [C * C]
    ggml_tensor* last_block_mask = nullptr; // F32 [C, C, n_blocks]
    ggml_tensor* zero_pad = nullptr;        // F32 [hidden, Tp - T], when T < Tp and the graph reads it
    ggml_tensor* out = nullptr;             // F32 [hidden * (1 + captures), T]
    ggml_cgraph* graph = nullptr;
    ggml_tensor* input_linear_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_mid_out = nullptr;
    ggml_tensor* block_last_out = nullptr;
    int32_t n_blocks = 0;
    int32_t last_block_real = 0;
};

// The front-end's log-mel features of the samples stacked two frames to a
// row (out: T rows of 2 * num_mels values). 1 for null samples, a count
// below 1 or fewer than two frames; the front-end's status when it fails;
// 4 when its frame stride is shorter than its frame count.
orvel_status compute_mel_encoder_input(const orvel::MelFrontend& frontend, const float* samples, int32_t n_samples,
                                       int32_t n_threads, std::vector<float>& out, int32_t& T);

std::vector<int32_t> precompute_attention_dists(int32_t context_size, int32_t max_pos_emb);
std::vector<float> precompute_last_block_mask(int32_t context_size, int32_t r);

// The whole mask input: zeros, the last block's slice from
// precompute_last_block_mask.
std::vector<float> encoder_block_mask(int32_t context_size, int32_t n_blocks, int32_t r);

// A graph over T rows; no graph in the record after a logged failure. The
// context must not allocate (the scheduler does). The flash flag changes
// nothing: the block attention has no fused form.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T,
                                 bool use_flash);

} // namespace orvel::granite
