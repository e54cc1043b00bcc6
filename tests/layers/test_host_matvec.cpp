// The few-column products, activation and LSTM step of the host decoder
// kernels: every column equals the same column computed alone on one thread,
// bit for bit, and all are close to a double-precision computation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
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
#include "layers/host_matvec.h"

namespace {

namespace mv = orvel::host_matvec;

// Normal values with mean 0 and standard deviation `scale`. The same seed gives the same values
// within a build, so a test can pass one vector to several graphs and expect equal bits.
std::vector<float> randn(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = nd(rng);
    return v;
}

// One graph on the CPU backend: `make` builds the result from the inputs it
// declares with input(); run() fills them and returns the result's values.
class OneOp {
public:
    // Only descriptors live in the context. The allocator is left null here because run() creates
    // it once the graph is known.
    OneOp() {
        ggml_init_params ip{};
        ip.mem_size = 1 << 20;
        ip.no_alloc = true;
        ctx_ = ggml_init(ip);
        cpu_ = ggml_backend_cpu_init();
    }
    // ga_ is still null when a test only builds nodes and inspects them without calling run().
    // Buffers are released before the backend, and the context holding the descriptors goes last.
    ~OneOp() {
        if (ga_ != nullptr) ggml_gallocr_free(ga_);
        ggml_backend_free(cpu_);
        ggml_free(ctx_);
    }
    // The object owns three raw handles, and a copy would free each of them a second time.
    OneOp(const OneOp&) = delete;
    OneOp& operator=(const OneOp&) = delete;

    ggml_context* ctx() { return ctx_; }

    // A [ne0, ne1] input filled from `values` (ne0 · ne1 floats).
    ggml_tensor* input(int64_t ne0, int64_t ne1, const std::vector<float>& values) {
        // The tensor has no memory yet, so the values are kept in inputs_ and written by run()
        // after allocation. The caller's vector may therefore be a temporary.
        ggml_tensor* t = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, ne0, ne1);
        ggml_set_input(t);
        inputs_.push_back({t, values});
        return t;
    }
    // A one-dimensional input serves biases, gains and the flat store behind strided columns.
    ggml_tensor* input1(int64_t n, const std::vector<float>& values) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, n);
        ggml_set_input(t);
        inputs_.push_back({t, values});
        return t;
    }

    // A [ne0, ne1] input of `type` holding `bytes`, viewed with rows `ld`
    // bytes apart when ld is not 0 (the stored rows are ld bytes each).
    ggml_tensor* input_raw(ggml_type type, int64_t ne0, int64_t ne1, std::vector<char> bytes, size_t ld = 0) {
        // The bytes are declared as a flat I8 tensor so that the allocator reserves exactly their
        // count, whatever the type and row stride. The matrix that the graph reads is a view laid
        // over it.
        ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_I8, static_cast<int64_t>(bytes.size()));
        ggml_set_input(t);
        raw_.push_back({t, std::move(bytes)});
        const size_t row = ggml_row_size(type, ne0);
        ggml_tensor* v = ggml_view_2d(ctx_, t, ne0, ne1, ld != 0 ? ld : row, 0);
        // The view was made as I8, whose elements are one byte apart, so type and strides are
        // rewritten by hand. For F16 with 64 values and 7 of padding, nb[0] becomes 2 and nb[1]
        // 142 where a packed row would take 128. For Q8_0, nb[0] is the size of a whole block. The
        // outer strides span the full matrix, since there is one of it.
        v->type = type;
        v->nb[0] = ggml_type_size(type);
        v->nb[1] = ld != 0 ? ld : row;
        v->nb[2] = v->nb[3] = v->nb[1] * static_cast<size_t>(ne1);
        return v;
    }

    // Allocates, fills, computes and reads back, in that order. Call it once per object: ga_ keeps
    // a single allocator, and that is the one the destructor frees. The tests build a fresh OneOp
    // for each graph they run.
    std::vector<float> run(ggml_tensor* out, int threads) {
        ggml_set_output(out);
        ggml_cgraph* gf = ggml_new_graph(ctx_);
        ggml_build_forward_expand(gf, out);
        ggml_backend_cpu_set_n_threads(cpu_, threads);
        ga_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(ga_, gf));
        for (const auto& in : inputs_) {
            // The copy takes its length from the tensor, so a vector of another length is reported
            // here. Each declared input must also be reachable from `out`, because only tensors of
            // the graph are given a buffer to write to.
            EXPECT_EQ(in.values.size() * sizeof(float), ggml_nbytes(in.t));
            ggml_backend_tensor_set(in.t, in.values.data(), 0, ggml_nbytes(in.t));
        }
        // Raw inputs are written through the flat I8 tensor, padding between rows included; the
        // typed view sees the same bytes.
        for (const auto& in : raw_) ggml_backend_tensor_set(in.first, in.second.data(), 0, in.second.size());
        EXPECT_EQ(ggml_backend_graph_compute(cpu_, gf), GGML_STATUS_SUCCESS);
        std::vector<float> y(ggml_nelements(out));
        ggml_backend_tensor_get(out, y.data(), 0, ggml_nbytes(out));
        return y;
    }

private:
    struct In {
        ggml_tensor* t;
        std::vector<float> values;
    };
    // Handles owned by the object, created in the constructor except for ga_, which run() sets.
    ggml_context* ctx_ = nullptr;
    ggml_backend_t cpu_ = nullptr;
    ggml_gallocr_t ga_ = nullptr;
    std::vector<In> inputs_;
    // Kept apart from inputs_ because these are bytes of some other type, for which the float size
    // check in run() makes no sense.
    std::vector<std::pair<ggml_tensor*, std::vector<char>>> raw_;
};

// Columns of K values, `pad` floats after each and `offset` floats before the
// first, as a strided view of a larger input.
struct Columns {
    // K values per column, N columns; `pad` and `offset` count floats, not bytes.
    int64_t K, N, pad, offset;
    std::vector<float> store; // (K + pad) · N + offset
    // Column n starts at offset + n · (K + pad). With K = 45, pad = 3 and offset = 1, column 2
    // starts at 1 + 2 · 48 = 97.
    float at(int64_t k, int64_t n) const { return store[static_cast<size_t>(offset + n * (K + pad) + k)]; }
    // A packed copy of one column without its padding, the input for the runs of a column alone.
    std::vector<float> column(int64_t n) const {
        std::vector<float> c(static_cast<size_t>(K));
        for (int64_t k = 0; k < K; ++k) c[static_cast<size_t>(k)] = at(k, n);
        return c;
    }
    ggml_tensor* view(OneOp& op) const {
        // A flat input holding everything, viewed as the columns.
        ggml_tensor* flat = op.input1(static_cast<int64_t>(store.size()), store);
        // ggml takes strides and offsets in bytes: K = 640, pad = 5 and offset = 2 become a stride
        // of 2580 and an offset of 8.
        return ggml_view_2d(op.ctx(), flat, K, N, static_cast<size_t>(K + pad) * sizeof(float),
                            static_cast<size_t>(offset) * sizeof(float));
    }
};

// The padding and the leading offset are drawn from the same distribution as the columns. A kernel
// that read past a column's end would pick up non-zero values and differ from the run on the
// packed copy.
Columns make_columns(int64_t K, int64_t N, int64_t pad, int64_t offset, uint32_t seed) {
    Columns c{K, N, pad, offset, {}};
    c.store = randn(static_cast<size_t>((K + pad) * N + offset), seed, 1.0f);
    return c;
}

// Compares representations rather than values: +0 and -0 differ, and a NaN equals another one with
// the same bits.
bool same_bits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

struct LinearCase {
    const char* what;
    // The weight is [K, M], x is [K, N] and the result [M, N]: M rows of K terms each, applied to
    // N columns.
    int64_t M, K, N;
    int threads;
    int64_t pad, offset; // column layout of x
    bool bias;
};

// The values after the name are M, K, N, threads, pad, offset and bias. The sizes are picked
// around groups of eight floats: 7 stays below one, 8 fills one, 45 is five groups and a tail of
// 5, and 641 is eighty groups and a tail of 1.
const LinearCase kLinear[] = {
    {"one row, one term", 1, 1, 1, 1, 0, 0, false},
    {"a partial vector only", 13, 7, 2, 3, 0, 0, true},
    {"one whole vector", 8, 8, 5, 3, 1, 3, false},
    {"a body and a tail, rows past the unit", 29, 45, 5, 8, 3, 1, true},
    {"the joint output, one column", 1025, 640, 1, 8, 0, 0, true},
    {"the joint output, sixteen columns", 1025, 640, 16, 8, 0, 0, true},
    {"the joint output, seventeen strided columns", 1025, 640, 17, 3, 5, 2, true},
    {"the LSTM gates, thirty-two columns", 2560, 640, 32, 8, 0, 0, false},
    {"the LSTM gates, one column, three threads", 2560, 640, 1, 3, 0, 0, false},
    {"a tail of one, two columns", 100, 641, 2, 1, 1, 0, true},
    {"more threads than row units", 9, 30, 16, 8, 2, 5, true},
};

