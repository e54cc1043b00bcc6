// The packed product on the Parakeet encoder's matrix shapes, against ggml's
// own product and OpenBLAS's sgemm on the same shape, each as a share of
// OpenBLAS's 2048^3 sgemm rate at the same thread count.
//   orvel_bench_host_gemm [threads=1,8] [repeat=5] [only rows whose name holds this | shares | scaling [only ...]
//                          | encoders [only ...] | encoders-probe [only ...]]
// Each shape at the columns the encoder gives it. Each timed graph holds
// many products, computed node by node; the time is each node's minimum over
// the repeats (the machine may be shared), averaged over the nodes. The
// packed product runs cold (a weight of its own per product, as in the
// encoder graph, whose weights far exceed the L3) and hot (one weight).
// OpenBLAS is pinned to the row's thread count and prints its configuration;
// its product takes the weight in F32 (it has no F16 product), so F16 rows
// compare against an F32 product of the same shape. Every F16 shape also
// runs with Q8_0 weights (the int8 product), its last column the Q8_0 row's
// speed over the F16 row's, cold.
// "scaling": the products of the wider encoders (1024 and 768 wide, F16 and
// F32 weights, 250 to 1000 columns), cold, packed and ggml's own at every
// thread count of the list, with each one's speed-up over the list's first
// thread count: how well the work splits, not the kernels' rate; then a
// causal LM's prompt products, F16, which the LM gives ggml's product.
// "encoders": the conformer encoders' F16 products (GigaAM, MedASR, Granite
// Speech NAR, Voxtral Realtime, Parakeet; SenseVoice's feed-forward and
// Canary-Qwen's encoder over 10 s too) at their benchmarks' columns, built
// as the encoders build them (a feed-forward pair as one fused pair), cold,
// in GFLOP/s of the product nodes alone and as a share of the same run's
// 2048^3 sgemm at each thread count, and each product's milliseconds beside
// those its flops take at that sgemm rate. "encoders-probe" adds, per row, where
// each thread of the row's first product spent its time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_gemm.h"
#include "support/tensor_values.h"

#if defined(ORVEL_HAVE_CBLAS)
#include <cblas.h>
#endif

extern "C" void openblas_set_num_threads(int) __attribute__((weak));
extern "C" int openblas_get_num_threads(void) __attribute__((weak));
extern "C" char* openblas_get_config(void) __attribute__((weak));

namespace {

using orvel::bench::Clock;
using orvel::bench::ms_since;

enum class Finish { None, Bias, BiasSilu, BiasResidual };

struct Columns {
    const char* what = "";
    int64_t N = 0, batch = 1;
};

struct Shape {
    const char* what;
    int64_t K, M;
    bool f16; // F16 weights, and Q8_0 ones in a second row
    Finish finish;
    Columns columns[4];
};

constexpr int kHotCopies = 6;

void pin_blas(int threads) {
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(threads);
}

// C[N x M] = B[N x K] A[M x K]^T, row-major: the packed product's layout.
double blas_ms(int64_t K, int64_t M, int64_t N, int64_t batch, int repeat) {
#if defined(ORVEL_HAVE_CBLAS)
    std::vector<float> a(static_cast<size_t>(K * M), 0.01f), b(static_cast<size_t>(K * N * batch), 0.02f),
        c(static_cast<size_t>(M * N * batch));
    double best = 1e30;
    for (int r = 0; r < repeat + 1; ++r) {
        const auto t0 = Clock::now();
        for (int64_t i = 0; i < batch; ++i)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(N), static_cast<int>(M),
                        static_cast<int>(K), 1.0f, b.data() + i * K * N, static_cast<int>(K), a.data(),
                        static_cast<int>(K), 0.0f, c.data() + i * M * N, static_cast<int>(M));
        if (r > 0) best = std::min(best, ms_since(t0));
    }
    return best;
#else
    (void)K, (void)M, (void)N, (void)batch, (void)repeat;
    return 0.0;
#endif
}

