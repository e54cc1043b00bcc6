#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_gemm.h"

namespace {

struct Case {
    const char* what;
    int64_t M, N, K;
    int64_t a2, b2, b3; // batch: a's matrices, b's (a multiple of a's), b's outer batch
    bool f16;
    int threads;
    int64_t b_pad; // extra floats after each row of b (a strided view)
    bool bias = false;
    bool silu = false;
    float residual_scale = 0.0f; // 0: no residual
};

// The packed product through a real graph on the CPU backend against a
// double-precision sum over the same (F16-rounded) weights.
void check(const Case& c) {
    SCOPED_TRACE(c.what);
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* a = ggml_new_tensor_3d(ctx, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.K, c.M, c.a2);
    ggml_tensor* bs = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.K + c.b_pad, c.N, c.b2, c.b3);
    ggml_set_input(a);
    ggml_set_input(bs);
    ggml_tensor* b = ggml_view_4d(ctx, bs, c.K, c.N, c.b2, c.b3, bs->nb[1], bs->nb[2], bs->nb[3], 0);
    ggml_tensor* bias = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.M) : nullptr;
    if (bias != nullptr) ggml_set_input(bias);
    ASSERT_TRUE(orvel::host_gemm::takes(a, b));
    ggml_tensor* res = nullptr;
    ggml_tensor* y = nullptr;
    if (c.residual_scale != 0.0f) {
        res = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.M, c.N, c.b2, c.b3);
        ggml_set_input(res);
        y = orvel::host_gemm::linear_residual(ctx, a, b, bias, c.residual_scale, res, true);
    } else if (c.bias || c.silu) {
        y = orvel::host_gemm::linear(ctx, a, b, bias, true,
                                     c.silu ? orvel::host_gemm::Act::Silu : orvel::host_gemm::Act::None);
    } else {
        y = orvel::host_gemm::mul_mat(ctx, a, b, true);
    }
    ASSERT_EQ(y->op, GGML_OP_CUSTOM);
    ASSERT_EQ(y->ne[0], c.M);
    ASSERT_EQ(y->ne[1], c.N);
    ASSERT_EQ(y->ne[2], c.b2);
    ASSERT_EQ(y->ne[3], c.b3);
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, c.threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));

    std::mt19937 rng(static_cast<uint32_t>(c.M * 131 + c.N * 7 + c.K));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const size_t na = static_cast<size_t>(c.K * c.M * c.a2);
    std::vector<float> av(na);
    for (float& v : av) v = nd(rng);
    if (c.f16) {
        std::vector<ggml_fp16_t> h(na);
        for (size_t i = 0; i < na; ++i) {
            h[i] = ggml_fp32_to_fp16(av[i]);
            av[i] = ggml_fp16_to_fp32(h[i]);
        }
        ggml_backend_tensor_set(a, h.data(), 0, na * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(a, av.data(), 0, na * sizeof(float));
    }
    std::vector<float> bv(static_cast<size_t>(ggml_nelements(bs)));
    for (float& v : bv) v = nd(rng);
    ggml_backend_tensor_set(bs, bv.data(), 0, bv.size() * sizeof(float));
    std::vector<float> biasv(static_cast<size_t>(c.M), 0.0f);
    if (bias != nullptr) {
        for (float& v : biasv) v = nd(rng);
        ggml_backend_tensor_set(bias, biasv.data(), 0, biasv.size() * sizeof(float));
    }
    std::vector<float> resv(res != nullptr ? static_cast<size_t>(ggml_nelements(res)) : 0);
    if (res != nullptr) {
        for (float& v : resv) v = nd(rng);
        ggml_backend_tensor_set(res, resv.data(), 0, resv.size() * sizeof(float));
    }
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));

    const int64_t ldb = c.K + c.b_pad;
    int bad = 0;
    for (int64_t i3 = 0; i3 < c.b3; ++i3)
        for (int64_t i2 = 0; i2 < c.b2; ++i2) {
            const float* am = av.data() + (i2 / (c.b2 / c.a2)) * c.K * c.M;
            const float* bm = bv.data() + (i3 * c.b2 + i2) * ldb * c.N;
            const float* om = out.data() + (i3 * c.b2 + i2) * c.M * c.N;
            for (int64_t n = 0; n < c.N; ++n)
                for (int64_t m = 0; m < c.M; ++m) {
                    double sum = biasv[static_cast<size_t>(m)], mag = std::fabs(sum);
                    for (int64_t k = 0; k < c.K; ++k) {
                        sum += static_cast<double>(am[m * c.K + k]) * bm[n * ldb + k];
                        mag += std::fabs(static_cast<double>(am[m * c.K + k]) * bm[n * ldb + k]);
                    }
                    double want = sum, tol = 1e-6 * mag + 1e-30;
                    if (c.silu) {
                        want = sum / (1.0 + std::exp(-sum));
                        tol += 2e-6 * std::fabs(want);
                    }
                    if (res != nullptr) {
                        const double r = resv[static_cast<size_t>((i3 * c.b2 + i2) * c.M * c.N + n * c.M + m)];
                        want = r + c.residual_scale * sum;
                        tol = std::fabs(c.residual_scale) * tol + 1e-6 * std::fabs(r);
                    }
                    const double got = om[n * c.M + m];
                    if (std::fabs(got - want) > tol && bad++ < 5)
                        ADD_FAILURE() << "batch " << i2 << "," << i3 << " m " << m << " n " << n << ": " << got
                                      << " vs " << want;
                }
        }
    EXPECT_EQ(bad, 0);
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