TEST(HostMatvec, LinearColumnsEqualAloneAndDouble) {
    for (const LinearCase& c : kLinear) {
        SCOPED_TRACE(c.what);
        // Derived from the sizes so that cases draw different data; the offsets 1 and 2 below keep
        // weight, bias and columns from sharing a random sequence.
        const auto seed = static_cast<uint32_t>(c.M * 31 + c.K * 7 + c.N);
        // With a deviation of 1 / sqrt(K), the K products of a row sum to a value of deviation
        // about 1, whatever K is, so one error bound fits both short and long rows.
        const std::vector<float> w = randn(static_cast<size_t>(c.M * c.K), seed, 1.0f / std::sqrt(float(c.K)));
        const std::vector<float> b = randn(static_cast<size_t>(c.M), seed + 1, 1.0f);
        const Columns x = make_columns(c.K, c.N, c.pad, c.offset, seed + 2);

        OneOp all;
        ggml_tensor* tw = all.input(c.K, c.M, w);
        ggml_tensor* tx = x.view(all);
        ASSERT_TRUE(mv::takes(tw, tx));
        // A null bias stands for no bias, in linear() here and in the runs of a column alone.
        ggml_tensor* tb = c.bias ? all.input1(c.M, b) : nullptr;
        const std::vector<float> y = all.run(mv::linear(all.ctx(), tw, tx, tb), c.threads);
        ASSERT_EQ(y.size(), static_cast<size_t>(c.M * c.N));

        for (int64_t n = 0; n < c.N; ++n) {
            SCOPED_TRACE("column " + std::to_string(n));
            // A new graph for each column, with the column packed, so stride, neighbouring columns
            // and thread count all differ from the run above while the bits must not.
            OneOp alone;
            ggml_tensor* aw = alone.input(c.K, c.M, w);
            ggml_tensor* ax = alone.input(c.K, 1, x.column(n));
            ggml_tensor* ab = c.bias ? alone.input1(c.M, b) : nullptr;
            const std::vector<float> ya = alone.run(mv::linear(alone.ctx(), aw, ax, ab), 1);
            // Results are packed column after column, so column n of the joint run starts at n ·
            // M.
            EXPECT_TRUE(same_bits(ya.data(), y.data() + n * c.M, static_cast<size_t>(c.M)));
            double worst = 0.0;
            for (int64_t m = 0; m < c.M; ++m) {
                // `mag` sums the absolute values of the bias and the terms. Rounding error grows
                // with that sum, not with the result, which can cancel to almost nothing and would
                // make a plain relative error meaningless.
                double ref = c.bias ? b[static_cast<size_t>(m)] : 0.0, mag = std::fabs(ref);
                for (int64_t k = 0; k < c.K; ++k) {
                    const double t = static_cast<double>(w[static_cast<size_t>(m * c.K + k)]) * x.at(k, n);
                    ref += t;
                    mag += std::fabs(t);
                }
                // The tiny constant keeps a row whose terms are all zero from dividing zero by
                // zero.
                worst = std::max(worst, std::fabs(y[static_cast<size_t>(n * c.M + m)] - ref) / (mag + 1e-30));
            }
            EXPECT_LT(worst, 2e-6);
        }
    }
}

// The activation in double precision; the return after the switch hands back v unchanged for a
// value that no case covers.
double act_ref(mv::Act act, double v) {
    switch (act) {
    case mv::Act::Relu: return v > 0 ? v : 0;
    case mv::Act::Sigmoid: return 1.0 / (1.0 + std::exp(-v));
    case mv::Act::Tanh: return std::tanh(v);
    }
    return v;
}

