/*
 * Checks the CPU operators of orvel's host_ops, host_conv and host_reduce against references:
 * ggml's own nodes, a double-precision calculation written out in the test, or a plain scalar
 * scan. Operator tests draw inputs from a fixed seed, build a small ggml graph, allocate it, copy
 * the inputs in, compute, copy the results out and free everything, so no state passes from one
 * test to the next. Most of them repeat the run at several thread counts and demand an identical
 * result, which catches a split of the work that leaks into the numbers. The reductions take plain
 * float arrays and need no graph.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
#include "layers/host_reduce.h"
#include "support/tensor_values.h"

namespace {

using orvel::test::set_values;

// Computes ggml's form and the host form of one step side by side on a CPU
// backend with several threads (rows split unevenly) and returns both.
struct Pair {
    // Both are flat copies in ggml's element order, first dimension fastest: ggml_form comes from
    // build(..., false) and host_form from build(..., true).
    std::vector<float> ggml_form, host_form;
};

// Build is called twice on the same input tensor, so both forms sit in one graph and read
// identical data under one thread count. It must return an F32 tensor whose elements lie in one
// unbroken run, because the results are read back as a flat range of bytes.
template <typename Build>
Pair run_both(const std::vector<float>& input, int64_t ne0, int64_t ne1, int64_t ne2, int threads, Build&& build) {
    ggml_init_params ip{};
    // With no_alloc set, this megabyte holds just tensor headers and the graph. Element data lives
    // in the buffer the graph allocator makes later, so large inputs don't need a larger context.
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
    ggml_set_input(x);
    ggml_tensor* a = build(ctx, x, false);
    ggml_tensor* b = build(ctx, x, true);
    // The output flag keeps the allocator from reusing a tensor's memory. Without it the storage
    // of a, computed first, could be recycled for the nodes of b before a is read back.
    ggml_set_output(a);
    ggml_set_output(b);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, a);
    ggml_build_forward_expand(gf, b);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // The function returns a value, so the fatal ASSERT macros can't be used here. A failed EXPECT
    // is recorded and execution goes on.
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    // Input data can be copied in only after allocation, since until then x has a shape but no
    // storage.
    ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    EXPECT_TRUE(ggml_are_same_shape(a, b));
    // Contiguity matters for the read-back below: gaps between rows would shift each element after
    // the first gap in the flat copy.
    EXPECT_TRUE(ggml_is_contiguous(b));
    Pair p;
    p.ggml_form.resize(static_cast<size_t>(ggml_nelements(a)));
    p.host_form.resize(static_cast<size_t>(ggml_nelements(b)));
    ggml_backend_tensor_get(a, p.ggml_form.data(), 0, p.ggml_form.size() * sizeof(float));
    ggml_backend_tensor_get(b, p.host_form.data(), 0, p.host_form.size() * sizeof(float));
    // The results are already in the vectors, so the buffer may go. The allocator owns the memory
    // behind the tensors and the context owns their headers, which is why the context is freed
    // last.
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return p;
}

// The same n and seed give the same numbers on each run. The spread of 6 puts many inputs where a
// sigmoid is neither flat nor linear, and the special values then overwrite a few of them.
std::vector<float> values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 6.0f);
    std::vector<float> v(n);
    for (float& x : v) x = nd(rng);
    // The edges: zeros of both signs, saturation of the exponential, NaN, infinities.
    const float edge[] = {0.0f, -0.0f, 100.0f, -100.0f, 1e-30f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    // Stepping by 7 modulo n scatters the special values across vector lanes and rows. For n = 12
    // the eight land at 0, 7, 2, 9, 4, 11, 6 and 1, all different. For n = 1 the loop stops after
    // the first, so the whole input is 0.0.
    for (size_t i = 0; i < sizeof edge / sizeof edge[0] && i < n; ++i) v[i * 7 % n] = edge[i];
    return v;
}

// Bit for bit, NaN payloads aside.
void expect_same_bits(const Pair& p) {
    // A size mismatch ends this helper before the loop could index past the shorter vector. It
    // doesn't end the calling test, which goes on to its next case.
    ASSERT_EQ(p.ggml_form.size(), p.host_form.size());
    for (size_t i = 0; i < p.ggml_form.size(); ++i) {
        const float a = p.ggml_form[i], b = p.host_form[i];
        // NaN is handled before the bit comparison, because two correct results may carry
        // different NaN payloads. A NaN on one side alone still fails.
        if (std::isnan(a) || std::isnan(b)) {
            EXPECT_TRUE(std::isnan(a) && std::isnan(b)) << i;
            continue;
        }
        // Comparing floats with == would accept 0.0 for -0.0. Their bit patterns differ, so
        // comparing the integers catches a lost sign. memcpy reads the bits without breaking the
        // aliasing rules.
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
    // The last case has 2 rows for 8 threads, so some threads get no row, and its 3 floats per row
    // are fewer than a vector of 8. The case of 13 frames in 2 batches gives 26 rows, which 3
    // threads can't share equally.
    const Case cases[] = {{8, 5, 1, 1}, {16, 13, 2, 3}, {64, 75, 1, 8}, {3, 2, 1, 8}};
    for (const Case& c : cases) {
        const auto in = values(static_cast<size_t>(2 * c.D * c.T * c.B), 11);
        const Pair p = run_both(in, 2 * c.D, c.T, c.B, c.threads, [&](ggml_context* ctx, ggml_tensor* y, bool host) {
            // Both views keep the row stride of y, so neither is contiguous. For D = 8 a row is 64
            // bytes, the values start at byte 0 and the gates at byte 32. An operator that assumed
            // packed rows would read gates as values.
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
    // Nine wide rows on 8 threads leave an uneven share, 120 short rows of 4 floats stay under one
    // vector, and the single element leaves all but one thread idle.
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
    // Skipping ends the test here without a failure, so the kernels below never run on a processor
    // that available() turns down.
    if (!orvel::host_conv::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    struct Case {
        int64_t n, rows;
        float eps;
        bool bias;
        float scale; // input spread: small spreads make eps matter
    };
    // In the second case the spread of 1e-3 gives a variance near 1e-6, the same size as eps, so
    // leaving eps out would change the result by a factor of about 1.4. The third does the same
    // with 0.1 and 1e-2. At width 1 the value equals its own mean, the variance is 0, and eps
    // alone keeps the division finite, giving 0.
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
        // The bias values are drawn even for cases without a bias, where neither the graph nor the
        // reference reads them.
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
            // The builder is called only for shapes the predicate accepts. A refusal ends the test
            // here instead of handing the operator a layout it doesn't support.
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
            // The single-threaded result becomes the yardstick. The comparison after it is exact
            // and without tolerance, so a row's value may not depend on which thread computed it.
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << threads << " threads";
            for (int64_t r = 0; r < c.rows; ++r) {
                // Each row has its own statistics. Floats are widened to double before they are
                // summed, so rounding in the reference is negligible next to the tolerance.
                double mean = 0.0, var = 0.0;
                for (int64_t i = 0; i < c.n; ++i) mean += x[r * c.n + i];
                mean /= static_cast<double>(c.n);
                for (int64_t i = 0; i < c.n; ++i) var += (x[r * c.n + i] - mean) * (x[r * c.n + i] - mean);
                // This is the population variance, divided by n and not n - 1, and eps is added
                // under the root. Adding eps after the root would give a clearly different result
                // in the cases with a small spread.
                const double rstd = 1.0 / std::sqrt(var / static_cast<double>(c.n) + c.eps);
                for (int64_t i = 0; i < c.n; ++i) {
                    const double want = (x[r * c.n + i] - mean) * rstd * w[i] + (c.bias ? b[i] : 0.0);
                    // The tolerance is absolute near zero and relative for large values: 2e-5 when
                    // want is 0, 8e-5 when want is 3.
                    EXPECT_NEAR(got[r * c.n + i], want, 2e-5 * (1.0 + std::fabs(want))) << r << "," << i;
                }
            }
        }
    }
}

// The one-group norm (mean and variance over every channel and frame, then
// a per-channel gain and bias) against double precision: a convolution
// stem's width, an odd width across a stretch boundary of the statistics,
// one element, an input far from zero (the statistics keep their precision),
// without gain or bias; one result whatever the thread count.
TEST(HostOps, OneGroupNormMatchesDoublePrecision) {
    struct Case {
        const char* what;
        int64_t C, T;
        bool affine;
        float offset;
    };
    // With an offset of 100 the mean square is about 10001 while the variance is near 1. Taking
    // the variance as mean square minus squared mean in single precision would lose most of its
    // digits, so this case exposes such a shortcut. The single element has variance 0 and
    // normalizes to 0, which leaves just the bias.
    const Case cases[] = {{"a stem's width", 288, 70, true, 0.0f},
                          {"odd width, a stretch and one frame", 37, 33, true, 0.5f},
                          {"one element", 1, 1, true, 0.0f},
                          {"far from zero, no gain or bias", 16, 65, false, 100.0f}};
    // Held as a float, so the reference adds exactly the rounded value that the operator receives.
    const float eps = 1e-5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(static_cast<uint32_t>(c.C * 7 + c.T));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(c.C * c.T)), w(static_cast<size_t>(c.C)), b(w.size());
        for (float& v : x) v = c.offset + nd(rng);
        for (float& v : w) v = 1.0f + 0.5f * nd(rng);
        for (float& v : b) v = nd(rng);
        // The statistics cover the whole tensor, unlike the per-row ones of the layer norm, so one
        // mean and one rstd serve all elements and can be computed before the thread loop.
        double mean = 0.0, var = 0.0;
        for (float v : x) mean += v;
        mean /= static_cast<double>(x.size());
        for (float v : x) var += (v - mean) * (v - mean);
        const double rstd = 1.0 / std::sqrt(var / static_cast<double>(x.size()) + eps);
        std::vector<float> first;
        for (int threads : {1, 2, 3, 8}) {
            ggml_init_params ip{};
            ip.mem_size = 1 << 20;
            ip.no_alloc = true;
            ggml_context* ctx = ggml_init(ip);
            ggml_tensor* tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.C, c.T);
            ggml_tensor* tw = c.affine ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C) : nullptr;
            ggml_tensor* tb = c.affine ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C) : nullptr;
            for (ggml_tensor* t : {tx, tw, tb})
                if (t != nullptr) ggml_set_input(t);
            ASSERT_TRUE(orvel::host_conv::takes_group_norm_1(tx, tw, tb));
            ggml_tensor* y = orvel::host_conv::group_norm_1(ctx, tx, tw, tb, eps);
            ggml_set_output(y);
            ggml_cgraph* gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, y);
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(cpu, threads);
            ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
            ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
            ggml_backend_tensor_set(tx, x.data(), 0, x.size() * sizeof(float));
            // In the case without gain and bias tw and tb are null while w and b are still filled,
            // so these two calls rely on set_values accepting a null tensor.
            set_values(tw, w);
            set_values(tb, b);
            ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
            std::vector<float> got(x.size());
            ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));
            ggml_gallocr_free(ga);
            ggml_backend_free(cpu);
            ggml_free(ctx);
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << threads << " threads";
            for (int64_t t = 0; t < c.T; ++t)
                for (int64_t ch = 0; ch < c.C; ++ch) {
                    // Channels vary fastest, so frame 1, channel 2 of a 37-channel input is
                    // element 39. Gain and bias are indexed by channel alone.
                    const size_t i = static_cast<size_t>(t * c.C + ch);
                    double want = (x[i] - mean) * rstd;
                    if (c.affine) want = want * w[static_cast<size_t>(ch)] + b[static_cast<size_t>(ch)];
                    EXPECT_NEAR(got[i], want, 2e-5 * (1.0 + std::fabs(want))) << t << "," << ch;
                }
        }
    }
    // Shapes it does not take stay on ggml's nodes.
    ggml_init_params ip{};
    // The predicate calls below look at tensor headers and no graph is built, so a small context
    // is enough and no data is allocated.
    ip.mem_size = 1 << 16;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 4, 2);
    ggml_tensor* x2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor* w16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8);
    ggml_tensor* w7 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7);
    // Each call breaks one condition and keeps the others: a third dimension of 2, a transposed
    // view whose rows are no longer packed, an F16 gain, and a bias of 7 values for 8 channels. A
    // null gain or bias is not a reason for refusal, as the affine-free case above shows.
    EXPECT_FALSE(orvel::host_conv::takes_group_norm_1(x3, nullptr, nullptr));
    EXPECT_FALSE(orvel::host_conv::takes_group_norm_1(ggml_transpose(ctx, x2), nullptr, nullptr));
    EXPECT_FALSE(orvel::host_conv::takes_group_norm_1(x2, w16, nullptr));
    EXPECT_FALSE(orvel::host_conv::takes_group_norm_1(x2, nullptr, w7));
    ggml_free(ctx);
}

// log(softmax(x)) per row in one operator against double precision and
// ggml's soft_max and log: a CTC head's width, an odd width in a batch, one
// logit, rows holding a suppressed (-inf) logit and logits so far below the
// row's max that ggml's probability rounds to zero (-inf) or to a denormal,
// where the value is ggml's. Bit for bit the same at 1, 2 and 3 threads.
TEST(HostOps, LogSoftmaxMatchesDoublePrecisionAndGgmlsTail) {
    struct Case { const char* what; int64_t ne0, ne1, ne2; };
    const Case cases[] = {{"a CTC head's width", 25000, 5, 1}, {"odd width, a batch", 37, 9, 2}, {"one logit", 1, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The batch dimension is folded into the rows, since each row is normalized on its own.
        const int64_t rows = c.ne1 * c.ne2;
        std::mt19937 rng(static_cast<uint32_t>(c.ne0 + c.ne1));
        std::normal_distribution<float> nd(0.0f, 4.0f);
        std::vector<float> in(static_cast<size_t>(c.ne0 * rows));
        for (float& v : in) v = nd(rng);
        std::vector<double> want(in.size());
        for (int64_t r = 0; r < rows; ++r) {
            float* row = in.data() + r * c.ne0;
            // Three slots are overwritten, so a row needs at least a fourth to keep an ordinary
            // logit. The maximum is taken from index 3 on, so the values planted below it don't
            // depend on the ones they replace. A row with one logit stays as drawn and must give
            // 0, the log of probability 1.
            if (c.ne0 >= 4) {
                const float top = *std::max_element(row + 3, row + c.ne0);
                row[0] = -std::numeric_limits<float>::infinity();
                // exp(-150) is about 7e-66, far below the smallest float denormal of about
                // 1.4e-45, so ggml's probability becomes 0 and its log -inf. exp(-95) is about
                // 5.5e-42, which a float holds only as a denormal with few significant digits.
                row[1] = top - 150.0f;
                row[2] = top - 95.0f;
            }
            // Subtracting the maximum first makes the largest term exactly 1, so the sum can't
            // overflow and its log is at least 0. The -inf logit adds exp(-inf) = 0 to the sum and
            // ends up as -inf in want.
            double m = -INFINITY, sum = 0.0;
            for (int64_t k = 0; k < c.ne0; ++k) m = std::max(m, static_cast<double>(row[k]));
            for (int64_t k = 0; k < c.ne0; ++k) sum += std::exp(static_cast<double>(row[k]) - m);
            for (int64_t k = 0; k < c.ne0; ++k) want[r * c.ne0 + k] = row[k] - m - std::log(sum);
        }
        std::vector<float> first;
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const Pair p = run_both(in, c.ne0, c.ne1, c.ne2, threads, [](ggml_context* ctx, ggml_tensor* x, bool host) {
                return orvel::host_ops::log_softmax(ctx, x, host);
            });
            ASSERT_EQ(p.host_form.size(), want.size());
            // All wrong elements are counted but only the first five are printed, so a broken
            // kernel doesn't flood the log with 125000 lines. The check after the loop reports the
            // total.
            int bad = 0;
            for (size_t e = 0; e < want.size(); ++e) {
                const float got = p.host_form[e], g = p.ggml_form[e];
                bool ok;
                // There are three bands. Where ggml gives an infinity the host must give the same
                // one. Down to -80 the probability, about 1.8e-35, is still a normal float, so the
                // result must be close to both references: for want = -10 within 2.2e-5 of the
                // double and about 1.1e-4 of ggml. Below that ggml works from a denormal, so the
                // host is held to ggml's value alone, within 0.01.
                if (std::isinf(g))
                    ok = got == g;
                else if (want[e] >= -80.0)
                    ok = std::fabs(got - want[e]) <= 2e-6 * (1.0 + std::fabs(want[e])) &&
                         std::fabs(got - g) <= 1e-5 * (1.0 + std::fabs(g));
                else
                    ok = std::fabs(got - g) <= 1e-2;
                if (!ok && bad++ < 5)
                    ADD_FAILURE() << "element " << e << ": " << got << ", ggml " << g << ", double " << want[e];
            }
            EXPECT_EQ(bad, 0);
            // memcmp is stricter than comparing floats, as it also tells the two zeros apart.
            // Repeating the -inf entries bit for bit is part of the requirement.
            if (first.empty())
                first = p.host_form;
            else
                EXPECT_EQ(std::memcmp(first.data(), p.host_form.data(), first.size() * sizeof(float)), 0)
                    << "moved with threads";
        }
    }
}

// The subsampling front's first two stages in one node (a one-channel
// 3 x 3 stride-2 convolution with its bias, ReLU and valid mask, then the
// depthwise 3 x 3 stride-2 stage) against double precision: odd and even
// feature and frame counts, one frame, a padded batch with its mask, F16
// kernels, no biases; bit for bit the same at 1, 3 and 8 threads.
struct FrontCase {
    // F and T are the input's first two dimensions, C is the number of output channels and B the
    // batch size. The three flags choose the kernel type and whether the optional tensors exist.
    const char* what;
    int64_t F, T, C, B;
    bool f16, biases, mask;
};

// Runs one case at one thread count and returns the flat result with channels fastest. The bias
// and mask vectors are empty when the case has no such tensor, and the null tensor tells the
// operator to leave that step out.
std::vector<float> run_front(const FrontCase& c, const std::vector<float>& x, const std::vector<float>& k0,
                             const std::vector<float>& b0, const std::vector<float>& k2, const std::vector<float>& b2,
                             const std::vector<float>& mask, int threads) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    const ggml_type kt = c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // Frames left after a kernel of 3 with stride 2 and one frame of padding: 37 give 19, 11 give
    // 6, and both 2 and 1 give 1. The mask has one value for each of these, not for each input
    // frame, because it is applied after the first stage.
    const int64_t H1 = (c.T - 1) / 2 + 1;
    ggml_tensor* tx = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.F, c.T, 1, c.B);
    // Each channel owns 9 consecutive weights, which the reference reads as k[ch * 9 + row * 3 +
    // column]. The second kernel has the same shape because a depthwise stage keeps one filter per
    // channel.
    ggml_tensor* tk0 = ggml_new_tensor_4d(ctx, kt, 3, 3, 1, c.C);
    ggml_tensor* tk2 = ggml_new_tensor_4d(ctx, kt, 3, 3, 1, c.C);
    ggml_tensor* tb0 = c.biases ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C) : nullptr;
    ggml_tensor* tb2 = c.biases ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C) : nullptr;
    // The first dimension is 1, so one mask value covers all feature bins and channels of its
    // frame.
    ggml_tensor* tm = c.mask ? ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, H1, 1, c.B) : nullptr;
    for (ggml_tensor* t : {tx, tk0, tk2, tb0, tb2, tm})
        if (t != nullptr) ggml_set_input(t);
    // A non-fatal check, as this function returns a vector and ASSERT needs a void function.
    EXPECT_TRUE(orvel::host_conv::takes_front_2d(tx, tk0, tb0, tm, tk2, tb2));
    ggml_tensor* y = orvel::host_conv::conv0_relu_depthwise_2d(ctx, tx, tk0, tb0, tm, tk2, tb2);
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    set_values(tx, x), set_values(tk0, k0), set_values(tk2, k2), set_values(tb0, b0), set_values(tb2, b2),
        set_values(tm, mask);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

TEST(HostConv, FrontStagesMatchDoublePrecision) {
    if (!orvel::host_conv::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    // The last case shrinks to a single frame and a single bin after the first stage, so its
    // depthwise stage reads one real position and eight padded ones.
    const FrontCase cases[] = {
        {"a front's width, F16 kernels", 20, 37, 64, 1, true, true, false},
        {"odd features and frames, a padded batch with its mask", 13, 11, 8, 3, false, true, true},
        {"one frame, no biases", 5, 1, 16, 1, false, false, false},
        {"two frames and two bins, F16 kernels, masked", 2, 2, 24, 2, true, true, true},
    };
    for (const FrontCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(static_cast<uint32_t>(c.F * 31 + c.T));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        // The generator is captured by reference, so the order of the fill calls below decides
        // which numbers each tensor gets. Reordering them changes the test data.
        auto fill = [&](size_t n, bool f16) {
            std::vector<float> v(n);
            // Kernels stored as F16 are compared with their rounded values.
            for (float& e : v) e = f16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(nd(rng))) : nd(rng);
            return v;
        };
        // The same halving is applied twice in each direction. For F = 20 and T = 37 the first
        // stage gives 10 bins by 19 frames and the second 5 by 10.
        const int64_t W1 = (c.F - 1) / 2 + 1, H1 = (c.T - 1) / 2 + 1, W2 = (W1 - 1) / 2 + 1, H2 = (H1 - 1) / 2 + 1;
        const auto x = fill(static_cast<size_t>(c.F * c.T * c.B), false);
        const auto k0 = fill(static_cast<size_t>(9 * c.C), c.f16), k2 = fill(static_cast<size_t>(9 * c.C), c.f16);
        const auto b0 = c.biases ? fill(static_cast<size_t>(c.C), false) : std::vector<float>{};
        const auto b2 = c.biases ? fill(static_cast<size_t>(c.C), false) : std::vector<float>{};
        std::vector<float> mask;
        if (c.mask) {
            mask.assign(static_cast<size_t>(H1 * c.B), 1.0f);
            // Item b loses its last b frames and item 0 keeps them all. With H1 = 6 and three
            // items, item 1 loses frame 5 and item 2 loses frames 4 and 5. The start H1 - b must
            // not be negative, so a new case needs B - 1 no larger than H1.
            for (int64_t b = 1; b < c.B; ++b)
                for (int64_t t = H1 - b; t < H1; ++t) mask[static_cast<size_t>(b * H1 + t)] = 0.0f;
        }
        // pre[b][ih][iw][ch], then the depthwise stage over it; zeros outside.
        std::vector<double> pre(static_cast<size_t>(c.B * H1 * W1 * c.C));
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t ih = 0; ih < H1; ++ih)
                for (int64_t iw = 0; iw < W1; ++iw)
                    for (int64_t ch = 0; ch < c.C; ++ch) {
                        double acc = c.biases ? b0[ch] : 0.0;
                        for (int64_t ky = 0; ky < 3; ++ky)
                            for (int64_t kx = 0; kx < 3; ++kx) {
                                // The -1 is the padding. At ih = 0 the kernel covers frames -1, 0
                                // and 1, and for T = 37 the last output covers 35, 36 and 37.
                                // Positions outside the input are skipped, which equals reading
                                // zeros.
                                const int64_t t = 2 * ih + ky - 1, f = 2 * iw + kx - 1;
                                if (t >= 0 && t < c.T && f >= 0 && f < c.F)
                                    acc += static_cast<double>(k0[ch * 9 + ky * 3 + kx]) * x[(b * c.T + t) * c.F + f];
                            }
                        // The order matters: bias, then ReLU, then mask. Masking last makes a
                        // padded frame exactly 0 even when its bias is positive, so it adds
                        // nothing to the depthwise sums of its neighbours.
                        pre[((b * H1 + ih) * W1 + iw) * c.C + ch] =
                            std::max(acc, 0.0) * (c.mask ? mask[b * H1 + ih] : 1.0);
                    }
        std::vector<double> want(static_cast<size_t>(c.B * H2 * W2 * c.C));
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t oh = 0; oh < H2; ++oh)
                for (int64_t ow = 0; ow < W2; ++ow)
                    for (int64_t ch = 0; ch < c.C; ++ch) {
                        // Each channel reads its own channel of pre and nothing else. There is no
                        // ReLU or mask after this stage, so negative results stay.
                        double acc = c.biases ? b2[ch] : 0.0;
                        for (int64_t kh = 0; kh < 3; ++kh)
                            for (int64_t kw = 0; kw < 3; ++kw) {
                                const int64_t ih = 2 * oh + kh - 1, iw = 2 * ow + kw - 1;
                                // The bounds are those of the first stage's output, H1 by W1, not
                                // of the input.
                                if (ih >= 0 && ih < H1 && iw >= 0 && iw < W1)
                                    acc += k2[ch * 9 + kh * 3 + kw] * pre[((b * H1 + ih) * W1 + iw) * c.C + ch];
                            }
                        want[((b * H2 + oh) * W2 + ow) * c.C + ch] = acc;
                    }
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const auto got = run_front(c, x, k0, b0, k2, b2, mask, threads);
            ASSERT_EQ(got.size(), want.size());
            int bad = 0;
            // The test is written as "not within tolerance" so that a NaN counts as wrong. Every
            // comparison with NaN is false, so asking whether the difference is greater than the
            // tolerance would let it through.
            for (size_t e = 0; e < got.size(); ++e)
                if (!(std::fabs(got[e] - want[e]) <= 1e-5 * (1.0 + std::fabs(want[e]))) && bad++ < 5)
                    ADD_FAILURE() << "element " << e << ": " << got[e] << " vs " << want[e];
            EXPECT_EQ(bad, 0);
            if (first.empty())
                first = got;
            else
                EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(float)), 0) << "moved with threads";
        }
    }
    // Channels the kernel's vectors do not cover are left to the graph.
    ggml_init_params ip{};
    ip.mem_size = 1 << 16;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 9, 1, 1);
    // 12 channels are not a multiple of 8, while the accepted cases use 64, 8, 16 and 24. The
    // remaining properties are ordinary: F32, no bias and no mask, with one tensor serving as both
    // kernels.
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 12);
    EXPECT_FALSE(orvel::host_conv::takes_front_2d(x, k, nullptr, nullptr, k, nullptr));
    ggml_free(ctx);
}

// The convolution module's gated depthwise convolution in one node (the
// gate y[:C] * sigmoid(y[C:]), the depthwise sums over masked frames and a
// cached left context, bias, batch or layer norm, SiLU) against double
// precision: frames past one gated stretch, odd channel counts, F16 kernels,
// a causal kernel reading a cache in a padded batch, fewer frames than the
// kernel's reach, rows of a wider tensor. Bit for bit the same at 1, 2 and 3
// threads, and the same as the plain depthwise node over the gated frames
// host_conv::glu gives.
struct GluCase {
    const char* what;
    // Each of the T frames holds C values followed by C gates. left and right count the frames the
    // kernel reaches before and after the current one, so its length is left + right + 1.
    int64_t C, T, B;
    int left, right;
    bool layer_norm, f16, bias, mask, cache;
    int64_t row_pad = 0; // y's rows this many floats wider than 2C
};

// fused is the result of the single node and plain that of the gate and the depthwise node run one
// after the other, both with channels fastest.
struct GluRun {
    std::vector<float> fused, plain;
};

// Puts both forms in one graph over the same input tensors, so a difference between them can come
// only from fusing the gate into the convolution.
GluRun run_glu(const GluCase& c, const std::vector<float>& y, const std::vector<float>& k,
               const std::vector<float>& bias, const std::vector<float>& scale, const std::vector<float>& shift,
               const std::vector<float>& mask, const std::vector<float>& cache, int threads) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // For left = right = 4 the kernel has 9 taps. With C = 20 and a row_pad of 5 a row holds 45
    // floats, of which the operators use 40.
    const int64_t K = c.left + c.right + 1, W = 2 * c.C + c.row_pad;
    ggml_tensor* ty = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, W, c.T, c.B);
    ggml_tensor* tk = ggml_new_tensor_3d(ctx, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, K, 1, c.C);
    ggml_tensor* tb = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C) : nullptr;
    ggml_tensor* tsc = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C);
    ggml_tensor* tsh = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C);
    ggml_tensor* tm = c.mask ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.T, 1, c.B) : nullptr;
    // Here time varies fastest: each channel has its left frames side by side, unlike the input,
    // where channels lie side by side within a frame.
    ggml_tensor* tc = c.cache ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.left, c.C, c.B) : nullptr;
    for (ggml_tensor* t : {ty, tk, tb, tsc, tsh, tm, tc})
        if (t != nullptr) ggml_set_input(t);
    // The view drops the padding floats but keeps the stride of ty. With row_pad set its rows are
    // not packed, so a kernel that steps by 2C and not by nb[1] reads the wrong frames from the
    // second row on.
    ggml_tensor* yv = ggml_view_3d(ctx, ty, 2 * c.C, c.T, c.B, ty->nb[1], ty->nb[2], 0);
    orvel::host_conv::DwNorm norm;
    // The same scale and shift serve both norms. The flag decides whether a frame is first brought
    // to zero mean and unit variance across its channels.
    norm.scale = tsc, norm.shift = tsh, norm.layer_norm = c.layer_norm;
    EXPECT_TRUE(orvel::host_conv::takes_glu(yv, c.C));
    EXPECT_TRUE(orvel::host_conv::takes_1d(c.C, c.T, c.B, tk, tb, norm, tc, tm, c.left, c.right));
    ggml_tensor* fused = orvel::host_conv::glu_depthwise_1d(ctx, yv, tk, tb, norm, tc, tm, c.left, c.right);
    ggml_tensor* plain =
        orvel::host_conv::depthwise_1d(ctx, orvel::host_conv::glu(ctx, yv), tk, tb, norm, tc, tm, c.left, c.right);
    // Both are flagged before allocation so that the nodes computed for plain can't take over the
    // memory of fused.
    ggml_set_output(fused);
    ggml_set_output(plain);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, fused);
    ggml_build_forward_expand(gf, plain);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    set_values(ty, y), set_values(tk, k), set_values(tb, bias), set_values(tsc, scale), set_values(tsh, shift),
        set_values(tm, mask), set_values(tc, cache);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    GluRun r;
    r.fused.resize(static_cast<size_t>(ggml_nelements(fused)));
    r.plain.resize(static_cast<size_t>(ggml_nelements(plain)));
    ggml_backend_tensor_get(fused, r.fused.data(), 0, r.fused.size() * sizeof(float));
    ggml_backend_tensor_get(plain, r.plain.data(), 0, r.plain.size() * sizeof(float));
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return r;
}

TEST(HostConv, GatedDepthwiseMatchesDoublePrecision) {
    if (!orvel::host_conv::available()) GTEST_SKIP() << "processor without AVX2/FMA";
    // A kernel with right = 0 sees no later frame, and its cache stands in for the frames before
    // the first. In the last case the reach is 7 on each side over 3 frames, so every output sums
    // over all three and the rest of the 15 taps read zeros.
    const GluCase cases[] = {
        {"a block's width over several stretches, batch norm", 64, 150, 1, 4, 4, false, false, true, false, false},
        {"odd channels, layer norm, F16 kernel", 13, 70, 1, 2, 2, true, true, true, false, false},
        {"causal with a cache, a padded batch with its mask", 24, 67, 3, 4, 0, false, false, true, true, true},
        {"layer norm without bias, asymmetric, one frame per item", 8, 1, 2, 3, 1, true, false, false, true, false},
        {"fewer frames than the reach, rows of a wider tensor", 20, 3, 2, 7, 7, false, true, true, false, false, 5},
    };
    for (const GluCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(static_cast<uint32_t>(c.C * 131 + c.T));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        auto fill = [&](size_t n, bool f16, float scale = 1.0f) {
            std::vector<float> v(n);
            for (float& e : v) {
                // The scale is applied before the rounding to F16, so the reference uses the value
                // that the F16 tensor really stores.
                const float x = scale * nd(rng);
                e = f16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)) : x;
            }
            return v;
        };
        const int64_t K = c.left + c.right + 1, W = 2 * c.C + c.row_pad;
        const auto y = fill(static_cast<size_t>(W * c.T * c.B), false, 3.0f);
        const auto k = fill(static_cast<size_t>(K * c.C), c.f16);
        const auto bias = c.bias ? fill(static_cast<size_t>(c.C), false) : std::vector<float>{};
        auto scale = fill(static_cast<size_t>(c.C), false, 0.3f);
        // Centres the scales on 1 with a spread of 0.3, which keeps the normalized values in the
        // range where SiLU bends.
        for (float& e : scale) e += 1.0f;
        const auto shift = fill(static_cast<size_t>(c.C), false);
        const auto cache = c.cache ? fill(static_cast<size_t>(c.left * c.C * c.B), false) : std::vector<float>{};
        std::vector<float> mask;
        if (c.mask) {
            mask.assign(static_cast<size_t>(c.T * c.B), 1.0f);
            // Item b loses its last 5b frames: of 67 frames, item 1 keeps 62 and item 2 keeps 57.
            // In the case with one frame per item the start is -4, hence the t >= 0 guard, and the
            // only frame of item 1 is masked.
            for (int64_t b = 1; b < c.B; ++b)
                for (int64_t t = c.T - 5 * b; t < c.T; ++t)
                    if (t >= 0) mask[static_cast<size_t>(b * c.T + t)] = 0.0f;
        }
        std::vector<double> want(static_cast<size_t>(c.C * c.T * c.B));
        // Holds one frame across all channels. The layer norm needs the mean and variance of the
        // complete frame, so the sums for all channels must be finished before the first is
        // normalized.
        std::vector<double> row(static_cast<size_t>(c.C));
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t t = 0; t < c.T; ++t) {
                for (int64_t ch = 0; ch < c.C; ++ch) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < K; ++j) {
                        // Tap j = left falls on the current frame. With left = 4 and t = 2, tap 0
                        // gives i = -2, which reads cache slot 2, and tap 1 gives -1, which reads
                        // slot 3, the most recent cached frame.
                        const int64_t i = t + j - c.left;
                        double v = 0.0;
                        // Frames inside the input are gated and masked. Frames before the start
                        // come from the cache as they are, with neither gate nor mask, and count
                        // as 0 without a cache. Frames past the end are always 0.
                        if (i >= 0 && i < c.T) {
                            const float* yf = y.data() + (b * c.T + i) * W;
                            v = yf[ch] / (1.0 + std::exp(-static_cast<double>(yf[c.C + ch])));
                            if (c.mask) v *= mask[b * c.T + i];
                        } else if (i < 0 && c.cache) {
                            v = cache[(b * c.C + ch) * c.left + (c.left + i)];
                        }
                        acc += static_cast<double>(k[ch * K + j]) * v;
                    }
                    row[ch] = acc + (c.bias ? bias[ch] : 0.0);
                }
                double mean = 0.0, var = 0.0;
                for (double v : row) mean += v;
                mean /= static_cast<double>(c.C);
                for (double v : row) var += (v - mean) * (v - mean);
                var /= static_cast<double>(c.C);
                for (int64_t ch = 0; ch < c.C; ++ch) {
                    // In the batch norm form the statistics are already folded into scale and
                    // shift, so each channel stands alone and mean and var go unused. In the layer
                    // norm form 1e-5 keeps a frame of equal values finite: the fully masked frame
                    // without bias has variance 0 and comes out as the shift alone.
                    const double n = c.layer_norm ? (row[ch] - mean) / std::sqrt(var + 1e-5) * scale[ch] + shift[ch]
                                                  : row[ch] * scale[ch] + shift[ch];
                    // SiLU is n times the sigmoid of n, and it is applied after scale and shift.
                    want[(b * c.T + t) * c.C + ch] = n / (1.0 + std::exp(-n));
                }
            }
        std::vector<float> first;
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const GluRun got = run_glu(c, y, k, bias, scale, shift, mask, cache, threads);
            ASSERT_EQ(got.fused.size(), want.size());
            int bad = 0;
            // A NaN fails this negated comparison too and is counted as wrong.
            for (size_t e = 0; e < want.size(); ++e)
                if (!(std::fabs(got.fused[e] - want[e]) <= 2e-5 * (1.0 + std::fabs(want[e]))) && bad++ < 5)
                    ADD_FAILURE() << "element " << e << ": " << got.fused[e] << " vs " << want[e];
            EXPECT_EQ(bad, 0);
            // No tolerance here: the fused node must do the same arithmetic in the same order as
            // the two separate nodes.
            EXPECT_EQ(std::memcmp(got.fused.data(), got.plain.data(), want.size() * sizeof(float)), 0)
                << "differs from the plain node over the gated frames";
            if (first.empty())
                first = got.fused;
            else
                EXPECT_EQ(std::memcmp(first.data(), got.fused.data(), want.size() * sizeof(float)), 0)
                    << "moved with threads";
        }
    }
}

TEST(HostOps, OnlyGgmlsCpuBackendRunsThem) {
    // The name must match exactly. Lower-case "cpu" and the empty string are refused, and so is
    // "BLAS", although that backend computes on the processor as well. A null name gives false and
    // doesn't crash.
    EXPECT_TRUE(orvel::host_ops::runs_on_host("CPU"));
    for (const char* name : {"Metal", "Vulkan0", "CUDA0", "BLAS", "", "cpu"})
        EXPECT_FALSE(orvel::host_ops::runs_on_host(name)) << name;
    EXPECT_FALSE(orvel::host_ops::runs_on_host(nullptr));
}

} // namespace

// The log-softmax reductions of host-side sampling against double precision:
// lengths around the vector width and a whole vocabulary, suppressed (-inf),
// NaN and +inf entries left out, and rows with no finite value at all.
TEST(HostReduce, MaxAndSumOfExpOverFiniteValues) {
    struct Case {
        size_t n;
        int every; // a non-finite value at every this-th place (0: none)
        float spread;
    };
    // The lengths 7, 8 and 9 lie just below, at and just above a vector of 8, so the tail loop
    // runs alone, not at all, and for one value. In the last case each place holds a non-finite
    // value, which leaves nothing to reduce.
    const Case cases[] = {{1, 0, 1.0f}, {7, 3, 2.0f}, {8, 0, 5.0f}, {9, 4, 1.0f}, {51865, 7, 4.0f}, {1000, 1, 1.0f}};
    const float specials[] = {-INFINITY, NAN, INFINITY};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " values, every " << c.every);
        std::mt19937 rng(static_cast<uint32_t>(c.n));
        std::normal_distribution<float> nd(0.0f, c.spread);
        std::vector<float> x(c.n);
        // The check for every > 0 comes first because a modulo by 0 is undefined. With n = 9 and
        // every = 4, places 0, 4 and 8 get -inf, NaN and +inf in turn.
        for (size_t i = 0; i < c.n; ++i)
            x[i] = c.every > 0 && i % static_cast<size_t>(c.every) == 0 ? specials[i % 3] : nd(rng);
        bool any = false;
        // The flag, not the starting 0, decides whether a maximum exists. Without it a row of
        // negative values would wrongly report 0 as its maximum.
        float want_m = 0.0f;
        for (float v : x)
            if (std::isfinite(v) && (!any || v > want_m)) want_m = v, any = true;
        // The odd starting value shows whether max_finite writes to m. When it finds no finite
        // value it must return false and leave m as it was.
        float m = 123.0f;
        ASSERT_EQ(orvel::host_reduce::max_finite(x.data(), x.size(), m), any);
        if (!any) {
            EXPECT_EQ(m, 123.0f);
            // With nothing to add the sum is exactly 0, so a caller has to check the result of
            // max_finite before taking a logarithm.
            EXPECT_EQ(orvel::host_reduce::sum_exp_finite(x.data(), x.size(), 0.0f), 0.0);
            continue;
        }
        EXPECT_EQ(m, want_m);
        // Since m is the maximum, its own term is 1 and want is at least 1. The relative tolerance
        // below therefore never shrinks to nothing.
        double want = 0.0;
        for (float v : x)
            if (std::isfinite(v)) want += std::exp(static_cast<double>(v) - static_cast<double>(m));
        EXPECT_NEAR(orvel::host_reduce::sum_exp_finite(x.data(), x.size(), m), want, 1e-6 * want);
    }
}

// The greedy argmax that keeps the first of equal maxima, against the scan it
// stands for: ties inside one vector, across vectors and in the tail, NaN
// passed over (and kept at 0), +inf and -inf, zeros of both signs.
TEST(HostReduce, ArgmaxKeepsTheFirstOfEqualMaxima) {
    struct Case {
        const char* what;
        size_t n;
        // A plain function pointer is enough because the lambdas capture nothing. It runs after
        // the random fill and overwrites the places that matter to its case.
        void (*shape)(std::vector<float>&);
    };
    // In the 21-value case the tie spans index 3 in the first group of eight, 11 in the second and
    // 20 in the tail of five, and 3 must win. A kernel that merges its lanes without comparing
    // positions would fail one of these ties.
    const Case cases[] = {
        {"one value", 1, [](std::vector<float>&) {}},
        {"tie inside a vector", 8, [](std::vector<float>& x) { x[2] = x[5] = 9.0f; }},
        {"tie across vectors and the tail", 21, [](std::vector<float>& x) { x[3] = x[11] = x[20] = 9.0f; }},
        {"maximum in the tail only", 13, [](std::vector<float>& x) { x[12] = 9.0f; }},
        {"NaN first keeps 0", 40, [](std::vector<float>& x) { x[0] = NAN, x[17] = 9.0f; }},
        {"NaN elsewhere is passed over", 40,
         [](std::vector<float>& x) {
             // The NaNs land on 1, 4, 7 and so on, which leaves 0 and both planted maxima at 9 and
             // 30 untouched, so the answer is 9.
             for (size_t i = 1; i < x.size(); i += 3) x[i] = NAN;
             x[9] = x[30] = 9.0f;
         }},
        {"+inf wins, first of two", 33, [](std::vector<float>& x) { x[14] = x[15] = INFINITY; }},
        {"all -inf gives 0", 19, [](std::vector<float>& x) { std::fill(x.begin(), x.end(), -INFINITY); }},
        {"zeros of both signs tie", 16,
         [](std::vector<float>& x) {
             // The negative zero comes first and compares equal to the positive one, so index 4
             // must win. Ordering by bit pattern would pick 6.
             std::fill(x.begin(), x.end(), -1.0f);
             x[4] = -0.0f, x[6] = 0.0f;
         }},
        {"a whole vocabulary with suppressed entries", 51865,
         [](std::vector<float>& x) {
             for (size_t i = 0; i < x.size(); i += 7) x[i] = -INFINITY;
             // Written after the loop on purpose of order: 50001 is a multiple of 7 and was just
             // set to -inf, so the reverse order would destroy the tie.
             x[40000] = x[50001] = 30.0f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(static_cast<uint32_t>(c.n));
        std::normal_distribution<float> nd(0.0f, 2.0f);
        std::vector<float> x(c.n);
        for (float& v : x) v = nd(rng);
        c.shape(x);
        // The strict comparison keeps the earlier of two equal values. A comparison with NaN is
        // false, so a later NaN never replaces the best so far, and a NaN at index 0 is never
        // replaced itself.
        size_t want = 0;
        for (size_t i = 1; i < x.size(); ++i)
            if (x[i] > x[want]) want = i;
        EXPECT_EQ(orvel::host_reduce::argmax_first(x.data(), x.size()), want);
    }
    // An empty input gives 0 without reading the pointer. That 0 is no valid index, so a caller
    // must know the length isn't zero before using it.
    EXPECT_EQ(orvel::host_reduce::argmax_first(nullptr, 0), 0u);
}
