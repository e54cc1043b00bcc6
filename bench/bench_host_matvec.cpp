// The transducer decoder's step products at a real predictor's shapes
// (640-wide LSTM gates, the joint's prediction half and its 1025-class
// output) for 1 to 32 columns: the few-column host kernel against ggml's
// product reading each column through a view with a row of slack (which
// keeps ggml on per-column dot products, as the decoder's lock-step graphs
// did before the host kernel).
//   orvel_bench_host_matvec [threads=1,8] [repeat=5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_common.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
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

} // namespace

int main(int argc, char** argv) {
    ggml_time_init();
    const std::vector<int> thread_list = orvel::bench::parse_threads(argc > 1 ? argv[1] : "1,8");
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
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
    return 0;
}
