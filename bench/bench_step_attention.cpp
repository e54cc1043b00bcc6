// A decoder step's cross-attention over its cache, read from memory: one
// query row of H heads over n_kv cached keys and values in F16, the heads
// side by side in each cache row as a step's cross caches hold them, and L
// layers' caches cycled over more bytes than the last-level cache holds, as
// a decoder's layers follow each other between its weight reads. The step
// kernel against ggml's flash kernel on the same operands, in microseconds
// per layer and GB/s of cache read (keys and values), the step kernel's rate
// also as a share of the memory read bandwidth measured at the start.
//   orvel_bench_step_attention [threads=1,8] [repeat=5]
#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bandwidth.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/step_attention.h"

namespace {

struct Shape {
    const char* what;
    int64_t n_kv, H, D;
};

// Bytes of caches one pass reads: far past the 32 MiB last-level cache.
constexpr double kPoolBytes = 256.0 * 1024 * 1024;

// Microseconds per layer of one pass over the pool, the minimum over
// `repeat` passes after a first one.
double pass_us(const Shape& s, int threads, bool step, int repeat, int64_t* layers) {
    const int64_t d = s.H * s.D;
    const double one = 2.0 * static_cast<double>(d * s.n_kv) * sizeof(ggml_fp16_t);
    const auto L = static_cast<int64_t>(std::max(2.0, std::ceil(kPoolBytes / one)));
    *layers = L;
    ggml_init_params ip{};
    ip.mem_size = static_cast<size_t>(2 * L + 4) * ggml_tensor_overhead();
    ip.no_alloc = true;
    ggml_context* cache_ctx = ggml_init(ip);
    std::vector<ggml_tensor*> ks, vs;
    for (int64_t l = 0; l < L; ++l) {
        ks.push_back(ggml_new_tensor_2d(cache_ctx, GGML_TYPE_F16, d, s.n_kv));
        vs.push_back(ggml_new_tensor_2d(cache_ctx, GGML_TYPE_F16, d, s.n_kv));
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(cache_ctx, ggml_backend_cpu_buffer_type());
    // Small random values from a table: a normal generator over a quarter
    // gigabyte would take longer than the timing.
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<ggml_fp16_t> table(4096);
    for (auto& h : table) h = ggml_fp32_to_fp16(nd(rng));
    uint32_t r = 1;
    for (int64_t l = 0; l < L; ++l)
        for (ggml_tensor* t : {ks[static_cast<size_t>(l)], vs[static_cast<size_t>(l)]}) {
            auto* p = static_cast<ggml_fp16_t*>(t->data);
            for (int64_t i = 0; i < d * s.n_kv; ++i) p[i] = table[(r = r * 1664525u + 1013904223u) >> 20];
        }

    const size_t nodes = static_cast<size_t>(8 * L + 16);
    ggml_init_params gp{};
    gp.mem_size = nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false);
    gp.no_alloc = true;
    ggml_context* ctx = ggml_init(gp);
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.D, 1, s.H, 1);
    ggml_set_input(q);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.D));
    const size_t es = sizeof(ggml_fp16_t);
    for (int64_t l = 0; l < L; ++l) {
        ggml_tensor* kc = ks[static_cast<size_t>(l)];
        ggml_tensor* vc = vs[static_cast<size_t>(l)];
        ggml_tensor* k = ggml_view_3d(ctx, kc, s.D, s.n_kv, s.H, kc->nb[1], static_cast<size_t>(s.D) * es, 0);
        ggml_tensor* v = ggml_view_3d(ctx, vc, s.D, s.n_kv, s.H, vc->nb[1], static_cast<size_t>(s.D) * es, 0);
        ggml_tensor* y = step ? orvel::step_attention::attend(ctx, q, k, v, nullptr, scale)
                              : ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        if (y == nullptr) {
            std::fprintf(stderr, "the step kernel does not take these operands\n");
            std::exit(1);
        }
        ggml_set_output(y);
        ggml_build_forward_expand(gf, y);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ggml_gallocr_alloc_graph(ga, gf);
    std::vector<float> qv(static_cast<size_t>(s.D * s.H));
    for (float& x : qv) x = nd(rng);
    ggml_backend_tensor_set(q, qv.data(), 0, ggml_nbytes(q));
    ggml_backend_graph_compute(cpu, gf);
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        const int64_t t0 = ggml_time_us();
        ggml_backend_graph_compute(cpu, gf);
        best = std::min(best, static_cast<double>(ggml_time_us() - t0));
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    ggml_backend_buffer_free(buf);
    ggml_free(cache_ctx);
    return best / static_cast<double>(L);
}

std::vector<int> parse_threads(const char* s) {
    std::vector<int> out;
    std::string t(s);
    size_t p = 0;
    while (p < t.size()) {
        const size_t c = t.find(',', p);
        const int n = std::atoi(t.substr(p, c == std::string::npos ? std::string::npos : c - p).c_str());
        if (n > 0) out.push_back(n);
        if (c == std::string::npos) break;
        p = c + 1;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<int> thread_list = parse_threads(argc > 1 ? argv[1] : "1,8");
    const int repeat = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    if (!orvel::step_attention::available()) {
        std::fprintf(stderr, "the step kernel needs AVX2/FMA/F16C\n");
        return 1;
    }
    ggml_time_init();
    const std::map<int, double> bw = orvel::bench::measure_bandwidth(thread_list);
    const Shape shapes[] = {
        {"whisper base cross", 1500, 8, 64},
        {"moonshine tiny cross", 250, 8, 36},
    };
    for (int threads : thread_list) {
        std::printf("\nthreads %d, F16 caches from memory (us per layer; GB/s of keys and values read; "
                    "x_flash = flash us / step us)\n",
                    threads);
        std::printf("%-22s %6s %3s %4s %5s %9s %7s %9s %7s %5s %8s\n", "shape", "n_kv", "H", "D", "L", "flash_us",
                    "GB/s", "step_us", "GB/s", "%bw", "x_flash");
        const auto it = bw.find(threads);
        const double machine = it != bw.end() ? it->second : 0.0;
        for (const Shape& s : shapes) {
            int64_t L = 0;
            const double flash = pass_us(s, threads, false, repeat, &L);
            const double step = pass_us(s, threads, true, repeat, &L);
            const double bytes = 2.0 * static_cast<double>(s.n_kv * s.H * s.D) * sizeof(ggml_fp16_t);
            const double step_gbps = bytes / step / 1e3;
            std::printf("%-22s %6lld %3lld %4lld %5lld %9.1f %7.2f %9.1f %7.2f %5.0f %8.2f\n", s.what,
                        static_cast<long long>(s.n_kv), static_cast<long long>(s.H), static_cast<long long>(s.D),
                        static_cast<long long>(L), flash, bytes / flash / 1e3, step, step_gbps,
                        machine > 0 ? 100.0 * step_gbps / machine : 0.0, flash / step);
        }
    }
    return 0;
}
