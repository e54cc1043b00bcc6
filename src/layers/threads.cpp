#include "layers/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "layers/node_profile.h"

namespace orvel {

namespace {

int32_t hardware_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw <= 1 ? 1 : static_cast<int32_t>(std::min<unsigned>(hw, 1u << 20));
}

} // namespace

int32_t default_n_threads(int32_t requested) {
    const int32_t hw = hardware_threads();
    return (requested > 0 && requested < hw) ? requested : hw;
}

int32_t configure_sched_n_threads(ggml_backend_sched* sched, int32_t n) {
    if (n < 1) n = std::min(hardware_threads(), 8);
    if (sched == nullptr) return n;
    node_profile::attach(sched);
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        if (backend == nullptr) continue;
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        if (dev == nullptr) continue;
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        if (reg == nullptr) continue;
        auto set_n_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_n_threads != nullptr) set_n_threads(backend, n);
    }
    return n;
}

bool parallel_for_all(int32_t n, int32_t n_threads, const ParallelForFn& fn) {
    if (n <= 0) return true;
    if (n_threads <= 0) n_threads = hardware_threads();
    const int32_t workers = std::min(n_threads, n);

    std::atomic<int32_t> next{0};
    std::atomic<bool> ok{true};
    // An exception escaping a worker thread would end the process; the first
    // one is kept and rethrown on the caller's thread once all have joined.
    std::mutex error_mutex;
    std::exception_ptr error;
    auto work = [&]() {
        for (;;) {
            const int32_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            try {
                if (!fn(i)) ok.store(false, std::memory_order_relaxed);
            } catch (...) {
                ok.store(false, std::memory_order_relaxed);
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers - 1));
    // A thread that cannot be started (no thread left, or no memory for its
    // state) leaves its share to the threads that did start and to the
    // caller's: the counter hands every index out anyway. Leaving here instead
    // would destroy running threads unjoined, which ends the process.
    try {
        for (int32_t w = 1; w < workers; ++w) threads.emplace_back(work);
    } catch (...) {
    }
    work();
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
    return ok.load();
}

} // namespace orvel
