// The frame-parallel kernels against plain references: the vector log
// against std::log, both transforms against a long-double DFT, and a
// frame's values against the company it keeps in its group.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "frontend/frame_lanes.h"

namespace {

namespace lanes = orvel::lanes;

TEST(FrameLanes, LogMatchesStdLog) {
    if (!lanes::available()) GTEST_SKIP() << "no AVX2/FMA on this CPU";
    const double inf = std::numeric_limits<double>::infinity();
    // Edges of the mantissa reduction, the exponent range, subnormals and
    // the special values.
    std::vector<double> x = {1.0, 2.0, 0.5, std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 3.0),
                             std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0), 1e-10, 5.9604644775390625e-8,
                             DBL_MIN, std::nextafter(DBL_MIN, 0.0), 4.9406564584124654e-324, DBL_MAX, 1e300,
                             0.0, -0.0, -1.0, -DBL_MIN, inf, -inf, std::nan("")};
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    for (int e = -1074; e <= 1023; e += 3) x.push_back(std::ldexp(mant(rng), e));
    for (int i = 0; i < 2000; ++i) x.push_back(std::exp(std::uniform_real_distribution<double>(-40.0, 40.0)(rng)));
    // An odd count: the tail goes through the same kernel.
    if (x.size() % 4 == 0) x.push_back(3.0);
    std::vector<double> y(x.size());
    lanes::log_f64(x.data(), y.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = std::log(x[i]);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(y[i])) << "log(" << x[i] << ") = " << y[i];
        } else if (std::isinf(want)) {
            EXPECT_EQ(y[i], want) << "log(" << x[i] << ")";
        } else {
            const double ulp = std::nextafter(std::fabs(want), inf) - std::fabs(want);
            EXPECT_LE(std::fabs(y[i] - want), 4 * ulp) << "log(" << x[i] << ")";
        }
    }
}

