/*
 * Turns a backend request into live ggml backends and offers the device registry through the C
 * API. init_backends fills a BackendPlan with the primary backend, optional accel backends and the
 * CPU; SessionBackends then opens its own backend on each of the plan's devices and runs a
 * scheduler over them. Selection, device records and availability checks share one classification
 * of devices. Modules loaded by orvel_init_backends must be registered before a plan is built,
 * since selection looks at the devices ggml knows at that moment. The kind override and the set of
 * scanned directories are process-wide.
 */
#include "core/backends.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/guard.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/model.h"

namespace orvel {

namespace {

bool is_gpu_type(enum ggml_backend_dev_type t) { return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU; }

const char* dev_name_or(ggml_backend_dev_t dev) {
    const char* n = ggml_backend_dev_name(dev);
    return n != nullptr ? n : "";
}

// Unknown here means that the request names no particular GPU kind. init_backends relies on that:
// an auto request with an explicit device index skips the kind check and takes whichever GPU the
// index names.
BackendKind request_kind(int32_t request) {
    switch (request) {
    case ORVEL_BACKEND_METAL: return BackendKind::Metal;
    case ORVEL_BACKEND_VULKAN: return BackendKind::Vulkan;
    case ORVEL_BACKEND_CUDA: return BackendKind::Cuda;
    default: return BackendKind::Unknown;
    }
}

// The first device of the kind (any GPU for the wildcard) that initialises.
ggml_backend_t try_init_kind(BackendKind want, const char* tag, BackendKind& found) {
    const size_t n = ggml_backend_dev_count();
    for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        // The wildcard has to test the device type. classify_device answers Cuda for a CUDA card,
        // so comparing its result with Gpu would pass over the very devices the auto choice wants.
        const bool qualifies = want == BackendKind::Gpu ? is_gpu_type(ggml_backend_dev_type(dev))
                                                        : classify_device(dev) == want;
        if (!qualifies) continue;
        ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
        // A device that is registered but fails to start does not end the search; the next match
        // gets its turn. `found` stays untouched unless a backend is returned.
        if (b == nullptr) continue;
        found = classify_device(dev);
        log_msg(ORVEL_LOG_LEVEL_INFO, "%s: using %s backend: %s", tag, kind_name(found), dev_name_or(dev));
        return b;
    }
    return nullptr;
}

// An accel device that fails to start is skipped without an error, as the plan can run without it.
// The caller must have reserved room in `list`: a push_back that threw would lose the backend just
// created.
void append_accel_backends(std::vector<ggml_backend_t>& list, const char* tag) {
    const size_t n = ggml_backend_dev_count();
    for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
        if (b == nullptr) continue;
        log_msg(ORVEL_LOG_LEVEL_INFO, "%s: using accel backend: %s", tag, dev_name_or(dev));
        list.push_back(b);
    }
}

// Appends the CPU backend; the caller decides whether it becomes primary.
ggml_backend_t append_cpu(BackendPlan& plan, const char* tag) {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to initialize CPU backend", tag);
        return nullptr;
    }
    // On failure the plan keeps the backends it already holds, and its destructor or the next
    // release() frees them.
    plan.backends.push_back(cpu);
    return cpu;
}

std::mutex& modules_mutex() {
    static std::mutex m;
    return m;
}

// Hold modules_mutex() while using the returned set; the static's initialisation is thread-safe
// but later access is not.
std::set<std::string>& scanned_paths() {
    static std::set<std::string> s;
    return s;
}

} // namespace

namespace {
// 0 when unset, else the overriding kind + 1.
std::atomic<int32_t> g_kind_override{0};
} // namespace

BackendKind family_backend_kind(const BackendPlan& plan) {
    const int32_t o = g_kind_override.load(std::memory_order_acquire);
    // The offset of one keeps an override of Unknown (stored as 1) apart from no override (0).
    // Cuda, which is 4, is stored as 5 and comes back as 4.
    return o == 0 ? plan.kind : static_cast<BackendKind>(o - 1);
}

