// parallel_for_all when starting a worker thread runs out of memory. Runs
// alone: it replaces the global allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "layers/threads.h"

namespace {
// Allocations on this thread left before the next one fails; negative: none fail.
thread_local int t_allocs_left = -1;
} // namespace

void* operator new(size_t n) {
    if (t_allocs_left == 0) throw std::bad_alloc();
    if (t_allocs_left > 0) --t_allocs_left;
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// The caller's thread allocates the thread list and then one state record per
// started thread. When a later start fails for lack of memory, the threads
// already running must still be joined (a running std::thread destroyed
// unjoined ends the process) and every index must still be processed.
TEST(ParallelForOutOfMemory, ThreadStartFailsPartWay) {
    const struct {
        const char* what;
        int allowed; // allocations before the failing one
    } cases[] = {
        {"no worker thread starts", 1},
        {"one worker thread starts", 2},
        {"two worker threads start", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr int32_t kN = 64;
        std::vector<std::atomic<int>> calls(kN);
        for (auto& k : calls) k = 0;
        bool result = false;
        t_allocs_left = c.allowed;
        result = orvel::parallel_for_all(kN, 4, [&](int32_t i) {
            ++calls[static_cast<size_t>(i)];
            return true;
        });
        t_allocs_left = -1;
        EXPECT_TRUE(result);
        for (int32_t i = 0; i < kN; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << i;
    }
}

} // namespace