TEST(FrameLanes, PlansTakeTheLengthsTheyHandle) {
    struct Case { int32_t n; bool table, pow2; };
    const Case cases[] = {{1, false, false},  {2, false, false},  {4, false, false}, {8, false, true},
                          {512, false, true}, {3, true, false},   {6, true, false},  {400, true, false},
                          {255, true, false}, {257, false, false}, {514, false, false}, {1 << 16, false, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(lanes::TablePlan::supports(c.n), c.table) << c.n;
        EXPECT_EQ(lanes::Pow2Plan::supports(c.n), c.pow2) << c.n;
    }
}

// Power spectrum |X[k]|^2 of a plain DFT of frame * window, k = 0 ... n/2.
std::vector<long double> plain_power(const float* frame, const double* window, int32_t n) {
    std::vector<std::complex<long double>> w(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        w[static_cast<size_t>(i)] = std::polar(1.0L, -2.0L * static_cast<long double>(M_PI) * i / n);
    std::vector<long double> p(static_cast<size_t>(n / 2 + 1));
    for (int32_t k = 0; k <= n / 2; ++k) {
        std::complex<long double> acc = 0;
        for (int64_t j = 0; j < n; ++j)
            acc += static_cast<long double>(frame[j]) * static_cast<long double>(window[j]) *
                   w[static_cast<size_t>((j * k) % n)];
        p[static_cast<size_t>(k)] = std::norm(acc);
    }
    return p;
}

// One band per bin with weight 1, so that the kernels' output is the log of
// the power row itself.
struct IdentityBands {
    explicit IdentityBands(int32_t n_bins) : w(static_cast<size_t>(n_bins) * n_bins, 0.0f) {
        for (int32_t k = 0; k < n_bins; ++k) {
            w[static_cast<size_t>(k) * n_bins + k] = 1.0f;
            lo.push_back(k);
            hi.push_back(k + 1);
        }
        bands = {w.data(), lo.data(), hi.data(), n_bins, n_bins};
    }
    std::vector<float> w;
    std::vector<int32_t> lo, hi;
    lanes::Bands bands;
};

struct Signal {
    std::vector<float> f;  // frames back to back
    std::vector<double> d; // the same values in double
    std::vector<double> window;
};

Signal make_signal(int32_t n, int32_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Signal s;
    for (int32_t i = 0; i < n * frames; ++i) s.f.push_back(u(rng));
    s.d.assign(s.f.begin(), s.f.end());
    for (int32_t i = 0; i < n; ++i) s.window.push_back(0.5 - 0.5 * std::cos(2 * M_PI * i / n) + 0.25);
    return s;
}

// Checks the kernel's power rows (recovered from ln(P + 2^-24)) against the
// plain DFT, lane by lane, and that an unused lane leaves the others alone.
template <typename Run>
void check_power(int32_t n, int32_t lanes_n, const Signal& s, const Run& run, double rel_tol) {
    const int32_t n_bins = n / 2 + 1;
    // Lanes 0 ... lanes_n - 2 hold frames, the last lane none.
    std::vector<float> out = run(std::vector<int32_t>{});
    for (int32_t l = 0; l + 1 < lanes_n; ++l) {
        const auto ref = plain_power(s.f.data() + static_cast<size_t>(l) * n, s.window.data(), n);
        long double energy = 0;
        for (auto v : ref) energy += v;
        for (int32_t k = 0; k < n_bins; ++k) {
            const float v = out[static_cast<size_t>(k) * lanes_n + l];
            const double got = std::exp(static_cast<double>(v)) - 5.9604644775390625e-8;
            ASSERT_NEAR(got, static_cast<double>(ref[static_cast<size_t>(k)]), rel_tol * static_cast<double>(energy))
                << "n " << n << " lane " << l << " bin " << k;
        }
    }
}

TEST(FrameLanes, TablePlanMatchesPlainDft) {
    if (!lanes::available()) GTEST_SKIP() << "no AVX2/FMA on this CPU";
    constexpr int32_t V = lanes::TablePlan::kLanes;
    // Leaves of 3 to 255 points, with and without radix-2 levels above them.
    for (int32_t n : {3, 6, 12, 10, 96, 255, 400, 600, 2040}) {
        SCOPED_TRACE(n);
        std::vector<float> cos_t(static_cast<size_t>(n)), sin_t(cos_t.size());
        for (int32_t i = 0; i < n; ++i) {
            cos_t[static_cast<size_t>(i)] = static_cast<float>(std::cos(2 * M_PI * i / n));
            sin_t[static_cast<size_t>(i)] = static_cast<float>(std::sin(2 * M_PI * i / n));
        }
        const lanes::TablePlan plan(n, cos_t.data(), sin_t.data());
        const Signal s = make_signal(n, V, 11u + static_cast<uint32_t>(n));
        const std::vector<float> win(s.window.begin(), s.window.end());
        const IdentityBands ib(n / 2 + 1);
        // perm[l]: the frame lane l gets (-1: none); empty: frame l, last lane none.
        auto run = [&](std::vector<int32_t> perm) {
            if (perm.empty())
                for (int32_t l = 0; l < V; ++l) perm.push_back(l + 1 < V ? l : -1);
            const float* frames[V];
            for (int32_t l = 0; l < V; ++l) {
                const int32_t src = perm[static_cast<size_t>(l)];
                frames[l] = src < 0 ? nullptr : s.f.data() + static_cast<size_t>(src) * n;
            }
            std::vector<float> scratch(plan.scratch_floats(), std::nanf(""));
            std::vector<float> out(static_cast<size_t>(n / 2 + 1) * V);
            plan.mel(frames, win.data(), ib.bands, lanes::LogRule::LnEpsD, scratch.data(), out.data());
            return out;
        };
        check_power(n, V, s, run, 2e-6);
        // Frame 2 alone in lane 5 gives the same bits as frame 2 in lane 2
        // among seven others.
        const auto full = run({});
        const auto alone = run({-1, -1, -1, -1, -1, 2, -1, -1});
        for (int32_t k = 0; k <= n / 2; ++k)
            ASSERT_EQ(alone[static_cast<size_t>(k) * V + 5], full[static_cast<size_t>(k) * V + 2]) << "bin " << k;
    }
}

TEST(FrameLanes, Pow2PlanMatchesPlainDft) {
    if (!lanes::available()) GTEST_SKIP() << "no AVX2/FMA on this CPU";
    constexpr int32_t V = lanes::Pow2Plan::kLanes;
    for (int32_t n : {8, 16, 64, 256, 512, 2048}) {
        SCOPED_TRACE(n);
        const lanes::Pow2Plan plan(n);
        const Signal s = make_signal(n, V, 3u + static_cast<uint32_t>(n));
        const IdentityBands ib(n / 2 + 1);
        auto run = [&](std::vector<int32_t> perm) {
            if (perm.empty())
                for (int32_t l = 0; l < V; ++l) perm.push_back(l + 1 < V ? l : -1);
            const double* frames[V];
            for (int32_t l = 0; l < V; ++l) {
                const int32_t src = perm[static_cast<size_t>(l)];
                frames[l] = src < 0 ? nullptr : s.d.data() + static_cast<size_t>(src) * n;
            }
            std::vector<double> scratch(plan.scratch_doubles(), std::nan(""));
            std::vector<float> out(static_cast<size_t>(n / 2 + 1) * V);
            plan.mel(frames, s.window.data(), ib.bands, lanes::LogRule::LnEps, 0.0f, scratch.data(), out.data());
            return out;
        };
        // Double transform, float power rows and a float log.
        check_power(n, V, s, run, 1e-6);
        const auto full = run({});
        const auto alone = run({-1, 1, -1, -1});
        for (int32_t k = 0; k <= n / 2; ++k)
            ASSERT_EQ(alone[static_cast<size_t>(k) * V + 1], full[static_cast<size_t>(k) * V + 1]) << "bin " << k;
        const auto moved = run({-1, -1, 1, -1});
        for (int32_t k = 0; k <= n / 2; ++k)
            ASSERT_EQ(moved[static_cast<size_t>(k) * V + 2], full[static_cast<size_t>(k) * V + 1]) << "bin " << k;
    }
}

} // namespace
