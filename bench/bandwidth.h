// The machine's memory read bandwidth, STREAM-style: n threads each sum their
// own contiguous part of one buffer much larger than the last-level cache,
// and the whole buffer's bytes over the slowest thread's time is the rate.
// The step benchmarks measure it in their own run, so that a step's achieved
// rate (the bytes it must read over its time) is set against what the memory
// gave at that moment.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace orvel::bench {

// 1 GiB: thirty-two times this machine's 32 MiB last-level cache, so that
// no part of a pass is served from it.
constexpr size_t kBandwidthBytes = size_t{1} << 30;

namespace bandwidth_detail {

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) inline uint64_t sum_avx2(const uint64_t* p, size_t n) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
        a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
        a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
        a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    uint64_t r = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; ++i) r += p[i];
    return r;
}
#endif

inline uint64_t sum_portable(const uint64_t* p, size_t n) {
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += p[i];
        a1 += p[i + 1];
        a2 += p[i + 2];
        a3 += p[i + 3];
    }
    for (; i < n; ++i) a0 += p[i];
    return a0 + a1 + a2 + a3;
}

inline uint64_t sum(const uint64_t* p, size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) return sum_avx2(p, n);
#endif
    return sum_portable(p, n);
}

} // namespace bandwidth_detail

// A buffer of `bytes` (rounded down to whole 64-byte lines), written once so
// that every page is mapped before anything is timed.
class ReadBuffer {
  public:
    explicit ReadBuffer(size_t bytes = kBandwidthBytes) : n_(std::max<size_t>(bytes / 64, 1) * 8) {
        data_ = static_cast<uint64_t*>(std::aligned_alloc(64, n_ * sizeof(uint64_t)));
        if (data_ != nullptr)
            for (size_t i = 0; i < n_; ++i) data_[i] = i;
    }
    ~ReadBuffer() { std::free(data_); }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    bool ok() const { return data_ != nullptr; }
    size_t bytes() const { return n_ * sizeof(uint64_t); }

    // The best read rate in GB/s (1e9 bytes) of `repeat` passes over the whole
    // buffer on n threads; 0 when the buffer could not be allocated.
    double read_gbps(int n, int repeat) const {
        if (data_ == nullptr) return 0.0;
        n = std::max(n, 1);
        const size_t lines = n_ / 8;
        std::vector<uint64_t> sink(static_cast<size_t>(n));
        double best = 1e30;
        for (int r = 0; r < std::max(repeat, 1); ++r) {
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> pool;
            std::vector<double> secs(static_cast<size_t>(n));
            for (int t = 0; t < n; ++t) {
                pool.emplace_back([&, t] {
                    const size_t a = lines * static_cast<size_t>(t) / static_cast<size_t>(n) * 8;
                    const size_t b = lines * static_cast<size_t>(t + 1) / static_cast<size_t>(n) * 8;
                    ready.fetch_add(1);
                    while (!go.load(std::memory_order_acquire)) {
                    }
                    const auto t0 = std::chrono::steady_clock::now();
                    sink[static_cast<size_t>(t)] += bandwidth_detail::sum(data_ + a, b - a);
                    secs[static_cast<size_t>(t)] =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                });
            }
            while (ready.load() < n) {
            }
            go.store(true, std::memory_order_release);
            for (auto& th : pool) th.join();
            best = std::min(best, *std::max_element(secs.begin(), secs.end()));
        }
        // The sums must be used, or the reads may go.
        uint64_t s = 0;
        for (uint64_t v : sink) s += v;
        if (s == 1) std::printf(" ");
        return static_cast<double>(bytes()) / best / 1e9;
    }

  private:
    size_t n_;
    uint64_t* data_ = nullptr;
};

// The read bandwidth at each thread count, measured now.
inline std::map<int, double> measure_bandwidth(const std::vector<int>& threads) {
    std::map<int, double> bw;
    const ReadBuffer buf;
    if (!buf.ok()) return bw;
    for (int n : threads) bw[n] = buf.read_gbps(n, 3);
    std::printf("memory read bandwidth (%zu MiB buffer):", buf.bytes() >> 20);
    for (int n : threads) std::printf(" %.2f GB/s at %d thread%s;", bw[n], n, n == 1 ? "" : "s");
    std::printf("\n");
    return bw;
}

// "<prec> <n> step reads X MB: Y GB/s = Z% of the W GB/s measured": a step
// of step_ms that reads `bytes`, against the rate bw measured at n threads.
inline void print_step_rate(const char* prec, int n, double step_ms, double bytes, const std::map<int, double>& bw) {
    if (step_ms <= 0 || step_ms >= 1e29) return;
    const double gbps = bytes / (step_ms * 1e6);
    const auto it = bw.find(n);
    if (it == bw.end() || it->second <= 0) {
        std::printf("%-5s %-4d step reads %.1f MB: %.2f GB/s\n", prec, n, bytes / 1e6, gbps);
        return;
    }
    std::printf("%-5s %-4d step reads %.1f MB: %.2f GB/s = %.0f%% of the %.2f GB/s measured\n", prec, n, bytes / 1e6,
                gbps, 100.0 * gbps / it->second, it->second);
}

} // namespace orvel::bench
