// Loading a Whisper model from the legacy (pre-GGUF) file format, whose
// first four bytes are the magic 0x67676d6c.
#pragma once

#include "orvel.h"

namespace orvel::whisper {

// Same contract as a descriptor's load: on success *out holds the model.
orvel_status load_from_bin(const char* path, const orvel_model_load_params* params, orvel_model** out);

} // namespace orvel::whisper
