// Which compute devices a model runs on: the plan a family's load builds, the
// classification of ggml devices into kinds, and the per-session backend set
// that lets two sessions of one model compute at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "orvel.h"

namespace orvel {

enum class BackendKind : int32_t {
    Unknown = 0,
    Cpu = 1,
    Metal = 2,
    Vulkan = 3,
    Cuda = 4,
    Sycl = 5,
    Accel = 6,
    Gpu = 7, // a GPU of no known kind; also the any-GPU wildcard of the auto choice
};

const char* kind_name(BackendKind kind);
bool reg_name_is(const char* name, const char* prefix);
BackendKind classify_backend_type(enum ggml_backend_dev_type type, const char* reg_name);
BackendKind classify_device(ggml_backend_dev_t dev);

// The backends chosen for one model. It owns every backend in `backends` and
// frees them last to first; `primary` is one of them.
struct BackendPlan {
    int32_t request = 0;
    ggml_backend_t primary = nullptr;
    BackendKind kind = BackendKind::Unknown;
    std::vector<ggml_backend_t> backends;

    BackendPlan() = default;
    ~BackendPlan() { release(); }
    BackendPlan(const BackendPlan&) = delete;
    BackendPlan& operator=(const BackendPlan&) = delete;
    BackendPlan(BackendPlan&& other) noexcept;
    BackendPlan& operator=(BackendPlan&& other) noexcept;

    void release();
};

// The backend kind a family branches on (static step graphs, cache padding,
// batched paths): the plan's own kind, or the override a test has set so the
// paths meant for GPU-class devices run, and are checked, on the CPU.
BackendKind family_backend_kind(const BackendPlan& plan);

namespace testing {
// Every later family_backend_kind() answers `kind` until cleared. Process-wide;
// tests only.
void set_backend_kind_override(BackendKind kind);
void clear_backend_kind_override();
} // namespace testing

// Fills a caller's device record: the full 64-byte image is built, then the
// first min(struct_size, 64) bytes are copied, struct_size kept as given.
void fill_device_record(ggml_backend_dev_t dev, orvel_backend_device* out);

namespace load_common {
// Turns the caller's request and device index into a plan; `tag` prefixes
// every message.
orvel_status init_backends(int32_t request, int32_t gpu_device, const char* tag, BackendPlan& plan);
} // namespace load_common

// A session's own backend objects, one per backend of the model's plan and on
// the same device, plus a scheduler over them. A ggml backend is not safe to
// compute on from two threads (the CPU backend grows a work buffer during
// compute), so sessions never compute on the model's plan; they share only
// the weight buffers, which every backend of the same device can read.
class SessionBackends {
public:
    SessionBackends() = default;
    ~SessionBackends() { release(); }
    SessionBackends(const SessionBackends&) = delete;
    SessionBackends& operator=(const SessionBackends&) = delete;

    // Creates the backends; 8 after a logged error when one cannot be created.
    orvel_status init(const BackendPlan& plan, const char* tag);
    // init() unless the backends exist already (the first computation of a
    // session creates them).
    orvel_status ensure(const BackendPlan& plan, const char* tag) {
        return backends_.empty() ? init(plan, tag) : ORVEL_STATUS_OK;
    }
    // The scheduler, created on first use and again when a larger graph
    // size is asked for; null when there are no backends or creation fails.
    ggml_backend_sched_t sched(size_t graph_size);
    // Frees the scheduler and its compute buffers, the backends kept; the
    // next sched() makes a new one.
    void drop_sched();
    void release();

    ggml_backend_t primary() const { return primary_; }
    BackendKind kind() const { return kind_; }
    const std::vector<ggml_backend_t>& backends() const { return backends_; }

private:
    std::vector<ggml_backend_t> backends_;
    ggml_backend_t primary_ = nullptr;
    BackendKind kind_ = BackendKind::Unknown;
    ggml_backend_sched_t sched_ = nullptr;
    size_t sched_graph_size_ = 0;
};

// A fresh context of `bytes` for building graphs: tensor and graph records
// only, the tensors' data placed later by a scheduler or an allocator. Null
// when the record pool cannot be allocated.
ggml_context* new_graph_ctx(size_t bytes);

} // namespace orvel
