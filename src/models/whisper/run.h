// Whisper's offline decoding: one buffer of audio of any length through
// 30-second windows, the temperature-fallback ladder, and the batch entry
// points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel.h"

namespace orvel::whisper {

orvel_status whisper_run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);

// A ladder never holds more temperatures than this, whatever the increment.
constexpr size_t kMaxLadder = 100;

// `first`, then first + k·increment (accumulated in float) while at most
// 1.0001; an increment too small to move the sum ends the ladder.
std::vector<float> temperature_ladder(float first, float increment);

// floor(seconds / 0.02), at most vocab; -1 (no limit) for a negative,
// infinite or NaN value.
int32_t max_initial_timestamp_index(float seconds, int64_t vocab);

} // namespace orvel::whisper
