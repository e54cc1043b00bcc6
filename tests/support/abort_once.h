// A batch aborted by a callback that says stop on one poll only: the batch
// must end at that poll, whatever the callback answers afterwards.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "orvel.h"

namespace orvel::test {

struct BatchEntry {
    orvel_status status;
    std::string text;
    bool operator==(const BatchEntry& o) const { return status == o.status && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const BatchEntry& e) {
    return os << e.status << " \"" << e.text << "\"";
}

// Counts every poll; true on poll `stop_at` only (0: never).
struct OneShotAbort {
    int polls = 0;
    int stop_at = 0;
    static bool poll(void* user) {
        auto* a = static_cast<OneShotAbort*>(user);
        return ++a->polls == a->stop_at;
    }
};

inline orvel_status run_batch_entries(orvel_session* s, const std::vector<std::vector<float>>& utts,
                                      const orvel_run_params* params, std::vector<BatchEntry>& out) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& a : utts) {
        ptrs.push_back(a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    const orvel_status st =
        orvel_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(utts.size()), params);
    out.clear();
    for (int32_t b = 0; b < orvel_batch_n_results(s); ++b) {
        const char* t = orvel_batch_full_text(s, b);
        out.push_back({orvel_batch_status(s, b), t != nullptr ? t : ""});
    }
    return st;
}

// For every poll k of the batch (the polls counted on an unaborted run), a
// callback true on poll k alone must give: the call 13, the session marked
// aborted, the first j entries as in the unaborted run and 13 for every later
// one, where j never decreases with k, starts at 0 and reaches n - 1, taking
// every value between. With more polls than max_runs (when not 0) about
// max_runs of them, evenly spread and the first and last among them, are
// tried, and j may skip values. Returns the number of polls (0 after a
// failure).
inline int expect_one_shot_aborts_end_batch(orvel_session* s, const std::vector<std::vector<float>>& utts,
                                            const orvel_run_params* params = nullptr, int max_runs = 0) {
    const int n = static_cast<int>(utts.size());
    OneShotAbort counter;
    orvel_set_abort_callback(s, &OneShotAbort::poll, &counter);
    std::vector<BatchEntry> base;
    const orvel_status base_st = run_batch_entries(s, utts, params, base);
    orvel_set_abort_callback(s, nullptr, nullptr);
    EXPECT_EQ(base_st, ORVEL_STATUS_OK);
    EXPECT_EQ(static_cast<int>(base.size()), n);
    if (base_st != ORVEL_STATUS_OK || static_cast<int>(base.size()) != n) return 0;
    for (const BatchEntry& e : base)
        EXPECT_NE(e.status, ORVEL_STATUS_ABORTED) << "an unaborted batch reported an abort";
    EXPECT_GE(counter.polls, n) << "fewer polls than utterances";

    const int N = counter.polls;
    const int step = max_runs > 0 && N > max_runs ? (N + max_runs - 1) / max_runs : 1;
    std::vector<int> points;
    for (int k = 1; k <= N; k += step) points.push_back(k);
    if (points.empty() || points.back() != N) points.push_back(N);
    int last_j = 0;
    for (int k : points) {
        SCOPED_TRACE("stop on poll " + std::to_string(k) + " of " + std::to_string(counter.polls));
        OneShotAbort once;
        once.stop_at = k;
        orvel_set_abort_callback(s, &OneShotAbort::poll, &once);
        std::vector<BatchEntry> got;
        const orvel_status st = run_batch_entries(s, utts, params, got);
        orvel_set_abort_callback(s, nullptr, nullptr);
        EXPECT_EQ(st, ORVEL_STATUS_ABORTED);
        EXPECT_TRUE(orvel_was_aborted(s));
        EXPECT_LE(once.polls, counter.polls);
        if (static_cast<int>(got.size()) != n) {
            ADD_FAILURE() << got.size() << " results for " << n << " utterances";
            return 0;
        }
        int j = 0;
        while (j < n && got[static_cast<size_t>(j)].status != ORVEL_STATUS_ABORTED) ++j;
        for (int i = 0; i < j; ++i)
            EXPECT_EQ(got[static_cast<size_t>(i)], base[static_cast<size_t>(i)]) << "utterance " << i;
        for (int i = j; i < n; ++i)
            EXPECT_EQ(got[static_cast<size_t>(i)].status, ORVEL_STATUS_ABORTED)
                << "utterance " << i << " ran after the abort: " << got[static_cast<size_t>(i)];
        if (k == 1) {
            EXPECT_EQ(j, 0);
        }
        EXPECT_TRUE(j == last_j || (j > last_j && (step > 1 || j == last_j + 1))) << "from " << last_j << " to " << j;
        last_j = j;
    }
    EXPECT_EQ(last_j, n - 1) << "the last poll did not fall in the last utterance";
    return counter.polls;
}

} // namespace orvel::test
