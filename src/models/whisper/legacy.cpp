#include "models/whisper/legacy.h"

namespace orvel::whisper {

// The Whisper family is not part of this build yet.
orvel_status load_from_bin(const char* path, const orvel_model_load_params* params, orvel_model** out) {
    (void)path;
    (void)params;
    if (out != nullptr) *out = nullptr;
    return ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE;
}

} // namespace orvel::whisper
