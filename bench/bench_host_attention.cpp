// The host attention operator alone, against OpenBLAS's 2048^3 sgemm rate
// at the same thread count: each row's time, its rate counting 4 T^2 d_head
// heads flops (the score and value products), the time an sgemm of those
// flops would take at that rate, and the ratio (the operator's share of the
// sgemm rate).
//   orvel_bench_host_attention [threads=1,8] [repeat=3] [only rows whose name holds this]
// The first rows are the encoders' own blocks at their benchmarks' lengths:
// MedASR's 8 heads of 64 rotated as they are read, GigaAM's 16 of 48 (rotated
// before), SenseVoice's 4 of 128 read in place from one [3 D, T] product.
// Then 8 heads of 64 and of 128 at the encoders' lengths: plain attention
// (the transformer encoders), the same with a padding mask over the last
// tenth of the keys (counted as if open), relative positions made in the
// operator from their projections (the conformers, Shaw blocks: a third
// product of the same size, not counted), and a table of position scores
// read from memory. The time is the minimum over the repeats (the machine
// may be shared; the sgemm's over at most 3 of them).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_attention.h"

#if defined(ORVEL_HAVE_CBLAS)
#include <cblas.h>
#endif

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

using orvel::bench::Clock;
using orvel::bench::ms_since;

enum class Kind { Plain, Masked, RelPos, PosTable, Rotary, Packed };

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::Plain: return "plain";
    case Kind::Masked: return "pad mask";
    case Kind::RelPos: return "rel pos";
    case Kind::PosTable: return "pos table";
    case Kind::Rotary: return "rotary";
    case Kind::Packed: return "qkv view";
    }
    return "";
}

double peak_gflops(int repeat) {
#if defined(ORVEL_HAVE_CBLAS)
    const int n = 2048;
    std::vector<float> a(static_cast<size_t>(n) * n, 0.01f), b(a.size(), 0.02f), c(a.size());
    double best = 1e30;
    for (int r = 0; r < repeat + 1; ++r) {
        const auto t0 = Clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, b.data(), n, a.data(), n, 0.0f, c.data(),
                    n);
        if (r > 0) best = std::min(best, ms_since(t0));
    }
    return 2.0 * n * n * n / (best * 1e6);
#else
    (void)repeat;
    return 0.0;
#endif
}

