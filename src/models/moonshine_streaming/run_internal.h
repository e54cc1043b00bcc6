// Pieces the offline and the batch runs share.
#pragma once

#include <cstdint>
#include <vector>

#include "models/moonshine_streaming/model.h"

namespace orvel::moonshine_streaming {

// 17 (logged, naming tag) when n samples, right-padded to whole frames, give
// more encoder frames than the adapter has position rows; else 0.
orvel_status check_audio_length(const MoonshineStreamingHParams& hp, int64_t n, const char* tag);

// Projects T adapted frames into the session's cache (sized for T) and marks
// it ready; the time goes to the decode time.
orvel_status fill_cross_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const std::vector<float>& adapted, int32_t T);

// The batched decode's position cap P = min(max_position_embeddings, 2048)
// and its first self-attention window (64, halved while above P).
int32_t batch_position_cap(const MoonshineStreamingHParams& hp);
int32_t initial_batch_window(int32_t P);

} // namespace orvel::moonshine_streaming
