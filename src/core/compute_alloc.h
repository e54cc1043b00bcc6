// Allocating a run's compute graph: a failure is out of memory (7), told with
// the audio's length and the compute buffer the graph asked for, so a user
// with a long file learns what to shorten.
#pragma once

#include <cstddef>

#include "ggml-backend.h"
#include "orvel.h"

namespace orvel {

// Seconds of n_samples at `rate` Hz (16 kHz when the rate is not positive).
inline double audio_seconds(long long n_samples, int rate) {
    return static_cast<double>(n_samples) / (rate > 0 ? rate : 16000);
}

// Resets `sched` and allocates `graph` on it. When the allocation fails (or
// the graph needs more than a test's cap) it logs, once,
// "<tag>: <s> s of audio needs <size> of compute buffer for its <what> graph"
// (without the audio when audio_s < 0, "the" graph when what is null; `hint`,
// when given, replaces the closing advice) and returns 7.
orvel_status alloc_compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag, double audio_s,
                                 const char* what = nullptr, const char* hint = nullptr);

// The compute buffer `graph` needs, laid out for the scheduler's first
// backend (the scheduler itself is left as it was).
size_t compute_graph_bytes(ggml_backend_sched_t sched, ggml_cgraph* graph);

namespace testing {
// Graphs needing more compute buffer than `bytes` fail as if it could not be
// allocated (0: no cap); returns the previous cap. Process-wide; tests only.
size_t set_compute_buffer_cap(size_t bytes);
} // namespace testing

} // namespace orvel
