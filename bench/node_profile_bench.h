// The node-by-node profile the whole-utterance benchmarks offer: with
// ORVEL_BENCH_NODES=1 a benchmark runs an utterance at each of its thread
// counts with every graph computed node by node instead, and prints where the
// time went (by operation, then by operation and operand shapes), the rate
// of the matrix products over frames (those of at least 64 columns: the
// encoder's, not a decoder step's) and that rate's share of one large sgemm
// at the same thread count.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "layers/node_profile.h"
#include "orvel.h"

#if defined(ORVEL_HAVE_CBLAS)
#include <cblas.h>
#endif

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace orvel::bench {

inline bool nodes_mode() {
    const char* v = std::getenv("ORVEL_BENCH_NODES");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// GFLOP/s of OpenBLAS's 2048^3 sgemm at `threads` (0 without OpenBLAS).
inline double sgemm_gflops(int threads) {
#if defined(ORVEL_HAVE_CBLAS)
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(threads);
    const int n = 2048;
    std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), b(a), c(a.size());
    double best = 1e30;
    for (int i = 0; i < 4; ++i) {
        const auto t0 = Clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                    c.data(), n);
        best = std::min(best, ms_since(t0));
    }
    return 2.0 * n * n * static_cast<double>(n) / (best * 1e6);
#else
    (void)threads;
    return 0.0;
#endif
}

// Frame-batched products: the encoder's; a decoder step's have a few columns.
constexpr long long kFrameProductColumns = 64;

// One warm-up run, then one profiled run of pcm on a session of `threads`
// threads (the rest of its parameters from `base`, when given); prints the
// tally. With batch > 1 each run is a batch of that many copies of pcm.
// False when a run fails (a decode cut at the session's n_ctx counts as
// done).
inline bool profile_nodes(orvel_model* model, const std::vector<float>& pcm, int threads, const char* label,
                          const orvel_session_params* base = nullptr, int batch = 1) {
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(threads);
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    if (base != nullptr) sp = *base;
    sp.n_threads = threads;
    orvel_session* s = nullptr;
    if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return false;
    const std::vector<const float*> ptrs(static_cast<size_t>(std::max(batch, 1)), pcm.data());
    const std::vector<int32_t> lens(ptrs.size(), static_cast<int32_t>(pcm.size()));
    auto run = [&] {
        const orvel_status st = batch > 1 ? orvel_run_batch(s, ptrs.data(), lens.data(), batch, nullptr)
                                          : orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        return st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED;
    };
    bool ok = run();
    (void)node_profile::take();
    node_profile::set_enabled(true);
    const auto t0 = Clock::now();
    ok = ok && run();
    const double wall = ms_since(t0);
    node_profile::set_enabled(false);
    orvel_timings t;
    orvel_timings_init(&t);
    orvel_get_timings(s, &t);
    // Detaches the callback from the session's schedulers.
    if (ok) ok = run();
    orvel_session_free(s);
    const std::vector<node_profile::Row> rows = node_profile::take();
    if (!ok) return false;

    double sum = 0, prod_ms = 0, prod_flop = 0;
    std::map<std::string, node_profile::Row> by_op;
    for (const auto& r : rows) {
        sum += r.ms;
        node_profile::Row& o = by_op[r.op];
        o.op = r.op;
        o.ms += r.ms;
        o.count += r.count;
        o.flop += r.flop;
        if (r.product && r.columns >= kFrameProductColumns) prod_ms += r.ms, prod_flop += r.flop;
    }
    std::vector<node_profile::Row> ops;
    for (auto& kv : by_op) ops.push_back(kv.second);
    std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
    std::printf("\n%s, node by node at %d threads: run %.1f ms (encoder %.1f ms), nodes %.1f ms\n", label, threads,
                wall, static_cast<double>(t.encode_ms), sum);
    auto line = [&](const node_profile::Row& r, const std::string& what) {
        char rate[32] = "";
        if (r.flop > 0 && r.ms > 0) std::snprintf(rate, sizeof rate, " %7.1f GF/s", r.flop / (r.ms * 1e6));
        std::printf("%9.2f ms %5.1f%% %5d%s  %s\n", r.ms, 100.0 * r.ms / std::max(sum, 1e-9), r.count, rate,
                    what.c_str());
    };
    std::printf("-- by operation\n");
    for (size_t i = 0; i < ops.size() && i < 25; ++i) line(ops[i], ops[i].op);
    std::printf("-- by operation and shape\n");
    for (size_t i = 0; i < rows.size() && i < 40; ++i) line(rows[i], rows[i].op + " " + rows[i].shapes);
    const double peak = sgemm_gflops(threads);
    if (prod_ms > 0) {
        const double rate = prod_flop / (prod_ms * 1e6);
        std::printf("frame products (>= %lld columns): %.1f GFLOP in %.1f ms = %.1f GFLOP/s", kFrameProductColumns,
                    prod_flop / 1e9, prod_ms, rate);
        if (peak > 0) std::printf(", %.0f%% of sgemm 2048^3 at %d threads (%.1f GFLOP/s)", 100.0 * rate / peak,
                                  threads, peak);
        std::printf("\n");
    }
    return true;
}

} // namespace orvel::bench