namespace testing {
void set_backend_kind_override(BackendKind kind) {
    g_kind_override.store(static_cast<int32_t>(kind) + 1, std::memory_order_release);
}
void clear_backend_kind_override() { g_kind_override.store(0, std::memory_order_release); }
} // namespace testing

const char* kind_name(BackendKind kind) {
    switch (kind) {
    case BackendKind::Cpu: return "cpu";
    case BackendKind::Metal: return "metal";
    case BackendKind::Vulkan: return "vulkan";
    case BackendKind::Cuda: return "cuda";
    case BackendKind::Sycl: return "sycl";
    case BackendKind::Accel: return "accel";
    case BackendKind::Gpu: return "gpu";
    default: return "unknown";
    }
}

// A case-sensitive prefix test: "CUDA0" matches the prefix "CUDA", but "cuda" does not. A null on
// either side is no match, so callers may pass a registry name they could not get.
bool reg_name_is(const char* name, const char* prefix) {
    return name != nullptr && prefix != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The type is decided first, so a CPU or accel device keeps its kind whatever its registry is
// called. The name matters for GPUs alone, and a GPU with a null or unfamiliar name becomes the
// generic Gpu instead of Unknown.
BackendKind classify_backend_type(enum ggml_backend_dev_type type, const char* reg_name) {
    if (type == GGML_BACKEND_DEVICE_TYPE_CPU) return BackendKind::Cpu;
    if (type == GGML_BACKEND_DEVICE_TYPE_ACCEL) return BackendKind::Accel;
    if (!is_gpu_type(type)) return BackendKind::Unknown;
    if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return BackendKind::Metal;
    if (reg_name_is(reg_name, "Vulkan")) return BackendKind::Vulkan;
    if (reg_name_is(reg_name, "CUDA")) return BackendKind::Cuda;
    if (reg_name_is(reg_name, "SYCL")) return BackendKind::Sycl;
    return BackendKind::Gpu;
}

BackendKind classify_device(ggml_backend_dev_t dev) {
    if (dev == nullptr) return BackendKind::Unknown;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return classify_backend_type(ggml_backend_dev_type(dev), reg != nullptr ? ggml_backend_reg_name(reg) : nullptr);
}

BackendPlan::BackendPlan(BackendPlan&& other) noexcept
    : request(other.request), primary(other.primary), kind(other.kind), backends(std::move(other.backends)) {
    // Both objects would otherwise refer to the same backends. Emptying the source leaves its
    // destructor nothing to free; its request value is left as it was.
    other.primary = nullptr;
    other.kind = BackendKind::Unknown;
    other.backends.clear();
}

BackendPlan& BackendPlan::operator=(BackendPlan&& other) noexcept {
    // Without this test a self-assignment would release the very backends it is about to keep.
    if (this != &other) {
        release();
        request = other.request;
        primary = other.primary;
        kind = other.kind;
        backends = std::move(other.backends);
        other.primary = nullptr;
        other.kind = BackendKind::Unknown;
        other.backends.clear();
    }
    return *this;
}

// `primary` is an alias of a list entry, so it is cleared and not freed separately. Everything is
// reset afterwards, which makes a second call harmless and the plan ready for reuse.
void BackendPlan::release() {
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) {
        if (*it != nullptr) ggml_backend_free(*it);
    }
    backends.clear();
    primary = nullptr;
    kind = BackendKind::Unknown;
}

