// Canary-Qwen's runs: one utterance (features, encoder, the chat prompt with
// the audio rows in place of its placeholders through one prompt pass, then
// greedy steps) and a batch, lock-step where the decoder uses flash attention,
// else utterance by utterance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "models/canary_qwen/model.h"
#include "orvel.h"

namespace orvel::canary_qwen {

// Tokens a run may write, the first one (from the prompt pass) included.
constexpr int32_t kMaxNewTokens = kGenReserve;

orvel_status run(orvel_session* session, const float* samples, int n, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params);

// Encoder rows of n_mel_frames frames: three stride-2 stages.
int32_t encoder_rows_for(int32_t n_mel_frames);

// One utterance's encoder pass over `mel` (n_mels x n_frames, mel-major): the
// projected rows land in s.audio, their count in n_rows; enc_us receives the
// compute time. Both runs use it; `tag` starts the messages. 4 for a failed
// context, graph or computation, 7 when the graph does not fit.
orvel_status encode_utterance(CanaryQwenSession& s, const CanaryQwenModel& m, const float* mel, int32_t n_frames,
                              bool dumping, const char* tag, int32_t& n_rows, int64_t& enc_us);

// The prompt for n_audio rows: the static prefix, n_audio placeholders, the
// static suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int32_t n_audio);

// MiB of a no-allocation context for a graph of `nodes` nodes: at least base_mib.
int32_t graph_ctx_mib(size_t base_mib, size_t nodes);

// The decoder context a session may use.
int32_t decoder_context(const CanaryQwenSession& s, const CanaryQwenHParams& hp);

// The session's scheduler (its backends created on first use); null on failure.
ggml_backend_sched_t session_sched(CanaryQwenSession& s, const CanaryQwenModel& m, const char* tag);

} // namespace orvel::canary_qwen
