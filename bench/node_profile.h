// Where a graph's time goes: computes an allocated graph on the CPU backend
// node by node, each node's time the minimum over the repeats (the machine
// may be shared), and prints the sums per operation and per operation and
// operand shapes, the heaviest first. Shared by the benchmarks' node-profile
// modes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cstdint>
#include <random>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvel::bench {

inline std::string node_shape(const ggml_tensor* t) {
    if (t == nullptr) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s[%lld,%lld,%lld,%lld]%s", ggml_type_name(t->type),
                  static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                  static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]),
                  ggml_is_contiguous(t) ? "" : "nc");
    return buf;
}

// Times `graph` (allocated, inputs set) on `cpu` whole and node by node,
// repeat + 1 rounds with the first a warm-up, and prints the two tables
// under `title`.
inline void profile_nodes(ggml_backend_t cpu, ggml_cgraph* graph, int repeat, const char* title, size_t limit = 40) {
    const int n = ggml_graph_n_nodes(graph);
    ggml_init_params sp{};
    sp.mem_size = ggml_graph_overhead_custom(1, false) + 1024;
    sp.no_alloc = true;
    ggml_context* single_ctx = ggml_init(sp);
    ggml_cgraph* single = ggml_new_graph_custom(single_ctx, 1, false);
    std::vector<double> best(static_cast<size_t>(n), 1e30);
    double whole = 1e30;
    for (int r = 0; r < repeat + 1; ++r) {
        int64_t t0 = ggml_time_us();
        ggml_backend_graph_compute(cpu, graph);
        if (r > 0) whole = std::min(whole, (ggml_time_us() - t0) / 1000.0);
        for (int i = 0; i < n; ++i) {
            ggml_graph_clear(single);
            ggml_graph_add_node(single, ggml_graph_node(graph, i));
            t0 = ggml_time_us();
            ggml_backend_graph_compute(cpu, single);
            if (r > 0)
                best[static_cast<size_t>(i)] = std::min(best[static_cast<size_t>(i)], (ggml_time_us() - t0) / 1000.0);
        }
    }
    struct Group {
        double ms = 0;
        int count = 0;
    };
    std::map<std::string, Group> groups, by_op;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* t = ggml_graph_node(graph, i);
        const std::string key = std::string(ggml_op_desc(t)) + " " + node_shape(t->src[0]) + " x " +
                                node_shape(t->src[1]) + " -> " + node_shape(t);
        const double ms = best[static_cast<size_t>(i)];
        groups[key].ms += ms;
        groups[key].count++;
        by_op[ggml_op_desc(t)].ms += ms;
        by_op[ggml_op_desc(t)].count++;
        sum += ms;
    }
    auto print = [&](const std::map<std::string, Group>& gm) {
        std::vector<std::pair<std::string, Group>> v(gm.begin(), gm.end());
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
        for (size_t i = 0; i < v.size() && i < limit; ++i)
            std::printf("%9.2f ms %5.1f%% %4d  %s\n", v[i].second.ms, 100.0 * v[i].second.ms / sum, v[i].second.count,
                        v[i].first.c_str());
    };
    std::printf("%s, %d nodes: whole graph %.1f ms, node by node %.1f ms\n", title, n, whole, sum);
    std::printf("-- by operation\n");
    print(by_op);
    std::printf("-- by operation and shape\n");
    print(groups);
    ggml_free(single_ctx);
}

// Allocates `graph` (built in a no-alloc context over a loaded model's
// weights) on a CPU backend of `threads` threads, fills its inputs (F32:
// normal values; I32: 0, 1, 2, ... as positions), then lets `set_inputs`
// (when given) set those whose values change the work (masks), prints the
// compute buffer's size and profiles it. False when it cannot be allocated.
inline bool profile_graph(ggml_cgraph* graph, int threads, int repeat, const char* title,
                          const std::function<void()>& set_inputs = {}) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    const bool ok = ggml_gallocr_alloc_graph(ga, graph);
    if (ok) {
        std::mt19937 rng(7);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        auto fill = [&](ggml_tensor* t) {
            if ((t->flags & GGML_TENSOR_FLAG_INPUT) == 0 || t->buffer == nullptr) return;
            if (t->type == GGML_TYPE_F32) {
                std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
                for (float& e : v) e = nd(rng);
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            } else if (t->type == GGML_TYPE_I32) {
                std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
                for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i % static_cast<size_t>(t->ne[0]));
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            }
        };
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            ggml_tensor* node = ggml_graph_node(graph, i);
            for (ggml_tensor* src : node->src)
                if (src != nullptr) fill(src);
        }
        if (set_inputs) set_inputs();
        std::printf("compute buffer %.1f MiB\n", static_cast<double>(ggml_gallocr_get_buffer_size(ga, 0)) / 1048576.0);
        profile_nodes(cpu, graph, repeat, title);
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    return ok;
}

} // namespace orvel::bench