void fill_device_record(ggml_backend_dev_t dev, orvel_backend_device* out) {
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    const BackendKind kind = classify_device(dev);

    // Built in a zeroed local first, so a caller with a shorter struct gets a cut-off copy and no
    // write past its end. The caller's struct_size is carried over because the final copy
    // overwrites that field too.
    orvel_backend_device full{};
    full.struct_size = out->struct_size;
    const char* name = ggml_backend_dev_name(dev);
    // The name falls back from the device's own to the one in its properties and then to the kind,
    // such as "vulkan", so it is not left null or empty. The record stores pointers and copies no
    // text.
    if (name == nullptr || *name == '\0') name = props.name;
    if (name == nullptr || *name == '\0') name = kind_name(kind);
    full.name = name;
    const char* desc = ggml_backend_dev_description(dev);
    if (desc == nullptr) desc = props.description;
    full.description = desc != nullptr ? desc : "";
    full.backend = kind_name(kind);
    full.device_id = props.device_id;
    full.memory_total = props.memory_total;
    full.memory_free = props.memory_free;
    // Read as an integer: a module may report a type outside the enumeration.
    int t = 0;
    static_assert(sizeof t == sizeof props.type, "enum width");
    std::memcpy(&t, &props.type, sizeof t);
    // Values 0 to 3 pass through and others are reported as 1; a module that answers 7 therefore
    // shows up as 1.
    full.type = t >= 0 && t <= 3 ? t : 1;

    // A struct_size of 40 receives 40 bytes and one of 100 receives the full 64; bytes beyond that
    // are left alone.
    const size_t n = out->struct_size < sizeof full ? static_cast<size_t>(out->struct_size) : sizeof full;
    std::memcpy(static_cast<void*>(out), &full, n);
}

