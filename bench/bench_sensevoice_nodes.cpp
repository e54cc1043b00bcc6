// Where the SenseVoice encoder's time goes: builds the encoder graph of a
// synthetic model (the geometry of orvel_bench_sensevoice) once on the CPU
// backend and computes it node by node, summing the time per operation and
// operand shape. Prints the heaviest groups first.
//   orvel_bench_sensevoice_nodes [seconds=20] [blocks=50] [tp_blocks=20] [threads=1] [repeat=3] [f16=0]
//                                [batch=1] [vocab=25000] [model=PATH]
// With batch > 1 the graph encodes that many utterances of the same length
// in one pass with its padding masks (every frame valid), the padded form of
// a batch graph. With repeat=0 the graph is computed once, whole, and only
// its compute buffer is printed: run under /usr/bin/time -v for peak memory,
// with model=PATH (written there when absent, kept) so that a later run's
// peak is the run's own and not the model writer's.
// The machine may be shared: each node's time is the minimum over the repeats.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "layers/sanm.h"
#include "models/sensevoice/encoder.h"
#include "models/sensevoice/model.h"
#include "orvel.h"
#include "sensevoice_bench_common.h"

namespace {

std::string shape(const ggml_tensor* t) {
    if (t == nullptr) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s[%lld,%lld,%lld,%lld]%s", ggml_type_name(t->type),
                  static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                  static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]),
                  ggml_is_contiguous(t) ? "" : "nc");
    return buf;
}

