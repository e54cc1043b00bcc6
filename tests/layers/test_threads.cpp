#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/threads.h"

namespace {

int32_t hw() {
    const unsigned n = std::thread::hardware_concurrency();
    return n <= 1 ? 1 : static_cast<int32_t>(n);
}

TEST(Threads, DefaultCount) {
    struct Case { int32_t requested, want; };
    const Case cases[] = {{0, hw()}, {-3, hw()}, {hw() + 5, hw()}, {hw(), hw()}, {1, 1}, {hw() - 1, std::max(1, hw() - 1)}};
    for (const auto& c : cases) EXPECT_EQ(orvel::default_n_threads(c.requested), c.want) << c.requested;
}

TEST(Threads, SchedulerCountWithoutScheduler) {
    EXPECT_EQ(orvel::configure_sched_n_threads(nullptr, 0), std::min(hw(), 8));
    EXPECT_EQ(orvel::configure_sched_n_threads(nullptr, -2), std::min(hw(), 8));
    EXPECT_EQ(orvel::configure_sched_n_threads(nullptr, 5), 5);
}

// The count reaches the CPU backend: a custom op asking for every thread
// sees exactly the number configured.
void record_nth(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* user) {
    auto* seen = static_cast<std::atomic<int>*>(user);
    if (ith == 0) seen->store(nth);
}

TEST(Threads, SchedulerCountReachesCpuBackend) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    ASSERT_NE(sched, nullptr);
    for (int32_t n : {3, 2}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(orvel::configure_sched_n_threads(sched, n), n);
        ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead_custom(64, false), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        std::atomic<int> seen{0};
        ggml_tensor* out = ggml_map_custom1(ctx, a, record_nth, GGML_N_TASKS_MAX, &seen);
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, 64, false);
        ggml_build_forward_expand(gf, out);
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
        std::vector<float> zeros(16, 0.0f);
        ggml_backend_tensor_set(a, zeros.data(), 0, zeros.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
        EXPECT_EQ(seen.load(), n);
        ggml_free(ctx);
    }
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

// Every index exactly once, whatever the thread count, and a false from one
// item fails the run without stopping the others.
TEST(ParallelFor, EveryIndexOnce) {
    struct Case { int32_t n, threads, fail_at; bool want; };
    const Case cases[] = {{5, 16, -1, true}, {5, 16, 2, false}, {100, 3, -1, true}, {100, 3, 99, false},
                          {7, 1, 0, false},  {64, 0, -1, true}, {1, 8, -1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " items on " << c.threads);
        std::vector<std::atomic<int>> calls(static_cast<size_t>(c.n));
        std::mutex mu;
        std::set<std::thread::id> ids;
        const bool ok = orvel::parallel_for_all(c.n, c.threads, [&](int32_t i) {
            calls[static_cast<size_t>(i)].fetch_add(1);
            std::lock_guard<std::mutex> lock(mu);
            ids.insert(std::this_thread::get_id());
            return i != c.fail_at;
        });
        EXPECT_EQ(ok, c.want);
        for (int32_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << "index " << i;
        const int32_t cap = std::min(c.threads > 0 ? c.threads : hw(), c.n);
        EXPECT_LE(static_cast<int32_t>(ids.size()), cap);
    }
}

// min(n_threads, n) workers, the caller's thread among them: each item
// waits until as many distinct threads hold one, which happens only when
// that many workers run.
TEST(ParallelFor, WorkerCount) {
    constexpr int32_t kItems = 5;
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::thread::id> ids;
    bool all_arrived = false;
    const auto caller = std::this_thread::get_id();
    const bool ok = orvel::parallel_for_all(kItems, 16, [&](int32_t) {
        std::unique_lock<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
        if (ids.size() == kItems) {
            all_arrived = true;
            cv.notify_all();
        }
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return all_arrived; });
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kItems));
    EXPECT_EQ(ids.count(caller), 1u);
}

TEST(ParallelFor, NothingToDo) {
    int calls = 0;
    EXPECT_TRUE(orvel::parallel_for_all(0, 4, [&](int32_t) { ++calls; return false; }));
    EXPECT_TRUE(orvel::parallel_for_all(-3, 4, [&](int32_t) { ++calls; return false; }));
    EXPECT_EQ(calls, 0);
}

// An item that throws (an allocation failing in one utterance's feature
// extraction, say) must not end the process: on a worker thread an escaping
// exception calls std::terminate. Every other index still runs once, and the
// first exception reaches the caller after all threads have joined, so the C
// interface's guard can report it.
TEST(ParallelFor, ThrowingItemReachesTheCaller) {
    struct Case {
        const char* what;
        int32_t n, n_threads, throw_at;
    } cases[] = {
        {"one thread", 6, 1, 2},
        {"item on a worker thread", 16, 4, 9},
        {"first item", 16, 4, 0},
        {"last item", 16, 8, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::atomic<int>> calls(static_cast<size_t>(c.n));
        for (auto& k : calls) k = 0;
        EXPECT_THROW(orvel::parallel_for_all(c.n, c.n_threads,
                                             [&](int32_t i) {
                                                 ++calls[static_cast<size_t>(i)];
                                                 if (i == c.throw_at) throw std::bad_alloc();
                                                 return true;
                                             }),
                     std::bad_alloc);
        for (int32_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << i;
    }
}

} // namespace
