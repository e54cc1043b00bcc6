// The packed product on the Parakeet encoder's matrix shapes, against ggml's
// own product and OpenBLAS's sgemm on the same shape, each as a share of
// OpenBLAS's 2048^3 sgemm rate at the same thread count.
//   orvel_bench_host_gemm [threads=1,8] [repeat=5]
// Columns: 75 (one buffered-streaming window), 251 (20 s of audio) and a
// batch of 16 x 251. Each timed graph holds several copies of the product so
// that ggml's per-compute thread start is spread over them; the time is the
// minimum over the repeats (the machine may be shared). OpenBLAS is pinned to
// the row's thread count and prints its configuration; its product takes the
// weight in F32 (it has no F16 product), so F16 rows compare against an F32
// product of the same shape.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_gemm.h"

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

struct Shape {
    const char* what;
    int64_t K, M;
    bool f16;
    Finish finish;
};

struct Columns {
    const char* what;
    int64_t N, batch;
};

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

// One graph of `copies` independent products of the same operands, through
// the packed product (host) or ggml's own; milliseconds per product.
double ggml_ms(const Shape& s, const Columns& cols, int threads, bool host, int repeat) {
    constexpr int copies = 6;
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, s.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, s.K, s.M);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.K, cols.N, cols.batch);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.M);
    ggml_tensor* res = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.M, cols.N, cols.batch);
    for (ggml_tensor* t : {w, x, bias, res}) ggml_set_input(t);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    for (int i = 0; i < copies; ++i) {
        ggml_tensor* y = nullptr;
        switch (s.finish) {
        case Finish::None: y = orvel::host_gemm::mul_mat(ctx, w, x, host); break;
        case Finish::Bias: y = orvel::host_gemm::linear(ctx, w, x, bias, host); break;
        case Finish::BiasSilu: y = orvel::host_gemm::linear(ctx, w, x, bias, host, orvel::host_gemm::Act::Silu); break;
        case Finish::BiasResidual: y = orvel::host_gemm::linear_residual(ctx, w, x, bias, 0.5f, res, host); break;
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
        for (ggml_tensor* t : {w, x, bias, res}) {
            if (t->buffer == nullptr) continue; // not used by this finish
            std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
            for (float& f : v) f = nd(rng);
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
                ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            } else {
                ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            }
        }
        for (int r = 0; r < repeat + 1; ++r) {
            const auto t0 = Clock::now();
            ggml_backend_graph_compute(cpu, gf);
            if (r > 0) best = std::min(best, ms_since(t0) / copies);
        }
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<int> thread_list = orvel::bench::parse_threads(argc > 1 ? argv[1] : "1,8");
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!orvel::host_gemm::available()) {
        std::printf("this processor does not run the packed product (AVX2, FMA, F16C)\n");
        return 0;
    }
    const Shape shapes[] = {
        {"FF up + bias + SiLU", 512, 2048, true, Finish::BiasSilu},
        {"FF down + bias + residual", 2048, 512, true, Finish::BiasResidual},
        {"attention projection + bias", 512, 512, true, Finish::Bias},
        {"position projection", 512, 512, true, Finish::None},
        {"pointwise conv 1 (F32) + bias", 512, 1024, false, Finish::Bias},
        {"pre-encoder linear", 4096, 512, true, Finish::None},
    };
    const Columns columns[] = {{"75", 75, 1}, {"251", 251, 1}, {"16x251", 251, 16}};
#if defined(ORVEL_HAVE_CBLAS)
    std::printf("BLAS: %s\n", openblas_get_config != nullptr ? openblas_get_config() : "(not OpenBLAS)");
#else
    std::printf("BLAS: none in this build (no OpenBLAS columns)\n");
#endif
    for (int threads : thread_list) {
        pin_blas(threads);
        const double peak = peak_gflops(repeat);
        std::printf("\nthreads %d: OpenBLAS threads %d, sgemm 2048^3 peak %.1f GFLOP/s\n", threads,
                    openblas_get_num_threads != nullptr ? openblas_get_num_threads() : -1, peak);
        std::printf("  %-32s %-7s %9s %6s %9s %6s %9s %6s\n", "shape [K -> M]", "columns", "packed", "%peak",
                    "ggml", "%peak", "OpenBLAS", "%peak");
        for (const Shape& s : shapes)
            for (const Columns& c : columns) {
                const double flops = 2.0 * s.K * s.M * c.N * c.batch;
                const double host = flops / (ggml_ms(s, c, threads, true, repeat) * 1e6);
                const double own = flops / (ggml_ms(s, c, threads, false, repeat) * 1e6);
                const double blas = flops / (blas_ms(s.K, s.M, c.N, c.batch, repeat) * 1e6);
                const std::string name = std::string(s.what) + " [" + std::to_string(s.K) + " -> " +
                                         std::to_string(s.M) + "]" + (s.f16 ? " F16" : " F32");
                const auto pct = [&](double v) { return peak > 0 ? 100.0 * v / peak : 0.0; };
                std::printf("  %-38s %-7s %7.1f %5.0f%% %7.1f %5.0f%% %7.1f %5.0f%%\n", name.c_str(), c.what, host,
                            pct(host), own, pct(own), blas, pct(blas));
                std::fflush(stdout);
            }
    }
    return 0;
}
