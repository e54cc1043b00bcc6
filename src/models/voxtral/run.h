// Voxtral's offline and batch runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "models/voxtral/model.h"
#include "orvel.h"

namespace orvel::voxtral {

// What a run asks of the decoder: a transcription (with an optional
// language hint) or a translation into the target's language.
struct RunMode {
    bool translate = false;
    const char* language = nullptr; // transcription's hint; null or "" for none
    std::string instruction;        // translation's
};
RunMode run_mode(const orvel_run_params* params);

// The prompt of the mode for n_audio audio rows.
orvel_status build_prompt(const VoxtralModel& m, const RunMode& mode, int32_t n_audio, std::vector<int32_t>& tokens,
                          int32_t& prefix, int32_t& suffix);

// Tokens of the prompt around the audio rows, for the room check before any
// feature or encoder work.
orvel_status prompt_overhead(const VoxtralModel& m, const RunMode& mode, int32_t& text_tokens);

// Leading and trailing ASCII white space removed.
std::string strip_ascii_space(const std::string& s);

// The generation budget for a prompt of T tokens with N audio rows in a
// context of C: at least the reserve, as many as the audio rows, within the
// context; the first token and a closing end-of-stream count.
int32_t generation_budget(int32_t N, int32_t T, int32_t C);

// The session's backends and scheduler, made on first use.
ggml_backend_sched_t session_sched(VoxtralSession& s, const VoxtralModel& m, const char* tag);

// The decoder context a run may use.
int32_t decoder_context(const VoxtralSession& s, const VoxtralHParams& hp);

orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params);

} // namespace orvel::voxtral
