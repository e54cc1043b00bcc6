// Voxtral Realtime's offline and batch runs: a clip framed as a live stream
// frames it (silence before and after), encoded in one graph, and decoded
// one audio token per position after a prompt of padding tokens, either
// greedily or by draft-and-verify.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/voxtral_realtime/decoder.h"
#include "models/voxtral_realtime/model.h"
#include "orvel.h"

namespace orvel::voxtral_realtime {

// Tokens of silence after the clip beyond the delay.
constexpr int32_t kTrailingTokens = 11;
// The filler of a missing draft and of the dump replay, when they are rows
// of the vocabulary (else the streaming pad id).
constexpr int32_t kDraftFiller = 32;
constexpr int32_t kReplayFiller = 11;
constexpr int32_t kMaxDraft = 8;

// How a clip of n samples is laid out for the encoder: tokens of spt
// samples, 32 of silence, the clip rounded up to whole tokens, delay + 11 of
// silence; the mel frames and audio tokens that buffer yields.
struct Framing {
    int64_t spt = 0;
    int64_t n_tok = 0;
    int64_t total = 0;  // samples of the framed buffer
    int64_t offset = 0; // where the clip starts in it
    int64_t n_frames = 0;
    int64_t T_out = 0;
};
Framing frame_clip(const Model& m, int64_t n_samples, int32_t delay);
// The framed buffer itself.
std::vector<float> framed_samples(const Framing& f, const float* samples, int64_t n_samples);

// The draft count a run's parameters ask for: 0 greedy, else 1 ... 8.
int32_t resolve_n_draft(const orvel_run_params* params);

// What a decode spent: decoder graph computations after the prompt pass,
// and draft tokens accepted.
struct DecodeStats {
    int32_t computations = 0;
    int32_t accepted = 0;
};

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
// The whole offline pipeline; `tokens` and `stats` receive the generated ids
// and the decode's cost when given.
orvel_status forward_buffer(Session& s, const Model& m, const float* samples, int n_samples, int32_t delay,
                            bool dump, int32_t n_draft, std::string& text, std::vector<int32_t>* tokens = nullptr,
                            DecodeStats* stats = nullptr);
// The text of generated ids: control ids dropped, white space trimmed.
std::string detok_generated(const Model& m, const std::vector<int32_t>& tokens);

// The batched step graph the lock-step loop feeds.
using StepBuildBatched = StepGraphBatched;

orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params);
orvel_status run_batch_serial(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                              const orvel_run_params* params);
// Greedy lock-step decoding: every running sequence advances one audio token
// per step. 0, 4 (failed computation) or 13 (aborted).
orvel_status run_batch_step_loop(Session& s, const StepBuildBatched& g, int32_t n_batch, int32_t n_kv, int32_t eos,
                                 int32_t hidden, const std::vector<std::vector<float>>& audio,
                                 const std::vector<int32_t>& n_audio, const std::vector<uint8_t>& active,
                                 std::vector<int32_t>& last, std::vector<int32_t>& positions,
                                 std::vector<std::vector<int32_t>>& generated);

} // namespace orvel::voxtral_realtime
