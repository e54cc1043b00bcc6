// The window projector of Granite Speech NAR: captured encoder features,
// each layer normalised, projected to the projector width and cut into
// fixed windows; per window a few learned queries (pooled frames plus a
// learned offset) cross-attend to the window's frames through a stack of
// blocks, and the result is projected to the text model's width.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "models/granite_nar/hparams.h"
#include "models/granite_nar/weights.h"

namespace orvel::granite_nar {

struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;   // "proj.enc_in" [encoder_dim * captures, T]
    ggml_tensor* t_pad_zero = nullptr; // "proj.t_pad_zero" [H, pad], when the last window is partial
    ggml_tensor* out = nullptr;        // "proj.out" [llm_dim, n_windows * Qw]
    ggml_tensor* qformer_out = nullptr; // "proj.qformer.out" [H, Qw, n_windows]
    ggml_tensor* out_dump = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_rows = 0;
    int32_t pad = 0;
};

constexpr int32_t kProjectorGraphNodes = 4096;

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int32_t T);

} // namespace orvel::granite_nar
