// The Granite Speech NAR encoder: stacked log-mel rows through conformer
// blocks with block-local relative attention, the character CTC head and its
// bypass at the middle block (self-conditioning), the subword CTC head at the
// top; and the first hypothesis the host draws from the two heads.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/granite_nar/hparams.h"
#include "models/granite_nar/weights.h"
#include "orvel.h"

namespace orvel {
class MelFrontend;
}

namespace orvel::granite_nar {

// T rows of 2 * n_mels floats: row i holds mel frame 2i then frame 2i + 1
// (an odd last frame is dropped). 1 for null samples, a count below 1 or
// fewer than two frames; the front-end's status when it fails; 4 when its
// rows are shorter than its frame count.
orvel_status compute_mel_encoder_input(const MelFrontend& frontend, const float* samples, int64_t n_samples,
                                       int32_t n_threads, std::vector<float>& out, int32_t& T);

// The block attention's distance table and the last block's mask, as the
// shared layer computes them for both Granite encoders.
std::vector<int32_t> precompute_attention_dists(int32_t context_size, int32_t max_pos_emb);
std::vector<float> precompute_last_block_mask(int32_t context_size, int32_t valid);

// Tensor handles of one encoder graph; graph null when building failed.
struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;          // "enc.mel_in" [input_dim, T]
    ggml_tensor* attention_dists = nullptr; // "enc.attention_dists" I32 [C * C]
    ggml_tensor* last_block_mask = nullptr; // "enc.last_block_mask" [C, C, n_blocks]
    ggml_tensor* zero_pad = nullptr;        // "enc.zero_pad" [E, n_blocks * C - T], when the graph reads it
    ggml_tensor* cat_out = nullptr;         // "enc.cat_out" [E * captures, T]
    ggml_tensor* ctc_logits = nullptr;      // "enc.ctc_logits" [output_dim, T]
    ggml_tensor* bpe_logits = nullptr;      // "enc.ctc_bpe_logits" [bpe_output_dim, T], with that head
    ggml_tensor* mid_blank_probs = nullptr; // "enc.mid_blank_probs" [T]
    ggml_cgraph* graph = nullptr;
    ggml_tensor* input_linear_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_before_mid_out = nullptr; // block n_layers / 2 - 1
    ggml_tensor* block_mid_out = nullptr;        // block n_layers / 2
    ggml_tensor* block_last_out = nullptr;       // block n_layers - 1
    ggml_tensor* ctc_logits_dump = nullptr;
    ggml_tensor* block0_post_ff1 = nullptr;
    ggml_tensor* block0_post_attn = nullptr;
    ggml_tensor* block0_post_conv = nullptr;
    ggml_tensor* block0_post_ff2 = nullptr;
    int32_t n_blocks = 0;
    int32_t last_valid = 0;
};

constexpr int32_t kEncoderGraphNodes = 16384;

// The graph over T stacked rows in a no-allocation context.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t T);

// The subword CTC first hypothesis: per window of `window` frames the
// logits pooled with weights importance[t] / (window's importance sum), an
// empty window (sum <= 1e-9) reading as blank; then greedy CTC collapse,
// each emitted label shifted down by one when the blank is 0.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& importance, const std::vector<float>& bpe_logits,
                                        int32_t V, int32_t T, int32_t window, int32_t blank_id,
                                        std::vector<int32_t>& out);

} // namespace orvel::granite_nar