double peak_gflops(int repeat) {
    const int64_t n = 2048;
    return 2.0 * n * n * n / (blas_ms(n, n, n, 1, repeat) * 1e6);
}

// Weights the graph streams through per window are far larger than the
// L3 (a buffered window reads ~230 MB of them), so each product there finds
// its weight cold. Cold rows rotate through enough distinct weight sets,
// one product per set in one graph (a barrier between them, as between the
// encoder's nodes), that every weight comes from memory; hot rows repeat one
// weight.
constexpr double kColdWeightBytes = 128.0 * 1024 * 1024;
constexpr double kColdOutputBytes = 256.0 * 1024 * 1024;
constexpr int kMaxSets = 1024;

int cold_sets(const Shape& s, ggml_type type, const Columns& cols) {
    const double w = static_cast<double>(s.K) * s.M * ggml_type_size(type) / ggml_blck_size(type);
    const double out = 4.0 * s.M * cols.N * cols.batch;
    const double sets = std::min({std::ceil(kColdWeightBytes / w), static_cast<double>(kMaxSets),
                                  std::floor(kColdOutputBytes / out)});
    return std::max(2, static_cast<int>(sets));
}

// One graph of products of the same activations, through the packed product
// (host) or ggml's own; `sets` distinct weights, each used `copies` times in
// a row; milliseconds per product.
double ggml_ms(const Shape& s, ggml_type type, const Columns& cols, int threads, bool host, int repeat, int sets,
               int copies) {
    const int products = sets * copies;
    ggml_init_params ip{};
    // A Q8_0 product is two nodes: its activations are quantized first.
    const int nodes = 2 * products + 64;
    ip.mem_size = static_cast<size_t>(5 * products + sets + 16) * ggml_tensor_overhead() +
                  ggml_graph_overhead_custom(nodes, false);
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    std::vector<ggml_tensor*> w(static_cast<size_t>(sets));
    for (ggml_tensor*& t : w) {
        t = ggml_new_tensor_2d(ctx, type, s.K, s.M);
        ggml_set_input(t);
    }
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.K, cols.N, cols.batch);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.M);
    ggml_tensor* res = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.M, cols.N, cols.batch);
    for (ggml_tensor* t : {x, bias, res}) ggml_set_input(t);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
    for (int i = 0; i < products; ++i) {
        ggml_tensor* wi = w[static_cast<size_t>(i / copies)];
        ggml_tensor* y = nullptr;
        switch (s.finish) {
        case Finish::None: y = orvel::host_gemm::mul_mat(ctx, wi, x, host); break;
        case Finish::Bias: y = orvel::host_gemm::linear(ctx, wi, x, bias, host); break;
        case Finish::BiasSilu:
            y = orvel::host_gemm::linear(ctx, wi, x, bias, host, orvel::host_gemm::Act::Silu);
            break;
        case Finish::BiasResidual: y = orvel::host_gemm::linear_residual(ctx, wi, x, bias, 0.5f, res, host); break;
        }
        ggml_set_output(y);
        ggml_build_forward_expand(gf, y);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    double best = 1e30;
    if (ggml_gallocr_alloc_graph(ga, gf)) {
        std::mt19937 rng(7);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        // Every weight set holds the same values: only their addresses differ.
        std::vector<ggml_tensor*> filled = {w[0], x, bias, res};
        for (ggml_tensor* t : filled) {
            if (t->buffer == nullptr) continue; // not used by this finish
            std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
            for (float& f : v) f = nd(rng);
            if (t->type == GGML_TYPE_Q8_0) {
                std::vector<uint8_t> q(ggml_nbytes(t));
                ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, t->ne[1], t->ne[0], nullptr);
                for (ggml_tensor* u : w) ggml_backend_tensor_set(u, q.data(), 0, q.size());
            } else if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
                const std::vector<ggml_tensor*> targets = t == w[0] ? w : std::vector<ggml_tensor*>{t};
                for (ggml_tensor* u : targets) ggml_backend_tensor_set(u, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            } else {
                const std::vector<ggml_tensor*> targets = t == w[0] ? w : std::vector<ggml_tensor*>{t};
                for (ggml_tensor* u : targets) ggml_backend_tensor_set(u, v.data(), 0, v.size() * sizeof(float));
            }
        }
        // Node by node, each node's time the minimum over the repeats: one
        // product disturbed by another process costs only its own repeat.
        ggml_init_params sp{};
        sp.mem_size = ggml_graph_overhead_custom(1, false) + 1024;
        sp.no_alloc = true;
        ggml_context* single_ctx = ggml_init(sp);
        ggml_cgraph* one = ggml_new_graph_custom(single_ctx, 1, false);
        std::vector<double> node_best(static_cast<size_t>(ggml_graph_n_nodes(gf)), 1e30);
        for (int r = 0; r < repeat + 1; ++r)
            for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
                ggml_graph_clear(one);
                ggml_graph_add_node(one, ggml_graph_node(gf, i));
                const auto t0 = Clock::now();
                ggml_backend_graph_compute(cpu, one);
                if (r > 0) node_best[static_cast<size_t>(i)] = std::min(node_best[static_cast<size_t>(i)], ms_since(t0));
            }
        best = 0.0;
        for (double t : node_best) best += t;
        best /= products;
        ggml_free(single_ctx);
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return best;
}

