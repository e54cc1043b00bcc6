#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_conv.h"
#include "layers/host_ops.h"

namespace {

// Computes ggml's form and the host form of one step side by side on a CPU
// backend with several threads (rows split unevenly) and returns both.
struct Pair {
    std::vector<float> ggml_form, host_form;
};

template <typename Build>
Pair run_both(const std::vector<float>& input, int64_t ne0, int64_t ne1, int64_t ne2, int threads, Build&& build) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
    ggml_set_input(x);
    ggml_tensor* a = build(ctx, x, false);
    ggml_tensor* b = build(ctx, x, true);
    ggml_set_output(a);
    ggml_set_output(b);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, a);
    ggml_build_forward_expand(gf, b);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    EXPECT_TRUE(ggml_are_same_shape(a, b));
    EXPECT_TRUE(ggml_is_contiguous(b));
    Pair p;
    p.ggml_form.resize(static_cast<size_t>(ggml_nelements(a)));
    p.host_form.resize(static_cast<size_t>(ggml_nelements(b)));
    ggml_backend_tensor_get(a, p.ggml_form.data(), 0, p.ggml_form.size() * sizeof(float));
    ggml_backend_tensor_get(b, p.host_form.data(), 0, p.host_form.size() * sizeof(float));
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return p;
}

std::vector<float> values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 6.0f);
    std::vector<float> v(n);
    for (float& x : v) x = nd(rng);
    // The edges: zeros of both signs, saturation of the exponential, NaN, infinities.
    const float edge[] = {0.0f, -0.0f, 100.0f, -100.0f, 1e-30f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (size_t i = 0; i < sizeof edge / sizeof edge[0] && i < n; ++i) v[i * 7 % n] = edge[i];
    return v;
}

// Bit for bit, NaN payloads aside.
void expect_same_bits(const Pair& p) {
    ASSERT_EQ(p.ggml_form.size(), p.host_form.size());
    for (size_t i = 0; i < p.ggml_form.size(); ++i) {
        const float a = p.ggml_form[i], b = p.host_form[i];
        if (std::isnan(a) || std::isnan(b)) {
            EXPECT_TRUE(std::isnan(a) && std::isnan(b)) << i;
            continue;
        }
        uint32_t ua, ub;
        std::memcpy(&ua, &a, 4);
        std::memcpy(&ub, &b, 4);
        EXPECT_EQ(ua, ub) << i << ": " << a << " vs " << b;
    }
}

TEST(HostOps, SigmoidGateOnHalvesOfOneTensorEqualsGgml) {
    // The gate of a convolution module: the two halves of one [2D, T, B]
    // tensor, rows strided by 2D.
    struct Case { int64_t D, T, B; int threads; };
    const Case cases[] = {{8, 5, 1, 1}, {16, 13, 2, 3}, {64, 75, 1, 8}, {3, 2, 1, 8}};
    for (const Case& c : cases) {
        const auto in = values(static_cast<size_t>(2 * c.D * c.T * c.B), 11);
        const Pair p = run_both(in, 2 * c.D, c.T, c.B, c.threads, [&](ggml_context* ctx, ggml_tensor* y, bool host) {
            ggml_tensor* a = ggml_view_3d(ctx, y, c.D, c.T, c.B, y->nb[1], y->nb[2], 0);
            ggml_tensor* g = ggml_view_3d(ctx, y, c.D, c.T, c.B, y->nb[1], y->nb[2], c.D * y->nb[0]);
            return orvel::host_ops::sigmoid_gate(ctx, a, g, host);
        });
        SCOPED_TRACE(testing::Message() << c.D << "x" << c.T << "x" << c.B << " on " << c.threads);
        expect_same_bits(p);
    }
}

