// Where the Parakeet encoder's time goes: builds the encoder graph of a
// synthetic model (the geometry of orvel_bench_parakeet) once on the CPU
// backend and computes it node by node, summing the time per operation and
// operand shape. Prints the time by kind of node (each weight type's
// products with their rate, the int8 product's activation quantizers, the
// rest), then the heaviest groups first.
//   orvel_bench_parakeet_nodes [seconds=20] [layers=17] [d_model=512] [threads=1] [repeat=3] [f16=0] [window=0]
//                              [batch=1]
// window=1 times one full buffered-streaming window instead (70 + 2 + 2
// encoder frames under the chunked mask, the streaming fixture's 80 mels;
// seconds is then ignored). With batch > 1 the graph encodes that many
// utterances of the same length in one pass (masks on, so the padded form of
// a batch graph is measured); not with window=1. A window's last block
// computes only the chunk's rows, as a stream's does; trim=0 (the ninth
// argument) computes every row.
// f16=1 stores the matrices and convolutions in F16; f16=2 the matrices in
// Q8_0 and the convolutions in F16, as orvel_bench_parakeet's Q8_0 model.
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
#include "models/parakeet/encoder.h"
#include "models/parakeet/model.h"
#include "models/parakeet/transcript.h"
#include "orvel.h"
#include "parakeet_bench_common.h"
#include "models/parakeet/stream.h"
#include "stream_fixture.h"
#include "support/gguf_writer.h"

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

// A matrix product of a weight, as the packed and int8 products' nodes are:
// the result is [M, N] for a weight [K, M] and activations [K, N] (in F32,
// or the int8 product's quantized blocks).
bool is_product(const ggml_tensor* t) {
    const ggml_tensor* w = t->src[0];
    const ggml_tensor* x = t->src[1];
    if (t->op != GGML_OP_CUSTOM || w == nullptr || x == nullptr || w->ne[2] != 1 || w->ne[3] != 1) return false;
    if (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_Q8_0) return false;
    if (x->type != GGML_TYPE_I8 && x->ne[0] != w->ne[0]) return false;
    return t->ne[0] == w->ne[1] && t->ne[1] == x->ne[1];
}

