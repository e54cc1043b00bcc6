/*
 * Times graph nodes through the scheduler's evaluation callback and sums them by operation and
 * shapes. set_enabled flips the switch, attach puts the callback on a scheduler or takes it off,
 * on_node adds to the tally under a mutex, and take empties it. A changed switch reaches a
 * scheduler only at its next attach.
 */
#include "layers/node_profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "ggml-backend.h"
#include "ggml.h"
#include "layers/host_gemm.h"

namespace orvel::node_profile {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_enabled{false};
// Stays true after the first enable, so attach knows a callback may still need removing; until
// then it leaves schedulers alone.
std::atomic<bool> g_ever{false};
std::mutex g_mu;
std::map<std::string, Row> g_rows;
// One start time for the whole process, so the timings hold only while one profiled graph computes
// at a time.
Clock::time_point g_t0;

std::string shape(const ggml_tensor* t) {
    if (t == nullptr) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s[%lld,%lld,%lld,%lld]%s", ggml_type_name(t->type),
                  static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                  static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]),
                  ggml_is_contiguous(t) ? "" : "nc");
    return buf;
}

void* custom_fun(const ggml_tensor* t) {
    void* fun = nullptr;
    std::memcpy(&fun, t->op_params, sizeof fun);
    return fun;
}

// The function host_gemm's product nodes run, read off a node built for the
// purpose (null where the processor has no packed product).
void* gemm_fun() {
    static void* const fun = [] () -> void* {
        ggml_init_params ip{};
        ip.mem_size = 16 * ggml_tensor_overhead() + 4096;
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        if (ctx == nullptr) return nullptr;
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 16);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 256);
        void* f = nullptr;
        if (host_gemm::takes(w, x)) {
            ggml_tensor* y = host_gemm::mul_mat(ctx, w, x, true);
            if (y != nullptr && y->op == GGML_OP_CUSTOM) f = custom_fun(y);
        }
        ggml_free(ctx);
        return f;
    }();
    return fun;
}

bool on_node(ggml_tensor* t, bool ask, void*) {
    // Called twice per node: true to the ask requests this node's result, which makes the
    // scheduler compute it and call back; the final true lets the graph go on.
    if (ask) {
        g_t0 = Clock::now();
        return true;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - g_t0).count();
    Row r;
    r.op = ggml_op_desc(t);
    const bool gemm = t->op == GGML_OP_CUSTOM && gemm_fun() != nullptr && custom_fun(t) == gemm_fun();
    if (gemm) r.op = "HOST_GEMM";
    r.product = gemm || t->op == GGML_OP_MUL_MAT;
    r.shapes = shape(t->src[0]) + " x " + shape(t->src[1]) + " -> " + shape(t);
    if (r.product && t->src[0] != nullptr) {
        // Each output element costs ne[0] multiply-adds: a 64x16 by 64x256 product has 4096
        // elements, so 2 x 64 x 4096 = 524288.
        r.flop = 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
        r.columns = t->ne[1];
    }
    std::lock_guard<std::mutex> lock(g_mu);
    Row& row = g_rows[r.op + " " + r.shapes];
    // A new key copies the labels and column count with zeroed sums, since this node is added just
    // below.
    if (row.count == 0) row = r, row.ms = 0, row.flop = 0;
    row.ms += ms;
    row.flop += r.flop;
    row.count++;
    return true;
}

} // namespace

void set_enabled(bool on) {
    if (on) {
        (void)gemm_fun();
        // Set before g_enabled, so attach cannot see profiling on and still return early.
        g_ever.store(true);
    }
    g_enabled.store(on);
}

bool enabled() { return g_enabled.load(); }

void attach(ggml_backend_sched* sched) {
    if (sched == nullptr || !g_ever.load()) return;
    if (g_enabled.load()) ggml_backend_sched_set_eval_callback(sched, on_node, nullptr);
    else ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
}

std::vector<Row> take() {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Row> v;
    v.reserve(g_rows.size());
    for (auto& kv : g_rows) v.push_back(kv.second);
    g_rows.clear();
    std::sort(v.begin(), v.end(), [](const Row& a, const Row& b) { return a.ms > b.ms; });
    return v;
}

} // namespace orvel::node_profile
