// One 30-second mel window through the encoder into the session's persistent
// encoder output, and the session's graph-building context.
#pragma once

#include <cstddef>

#include "models/whisper/model.h"
#include "orvel.h"

namespace orvel::whisper {

// `mel` is frame-major: n_frames vectors of n_mels values. 0, or 4 after a
// logged message; T_enc and the session's n_enc_frames get the encoder length.
orvel_status run_whisper_encoder_on_window(WhisperSession* s, WhisperModel* m, const float* mel, int n_mels,
                                           int n_frames, bool first_window, int& T_enc);

// Keeps (and resets) the session's metadata context when it holds at least
// `bytes`; otherwise replaces it by one of exactly `bytes`. False when it
// cannot be created.
bool ensure_compute_ctx(WhisperSession* s, size_t bytes);

} // namespace orvel::whisper
