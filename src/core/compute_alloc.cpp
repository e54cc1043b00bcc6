#include "core/compute_alloc.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/log.h"
#include "ggml-alloc.h"

namespace orvel {

namespace {

std::atomic<size_t> g_cap{0};

// "23.3 GB", "512.0 MB", "8.0 KB".
void format_bytes(size_t n, char* out, size_t len) {
    const double b = static_cast<double>(n);
    if (b >= 1024.0 * 1024.0 * 1024.0) std::snprintf(out, len, "%.1f GB", b / (1024.0 * 1024.0 * 1024.0));
    else if (b >= 1024.0 * 1024.0) std::snprintf(out, len, "%.1f MB", b / (1024.0 * 1024.0));
    else std::snprintf(out, len, "%.1f KB", b / 1024.0);
}

orvel_status report(size_t need, size_t cap, const char* tag, double audio_s, const char* what, const char* hint) {
    char size[32];
    format_bytes(need, size, sizeof size);
    char whose[64];
    if (what != nullptr) std::snprintf(whose, sizeof whose, " for its %s graph", what);
    else whose[0] = '\0';
    char limit[64] = "more than could be allocated";
    if (cap > 0) {
        char c[32];
        format_bytes(cap, c, sizeof c);
        std::snprintf(limit, sizeof limit, "more than the %s allowed", c);
    }
    const char* t = tag != nullptr ? tag : "run";
    if (audio_s >= 0.0 && std::isfinite(audio_s)) {
        // Whole seconds unless the audio is shorter than a few.
        char secs[32];
        if (audio_s >= 10.0) std::snprintf(secs, sizeof secs, "%.0f", audio_s);
        else std::snprintf(secs, sizeof secs, "%.1f", audio_s);
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s s of audio needs %s of compute buffer%s, %s (out of memory). %s", t,
                secs, size, whose, limit, hint != nullptr ? hint : "Split the audio into shorter parts.");
    } else {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: the%s%s graph needs %s of compute buffer, %s (out of memory).%s%s", t,
                what != nullptr ? " " : "", what != nullptr ? what : "", size, limit, hint != nullptr ? " " : "",
                hint != nullptr ? hint : "");
    }
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

// After a failed allocation the scheduler's allocator keeps the failed
// graph's layout without its buffer, and would trust it for the next graph
// of the same shape; reserving a one-node graph replaces that layout.
void forget_layout(ggml_backend_sched_t sched) {
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * 4 + ggml_graph_overhead_custom(8, false);
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    if (ctx == nullptr) return;
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_input(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8, false);
    ggml_build_forward_expand(gf, ggml_scale(ctx, x, 1.0f));
    ggml_backend_sched_reset(sched);
    ggml_backend_sched_reserve(sched, gf);
    ggml_backend_sched_reset(sched);
    ggml_free(ctx);
}

} // namespace

size_t compute_graph_bytes(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    // Measured by an allocator of its own on the first backend's buffer
    // type: measuring on the scheduler's would leave it holding a layout
    // without its buffer, which its next allocation of an equal graph would
    // then trust.
    if (sched == nullptr || graph == nullptr || ggml_backend_sched_get_n_backends(sched) < 1) return 0;
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, 0);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(b));
    if (ga == nullptr) return 0;
    size_t size = 0;
    ggml_gallocr_reserve_n_size(ga, graph, nullptr, nullptr, &size);
    ggml_gallocr_free(ga);
    return size;
}

orvel_status alloc_compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag, double audio_s,
                                 const char* what, const char* hint) {
    if (sched == nullptr || graph == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const size_t cap = g_cap.load(std::memory_order_relaxed);
    if (cap > 0) {
        const size_t need = compute_graph_bytes(sched, graph);
        if (need > cap) return report(need, cap, tag, audio_s, what, hint);
    }
    ggml_backend_sched_reset(sched);
    if (ggml_backend_sched_alloc_graph(sched, graph)) return ORVEL_STATUS_OK;
    forget_layout(sched);
    return report(compute_graph_bytes(sched, graph), 0, tag, audio_s, what, hint);
}

namespace testing {

size_t set_compute_buffer_cap(size_t bytes) { return g_cap.exchange(bytes); }

} // namespace testing

} // namespace orvel