TEST(HostMatvec, ActivationOfASumIsElementwise) {
    struct Case {
        const char* what;
        mv::Act act;
        int64_t K, N;
        int threads;
    };
    const Case cases[] = {
        {"relu, a tail", mv::Act::Relu, 13, 5, 3},
        {"sigmoid, fewer columns than threads", mv::Act::Sigmoid, 640, 2, 8},
        {"tanh, seventeen columns", mv::Act::Tanh, 45, 17, 8},
        {"tanh, one column", mv::Act::Tanh, 640, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wide enough to reach both forms of tanh and saturate the sigmoid.
        std::vector<float> a = randn(static_cast<size_t>(c.K * c.N), 5, 4.0f);
        const std::vector<float> b = randn(static_cast<size_t>(c.K * c.N), 6, 1.0f);
        // Three fixed inputs in the first column: zero and one far out on each side. At 100 the
        // sigmoid and tanh are 1 in float, and at -100 the sigmoid is far below the tolerance used
        // below. Each K in the table is large enough for the three indices.
        a[0] = 0.0f;
        a[1] = 100.0f;
        a[2] = -100.0f;
        OneOp all;
        const std::vector<float> y =
            all.run(mv::act_sum(all.ctx(), all.input(c.K, c.N, a), all.input(c.K, c.N, b), c.act), c.threads);
        for (int64_t n = 0; n < c.N; ++n) {
            const size_t off = static_cast<size_t>(n * c.K);
            OneOp alone;
            const std::vector<float> ya = alone.run(
                mv::act_sum(alone.ctx(), alone.input(c.K, 1, std::vector<float>(a.begin() + off, a.begin() + off + c.K)),
                            alone.input(c.K, 1, std::vector<float>(b.begin() + off, b.begin() + off + c.K)), c.act),
                1);
            EXPECT_TRUE(same_bits(ya.data(), y.data() + off, static_cast<size_t>(c.K))) << "column " << n;
        }
        for (size_t i = 0; i < y.size(); ++i) {
            // The sum is formed in float, as the operands are, and only then widened. The
            // reference thus leaves out the rounding of the sum and measures the activation alone.
            const double ref = act_ref(c.act, static_cast<double>(a[i] + b[i]));
            // The bound is absolute up to a magnitude of 1 and relative above it: a ReLU result
            // near 100 may be off by about 4e-5, a sigmoid by 4e-7.
            ASSERT_NEAR(y[i], ref, 4e-7 * std::max(1.0, std::fabs(ref))) << i;
        }
    }
}

// The logistic function in double precision, for the gates of the LSTM reference below.
double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

TEST(HostMatvec, LstmStepColumnsEqualAloneAndDouble) {
    struct Case {
        const char* what;
        int64_t H, Kx, N;
        int threads;
        int64_t pad, offset; // layout of the input columns
    };
    const Case cases[] = {
        {"narrow, one column", 12, 12, 1, 1, 0, 0},
        {"a body and a tail, strided input", 45, 45, 5, 3, 2, 1},
        {"input wider than the state", 24, 61, 2, 8, 0, 3},
        {"the real width, sixteen columns", 640, 640, 16, 8, 0, 0},
        {"the real width, thirty-three columns", 640, 640, 33, 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Four blocks of H rows are stacked in the weights and in the bias, so row q · H + j
        // belongs to block q and state element j.
        const int64_t G = 4 * c.H;
        const auto seed = static_cast<uint32_t>(c.H * 13 + c.N);
        // When Kx equals H, the input and the state products each contribute a variance of about 4
        // and the bias 1. The sums then have a deviation near 3, which reaches the curved and the
        // flat parts of the gates.
        const float scale = 2.0f / std::sqrt(float(c.H));
        const std::vector<float> wx = randn(static_cast<size_t>(G * c.Kx), seed, scale);
        const std::vector<float> wh = randn(static_cast<size_t>(G * c.H), seed + 1, scale);
        const std::vector<float> bias = randn(static_cast<size_t>(G), seed + 2, 1.0f);
        const Columns x = make_columns(c.Kx, c.N, c.pad, c.offset, seed + 3);
        const std::vector<float> h = randn(static_cast<size_t>(c.H * c.N), seed + 4, 1.0f);
        // The cell values are drawn wider than the state because, unlike the state, a cell is not
        // bounded by a tanh.
        const std::vector<float> cs = randn(static_cast<size_t>(c.H * c.N), seed + 5, 2.0f);

        OneOp all;
        ggml_tensor* twx = all.input(c.Kx, G, wx);
        ggml_tensor* tx = x.view(all);
        ggml_tensor* twh = all.input(c.H, G, wh);
        ggml_tensor* th = all.input(c.H, c.N, h);
        ggml_tensor* tc = all.input(c.H, c.N, cs);
        ggml_tensor* tb = all.input1(G, bias);
        // lstm_takes sees the same operands, in the same order, as the step that follows; if it
        // refused them, the step must not be built.
        ASSERT_TRUE(mv::lstm_takes(twx, tx, twh, th, tc, tb));
        const std::vector<float> y = all.run(mv::lstm_step(all.ctx(), twx, tx, twh, th, tc, tb), c.threads);
        // The result is two planes of H · N values, the new state first and the new cell second.
        // With H = 24 and N = 2 that is 96 values, and the cell of column 1 starts at 48 + 24 =
        // 72.
        ASSERT_EQ(y.size(), static_cast<size_t>(2 * c.H * c.N));

        for (int64_t n = 0; n < c.N; ++n) {
            SCOPED_TRACE("column " + std::to_string(n));
            const size_t off = static_cast<size_t>(n * c.H);
            // The state and cell of this column, packed as [H, 1] inputs for the two runs below.
            const std::vector<float> hn(h.begin() + off, h.begin() + off + c.H);
            const std::vector<float> cn(cs.begin() + off, cs.begin() + off + c.H);
            // Alone, with the input product done here ...
            OneOp alone;
            const std::vector<float> ya = alone.run(
                mv::lstm_step(alone.ctx(), alone.input(c.Kx, G, wx), alone.input(c.Kx, 1, x.column(n)),
                              alone.input(c.H, G, wh), alone.input(c.H, 1, hn), alone.input(c.H, 1, cn),
                              alone.input1(G, bias)),
                1);
            // ... and from the product computed beforehand, as a memo gives it.
            OneOp proj;
            // Only the input weights' product is computed here, without the bias: the step adds
            // the bias itself, and passing it here as well would count it twice. Two threads are
            // used, so this also relies on linear() not depending on the thread count.
            const std::vector<float> p = proj.run(
                mv::linear(proj.ctx(), proj.input(c.Kx, G, wx), proj.input(c.Kx, 1, x.column(n)), nullptr), 2);
            OneOp given;
            ggml_tensor* tp = given.input(G, 1, p);
            ggml_tensor* gh = given.input(c.H, G, wh);
            ggml_tensor* gph = given.input(c.H, 1, hn);
            ggml_tensor* gpc = given.input(c.H, 1, cn);
            ggml_tensor* gb = given.input1(G, bias);
            // A null input weight says that the next operand is already the product, so it must
            // have 4 · H rows instead of Kx.
            ASSERT_TRUE(mv::lstm_takes(nullptr, tp, gh, gph, gpc, gb));
            const std::vector<float> yg = given.run(mv::lstm_step(given.ctx(), nullptr, tp, gh, gph, gpc, gb), 1);
            for (int plane = 0; plane < 2; ++plane) {
                // A lone run has N = 1, so its planes are H apart, while those of the joint run
                // are H · N apart. Column n sits at the same `off` within each joint plane.
                const size_t at = static_cast<size_t>(plane * c.H * c.N) + off;
                EXPECT_TRUE(same_bits(ya.data() + plane * c.H, y.data() + at, static_cast<size_t>(c.H))) << plane;
                EXPECT_TRUE(same_bits(yg.data() + plane * c.H, y.data() + at, static_cast<size_t>(c.H))) << plane;
            }
            double worst = 0.0;
            for (int64_t j = 0; j < c.H; ++j) {
                double g[4];
                // Each gate sum is the bias plus the input row times x plus the state row times
                // the old state, in double precision.
                for (int64_t q = 0; q < 4; ++q) {
                    const int64_t m = q * c.H + j;
                    double s = bias[static_cast<size_t>(m)];
                    for (int64_t k = 0; k < c.Kx; ++k) s += double(wx[static_cast<size_t>(m * c.Kx + k)]) * x.at(k, n);
                    for (int64_t k = 0; k < c.H; ++k) s += double(wh[static_cast<size_t>(m * c.H + k)]) * hn[static_cast<size_t>(k)];
                    g[q] = s;
                }
                // This fixes the order of the four blocks: block 0 gates the candidate, block 1
                // the old cell, block 2 is the candidate before its tanh, and block 3 gates the
                // output. Swapping two blocks in the kernel would show up here.
                const double cc = sig(g[1]) * cn[static_cast<size_t>(j)] + sig(g[0]) * std::tanh(g[2]);
                const double hh = sig(g[3]) * std::tanh(cc);
                // The state is read from the first plane and the cell from the second. Both errors
                // are absolute, which fits because the state stays within -1 and 1 and the cell
                // grows by at most 1 in a step.
                worst = std::max(worst, std::fabs(y[off + static_cast<size_t>(j)] - hh));
                worst = std::max(worst, std::fabs(y[static_cast<size_t>(c.H * c.N) + off + static_cast<size_t>(j)] - cc));
            }
            EXPECT_LT(worst, 1e-5);
        }
    }
}

// Operands the kernels do not take are refused before they reach ggml.
TEST(HostMatvec, RefusesOperandsItDoesNotTake) {
    // No backend or data is needed: the checks below look at types, shapes and strides only.
    ggml_init_params ip{};
    ip.mem_size = 1 << 16;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // Chosen to fit both uses: 8 values a row for the plain product, and 32 = 4 · 8 rows so that
    // it can also stand for the input and the state weights of an LSTM with H = 8.
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 32);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
    EXPECT_TRUE(mv::takes(w, x));
    EXPECT_FALSE(mv::takes(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 9, 3)));             // inner sizes differ
    EXPECT_FALSE(mv::takes(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 32), x));            // not F32
    EXPECT_FALSE(mv::takes(w, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 3, 2)));          // batched
    // The stride of 6 floats is shorter than the 8 values of a column, so each column would begin
    // inside the one before.
    EXPECT_FALSE(mv::takes(w, ggml_view_2d(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 3), 8, 3, 6 * sizeof(float), 0))); // overlapping
    // Transposing [3, 8] gives [8, 3], the accepted shape, so what sets this operand apart is that
    // neighbouring values are 12 bytes apart.
    EXPECT_FALSE(mv::takes(w, ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 8)))); // strided rows
    ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32);
    EXPECT_TRUE(mv::lstm_takes(w, x, w, h, h, b));
    // With the weight left out, the operand must be the finished product: 32 rows for a state of
    // 8.
    EXPECT_TRUE(mv::lstm_takes(nullptr, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 3), w, h, h, b));
    EXPECT_FALSE(mv::lstm_takes(nullptr, x, w, h, h, b));                                 // not a product
    EXPECT_FALSE(mv::lstm_takes(w, x, w, h, h, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 31))); // bias size
    EXPECT_FALSE(mv::lstm_takes(w, x, w, h, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2), b)); // cell columns
    EXPECT_FALSE(mv::lstm_takes(w, x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 31), h, h, b)); // not four gates
    ggml_free(ctx);
}

// ---- decode-step products of F16 and Q8_0 weights ---------------------------

// M rows of K values stored `wpad` values apart past each row, in `type`, and
// the values they stand for (what a dequantizer gives back).
struct StepWeight {
    ggml_type type;
    // Values per row, rows, and values of padding after each row. For Q8_0, K + wpad must fill
    // whole blocks of 32, or a row has no valid size.
    int64_t K, M, wpad;
    std::vector<char> bytes;
    std::vector<double> values; // M · K
    // Bytes from one stored row to the next. For Q8_0 with K = 288 and wpad = 64, the 352 values
    // are 11 blocks of 34 bytes, so 374.
    size_t ld() const { return ggml_row_size(type, K + wpad); }
    // Declares the stored bytes as an input of `op` and returns the [K, M] view whose rows are
    // ld() bytes apart, so the graph never sees the padding as values.
    ggml_tensor* input(OneOp& op) const { return op.input_raw(type, K, M, bytes, ld()); }
};

float half_value(const char* p) {
    ggml_fp16_t h;
    // Copied out byte by byte because the pointer is into a char array, with no promise of a type
    // or alignment for the half float.
    std::memcpy(&h, p, sizeof h);
    return ggml_fp16_to_fp32(h);
}

StepWeight make_step_weight(ggml_type type, int64_t K, int64_t M, int64_t wpad, uint32_t seed) {
    StepWeight w{type, K, M, wpad, {}, {}};
    const int64_t Kp = K + wpad;
    // The values past each row are random as well, so a kernel that reads into them changes its
    // result.
    const std::vector<float> f = randn(static_cast<size_t>(Kp * M), seed, 1.0f / std::sqrt(float(K)));
    w.bytes.resize(w.ld() * static_cast<size_t>(M));
    if (type == GGML_TYPE_F32) {
        std::memcpy(w.bytes.data(), f.data(), w.bytes.size());
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(f.data(), reinterpret_cast<ggml_fp16_t*>(w.bytes.data()), Kp * M);
    } else {
        // Each row is quantized as Kp values, padding included, so that a block never spans two
        // rows.
        ggml_quantize_chunk(GGML_TYPE_Q8_0, f.data(), w.bytes.data(), 0, M, Kp, nullptr);
        // A stored -128, which no quantizer writes but a file may hold: the
        // byte sign trick must still give its product.
        w.bytes[2] = static_cast<char>(-128);
    }
    // The expected values are decoded from the stored bytes and not taken from `f`, so the loss
    // from rounding to F16 or Q8_0, and the byte changed above, are part of the reference.
    w.values.resize(static_cast<size_t>(K * M));
    for (int64_t m = 0; m < M; ++m) {
        const char* row = w.bytes.data() + static_cast<size_t>(m) * w.ld();
        for (int64_t k = 0; k < K; ++k) {
            double v = 0.0;
            if (type == GGML_TYPE_F32) {
                float f32;
                std::memcpy(&f32, row + k * 4, sizeof f32);
                v = f32;
            } else if (type == GGML_TYPE_F16) {
                v = half_value(row + k * 2);
            } else {
                // A block is a two-byte half float scale followed by 32 signed bytes. Value k = 40
                // lies in block 1, which starts at byte 34 of the row, at position 2 + 8 = 10
                // within it.
                const char* blk = row + (k / 32) * 34;
                v = double(half_value(blk)) * static_cast<int8_t>(blk[2 + k % 32]);
            }
            w.values[static_cast<size_t>(m * K + k)] = v;
        }
    }
    return w;
}

