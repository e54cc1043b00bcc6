// Granite Speech's Q-Former projector: the encoder output cut into windows,
// each refined by the same learned queries (self-attention among them,
// cross-attention to the window's rows, a GELU feed-forward), then mapped to
// the decoder's width, window_size / downsample_rate audio rows per window.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "models/granite/hparams.h"
#include "models/granite/weights.h"

namespace orvel::granite {

struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;  // F32 [encoder_hidden_size, T]
    ggml_tensor* enc_pad = nullptr; // F32 [encoder_hidden_size, padding], only when padding > 0
    ggml_tensor* out = nullptr;     // F32 [decoder hidden, n_audio]
    ggml_tensor* qformer_out = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t padding = 0;
};

// Unmasked scaled dot-product attention per head: q [n_heads * head_dim, Lq,
// B], k and v [n_heads * head_dim, Lk, B] -> [n_heads * head_dim, Lq, B].
ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                          int32_t head_dim);

// A graph over T encoder rows; no graph in the record after a logged
// failure. The context must not allocate.
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T);

} // namespace orvel::granite
