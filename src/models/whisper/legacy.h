// Loading a Whisper model from the legacy (pre-GGUF) file format, whose
// first four bytes are the magic 0x67676d6c.
#pragma once

#include <vector>

#include "ggml.h"
#include "models/whisper/bin_loader.h"
#include "models/whisper/hparams.h"
#include "orvel.h"

namespace orvel::whisper {

// Same contract as a descriptor's load: on success *out holds the model.
orvel_status load_from_bin(const char* path, const orvel_model_load_params* params, orvel_model** out);

struct StaticRename {
    const char* legacy;
    const char* name;
    bool flatten; // all dimensions collapsed into one
};
struct LayeredRename {
    const char* legacy; // with the layer index as %d
    const char* name;
};

// Every catalogue tensor created in `ctx` from its legacy record, one slot
// each; 4 for a missing tensor or one the catalogue does not consume.
orvel_status resolve_tensors(const bin_loader::WhisperBinModel& b, const WhisperHParams& hp, ggml_context* ctx,
                             std::vector<bin_loader::BinStreamSlot>& slots);

// 0.5 (1 - cos(2 pi i / n)), computed in double.
std::vector<float> hann_periodic(int n);

} // namespace orvel::whisper
