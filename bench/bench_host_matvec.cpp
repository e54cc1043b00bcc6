// The transducer decoder's step products at a real predictor's shapes
// (640-wide LSTM gates, the joint's prediction half and its 1025-class
// output) for 1 to 32 columns: the few-column host kernel against ggml's
// product reading each column through a view with a row of slack (which
// keeps ggml on per-column dot products, as the decoder's lock-step graphs
// did before the host kernel). Then a decode step's F16, Q8_0 and F32
// products read from memory: L weights [K, M] cycling over more bytes than
// the caches hold, as a decoder's layers follow each other, through ggml's
// product (as the graphs call it, F16 accumulating in F32) and through
// mul_mat_step, in GB/s of weights read; `rule` says which product
// mul_mat_step takes (where it takes ggml's, the two rows time the same).
//   orvel_bench_host_matvec [threads=1,8] [repeat=5] [what=all|lstm|steps|f16|q8|f32] [widths=all|K,K,...]
// (widths picks the step rows' K among 384, 512, 768, 1024 and 2048).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/graph.h"
#include "layers/host_matvec.h"

namespace {

struct Shape {
    const char* what;
    int64_t M, K;
};

// Milliseconds per product, the minimum over `repeat` runs of 100 graph
// computations each.
double product_ms(const Shape& s, int64_t N, int threads, bool host, int repeat) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.K, s.M);
    ggml_tensor* xs = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.K + 1, N);
    ggml_set_input(w);
    ggml_set_input(xs);
    ggml_tensor* x = ggml_view_2d(ctx, xs, s.K, N, xs->nb[1], 0);
    ggml_tensor* y = host ? orvel::host_matvec::linear(ctx, w, x, nullptr) : ggml_mul_mat(ctx, w, x);
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ggml_gallocr_alloc_graph(ga, gf);
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    std::vector<float> wv(static_cast<size_t>(s.M * s.K)), xv(static_cast<size_t>((s.K + 1) * N));
    for (float& v : wv) v = nd(rng);
    for (float& v : xv) v = nd(rng);
    ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
    ggml_backend_tensor_set(xs, xv.data(), 0, ggml_nbytes(xs));
    ggml_backend_graph_compute(cpu, gf);
    constexpr int kInner = 100;
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const int64_t t0 = ggml_time_us();
        for (int i = 0; i < kInner; ++i) ggml_backend_graph_compute(cpu, gf);
        best = std::min(best, static_cast<double>(ggml_time_us() - t0) / 1000.0 / kInner);
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return best;
}

// Bytes of weights every pass reads: far past the last-level cache.
constexpr double kPoolBytes = 256.0 * 1024 * 1024;

// One shape's pool of L weights of one type in a CPU buffer.
struct Pool {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor*> w;
    ggml_type type = GGML_TYPE_F16;
    int64_t K = 0, M = 0;
    double row_bytes() const { return static_cast<double>(ggml_row_size(type, K)); }
    double bytes() const { return static_cast<double>(w.size()) * static_cast<double>(M) * row_bytes(); }
};

Pool make_pool(ggml_type type, int64_t K, int64_t M) {
    Pool p;
    p.type = type;
    p.K = K;
    p.M = M;
    const double one = static_cast<double>(M) * p.row_bytes();
    const auto L = static_cast<int64_t>(std::max(2.0, std::ceil(kPoolBytes / one)));
    ggml_init_params ip{};
    ip.mem_size = static_cast<size_t>(L + 4) * ggml_tensor_overhead();
    ip.no_alloc = true;
    p.ctx = ggml_init(ip);
    for (int64_t l = 0; l < L; ++l) p.w.push_back(ggml_new_tensor_2d(p.ctx, type, K, M));
    p.buf = ggml_backend_alloc_ctx_tensors_from_buft(p.ctx, ggml_backend_cpu_buffer_type());
    // Small random values from a table: filling a quarter gigabyte through
    // a normal generator would take longer than the timing.
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    std::vector<float> table(4096);
    for (float& v : table) v = nd(rng);
    uint32_t r = 1;
    auto next = [&r] {
        r = r * 1664525u + 1013904223u;
        return r >> 20;
    };
    for (ggml_tensor* t : p.w) {
        if (type == GGML_TYPE_F32) {
            auto* d = static_cast<float*>(t->data);
            for (int64_t i = 0; i < K * M; ++i) d[i] = table[next()];
        } else if (type == GGML_TYPE_F16) {
            auto* d = static_cast<ggml_fp16_t*>(t->data);
            for (int64_t i = 0; i < K * M; ++i) d[i] = ggml_fp32_to_fp16(table[next()]);
        } else {
            // Q8_0 blocks: an F16 scale, then 32 int8 values.
            auto* d = static_cast<char*>(t->data);
            const int64_t blocks = K / 32 * M;
            for (int64_t b = 0; b < blocks; ++b, d += 34) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(std::fabs(table[next()]) / 127.0f);
                std::memcpy(d, &h, sizeof h);
                for (int i = 0; i < 32; ++i) d[2 + i] = static_cast<char>(static_cast<int>(next() & 255) - 128);
            }
        }
    }
    return p;
}

void free_pool(Pool& p) {
    ggml_backend_buffer_free(p.buf);
    ggml_free(p.ctx);
}

