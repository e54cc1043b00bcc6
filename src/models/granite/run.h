// Granite Speech's runs: one utterance (stacked features, encoder,
// projector, chat prompt, prompt pass, greedy steps, word-timestamp tags)
// and a batch, lock-step where the decoder uses flash attention, else
// utterance by utterance.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "models/granite/model.h"
#include "orvel.h"

namespace orvel::granite {

// Tokens a run may write, the first one (from the prompt pass) included.
constexpr int32_t k_max_new_tokens = 256;

orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params);

// The decoder cache length for a prompt: the smallest multiple of 256 that
// holds it and the output.
int32_t decoder_cache_rows(int32_t T_prompt);

// The batched cache length: 1024 doubled until it holds the longest prompt
// and the output.
int32_t batched_cache_rows(int32_t T_prompt_max);

// The session's scheduler (its backends created on first use); null on failure.
ggml_backend_sched_t session_sched(GraniteSession& s, const GraniteModel& m);

// The encoder over T stacked rows, then the projector: the audio rows (decoder
// width each) and their count. 0, 4 (build or compute failure) or 7 (out of
// memory), with the failing stage's message; enc_us receives both compute
// times.
orvel_status encode_and_project(GraniteSession& s, const GraniteModel& m, const std::vector<float>& rows, int32_t T,
                                bool dumping, std::vector<float>& audio, int32_t& n_audio, int64_t& enc_us);

// The transcript's result fields from the decoded text: timed words and one
// segment when word timestamps were asked for and found, else one untimed
// segment over the duration.
void fill_result(const std::string& decoded, int64_t duration_ms, bool want_words, std::string& text,
                 std::vector<orvel_session::WordEntry>& words, std::vector<orvel_session::SegmentEntry>& segments,
                 int32_t& timestamp_kind);

} // namespace orvel::granite