// Where the time goes by kind of node: the products by weight type (with
// their rate), the int8 product's activation quantizers, and the rest.
void print_kinds(ggml_cgraph* graph, const std::vector<double>& best) {
    struct Kind {
        double ms = 0, ops = 0;
        int count = 0;
    };
    std::map<std::string, Kind> kinds;
    double sum = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* t = ggml_graph_node(graph, i);
        const double ms = best[static_cast<size_t>(i)];
        sum += ms;
        std::string key = "everything else";
        double ops = 0;
        if (is_product(t)) {
            key = std::string("products, ") + ggml_type_name(t->src[0]->type) + " weights";
            ops = 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
        } else if (t->op == GGML_OP_CUSTOM && t->type == GGML_TYPE_I8) {
            key = "activation quantizers (int8 product)";
        }
        Kind& k = kinds[key];
        k.ms += ms;
        k.ops += ops;
        k.count++;
    }
    for (const auto& [name, k] : kinds) {
        std::printf("%9.2f ms %5.1f%% %4d  %s", k.ms, 100.0 * k.ms / sum, k.count, name.c_str());
        if (k.ops > 0 && k.ms > 0) std::printf(", %.1f G/s", k.ops / (k.ms * 1e6));
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int layers = argc > 2 ? std::atoi(argv[2]) : 17;
    const int d_model = argc > 3 ? std::atoi(argv[3]) : 512;
    const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const int repeat = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    const int weights = argc > 6 ? std::atoi(argv[6]) : 0;
    const bool f16 = weights != 0;
    const bool window = argc > 7 && std::atoi(argv[7]) != 0;
    const int batch = window ? 1 : (argc > 8 ? std::max(1, std::atoi(argv[8])) : 1);
    const bool trim = window && !(argc > 9 && std::atoi(argv[9]) == 0);

    orvel::test::ParakeetGeometry g = orvel::bench::real_geometry(layers, d_model);
    if (window) {
        g = orvel::test::stream_fixture_full_geometry();
        g.n_layers = layers;
        g.d_model = d_model;
        g.d_ff = 4 * d_model;
        g.matrix_type = g.conv_type = g.pointwise_type = GGML_TYPE_F32;
    }
    if (f16) g.matrix_type = g.conv_type = g.pointwise_type = GGML_TYPE_F16;
    if (weights == 2) g.matrix_type = GGML_TYPE_Q8_0;

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_nodes_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "model.gguf";
    if (!orvel::test::make_parakeet_fixture(g).write(path)) return 1;
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
    std::filesystem::remove_all(dir);
    auto* m = dynamic_cast<orvel::parakeet::ParakeetModel*>(model);
    if (m == nullptr) return 1;

    ggml_init_params ip{};
    ip.mem_size = 64u << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // A full window: 74 frames of 8 hops, plus the frame the front-end's padding adds.
    const int32_t win_frames = 70 + 2 + 2;
    const int32_t n_mel_frames = window ? win_frames * 8 + 1 : static_cast<int32_t>(seconds * 100.0) + 1;
    orvel::parakeet::BufferedStreamMaskOverride ov;
    ov.left = 70;
    ov.chunk = 2;
    ov.right = 2;
    ov.valid = win_frames;
    orvel::parakeet::EncoderRows rows;
    rows.first = ov.left;
    rows.count = ov.chunk;
    orvel::parakeet::EncoderBuild eb = orvel::parakeet::build_encoder_graph(
        ctx, m->weights, m->hparams, n_mel_frames, 42, m->backend_name.c_str(), window ? &ov : nullptr, batch,
        batch > 1, nullptr, trim ? &rows : nullptr);
    if (eb.graph == nullptr) return 1;

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    if (!ggml_gallocr_alloc_graph(ga, eb.graph)) return 1;

    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(ggml_nelements(eb.mel_in)));
    for (float& v : mel) v = nd(rng);
    ggml_backend_tensor_set(eb.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<float> table, inv_freq;
    const int64_t P = eb.pos_emb_in->ne[1];
    orvel::parakeet::fill_pos_table(table, inv_freq, static_cast<int32_t>(eb.pos_emb_in->ne[0]), P,
                                    orvel::parakeet::pos_table_centre(m->hparams, P));
    ggml_backend_tensor_set(eb.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    if (window) {
        if (eb.chunked_mask_in != nullptr) {
            const int64_t T = eb.chunked_mask_in->ne[0];
            std::vector<float> mask(static_cast<size_t>(T * T));
            orvel::parakeet::compute_chunked_limited_with_rc_mask(mask.data(), static_cast<int>(T), ov.left, ov.chunk,
                                                                 ov.right, ov.valid);
            ggml_backend_tensor_set(eb.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
        }
        if (eb.conv_pad_mask_in != nullptr) {
            const int64_t T = eb.conv_pad_mask_in->ne[0];
            std::vector<float> pad(static_cast<size_t>(T), 0.0f);
            std::fill(pad.begin(), pad.begin() + std::min<int64_t>(T, ov.valid), 1.0f);
            ggml_backend_tensor_set(eb.conv_pad_mask_in, pad.data(), 0, pad.size() * sizeof(float));
        }
    } else {
        // Every frame valid: the masks only cost their operations.
        auto fill = [](ggml_tensor* t, float v) {
            if (t == nullptr) return;
            std::vector<float> buf(static_cast<size_t>(ggml_nelements(t)), v);
            ggml_backend_tensor_set(t, buf.data(), 0, buf.size() * sizeof(float));
        };
        fill(eb.attn_pad_mask_in, 0.0f);
        fill(eb.conv_pad_mask_in, 1.0f);
        for (ggml_tensor* t : eb.pre_encode_masks) fill(t, 1.0f);
    }

    const int n = ggml_graph_n_nodes(eb.graph);
    // One-node graphs for timing each node alone.
    ggml_init_params sp{};
    sp.mem_size = ggml_graph_overhead_custom(1, false) + 1024;
    sp.no_alloc = true;
    ggml_context* single_ctx = ggml_init(sp);
    ggml_cgraph* single = ggml_new_graph_custom(single_ctx, 1, false);
    std::vector<double> best(static_cast<size_t>(n), 1e30);
    double whole = 1e30;
    for (int r = 0; r < repeat + 1; ++r) {
        int64_t t0 = ggml_time_us();
        ggml_backend_graph_compute(cpu, eb.graph);
        if (r > 0) whole = std::min(whole, (ggml_time_us() - t0) / 1000.0);
        for (int i = 0; i < n; ++i) {
            ggml_graph_clear(single);
            ggml_graph_add_node(single, ggml_graph_node(eb.graph, i));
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
        const ggml_tensor* t = ggml_graph_node(eb.graph, i);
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
    std::printf("batch of %d, ", batch);
    std::printf("encoder %s%s, %d nodes, %d threads: whole graph %.1f ms, node by node %.1f ms\n", weights == 2 ? "Q8_0" : f16 ? "F16" : "F32",
                window ? " (one buffered window)" : "", n, threads, whole, sum);
    if (window)
        std::printf("last block: rows %lld..%lld of %lld\n", static_cast<long long>(eb.out_first),
                    static_cast<long long>(eb.out_first + eb.out->ne[1] - 1), static_cast<long long>(eb.frames));
    std::printf("-- by kind (products: weight [K, M] times activations [K, N]; G/s counts a multiply-add as two)\n");
    print_kinds(eb.graph, best);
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