// A column as a Q8_0 product sees it: per block of 32, the scale
// max|x| / 127 rounded to F16 and the values x · 127 / max|x| rounded to
// nearest, ties to even, as ggml's CPU backend quantizes activations.
std::vector<double> q8_column(const std::vector<float>& x) {
    // The length must be a multiple of 32, since the inner loops read whole blocks; the Q8_0 cases
    // all use such a K.
    std::vector<double> q(x.size());
    for (size_t b = 0; b < x.size(); b += 32) {
        float amax = 0.0f;
        for (size_t i = b; i < b + 32; ++i) amax = std::max(amax, std::fabs(x[i]));
        // Only the scale that multiplies back is rounded to F16; the factor that quantizes comes
        // from the unrounded maximum. With a maximum of 127 both are 1, and 2.5 becomes 2 while
        // 3.5 becomes 4.
        const float d = ggml_fp16_to_fp32(ggml_fp32_to_fp16(amax / 127.0f));
        // A block of zeros would divide by zero, so its factor is set to 0 and its values stay 0.
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        for (size_t i = b; i < b + 32; ++i) q[i] = double(d) * std::nearbyint(x[i] * id);
    }
    return q;
}

struct StepCase {
    const char* what;
    ggml_type type;
    // The weight has M rows of K values and is applied to N columns at once; N stays between 1 and
    // 4 in the table, as step_takes refuses five columns.
    int64_t M, K, N;
    int threads;
    int64_t pad, offset; // column layout of x
    int64_t wpad;        // values past each weight row (whole blocks for Q8_0)
};

// The values after the type are M, K, N, threads, pad, offset and wpad. For Q8_0, K and wpad are
// multiples of 32; F16 and F32 may take any length, which is how they come to have tails.
const StepCase kStep[] = {
    {"F16, one row, a partial vector", GGML_TYPE_F16, 1, 5, 1, 1, 0, 0, 0},
    {"F16, odd rows and a tail, four strided columns", GGML_TYPE_F16, 37, 45, 4, 3, 3, 1, 0},
    {"F16, strided weight rows, two columns", GGML_TYPE_F16, 29, 64, 2, 3, 0, 0, 7},
    {"F16, the attention width, three columns", GGML_TYPE_F16, 261, 2048, 3, 3, 5, 2, 0},
    {"F16, one column, more threads than row units", GGML_TYPE_F16, 9, 96, 1, 3, 0, 0, 0},
    {"F16, one column, a share in eight streams and three rows left", GGML_TYPE_F16, 203, 384, 1, 1, 0, 0, 0},
    {"F16, two columns, streams over strided rows with a tail", GGML_TYPE_F16, 75, 100, 2, 1, 2, 1, 3},
    {"F16, four columns, three streams and rows left a share", GGML_TYPE_F16, 131, 512, 4, 2, 1, 0, 0},
    {"F32, one row, a partial vector", GGML_TYPE_F32, 1, 7, 1, 1, 0, 0, 0},
    {"F32, one column, a share in eight streams and rows left, a tail", GGML_TYPE_F32, 205, 389, 1, 1, 0, 0, 0},
    {"F32, two columns, strided rows and columns, three threads", GGML_TYPE_F32, 77, 100, 2, 3, 2, 1, 5},
    {"F32, three columns, the attention width", GGML_TYPE_F32, 61, 2048, 3, 2, 1, 0, 0},
    {"F32, four columns, three streams and rows left, eight threads", GGML_TYPE_F32, 131, 512, 4, 8, 0, 0, 0},
    {"Q8_0, one block, one row", GGML_TYPE_Q8_0, 1, 32, 1, 1, 0, 0, 0},
    {"Q8_0, odd rows, a partial scale group, four strided columns", GGML_TYPE_Q8_0, 37, 32 * 11, 4, 3, 3, 1, 0},
    {"Q8_0, strided weight rows, three columns", GGML_TYPE_Q8_0, 29, 32 * 9, 3, 3, 1, 0, 64},
    {"Q8_0, the FFN width, two columns", GGML_TYPE_Q8_0, 131, 6144, 2, 3, 0, 0, 0},
    {"Q8_0, one column, whole scale groups", GGML_TYPE_Q8_0, 203, 2048, 1, 3, 2, 1, 0},
    {"Q8_0, two blocks, rows not a whole share, eight threads", GGML_TYPE_Q8_0, 61, 64, 4, 8, 0, 0, 0},
    {"Q8_0, a prefetch past the last row, two columns", GGML_TYPE_Q8_0, 3, 32 * 5, 2, 2, 1, 3, 0},
    {"Q8_0, the attention width, strided rows, four columns, eight threads", GGML_TYPE_Q8_0, 517, 2048, 4, 8, 0, 0,
     32},
    {"Q8_0, one column, a share in four streams and three rows left", GGML_TYPE_Q8_0, 203, 384, 1, 1, 0, 0, 0},
    {"Q8_0, two columns, streams over strided rows with a row left", GGML_TYPE_Q8_0, 77, 32 * 3, 2, 1, 2, 1, 32},
    {"Q8_0, three columns, two streams and a row left a share", GGML_TYPE_Q8_0, 131, 512, 3, 2, 1, 0, 0},
    {"Q8_0, four columns, two streams of short rows", GGML_TYPE_Q8_0, 99, 384, 4, 1, 0, 0, 0},
};

TEST(HostMatvec, StepProductColumnsEqualAloneAndDouble) {
    for (const StepCase& c : kStep) {
        SCOPED_TRACE(c.what);
        const bool q8 = c.type == GGML_TYPE_Q8_0;
        // Q8_0 cases shift the seed by one, so that one with the same M, K and N as an F16 case
        // still draws other data.
        const auto seed = static_cast<uint32_t>(c.M * 31 + c.K * 7 + c.N + (q8 ? 1 : 0));
        const StepWeight w = make_step_weight(c.type, c.K, c.M, c.wpad, seed);
        const Columns x = make_columns(c.K, c.N, c.pad, c.offset, seed + 2);

        OneOp all;
        ggml_tensor* tw = w.input(all);
        ggml_tensor* tx = x.view(all);
        // The product may only be built for operands that step_takes accepts, so a refusal ends
        // the test here.
        ASSERT_TRUE(mv::step_takes(tw, tx));
        const std::vector<float> y = all.run(mv::step_product(all.ctx(), tw, tx), c.threads);
        ASSERT_EQ(y.size(), static_cast<size_t>(c.M * c.N));
        // The plain C++ kernels give the same bits.
        OneOp plain;
        const std::vector<float> yp =
            plain.run(mv::step_product(plain.ctx(), w.input(plain), x.view(plain), true), c.threads);
        EXPECT_TRUE(same_bits(yp.data(), y.data(), y.size()));
        // ggml's own product of the same operands, for its meaning.
        OneOp ref;
        // All columns in one ggml product. It is compared by tolerance below, since its sums may
        // be taken in another order.
        const std::vector<float> yg = ref.run(ggml_mul_mat(ref.ctx(), w.input(ref), x.view(ref)), 2);

        for (int64_t n = 0; n < c.N; ++n) {
            SCOPED_TRACE("column " + std::to_string(n));
            const std::vector<float> xn = x.column(n);
            OneOp alone;
            // The column is packed and run on one thread, while the joint run may read it strided
            // and share the rows among several threads.
            const std::vector<float> ya =
                alone.run(mv::step_product(alone.ctx(), w.input(alone), alone.input(c.K, 1, xn)), 1);
            EXPECT_TRUE(same_bits(ya.data(), y.data() + n * c.M, static_cast<size_t>(c.M)));
            // Bit equality with ggml is asked for only for Q8_0 and when the host kernels are
            // available; otherwise ggml's product is held to the tolerance alone.
            if (q8 && orvel::host_gemm::available()) {
                // ggml's own product of one column runs the same operations.
                OneOp one;
                const std::vector<float> yo =
                    one.run(ggml_mul_mat(one.ctx(), w.input(one), one.input(c.K, 1, xn)), 1);
                EXPECT_TRUE(same_bits(yo.data(), ya.data(), static_cast<size_t>(c.M)));
            }
            // For Q8_0 the reference uses the quantized column, so that the error measures the
            // summing and not the loss from quantizing the activations, which is far larger than
            // the bound.
            std::vector<double> xd(xn.begin(), xn.end());
            if (q8) xd = q8_column(xn);
            double worst = 0.0, worst_ggml = 0.0;
            for (int64_t m = 0; m < c.M; ++m) {
                double sum = 0.0, mag = 0.0;
                for (int64_t k = 0; k < c.K; ++k) {
                    const double t = w.values[static_cast<size_t>(m * c.K + k)] * xd[static_cast<size_t>(k)];
                    sum += t;
                    mag += std::fabs(t);
                }
                const size_t at = static_cast<size_t>(n * c.M + m);
                // Both errors are divided by the sum of the absolute terms, so rows whose terms
                // cancel do not fail on ordinary rounding.
                worst = std::max(worst, std::fabs(y[at] - sum) / (mag + 1e-30));
                worst_ggml = std::max(worst_ggml, std::fabs(y[at] - yg[at]) / (mag + 1e-30));
            }
            EXPECT_LT(worst, 2e-6);
            // ggml rounds an F16 product's activations to F16; a Q8_0 one
            // quantizes them as above and an F32 one keeps them, so only the
            // order of the sums differs.
            EXPECT_LT(worst_ggml, c.type == GGML_TYPE_F16 ? 2e-3 : 2e-6);
        }
    }
}

