// Qwen3-ASR's runs: one utterance (features, encoder, prompt pass, greedy
// steps, header parsing) and a batch, lock-step where the decoder uses flash
// attention, else utterance by utterance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "models/qwen3_asr/model.h"
#include "orvel.h"

namespace orvel::qwen3_asr {

// Tokens a run may write, the first one (from the prompt pass) included.
constexpr int32_t k_max_new_tokens = 256;

orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params);

// The phases of the batched path, exposed for tests. encode_all_batched
// computes every utterance's features in parallel and encodes the valid ones
// in one graph; an utterance whose features fail keeps the front-end's
// status, a degenerate timing 4, and one whose prompt (hint_len hint ids
// included) leaves no room for output in n_ctx positions 17, all before the
// encoder.
orvel_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                                const int* n_samples, int n, int32_t n_ctx, int32_t hint_len,
                                std::vector<uint8_t>& valid, std::vector<std::vector<float>>& enc_rows,
                                std::vector<int32_t>& n_rows, std::vector<orvel_status>& status, int64_t& mel_us,
                                int64_t& enc_us);
orvel_status prefill_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<uint8_t>& valid,
                                 const std::vector<std::vector<int32_t>>& prompts,
                                 const std::vector<int32_t>& prompt_lens, int32_t prefix_len,
                                 const std::vector<std::vector<float>>& enc_rows, const std::vector<int32_t>& n_rows,
                                 int n, std::vector<int32_t>& first_tokens);
void finalize_utterance(orvel_session::ResultSet& out, const QwenAsrModel& m, std::vector<int32_t> tokens,
                        bool hinted, int64_t n_samples);

// The decoder context a session may use: its own request when it asks for
// less than the model's, else the model's.
int32_t decoder_context(const QwenAsrSession& s, const QwenAsrHParams& hp);

// Scheduler graph size for every graph a session computes, and the
// session's scheduler (its backends created on first use); null on failure.
size_t sched_nodes(const QwenAsrHParams& hp);
ggml_backend_sched_t session_sched(QwenAsrSession& s, const QwenAsrModel& m, const char* tag);

} // namespace orvel::qwen3_asr