orvel_status load_common::init_backends(int32_t request, int32_t gpu_device, const char* tag, BackendPlan& plan) {
    if (tag == nullptr) tag = "orvel";
    // A reused plan lets go of its old backends before the arguments are checked, so even a
    // refused call leaves it without them.
    plan.release();
    plan.backends.shrink_to_fit();
    // An unknown request is recorded as 0, but the checks below test the raw value, so it is still
    // refused.
    const bool request_known = request >= 0 && request <= 5;
    plan.request = request_known ? request : 0;
    // Room for every device plus the CPU, so no push_back below can throw
    // while a freshly created backend is not yet held by the plan.
    plan.backends.reserve(ggml_backend_dev_count() + 1);

    if (gpu_device < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: gpu_device must be >= 0 (got %d)", tag, gpu_device);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }

    // Zero leaves the device to the request switch further down; a positive value is an index into
    // ggml's device registry. The argument checks come before the backend is created, so a refusal
    // has nothing to undo.
    if (gpu_device > 0) {
        if (!request_known) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: invalid orvel_backend_request value %d", tag, request);
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        if (request == ORVEL_BACKEND_CPU || request == ORVEL_BACKEND_CPU_ACCEL) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: gpu_device %d is invalid for a CPU backend request", tag, gpu_device);
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        const size_t count = ggml_backend_dev_count();
        // With three devices registered, 1 and 2 pass and 3 is refused.
        if (static_cast<size_t>(gpu_device) >= count) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: gpu_device %d out of range [0, %zu)", tag, gpu_device, count);
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        ggml_backend_dev_t dev = ggml_backend_dev_get(static_cast<size_t>(gpu_device));
        if (!is_gpu_type(ggml_backend_dev_type(dev))) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: gpu_device %d (%s) is not a GPU device", tag, gpu_device,
                    dev_name_or(dev));
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        const BackendKind dev_kind = classify_device(dev);
        const BackendKind want = request_kind(request);
        if (want != BackendKind::Unknown && dev_kind != want) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: gpu_device %d is a %s device but %s was requested", tag, gpu_device,
                    kind_name(dev_kind), kind_name(want));
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
        ggml_backend_t gpu = ggml_backend_dev_init(dev, nullptr);
        // An explicitly chosen device has no substitute: its failure ends the call instead of
        // moving on to another GPU.
        if (gpu == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to initialize gpu_device %d (%s)", tag, gpu_device,
                    dev_name_or(dev));
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        log_msg(ORVEL_LOG_LEVEL_INFO, "%s: using %s backend (gpu_device %d): %s", tag, kind_name(dev_kind),
                gpu_device, dev_name_or(dev));
        // Order matters to the ggml scheduler, which prefers earlier backends and requires the
        // last one to be a CPU backend. Hence the GPU goes first, accel devices follow and the CPU
        // closes the list.
        plan.backends.push_back(gpu);
        plan.primary = gpu;
        plan.kind = dev_kind;
        append_accel_backends(plan.backends, tag);
        return append_cpu(plan, tag) != nullptr ? ORVEL_STATUS_OK : ORVEL_STATUS_BACKEND_ERROR;
    }

    switch (request) {
    case ORVEL_BACKEND_AUTO: {
        BackendKind found = BackendKind::Unknown;
        ggml_backend_t gpu = try_init_kind(BackendKind::Gpu, tag, found);
        if (gpu != nullptr) {
            plan.backends.push_back(gpu);
            plan.primary = gpu;
            plan.kind = found;
        }
        // The default leaves the accel devices out: the one there is on CPU
        // builds (ggml's BLAS backend) keeps its own thread pool beside the
        // CPU backend's, and with more than one thread the two pools take
        // turns at every product and lose to the CPU backend alone; it also
        // widens F16 and quantized weights to F32 before every product, and
        // sets the BLAS library's thread count for the whole process, which
        // two sessions with different counts would fight over. cpu_accel
        // asks for it.
        ggml_backend_t cpu = append_cpu(plan, tag);
        if (cpu == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
        // No usable GPU is not an error for the auto request. The CPU, present in the list either
        // way, then becomes primary instead of serving as the fallback behind the GPU.
        if (plan.primary == nullptr) {
            plan.primary = cpu;
            plan.kind = BackendKind::Cpu;
        }
        return ORVEL_STATUS_OK;
    }
    case ORVEL_BACKEND_CPU:
    case ORVEL_BACKEND_CPU_ACCEL: {
        ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (cpu == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to initialize CPU backend", tag);
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        const bool accel = request == ORVEL_BACKEND_CPU_ACCEL;
        log_msg(ORVEL_LOG_LEVEL_INFO, "%s: using cpu backend (%s)", tag, accel ? "with accel" : "strict");
        plan.primary = cpu;
        plan.kind = BackendKind::Cpu;
        // Held by the plan before the accel scan, so nothing can leak it;
        // moved to the end of the list afterwards.
        plan.backends.push_back(cpu);
        if (accel) {
            append_accel_backends(plan.backends, tag);
            // Turns [cpu, a, b] into [a, b, cpu], putting the CPU last as the scheduler needs.
            // `primary` holds the backend handle and not a position, so it stays valid; with no
            // accel device the rotation changes nothing.
            std::rotate(plan.backends.begin(), plan.backends.begin() + 1, plan.backends.end());
        }
        return ORVEL_STATUS_OK;
    }
    case ORVEL_BACKEND_METAL:
    case ORVEL_BACKEND_VULKAN:
    case ORVEL_BACKEND_CUDA: {
        const BackendKind want = request_kind(request);
        BackendKind found = BackendKind::Unknown;
        ggml_backend_t gpu = try_init_kind(want, tag, found);
        // A request that names a GPU kind does not fall back to the CPU, unlike auto.
        if (gpu == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s backend requested but not available", tag, kind_name(want));
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        plan.backends.push_back(gpu);
        plan.primary = gpu;
        plan.kind = found;
        append_accel_backends(plan.backends, tag);
        return append_cpu(plan, tag) != nullptr ? ORVEL_STATUS_OK : ORVEL_STATUS_BACKEND_ERROR;
    }
    default:
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: invalid orvel_backend_request value %d", tag, request);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
}

orvel_status SessionBackends::init(const BackendPlan& plan, const char* tag) {
    release();
    if (tag == nullptr) tag = "orvel";
    // Reserving first means the push_back below cannot throw while a new backend is still held by
    // nothing but a local variable.
    backends_.reserve(plan.backends.size());
    for (ggml_backend_t b : plan.backends) {
        ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
        ggml_backend_t own = dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
        // All or nothing: one missing device or failed start releases the backends made so far.
        // The set is then empty, so a later ensure() tries again.
        if (own == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: failed to create a session backend on %s", tag,
                    dev != nullptr ? dev_name_or(dev) : "(no device)");
            release();
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        backends_.push_back(own);
        // The plan's primary is matched by handle, and its counterpart at the same position
        // becomes the session's own. Copying the plan's order also keeps the CPU last.
        if (b == plan.primary) {
            primary_ = own;
            kind_ = plan.kind;
        }
    }
    return ORVEL_STATUS_OK;
}

ggml_backend_sched_t SessionBackends::sched(size_t graph_size) {
    if (backends_.empty()) return nullptr;
    if (graph_size < GGML_DEFAULT_GRAPH_SIZE) graph_size = GGML_DEFAULT_GRAPH_SIZE;
    // The scheduler grows but does not shrink. One made for 8192 nodes also serves a request for
    // 4096, while 16384 replaces it. Replacing it frees its compute buffers, so earlier returned
    // pointers and tensors allocated through it are no longer usable.
    if (sched_ != nullptr && graph_size <= sched_graph_size_) return sched_;
    if (sched_ != nullptr) ggml_backend_sched_free(sched_);
    // The null selects each backend's default buffer type; the two flags turn parallel graph
    // copies off and operation offload on.
    sched_ = ggml_backend_sched_new(backends_.data(), nullptr, static_cast<int>(backends_.size()), graph_size, false,
                                    true);
    sched_graph_size_ = sched_ != nullptr ? graph_size : 0;
    return sched_;
}

void SessionBackends::drop_sched() {
    if (sched_ != nullptr) ggml_backend_sched_free(sched_);
    sched_ = nullptr;
    sched_graph_size_ = 0;
}

void SessionBackends::release() {
    // The scheduler goes first because it refers to the backends freed below.
    if (sched_ != nullptr) ggml_backend_sched_free(sched_);
    sched_ = nullptr;
    sched_graph_size_ = 0;
    for (auto it = backends_.rbegin(); it != backends_.rend(); ++it) ggml_backend_free(*it);
    backends_.clear();
    primary_ = nullptr;
    kind_ = BackendKind::Unknown;
}

ggml_context* new_graph_ctx(size_t bytes) {
    ggml_init_params ip{};
    ip.mem_size = bytes;
    ip.mem_buffer = nullptr;
    // With no_alloc set, `bytes` has to cover the tensor and graph records but not their data. The
    // caller owns the context and ends it with ggml_free.
    ip.no_alloc = true;
    return ggml_init(ip);
}

} // namespace orvel

using orvel::BackendKind;

extern "C" {

ORVEL_API orvel_status orvel_init_backends(const char* dir) {
    orvel::ensure_ggml_time_init();
    if (dir == nullptr || *dir == '\0') return ORVEL_STATUS_INVALID_ARGUMENT;
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        orvel::log_msg(ORVEL_LOG_LEVEL_ERROR, "orvel_init_backends: %s is not an existing directory", dir);
        return ORVEL_STATUS_FILE_NOT_FOUND;
    }
    // Path handling, strings and the set can throw, so this part runs inside the guard and not
    // directly in a C entry point.
    return orvel::guard_status("orvel_init_backends", [&]() -> orvel_status {
        // Held across the whole scan, so two threads naming the same directory cannot both load
        // its modules.
        std::lock_guard<std::mutex> lock(orvel::modules_mutex());
        std::error_code ec;
        // Different spellings of one directory, such as "mods" and "x/../mods", share a key and
        // are scanned once. If the path cannot be resolved, the text as given serves as the key.
        std::string key = std::filesystem::weakly_canonical(std::filesystem::path(dir), ec).string();
        if (ec) key = dir;
        auto& scanned = orvel::scanned_paths();
        if (scanned.find(key) == scanned.end()) {
            ggml_backend_load_all_from_path(dir);
            // Recorded even when the scan found nothing, so modules added to the directory later
            // are not picked up by a repeated call.
            scanned.insert(key);
            const size_t count = ggml_backend_dev_count();
            char list[256];
            size_t used = 0;
            list[0] = '\0';
            for (size_t i = 0; i < count; ++i) {
                const char* name = ggml_backend_dev_name(ggml_backend_dev_get(i));
                if (name == nullptr) name = "";
                const char* sep = i == 0 ? "" : ", ";
                const size_t need = std::strlen(sep) + std::strlen(name);
                // Stops at a whole name and keeps a byte for the terminator: with 250 characters
                // used, 5 more fit and 6 do not.
                if (used + need >= sizeof list) break;
                std::snprintf(list + used, sizeof list - used, "%s%s", sep, name);
                used += need;
            }
            char line[512];
            std::snprintf(line, sizeof line, "orvel_init_backends: %zu compute device(s) registered after scanning %s: %s",
                          count, dir, used == 0 ? "(none)" : list);
            orvel::log_callback_only(ORVEL_LOG_LEVEL_INFO, line);
        }
        // Checked on repeated calls too, when the scan is skipped. Devices from compiled-in
        // backends count, so a directory without modules can still succeed.
        if (ggml_backend_dev_count() == 0) {
            orvel::log_msg(ORVEL_LOG_LEVEL_ERROR,
                           "orvel_init_backends: no compute devices registered after loading %s (no usable ggml "
                           "backend modules found there, and no backends are compiled in)",
                           dir);
            return ORVEL_STATUS_BACKEND_ERROR;
        }
        return ORVEL_STATUS_OK;
    });
}

ORVEL_API orvel_status orvel_init_backends_default(void) {
    orvel::ensure_ggml_time_init();
    return ORVEL_STATUS_OK;
}

ORVEL_API int32_t orvel_backend_device_count(void) {
    return static_cast<int32_t>(ggml_backend_dev_count());
}

ORVEL_API orvel_status orvel_get_backend_device(int32_t index, orvel_backend_device* out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The size is checked before the index, and a struct too short for the minimum record is
    // refused before anything is written to it.
    if (out->struct_size < 32) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    if (index < 0 || static_cast<size_t>(index) >= ggml_backend_dev_count()) return ORVEL_STATUS_INVALID_ARGUMENT;
    orvel::fill_device_record(ggml_backend_dev_get(static_cast<size_t>(index)), out);
    return ORVEL_STATUS_OK;
}

ORVEL_API bool orvel_backend_available(int32_t request) {
    BackendKind want;
    switch (request) {
    case ORVEL_BACKEND_AUTO: return ggml_backend_dev_count() > 0;
    case ORVEL_BACKEND_CPU:
    // The accel variant asks just for a CPU device, matching init_backends, which treats accel
    // devices as optional.
    case ORVEL_BACKEND_CPU_ACCEL: want = BackendKind::Cpu; break;
    case ORVEL_BACKEND_METAL: want = BackendKind::Metal; break;
    case ORVEL_BACKEND_VULKAN: want = BackendKind::Vulkan; break;
    case ORVEL_BACKEND_CUDA: want = BackendKind::Cuda; break;
    default: return false;
    }
    const size_t n = ggml_backend_dev_count();
    for (size_t i = 0; i < n; ++i) {
        // Looks at registered devices without starting one, so a true answer does not promise that
        // init_backends will succeed.
        if (orvel::classify_device(ggml_backend_dev_get(i)) == want) return true;
    }
    return false;
}

ORVEL_API orvel_status orvel_model_get_device(const orvel_model* model, orvel_backend_device* out) {
    if (model == nullptr || out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < 32) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    // Reports the device behind the model's primary backend, so after an auto request it shows
    // which device was picked.
    if (model->primary_backend == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
    ggml_backend_dev_t dev = ggml_backend_get_device(model->primary_backend);
    if (dev == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
    orvel::fill_device_record(dev, out);
    return ORVEL_STATUS_OK;
}

} // extern "C"