void fill(ggml_tensor* t, float v) {
    if (t == nullptr) return;
    std::vector<float> buf(static_cast<size_t>(ggml_nelements(t)), v);
    ggml_backend_tensor_set(t, buf.data(), 0, buf.size() * sizeof(float));
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    const int tp_blocks = argc > 3 ? std::max(0, std::atoi(argv[3])) : 20;
    const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const int repeat = argc > 5 ? std::max(0, std::atoi(argv[5])) : 3;
    const bool f16 = argc > 6 && std::atoi(argv[6]) != 0;
    const int batch = argc > 7 ? std::max(1, std::atoi(argv[7])) : 1;
    const int vocab = argc > 8 ? std::max(16, std::atoi(argv[8])) : 25000;
    const std::string kept = argc > 9 ? argv[9] : "";

    orvel::test::SenseVoiceGeometry g = orvel::bench::sensevoice_geometry(blocks, tp_blocks);
    if (f16) g.matrix_type = g.fsmn_type = GGML_TYPE_F16;
    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_sv_nodes_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = kept.empty() ? dir / "model.gguf" : std::filesystem::path(kept);
    if (!std::filesystem::exists(path) && !orvel::bench::sensevoice_model(g, vocab).write(path)) return 1;
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
    std::filesystem::remove_all(dir);
    auto* m = dynamic_cast<orvel::sensevoice::SenseVoiceModel*>(model);
    if (m == nullptr) return 1;

    ggml_init_params ip{};
    ip.mem_size = orvel::sensevoice::kComputeCtxBytes;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // 10 ms hops stacked 6 to one frame.
    const int32_t T = static_cast<int32_t>(seconds * 100.0 / g.lfr_n) + 1;
    const orvel::sensevoice::EncoderGraph eg =
        orvel::sensevoice::build_encoder_graph(ctx, m->weights, m->hparams, T, batch, batch > 1);
    if (eg.graph == nullptr) return 1;

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    // The inputs are set once for every pass below: kept from the allocator,
    // which would otherwise hand their memory on after their last reader
    // (the prefix's row indices then read garbage on the next pass).
    for (ggml_tensor* t : {eg.features, eg.lid_idx, eg.event_emo_idx, eg.textnorm_idx, eg.pe, eg.attn_pad_mask,
                           eg.conv_pad_mask})
        if (t != nullptr) ggml_set_output(t);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    if (!ggml_gallocr_alloc_graph(ga, eg.graph)) return 1;

    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> feats(static_cast<size_t>(ggml_nelements(eg.features)));
    for (float& v : feats) v = nd(rng);
    ggml_backend_tensor_set(eg.features, feats.data(), 0, feats.size() * sizeof(float));
    const int32_t lid = 0, event_emo[2] = {1, 2}, textnorm = m->hparams.woitn;
    ggml_backend_tensor_set(eg.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(eg.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(eg.textnorm_idx, &textnorm, 0, sizeof textnorm);
    std::vector<float> pe;
    orvel::sanm::build_sinusoidal_pe(pe, m->hparams.d_input, T + 4);
    ggml_backend_tensor_set(eg.pe, pe.data(), 0, pe.size() * sizeof(float));
    // Every frame valid: the masks only cost their operations.
    fill(eg.attn_pad_mask, 0.0f);
    fill(eg.conv_pad_mask, 1.0f);

    const size_t buffer = ggml_gallocr_get_buffer_size(ga, 0);
    if (repeat == 0) {
        const int64_t t0 = ggml_time_us();
        const bool ok = ggml_backend_graph_compute(cpu, eg.graph) == GGML_STATUS_SUCCESS;
        std::printf("sensevoice encoder %s, %.0f s (%d stacked frames + 4), batch of %d: compute buffer %.1f MiB, "
                    "one pass %.1f ms\n",
                    f16 ? "F16" : "F32", seconds, T, batch, static_cast<double>(buffer) / (1 << 20),
                    (ggml_time_us() - t0) / 1000.0);
        ggml_gallocr_free(ga);
        ggml_backend_free(cpu);
        ggml_free(ctx);
        orvel_model_free(model);
        return ok ? 0 : 1;
    }
    const int n = ggml_graph_n_nodes(eg.graph);
    // One-node graphs for timing each node alone; the packed products' job
    // counters are zeroed by a node of their own, run before each node.
    ggml_tensor* jobs = ggml_get_tensor(ctx, "orvel.host_gemm.jobs");
    ggml_init_params sp{};
    sp.mem_size = ggml_graph_overhead_custom(2, false) + 1024;
    sp.no_alloc = true;
    ggml_context* single_ctx = ggml_init(sp);
    ggml_cgraph* single = ggml_new_graph_custom(single_ctx, 2, false);
    std::vector<double> best(static_cast<size_t>(n), 1e30);
    double whole = 1e30;
    for (int r = 0; r < repeat + 1; ++r) {
        int64_t t0 = ggml_time_us();
        ggml_backend_graph_compute(cpu, eg.graph);
        if (r > 0) whole = std::min(whole, (ggml_time_us() - t0) / 1000.0);
        for (int i = 0; i < n; ++i) {
            ggml_tensor* node = ggml_graph_node(eg.graph, i);
            if (node == jobs) continue;
            ggml_graph_clear(single);
            if (jobs != nullptr) ggml_graph_add_node(single, jobs);
            ggml_graph_add_node(single, node);
            t0 = ggml_time_us();
            ggml_backend_graph_compute(cpu, single);
            if (r > 0) best[static_cast<size_t>(i)] = std::min(best[static_cast<size_t>(i)], (ggml_time_us() - t0) / 1000.0);
        }
    }

    struct Group {
        double ms = 0;
        int count = 0;
    };
    std::map<std::string, Group> groups;
    std::map<std::string, Group> by_op;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* t = ggml_graph_node(eg.graph, i);
        if (t == jobs) continue;
        std::string key = std::string(ggml_op_desc(t)) + " " + shape(t->src[0]) + " x " + shape(t->src[1]) + " -> " +
                          shape(t);
        groups[key].ms += best[static_cast<size_t>(i)];
        groups[key].count++;
        by_op[ggml_op_desc(t)].ms += best[static_cast<size_t>(i)];
        by_op[ggml_op_desc(t)].count++;
        sum += best[static_cast<size_t>(i)];
    }
    auto print = [&](const std::map<std::string, Group>& gm, size_t limit) {
        std::vector<std::pair<std::string, Group>> v(gm.begin(), gm.end());
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
        for (size_t i = 0; i < v.size() && i < limit; ++i)
            std::printf("%9.2f ms %5.1f%% %4d  %s\n", v[i].second.ms, 100.0 * v[i].second.ms / sum, v[i].second.count,
                        v[i].first.c_str());
    };
    std::printf("sensevoice encoder %s, %.0f s (%d stacked frames + 4), batch of %d, %d + %d blocks, %d nodes, "
                "%d threads: whole graph %.1f ms, node by node %.1f ms, compute buffer %.1f MiB\n",
                f16 ? "F16" : "F32", seconds, T, batch, blocks, tp_blocks, n, threads, whole, sum,
                static_cast<double>(buffer) / (1 << 20));
    std::printf("-- by operation\n");
    print(by_op, 40);
    std::printf("-- by operation and shape\n");
    print(groups, 40);

    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(single_ctx);
    ggml_free(ctx);
    orvel_model_free(model);
    return 0;
}
