// Greedy CTC decoding of SenseVoice log-probabilities into the session's
// result, and the choice of the language prefix row.
#pragma once

#include <cstdint>

#include "models/sensevoice/hparams.h"
#include "orvel.h"

namespace orvel::sensevoice {

class SenseVoiceSession;
class SenseVoiceModel;

// Embedding row of the language prefix for a requested language (exact,
// case-sensitive); anything unknown means automatic.
int32_t resolve_lid_idx(const SenseVoiceHParams& hp, const char* language);

// Decodes n_rows rows of `vocab` log-probabilities (blank 0) into the
// session's current result: tokens, text, one segment over the audio, and the
// detected language when none was requested.
void decode_and_populate(SenseVoiceSession& s, const SenseVoiceModel& m, const orvel_run_params* params,
                         const float* log_probs, int n_rows, int vocab, const char* language, int n_samples);

} // namespace orvel::sensevoice
