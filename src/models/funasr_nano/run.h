// Fun-ASR-Nano's runs: one utterance (features, encoder, adaptor, the chat
// prompt with the audio rows spliced in, one prompt pass, greedy steps) and
// a batch, lock-step where the decoder uses flash attention, else utterance
// by utterance.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "models/funasr_nano/model.h"
#include "orvel.h"

namespace orvel::funasr_nano {

// Tokens a run may write, the first one (from the prompt pass) and the
// closing end-of-stream included.
constexpr int32_t k_max_new_tokens = 256;

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int count,
                       const orvel_run_params* params);

// Replaces the session's compute context by an empty one of `mib` MiB.
orvel_status reset_ctx(FunAsrNanoSession& session, int mib);

// The decoder context a session may use: its own request when it asks for
// less than the model's positions, else the model's.
int32_t decoder_context(const FunAsrNanoSession& s, const FunAsrNanoHParams& hp);

// The context a run of a T_prompt-token prompt works in, and the cache rows
// it needs: the smallest of 1024, 2048, ... that holds the prompt and the
// output, capped by the context. The step graph attends over that many rows.
struct DecodePlan {
    int32_t n_ctx = 0;
    int32_t kv_rows = 0;
};
DecodePlan decode_plan(const FunAsrNanoSession& s, const FunAsrNanoHParams& hp, int32_t T_prompt);

// The rows of the prompt's audio positions from the adaptor's T rows of
// width L: with the low frame rate position p takes the mean of rows
// 8p .. min(8p + 7, T - 1) (the limits count eight stacked frames per
// position); without it the T rows in order.
void audio_rows(const float* adaptor_out, int32_t T, int32_t L, bool low_frame_rate, std::vector<float>& out);

// The encoder and the adaptor over the session's features of T rows: the
// adaptor's T x llm_dim rows land in s.adaptor_out (the encoder's in
// s.enc_out). 4 for a graph that cannot be built or computed, 7 for one that
// cannot be allocated; messages start with `tag`. compute_us receives the
// two computations' time.
orvel_status encode_audio(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t T, bool dumping, const char* tag,
                          int64_t& compute_us);

} // namespace orvel::funasr_nano
