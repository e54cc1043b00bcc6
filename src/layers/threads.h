// Thread counts for host code and for the CPU backend, and the parallel-for
// that batch runs use to compute per-utterance work on several threads.
#pragma once

#include <cstdint>
#include <functional>

struct ggml_backend_sched;

namespace orvel {

// Processes one item; false marks the whole run failed.
using ParallelForFn = std::function<bool(int32_t index)>;

// The hardware thread count (at least 1) unless 0 < requested < that count.
int32_t default_n_threads(int32_t requested);

// Sets the compute thread count on every backend of `sched` whose registry
// offers "ggml_backend_set_n_threads". n < 1 means min(hardware, 8). A null
// scheduler only yields the count. Returns the count used.
int32_t configure_sched_n_threads(ggml_backend_sched* sched, int32_t n);

// Calls fn(i) exactly once for every i in [0, n) on min(n_threads, n) threads,
// the caller's included (n_threads <= 0: all hardware threads). Indices come
// one at a time from a shared counter, so items finish in no fixed order and
// each must write only its own slot. A false from fn does not stop the
// others; the result is false when any item failed. An exception from fn
// does not stop them either: the first one is rethrown once all have joined.
bool parallel_for_all(int32_t n, int32_t n_threads, const ParallelForFn& fn);

// Thread ith's rows [r0, r1) of n, in blocks of ceil(n / nth): the host
// ops' split of their rows over ggml's threads.
inline void share_rows(int64_t n, int ith, int nth, int64_t& r0, int64_t& r1) {
    const int64_t per = (n + nth - 1) / nth;
    r0 = per * ith < n ? per * ith : n;
    r1 = r0 + per < n ? r0 + per : n;
}

} // namespace orvel