void fill(ggml_tensor* t, std::mt19937& rng, float scale) {
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (float& e : v) e = nd(rng);
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Milliseconds of one operator node at this geometry, the minimum over
// `repeat` runs after one warm-up; negative when the operator refuses it.
double node_ms(Kind kind, int64_t dh, int64_t H, int64_t T, int threads, int repeat) {
    const int64_t D = dh * H, P = 2 * T - 1;
    ggml_init_params ip{};
    ip.mem_size = 24 * ggml_tensor_overhead() + ggml_graph_overhead();
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    orvel::host_attention::Inputs in;
    std::vector<ggml_tensor*> inputs;
    if (kind == Kind::Packed) {
        // The three parts of one [3 D, T] product read in place, as the
        // SAN-M blocks do.
        ggml_tensor* qkv = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3 * D, T);
        const auto third = [&](int i) {
            return ggml_view_3d(ctx, qkv, D, T, 1, qkv->nb[1], qkv->nb[2], static_cast<size_t>(i * D) * sizeof(float));
        };
        in.q = third(0), in.k = third(1), in.v = third(2);
        inputs = {qkv};
    } else {
        in.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, 1);
        in.k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, 1);
        in.v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, 1);
        inputs = {in.q, in.k, in.v};
    }
    in.scale = 1.0f / std::sqrt(static_cast<float>(dh));
    ggml_tensor* mask = nullptr;
    ggml_tensor* rope = nullptr;
    if (kind == Kind::Plain || kind == Kind::Masked || kind == Kind::Rotary || kind == Kind::Packed) {
        in.n_heads = H;
        if (kind == Kind::Rotary) {
            rope = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dh, T);
            in.rope = rope;
            inputs.push_back(rope);
        }
        if (kind == Kind::Masked) {
            mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, 1);
            in.pad_mask = mask;
        }
    } else {
        in.bias_u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dh, H);
        inputs.push_back(in.bias_u);
        if (kind == Kind::RelPos) {
            in.pos_proj = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dh, P, H);
            in.bias_v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dh, H);
            in.pos_first = T - 1;
            inputs.push_back(in.pos_proj);
            inputs.push_back(in.bias_v);
        } else {
            in.pos = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, H, 1);
            inputs.push_back(in.pos);
        }
    }
    if (mask != nullptr) inputs.push_back(mask);
    for (ggml_tensor* t : inputs) ggml_set_input(t);
    ggml_tensor* out = orvel::host_attention::attend(ctx, in);
    if (out == nullptr) {
        ggml_free(ctx);
        return -1.0;
    }
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    double best = -1.0;
    if (ggml_gallocr_alloc_graph(ga, gf)) {
        std::mt19937 rng(11);
        for (ggml_tensor* t : inputs) {
            if (t == rope) {
                // Cosines then sines of each position's angles.
                std::vector<float> a(static_cast<size_t>(dh * T));
                for (int64_t p = 0; p < T; ++p)
                    for (int64_t i = 0; i < dh / 2; ++i) {
                        const double ang = p * std::pow(10000.0, -2.0 * i / dh);
                        a[p * dh + i] = static_cast<float>(std::cos(ang));
                        a[p * dh + dh / 2 + i] = static_cast<float>(std::sin(ang));
                    }
                ggml_backend_tensor_set(t, a.data(), 0, a.size() * sizeof(float));
            } else if (t == mask) {
                // The last tenth of the keys are padding.
                std::vector<float> m(static_cast<size_t>(T), 0.0f);
                std::fill(m.begin() + (T - T / 10), m.end(), -INFINITY);
                ggml_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(float));
            } else {
                fill(t, rng, 1.0f);
            }
        }
        best = 1e30;
        for (int r = 0; r < repeat + 1; ++r) {
            const auto t0 = Clock::now();
            ggml_backend_graph_compute(cpu, gf);
            if (r > 0) best = std::min(best, ms_since(t0));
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
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string only = argc > 3 ? argv[3] : "";
    if (!orvel::host_attention::available()) {
        std::printf("the host attention operator needs AVX2 and FMA\n");
        return 0;
    }
    // The encoders' own blocks first: MedASR (rotation folded in), GigaAM
    // (rotated before), SenseVoice's SAN-M (parts of one product); then the
    // grid of head widths, kinds and lengths at 8 heads.
    struct Row {
        const char* name;
        Kind kind;
        int64_t dh, H, T;
    };
    std::vector<Row> rows = {
        {"medasr 8x64 T 497", Kind::Rotary, 64, 8, 497},
        {"gigaam 16x48 T 500", Kind::Plain, 48, 16, 500},
        {"sensevoice 4x128 T 337", Kind::Packed, 128, 4, 337},
    };
    static std::vector<std::string> names;
    const int64_t dhs[] = {64, 128};
    const int64_t lengths[] = {250, 500, 1000, 1500};
    const Kind kinds[] = {Kind::Plain, Kind::Masked, Kind::RelPos, Kind::PosTable};
    for (const int64_t dh : dhs)
        for (const Kind kind : kinds)
            for (const int64_t T : lengths) {
                char name[64];
                std::snprintf(name, sizeof name, "dh %lld %s T %lld", static_cast<long long>(dh), kind_name(kind),
                              static_cast<long long>(T));
                names.emplace_back(name);
            }
    size_t ni = 0;
    for (const int64_t dh : dhs)
        for (const Kind kind : kinds)
            for (const int64_t T : lengths) rows.push_back({names[ni++].c_str(), kind, dh, 8, T});
    for (const int threads : thread_list) {
        if (openblas_set_num_threads != nullptr) openblas_set_num_threads(threads);
        const double peak = peak_gflops(std::min(repeat, 3));
        // OpenBLAS's threads spin a while after a product: let them sleep
        // before ggml's threads want the same cores.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf("threads %d, sgemm 2048^3 %.1f GFLOP/s\n", threads, peak);
        std::printf("%-28s %10s %10s %12s %8s\n", "row", "orvel ms", "GFLOP/s", "sgemm ms", "ratio");
        for (const Row& row : rows) {
            if (!only.empty() && std::strstr(row.name, only.c_str()) == nullptr) continue;
            const double ms = node_ms(row.kind, row.dh, row.H, row.T, threads, repeat);
            if (ms < 0) {
                std::printf("%-28s refused\n", row.name);
                continue;
            }
            const double flops = 4.0 * row.T * row.T * row.dh * row.H;
            const double gflops = flops / (ms * 1e6);
            const double ref_ms = peak > 0 ? flops / (peak * 1e6) : 0.0;
            std::printf("%-28s %10.3f %10.1f %12.3f %8.2f\n", row.name, ms, gflops, ref_ms,
                        peak > 0 ? gflops / peak : 0.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
