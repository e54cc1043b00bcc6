// Moonshine Streaming's live stream: encoder frames are encoded, adapted and
// projected to cross-attention keys and values once their right context has
// arrived, kept on the host, and at intervals committed into a fresh cache
// and decoded from scratch; the tokens on which recent hypotheses agree are
// reported as committed.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model.h"
#include "models/moonshine_streaming/hparams.h"
#include "orvel.h"

namespace orvel::moonshine_streaming {

class MoonshineStreamingModel;
class MoonshineStreamingSession;

// Descriptor entry points.
bool accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind);
orvel_status stream_validate(const orvel_session* session, const orvel_run_params* run_params,
                             const orvel_stream_params* stream_params);
orvel_status stream_begin(orvel_session* session, const orvel_run_params* run_params,
                          const orvel_stream_params* stream_params);
orvel_status stream_feed(orvel_session* session, const float* samples, int n_samples, orvel_stream_update* update);
orvel_status stream_finalize(orvel_session* session, orvel_stream_update* update);
void stream_reset(orvel_session* session);

// The default interval between two partial decodes.
constexpr int32_t kDefaultDecodeIntervalMs = 240;

// An interval in milliseconds as encoder frames, rounded up, at least 1.
int32_t decode_interval_frames(int64_t interval_ms, int32_t frame_len);

// Frames of left (L) and right (R) context the encoder's windows reach over
// all layers: the sums of max(w, 1) - 1.
void context_sums(const MoonshineStreamingHParams& hp, int32_t& left, int32_t& right);

// The most samples a stream may receive: every encoder frame they give, the
// last one padded, has an adapter position row, and a window of them fits
// the encoder's 32-bit sample count.
int64_t stream_sample_limit(const MoonshineStreamingHParams& hp);

// Encodes the samples of encoder frames start - look-back .. available - 1
// and adapts and projects frames committed .. target - 1, appending their
// keys and values to the host buffers; committed becomes target.
orvel_status flush_stable_frames(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t start,
                                 int32_t available, int32_t& committed, int32_t target);

// Appends the cross-attention keys and values of n adapted frames to the
// per-layer host buffers.
orvel_status project_cross_kv_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                     const float* adapted, int32_t n, std::vector<std::vector<float>>& host_k,
                                     std::vector<std::vector<float>>& host_v);

// Commits every host key and value into a cache for the committed frames and
// decodes a new hypothesis into the session's result; decoded frames become
// the committed ones.
orvel_status decode_partial(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump);

// The ids of the token entries, in order.
std::vector<int32_t> token_ids_from_rows(const std::vector<orvel_session::TokenEntry>& tokens);

// Adds ids to the recent hypotheses and returns the length of the prefix the
// last stable_after of them share (0 until there are that many).
int32_t stable_token_prefix_from_history(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);

} // namespace orvel::moonshine_streaming