// Milliseconds of one pass over the pool (every weight times one x of N
// columns), the minimum over `repeat` passes after a first one.
double pool_ms(const Pool& p, int64_t N, int threads, bool step, int repeat) {
    const auto L = static_cast<int64_t>(p.w.size());
    ggml_init_params ip{};
    ip.mem_size = static_cast<size_t>(2 * L + 8) * ggml_tensor_overhead() +
                  ggml_graph_overhead_custom(static_cast<size_t>(2 * L + 8), false);
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.K, N);
    ggml_set_input(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, static_cast<size_t>(2 * L + 8), false);
    for (ggml_tensor* w : p.w) {
        ggml_tensor* y = step ? orvel::host_matvec::mul_mat_step(ctx, w, x) : orvel::graph::mul_mat_acc32(ctx, w, x);
        ggml_set_output(y);
        ggml_build_forward_expand(gf, y);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ggml_gallocr_alloc_graph(ga, gf);
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> xv(static_cast<size_t>(p.K * N));
    for (float& v : xv) v = nd(rng);
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    ggml_backend_graph_compute(cpu, gf);
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const int64_t t0 = ggml_time_us();
        ggml_backend_graph_compute(cpu, gf);
        best = std::min(best, static_cast<double>(ggml_time_us() - t0) / 1000.0);
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return best;
}

// Which product mul_mat_step builds for the pool's weight and N columns.
const char* rule(const Pool& p, int64_t N) {
    ggml_init_params ip{};
    ip.mem_size = 16 * ggml_tensor_overhead();
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.K, N);
    const bool kernel = orvel::host_matvec::mul_mat_step(ctx, p.w[0], x)->op == GGML_OP_CUSTOM;
    ggml_free(ctx);
    return kernel ? "step" : "ggml";
}

void step_rows(ggml_type type, const std::vector<int>& thread_list, int repeat, const std::vector<int>& only) {
    const int64_t widths[] = {384, 512, 768, 1024, 2048};
    const int64_t columns[] = {1, 2, 4};
    for (int threads : thread_list) {
        std::printf("\nthreads %d, %s weights from memory (GB/s of weights; x_ggml = ggml ms / step ms)\n", threads,
                    ggml_type_name(type));
        std::printf("%6s %6s %5s %5s %9s %7s %9s %7s %8s %5s\n", "K", "M", "cols", "L", "ggml_ms", "GB/s", "step_ms",
                    "GB/s", "x_ggml", "rule");
        for (int64_t K : widths)
            for (int64_t M : {K, 4 * K, int64_t{51865}}) {
                if (!only.empty() && std::find(only.begin(), only.end(), K) == only.end()) continue;
                Pool p = make_pool(type, K, M);
                for (int64_t N : columns) {
                    const double own = pool_ms(p, N, threads, false, repeat);
                    const double step = pool_ms(p, N, threads, true, repeat);
                    std::printf("%6lld %6lld %5lld %5zu %9.2f %7.1f %9.2f %7.1f %8.2f %5s\n",
                                static_cast<long long>(K), static_cast<long long>(M), static_cast<long long>(N),
                                p.w.size(), own, p.bytes() / (own * 1e6), step, p.bytes() / (step * 1e6), own / step,
                                rule(p, N));
                    std::fflush(stdout);
                }
                free_pool(p);
            }
    }
}

// The step rows `what` names: one type, or all three.
void steps(const std::string& what, const std::vector<int>& thread_list, int repeat, const std::vector<int>& only) {
    if (what == "f16" || what == "steps" || what == "all") step_rows(GGML_TYPE_F16, thread_list, repeat, only);
    if (what == "q8" || what == "steps" || what == "all") step_rows(GGML_TYPE_Q8_0, thread_list, repeat, only);
    if (what == "f32" || what == "steps" || what == "all") step_rows(GGML_TYPE_F32, thread_list, repeat, only);
}

} // namespace

int main(int argc, char** argv) {
    ggml_time_init();
    const std::vector<int> thread_list = orvel::bench::parse_threads(argc > 1 ? argv[1] : "1,8");
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string what = argc > 3 ? argv[3] : "all";
    const std::string widths = argc > 4 ? argv[4] : "all";
    const std::vector<int> only = widths == "all" ? std::vector<int>{} : orvel::bench::parse_threads(widths);
    if (what != "all" && what != "lstm") {
        steps(what, thread_list, repeat, only);
        return 0;
    }
    const Shape shapes[] = {
        {"LSTM gates 2560x640", 2560, 640},
        {"joint prediction half 640x640", 640, 640},
        {"joint output 1025x640", 1025, 640},
    };
    const int64_t columns[] = {1, 4, 16, 32};
    for (int threads : thread_list) {
        std::printf("\nthreads %d (us per product; GFLOP/s)\n", threads);
        std::printf("%-32s %5s %12s %12s %8s\n", "shape", "cols", "host", "ggml", "x_ggml");
        for (const Shape& s : shapes)
            for (int64_t N : columns) {
                const double flops = 2.0 * static_cast<double>(s.M * s.K * N);
                const double host = product_ms(s, N, threads, true, repeat);
                const double own = product_ms(s, N, threads, false, repeat);
                std::printf("%-32s %5lld %7.1f %4.0f %7.1f %4.0f %8.2f\n", s.what, static_cast<long long>(N),
                            host * 1e3, flops / (host * 1e6), own * 1e3, flops / (own * 1e6), own / host);
            }
    }
    if (what != "lstm") steps(what, thread_list, repeat, only);
    return 0;
}
