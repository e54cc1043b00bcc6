// One bidirectional pass of Granite Speech NAR's text model over the audio
// rows and the insertion slots: no mask, no cache, every position sees every
// other; the logits of the slots only.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "models/granite_nar/hparams.h"
#include "models/granite_nar/weights.h"

namespace orvel::granite_nar {

struct ForwardGraph {
    ggml_tensor* audio_in = nullptr;    // "dec.audio_in" [hidden, n_audio]
    ggml_tensor* text_ids = nullptr;    // "dec.text_ids" I32 [n_text]
    ggml_tensor* positions = nullptr;   // "dec.positions" I32 [n_audio + n_text]
    ggml_tensor* logits = nullptr;      // "dec.text_logits" [vocab, n_text]
    ggml_tensor* flat_embeds = nullptr; // "dec.flat_embeds" [hidden, n_audio + n_text]
    ggml_tensor* logits_dump = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_audio = 0;
    int32_t n_text = 0;
    int32_t n_total = 0;
};

constexpr int32_t kForwardGraphNodes = 16384;

ForwardGraph build_forward_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t n_audio, int32_t n_text);

} // namespace orvel::granite_nar
