// Shaw block attention on ggml against an independent float64 PyTorch
// reference (einsum per block) over the same weights: whole and partial last
// blocks, batches, a fully masked query, and the geometry refusals; both
// the plain graph and the CPU's host form. The host form also against a
// double-precision reference of the sub-layer written here, over odd block
// sizes, head widths, batches and thread counts, and equal to itself across
// thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "conformer/graph_harness.h"
#include "layers/host_attention.h"
#include "layers/shaw_attention.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using namespace orvel::granite_conformer;
using orvel::test::close_to;
using orvel::test::FixtureSpec;
using orvel::test::GraphRun;
using orvel::test::LogCapture;
using orvel::test::read_tensor;
using orvel::test::TempDir;
using orvel::test::TensorSet;

// inner = H * HD differs from D, so a mix-up of the two widths shows.
constexpr int D = 16, H = 3, HD = 4, INNER = H * HD, C = 4, MAX_POS = 3, N_DIST = 2 * MAX_POS + 1;
// Written a second time as "eps=1e-5" in the manifest and used by the double-precision reference
// below, so the three must agree.
constexpr float kEps = 1e-5f;

// Repeatable for a given seed, which lets an input be written for Python and generated again for
// ggml.
std::vector<float> uniform(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Starts with two threads; run_host sets its own count afterwards. Keep it declared ahead of the
// tensor sets and graphs, so that it is destroyed after them.
struct Backend {
    Backend() : be(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(be, 2); }
    ~Backend() { ggml_backend_free(be); }
    ggml_backend_t be;
};

struct ShawCase {
    const char* what;
    // n_blocks is given, not derived, and must satisfy n_blocks * C >= T. For T 6 and C 4 it is 2,
    // which leaves two frames to pad.
    int B, T, n_blocks;
    // The dead query applies to every item of the batch, since block_mask does not look at the
    // item index here.
    int dead_block, dead_query; // >= 0: this query of this block sees no key
    // False passes null for the norm bias and the output bias, though the model file contains
    // both.
    bool biases;
};

// A row's index is also its directory number, its seed offset and the test parameter. With C 4, T
// 5 leaves one real frame and three zero frames in the second block, and T 10 needs three blocks
// with two zero frames.
const ShawCase kShawCases[] = {
    {"T_enc = n_blocks * C: no padding, nothing cropped", 1, 8, 2, -1, -1, true},
    {"T_pad - 1: one zero frame appended and dropped", 1, 7, 2, -1, -1, true},
    {"a partial last block of one frame", 1, 5, 2, -1, -1, true},
    {"B 2, partial last block", 2, 6, 2, -1, -1, true},
    {"three blocks, B 2", 2, 10, 3, -1, -1, true},
    {"a query row with every key masked gives zeros", 1, 8, 2, 0, 2, true},
    {"no norm or output bias", 1, 7, 2, -1, -1, false},
};

// Distance index of (query i, key j): MAX_POS + i - j, flat i * C + j.
std::vector<int32_t> distances() {
    // With C 4 and MAX_POS 3 the values run from 0 (query 0, key 3) to 6 (query 3, key 0). They
    // stay inside the table's seven rows and reach all of them, so no clamping is needed.
    std::vector<int32_t> d(static_cast<size_t>(C) * C);
    for (int i = 0; i < C; ++i)
        for (int j = 0; j < C; ++j) d[i * C + j] = MAX_POS + i - j;
    return d;
}

// [C key, C query, 1, n_blocks * B]: zero but for the keys past T_enc in the
// last block of every item, plus the optional dead query.
std::vector<float> block_mask(const ShawCase& c) {
    std::vector<float> m(static_cast<size_t>(C) * C * c.n_blocks * c.B, 0.0f);
    for (int b = 0; b < c.B; ++b)
        for (int n = 0; n < c.n_blocks; ++n)
            for (int q = 0; q < C; ++q)
                for (int k = 0; k < C; ++k) {
                    // Blocks of one item lie next to each other, then those of the next item;
                    // within a block there is a row per query and a column per key.
                    float& v = m[((static_cast<size_t>(b) * c.n_blocks + n) * C + q) * C + k];
                    // For T 7, key 3 of block 1 is frame 4 + 3 = 7 and is masked. Only keys are
                    // treated this way: the rows of padded queries stay open, since those frames
                    // are cropped from the output.
                    if (n * C + k >= c.T) v = -INFINITY;
                    // Covers the query's whole row, so its soft-max has nothing left to weigh.
                    if (n == c.dead_block && q == c.dead_query) v = -INFINITY;
                }
    return m;
}

// Evaluated for the Python input and again in the test, so it may depend on c and i alone.
std::vector<float> shaw_input(const ShawCase& c, size_t i) {
    return uniform(static_cast<size_t>(D) * c.T * c.B, 300 + static_cast<uint32_t>(i), 1.5f);
}

// Writes the weights and every case's inputs to a temporary directory, runs the Python script over
// them once and serves its results by case name. The static in reference() keeps it, and so the
// files, for the tests that follow.
struct Reference {
    TempDir dir;
    int status = -1;
    std::string output;

    // Failures are recorded with EXPECT because a constructor cannot contain gtest's ASSERT. They
    // surface in the first test that asks for the reference.
    Reference() {
        FixtureSpec f("shaw-test");
        f.add_tensor("shaw.norm_w", {D}).add_tensor("shaw.norm_b", {D});
        // Queries have a matrix of their own, while keys and values share one with 2 * INNER = 24
        // outputs.
        f.add_tensor("shaw.q_w", {D, INNER}).add_tensor("shaw.kv_w", {D, 2 * INNER});
        // One row of HD values per distance. The heads share the table, so its rows are as wide as
        // a head and not as INNER.
        f.add_tensor("shaw.rel_pos_emb", {HD, N_DIST}, GGML_TYPE_F32, 1.0f);
        f.add_tensor("shaw.out_w", {INNER, D}).add_tensor("shaw.out_b", {D});
        auto gain = f.tensor("shaw.norm_w").values;
        for (auto& x : gain) x = 1.0f + 0.4f * x;
        // Has to precede both writes, so that the model file and the npy arrays hold the same
        // gains.
        f.set_tensor_values("shaw.norm_w", gain);
        EXPECT_TRUE(f.write(dir / "model.gguf"));
        EXPECT_TRUE(f.write_npy(dir.path()));

        const auto dist = distances();
        // The distances go to Python as floats; integers this small are represented exactly.
        std::vector<float> dist_f(dist.begin(), dist.end());
        std::string manifest;
        for (size_t i = 0; i < std::size(kShawCases); ++i) {
            const ShawCase& c = kShawCases[i];
            const std::string sub = "shaw" + std::to_string(i);
            std::filesystem::create_directories(dir / sub);
            auto x = shaw_input(c, i);
            auto m = block_mask(c);
            EXPECT_TRUE(orvel::test::write_npy(dir / sub / "x.npy", x.data(), {c.B, c.T, D}));
            EXPECT_TRUE(orvel::test::write_npy(dir / sub / "dist.npy", dist_f.data(), {C * C}));
            // The ggml shape [C, C, 1, n_blocks * B] in reverse order, over the same memory.
            EXPECT_TRUE(orvel::test::write_npy(dir / sub / "mask.npy", m.data(), {c.n_blocks * c.B, 1, C, C}));
            // Case 3 reads "shaw3 shaw n_heads=3 head_dim=4 C=4 n_blocks=2 eps=1e-5 bias=1". Batch
            // and frame count are not part of it; they are in the shape of x.npy.
            manifest += sub + " shaw n_heads=" + std::to_string(H) + " head_dim=" + std::to_string(HD) +
                        " C=" + std::to_string(C) + " n_blocks=" + std::to_string(c.n_blocks) +
                        " eps=1e-5 bias=" + (c.biases ? "1" : "0") + "\n";
        }
        EXPECT_TRUE(orvel::test::write_file(dir / "manifest.txt", manifest));
        // Comes after the files and the manifest are on disk, because the directory is all the
        // script is given.
        status = orvel::test::run_python("layers/layers_ref.py", {dir.path().string()}, &output);
    }

    std::vector<float> expected(const std::string& sub) const {
        std::vector<float> v;
        std::vector<int64_t> shape;
        EXPECT_TRUE(orvel::test::read_npy(dir / sub / "expect.npy", v, shape)) << sub;
        return v;
    }
};

// Created on first use, so the host test, which has its own reference, runs without Python.
const Reference& reference() {
    static Reference r;
    return r;
}

// Hands out pointers into w without copying. With biases off the two biases are null, so one model
// file serves both kinds of case.
ShawAttnWeights weights_of(const TensorSet& w, bool biases = true) {
    ShawAttnWeights s;
    s.norm_w = w["shaw.norm_w"], s.norm_b = biases ? w["shaw.norm_b"] : nullptr;
    s.q_w = w["shaw.q_w"], s.kv_w = w["shaw.kv_w"], s.rel_pos_emb = w["shaw.rel_pos_emb"];
    s.out_w = w["shaw.out_w"], s.out_b = biases ? w["shaw.out_b"] : nullptr;
    return s;
}

// The graph inputs of one call; the distances are I32, uploaded after the floats.
struct Inputs {
    explicit Inputs(ggml_backend_t be) : set(be) {}
    TensorSet set;
    // pad stays null when the blocks are filled exactly, and that null is passed on as it is.
    ggml_tensor *x = nullptr, *pad = nullptr, *dist = nullptr, *mask = nullptr;
};

void make_inputs(Inputs& in, int B, int T, int n_blocks, const std::vector<float>& x, const std::vector<float>& mask) {
    in.x = in.set.add("x", {D, T, B}, x);
    // For T 5 and two blocks of 4 this adds three frames. For T 8 nothing is missing, and no
    // tensor with zero frames is made.
    if (n_blocks * C > T) in.pad = in.set.add("zero_pad", {D, n_blocks * C - T, B});
    in.dist = in.set.add("dist", {C * C}, {}, GGML_TYPE_I32);
    in.mask = in.set.add("mask", {C, C, 1, n_blocks * B}, mask);
    in.set.upload();
    const auto d = distances();
    ggml_backend_tensor_set(in.dist, d.data(), 0, d.size() * sizeof(int32_t));
}

// Builds, checks and computes one call on the graph or the host form. No residual is passed, so
// the result is the attention's own output.
std::vector<float> run_shaw(ggml_backend_t be, const ShawAttnWeights& w, int B, int T, int n_blocks,
                            const std::vector<float>& x, const std::vector<float>& mask, bool host = false) {
    Inputs in(be);
    make_inputs(in, B, T, n_blocks, x, mask);
    GraphRun g;
    ggml_tensor* y =
        shaw_block_attn(g.ctx, in.x, in.pad, in.dist, in.mask, w, H, HD, C, n_blocks, T, kEps, nullptr, host);
    EXPECT_NE(y, nullptr);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded above
    // and an empty vector is returned before y is read.
    if (y == nullptr) return {};
    EXPECT_EQ(y->ne[0], D);
    // T and not n_blocks * C: the frames added to fill the last block must be gone from the
    // output.
    EXPECT_EQ(y->ne[1], T);
    EXPECT_EQ(y->ne[2], B);
    g.output(y);
    EXPECT_TRUE(g.allocate(be));
    EXPECT_TRUE(g.compute(be));
    return read_tensor(y);
}

class ShawVsReference : public ::testing::TestWithParam<size_t> {};

// Both forms are held to the same expected array, so they are also tied to each other within twice
// the tolerance.
TEST_P(ShawVsReference, MatchesEinsumPerBlock) {
    const Reference& ref = reference();
    ASSERT_EQ(ref.status, 0) << ref.output;
    const size_t i = GetParam();
    const ShawCase& c = kShawCases[i];
    SCOPED_TRACE(c.what);
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(ref.dir / "model.gguf"));
    w.upload();
    for (const bool host : {false, true}) {
        // Without the processor's support the host form is left out and the graph form is still
        // tested.
        if (host && !orvel::host_attention::available()) continue;
        SCOPED_TRACE(host ? "host form" : "graph");
        const auto got =
            run_shaw(be.be, weights_of(w, c.biases), c.B, c.T, c.n_blocks, shaw_input(c, i), block_mask(c), host);
        EXPECT_TRUE(close_to(got, ref.expected("shaw" + std::to_string(i)), 1e-4f));
        // For block 0 and query 2 this is frame 2. The comparison with the reference covers that
        // row too; this check states the expected value directly, with a tighter bound.
        if (c.dead_block >= 0) {
            // nothing attended: the output projection's bias alone
            const int t = c.dead_block * C + c.dead_query;
            for (int d = 0; d < D; ++d)
                EXPECT_NEAR(got[static_cast<size_t>(t) * D + d],
                            w["shaw.out_b"] ? read_tensor(w["shaw.out_b"])[d] : 0.0f, 1e-6f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShawVsReference, ::testing::Range<size_t>(0, std::size(kShawCases)));

TEST(ShawBlockAttn, BatchOfTwoEqualsTwoSingleCalls) {
    Backend be;
    const Reference& ref = reference();
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(ref.dir / "model.gguf"));
    w.upload();
    // Both have six frames in two blocks, so two frames are missing per item. The mask for two
    // items covers four blocks, the one for a single item two.
    const ShawCase two{"", 2, 6, 2, -1, -1, true}, one{"", 1, 6, 2, -1, -1, true};
    const auto x = uniform(static_cast<size_t>(D) * 6 * 2, 77);
    // On the host form a batch pads its last blocks, a lone item does not.
    for (const bool host : {false, true}) {
        if (host && !orvel::host_attention::available()) continue;
        SCOPED_TRACE(host ? "host form" : "graph");
        const auto both = run_shaw(be.be, weights_of(w), 2, 6, 2, x, block_mask(two), host);
        for (int b = 0; b < 2; ++b) {
            // An item takes D * 6 = 96 values, so item 1 starts at 96. The batched output has the
            // same layout and is cut in the same way.
            std::vector<float> xb(x.begin() + b * D * 6, x.begin() + (b + 1) * D * 6);
            std::vector<float> want(both.begin() + b * D * 6, both.begin() + (b + 1) * D * 6);
            // The bound is 1e-6 and not equality because, on the host form, the two calls take
            // different routes through the last block.
            EXPECT_TRUE(close_to(run_shaw(be.be, weights_of(w), 1, 6, 2, xb, block_mask(one), host), want, 1e-6f))
                << b;
        }
    }
}

// The host form of the sub-layer, residual included, against a
// double-precision reference: odd block sizes with a partial last block,
// head widths that fill no whole vector, batches, a fully masked query row,
// an F16 table, at 1 and 3 threads; and bit-equal across thread counts.
struct HostCase {
    const char* what;
    // These names hide the constants of the same name at the top of the file, so inside the host
    // functions sizes must come from the case.
    int D, H, hd, C, max_pos, T, B;
    // Applies to one item of the batch, unlike in ShawCase, so the other item shows that its
    // neighbour's mask does not leak into it.
    int dead_item, dead_block, dead_query; // >= 0: this query sees no key
    bool f16_table;
};

// In each row max_pos is at least C - 1, so every distance within a block has its own table row. T
// 19 with C 7 leaves five frames in the last block, 100 with 48 leaves four, and 11 with 5 leaves
// one. The dead queries must fall on real frames: block 2, query 3 is frame 17 of 19.
const HostCase kHostCases[] = {
    {"odd C, T not a multiple of C", 24, 3, 5, 7, 9, 19, 1, -1, -1, -1, false},
    {"one block shorter than C", 16, 2, 8, 13, 12, 6, 1, -1, -1, -1, false},
    {"C a multiple of the row tile, heads of 20", 40, 2, 20, 48, 60, 100, 1, -1, -1, -1, false},
    {"batch of 2, one head, the last block of one frame", 12, 1, 12, 5, 4, 11, 2, -1, -1, -1, false},
    {"a fully masked query row gives zeros", 24, 3, 5, 7, 9, 19, 2, 1, 1, 3, false},
    {"a masked query row in a lone item's short last block", 24, 3, 5, 7, 9, 19, 1, 0, 2, 3, false},
    {"F16 table", 32, 4, 8, 9, 8, 30, 1, -1, -1, -1, true},
};

// The same arrays feed the double-precision reference and the ggml tensors, so the two sides
// cannot differ in their input.
struct HostData {
    std::vector<float> x, norm_w, norm_b, q_w, kv_w, table, out_w, out_b, mask;
    std::vector<int32_t> dist;
};

HostData host_data(const HostCase& c, uint32_t seed) {
    // NB rounds up: 19 frames with C 7 give (19 + 6) / 7 = 3 blocks. P counts distances from
    // -max_pos to max_pos, so 9 gives 19 rows.
    const int inner = c.H * c.hd, NB = (c.T + c.C - 1) / c.C, P = 2 * c.max_pos + 1;
    HostData d;
    // The arrays use seed to seed + 7, and the test spaces its cases by 10, so no two arrays share
    // a seed.
    d.x = uniform(static_cast<size_t>(c.D) * c.T * c.B, seed, 1.5f);
    d.norm_w = uniform(c.D, seed + 1, 0.4f);
    for (auto& v : d.norm_w) v += 1.0f;
    d.norm_b = uniform(c.D, seed + 2, 0.3f);
    d.q_w = uniform(static_cast<size_t>(c.D) * inner, seed + 3, 0.5f);
    d.kv_w = uniform(static_cast<size_t>(c.D) * 2 * inner, seed + 4, 0.5f);
    d.table = uniform(static_cast<size_t>(c.hd) * P, seed + 5, 1.0f);
    // The reference reads this array too, so it is rounded here, and the F16 case then needs no
    // wider tolerance.
    if (c.f16_table)
        for (auto& v : d.table) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    d.out_w = uniform(static_cast<size_t>(inner) * c.D, seed + 6, 0.5f);
    d.out_b = uniform(c.D, seed + 7, 0.3f);
    // The distances() helper above is bound to this file's constants, so the library's function
    // supplies them for the case's own sizes.
    d.dist = attention_distances(c.C, c.max_pos);
    d.mask.assign(static_cast<size_t>(c.C) * c.C * NB * c.B, 0.0f);
    for (int b = 0; b < c.B; ++b)
        for (int n = 0; n < NB; ++n)
            for (int q = 0; q < c.C; ++q)
                for (int k = 0; k < c.C; ++k) {
                    // Indexed by item, block, query and key, the key running fastest. Keys at or
                    // past T are closed; with T 19 and C 7 those are keys 5 and 6 of block 2.
                    float& v = d.mask[((static_cast<size_t>(b) * NB + n) * c.C + q) * c.C + k];
                    if (n * c.C + k >= c.T) v = -INFINITY;
                    if (b == c.dead_item && n == c.dead_block && q == c.dead_query) v = -INFINITY;
                }
    return d;
}

// x + out_b + W_out softmax((q k + q r) / sqrt(hd) + mask) v per block and
// head, q, k, v from the normed frames (zero frames past T in the last block).
std::vector<double> host_reference(const HostCase& c, const HostData& d) {
    // Tp is the padded length, 21 for T 19 and C 7. The input and the result are indexed by T, the
    // work arrays of one item by Tp.
    const int D = c.D, inner = c.H * c.hd, C = c.C, NB = (c.T + C - 1) / C, Tp = NB * C;
    std::vector<double> out(static_cast<size_t>(D) * c.T * c.B);
    for (int b = 0; b < c.B; ++b) {
        // Frames from T to Tp keep the zeros set here: the loop below norms real frames only, so
        // padding does not even receive the norm's bias.
        std::vector<double> h(static_cast<size_t>(D) * Tp, 0.0), q(static_cast<size_t>(inner) * Tp),
            kv(static_cast<size_t>(2 * inner) * Tp), o(static_cast<size_t>(inner) * Tp, 0.0);
        for (int t = 0; t < c.T; ++t) {
            const float* xt = d.x.data() + (static_cast<size_t>(b) * c.T + t) * D;
            double mu = 0, var = 0;
            for (int i = 0; i < D; ++i) mu += xt[i];
            mu /= D;
            for (int i = 0; i < D; ++i) var += (xt[i] - mu) * (xt[i] - mu);
            // Divided by D and not by D - 1, with kEps added under the root, as layer
            // normalization defines it.
            var /= D;
            for (int i = 0; i < D; ++i)
                h[static_cast<size_t>(t) * D + i] = (xt[i] - mu) / std::sqrt(var + kEps) * d.norm_w[i] + d.norm_b[i];
        }
        for (int t = 0; t < Tp; ++t) {
            for (int r = 0; r < inner; ++r) {
                double a = 0;
                for (int i = 0; i < D; ++i) a += static_cast<double>(d.q_w[static_cast<size_t>(r) * D + i]) * h[t * D + i];
                q[static_cast<size_t>(t) * inner + r] = a;
            }
            for (int r = 0; r < 2 * inner; ++r) {
                // The first inner outputs are the keys and the next inner the values, which is why
                // vj further down starts at an offset of inner.
                double a = 0;
                for (int i = 0; i < D; ++i) a += static_cast<double>(d.kv_w[static_cast<size_t>(r) * D + i]) * h[t * D + i];
                kv[static_cast<size_t>(t) * 2 * inner + r] = a;
            }
        }
        for (int n = 0; n < NB; ++n)
            for (int hh = 0; hh < c.H; ++hh)
                for (int i = 0; i < C; ++i) {
                    const int ti = n * C + i;
                    const double* qi = q.data() + static_cast<size_t>(ti) * inner + hh * c.hd;
                    std::vector<double> sc(C);
                    // The largest score is subtracted before the exponential, so the largest
                    // exponent is 0 and nothing overflows. It also reveals a fully masked row.
                    double mx = -INFINITY;
                    for (int j = 0; j < C; ++j) {
                        const int tj = n * C + j;
                        const double* kj = kv.data() + static_cast<size_t>(tj) * 2 * inner + hh * c.hd;
                        // Picks the table row for this query and key. It is added to the key, so
                        // one dot product with the query gives both terms of the score.
                        const float* rr = d.table.data() + static_cast<size_t>(d.dist[i * C + j]) * c.hd;
                        double a = 0;
                        for (int e = 0; e < c.hd; ++e) a += qi[e] * (kj[e] + rr[e]);
                        // The mask comes in after the scaling; being 0 or minus infinity, it would
                        // give the same result on either side of it.
                        sc[j] = a / std::sqrt(static_cast<double>(c.hd)) +
                                d.mask[((static_cast<size_t>(b) * NB + n) * C + i) * C + j];
                        mx = std::max(mx, sc[j]);
                    }
                    // Without this the next step would subtract minus infinity from itself and
                    // fill the row with NaN. Skipping leaves the zeros that o was created with.
                    if (mx == -INFINITY) continue; // every key masked: zeros
                    double sum = 0;
                    // Replaces each score by its exponential while summing, so sc[j] / sum below
                    // is the attention weight.
                    for (double& v : sc) sum += (v = std::exp(v - mx));
                    for (int j = 0; j < C; ++j) {
                        const double* vj = kv.data() + static_cast<size_t>(n * C + j) * 2 * inner + inner + hh * c.hd;
                        for (int e = 0; e < c.hd; ++e) o[static_cast<size_t>(ti) * inner + hh * c.hd + e] += sc[j] / sum * vj[e];
                    }
                }
        // Runs to T, not Tp, which drops the outputs of padded queries.
        for (int t = 0; t < c.T; ++t)
            for (int r = 0; r < D; ++r) {
                // The input is added as it came, before the norm, because run_host passes x as the
                // residual.
                double a = d.out_b[r] + d.x[(static_cast<size_t>(b) * c.T + t) * D + r];
                for (int e = 0; e < inner; ++e)
                    a += static_cast<double>(d.out_w[static_cast<size_t>(r) * inner + e]) * o[static_cast<size_t>(t) * inner + e];
                out[(static_cast<size_t>(b) * c.T + t) * D + r] = a;
            }
    }
    return out;
}

std::vector<float> run_host(const HostCase& c, const HostData& d, int threads) {
    Backend be;
    // Overrides the count set by Backend, so that results at different thread counts can be
    // compared.
    ggml_backend_cpu_set_n_threads(be.be, threads);
    const int inner = c.H * c.hd, NB = (c.T + c.C - 1) / c.C, P = 2 * c.max_pos + 1;
    TensorSet set(be.be);
    ShawAttnWeights w;
    w.norm_w = set.add("norm_w", {c.D}, d.norm_w);
    w.norm_b = set.add("norm_b", {c.D}, d.norm_b);
    w.q_w = set.add("q_w", {c.D, inner}, d.q_w);
    w.kv_w = set.add("kv_w", {c.D, 2 * inner}, d.kv_w);
    // The F16 table is created empty and filled after the upload. The other weights go in as
    // floats directly.
    w.rel_pos_emb = c.f16_table ? set.add("table", {c.hd, P}, {}, GGML_TYPE_F16) : set.add("table", {c.hd, P}, d.table);
    w.out_w = set.add("out_w", {inner, c.D}, d.out_w);
    w.out_b = set.add("out_b", {c.D}, d.out_b);
    ggml_tensor* x = set.add("x", {c.D, c.T, c.B}, d.x);
    ggml_tensor* pad = NB * c.C > c.T ? set.add("pad", {c.D, NB * c.C - c.T, c.B}) : nullptr;
    ggml_tensor* dist = set.add("dist", {c.C * c.C}, {}, GGML_TYPE_I32);
    // Three dimensions here, against [C, C, 1, blocks] in run_shaw: shaw_block_attn is exercised
    // with both shapes.
    ggml_tensor* mask = set.add("mask", {c.C, c.C, NB * c.B}, d.mask);
    set.upload();
    ggml_backend_tensor_set(dist, d.dist.data(), 0, d.dist.size() * sizeof(int32_t));
    if (c.f16_table) {
        std::vector<ggml_fp16_t> t16(d.table.size());
        // Exact, because host_data has already rounded the values to what F16 can hold.
        ggml_fp32_to_fp16_row(d.table.data(), t16.data(), static_cast<int64_t>(t16.size()));
        ggml_backend_tensor_set(w.rel_pos_emb, t16.data(), 0, t16.size() * sizeof(ggml_fp16_t));
    }
    GraphRun g;
    // x appears twice, as the input and as the residual to be added to the result.
    ggml_tensor* y = shaw_block_attn(g.ctx, x, pad, dist, mask, w, c.H, c.hd, c.C, NB, c.T, kEps, x, true);
    EXPECT_NE(y, nullptr);
    if (y == nullptr) return {};
    g.output(y);
    // The block attention runs as the host operator, not the graph's soft-max.
    EXPECT_EQ(g.count(GGML_OP_SOFT_MAX), 0);
    // For T 19 and C 7 no computing node may have 21 rows. Views and reshapes are exempt because
    // they move no data, and batches because the host form does pad their last blocks.
    if (c.B == 1 && NB * c.C > c.T) {
        // A lone item's padding frames reach no product or operator.
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
            const ggml_tensor* n = ggml_graph_node(g.graph, i);
            if (n->op != GGML_OP_VIEW && n->op != GGML_OP_RESHAPE) {
                EXPECT_NE(n->ne[1], NB * c.C) << ggml_op_desc(n);
            }
        }
    }
    EXPECT_TRUE(g.allocate(be.be));
    EXPECT_TRUE(g.compute(be.be));
    return read_tensor(y);
}

TEST(ShawBlockAttnHost, MatchesDoubleReference) {
    if (!orvel::host_attention::available()) GTEST_SKIP() << "no AVX2/FMA: the host form is not built";
    for (size_t i = 0; i < std::size(kHostCases); ++i) {
        const HostCase& c = kHostCases[i];
        SCOPED_TRACE(c.what);
        // Steps of 10 leave room for the eight seeds host_data uses per case.
        const HostData d = host_data(c, 500 + 10 * static_cast<uint32_t>(i));
        const std::vector<double> want = host_reference(c, d);
        const std::vector<float> one = run_host(c, d, 1);
        ASSERT_EQ(one.size(), want.size());
        double worst = 0;
        for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::abs(one[k] - want[k]));
        // An absolute bound on the largest difference between the float result and the double one.
        EXPECT_LT(worst, 2e-4) << "largest difference";
        if (c.dead_item >= 0) {
            // nothing attended: the residual and the output bias alone
            const int NB = (c.T + c.C - 1) / c.C;
            // Block 1, query 3 with C 7 is frame 10. The assertion below keeps a new row of the
            // table from naming a padded frame, which has no output.
            const int t = c.dead_block * c.C + c.dead_query;
            ASSERT_LT(t, c.T);
            (void)NB;
            for (int r = 0; r < c.D; ++r) {
                const size_t k = (static_cast<size_t>(c.dead_item) * c.T + t) * c.D + r;
                EXPECT_NEAR(one[k], d.x[k] + d.out_b[r], 1e-5f);
            }
        }
        // One thread against three: however the work is divided, the result must not change in a
        // single bit, so the bytes are compared.
        const std::vector<float> three = run_host(c, d, 3);
        ASSERT_EQ(three.size(), one.size());
        EXPECT_EQ(std::memcmp(three.data(), one.data(), one.size() * sizeof(float)), 0) << "1 vs 3 threads";
    }
}