// The encoders' products, each as the encoder's graph builds it (activations
// packed by a node before the product; a feed-forward pair through
// feed_forward_residual, its first product packing its sums for the second),
// weights cold. Times are the product nodes' alone (the packing nodes apart),
// as the node profiles of the encoders count them.
enum class EncKind { Pair, Bias, Residual };

struct EncRow {
    const char* family;
    const char* what;
    int64_t K, M, N;
    EncKind kind;
    bool bias;
    orvel::host_gemm::Act act = orvel::host_gemm::Act::Silu; // a pair's first product's
};

struct EncResult {
    double first_ms = 0.0, second_ms = 0.0; // a pair's second product: M -> K
    std::vector<orvel::host_gemm::testing::ThreadTimes> probe; // the first product's slowest repeat kept
};

// Weight sets per row: enough that each product finds its weight in memory,
// not in the L3, as the encoders' do.
constexpr double kEncWeightBytes = 96.0 * 1024 * 1024;

int encoder_sets(const EncRow& r) {
    const double bytes = 2.0 * r.K * r.M * (r.kind == EncKind::Pair ? 2 : 1);
    return std::max(4, std::min(48, static_cast<int>(std::ceil(kEncWeightBytes / bytes))));
}

EncResult encoder_ms(const EncRow& r, int threads, int repeat, bool probe) {
    const int sets = encoder_sets(r);
    ggml_init_params ip{};
    const int nodes = 10 * sets + 64;
    ip.mem_size = static_cast<size_t>(18 * sets + 16) * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false);
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    std::vector<ggml_tensor*> w1(static_cast<size_t>(sets)), w2(static_cast<size_t>(sets));
    for (int i = 0; i < sets; ++i) {
        w1[static_cast<size_t>(i)] = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, r.K, r.M);
        w2[static_cast<size_t>(i)] = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, r.M, r.K);
    }
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, r.K, r.N);
    ggml_tensor* b1 = r.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, r.M) : nullptr;
    ggml_tensor* b2 = r.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, r.K) : nullptr;
    ggml_tensor* res = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, r.kind == EncKind::Pair ? r.K : r.M, r.N);
    // A node of 8 floats kept to the end, first, puts the products' outputs
    // 32 bytes off a cache line, as the encoders' graphs mostly place theirs
    // (ggml aligns tensors to 32 bytes).
    ggml_tensor* pad = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
    ggml_tensor* shift = ggml_scale(ctx, pad, 1.0f);
    ggml_set_output(shift);
    ggml_build_forward_expand(gf, shift);
    for (int i = 0; i < sets; ++i) {
        ggml_tensor* a = w1[static_cast<size_t>(i)];
        ggml_tensor* y = nullptr;
        switch (r.kind) {
        case EncKind::Pair:
            y = orvel::host_gemm::feed_forward_residual(ctx, a, b1, r.act, w2[static_cast<size_t>(i)], b2, x, 0.5f,
                                                        res, true);
            break;
        case EncKind::Bias: y = orvel::host_gemm::linear(ctx, a, x, b1, true); break;
        case EncKind::Residual: y = orvel::host_gemm::linear_residual(ctx, a, x, b1, 1.0f, res, true); break;
        }
        ggml_set_output(y);
        ggml_build_forward_expand(gf, y);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EncResult out;
    if (ggml_gallocr_alloc_graph(ga, gf)) {
        std::mt19937 rng(7);
        std::normal_distribution<float> nd(0.0f, 0.5f);
        const auto fill = [&](ggml_tensor* t) {
            if (t == nullptr || t->buffer == nullptr) return;
            std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
            for (float& f : v) f = nd(rng) / (t->type == GGML_TYPE_F16 ? std::sqrt(static_cast<float>(t->ne[0])) : 1.0f);
            orvel::test::set_values(t, v);
        };
        for (ggml_tensor* t : w1) fill(t);
        for (ggml_tensor* t : w2) fill(t);
        for (ggml_tensor* t : {x, b1, b2, res, pad}) fill(t);
        ggml_init_params sp{};
        sp.mem_size = ggml_graph_overhead_custom(1, false) + 1024;
        sp.no_alloc = true;
        ggml_context* single_ctx = ggml_init(sp);
        ggml_cgraph* one = ggml_new_graph_custom(single_ctx, 1, false);
        const int n = ggml_graph_n_nodes(gf);
        // Which weight a node's product reads: 1 for w1's, 2 for w2's, 0 for
        // the packing and counter nodes.
        std::vector<int> kind(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            const ggml_tensor* src = ggml_graph_node(gf, i)->src[0];
            if (std::find(w1.begin(), w1.end(), src) != w1.end()) kind[static_cast<size_t>(i)] = 1;
            if (std::find(w2.begin(), w2.end(), src) != w2.end()) kind[static_cast<size_t>(i)] = 2;
        }
        std::vector<double> node_best(static_cast<size_t>(n), 1e30);
        double probe_best = 1e30;
        orvel::host_gemm::testing::ThreadTimes tt[orvel::host_gemm::testing::kProbeThreads];
        for (int rep = 0; rep < repeat + 1; ++rep)
            for (int i = 0; i < n; ++i) {
                ggml_graph_clear(one);
                ggml_graph_add_node(one, ggml_graph_node(gf, i));
                const bool probing = probe && kind[static_cast<size_t>(i)] == 1 && i == n - 1 - (r.kind == EncKind::Pair ? 1 : 0);
                orvel::host_gemm::testing::set_probe(probing);
                const auto t0 = Clock::now();
                ggml_backend_graph_compute(cpu, one);
                const double ms = ms_since(t0);
                orvel::host_gemm::testing::set_probe(false);
                if (probing) {
                    const int nth = orvel::host_gemm::testing::probe_last(tt);
                    if (rep > 0 && ms < probe_best) {
                        probe_best = ms;
                        out.probe.assign(tt, tt + nth);
                    }
                }
                if (rep > 0) node_best[static_cast<size_t>(i)] = std::min(node_best[static_cast<size_t>(i)], ms);
            }
        for (int i = 0; i < n; ++i) {
            if (kind[static_cast<size_t>(i)] == 1) out.first_ms += node_best[static_cast<size_t>(i)] / sets;
            if (kind[static_cast<size_t>(i)] == 2) out.second_ms += node_best[static_cast<size_t>(i)] / sets;
        }
        ggml_free(single_ctx);
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

void print_probe(const std::vector<orvel::host_gemm::testing::ThreadTimes>& probe) {
    long long last = 0;
    for (const auto& t : probe) last = std::max(last, t.end_ns);
    std::printf("      probe (last weight set, best repeat), node %.3f ms; per thread: start / busy / packing panels / "
                "idle at the end, ms, jobs\n",
                last * 1e-6);
    for (size_t i = 0; i < probe.size(); ++i) {
        const auto& t = probe[i];
        std::printf("        thread %2zu  %6.3f %7.3f %6.3f %6.3f  %d\n", i, t.start_ns * 1e-6,
                    (t.end_ns - t.start_ns) * 1e-6, t.pack_ns * 1e-6, (last - t.end_ns) * 1e-6, t.jobs);
    }
}

int encoder_rows(const std::vector<int>& thread_list, int repeat, const char* only, bool probe) {
    // The widths and columns of the conformer encoders' benchmarks (20 s of
    // audio; Voxtral Realtime's encoder window), each family's F16 products.
    const EncRow rows[] = {
        {"GigaAM", "FF up + SiLU / FF down + residual", 768, 3072, 500, EncKind::Pair, true},
        {"GigaAM", "attention projection + bias", 768, 768, 500, EncKind::Bias, true},
        {"GigaAM", "pointwise conv 1 + bias", 768, 1536, 500, EncKind::Bias, true},
        {"MedASR", "FF up + SiLU / FF down + residual", 512, 2048, 497, EncKind::Pair, false},
        {"MedASR", "attention projection", 512, 512, 497, EncKind::Bias, false},
        {"MedASR", "pointwise conv 1", 512, 1024, 497, EncKind::Bias, false},
        {"Granite NAR", "FF up + SiLU / FF down + residual", 1024, 4096, 500, EncKind::Pair, true},
        {"Granite NAR", "attention projection + bias", 1024, 1024, 500, EncKind::Bias, true},
        {"Granite NAR", "pointwise conv 2 + residual", 2048, 1024, 500, EncKind::Residual, true},
        {"Voxtral RT", "FF up + bias", 1280, 5120, 296, EncKind::Bias, true},
        {"Voxtral RT", "projection + bias", 1280, 2048, 296, EncKind::Bias, true},
        {"Voxtral RT", "FF down + residual", 5120, 1280, 296, EncKind::Residual, true},
        {"Parakeet", "FF up + SiLU / FF down + residual", 512, 2048, 251, EncKind::Pair, true},
        {"Parakeet", "FF up + SiLU / FF down + residual", 512, 2048, 501, EncKind::Pair, true},
        {"Parakeet", "attention projection + bias", 512, 512, 251, EncKind::Bias, true},
        // Not conformers, but the same pair: SenseVoice's SAN-M blocks (ReLU)
        // and Canary-Qwen's 1024-wide encoder over 10 s (few columns).
        {"SenseVoice", "FF up + ReLU / FF down + residual", 512, 2048, 337, EncKind::Pair, true,
         orvel::host_gemm::Act::Relu},
        {"Canary-Qwen", "FF up + SiLU / FF down + residual", 1024, 4096, 126, EncKind::Pair, true},
        {"Canary-Qwen", "attention projection + bias", 1024, 1024, 126, EncKind::Bias, true},
    };
    std::printf("encoder products, F16 weights, cold (%.0f MB of weights a row); GFLOP/s of the product nodes and %% of "
                "the same run's sgemm 2048^3 at the same thread count\n",
                kEncWeightBytes / (1024 * 1024));
    for (int threads : thread_list) {
        pin_blas(threads);
        const double peak = peak_gflops(repeat);
        std::printf("\nthreads %d: sgemm 2048^3 %.1f GFLOP/s\n", threads, peak);
        std::printf("  %-12s %-36s %-13s %5s %31s %31s\n", "family", "product", "K -> M", "cols",
                    "first: GF/s, % sgemm, ms, sgemm ms", "second: GF/s, % sgemm, ms, sgemm ms");
        for (const EncRow& r : rows) {
            const std::string name = std::string(r.family) + " " + r.what + " " + std::to_string(r.K) + " " +
                                     std::to_string(r.M) + " " + std::to_string(r.N);
            if (only != nullptr && name.find(only) == std::string::npos) continue;
            const EncResult e = encoder_ms(r, threads, repeat, probe);
            const double flops = 2.0 * r.K * r.M * r.N;
            const auto pct = [&](double v) { return peak > 0 ? 100.0 * v / peak : 0.0; };
            const std::string km = std::to_string(r.K) + " -> " + std::to_string(r.M);
            // The reference time: the same product's flops at the run's
            // sgemm rate.
            const double ref_ms = peak > 0 ? flops / (peak * 1e6) : 0.0;
            const double g1 = flops / (e.first_ms * 1e6);
            std::printf("  %-12s %-36s %-13s %5lld %8.1f %5.0f%% %7.3f %7.3f", r.family, r.what, km.c_str(),
                        static_cast<long long>(r.N), g1, pct(g1), e.first_ms, ref_ms);
            if (r.kind == EncKind::Pair) {
                const double g2 = flops / (e.second_ms * 1e6);
                std::printf(" %8.1f %5.0f%% %7.3f %7.3f", g2, pct(g2), e.second_ms, ref_ms);
            }
            std::printf("\n");
            if (probe && !e.probe.empty()) print_probe(e.probe);
            std::fflush(stdout);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<int> thread_list = orvel::bench::parse_threads(argc > 1 ? argv[1] : "1,8");
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!orvel::host_gemm::available()) {
        std::printf("this processor does not run the packed product (AVX2, FMA, F16C)\n");
        return 0;
    }
    const char* only = argc > 3 ? argv[3] : nullptr;
    // The encoder's products, each at the columns it meets: a buffered
    // window (75 frames, its position table 149), 20 s of audio (251, its
    // table 501) and a batch of 16 such utterances.
    const Columns c75{"75", 75, 1}, c149{"149", 149, 1}, c251{"251", 251, 1}, c501{"501", 501, 1},
        c16{"16x251", 251, 16}, c2980{"2980", 2980, 1};
    const Shape shapes[] = {
        {"FF up + bias + SiLU", 512, 2048, true, Finish::BiasSilu, {c75, c149, c251, c16}},
        {"FF down + bias + residual", 2048, 512, true, Finish::BiasResidual, {c75, c149, c251, c16}},
        {"attention projection + bias", 512, 512, true, Finish::Bias, {c75, c149, c251, c16}},
        {"position projection", 512, 512, true, Finish::None, {c149, c501}},
        {"pointwise conv 1 (F32) + bias", 512, 1024, false, Finish::Bias, {c75, c149, c251, c16}},
        {"pointwise conv 2 (F32) + residual", 512, 512, false, Finish::BiasResidual, {c75, c251}},
        {"pre-encoder linear, 80 mels", 2560, 512, true, Finish::None, {c75}},
        {"pre-encoder linear, 128 mels", 4096, 512, true, Finish::None, {c251, c16}},
        {"pre-encoder pointwise + bias", 256, 256, true, Finish::Bias, {c2980}},
    };
    // "shares": what one of 8 threads computes of each window product (its
    // rows alone), to be run on one thread; a quiet measure of the 8-thread
    // kernel on a shared machine, where 8-thread rows are noisy.
    const Shape shares[] = {
        {"FF up share", 512, 256, true, Finish::BiasSilu, {c75, c149}},
        {"FF down share", 2048, 64, true, Finish::BiasResidual, {c75, c149}},
        {"attention projection share", 512, 64, true, Finish::Bias, {c75, c149}},
        {"position projection share", 512, 64, true, Finish::None, {c149}},
        {"pointwise conv 1 (F32) share", 512, 128, false, Finish::Bias, {c75, c149}},
        {"pointwise conv 2 (F32) share", 512, 64, false, Finish::BiasResidual, {c75}},
        {"pre-encoder linear share", 2560, 64, true, Finish::None, {c75}},
        {"pre-encoder pointwise share", 256, 64, true, Finish::Bias, {{"1490", 1490, 1}}},
    };
    // "encoders [only]" (and "encoders-probe [only]", each first product's
    // threads timed one by one): the conformer encoders' products.
    if (only != nullptr && (std::string(only) == "encoders" || std::string(only) == "encoders-probe"))
        return encoder_rows(thread_list, repeat, argc > 4 ? argv[4] : nullptr, std::string(only) == "encoders-probe");
    const bool share_rows = only != nullptr && std::string(only) == "shares";
    if (share_rows) only = nullptr;
    if (only != nullptr && std::string(only) == "scaling") {
        const Columns c1500{"1500", 1500, 1}, c250{"250", 250, 1}, c500{"500", 500, 1}, c1000{"1000", 1000, 1}, c145{"145", 145, 1};
        const Shape wide[] = {
            {"FF up + bias + SiLU", 1024, 4096, true, Finish::BiasSilu, {c250, c1000}},
            {"FF down + bias + residual", 4096, 1024, true, Finish::BiasResidual, {c250, c500, c1000}},
            {"attention projection + bias", 1024, 1024, true, Finish::Bias, {c250, c500, c1000}},
            {"FF up (F32) + bias + SiLU", 1024, 4096, false, Finish::BiasSilu, {c250}},
            {"attention projection (F32) + bias", 1024, 1024, false, Finish::Bias, {c250, c1000}},
            {"FF up + bias + SiLU", 768, 3072, true, Finish::BiasSilu, {c250}},
            {"FF down + bias + residual", 3072, 768, true, Finish::BiasResidual, {c250, c500}},
            {"attention projection + bias", 768, 768, true, Finish::Bias, {c250}},
            {"attention projection + bias", 512, 512, true, Finish::Bias, {c500}},
            // Whisper's and Voxtral's 30 s windows: columns past the cache.
            {"FF down + bias + residual", 2048, 512, true, Finish::BiasResidual, {c1500}},
            {"FF down + bias + residual", 5120, 1280, true, Finish::BiasResidual, {c1500}},
            // A causal LM's prompt pass (Qwen3-ASR's decoder widths, a
            // prompt of 145 tokens), without the LM's finishing steps.
            {"LM prompt gate and up", 2048, 12288, true, Finish::None, {c145}},
            {"LM prompt down", 6144, 2048, true, Finish::None, {c145}},
            {"LM prompt query / output", 2048, 2048, true, Finish::None, {c145}},
            {"LM prompt key / value", 2048, 1024, true, Finish::None, {c145}},
        };
        std::printf("cold weights; ms per product and ggml's time over the packed one's at each thread count, then "
                    "each one's speed-up over %d thread(s) (packed/ggml)\n",
                    thread_list.front());
        std::printf("  %-44s %-5s", "shape [K -> M]", "cols");
        for (int t : thread_list) std::printf(" %6s%-2d %6s%-2d %5s", "packed", t, "ggml", t, "ratio");
        for (size_t i = 1; i < thread_list.size(); ++i) std::printf("  x%-2d pk/gg", thread_list[i]);
        std::printf("\n");
        for (const Shape& s : wide)
            for (const Columns& c : s.columns) {
                if (c.N == 0) continue;
                const ggml_type type = s.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
                const std::string name = std::string(s.what) + " [" + std::to_string(s.K) + " -> " +
                                         std::to_string(s.M) + "] " + ggml_type_name(type);
                // Enough weights that each product finds its own cold, few
                // enough that the row stays short.
                if (argc > 4 && (name + " " + c.what).find(argv[4]) == std::string::npos) continue;
                const int sets = std::min(cold_sets(s, type, c), 6);
                std::vector<double> packed, own;
                std::printf("  %-44s %-5s", name.c_str(), c.what);
                for (int t : thread_list) {
                    packed.push_back(ggml_ms(s, type, c, t, true, repeat, sets, 1));
                    own.push_back(ggml_ms(s, type, c, t, false, repeat, sets, 1));
                    std::printf(" %8.2f %8.2f %5.2f", packed.back(), own.back(), own.back() / packed.back());
                    std::fflush(stdout);
                }
                for (size_t i = 1; i < thread_list.size(); ++i)
                    std::printf("  %.2f/%.2f", packed[0] / packed[i], own[0] / own[i]);
                std::printf("\n");
                std::fflush(stdout);
            }
        return 0;
    }
#if defined(ORVEL_HAVE_CBLAS)
    std::printf("BLAS: %s\n", openblas_get_config != nullptr ? openblas_get_config() : "(not OpenBLAS)");
#else
    std::printf("BLAS: none in this build (no OpenBLAS columns)\n");
#endif
    std::printf("cold: each product reads a weight of its own (enough sets for %.0f MB of weights); hot: one "
                "weight %d times\n",
                kColdWeightBytes / (1024 * 1024), kHotCopies);
    for (int threads : thread_list) {
        pin_blas(threads);
        const double peak = peak_gflops(repeat);
        std::printf("\nthreads %d: OpenBLAS threads %d, sgemm 2048^3 peak %.1f GFLOP/s (GFLOP/s and %% of it)\n",
                    threads, openblas_get_num_threads != nullptr ? openblas_get_num_threads() : -1, peak);
        std::printf("  %-46s %-7s %5s %13s %13s %13s %13s %6s\n", "shape [K -> M]", "columns", "sets", "packed cold",
                    "packed hot", "ggml hot", "OpenBLAS hot", "x F16");
        for (const Shape& s : share_rows ? std::vector<Shape>(std::begin(shares), std::end(shares))
                                         : std::vector<Shape>(std::begin(shapes), std::end(shapes))) {
            const std::vector<ggml_type> types = s.f16 ? std::vector<ggml_type>{GGML_TYPE_F16, GGML_TYPE_Q8_0}
                                                       : std::vector<ggml_type>{GGML_TYPE_F32};
            for (const Columns& c : s.columns) {
                if (c.N == 0) continue;
                double f16_cold = 0.0;
                for (ggml_type type : types) {
                    const std::string name = std::string(s.what) + " [" + std::to_string(s.K) + " -> " +
                                             std::to_string(s.M) + "] " + ggml_type_name(type);
                    if (only != nullptr && name.find(only) == std::string::npos) continue;
                    const double flops = 2.0 * s.K * s.M * c.N * c.batch;
                    const int sets = cold_sets(s, type, c);
                    const double cold = flops / (ggml_ms(s, type, c, threads, true, repeat, sets, 1) * 1e6);
                    const double host = flops / (ggml_ms(s, type, c, threads, true, repeat, 1, kHotCopies) * 1e6);
                    const double own = flops / (ggml_ms(s, type, c, threads, false, repeat, 1, kHotCopies) * 1e6);
                    const double blas = flops / (blas_ms(s.K, s.M, c.N, c.batch, repeat) * 1e6);
                    const auto pct = [&](double v) { return peak > 0 ? 100.0 * v / peak : 0.0; };
                    char ratio[16] = "";
                    if (type == GGML_TYPE_F16) f16_cold = cold;
                    if (type == GGML_TYPE_Q8_0 && f16_cold > 0) std::snprintf(ratio, sizeof ratio, "%.2f", cold / f16_cold);
                    std::printf("  %-46s %-7s %5d %7.1f %4.0f%% %7.1f %4.0f%% %7.1f %4.0f%% %7.1f %4.0f%% %6s\n",
                                name.c_str(), c.what, sets, cold, pct(cold), host, pct(host), own, pct(own), blas,
                                pct(blas), ratio);
                    std::fflush(stdout);
                }
            }
        }
    }
    return 0;
}
