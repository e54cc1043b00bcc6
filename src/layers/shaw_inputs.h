// The host-side inputs of the block-local conformer encoders that
// shaw_block_attn serves: log-mel frames stacked two to a row, the table of
// relative distances inside a block, and the mask of the last, partial block.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel.h"

namespace orvel {
class MelFrontend;
}

namespace orvel::granite_conformer {

// T rows of 2 * n_mels floats: row i holds mel frame 2i then frame 2i + 1
// (an odd last frame is dropped). 1 for null samples, a count below 1 or
// fewer than two frames; the front-end's status when it fails; 4 (logged
// "<tag>: mel buffer stride ...") when its rows are shorter than its frame
// count.
orvel_status compute_mel_encoder_input(const MelFrontend& frontend, const float* samples, int64_t n_samples,
                                       int32_t n_threads, const char* tag, std::vector<float>& out, int32_t& T);

// C * C entries, (i, j) at i * C + j = max_pos_emb + i - j; empty for C < 1.
std::vector<int32_t> precompute_attention_dists(int32_t context_size, int32_t max_pos_emb);

// C * C entries, (i, j) = -inf for j >= valid, else 0; all zeros unless
// 0 < valid < C; empty for C < 1.
std::vector<float> precompute_last_block_mask(int32_t context_size, int32_t valid);

} // namespace orvel::granite_conformer