// A step graph's products take the kernels for host weights and few columns,
// and ggml's product otherwise, shaped as ggml_mul_mat's either way.
TEST(HostMatvec, MulMatStepChoosesByColumnsAndPlace) {
    struct Case {
        const char* what;
        ggml_type type;
        // The columns are shaped [64, ne1, ne2] and their number is ne1 · ne2, so [64, 2, 2]
        // counts as four and is expected to take the kernel.
        int64_t ne1, ne2;
        // Whether the weight has memory in a CPU buffer when the product is built; a weight
        // without any cannot be placed, and ggml's product is expected.
        bool in_buffer;
        bool kernel;
    };
    const Case cases[] = {
        {"one column", GGML_TYPE_F16, 1, 1, true, true},
        {"four columns as [K, 1, 4]", GGML_TYPE_F16, 1, 4, true, true},
        {"Q8_0 weights", GGML_TYPE_Q8_0, 1, 1, true, true},
        {"Q8_0 weights, four columns as [K, 2, 2]", GGML_TYPE_Q8_0, 2, 2, true, true},
        {"Q8_0 weights, five columns", GGML_TYPE_Q8_0, 5, 1, true, false},
        {"five columns", GGML_TYPE_F16, 5, 1, true, false},
        {"a weight in no buffer yet", GGML_TYPE_F16, 1, 1, false, false},
        {"F32 weights", GGML_TYPE_F32, 2, 1, true, true},
        {"F32 weights, five columns as [K, 5, 1]", GGML_TYPE_F32, 5, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_init_params ip{};
        ip.mem_size = 1 << 16;
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, c.type, 64, 24);
        ggml_backend_buffer_t buf = nullptr;
        // This allocates the tensors that the context holds at this moment, so it has to come
        // before x is created: the weight gets memory while x stays without, as a graph's
        // intermediate would be.
        if (c.in_buffer) buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
        ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, c.ne1, c.ne2);
        ggml_tensor* y = mv::mul_mat_step(ctx, w, x);
        ASSERT_NE(y, nullptr);
        // The kernel runs as a custom node. When the columns have a third dimension it may sit
        // behind a reshape that restores it, so both forms count.
        const bool kernel = y->op == GGML_OP_CUSTOM || (y->op == GGML_OP_RESHAPE && y->src[0]->op == GGML_OP_CUSTOM);
        // Without the host kernels every case is expected to fall back to ggml's product.
        EXPECT_EQ(kernel, c.kernel && orvel::host_gemm::available());
        EXPECT_EQ(y->ne[0], 24);
        EXPECT_EQ(y->ne[1], c.ne1);
        EXPECT_EQ(y->ne[2], c.ne2);
        // Stays null in the case whose weight has no buffer.
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
}