// Geometry read from a model file that would reach a ggml assert (or read
// past a tensor) is refused with a logged error.
TEST(ShawBlockAttn, RefusesGeometryThatWouldAbort) {
    Backend be;
    const Reference& ref = reference();
    // Only the model file is needed, so the outcome of the Python run is not asserted.
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(ref.dir / "model.gguf"));
    // Five values per row where the heads have four. It is added before the upload, like the
    // tensors loaded from the file.
    ggml_tensor* wide_table = w.add("wide_table", {HD + 1, N_DIST}, uniform((HD + 1) * N_DIST, 3));
    w.upload();
    struct Case {
        const char* what;
        int context_size, n_blocks, T_enc, x_frames, pad_frames, n_heads, head_dim;
        bool wide_table;
        int dist_n, mask_blocks;
        const char* msg;
    };
    // The rows start from a valid call with C 4, two blocks, seven frames and one zero frame, and
    // depart from it at the point named. Where T_enc is 9, x also holds 9 frames, so the block
    // count is what fails. Four heads of 4 make 16 against a query width of 12, and 9 distances
    // would fit a block of 3.
    const Case cases[] = {
        {"context_size 0", 0, 2, 7, 7, 1, H, HD, false, C * C, 2, "context_size 0 and n_blocks 2 must be at least 1"},
        {"n_blocks 0", C, 0, 7, 7, 1, H, HD, false, C * C, 2, "context_size 4 and n_blocks 0 must be at least 1"},
        {"blocks that do not cover T_enc", C, 2, 9, 9, 0, H, HD, false, C * C, 2,
         "2 blocks of 4 frames do not cover T_enc = 9"},
        {"x not T_enc frames", C, 2, 7, 8, 1, H, HD, false, C * C, 2, "input holds 8 frames, expected T_enc = 7"},
        {"zero_pad of two frames for one missing", C, 2, 7, 7, 2, H, HD, false, C * C, 2,
         "zero_pad holds 2 frames, expected T_pad - T_enc = 1"},
        {"missing zero_pad", C, 2, 7, 7, 0, H, HD, false, C * C, 2,
         "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"},
        {"heads times head_dim not the query width", C, 2, 7, 7, 1, 4, HD, false, C * C, 2,
         "4 heads of 4 do not match the query projection [16, 12]"},
        {"no heads", C, 2, 7, 7, 1, 0, HD, false, C * C, 2, "0 heads of 4 do not match"},
        {"table rows wider than head_dim", C, 2, 7, 7, 1, H, HD, true, C * C, 2,
         "relative position table rows hold 5 values, expected head_dim = 4"},
        {"distances for a smaller block", C, 2, 7, 7, 1, H, HD, false, 9, 2,
         "distance indices are not I32 with context_size^2 entries"},
        {"mask for one block too few", C, 2, 7, 7, 1, H, HD, false, C * C, 1,
         "block mask is not F32 with context_size^2 entries per block and batch item"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TensorSet in(be.be);
        ggml_tensor* x = in.add("x", {D, c.x_frames, 1}, uniform(static_cast<size_t>(D) * c.x_frames, 1));
        // Zero pad frames means a null pointer, which is the missing zero_pad case and not a
        // tensor of length 0.
        ggml_tensor* pad = c.pad_frames > 0 ? in.add("pad", {D, c.pad_frames, 1}) : nullptr;
        ggml_tensor* dist = in.add("dist", {c.dist_n}, {}, GGML_TYPE_I32);
        ggml_tensor* mask = in.add("mask", {C, C, 1, c.mask_blocks});
        in.upload();
        ShawAttnWeights sw = weights_of(w);
        if (c.wide_table) sw.rel_pos_emb = wide_table;
        GraphRun g;
        // Lives for one case only, so messages from earlier cases are not counted.
        LogCapture log;
        EXPECT_EQ(shaw_block_attn(g.ctx, x, pad, dist, mask, sw, c.n_heads, c.head_dim, c.context_size, c.n_blocks,
                                  c.T_enc, kEps),
                  nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // The function's own prefix must be present as well, so that the line in the log tells
        // which layer refused.
        EXPECT_TRUE(log.contains("granite_conformer::shaw_block_attn: ")) << log.joined();
    }
}

} // namespace