TEST(HostOps, ReluEqualsGgml) {
    struct Case { int64_t ne0, ne1, ne2; int threads; };
    const Case cases[] = {{16384, 9, 1, 8}, {4, 40, 3, 5}, {1, 1, 1, 4}};
    for (const Case& c : cases) {
        const auto in = values(static_cast<size_t>(c.ne0 * c.ne1 * c.ne2), 5);
        const Pair p = run_both(in, c.ne0, c.ne1, c.ne2, c.threads, [](ggml_context* ctx, ggml_tensor* x, bool host) {
            return orvel::host_ops::relu(ctx, x, host);
        });
        SCOPED_TRACE(testing::Message() << c.ne0 << "x" << c.ne1 << "x" << c.ne2 << " on " << c.threads);
        expect_same_bits(p);
    }
}

// The host layer norm at a given epsilon against a double-precision norm:
// odd and vector-multiple widths, with and without a bias, several threads,
// and one result whatever the thread count.
TEST(HostOps, LayerNormWithItsEpsilonMatchesDoublePrecision) {
    if (!orvel::host_conv::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    struct Case {
        int64_t n, rows;
        float eps;
        bool bias;
        float scale; // input spread: small spreads make eps matter
    };
    const Case cases[] = {
        {512, 9, 1e-6f, false, 1.0f}, {37, 5, 1e-6f, true, 1e-3f}, {8, 3, 1e-2f, true, 0.1f}, {1, 4, 1e-5f, false, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " x " << c.rows << " eps " << c.eps << (c.bias ? " bias" : ""));
        std::mt19937 rng(static_cast<uint32_t>(c.n + c.rows));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(c.n * c.rows)), w(static_cast<size_t>(c.n)), b(w.size());
        for (float& v : x) v = c.scale * (0.3f + nd(rng));
        for (float& v : w) v = 1.0f + 0.5f * nd(rng);
        for (float& v : b) v = nd(rng);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            ggml_init_params ip{};
            ip.mem_size = 1 << 20;
            ip.no_alloc = true;
            ggml_context* ctx = ggml_init(ip);
            ggml_tensor* tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.n, c.rows);
            ggml_tensor* tw = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.n);
            ggml_tensor* tb = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.n) : nullptr;
            for (ggml_tensor* t : {tx, tw, tb})
                if (t != nullptr) ggml_set_input(t);
            ASSERT_TRUE(orvel::host_conv::takes_norm(tx, tw, tb));
            ggml_tensor* y = orvel::host_conv::layer_norm_eps(ctx, tx, tw, tb, c.eps);
            ggml_set_output(y);
            ggml_cgraph* gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, y);
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(cpu, threads);
            ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
            ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
            ggml_backend_tensor_set(tx, x.data(), 0, x.size() * sizeof(float));
            ggml_backend_tensor_set(tw, w.data(), 0, w.size() * sizeof(float));
            if (tb != nullptr) ggml_backend_tensor_set(tb, b.data(), 0, b.size() * sizeof(float));
            ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
            std::vector<float> got(x.size());
            ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));
            ggml_gallocr_free(ga);
            ggml_backend_free(cpu);
            ggml_free(ctx);
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << threads << " threads";
            for (int64_t r = 0; r < c.rows; ++r) {
                double mean = 0.0, var = 0.0;
                for (int64_t i = 0; i < c.n; ++i) mean += x[r * c.n + i];
                mean /= static_cast<double>(c.n);
                for (int64_t i = 0; i < c.n; ++i) var += (x[r * c.n + i] - mean) * (x[r * c.n + i] - mean);
                const double rstd = 1.0 / std::sqrt(var / static_cast<double>(c.n) + c.eps);
                for (int64_t i = 0; i < c.n; ++i) {
                    const double want = (x[r * c.n + i] - mean) * rstd * w[i] + (c.bias ? b[i] : 0.0);
                    EXPECT_NEAR(got[r * c.n + i], want, 2e-5 * (1.0 + std::fabs(want))) << r << "," << i;
                }
            }
        }
    }
}

TEST(HostOps, OnlyGgmlsCpuBackendRunsThem) {
    EXPECT_TRUE(orvel::host_ops::runs_on_host("CPU"));
    for (const char* name : {"Metal", "Vulkan0", "CUDA0", "BLAS", "", "cpu"})
        EXPECT_FALSE(orvel::host_ops::runs_on_host(name)) << name;
    EXPECT_FALSE(orvel::host_ops::runs_on_host(nullptr));
}

} // namespace
