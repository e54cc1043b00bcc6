/*
 * Builds small ggml graphs around the host matrix products, runs them on the CPU backend with a
 * chosen thread count, and compares the result either with a double-precision sum within a
 * tolerance or, bit for bit, with another run that should give the same floats. Table-driven
 * helpers do most of this, one row per graph, while the later tests build their graphs inline. The
 * contexts hold tensor descriptions without data, so tensors need memory, from the graph allocator
 * or from a buffer made for the context, before values can be written. Random values come from
 * seeded generators, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"
#include "support/tensor_values.h"

namespace {

// One row of a test table for check. Rows are filled by position, so the order of the fields is
// part of each table: a new option belongs at the end with a default, or existing rows shift their
// values into the wrong fields.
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
    bool gelu = false;
    bool tanh = false;
    bool relu = false;
};

// The act argument the case asks for.
orvel::host_gemm::Act act_of(bool silu, bool gelu, bool tanh = false, bool relu = false) {
    // The flags are tried in the order relu, tanh, silu, gelu and the first one set wins. The
    // checks work out the expected value flag by flag in an order of their own, so a row should
    // set at most one of them.
    if (relu) return orvel::host_gemm::Act::Relu;
    if (tanh) return orvel::host_gemm::Act::Tanh;
    return silu ? orvel::host_gemm::Act::Silu : gelu ? orvel::host_gemm::Act::Gelu : orvel::host_gemm::Act::None;
}

// The packed product through a real graph on the CPU backend against a
// double-precision sum over the same (F16-rounded) weights.
void check(const Case& c) {
    SCOPED_TRACE(c.what);
    ggml_init_params ip{};
    // The megabyte holds tensor descriptions and the graph, not values: no_alloc leaves each
    // tensor without data until an allocator places it.
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // In ggml ne[0] is the length of a row, so the weight is M rows of K values and the activation
    // N rows of K. The product then has ne[0] = M and ne[1] = N: one run of M sums per activation
    // row.
    ggml_tensor* a = ggml_new_tensor_3d(ctx, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.K, c.M, c.a2);
    ggml_tensor* bs = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.K + c.b_pad, c.N, c.b2, c.b3);
    // Marking a tensor as an input makes the graph allocator place it at the start, apart from the
    // other inputs. That is needed because all inputs are written before the compute begins.
    ggml_set_input(a);
    ggml_set_input(bs);
    // The view keeps K values of each row but the strides of the wider tensor. With K = 40 and
    // b_pad = 3 a row starts 43 floats, or 172 bytes, after the one before it, so a kernel that
    // assumed packed rows would read the wrong values from the second row on.
    ggml_tensor* b = ggml_view_4d(ctx, bs, c.K, c.N, c.b2, c.b3, bs->nb[1], bs->nb[2], bs->nb[3], 0);
    ggml_tensor* bias = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.M) : nullptr;
    if (bias != nullptr) ggml_set_input(bias);
    // A row is meant for the packed product, so operands that it would leave to ggml fail here
    // rather than testing ggml's kernel by accident.
    ASSERT_TRUE(orvel::host_gemm::takes(a, b));
    ggml_tensor* res = nullptr;
    ggml_tensor* y = nullptr;
    // A residual takes precedence over the activation flags: linear_residual has no activation
    // argument, and the expected value below scales the raw sum. A row with a residual therefore
    // leaves those flags off.
    if (c.residual_scale != 0.0f) {
        res = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.M, c.N, c.b2, c.b3);
        ggml_set_input(res);
        y = orvel::host_gemm::linear_residual(ctx, a, b, bias, c.residual_scale, res, true);
    } else if (c.bias || c.silu || c.gelu || c.tanh || c.relu) {
        y = orvel::host_gemm::linear(ctx, a, b, bias, true, act_of(c.silu, c.gelu, c.tanh, c.relu));
    } else {
        y = orvel::host_gemm::mul_mat(ctx, a, b, true);
    }
    // The packed product shows up as a custom node, while a fallback is ggml's own MUL_MAT.
    // Without this test a fallback could give correct sums and hide that the packed kernels never
    // ran.
    ASSERT_EQ(y->op, GGML_OP_CUSTOM);
    ASSERT_EQ(y->ne[0], c.M);
    ASSERT_EQ(y->ne[1], c.N);
    ASSERT_EQ(y->ne[2], c.b2);
    ASSERT_EQ(y->ne[3], c.b3);
    // An output keeps its memory until the allocator is freed, so the values can still be read
    // after the compute.
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, c.threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // The tensors get their addresses here, so the calls that write or read values have to come
    // after this line.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));

    // The seed depends on the sizes alone: 32 x 12 with K = 16 gives 32 * 131 + 12 * 7 + 16 =
    // 4292. Rows that differ just in threads, such as the two with 600 x 31 x 300, start from the
    // same weights and activations.
    std::mt19937 rng(static_cast<uint32_t>(c.M * 131 + c.N * 7 + c.K));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const size_t na = static_cast<size_t>(c.K * c.M * c.a2);
    std::vector<float> av(na);
    for (float& v : av) v = nd(rng);
    if (c.f16) {
        std::vector<ggml_fp16_t> h(na);
        for (size_t i = 0; i < na; ++i) {
            h[i] = ggml_fp32_to_fp16(av[i]);
            // The float copy is replaced by what the half-precision weight really holds. Rounding
            // to F16 can move a value by up to about 5e-4 of itself, far above the 1e-6 tolerance,
            // so a reference made from the unrounded floats would fail a correct product.
            av[i] = ggml_fp16_to_fp32(h[i]);
        }
        ggml_backend_tensor_set(a, h.data(), 0, na * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(a, av.data(), 0, na * sizeof(float));
    }
    // The padding gets random values too, as the buffer covers the whole wider tensor. Reading
    // padding as data therefore changes the sums instead of adding zeros.
    std::vector<float> bv(static_cast<size_t>(ggml_nelements(bs)));
    for (float& v : bv) v = nd(rng);
    ggml_backend_tensor_set(bs, bv.data(), 0, bv.size() * sizeof(float));
    // Stays zero when the case has no bias, so the reference sum can start from it in either case.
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
    // Runs the graph with the thread count set above. The inputs may be overwritten during the
    // run, which is why the reference reads the host copies av, bv, biasv and resv and not the
    // tensors.
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));

    const int64_t ldb = c.K + c.b_pad;
    // Counts the values out of tolerance over all batch matrices. The first five are reported one
    // by one and the rest only add to the count.
    int bad = 0;
    for (int64_t i3 = 0; i3 < c.b3; ++i3)
        for (int64_t i2 = 0; i2 < c.b2; ++i2) {
            // Each weight matrix serves b2 / a2 consecutive batch matrices, and the outer batch
            // does not change the choice. With a2 = 2 and b2 = 6 the quotient is 3, so batch
            // matrices 0 to 2 use weight 0 and 3 to 5 use weight 1.
            const float* am = av.data() + (i2 / (c.b2 / c.a2)) * c.K * c.M;
            const float* bm = bv.data() + (i3 * c.b2 + i2) * ldb * c.N;
            const float* om = out.data() + (i3 * c.b2 + i2) * c.M * c.N;
            for (int64_t n = 0; n < c.N; ++n)
                for (int64_t m = 0; m < c.M; ++m) {
                    // mag adds up the absolute values of the terms. Float rounding grows with the
                    // size of the terms and not with that of the result: 5 and -5 sum to 0, yet
                    // mag is 10 and the tolerance 1e-5.
                    double sum = biasv[static_cast<size_t>(m)], mag = std::fabs(sum);
                    for (int64_t k = 0; k < c.K; ++k) {
                        sum += static_cast<double>(am[m * c.K + k]) * bm[n * ldb + k];
                        mag += std::fabs(static_cast<double>(am[m * c.K + k]) * bm[n * ldb + k]);
                    }
                    // The constant keeps the tolerance above zero where the terms are all zero.
                    double want = sum, tol = 1e-6 * mag + 1e-30;
                    if (c.silu) {
                        // SiLU is x times the logistic function of x: a sum of 2 gives 2 / (1 +
                        // 0.1353), about 1.7616. The added tolerance is relative to that result
                        // and leaves room for a kernel that approximates the exponential.
                        want = sum / (1.0 + std::exp(-sum));
                        tol += 2e-6 * std::fabs(want);
                    }
                    // GELU is x times the normal distribution function, written with erfc of the
                    // negated argument. That form keeps its digits for large negative sums, where
                    // 1 + erf would cancel to almost nothing.
                    if (c.gelu) {
                        // The exact GELU; its slope stays below 1.13.
                        want = 0.5 * sum * std::erfc(-sum / std::sqrt(2.0));
                        tol = 1.13 * tol + 2e-6 * std::fabs(want);
                    }
                    if (c.tanh) {
                        want = std::tanh(sum); // slope at most 1
                        tol += 2e-7 * std::fabs(want);
                    }
                    if (c.relu) want = sum > 0.0 ? sum : 0.0; // slope at most 1
                    // Replaces the value and reworks the tolerance found so far. The product's
                    // error shrinks or grows with the scale, so 0.5 halves it, and the residual
                    // adds rounding in proportion to its own size.
                    if (res != nullptr) {
                        // Residual and output share one layout: matrix after matrix, in each one
                        // column after another, and M values per column.
                        const double r = resv[static_cast<size_t>((i3 * c.b2 + i2) * c.M * c.N + n * c.M + m)];
                        want = r + c.residual_scale * sum;
                        tol = std::fabs(c.residual_scale) * tol + 1e-6 * std::fabs(r);
                    }
                    const double got = om[n * c.M + m];
                    // The count goes up for each miss, because bad++ is evaluated once the
                    // difference is over the tolerance, while the comparison with 5 just limits
                    // the messages.
                    if (std::fabs(got - want) > tol && bad++ < 5)
                        ADD_FAILURE() << "batch " << i2 << "," << i3 << " m " << m << " n " << n << ": " << got
                                      << " vs " << want;
                }
        }
    EXPECT_EQ(bad, 0);
    // The allocator owns the memory of the tensors, so it is freed once the values have been
    // copied out, and before the backend that it allocated from.
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// Walks the float and half-precision kernels through shapes chosen to reach the different ways of
// splitting and packing the work, each row checked against the reference sum.
TEST(HostGemm, MatchesPlainProduct) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    // The packed product works on panels of 16 rows and groups of six columns. In the first row 32
    // x 12 gives two whole panels and two whole groups, while 17 x 9 in the second leaves one row
    // and three columns over, so the partial tiles run. Trailing fields left out of a row take
    // their defaults.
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
        {"bias and GELU, two inner blocks", 21, 14, 300, 1, 1, 1, true, 3, 0, true, false, 0.0f, true},
        {"GELU without bias, a batch", 40, 9, 16, 1, 2, 1, false, 2, 0, false, false, 0.0f, true},
        {"tanh, F16, a long inner dimension", 24, 11, 127, 1, 1, 1, true, 3, 0, false, false, 0.0f, false, true},
        {"bias and tanh", 33, 17, 40, 1, 1, 1, false, 2, 0, true, false, 0.0f, false, true},
        {"residual plus half the product with bias", 19, 13, 260, 1, 1, 1, true, 4, 0, true, false, 0.5f},
        {"residual plus the product, batch", 16, 8, 12, 1, 2, 1, false, 2, 0, false, false, 1.0f},
        // Enough panels per thread that the activations are packed, and the
        // same product split so finely that they are read in place.
        {"many panels, activations packed, bias", 600, 31, 300, 1, 1, 1, true, 1, 0, true},
        {"many panels, activations read in place, residual", 600, 31, 300, 1, 1, 1, true, 8, 0, false, false, 0.5f},
        // Few panels over more activations than L2 keeps: one thread packs
        // them for its panels, several take jobs of grouped panels over
        // fewer columns, each packing its own.
        {"few panels, many columns, packed on one thread, GELU", 40, 400, 700, 1, 1, 1, true, 1, 0, true, false,
         0.0f, true},
        {"few panels, many columns, grouped panels per job", 70, 400, 1100, 1, 1, 1, false, 2, 0, true},
        {"few panels, many columns, grouped panels per job, a batch, residual", 56, 200, 1100, 1, 2, 1, true, 5, 1,
         false, false, 0.5f},
        // Columns no thread packs: each block of panels runs all of its
        // inner blocks in turn, over one block of columns after another.
        {"two panels read in place over two blocks of columns, three inner blocks, bias", 30, 1100, 600, 1, 1, 1,
         true, 1, 0, true},
        {"blocks of panels over columns packed before the product, three inner blocks, SiLU", 600, 150, 600, 1, 1,
         1, false, 1, 0, true, true},
    };
    // A failed ASSERT inside check leaves check and not this loop, so the remaining cases still
    // run, and the trace set there names the failing one.
    for (const Case& c : cases) check(c);
}

// Q8_0 weights from random values, the way a model file holds them.
std::vector<uint8_t> q8_weights(const std::vector<float>& w, int64_t K) {
    // The vector holds whole rows of K values, and K has to be a multiple of 32, the number of
    // values in a Q8_0 block.
    const int64_t rows = static_cast<int64_t>(w.size()) / K;
    // A block stores 32 int8 values and a 16-bit scale, 34 bytes in all. A row of K = 96 is three
    // blocks and takes 102 bytes, so byte offsets into q are counted in row sizes and not in K.
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, K) * static_cast<size_t>(rows));
    // The null argument is the optional importance matrix, which this quantizer call is given none
    // of. Rows are quantized on their own, so a row's blocks do not depend on its neighbours.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), q.data(), 0, rows, K, nullptr);
    return q;
}

// Rows of K values through Q8_0 and back: `cpu` quantizes as ggml's CPU
// backend quantizes a product's activations, else as its model writer does.
std::vector<float> q8_round_trip(const std::vector<float>& v, int64_t K, bool cpu) {
    const int64_t rows = static_cast<int64_t>(v.size()) / K;
    const size_t row_bytes = ggml_row_size(GGML_TYPE_Q8_0, K);
    std::vector<uint8_t> q(row_bytes * static_cast<size_t>(rows));
    std::vector<float> out(v.size());
    for (int64_t r = 0; r < rows; ++r) {
        // The two quantizers may round a value halfway between two integers differently, to the
        // even one or away from zero: 2.5 can become 2 or 3. The reference has to use the same
        // quantizer as the operand it stands for, hence the choice.
        if (cpu)
            ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(v.data() + r * K, q.data() + r * row_bytes, K);
        else
            ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data() + r * K, q.data() + r * row_bytes, 0, 1, K, nullptr);
        // Turns the blocks back into floats, each int8 times its block's scale. The output is what
        // the int8 product really multiplies, so quantization error drops out of the comparison
        // and just the arithmetic is measured.
        ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data() + r * row_bytes, out.data() + r * K, K);
    }
    return out;
}

// A row for check_q8. The order differs from Case: there is no f16 field, so threads comes right
// after b3, and portable sits before bias. A row copied from a table of the other type would
// compile in places but mean something else. K has to be a multiple of 32.
struct Q8Case {
    const char* what;
    int64_t M, N, K;
    int64_t a2, b2, b3;
    int threads;
    int64_t b_pad;
    // Calls the plain C++ kernels directly through linear_q8_portable. The tests also use this
    // flag to decide which rows can run on a processor without the vector kernels.
    bool portable = false;
    bool bias = false;
    bool silu = false;
    float residual_scale = 0.0f; // 0: no residual
    // Activations whose scaled values fall halfway between integers, where
    // the quantizer's rounding shows.
    bool ties = false;
    bool gelu = false;
    bool tanh = false;
    bool relu = false;
};

// The int8 product through a real graph on the CPU backend against a
// double-precision sum over the dequantized weights and activations
// quantized as ggml's CPU backend quantizes them; ggml's own Q8_0 product
// of the same graph is held to the same sum, so the two agree to rounding.
void check_q8(const Q8Case& c) {
    SCOPED_TRACE(c.what);
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // Creating a Q8_0 tensor needs K to divide into blocks of 32. The activation below stays in
    // F32, since quantizing it is part of the work of the product under test.
    ggml_tensor* a = ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, c.K, c.M, c.a2);
    ggml_tensor* bs = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.K + c.b_pad, c.N, c.b2, c.b3);
    ggml_set_input(a);
    ggml_set_input(bs);
    ggml_tensor* b = ggml_view_4d(ctx, bs, c.K, c.N, c.b2, c.b3, bs->nb[1], bs->nb[2], bs->nb[3], 0);
    ggml_tensor* bias = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.M) : nullptr;
    if (bias != nullptr) ggml_set_input(bias);
    ASSERT_TRUE(orvel::host_gemm::takes(a, b));
    ggml_tensor* res = nullptr;
    if (c.residual_scale != 0.0f) {
        res = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.M, c.N, c.b2, c.b3);
        ggml_set_input(res);
    }
    const orvel::host_gemm::Act act = act_of(c.silu, c.gelu, c.tanh, c.relu);
    ggml_tensor* y = nullptr;
    // The portable entry point takes bias, activation, scale and residual in one call. The others
    // are separate functions, so the branches choose the one that fits the row, with the residual
    // again ahead of the activation.
    if (c.portable)
        y = orvel::host_gemm::linear_q8_portable(ctx, a, b, bias, act, c.residual_scale, res);
    else if (res != nullptr)
        y = orvel::host_gemm::linear_residual(ctx, a, b, bias, c.residual_scale, res, true);
    else if (c.bias || c.silu || c.gelu || c.tanh || c.relu)
        y = orvel::host_gemm::linear(ctx, a, b, bias, true, act);
    else
        y = orvel::host_gemm::mul_mat(ctx, a, b, true);
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(y->op, GGML_OP_CUSTOM);
    ASSERT_EQ(y->ne[0], c.M);
    ASSERT_EQ(y->ne[1], c.N);
    ASSERT_EQ(y->ne[2], c.b2);
    ASSERT_EQ(y->ne[3], c.b3);
    // ggml's own product over the same two operands, without bias, activation or residual. Holding
    // it to the plain dot product tests the reference itself: if both products miss, the model of
    // the quantization is wrong and not the kernel.
    ggml_tensor* theirs = ggml_mul_mat(ctx, a, b);
    // Both results are read after the compute. Unless both are outputs, the allocator could place
    // the later node in the memory of the earlier one.
    ggml_set_output(y);
    ggml_set_output(theirs);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    // Two expansions into one graph: neither product depends on the other, so the first would not
    // bring the second in.
    ggml_build_forward_expand(gf, y);
    ggml_build_forward_expand(gf, theirs);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, c.threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));

    std::mt19937 rng(static_cast<uint32_t>(c.M * 131 + c.N * 7 + c.K));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> av(static_cast<size_t>(c.K * c.M * c.a2));
    for (float& v : av) v = nd(rng);
    const std::vector<uint8_t> aq = q8_weights(av, c.K);
    ggml_backend_tensor_set(a, aq.data(), 0, aq.size());
    // Quantizes the same floats again, as a model file would hold them, and expands them. These
    // values equal the blocks uploaded above, so the reference multiplies the very weights that
    // the kernel sees.
    const std::vector<float> adq = q8_round_trip(av, c.K, false);
    const int64_t ldb = c.K + c.b_pad;
    std::vector<float> bv(static_cast<size_t>(ggml_nelements(bs)));
    // With 0.5 added the draws run from -125.5 to 125.5, so the 127 at the start of a block stays
    // its largest magnitude and the scale is 127 / 127 = 1. The halves then reach the rounding
    // step unchanged.
    std::uniform_int_distribution<int> halves(-126, 125);
    for (size_t i = 0; i < bv.size(); ++i) {
        // Ties: each block's first value 127 makes the scale 1, the others
        // are odd halves.
        if (c.ties) bv[i] = (i % static_cast<size_t>(ldb)) % 32 == 0 ? 127.0f : static_cast<float>(halves(rng)) + 0.5f;
        else bv[i] = nd(rng);
    }
    ggml_backend_tensor_set(bs, bv.data(), 0, bv.size() * sizeof(float));
    // The activation rows without their padding, as ggml's CPU backend
    // quantizes them for its own product.
    const int64_t cols = c.N * c.b2 * c.b3;
    std::vector<float> bdense(static_cast<size_t>(cols * c.K));
    // Row j moves from j * ldb to j * K. With K = 128 and three floats of padding the second row
    // is read at 131 and written at 128. Quantizing the padded rows as they lie would shift the
    // block borders from the second row on.
    for (int64_t j = 0; j < cols; ++j) std::copy_n(bv.begin() + j * ldb, c.K, bdense.begin() + j * c.K);
    const std::vector<float> bdq = q8_round_trip(bdense, c.K, true);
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
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y))), ggml_out(out.size());
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ggml_backend_tensor_get(theirs, ggml_out.data(), 0, ggml_out.size() * sizeof(float));

    int bad = 0, bad_ggml = 0;
    for (int64_t i3 = 0; i3 < c.b3; ++i3)
        for (int64_t i2 = 0; i2 < c.b2; ++i2) {
            const int64_t mat = i3 * c.b2 + i2;
            const float* am = adq.data() + (i2 / (c.b2 / c.a2)) * c.K * c.M;
            // The dequantized activations are dense, so this steps by K, unlike the reference in
            // check, which reads the padded buffer and steps by ldb.
            const float* bm = bdq.data() + mat * c.K * c.N;
            for (int64_t n = 0; n < c.N; ++n)
                for (int64_t m = 0; m < c.M; ++m) {
                    // The plain dot product is kept apart from the bias because ggml's result is
                    // compared with it alone. Bias, activation and residual come in afterwards for
                    // the other product.
                    double dot = 0.0, mag = 0.0;
                    for (int64_t k = 0; k < c.K; ++k) {
                        const double t = static_cast<double>(am[m * c.K + k]) * bm[n * c.K + k];
                        dot += t;
                        mag += std::fabs(t);
                    }
                    const size_t at = static_cast<size_t>(mat * c.M * c.N + n * c.M + m);
                    const double tol_dot = 1e-6 * mag + 1e-30;
                    // ggml's product is allowed twice the tolerance and at most three messages. It
                    // has its own counter, so a failure says which of the two products left the
                    // reference.
                    if (std::fabs(ggml_out[at] - dot) > 2.0 * tol_dot && bad_ggml++ < 3)
                        ADD_FAILURE() << "ggml's product, m " << m << " n " << n << ": " << ggml_out[at] << " vs "
                                      << dot;
                    const double sum = dot + biasv[static_cast<size_t>(m)];
                    // mag covers the products and not the bias, so the bias brings its own share
                    // of the tolerance. From here the value and its tolerance go through
                    // activation and residual in the same steps as in check.
                    double want = sum, tol = tol_dot + 1e-6 * std::fabs(biasv[static_cast<size_t>(m)]);
                    if (c.silu) {
                        want = sum / (1.0 + std::exp(-sum));
                        tol += 2e-6 * std::fabs(want);
                    }
                    if (c.gelu) {
                        want = 0.5 * sum * std::erfc(-sum / std::sqrt(2.0)); // slope below 1.13
                        tol = 1.13 * tol + 2e-6 * std::fabs(want);
                    }
                    if (c.tanh) {
                        want = std::tanh(sum); // slope at most 1
                        tol += 2e-7 * std::fabs(want);
                    }
                    if (c.relu) want = sum > 0.0 ? sum : 0.0; // slope at most 1
                    if (res != nullptr) {
                        const double r = resv[at];
                        want = r + c.residual_scale * sum;
                        tol = std::fabs(c.residual_scale) * tol + 1e-6 * std::fabs(r);
                    }
                    if (std::fabs(out[at] - want) > tol && bad++ < 5)
                        ADD_FAILURE() << "batch " << i2 << "," << i3 << " m " << m << " n " << n << ": " << out[at]
                                      << " vs " << want;
                }
        }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(bad_ggml, 0);
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// Runs the int8 product in its vector and portable forms. Unlike the float tests it does not skip
// as a whole without the vector kernels, since the portable rows run on any processor.
TEST(HostGemm, Q8MatchesTheProductOfItsQuantizedOperands) {
    const bool simd = orvel::host_gemm::available();
    // The inner dimensions are whole numbers of 32-value blocks: 96 is three, 1056 is 33 and 1088
    // is 34. The position after b_pad is portable, so the rows with bias and no portable kernel
    // carry an explicit false before the true.
    const Q8Case cases[] = {
        {"one block, whole tiles", 16, 8, 32, 1, 1, 1, 1, 0},
        {"odd rows and columns, uneven thread shares", 19, 11, 96, 1, 1, 1, 3, 0},
        {"inner dimension past one packed chunk", 24, 9, 1056, 1, 1, 1, 2, 0},
        {"columns past the chunks of many threads", 40, 250, 64, 1, 1, 1, 7, 0},
        {"columns in chunks that keep their activations in L2, bias", 40, 300, 1056, 1, 1, 1, 3, 0, false, true},
        {"heads: one weight per batch matrix", 32, 12, 64, 4, 4, 1, 5, 0},
        {"weights shared by batch matrices and an outer batch", 20, 10, 32, 2, 6, 2, 3, 0},
        {"strided activation rows", 48, 20, 128, 1, 1, 1, 2, 3},
        {"more threads than work", 5, 8, 32, 1, 1, 1, 8, 0},
        {"one row", 1, 8, 32, 1, 1, 1, 2, 0},
        {"activations on rounding ties", 24, 9, 96, 1, 1, 1, 2, 0, false, false, false, 0.0f, true},
        {"bias, rows past the last panel, two chunks", 37, 19, 1088, 1, 1, 1, 3, 0, false, true},
        {"bias and SiLU", 21, 14, 320, 1, 1, 1, 3, 0, false, true, true},
        {"SiLU without bias", 16, 9, 64, 1, 1, 1, 1, 0, false, false, true},
        {"bias and GELU, rows past the last panel, two chunks", 37, 19, 1088, 1, 1, 1, 3, 0, false, true, false, 0.0f,
         false, true},
        {"tanh without bias, a batch", 16, 9, 64, 1, 2, 1, 2, 0, false, false, false, 0.0f, false, false, true},
        {"residual plus half the product with bias, two chunks", 19, 13, 1056, 1, 1, 1, 4, 0, false, true, false,
         0.5f},
        {"residual plus the product, batch", 16, 8, 64, 1, 2, 1, 2, 0, false, false, false, 1.0f},
        // Jobs of several panels that share each activation tile: groups
        // with a short last one, the last panel part rows, three inner blocks.
        {"panels grouped per job, bias, three inner blocks", 200, 23, 1056, 1, 1, 1, 1, 0, false, true},
        {"panels grouped per job on three threads, residual", 200, 23, 1056, 1, 1, 1, 3, 0, false, false, false,
         0.5f},
        {"portable: odd sizes, strided rows", 19, 11, 96, 1, 1, 1, 3, 2, true},
        {"portable: batch and outer batch", 20, 10, 64, 2, 4, 2, 2, 0, true},
        {"portable: activations on rounding ties", 24, 9, 96, 1, 1, 1, 2, 0, true, false, false, 0.0f, true},
        {"portable: bias and SiLU", 21, 14, 320, 1, 1, 1, 3, 0, true, true, true},
        {"portable: residual with bias", 19, 13, 128, 1, 1, 1, 2, 0, true, true, false, 0.5f},
    };
    for (const Q8Case& c : cases) {
        // Without AVX2 every int8 product is the portable one.
        if (!c.portable && !simd) continue;
        check_q8(c);
    }
}

// A block holding a NaN or an infinity quantizes to values at the ends of
// the int8 range (NaN becomes -128); the packed kernels must still give the
// exact block sums the portable ones give, not wrapped or saturated ones.
TEST(HostGemm, Q8NonFiniteActivationsGiveThePortableSums) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    // K = 96 gives three blocks per column: values 0 to 31, 32 to 63 and 64 to 95. The special
    // values below are spread over these, so each block position holds one in some column.
    const int64_t M = 24, N = 12, K = 96;
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, K, M);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
    ggml_set_input(a);
    ggml_set_input(b);
    ASSERT_TRUE(orvel::host_gemm::takes(a, b));
    // The same operands go through both kernels in one graph. A double-precision reference would
    // not help here, since the point is how a spoiled block quantizes and sums, so the portable
    // result is the measure.
    ggml_tensor* packed = orvel::host_gemm::mul_mat(ctx, a, b, true);
    ggml_tensor* portable =
        orvel::host_gemm::linear_q8_portable(ctx, a, b, nullptr, orvel::host_gemm::Act::None, 0.0f, nullptr);
    ASSERT_NE(packed, nullptr);
    ASSERT_NE(portable, nullptr);
    ggml_set_output(packed);
    ggml_set_output(portable);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, packed);
    ggml_build_forward_expand(gf, portable);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));

    // Weights with negative values at -127, the case the sign trick wrapped.
    std::vector<float> av(static_cast<size_t>(K * M));
    // The other values lie between -0.5 and 1.0, so -1 has the largest magnitude in a block. The
    // scale becomes 1/127 and -1 quantizes to -127. As one value in three is -1, each block holds
    // several of them.
    for (size_t i = 0; i < av.size(); ++i) av[i] = (i % 3 == 0) ? -1.0f : 0.25f * static_cast<float>(i % 7) - 0.5f;
    const std::vector<uint8_t> aq = q8_weights(av, K);
    ggml_backend_tensor_set(a, aq.data(), 0, aq.size());
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> bv(static_cast<size_t>(K * N));
    // The ordinary values run from -0.6 to 0.65, small enough that nothing but the planted values
    // makes a block unusual. Columns 4 to 11 stay finite throughout and show that a spoiled column
    // does not leak into its neighbours.
    for (size_t i = 0; i < bv.size(); ++i) bv[i] = 0.125f * static_cast<float>(i % 11) - 0.6f;
    bv[3] = nan;              // column 0, first block
    bv[K + 40] = inf;         // column 1, second block
    bv[2 * K + 70] = -inf;    // column 2, third block
    bv[3 * K + 1] = nan;      // column 3: NaN and infinity in one block
    bv[3 * K + 2] = inf;
    ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(M * N)), want(got.size());
    ggml_backend_tensor_get(packed, got.data(), 0, got.size() * sizeof(float));
    ggml_backend_tensor_get(portable, want.data(), 0, want.size() * sizeof(float));
    for (size_t i = 0; i < got.size(); ++i) {
        // Names the failing index on each message: column i / 24 and row i % 24, so 30 is row 6 of
        // column 1.
        SCOPED_TRACE(i);
        // The two kernels round their block sums' scaling apart (FMA or
        // not); a wrapped or saturated sum is off by far more.
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i]));
        else if (std::isinf(want[i]))
            EXPECT_EQ(got[i], want[i]);
        else
            EXPECT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::fabs(want[i])));
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// Counts the nodes whose result type is I8, which is how the node that quantizes an activation
// shows up in a graph. The count holds for graphs where no other node yields that type, as here,
// where the weights are Q8_0 and the sums F32.
int count_quantizers(ggml_cgraph* gf) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) n += ggml_graph_node(gf, i)->type == GGML_TYPE_I8;
    return n;
}

// Products that read one activation quantize it once. A graph built in the
// same context after an earlier one was given memory (and that memory freed)
// must quantize anew rather than read the earlier graph's blocks.
TEST(HostGemm, Q8ProductsOfOneActivationShareItsBlocks) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    const int64_t M = 40, N = 19, K = 160;
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* a1 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, K, M);
    ggml_tensor* a2 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, K, M);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, M);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    // Gives memory to the tensors that exist in the context at this moment, so it runs before any
    // product is built. The inputs then live in a buffer of their own and keep their values while
    // graph memory comes and goes.
    ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(inputs, nullptr);
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (ggml_tensor* a : {a1, a2}) {
        std::vector<float> av(static_cast<size_t>(K * M));
        for (float& v : av) v = nd(rng);
        const std::vector<uint8_t> aq = q8_weights(av, K);
        ggml_backend_tensor_set(a, aq.data(), 0, aq.size());
    }
    std::vector<float> bv(static_cast<size_t>(M)), xv(static_cast<size_t>(K * N));
    for (float& v : bv) v = nd(rng);
    for (float& v : xv) v = nd(rng);
    ggml_backend_tensor_set(bias, bv.data(), 0, bv.size() * sizeof(float));
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    // Allocates a graph, runs it, copies one result out and frees the memory again. The tensors of
    // that graph still exist afterwards but their data is gone, so the copy has to be made before
    // the free.
    const auto compute = [&](ggml_cgraph* gf, ggml_tensor* y) {
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
        EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        std::vector<float> out(static_cast<size_t>(M * N));
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
        ggml_gallocr_free(ga);
        return out;
    };
    using orvel::host_gemm::Act;
    // Alone in a first graph, whose memory is freed once computed: the sums
    // the same product must give in the next graph.
    ggml_cgraph* g0 = ggml_new_graph(ctx);
    // Uses a2, bias and SiLU, exactly like y2 in the next graph, so the two results can be
    // compared value for value.
    ggml_tensor* y0 = orvel::host_gemm::linear(ctx, a2, x, bias, true, Act::Silu);
    ggml_set_output(y0);
    ggml_build_forward_expand(g0, y0);
    const std::vector<float> want = compute(g0, y0);

    ggml_cgraph* g1 = ggml_new_graph(ctx);
    // Three products over two weights, all reading x. y1 is also the residual of y3, so expanding
    // y3 brings y1 into the graph before it.
    ggml_tensor* y1 = orvel::host_gemm::mul_mat(ctx, a1, x, true);
    ggml_tensor* y2 = orvel::host_gemm::linear(ctx, a2, x, bias, true, Act::Silu);
    ggml_tensor* y3 = orvel::host_gemm::linear_residual(ctx, a1, x, nullptr, 0.5f, y1, true);
    // y2 is the one result that is read. Without the flag its memory could go to another node.
    ggml_set_output(y2);
    ggml_build_forward_expand(g1, y3);
    ggml_build_forward_expand(g1, y2);
    // Expects one quantizing node for the three products. A higher count would mean that they do
    // not share it, and zero would mean that the graph relies on the blocks of g0, whose memory
    // has been freed.
    EXPECT_EQ(count_quantizers(g1), 1);
    const std::vector<float> got = compute(g1, y2);
    // Exact equality is fair here because the operands and the product are the same as in the
    // first graph. Reading blocks from freed memory would show as different sums.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    ggml_free(ctx);
    ggml_backend_buffer_free(inputs);
    ggml_backend_free(cpu);
}

// One weight and a set of activation columns; a layout takes `n` columns
// per batch matrix, `b2` matrices, starting at column `first`.
struct Columns {
    int64_t M = 0, K = 0;
    bool f16 = false;
    bool bias = false, silu = false;
    float residual_scale = 0.0f; // 0: none
    bool q8 = false, portable = false; // Q8_0 weights (wq), on the int8 product's portable kernels
    bool gelu = false;
    std::vector<uint8_t> wq;
    std::vector<ggml_fp16_t> wh;
    std::vector<float> w, x, biasv, resid; // x: columns of K, resid: columns of M
};

// Takes n * b2 consecutive columns from the shared ones. The layout with first = 7, n = 20 and b2
// = 2 covers columns 7 to 26 in its first matrix and 27 to 46 in its second. The range has to stay
// within the columns that the case holds.
struct Layout {
    const char* what;
    int64_t first, n, b2;
    int threads;
    int64_t b_pad;
};

// The product's columns for one layout, in the order of the shared columns.
std::vector<float> product_columns(const Columns& c, const Layout& l) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // q8 is asked before f16, and the upload further down asks in the same order, so the tensor
    // type and the copied bytes always agree.
    ggml_tensor* a =
        ggml_new_tensor_2d(ctx, c.q8 ? GGML_TYPE_Q8_0 : c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.K, c.M);
    ggml_tensor* bs = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K + l.b_pad, l.n, l.b2);
    ggml_tensor* b = ggml_view_3d(ctx, bs, c.K, l.n, l.b2, bs->nb[1], bs->nb[2], 0);
    ggml_tensor* bias = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.M) : nullptr;
    ggml_tensor* res = c.residual_scale != 0.0f ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.M, l.n, l.b2) : nullptr;
    // bias and res are null when the case has none, so the loop passes over them.
    for (ggml_tensor* t : {a, bs, bias, res})
        if (t != nullptr) ggml_set_input(t);
    ggml_tensor* y = nullptr;
    const orvel::host_gemm::Act act = act_of(c.silu, c.gelu);
    if (c.portable)
        y = orvel::host_gemm::linear_q8_portable(ctx, a, b, bias, act, c.residual_scale, res);
    else if (res != nullptr)
        y = orvel::host_gemm::linear_residual(ctx, a, b, bias, c.residual_scale, res, true);
    else
        y = orvel::host_gemm::linear(ctx, a, b, bias, true, act);
    // A function that returns a value cannot use the ASSERT macros, which return nothing. It
    // records a failure and hands back an empty vector, which the callers catch by checking the
    // size.
    if (y == nullptr) {
        ADD_FAILURE() << "no product";
        ggml_free(ctx);
        return {};
    }
    EXPECT_EQ(y->op, GGML_OP_CUSTOM);
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, l.threads);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    std::vector<float> out;
    // Where allocation fails, control still reaches the frees at the end and the returned vector
    // is empty.
    if (ggml_gallocr_alloc_graph(ga, gf)) {
        if (c.q8)
            ggml_backend_tensor_set(a, c.wq.data(), 0, c.wq.size());
        else if (c.f16)
            ggml_backend_tensor_set(a, c.wh.data(), 0, c.wh.size() * sizeof(ggml_fp16_t));
        else
            ggml_backend_tensor_set(a, c.w.data(), 0, c.w.size() * sizeof(float));
        const int64_t cols = l.n * l.b2, ldb = c.K + l.b_pad;
        // The padding holds -7, a value far from most of the normal draws, so a kernel that reads
        // past a row changes its sums visibly. The columns are then copied in with the wider step.
        std::vector<float> xv(static_cast<size_t>(ldb * cols), -7.0f);
        for (int64_t j = 0; j < cols; ++j)
            std::copy_n(c.x.begin() + (l.first + j) * c.K, c.K, xv.begin() + j * ldb);
        ggml_backend_tensor_set(bs, xv.data(), 0, xv.size() * sizeof(float));
        if (bias != nullptr) ggml_backend_tensor_set(bias, c.biasv.data(), 0, c.biasv.size() * sizeof(float));
        // The residual has no padding, so the columns of the window lie next to each other and one
        // copy starting at column first is enough.
        if (res != nullptr)
            ggml_backend_tensor_set(res, c.resid.data() + l.first * c.M, 0, cols * c.M * sizeof(float));
        EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        out.resize(static_cast<size_t>(ggml_nelements(y)));
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    } else {
        ADD_FAILURE() << "allocation";
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

// A column's values depend on the weight, that column and K alone: not on
// how many columns share the product, where the column sits among them, the
// thread count or the batch layout. Batch runs equal single runs and a
// streaming window equals its own graph because of it, bit for bit.
TEST(HostGemm, ColumnsDoNotDependOnTheirNeighboursThreadsOrBatch) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    struct Weights {
        const char* what;
        int64_t M, K;
        bool f16, bias, silu;
        float residual_scale;
        bool q8 = false, portable = false;
        bool gelu = false;
        // Can be raised but not lowered: the batch layouts take 16 * 4 and 8 * 8 columns from
        // column 0, which uses all 64.
        int64_t total = 64; // columns
    };
    const Weights weights[] = {
        {"inner dimension in one block, F16, bias and SiLU", 37, 512, true, true, true, 0.0f},
        {"inner dimension in blocks, F32, bias and GELU", 45, 600, false, true, false, 0.0f, false, false, true},
        {"inner dimension in blocks with a short tail, F32, residual", 40, 600, false, true, false, 0.5f},
        {"many panels, short inner dimension", 300, 24, true, false, false, 0.0f},
        {"activations packed on one thread, read in place on more", 600, 300, true, true, false, 0.0f},
        // Enough panels that two threads keep fixed shares instead of
        // taking panels from the counter.
        {"fixed shares on two threads, taken panels on more", 1040, 40, false, false, false, 0.0f},
        {"Q8_0, bias and SiLU", 37, 512, false, true, true, 0.0f, true},
        {"Q8_0, bias and GELU", 37, 512, false, true, false, 0.0f, true, false, true},
        {"Q8_0 in packed chunks with a short tail, residual", 40, 1088, false, true, false, 0.5f, true},
        {"Q8_0, many panels", 600, 64, false, false, false, 0.0f, true},
        {"Q8_0, many columns in chunks", 40, 1088, false, false, false, 0.0f, true, false, false, 300},
        {"Q8_0 on the portable kernels, bias and residual", 21, 96, false, true, false, 0.5f, true, true},
        // More activations than L2 keeps over few panels: packed once for
        // the panels on one thread, grouped panels per job on more.
        {"few panels, many columns", 56, 1100, true, true, false, 0.0f, false, false, false, 300},
    };
    for (const Weights& wt : weights) {
        // The layouts follow the number of columns. The last eleven start at total - 11, which is
        // column 53 for 64 columns and 289 for 300, so they begin inside a tile of the full run
        // and not at its edge.
        const int64_t total = wt.total;
        // Every layout's columns against the first's: all columns at once on one
        // thread.
        const Layout layouts[] = {
            {"all columns, one thread", 0, total, 1, 1, 0},
            {"all columns, eight threads", 0, total, 1, 8, 0},
            {"all columns, three threads, strided rows", 0, total, 1, 3, 5},
            {"a batch of four", 0, 16, 4, 2, 0},
            {"a batch of eight, seven threads", 0, 8, 8, 7, 0},
            {"nine columns at an offset off the tile's width", 13, 9, 1, 4, 0},
            {"the last columns alone", total - 11, 11, 1, 1, 0},
            {"a batch of two at an offset", 7, 20, 2, 5, 1},
            {"all columns, two threads", 0, total, 1, 2, 0},
        };
        SCOPED_TRACE(wt.what);
        Columns c;
        c.M = wt.M;
        c.K = wt.K;
        c.f16 = wt.f16;
        c.bias = wt.bias;
        c.silu = wt.silu;
        c.gelu = wt.gelu;
        c.residual_scale = wt.residual_scale;
        c.q8 = wt.q8;
        c.portable = wt.portable;
        std::mt19937 rng(static_cast<uint32_t>(wt.M * 31 + wt.K));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        c.w.resize(static_cast<size_t>(c.M * c.K));
        for (float& v : c.w) v = nd(rng);
        // Only the weight is converted ahead. The activations stay in floats and are quantized in
        // the graph, so that step too has to give the same blocks for any window.
        if (c.q8) c.wq = q8_weights(c.w, c.K);
        if (c.f16) {
            c.wh.resize(c.w.size());
            for (size_t i = 0; i < c.w.size(); ++i) c.wh[i] = ggml_fp32_to_fp16(c.w[i]);
        }
        c.x.resize(static_cast<size_t>(total * c.K));
        for (float& v : c.x) v = nd(rng);
        c.biasv.resize(static_cast<size_t>(c.M));
        for (float& v : c.biasv) v = nd(rng);
        c.resid.resize(static_cast<size_t>(total * c.M));
        for (float& v : c.resid) v = nd(rng);
        // The reference for all layouts. The loop runs this first layout again, which also shows
        // that the same graph gives the same bits twice.
        const std::vector<float> whole = product_columns(c, layouts[0]);
        ASSERT_EQ(whole.size(), static_cast<size_t>(total * c.M));
        for (const Layout& l : layouts) {
            SCOPED_TRACE(l.what);
            const std::vector<float> got = product_columns(c, l);
            ASSERT_EQ(got.size(), static_cast<size_t>(l.n * l.b2 * c.M));
            int bad = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                // Sums lie column after column, so a window starting at column first begins at
                // first * M. For first = 13 and M = 37 that is element 481.
                const float want = whole[static_cast<size_t>(l.first * c.M) + i];
                // Compares the bytes and not the values, so 0 and -0 count as different and two
                // NaNs with the same bits count as equal.
                if (std::memcmp(&got[i], &want, sizeof want) != 0 && bad++ < 3)
                    ADD_FAILURE() << "column " << l.first + static_cast<int64_t>(i) / c.M << " row "
                                  << static_cast<int64_t>(i) % c.M << ": " << got[i] << " vs " << want;
            }
            EXPECT_EQ(bad, 0);
        }
    }
}

// Products of one graph each take panels from a counter of their own, and
// the counters start again at every compute: a chain of products on eight
// threads, computed twice, gives the bits of the same graph on one thread
// (where every product keeps a fixed share).
TEST(HostGemm, ProductsOfOneGraphGiveTheOneThreadBitsAtEveryCompute) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    // D is the row length of the Q8_0 weight in the middle layer and so has to be a multiple of
    // 32: 96 is three blocks.
    constexpr int64_t D = 96, N = 29, H = 160;
    constexpr int kLayers = 3;
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    // Inputs are set before every compute (the allocator may lend an input's
    // memory to a later node once it has been read), always to the same bits.
    std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> inputs;
    // Draws values and records them in inputs without touching the tensor; set_inputs does the
    // writing. The order of the calls decides which numbers a tensor gets.
    const auto fill = [&](ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float& f : v) f = nd(rng);
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_Q8_0) {
            // The quantized rows replace the zeroed buffer and have the size that ggml_nbytes
            // gives for the type. The other branches write into the buffer that is already there.
            bytes = q8_weights(v, t->ne[0]);
        } else if (t->type == GGML_TYPE_F16) {
            for (size_t i = 0; i < v.size(); ++i) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v[i]);
                std::memcpy(bytes.data() + i * sizeof h, &h, sizeof h);
            }
        } else {
            std::memcpy(bytes.data(), v.data(), bytes.size());
        }
        inputs.emplace_back(t, std::move(bytes));
    };
    const auto set_inputs = [&] {
        for (const auto& in : inputs) ggml_backend_tensor_set(in.first, in.second.data(), 0, in.second.size());
    };
    // One graph: x -> up (SiLU) -> down + residual, kLayers times, every
    // intermediate an output.
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, N);
    ggml_set_input(x);
    std::vector<ggml_tensor*> weights, biases, outs;
    // h is the running activation of D values per column. Each layer widens it to H with up,
    // narrows it back to D with down, and adds the h it started from, so the result fits as input
    // of the next layer.
    ggml_tensor* h = x;
    for (int l = 0; l < kLayers; ++l) {
        // The middle layer's weight is Q8_0: the int8 product shares the counters.
        ggml_tensor* up = ggml_new_tensor_2d(ctx, l == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16, D, H);
        ggml_tensor* up_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
        ggml_tensor* down = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, D);
        for (ggml_tensor* t : {up, up_b, down}) ggml_set_input(t);
        weights.push_back(up);
        weights.push_back(down);
        biases.push_back(up_b);
        ggml_tensor* u = orvel::host_gemm::linear(ctx, up, h, up_b, true, orvel::host_gemm::Act::Silu);
        ggml_tensor* d = orvel::host_gemm::linear_residual(ctx, down, u, nullptr, 0.5f, h, true);
        ASSERT_EQ(u->op, GGML_OP_CUSTOM);
        ASSERT_EQ(d->op, GGML_OP_CUSTOM);
        // Flagging the intermediate results keeps them from being overwritten by later layers, so
        // every product can be compared and not just the last.
        ggml_set_output(u);
        ggml_set_output(d);
        outs.push_back(u);
        outs.push_back(d);
        h = d;
    }
    ggml_cgraph* gf = ggml_new_graph(ctx);
    // Expanding the last result is enough, since the earlier products are reached through its
    // sources.
    ggml_build_forward_expand(gf, h);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    fill(x);
    for (ggml_tensor* t : weights) fill(t);
    for (ggml_tensor* t : biases) fill(t);
    const auto read = [](ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof v[0]);
        return v;
    };
    // On one thread every product keeps a fixed share.
    ggml_backend_cpu_set_n_threads(cpu, 1);
    // Writes the inputs before the one-thread run that yields the reference, and the same bytes
    // are written before both runs on eight threads.
    set_inputs();
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    std::vector<std::vector<float>> want;
    for (ggml_tensor* t : outs) want.push_back(read(t));
    ggml_backend_cpu_set_n_threads(cpu, 8);
    // The second pass is what tests the restart of the counters. If one kept its final value from
    // the first compute, no panels would be left to take and the outputs would keep the filler
    // written below.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first compute" : "second compute");
        // Stale results must not survive into the comparison.
        for (ggml_tensor* t : outs) {
            const std::vector<float> junk(static_cast<size_t>(ggml_nelements(t)), -9.0f);
            ggml_backend_tensor_set(t, junk.data(), 0, junk.size() * sizeof junk[0]);
        }
        // Comes after the filler on purpose: an output may occupy memory that first belonged to an
        // input, so filling the outputs last could destroy an input before it is read.
        set_inputs();
        ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        for (size_t i = 0; i < outs.size(); ++i) {
            const std::vector<float> got = read(outs[i]);
            // Compares each product of the chain, so the first index that fails shows where the
            // bits began to differ.
            EXPECT_EQ(std::memcmp(got.data(), want[i].data(), got.size() * sizeof got[0]), 0) << "product " << i;
        }
    }
    ggml_gallocr_free(ga);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// A context that gains a second graph after its first was allocated: the
// second graph's products must count their jobs in memory of their own, not
// in the first graph's (which its allocator reuses), and give the one-thread
// bits at eight threads.
TEST(HostGemm, ASecondGraphOfOneContextCountsItsOwnJobs) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    constexpr int64_t D = 64, N = 40, H = 192;
    ggml_init_params ip{};
    ip.mem_size = 1 << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // One allocator serves both graphs. When it places the second, it may hand out the memory that
    // held the nodes of the first, so nothing in the second graph may depend on what the first
    // left there.
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    const auto set_random = [&](ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float& f : v) f = nd(rng);
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof v[0]);
    };
    ggml_tensor* w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, H);
    ggml_tensor* w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, H);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, N);
    for (ggml_tensor* t : {w1, w2, x}) ggml_set_input(t);
    // Places the weights and x in a buffer of their own. It has to run before the first product is
    // built, or the product's nodes would be placed here too, out of reach of the graph allocator.
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(wbuf, nullptr);
    for (ggml_tensor* t : {w1, w2, x}) set_random(t);

    ggml_tensor* a = orvel::host_gemm::mul_mat(ctx, w1, x, true);
    ASSERT_EQ(a->op, GGML_OP_CUSTOM);
    ggml_set_output(a);
    ggml_cgraph* g1 = ggml_new_graph(ctx);
    ggml_build_forward_expand(g1, a);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, g1));
    ggml_backend_cpu_set_n_threads(cpu, 8);
    // The first graph is run so that its counters have been used and hold final values by the time
    // the second is built. Its result is not compared.
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g1), GGML_STATUS_SUCCESS);

    // The second graph, built after the first was placed, over a wider chain.
    ggml_tensor* b_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, N);
    ggml_set_input(b_in);
    ggml_tensor* b = orvel::host_gemm::mul_mat(ctx, w1, b_in, true);
    ggml_tensor* c = orvel::host_gemm::mul_mat(ctx, w2, ggml_gelu(ctx, b), true);
    ASSERT_EQ(c->op, GGML_OP_CUSTOM);
    // The product keeps its job counters in source slot 4. The test compares the tensors
    // themselves: a fresh one for the new graph, shared by its two products. A change of slot in
    // the product has to be followed here.
    ASSERT_NE(a->src[4], nullptr);
    ASSERT_NE(c->src[4], nullptr);
    EXPECT_NE(c->src[4], a->src[4]) << "the second graph reuses the first graph's job counters";
    EXPECT_EQ(c->src[4], b->src[4]);
    ggml_set_output(c);
    ggml_cgraph* g2 = ggml_new_graph(ctx);
    ggml_build_forward_expand(g2, c);
    // From here on the results of the first graph may be overwritten, so a is not read again.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, g2));
    std::vector<float> xin(static_cast<size_t>(D * N));
    for (float& f : xin) f = nd(rng);
    std::vector<std::vector<float>> got;
    for (int threads : {1, 8}) {
        ggml_backend_cpu_set_n_threads(cpu, threads);
        // Written before each run, because a later node may have taken over this memory during the
        // previous one. Both thread counts thus start from the same input.
        ggml_backend_tensor_set(b_in, xin.data(), 0, xin.size() * sizeof xin[0]);
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g2), GGML_STATUS_SUCCESS);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(c)));
        ggml_backend_tensor_get(c, v.data(), 0, v.size() * sizeof v[0]);
        got.push_back(std::move(v));
    }
    // got[0] is the run on one thread and got[1] the one on eight.
    EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0);
    ggml_gallocr_free(ga);
    ggml_backend_buffer_free(wbuf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// Looks only at the type of the node that comes back; no graph is built or computed. It needs no
// skip, as the one packed result it expects is an int8 product, which has portable kernels.
TEST(HostGemm, LeavesShortOrUnsupportedOperandsToGgml) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 16;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 32);
    ggml_tensor* few = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 3);
    ggml_tensor* many = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 40);
    ggml_tensor* q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 32, 32);
    ggml_tensor* q8 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 32);
    ggml_tensor* many32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 40);
    ggml_tensor* few32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 3);
    ggml_tensor* many32_f16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 40);
    // Each of the six fallbacks breaks one condition: three columns for an F32 weight, the host
    // flag off, a Q4_0 weight, three columns for a Q8_0 weight, F16 activations for a Q8_0 weight,
    // and the host flag off for a Q8_0 weight.
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, w, few, true)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, w, many, false)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, q, many32, true)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, q8, few32, true)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, q8, many32_f16, true)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, q8, many32, false)->op, GGML_OP_MUL_MAT);
    // The counterpart to the refusals: the same Q8_0 weight with forty F32 columns on the host is
    // taken, so the refusals above are not down to the weight type.
    EXPECT_EQ(orvel::host_gemm::mul_mat(ctx, q8, many32, true)->op, GGML_OP_CUSTOM);
    ggml_free(ctx);
}

// Activations past L2 are packed once, by a node of their own, for all of
// a product's threads, which then take groups of panels over all columns
// (or over column chunks where the panels are few): the same sums as the
// product packing for itself, and the same bits at any thread count as
// columns that are not packed ahead.
TEST(HostGemm, ColumnsPackedOnceForAllThreads) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    const Case cases[] = {
        {"many panels, two inner blocks with a tail, F16, bias and SiLU", 600, 120, 600, 1, 1, 1, true, 8, 0, true,
         true},
        {"panels too few for eight threads: column chunks, residual", 512, 300, 520, 1, 1, 1, false, 8, 0, true,
         false, 0.5f},
        {"a weight per batch matrix, strided rows", 520, 130, 520, 2, 2, 1, true, 3, 3, true},
        {"rows past the last whole panel, two threads, GELU", 523, 140, 512, 1, 1, 1, false, 2, 0, true, false,
         0.0f, true},
        {"large jobs of panels, two threads, F16, bias", 765, 130, 520, 1, 1, 1, true, 2, 0, true},
    };
    for (const Case& c : cases) check(c);
    struct Weights {
        const char* what;
        int64_t M, K, total;
        bool f16;
        float residual_scale;
    };
    // For 3100 rows, 193 panels of 16 cover 3088 and the last one holds the remaining 12, which is
    // where the count of 194 comes from.
    const Weights weights[] = {
        {"many panels, F16", 600, 600, 120, true, 0.0f},
        {"panels too few for eight threads: column chunks, residual", 512, 520, 300, false, 0.5f},
        {"large jobs of panels on two threads", 765, 520, 130, true, 0.0f},
        // 194 panels (the last of 12 rows): large jobs at seven and eight
        // threads too, their last round taken in halves.
        {"large jobs at every thread count, the last round in halves, F16, residual", 3100, 137, 500, true, 0.5f},
        // Columns past the cache (the limit lowered to 128 KiB below): large
        // groups of panels over column chunks.
        {"columns too many to stay in the cache, F16, residual", 520, 600, 300, true, 0.5f},
        {"columns too many to stay in the cache, F32", 765, 520, 200, false, 0.0f},
    };
    for (const Weights& wt : weights) {
        SCOPED_TRACE(wt.what);
        // The name of a row decides how it runs: those with "cache" in the text get the lowered
        // limit. Renaming a row can therefore change what it tests.
        const bool stream = std::string(wt.what).find("cache") != std::string::npos;
        // 128 << 10 is 131072 bytes. 300 columns of 600 floats take 720000 and 200 columns of 520
        // take 416000, so both rows go well past it. The returned value is handed back to the
        // setter at the end of the row.
        const long long cached = orvel::host_gemm::testing::set_cached_columns_bytes(stream ? 128 << 10 : 0);
        Columns c;
        c.M = wt.M;
        c.K = wt.K;
        c.f16 = wt.f16;
        c.bias = true;
        c.residual_scale = wt.residual_scale;
        std::mt19937 rng(static_cast<uint32_t>(wt.M + wt.K));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        c.w.resize(static_cast<size_t>(c.M * c.K));
        for (float& v : c.w) v = nd(rng);
        if (c.f16) {
            c.wh.resize(c.w.size());
            for (size_t i = 0; i < c.w.size(); ++i) c.wh[i] = ggml_fp32_to_fp16(c.w[i]);
        }
        // Has to cover the batch of three, which starts at column 5 and takes total / 3 - 2
        // columns per matrix. With 120 columns that is 38 each, columns 5 to 118, and the other
        // totals fit in the same way.
        c.x.resize(static_cast<size_t>(wt.total * c.K));
        for (float& v : c.x) v = nd(rng);
        c.biasv.resize(static_cast<size_t>(c.M));
        for (float& v : c.biasv) v = nd(rng);
        c.resid.resize(static_cast<size_t>(wt.total * c.M));
        for (float& v : c.resid) v = nd(rng);
        // Packed ahead where all columns are one batch matrix, not in the
        // batch's smaller matrices nor the dozen columns.
        const Layout layouts[] = {
            {"all columns, one thread", 0, wt.total, 1, 1, 0},
            {"all columns, two threads", 0, wt.total, 1, 2, 0},
            {"all columns, seven threads, strided rows", 0, wt.total, 1, 7, 3},
            {"a batch of three at an offset, eight threads", 5, wt.total / 3 - 2, 3, 8, 0},
            {"a dozen columns, four threads", 17, 12, 1, 4, 0},
        };
        // All columns on one thread are the reference, as in the test of neighbours and threads,
        // and this layout is run once more inside the loop.
        const std::vector<float> whole = product_columns(c, layouts[0]);
        ASSERT_EQ(whole.size(), static_cast<size_t>(wt.total * c.M));
        for (const Layout& l : layouts) {
            SCOPED_TRACE(l.what);
            const std::vector<float> got = product_columns(c, l);
            ASSERT_EQ(got.size(), static_cast<size_t>(l.n * l.b2 * c.M));
            // The slice starts at column first. The whole block is compared in one call, so a
            // failure names the layout but not the element.
            EXPECT_EQ(std::memcmp(got.data(), whole.data() + l.first * c.M, got.size() * sizeof(float)), 0);
        }
        orvel::host_gemm::testing::set_cached_columns_bytes(cached);
    }
}

// A context without room for the packing node: the product packs for
// itself, to the same bits.
TEST(HostGemm, ColumnsPackedInTheProductWhereTheContextIsFull) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    constexpr int64_t M = 520, N = 200, K = 520;
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> wv(static_cast<size_t>(M * K)), xv(static_cast<size_t>(K * N));
    for (float& v : wv) v = nd(rng);
    for (float& v : xv) v = nd(rng);
    // One result with the packing node and one without, compared after the loop.
    std::vector<std::vector<float>> got;
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full context" : "room for the node");
        // Inputs, the counters' two tensors and the product; room for the
        // packing node only when not full.
        const size_t tensors = full ? 5 : 6;
        ggml_init_params ip{tensors * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
        ggml_set_input(w);
        ggml_set_input(x);
        ggml_tensor* y = orvel::host_gemm::mul_mat(ctx, w, x, true);
        ASSERT_EQ(y->op, GGML_OP_CUSTOM);
        // Source slot 5 holds the packing node. It must be missing exactly when the context is
        // full, which proves that the two runs really take different paths before their bits are
        // compared.
        EXPECT_EQ(y->src[5] == nullptr, full);
        ggml_set_output(y);
        ggml_init_params gp{ggml_graph_overhead(), nullptr, true};
        // The graph lives in a context of its own, because the other one has no room left for it
        // and its size is part of the test.
        ggml_context* gctx = ggml_init(gp);
        ggml_cgraph* gf = ggml_new_graph(gctx);
        ggml_build_forward_expand(gf, y);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, 4);
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
        ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(float));
        ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        std::vector<float> v(static_cast<size_t>(M * N));
        ggml_backend_tensor_get(y, v.data(), 0, v.size() * sizeof(float));
        got.push_back(std::move(v));
        ggml_gallocr_free(ga);
        ggml_backend_free(cpu);
        ggml_free(gctx);
        ggml_free(ctx);
    }
    EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0);
}

// A 2-D weight over a contiguous batch of activations runs the batch's
// columns as one matrix: the same bits as those columns given as one, even
// where each batch matrix alone has too few columns for the packed product.
TEST(HostGemm, BatchOfColumnsUnderOneWeightRunsAsOneMatrix) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    struct FoldCase {
        const char* what;
        ggml_type type;
        int64_t M, K, n, b2, b3;
        bool residual;
        int threads;
    };
    const FoldCase cases[] = {
        {"F32, three columns in each of five matrices, residual", GGML_TYPE_F32, 40, 48, 3, 5, 1, true, 3},
        {"F16, an outer batch, bias and SiLU", GGML_TYPE_F16, 37, 64, 7, 2, 3, false, 4},
        {"F32, columns packed ahead once folded, residual", GGML_TYPE_F32, 520, 300, 20, 12, 1, true, 8},
        {"Q8_0, two columns in each of six matrices", GGML_TYPE_Q8_0, 33, 64, 2, 6, 1, false, 2},
        {"Q8_0, residual", GGML_TYPE_Q8_0, 48, 96, 5, 4, 1, true, 3},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case has 3 columns in each of 5 matrices, 15 in all. Three F32 columns alone
        // would be left to ggml, so it is taken just because the batch is folded.
        const int64_t cols = c.n * c.b2 * c.b3;
        std::mt19937 rng(static_cast<uint32_t>(c.M * 7 + c.K));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> wv(static_cast<size_t>(c.M * c.K)), xv(static_cast<size_t>(c.K * cols)),
            bv(static_cast<size_t>(c.M)), rv(static_cast<size_t>(c.M * cols));
        for (std::vector<float>* v : {&wv, &xv, &bv, &rv})
            for (float& f : *v) f = nd(rng);
        std::vector<std::vector<float>> got;
        // The batch tensor is contiguous, so its memory has the same order as the single matrix
        // with all columns. The same xv and rv can be copied into either shape.
        for (bool batched : {true, false}) {
            ggml_init_params ip{1 << 20, nullptr, true};
            ggml_context* ctx = ggml_init(ip);
            ggml_tensor* w = ggml_new_tensor_2d(ctx, c.type, c.K, c.M);
            ggml_tensor* x = batched ? ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.K, c.n, c.b2, c.b3)
                                     : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.K, cols);
            ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.M);
            ggml_tensor* res = batched ? ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.M, c.n, c.b2, c.b3)
                                       : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.M, cols);
            for (ggml_tensor* t : {w, x, bias, res}) ggml_set_input(t);
            // Has to hold for the batched shape too, so the column count that decides is that of
            // the whole batch and not of one matrix.
            EXPECT_TRUE(orvel::host_gemm::takes(w, x));
            ggml_tensor* y = c.residual ? orvel::host_gemm::linear_residual(ctx, w, x, bias, 0.5f, res, true)
                                        : orvel::host_gemm::linear(ctx, w, x, bias, true, orvel::host_gemm::Act::Silu);
            EXPECT_EQ(y->op, GGML_OP_CUSTOM);
            // Folding must not show in the result: the batched run gives back the batch shape. In
            // the other run the new tensor serves only as a shape to compare with and never enters
            // the graph.
            EXPECT_TRUE(ggml_are_same_shape(y, batched ? res : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.M, cols)));
            ggml_set_output(y);
            ggml_cgraph* gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, y);
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(cpu, c.threads);
            ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
            EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
            if (c.type == GGML_TYPE_Q8_0) {
                const std::vector<uint8_t> q = q8_weights(wv, c.K);
                ggml_backend_tensor_set(w, q.data(), 0, q.size());
            } else if (c.type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(wv.size());
                for (size_t i = 0; i < wv.size(); ++i) h[i] = ggml_fp32_to_fp16(wv[i]);
                ggml_backend_tensor_set(w, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            } else {
                ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(float));
            }
            ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
            ggml_backend_tensor_set(bias, bv.data(), 0, bv.size() * sizeof(float));
            // Without a residual, res is not part of the graph and gets no memory from the
            // allocator, so it must not be written.
            if (c.residual) ggml_backend_tensor_set(res, rv.data(), 0, rv.size() * sizeof(float));
            EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
            std::vector<float> v(static_cast<size_t>(c.M * cols));
            ggml_backend_tensor_get(y, v.data(), 0, v.size() * sizeof(float));
            got.push_back(std::move(v));
            ggml_gallocr_free(ga);
            ggml_backend_free(cpu);
            ggml_free(ctx);
        }
        EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0);
    }
}

// ReLU in the products' store: the F32/F16 tiles, the int8 ones and their
// plain C++ form, each against the double-precision sum; and where the
// packed product does not take the operands (too few columns, or not on the
// host) the node after ggml's product must still apply it.
TEST(HostGemm, ReluStoredWithTheSums) {
    const bool simd = orvel::host_gemm::available();
    if (simd) {
        const Case cases[] = {
            {"ReLU with bias, rows past the last panel, two inner blocks", 37, 19, 520, 1, 1, 1, false, 3, 0, true,
             false, 0.0f, false, false, true},
            {"ReLU, F16, strided rows, a batch", 24, 11, 127, 1, 2, 1, true, 2, 3, false, false, 0.0f, false, false,
             true},
            {"ReLU with bias, many panels, activations packed", 600, 31, 300, 1, 1, 1, true, 1, 0, true, false, 0.0f,
             false, false, true},
            {"ReLU with bias, few panels, many columns, grouped panels per job", 70, 400, 1100, 1, 1, 1, false, 2, 0,
             true, false, 0.0f, false, false, true},
        };
        for (const Case& c : cases) check(c);
    }
    const Q8Case q8_cases[] = {
        {"Q8_0: ReLU with bias, rows past the last panel, two chunks", 37, 19, 1088, 1, 1, 1, 3, 0, false, true,
         false, 0.0f, false, false, false, true},
        {"Q8_0: ReLU, panels grouped per job", 200, 23, 1056, 1, 1, 1, 2, 0, false, false, false, 0.0f, false, false,
         false, true},
        {"Q8_0 portable: ReLU with bias, strided rows", 19, 11, 96, 1, 1, 1, 3, 2, true, true, false, 0.0f, false,
         false, false, true},
    };
    for (const Q8Case& c : q8_cases) {
        if (!c.portable && !simd) continue;
        check_q8(c);
    }

    // Three columns are too few for the packed product in both runs below, so takes refuses them
    // whatever the host flag says. The second run also turns that flag off.
    const int64_t K = 16, M = 24, N = 3;
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> wv(static_cast<size_t>(K * M)), xv(static_cast<size_t>(K * N)), bv(static_cast<size_t>(M));
    for (std::vector<float>* v : {&wv, &xv, &bv})
        for (float& f : *v) f = nd(rng);
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "too few columns for the packed product" : "not on the host");
        ggml_init_params ip{1 << 20, nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
        ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, M);
        for (ggml_tensor* t : {w, x, bias}) ggml_set_input(t);
        ASSERT_FALSE(orvel::host_gemm::takes(w, x));
        // Whatever nodes linear builds here, y is the last of them. The test does not look at its
        // type, only at the values after bias and ReLU.
        ggml_tensor* y = orvel::host_gemm::linear(ctx, w, x, bias, host, orvel::host_gemm::Act::Relu);
        ggml_set_output(y);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, 2);
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
        ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(float));
        ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        ggml_backend_tensor_set(bias, bv.data(), 0, bv.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        std::vector<float> out(static_cast<size_t>(M * N));
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
        for (int64_t n = 0; n < N; ++n)
            for (int64_t m = 0; m < M; ++m) {
                // Starts from the bias and gathers the terms as check does, for a single weight
                // and without padding.
                double sum = bv[static_cast<size_t>(m)], mag = std::fabs(sum);
                for (int64_t k = 0; k < K; ++k) {
                    const double t = static_cast<double>(wv[static_cast<size_t>(m * K + k)]) *
                                     xv[static_cast<size_t>(n * K + k)];
                    sum += t;
                    mag += std::fabs(t);
                }
                // ReLU changes a value by no more than its argument changes, so the tolerance of
                // the sum also holds for the result, and a sum near zero may fall on either side.
                EXPECT_NEAR(out[static_cast<size_t>(n * M + m)], sum > 0.0 ? sum : 0.0, 1e-6 * mag + 1e-30)
                    << "m " << m << " n " << n;
            }
        ggml_gallocr_free(ga);
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
}

// Products over a layer-norm node pack its columns in one node of their own,
// shared by every product of that norm, which normalises the columns as it
// packs them: the norm's node leaves the graph, and the products give the
// bits they give over the norm's stored rows. A graph built after the first
// was given memory packs anew.
TEST(HostGemm, ProductsOfALayerNormPackItsRowsOnce) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    struct NormCase {
        const char* what;
        int64_t M, N, K, B;
        bool gain, shift;
        float eps; // 0: layer_norm's own
        int threads;
        // Whether the norm node should disappear from the graph. Where this is false the bits must
        // still agree, but one norm node is expected to remain.
        bool fused;
    };
    // Every case past the columns a product reads in place (256 KiB).
    const NormCase cases[] = {
        {"one thread, inner blocks with a tail", 520, 131, 600, 1, true, true, 0.0f, 1, true},
        {"two threads, neither gain nor bias", 512, 151, 520, 1, false, false, 0.0f, 2, true},
        {"seven threads, a batch of three folded, epsilon 1e-6", 520, 50, 520, 3, true, false, 1e-6f, 7, true},
        {"eight threads, one inner block", 600, 130, 512, 1, true, true, 0.0f, 8, true},
        {"inner dimension past the stack rows: the norm stays a node", 512, 64, 2100, 1, true, true, 0.0f, 8, false},
    };
    using orvel::host_gemm::Act;
    // The smallest case has 130 columns of 512 floats, 266240 bytes, just over the 262144 of that
    // limit. Shrinking a case can take it below and leave no packing node to count.
    for (const NormCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(static_cast<uint32_t>(c.M + c.N + c.K));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        const auto values = [&](int64_t n, float offset) {
            std::vector<float> v(static_cast<size_t>(n));
            for (float& f : v) f = offset + nd(rng);
            return v;
        };
        // The activations are centred on 3 and the gain on 1, so the norm has a mean to remove and
        // a gain that is rarely near zero. Skipping the norm would give clearly different
        // products.
        const std::vector<float> xv = values(c.K * c.N * c.B, 3.0f), gv = values(c.K, 1.0f), sv = values(c.K, 0.0f);
        const std::vector<float> w1 = values(c.K * c.M, 0.0f), w2 = values(c.K * c.M, 0.0f),
                                 w3 = values(c.K * c.M, 0.0f), bv = values(c.M, 0.0f),
                                 rv = values(c.M * c.N * c.B, 0.0f);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, c.threads);
        // The three products over h, in the graph's context: mul_mat, with
        // bias and SiLU, and with a residual.
        struct Weights {
            ggml_tensor *w1, *w2, *w3, *bias, *res;
        };
        // Each call builds new product nodes over the given h, so the two passes below get
        // different products over one and the same norm.
        const auto products = [&](ggml_context* ctx, const Weights& wt, ggml_tensor* h) {
            return std::vector<ggml_tensor*>{orvel::host_gemm::mul_mat(ctx, wt.w1, h, true),
                                             orvel::host_gemm::linear(ctx, wt.w2, h, wt.bias, true, Act::Silu),
                                             orvel::host_gemm::linear_residual(ctx, wt.w3, h, nullptr, 0.5f, wt.res,
                                                                               true)};
        };
        // Only creates the tensors. Their values are written by upload, after the context's
        // tensors have been given memory.
        const auto weights = [&](ggml_context* ctx) {
            Weights wt;
            wt.w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.K, c.M);
            wt.w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.K, c.M);
            wt.w3 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.K, c.M);
            wt.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.M);
            wt.res = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.M, c.N, c.B);
            return wt;
        };
        const auto upload = [&](const Weights& wt) {
            ggml_backend_tensor_set(wt.w1, w1.data(), 0, w1.size() * sizeof(float));
            ggml_backend_tensor_set(wt.w2, w2.data(), 0, w2.size() * sizeof(float));
            ggml_backend_tensor_set(wt.w3, w3.data(), 0, w3.size() * sizeof(float));
            ggml_backend_tensor_set(wt.bias, bv.data(), 0, bv.size() * sizeof(float));
            ggml_backend_tensor_set(wt.res, rv.data(), 0, rv.size() * sizeof(float));
        };
        std::vector<ggml_gallocr_t> allocs;
        // Runs one graph over the given results and returns their values, leaving in norms and
        // packs how many norm nodes and packing nodes the graph holds. The graph has its own small
        // context, so several can be built over the tensors of ctx.
        const auto compute = [&](const std::vector<ggml_tensor*>& ys, int* norms, int* packs) {
            ggml_init_params gp{ggml_graph_overhead(), nullptr, true};
            ggml_context* gctx = ggml_init(gp);
            ggml_cgraph* gf = ggml_new_graph(gctx);
            for (ggml_tensor* y : ys) {
                ggml_set_output(y);
                ggml_build_forward_expand(gf, y);
            }
            *norms = *packs = 0;
            // Packed columns are padded to whole groups of six. For 131 columns (131 + 5) / 6 * 6
            // is 132, and with K = 600 the node holds 79200 floats. It is recognised below by this
            // length and by being a single row.
            const int64_t packed = (c.N * c.B + 5) / 6 * 6 * c.K;
            for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
                const ggml_tensor* t = ggml_graph_node(gf, i);
                orvel::host_conv::NormOperands no;
                *norms += orvel::host_conv::norm_operands(t, no);
                *packs += t->op == GGML_OP_CUSTOM && t->ne[0] == packed && t->ne[1] == 1;
            }
            ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
            EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
            EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
            std::vector<std::vector<float>> out;
            for (ggml_tensor* y : ys) {
                out.emplace_back(static_cast<size_t>(ggml_nelements(y)));
                ggml_backend_tensor_get(y, out.back().data(), 0, out.back().size() * sizeof(float));
            }
            // Kept to the end: a later graph may read this one's nodes.
            allocs.push_back(ga);
            ggml_free(gctx);
            return out;
        };

        // The norm's rows stored by its own node, then the products over them.
        ggml_init_params ip{64 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, c.N, c.B);
        ggml_tensor* gain = c.gain ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.K) : nullptr;
        ggml_tensor* shift = c.shift ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.K) : nullptr;
        // Receives the rows computed by the norm's node. As a plain tensor with no operation
        // behind it, it gives the products nothing to absorb.
        ggml_tensor* hn = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, c.N, c.B);
        const Weights wt = weights(ctx);
        // Runs before the norm and the products are created, so that just the inputs are placed in
        // this buffer.
        ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        ASSERT_NE(inputs, nullptr);
        ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        if (gain != nullptr) ggml_backend_tensor_set(gain, gv.data(), 0, gv.size() * sizeof(float));
        if (shift != nullptr) ggml_backend_tensor_set(shift, sv.data(), 0, sv.size() * sizeof(float));
        upload(wt);
        ASSERT_TRUE(orvel::host_conv::takes_norm(x, gain, shift));
        const auto norm = [&] {
            return c.eps > 0.0f ? orvel::host_conv::layer_norm_eps(ctx, x, gain, shift, c.eps)
                                : orvel::host_conv::layer_norm(ctx, x, gain, shift);
        };
        int norms = 0, packs = 0;
        // Computes the norm alone and keeps its rows. The two counts from this call are
        // overwritten by the next one.
        const std::vector<float> stored = compute({norm()}, &norms, &packs)[0];
        ggml_backend_tensor_set(hn, stored.data(), 0, stored.size() * sizeof(float));
        const std::vector<std::vector<float>> want = compute(products(ctx, wt, hn), &norms, &packs);
        // Already without a norm to absorb, the three products share one packing node. The later
        // passes have to reach the same number.
        EXPECT_EQ(packs, 1);

        // The products over one norm node, in two graphs.
        ggml_tensor* h = norm();
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "first graph" : "second graph");
            const std::vector<std::vector<float>> got = compute(products(ctx, wt, h), &norms, &packs);
            // In the second pass zero would mean that the graph leans on the packed rows of the
            // first, and more than one that its products do not share.
            EXPECT_EQ(packs, 1);
            EXPECT_EQ(norms, c.fused ? 0 : 1);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].size(), want[i].size());
                EXPECT_EQ(std::memcmp(got[i].data(), want[i].data(), got[i].size() * sizeof(float)), 0)
                    << "product " << i;
            }
        }
        // Freed after both passes, since the nodes of the first graph have to keep their memory
        // while the second runs.
        for (ggml_gallocr_t ga : allocs) ggml_gallocr_free(ga);
        ggml_backend_buffer_free(inputs);
        ggml_free(ctx);
        ggml_backend_free(cpu);
    }
}

// A feed-forward pair whose first product packs its sums for the second:
// the bits of the two products built apart (on one thread), at every thread
// count, with no packing node between them; where the second product would
// not pack its columns, the two products as they are.
TEST(HostGemm, FeedForwardPairPacksItsSumsInTheFirstProduct) {
    if (!orvel::host_gemm::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    using orvel::host_gemm::Act;
    struct FfCase {
        const char* what;
        int64_t K, M, M2, N, B; // x [K, N, B], w1 [K, M], w2 [M, M2]
        bool f16;
        Act act;
        int threads;
        // Whether the pair is expected to be joined. In the last two rows it is not: 40 columns of
        // 520 floats are 83200 bytes, too few to pack, and 256 output rows make just 16 panels.
        bool fused;
    };
    const FfCase cases[] = {
        {"one thread, SiLU, inner blocks with tails on both sides", 600, 520, 512, 131, 1, false, Act::Silu, 1, true},
        {"two threads, F16 weights, GELU", 512, 1040, 520, 97, 1, true, Act::Gelu, 2, true},
        {"seven threads, a batch of three folded, no activation", 520, 600, 512, 50, 3, false, Act::None, 7, true},
        {"eight threads, ReLU, a wide hidden layer", 256, 2048, 512, 251, 1, false, Act::Relu, 8, true},
        {"eight threads, large jobs of panels, the last round in halves, F16", 520, 3100, 512, 131, 1, true,
         Act::Silu, 8, true},
        {"seven threads, large jobs of panels, the last round in halves", 520, 3100, 512, 131, 1, false,
         Act::None, 7, true},
        {"too few columns for the second to pack: two products", 512, 520, 512, 40, 1, false, Act::Silu, 8, false},
        {"too few panels in the second: two products", 512, 1040, 256, 131, 1, true, Act::Silu, 2, false},
    };
    for (const FfCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(static_cast<uint32_t>(c.K + c.M + c.N));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        const auto values = [&](int64_t n) {
            std::vector<float> v(static_cast<size_t>(n));
            for (float& f : v) f = nd(rng);
            return v;
        };
        const std::vector<float> xv = values(c.K * c.N * c.B), w1 = values(c.K * c.M), w2 = values(c.M * c.M2),
                                 b1 = values(c.M), b2 = values(c.M2), rv = values(c.M2 * c.N * c.B);
        // The size of the first product's sums once packed: 131 columns are padded to 132, times M
        // = 520 gives 68640 floats. The packed x has K in place of M, so K and M differ in every
        // row to keep the two nodes apart.
        const int64_t sums_floats = (c.N * c.B + 5) / 6 * 6 * c.M;
        // The pair on `threads` threads, fused or built apart; *packs counts
        // the nodes that pack the first product's sums after it, *buffers
        // those that hold the sums the first product packs.
        const auto run = [&](bool fused, int threads, int* packs, int* buffers) {
            ggml_init_params ip{64 * ggml_tensor_overhead(), nullptr, true};
            ggml_context* ctx = ggml_init(ip);
            const ggml_type wt = c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
            ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, c.N, c.B);
            ggml_tensor* a1 = ggml_new_tensor_2d(ctx, wt, c.K, c.M);
            ggml_tensor* a2 = ggml_new_tensor_2d(ctx, wt, c.M, c.M2);
            ggml_tensor* bias1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.M);
            ggml_tensor* bias2 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.M2);
            ggml_tensor* res = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.M2, c.N, c.B);
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(cpu, threads);
            // Comes before the products are built, so that their nodes are left to the graph
            // allocator.
            ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, cpu);
            EXPECT_NE(inputs, nullptr);
            using orvel::test::set_values;
            set_values(x, xv), set_values(a1, w1), set_values(a2, w2), set_values(bias1, b1), set_values(bias2, b2),
                set_values(res, rv);
            // The separate form nests the first product as the activation of the second. The
            // joined form gets the same operands in one call and may decide for itself to build
            // the two products as they are.
            ggml_tensor* y =
                fused ? orvel::host_gemm::feed_forward_residual(ctx, a1, bias1, c.act, a2, bias2, x, 0.5f, res, true)
                      : orvel::host_gemm::linear_residual(
                            ctx, a2, orvel::host_gemm::linear(ctx, a1, x, bias1, true, c.act), bias2, 0.5f, res, true);
            ggml_set_output(y);
            ggml_init_params gp{ggml_graph_overhead(), nullptr, true};
            ggml_context* gctx = ggml_init(gp);
            ggml_cgraph* gf = ggml_new_graph(gctx);
            ggml_build_forward_expand(gf, y);
            *packs = *buffers = 0;
            for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
                const ggml_tensor* t = ggml_graph_node(gf, i);
                // Keeps custom nodes of exactly the packed size. Among these, a node whose first
                // source has M values per row packs the sums after the fact, while one without a
                // first source is memory for the first product to write its packed sums into.
                if (t->op != GGML_OP_CUSTOM || t->ne[0] != sums_floats || t->ne[1] != 1) continue;
                *packs += t->src[0] != nullptr && t->src[0]->ne[0] == c.M;
                *buffers += t->src[0] == nullptr;
            }
            ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
            EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
            EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
            std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
            ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
            ggml_gallocr_free(ga);
            ggml_free(gctx);
            ggml_backend_buffer_free(inputs);
            ggml_backend_free(cpu);
            ggml_free(ctx);
            return out;
        };
        int packs = 0, buffers = 0;
        const std::vector<float> want = run(false, 1, &packs, &buffers);
        // The separate pair packs its sums in a node of their own exactly in the cases that can be
        // joined. This confirms the expectation in the table before the joined form is judged.
        EXPECT_EQ(packs, c.fused ? 1 : 0);
        const std::vector<float> got = run(true, c.threads, &packs, &buffers);
        // Zero in both kinds of case, for different reasons: joined, the first product does the
        // packing, and otherwise the second does not pack at all. The buffer count on the next
        // line tells the two apart.
        EXPECT_EQ(packs, 0);
        EXPECT_EQ(buffers, c.fused ? 1 : 0);
        ASSERT_EQ(got.size(), want.size());
        // The reference ran on one thread, so this covers the joining and the thread count
        // together.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    }
}

} // namespace
