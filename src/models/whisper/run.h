// Whisper's offline decoding: one buffer of audio of any length through
// 30-second windows, the temperature-fallback ladder, and the batch entry
// points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvel.h"

namespace orvel::whisper {
class WhisperModel;
class WhisperSession;
}

namespace orvel::whisper {

orvel_status whisper_run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);

orvel_status whisper_run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                               const orvel_run_params* params);
// Every utterance through whisper_run, in order.
orvel_status whisper_run_batch_serial(WhisperSession* s, const float* const* samples, const int* n_samples, int n,
                                      const orvel_run_params* params);

// A ladder never holds more temperatures than this, whatever the increment.
constexpr size_t kMaxLadder = 100;

// `first`, then first + k·increment (accumulated in float) while at most
// 1.0001; an increment too small to move the sum ends the ladder.
std::vector<float> temperature_ladder(float first, float increment);

// floor(seconds / 0.02), at most vocab; -1 (no limit) for a negative,
// infinite or NaN value.
int32_t max_initial_timestamp_index(float seconds, int64_t vocab);

// The caller's prompt as ids, capped to its last max_prompt tokens, and the
// previous-text token that opens it. 0, or the refusal's status after its
// message (none when quiet).
struct PromptSetup {
    std::vector<int32_t> prompt;
    int32_t prev_sot = -1;
    int32_t max_prompt = 0;
};
orvel_status resolve_prompt(const WhisperModel& m, const orvel_whisper_run_ext& o, int32_t n_text_ctx, bool quiet,
                            PromptSetup& out);


// The language token with the largest logit after SOT over the encoder
// output in the session's host copy (`enc_out_host`, T_enc frames), and its
// code; both untouched when the model has none in range. 4 on a graph failure.
orvel_status detect_language_token(WhisperSession* s, WhisperModel* m, int T_enc, int32_t& token, std::string& code);

} // namespace orvel::whisper