// A step product finishing its rows itself (bias, exact GELU, a factor,
// residual) gives the bits of the separate ggml nodes it stands for, at any
// thread count, on the vector and the plain kernels.
TEST(HostMatvec, FusedStepProductEqualsSeparateNodes) {
    struct Case {
        const char* what;
        ggml_type type;
        // Rows of the weight. With a SwiGLU the output has half as many, since the two halves are
        // folded into one.
        int64_t M, K, N;
        int threads;
        bool bias;
        mv::StepAct act;
        bool residual;
        // A factor of 1 means that none is applied, and selects the entry point without one.
        float scale = 1.0f;
    };
    const Case cases[] = {
        {"Q8_0, bias, one column, eight threads", GGML_TYPE_Q8_0, 517, 512, 1, 8, true, mv::StepAct::None, false},
        {"Q8_0, bias and GELU, odd rows, three threads", GGML_TYPE_Q8_0, 203, 384, 1, 3, true, mv::StepAct::GeluErf,
         false},
        {"Q8_0, bias and residual, four columns", GGML_TYPE_Q8_0, 131, 2048, 4, 8, true, mv::StepAct::None, true},
        {"Q8_0, residual alone, more threads than row units", GGML_TYPE_Q8_0, 9, 64, 2, 3, false, mv::StepAct::None,
         true},
        {"F16, bias and GELU, three columns", GGML_TYPE_F16, 261, 512, 3, 2, true, mv::StepAct::GeluErf, false},
        {"F16, bias and residual, a tail", GGML_TYPE_F16, 77, 45, 2, 3, true, mv::StepAct::None, true},
        {"F32, GELU alone, one row", GGML_TYPE_F32, 1, 7, 1, 1, false, mv::StepAct::GeluErf, false},
        {"F32, everything, four columns, eight threads", GGML_TYPE_F32, 131, 389, 4, 8, true, mv::StepAct::GeluErf,
         true},
        // A factor between the product and the residual (an LM layer's
        // residual scale): rounded before the residual is added.
        {"Q8_0, factor and residual, one column", GGML_TYPE_Q8_0, 517, 512, 1, 3, false, mv::StepAct::None, true,
         0.22f},
        {"Q8_0, factor and residual, four columns, eight threads", GGML_TYPE_Q8_0, 131, 2048, 4, 8, false,
         mv::StepAct::None, true, 1.7f},
        {"F16, factor and residual, two columns, a tail", GGML_TYPE_F16, 77, 45, 2, 3, false, mv::StepAct::None,
         true, 0.22f},
        {"F16, factor alone, three columns", GGML_TYPE_F16, 261, 512, 3, 2, false, mv::StepAct::None, false, -0.5f},
        {"F32, bias, GELU, factor and residual, three columns", GGML_TYPE_F32, 131, 389, 3, 8, true,
         mv::StepAct::GeluErf, true, 0.3f},
        {"F32, bias, factor and residual, one row, four columns", GGML_TYPE_F32, 1, 7, 4, 1, true, mv::StepAct::None,
         true, 3.0f},
        // SwiGLU over the two halves: whole eights of the output rows and
        // the G mod 8 after them each as ggml's node rounds them.
        {"Q8_0, bias and SwiGLU, G a multiple of eight, one column", GGML_TYPE_Q8_0, 2 * 256, 384, 1, 3, true,
         mv::StepAct::SwigluSwapped, false},
        {"Q8_0, bias, SwiGLU and residual, odd G, four columns, eight threads", GGML_TYPE_Q8_0, 2 * 203, 512, 4, 8,
         true, mv::StepAct::SwigluSwapped, true},
        {"F16, bias, SwiGLU and residual, G below eight, two columns", GGML_TYPE_F16, 2 * 5, 45, 2, 3, true,
         mv::StepAct::SwigluSwapped, true},
        {"F16, SwiGLU alone, three columns, more threads than row units", GGML_TYPE_F16, 2 * 19, 512, 3, 8, false,
         mv::StepAct::SwigluSwapped, false},
        {"F32, bias, SwiGLU, factor and residual, four columns", GGML_TYPE_F32, 2 * 131, 389, 4, 2, true,
         mv::StepAct::SwigluSwapped, true, 0.7f},
        // Shares past one pass of the gate's sums: whole passes, then a
        // short one ending in the G mod 8 rows.
        {"F16, bias and SwiGLU, odd G in three passes, one column, one thread", GGML_TYPE_F16, 2 * 603, 64, 1, 1,
         true, mv::StepAct::SwigluSwapped, false},
        {"Q8_0, bias, SwiGLU and residual, odd G past a pass, four columns, two threads", GGML_TYPE_Q8_0, 2 * 1037,
         64, 4, 2, true, mv::StepAct::SwigluSwapped, true},
        {"F32, SwiGLU and factor, G past a pass, three columns, seven threads", GGML_TYPE_F32, 2 * 2053, 45, 3, 7,
         false, mv::StepAct::SwigluSwapped, false, 0.3f},
        // The plain SwiGLU: the gate is the first half.
        {"F16, plain SwiGLU with bias, odd G past a pass, one column, one thread", GGML_TYPE_F16, 2 * 603, 64, 1, 1,
         true, mv::StepAct::Swiglu, false},
        {"Q8_0, plain SwiGLU, bias and residual, four columns, eight threads", GGML_TYPE_Q8_0, 2 * 203, 512, 4, 8,
         true, mv::StepAct::Swiglu, true},
        {"F32, plain SwiGLU and factor, G below eight, two columns", GGML_TYPE_F32, 2 * 5, 45, 2, 2, false,
         mv::StepAct::Swiglu, false, 0.7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool glu = c.act == mv::StepAct::SwigluSwapped || c.act == mv::StepAct::Swiglu;
        // Where SwiGLU is not fused there is no single node to compare, so those cases are left
        // out.
        if (glu && !mv::step_swiglu_fuses()) continue;
        // The residual and the output have this many rows, whereas the bias is added before the
        // halves are folded and so keeps all M.
        const int64_t rows = glu ? c.M / 2 : c.M;
        const auto seed = static_cast<uint32_t>(c.M * 13 + c.K * 5 + c.N);
        const StepWeight w = make_step_weight(c.type, c.K, c.M, 0, seed);
        // One float between columns and two before the first, so each case also runs on strided
        // input.
        const Columns x = make_columns(c.K, c.N, 1, 2, seed + 1);
        // Sums near zero and both signs, where GELU and SiLU bend.
        const std::vector<float> b = randn(static_cast<size_t>(c.M), seed + 2, 0.5f);
        const std::vector<float> r = randn(static_cast<size_t>(rows * c.N), seed + 3, 1.0f);
        // `how` picks the form: 0 is the fused node, 1 the same on the plain kernels, 2 the chain
        // of separate nodes. Each graph declares its own inputs, as a tensor belongs to one
        // context.
        auto build = [&](OneOp& op, int how) {
            ggml_tensor* tw = w.input(op);
            ggml_tensor* tx = x.view(op);
            ggml_tensor* tb = c.bias ? op.input1(c.M, b) : nullptr;
            ggml_tensor* tr = c.residual ? op.input(rows, c.N, r) : nullptr;
            if (how < 2 && c.scale == 1.0f) return mv::step_product_fused(op.ctx(), tw, tx, tb, c.act, tr, how == 1);
            if (how < 2) return mv::step_product_fused_scaled(op.ctx(), tw, tx, tb, c.act, c.scale, tr, how == 1);
            // The chain spells out the order the fused node must follow: product, bias,
            // activation, factor, residual. Each node rounds its result to float, so a fused
            // kernel that merged two of these steps into one rounding would differ in the last
            // bits.
            ggml_tensor* y = mv::step_product(op.ctx(), tw, tx);
            if (tb != nullptr) y = ggml_add(op.ctx(), y, tb);
            if (c.act == mv::StepAct::GeluErf) y = ggml_gelu_erf(op.ctx(), y);
            if (c.act == mv::StepAct::SwigluSwapped) y = ggml_swiglu_swapped(op.ctx(), y);
            if (c.act == mv::StepAct::Swiglu) y = ggml_swiglu(op.ctx(), y);
            if (c.scale != 1.0f) y = ggml_scale(op.ctx(), y, c.scale);
            // The residual is the first operand of the sum and the finished product the second.
            return tr != nullptr ? ggml_add(op.ctx(), tr, y) : y;
        };
        OneOp fused, plain, separate;
        // Only the fused vector run uses the case's thread count; the other two run on one thread,
        // so a dependence on how rows are shared out shows as a difference.
        const std::vector<float> yf = fused.run(build(fused, 0), c.threads);
        const std::vector<float> yp = plain.run(build(plain, 1), 1);
        const std::vector<float> ys = separate.run(build(separate, 2), 1);
        ASSERT_EQ(yf.size(), static_cast<size_t>(rows * c.N));
        ASSERT_EQ(ys.size(), yf.size());
        // The separate nodes are the reference for both fused runs.
        EXPECT_TRUE(same_bits(ys.data(), yf.data(), yf.size()));
        EXPECT_TRUE(same_bits(ys.data(), yp.data(), yf.size()));
    }
}

// The fused form takes one node where the step product takes the operands,
// else the product and the separate nodes (a factor other than one among
// them), shaped as ggml_mul_mat's.
TEST(HostMatvec, FusedStepProductChoosesOneNodeOrSeparateOnes) {
    struct Case {
        const char* what;
        int64_t ne1, ne2;
        ggml_type bias_type;
        int64_t residual_ld; // values between the residual's columns; 0: none
        bool one_node;
        float scale = 1.0f;
    };
    const Case cases[] = {
        {"one column, bias and residual", 1, 1, GGML_TYPE_F32, 24, true},
        {"four columns as [K, 2, 2]", 2, 2, GGML_TYPE_F32, 24, true},
        {"five columns", 5, 1, GGML_TYPE_F32, 24, false},
        {"an F16 bias", 1, 1, GGML_TYPE_F16, 0, false},
        {"a strided residual", 2, 1, GGML_TYPE_F32, 30, false},
        {"a factor, four columns as [K, 2, 2]", 2, 2, GGML_TYPE_F32, 24, true, 0.5f},
        {"a factor, five columns", 5, 1, GGML_TYPE_F32, 24, false, 0.5f},
        {"a factor, a strided residual", 2, 1, GGML_TYPE_F32, 30, false, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_init_params ip{};
        ip.mem_size = 1 << 16;
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        // The weight and the bias are created before the buffer is allocated, so both sit in host
        // memory; the columns and the residual come later and have none.
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 24);
        ggml_tensor* b = ggml_new_tensor_1d(ctx, c.bias_type, 24);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
        ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, c.ne1, c.ne2);
        ggml_tensor* res = nullptr;
        if (c.residual_ld > 0) {
            // The residual is a view of 24 rows in a store of residual_ld. With 24 its columns are
            // packed; with 30 there are 6 unused floats after each, which the fused node is
            // expected to refuse.
            ggml_tensor* store = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.residual_ld, c.ne1, c.ne2);
            res = ggml_view_3d(ctx, store, 24, c.ne1, c.ne2, store->nb[1], store->nb[2], 0);
        }
        const mv::StepAct act = mv::StepAct::GeluErf;
        ggml_tensor* y = c.scale == 1.0f ? mv::mul_mat_step_fused(ctx, w, x, b, act, res)
                                         : mv::mul_mat_step_fused_scaled(ctx, w, x, b, act, c.scale, res);
        ASSERT_NE(y, nullptr);
        // Looks behind the reshape that restores a third dimension, to reach the node that does
        // the work.
        const ggml_tensor* node = y->op == GGML_OP_RESHAPE ? y->src[0] : y;
        const bool fused = c.one_node && orvel::host_gemm::available();
        EXPECT_EQ(node->op == GGML_OP_CUSTOM, fused);
        // Each case with a factor also has a residual, so the outermost of the separate nodes is
        // an add.
        if (!fused && c.scale != 1.0f) {
            // The factor's node sits just under the residual's add.
            ASSERT_EQ(node->op, GGML_OP_ADD);
            // The second operand, because the residual comes first in the sum.
            const ggml_tensor* scaled = node->src[1];
            ASSERT_EQ(scaled->op, GGML_OP_SCALE);
            float s = 0.0f;
            // ggml_scale stores its factor as the first float of the node's parameters, which are
            // declared as integers, hence the copy.
            std::memcpy(&s, scaled->op_params, sizeof s);
            EXPECT_EQ(s, c.scale);
        }
        // The shape must not depend on which form was chosen, since callers go on building on it.
        EXPECT_EQ(y->ne[0], 24);
        EXPECT_EQ(y->ne[1], c.ne1);
        EXPECT_EQ(y->ne[2], c.ne2);
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
}

// A step's weight in host memory of its own, as a loaded model's sits:
// where the step product takes a graph's operands by the weight's place.
class HostWeight {
public:
    // The weight must have been made without row padding: the tensor is packed, and ggml_nbytes
    // bytes are copied from w.bytes. The values are copied, so `w` may be a temporary.
    explicit HostWeight(const StepWeight& w) {
        ggml_init_params ip{};
        ip.mem_size = 1 << 12;
        ip.no_alloc = true;
        ctx_ = ggml_init(ip);
        t_ = ggml_new_tensor_2d(ctx_, w.type, w.K, w.M);
        buf_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
        ggml_backend_tensor_set(t_, w.bytes.data(), 0, ggml_nbytes(t_));
    }
    // The tensor's memory goes with the buffer, so the object has to outlive the runs of the
    // graphs that use tensor().
    ~HostWeight() {
        ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
    }
    HostWeight(const HostWeight&) = delete;
    HostWeight& operator=(const HostWeight&) = delete;
    ggml_tensor* tensor() const { return t_; }

private:
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    ggml_tensor* t_ = nullptr;
};

