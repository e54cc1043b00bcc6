// The computation steps the offline run, the batch run and the live stream
// share: encoding a window of samples to host memory, the adapter over a run
// of frames, preparing the KV cache for a cross length, and greedy decoding
// against a filled cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "models/moonshine/run_internal.h"
#include "models/moonshine_streaming/graphs.h"
#include "models/moonshine_streaming/model.h"

namespace orvel::moonshine_streaming {

// The session's scheduler over its own backends, created on first use; null
// after "moonshine_streaming: ggml_backend_sched_new failed".
ggml_backend_sched_t session_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m);

using moonshine::poll_abort;

// The n samples followed by zeros up to the next multiple of frame_len (a
// plain copy when n already is one, or frame_len <= 0).
std::vector<float> right_pad_pcm(const float* samples, int32_t n, int32_t frame_len);

// Encodes n samples (a multiple of frame_len) into T x d floats.
orvel_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* pcm,
                                   int32_t n, bool dump, std::vector<float>& out_frames, int32_t& out_T);

// Adds the position rows first_position .. first_position + n - 1 to n
// encoder frames (projecting them when the model has a projection): n x D
// floats. Positions must have rows (the callers bound them).
orvel_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* frames,
                                  int32_t n, int32_t first_position, bool dump, std::vector<float>& out);

// A single-utterance cache with cross length T whose self part holds the
// generation budget for T, counters 0 and cross_ready false.
orvel_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T);

// Greedy decoding over the filled cache within the generation budget for T;
// publishes token entries, one segment and the text. Sets the truncated flag
// when the budget or the position cap ends it. 0, 1, 4, 7 or 13.
orvel_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T, bool dump);

// The decoded text, one leading space removed.
std::string decode_text(const MoonshineStreamingModel& m, const std::vector<int32_t>& tokens);

} // namespace orvel::moonshine_streaming