TEST(HostGemm, MatchesPlainProduct) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    const Case cases[] = {
        {"whole tiles", 32, 12, 16, 1, 1, 1, false, 1, 0},
        {"odd sizes, uneven thread shares", 17, 9, 9, 1, 1, 1, false, 3, 0},
        {"inner dimension past one block, F16", 35, 13, 300, 1, 1, 1, true, 4, 0},
        {"columns past one block, long inner dimension", 40, 250, 513, 1, 1, 1, false, 7, 0},
        {"F16, columns past one block", 24, 247, 64, 1, 1, 1, true, 2, 0},
        {"heads: one weight per batch matrix", 64, 30, 64, 4, 4, 1, false, 5, 0},
        {"weights shared by batch matrices and an outer batch", 20, 11, 24, 2, 6, 2, true, 3, 0},
        {"strided activation rows", 48, 20, 40, 1, 1, 1, false, 2, 3},
        {"more threads than work", 5, 8, 3, 1, 1, 1, false, 8, 0},
        {"one row", 1, 8, 1, 1, 1, 1, true, 2, 0},
        {"bias, rows past the last whole panel, two inner blocks", 37, 19, 520, 1, 1, 1, true, 3, 0, true},
        {"bias with a batch", 16, 10, 8, 1, 3, 1, false, 2, 0, true},
        {"bias and SiLU, two inner blocks", 21, 14, 300, 1, 1, 1, true, 3, 0, true, true},
        {"SiLU without bias", 32, 9, 16, 1, 1, 1, false, 1, 0, false, true},
        {"residual plus half the product with bias", 19, 13, 260, 1, 1, 1, true, 4, 0, true, false, 0.5f},
        {"residual plus the product, batch", 16, 8, 12, 1, 2, 1, false, 2, 0, false, false, 1.0f},
    };
    for (const Case& c : cases) check(c);
}

TEST(HostGemm, LeavesShortOrUnsupportedOperandsToGgml) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 16;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 32);
    ggml_tensor* few = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 3);
    ggml_tensor* many = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 40);
    ggml_tensor* q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 32);
    ggml_tensor* many32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 40);
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, w, few, true)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, w, many, false)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, q, many32, true)->op, GGML_OP_MUL_MAT);
    ggml_free(ctx);
}

} // namespace