// A step product reading a host layer norm's node, or ggml's RMS or layer
// norm times a gain, normalises its columns itself, the norm's nodes dropping out, and
// gives the bits of the norm's nodes and the step node after them, at any
// thread count; columns too large for that, or a factor, keep the norm's
// nodes.
TEST(HostMatvec, StepProductOfANormEqualsTheNormThenTheProduct) {
    struct Case {
        const char* what;
        ggml_type type;
        int64_t M, K, N;
        int threads;
        // A gain is required for kinds 'r' and 'g', which multiply by it without a check, and only
        // the host layer norm uses a shift.
        bool gain, shift;
        float eps;
        mv::StepAct act;
        bool bias, residual;
        float scale;
        bool dropped; // the norm's node leaves the graph
        char kind = 'h'; // the host layer norm; 'r' ggml's RMS norm, 'g' ggml's layer norm, times the gain
    };
    // The size limit shows in two of the cases: 2048 · 2 = 4096 values are still normalised by the
    // product itself, while 2048 · 3 = 6144 keep the norm's node.
    const Case cases[] = {
        {"F32, a tail, gain and shift, one column, one thread", GGML_TYPE_F32, 77, 45, 1, 1, true, true, 1e-5f,
         mv::StepAct::None, false, false, 1.0f, true},
        {"F16, gain and shift, GELU, bias, residual, four columns, eight threads", GGML_TYPE_F16, 131, 512, 4, 8, true,
         true, 1e-5f, mv::StepAct::GeluErf, true, true, 1.0f, true},
        // Not Q8_0: its blocks' scales absorb a column's common factor.
        {"F32, gain alone, another epsilon, bias, three columns, seven threads", GGML_TYPE_F32, 203, 389, 3, 7, true,
         false, 1e-6f, mv::StepAct::None, true, false, 1.0f, true},
        {"Q8_0, gain and shift, bias, three columns, seven threads", GGML_TYPE_Q8_0, 203, 384, 3, 7, true, true,
         1e-5f, mv::StepAct::None, true, false, 1.0f, true},
        {"F16, SwiGLU with bias and residual, two columns, two threads", GGML_TYPE_F16, 2 * 203, 512, 2, 2, true,
         true, 1e-5f, mv::StepAct::SwigluSwapped, true, true, 1.0f, true},
        {"Q8_0, no gain or shift, columns of the limit's size, eight threads", GGML_TYPE_Q8_0, 517, 2048, 2, 8,
         false, false, 1e-5f, mv::StepAct::None, false, true, 1.0f, true},
        {"F16, columns past the limit keep the norm's node", GGML_TYPE_F16, 64, 2048, 3, 3, true, true, 1e-5f,
         mv::StepAct::None, true, false, 1.0f, false},
        {"F32, a factor keeps the norm's node", GGML_TYPE_F32, 61, 64, 2, 2, true, true, 1e-5f, mv::StepAct::None,
         false, true, 0.5f, false},
        // ggml's RMS norm and its gain, as the LM layers norm their inputs.
        {"RMS, F32, a tail, one column, one thread", GGML_TYPE_F32, 77, 45, 1, 1, true, false, 1e-6f,
         mv::StepAct::None, false, false, 1.0f, true, 'r'},
        {"RMS, F16, plain SwiGLU, four columns, eight threads", GGML_TYPE_F16, 2 * 131, 512, 4, 8, true, false,
         1e-6f, mv::StepAct::Swiglu, false, false, 1.0f, true, 'r'},
        {"RMS, Q8_0, residual, three columns, seven threads", GGML_TYPE_Q8_0, 203, 384, 3, 7, true, false, 1e-5f,
         mv::StepAct::None, false, true, 1.0f, true, 'r'},
        {"RMS, F16, columns past the limit keep the norm's nodes", GGML_TYPE_F16, 64, 2048, 3, 2, true, false, 1e-6f,
         mv::StepAct::None, false, false, 1.0f, false, 'r'},
        // ggml's layer norm and its gain, as Moonshine's decoders norm theirs.
        {"ggml norm, F32, a tail, one column, one thread", GGML_TYPE_F32, 77, 45, 1, 1, true, false, 1e-5f,
         mv::StepAct::None, false, false, 1.0f, true, 'g'},
        {"ggml norm, F16, swapped SwiGLU, bias, four columns, eight threads", GGML_TYPE_F16, 2 * 131, 333, 4, 8,
         true, false, 1e-5f, mv::StepAct::SwigluSwapped, true, false, 1.0f, true, 'g'},
        {"ggml norm, Q8_0, residual, three columns, seven threads", GGML_TYPE_Q8_0, 203, 384, 3, 7, true, false,
         1e-5f, mv::StepAct::None, false, true, 1.0f, true, 'g'},
        {"ggml norm, F32, a factor keeps the norm's nodes", GGML_TYPE_F32, 61, 64, 2, 2, true, false, 1e-5f,
         mv::StepAct::None, false, true, 0.5f, false, 'g'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool glu = c.act == mv::StepAct::SwigluSwapped || c.act == mv::StepAct::Swiglu;
        if (glu && !mv::step_swiglu_fuses()) continue;
        const int64_t rows = glu ? c.M / 2 : c.M;
        const auto seed = static_cast<uint32_t>(c.M * 7 + c.K * 3 + c.N);
        const HostWeight w(make_step_weight(c.type, c.K, c.M, 0, seed));
        const Columns x = make_columns(c.K, c.N, 3, 1, seed + 1);
        const std::vector<float> g = randn(static_cast<size_t>(c.K), seed + 2, 1.0f);
        const std::vector<float> sh = randn(static_cast<size_t>(c.K), seed + 3, 0.3f);
        const std::vector<float> b = randn(static_cast<size_t>(c.M), seed + 4, 0.5f);
        const std::vector<float> r = randn(static_cast<size_t>(rows * c.N), seed + 5, 1.0f);
        // Set by each call of build() to the raw columns of that graph, so that the test can see
        // whether the product reads them directly.
        ggml_tensor* xin = nullptr;
        auto build = [&](OneOp& op, bool fused) {
            xin = x.view(op);
            ggml_tensor* tg = c.gain ? op.input1(c.K, g) : nullptr;
            ggml_tensor* ts = c.shift ? op.input1(c.K, sh) : nullptr;
            ggml_tensor* tb = c.bias ? op.input1(c.M, b) : nullptr;
            ggml_tensor* tr = c.residual ? op.input(rows, c.N, r) : nullptr;
            // The three norms under test, each giving normalised columns of the same shape as xin.
            ggml_tensor* n = c.kind == 'r'   ? ggml_mul(op.ctx(), ggml_rms_norm(op.ctx(), xin, c.eps), tg)
                             : c.kind == 'g' ? ggml_mul(op.ctx(), ggml_norm(op.ctx(), xin, c.eps), tg)
                                             : orvel::host_conv::layer_norm_eps(op.ctx(), xin, tg, ts, c.eps);
            // With nothing to add after the product, the plain entry point is used, so that it is
            // tested for folding the norm as well. It takes no factor, so a case with one needs a
            // bias, an activation or a residual.
            if (fused && c.act == mv::StepAct::None && tb == nullptr && tr == nullptr)
                return mv::mul_mat_step(op.ctx(), w.tensor(), n);
            if (fused) return mv::mul_mat_step_fused_scaled(op.ctx(), w.tensor(), n, tb, c.act, c.scale, tr);
            // The reference calls the step product directly on the norm's result and leaves the
            // factor and the residual to nodes of their own.
            ggml_tensor* y = mv::step_product_fused(op.ctx(), w.tensor(), n, tb, c.act, nullptr);
            if (c.scale != 1.0f) y = ggml_scale(op.ctx(), y, c.scale);
            return tr != nullptr ? ggml_add(op.ctx(), tr, y) : y;
        };
        OneOp fused, separate;
        ggml_tensor* y = build(fused, true);
        // ggml's layer norm is folded under another condition than the other two kinds.
        const bool takes = c.kind == 'g' ? mv::step_swiglu_fuses() : orvel::host_gemm::available();
        // A product that has absorbed the norm reads the raw columns as its second source. This
        // must be checked before the reference is built, because that call overwrites xin.
        EXPECT_EQ(y->op == GGML_OP_CUSTOM && y->src[1] == xin, c.dropped && takes);
        const std::vector<float> yf = fused.run(y, c.threads);
        const std::vector<float> ys = separate.run(build(separate, false), 1);
        ASSERT_EQ(yf.size(), static_cast<size_t>(rows * c.N));
        ASSERT_EQ(ys.size(), yf.size());
        EXPECT_TRUE(same_bits(ys.data(), yf.data(), yf.size()));
    }
    {
        SCOPED_TRACE("a norm marked as an output keeps its node");
        const HostWeight w(make_step_weight(GGML_TYPE_F16, 64, 24, 0, 5));
        OneOp op;
        ggml_tensor* n = ggml_mul(op.ctx(), ggml_rms_norm(op.ctx(), op.input(64, 1, randn(64, 6, 1.0f)), 1e-6f),
                                  op.input1(64, randn(64, 7, 1.0f)));
        // The caller will read an output's values, so its node has to stay in the graph and the
        // product must read from it. Nothing is computed here; the check looks at the node alone.
        ggml_set_output(n);
        ggml_tensor* y = mv::mul_mat_step(op.ctx(), w.tensor(), n);
        EXPECT_EQ(y->src[1], n);
    }
}

// A group of step products of the same columns in one node gives each
// product's own bits, at any thread count, with or without a norm's node
// before it; a group the step node does not take is the products apart.
TEST(HostMatvec, GroupedStepProductsEqualTheProductsApart) {
    struct Case {
        const char* what;
        // Arrays of three, of which only the first `count` entries are used.
        ggml_type types[3];
        int64_t M[3];
        int count;
        int64_t K, N;
        int threads;
        bool bias[3];
        char norm; // 0 none, 'h' the host layer norm, 'r' ggml's RMS norm times a gain
        bool one;  // one node
    };
    const Case cases[] = {
        {"F16 query, key and value, biases on two, one column, eight threads",
         {GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16}, {512, 512, 512}, 3, 512, 1, 8, {true, false, true}, 0, true},
        {"odd rows of mixed types, a tail, three columns, seven threads",
         {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32}, {61, 29, 77}, 3, 45, 3, 7, {false, true, false}, 0, true},
        {"Q8_0 and F16 after a host layer norm, four columns, two threads",
         {GGML_TYPE_Q8_0, GGML_TYPE_F16, GGML_TYPE_Q8_0}, {203, 64, 64}, 3, 384, 4, 2, {true, true, true}, 'h', true},
        {"two after an RMS norm, rows fewer than the threads' units, eight threads",
         {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_F16}, {9, 17, 0}, 2, 256, 2, 8, {false, false, false}, 'r', true},
        {"one weight, one thread", {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32}, {131, 0, 0}, 1, 389, 1, 1,
         {true, false, false}, 0, true},
        {"five columns are the products apart", {GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16}, {40, 24, 24}, 3, 64,
         5, 3, {true, false, true}, 'h', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Weights and biases take seeds 10 apart with the bias one above its weight; the 5, 6 and
        // 7 used below fall between them, so no two vectors share a sequence.
        const auto seed = static_cast<uint32_t>(c.K * 11 + c.N + c.M[0]);
        std::vector<std::unique_ptr<HostWeight>> w;
        std::vector<std::vector<float>> b;
        int64_t total = 0;
        for (int i = 0; i < c.count; ++i) {
            // Held by pointer because a HostWeight cannot be copied, and kept until the end of the
            // case since both graphs read the same weights.
            w.push_back(std::make_unique<HostWeight>(make_step_weight(c.types[i], c.K, c.M[i], 0, seed + 10 * i)));
            b.push_back(randn(static_cast<size_t>(c.M[i]), seed + 10 * i + 1, 0.5f));
            // The values expected from the case: 61, 29 and 77 rows with three columns make 501.
            total += c.M[i] * c.N;
        }
        const Columns x = make_columns(c.K, c.N, 2, 3, seed + 5);
        const std::vector<float> g = randn(static_cast<size_t>(c.K), seed + 6, 1.0f);
        const std::vector<float> sh = randn(static_cast<size_t>(c.K), seed + 7, 0.3f);
        // Every product's values one after the other, from one output.
        auto build = [&](OneOp& op, bool grouped, std::vector<ggml_tensor*>& outs) {
            ggml_tensor* in = x.view(op);
            // The norm is built once and shared by the whole group, as are the columns.
            if (c.norm == 'h') in = orvel::host_conv::layer_norm(op.ctx(), in, op.input1(c.K, g), op.input1(c.K, sh));
            if (c.norm == 'r') in = ggml_mul(op.ctx(), ggml_rms_norm(op.ctx(), in, 1e-6f), op.input1(c.K, g));
            ggml_tensor* ws[3] = {};
            ggml_tensor* bs[3] = {};
            for (int i = 0; i < c.count; ++i) {
                ws[i] = w[static_cast<size_t>(i)]->tensor();
                bs[i] = c.bias[i] ? op.input1(c.M[i], b[static_cast<size_t>(i)]) : nullptr;
            }
            outs.assign(static_cast<size_t>(c.count), nullptr);
            if (grouped) {
                // Writes one tensor per weight into `outs`, in the order of the weights.
                mv::mul_mat_step_group(op.ctx(), c.count, ws, bs, in, outs.data());
            } else {
                for (int i = 0; i < c.count; ++i)
                    outs[static_cast<size_t>(i)] = mv::mul_mat_step_fused(op.ctx(), ws[i], in, bs[i], mv::StepAct::None,
                                                                          nullptr);
            }
            ggml_tensor* all = nullptr;
            for (ggml_tensor* o : outs) {
                // An output of a group may be a view into a larger node, so it is first copied
                // into packed memory and then flattened. Joining the pieces gives run() the single
                // output it reads.
                ggml_tensor* flat = ggml_reshape_1d(op.ctx(), ggml_cont(op.ctx(), o), ggml_nelements(o));
                all = all == nullptr ? flat : ggml_concat(op.ctx(), all, flat, 0);
            }
            return all;
        };
        OneOp grouped, apart;
        std::vector<ggml_tensor*> go, ao;
        ggml_tensor* yg = build(grouped, true, go);
        if (orvel::host_gemm::available()) {
            // One node behind every output, or each its own.
            const ggml_tensor* first = go[0]->view_src != nullptr ? go[0]->view_src : go[0];
            for (size_t i = 0; i < go.size(); ++i) {
                EXPECT_EQ(go[i]->ne[0], c.M[i]);
                const ggml_tensor* src = go[i]->view_src != nullptr ? go[i]->view_src : go[i];
                // The first output always matches itself. The others must match it exactly when
                // the case expects one node.
                EXPECT_EQ(src == first, c.one || i == 0);
            }
        }
        const std::vector<float> vg = grouped.run(yg, c.threads);
        // The group runs on the case's threads and the separate products on one, so the comparison
        // covers the sharing of rows among threads too.
        const std::vector<float> va = apart.run(build(apart, false, ao), 1);
        ASSERT_EQ(vg.size(), static_cast<size_t>(total));
        ASSERT_EQ(va.size(), vg.size());
        EXPECT_TRUE(same_bits(va.data(), vg.data(), vg.size()));
    }
}

// Operands the kernels do not take are refused before they reach ggml.
TEST(HostMatvec, StepProductRefusesOperandsItDoesNotTake) {
    ggml_init_params ip{};
    ip.mem_size = 1 << 16;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // The accepted operands come first; each refusal below changes them in one respect, so it can
    // be traced to that property.
    ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 32);
    ggml_tensor* q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 32);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    EXPECT_TRUE(mv::step_takes(h, x));
    EXPECT_TRUE(mv::step_takes(q, x));
    EXPECT_FALSE(mv::step_takes(h, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 5)));       // too many columns
    // 96 is a multiple of 32, so the column would fill whole blocks and only the mismatch with the
    // weight's 64 is left to refuse.
    EXPECT_FALSE(mv::step_takes(q, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 96, 1)));       // inner sizes differ
    EXPECT_TRUE(mv::step_takes(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32), x));
    // The transpose has the accepted shape [64, 32], but its neighbouring values are 128 bytes
    // apart.
    EXPECT_FALSE(mv::step_takes(ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 64)), x)); // strided values
    ggml_tensor* odd = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32);
    // A row stride of 258 bytes is long enough for the 64 floats but no multiple of 4, so every
    // second row would start between two floats.
    odd->nb[1] = 64 * sizeof(float) + 2;
    EXPECT_FALSE(mv::step_takes(odd, x));                                                   // rows not float-aligned
    EXPECT_FALSE(mv::step_takes(ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 32), x));     // another quantization
    EXPECT_FALSE(mv::step_takes(h, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 1)));       // F16 activations
    EXPECT_FALSE(mv::step_takes(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 32, 2), x));   // batched weight
    // mul_mat_step accepts columns spread over two dimensions, but step_takes wants them as one
    // matrix.
    EXPECT_FALSE(mv::step_takes(h, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 1, 2)));    // batched columns
    EXPECT_FALSE(mv::step_takes(ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 64)), x)); // strided values
    ggml_free(ctx);
}

} // namespace
