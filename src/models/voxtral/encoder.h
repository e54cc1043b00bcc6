// Voxtral's audio encoder and projector: one fixed-length chunk of log-mel
// frames (2 x max_source_positions of them) through two 1-D convolutions, a
// learned position table and pre-norm transformer blocks attending over the
// whole chunk, then downsample_factor consecutive frames stacked into one row
// and projected to the decoder's width.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/voxtral/hparams.h"
#include "models/voxtral/weights.h"

namespace orvel::voxtral {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;   // F32 [num_mel_bins, T(, B)], each frame's mels contiguous
    ggml_tensor* out = nullptr;      // F32 [hidden_size, t(, B)]
    ggml_tensor* enc_out = nullptr;  // [enc_d_model, T / 2], after ln_post
    ggml_tensor* proj_out = nullptr; // the same tensor as out
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
};

// One chunk of n_mel_frames (= 2 x max_source_positions) frames, with every
// block's output, the encoder output and the projector output named and
// marked for dumping. Empty after a logged error for a bad frame count.
EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool use_flash);

// The same over n_chunks chunks at once (flash attention only); only
// mel_in, out and graph are set.
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                         int32_t n_mel_frames, int32_t n_chunks, bool use_flash);

} // namespace orvel::voxtral
