// Shaw block attention on ggml against an independent float64 PyTorch
// reference (einsum per block) over the same weights: whole and partial last
// blocks, batches, a fully masked query, and the geometry refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "conformer/graph_harness.h"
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
constexpr float kEps = 1e-5f;

std::vector<float> uniform(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

struct Backend {
    Backend() : be(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(be, 2); }
    ~Backend() { ggml_backend_free(be); }
    ggml_backend_t be;
};

struct ShawCase {
    const char* what;
    int B, T, n_blocks;
    int dead_block, dead_query; // >= 0: this query of this block sees no key
    bool biases;
};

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
                    float& v = m[((static_cast<size_t>(b) * c.n_blocks + n) * C + q) * C + k];
                    if (n * C + k >= c.T) v = -INFINITY;
                    if (n == c.dead_block && q == c.dead_query) v = -INFINITY;
                }
    return m;
}

std::vector<float> shaw_input(const ShawCase& c, size_t i) {
    return uniform(static_cast<size_t>(D) * c.T * c.B, 300 + static_cast<uint32_t>(i), 1.5f);
}

struct Reference {
    TempDir dir;
    int status = -1;
    std::string output;

    Reference() {
        FixtureSpec f("shaw-test");
        f.add_tensor("shaw.norm_w", {D}).add_tensor("shaw.norm_b", {D});
        f.add_tensor("shaw.q_w", {D, INNER}).add_tensor("shaw.kv_w", {D, 2 * INNER});
        f.add_tensor("shaw.rel_pos_emb", {HD, N_DIST}, GGML_TYPE_F32, 1.0f);
        f.add_tensor("shaw.out_w", {INNER, D}).add_tensor("shaw.out_b", {D});
        auto gain = f.tensor("shaw.norm_w").values;
        for (auto& x : gain) x = 1.0f + 0.4f * x;
        f.set_tensor_values("shaw.norm_w", gain);
        EXPECT_TRUE(f.write(dir / "model.gguf"));
        EXPECT_TRUE(f.write_npy(dir.path()));

        const auto dist = distances();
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
            EXPECT_TRUE(orvel::test::write_npy(dir / sub / "mask.npy", m.data(), {c.n_blocks * c.B, 1, C, C}));
            manifest += sub + " shaw n_heads=" + std::to_string(H) + " head_dim=" + std::to_string(HD) +
                        " C=" + std::to_string(C) + " n_blocks=" + std::to_string(c.n_blocks) +
                        " eps=1e-5 bias=" + (c.biases ? "1" : "0") + "\n";
        }
        EXPECT_TRUE(orvel::test::write_file(dir / "manifest.txt", manifest));
        status = orvel::test::run_python("layers/layers_ref.py", {dir.path().string()}, &output);
    }

    std::vector<float> expected(const std::string& sub) const {
        std::vector<float> v;
        std::vector<int64_t> shape;
        EXPECT_TRUE(orvel::test::read_npy(dir / sub / "expect.npy", v, shape)) << sub;
        return v;
    }
};

const Reference& reference() {
    static Reference r;
    return r;
}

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
    ggml_tensor *x = nullptr, *pad = nullptr, *dist = nullptr, *mask = nullptr;
};

void make_inputs(Inputs& in, int B, int T, int n_blocks, const std::vector<float>& x, const std::vector<float>& mask) {
    in.x = in.set.add("x", {D, T, B}, x);
    if (n_blocks * C > T) in.pad = in.set.add("zero_pad", {D, n_blocks * C - T, B});
    in.dist = in.set.add("dist", {C * C}, {}, GGML_TYPE_I32);
    in.mask = in.set.add("mask", {C, C, 1, n_blocks * B}, mask);
    in.set.upload();
    const auto d = distances();
    ggml_backend_tensor_set(in.dist, d.data(), 0, d.size() * sizeof(int32_t));
}

std::vector<float> run_shaw(ggml_backend_t be, const ShawAttnWeights& w, int B, int T, int n_blocks,
                            const std::vector<float>& x, const std::vector<float>& mask) {
    Inputs in(be);
    make_inputs(in, B, T, n_blocks, x, mask);
    GraphRun g;
    ggml_tensor* y = shaw_block_attn(g.ctx, in.x, in.pad, in.dist, in.mask, w, H, HD, C, n_blocks, T, kEps);
    EXPECT_NE(y, nullptr);
    if (y == nullptr) return {};
    EXPECT_EQ(y->ne[0], D);
    EXPECT_EQ(y->ne[1], T);
    EXPECT_EQ(y->ne[2], B);
    g.output(y);
    EXPECT_TRUE(g.allocate(be));
    EXPECT_TRUE(g.compute(be));
    return read_tensor(y);
}

class ShawVsReference : public ::testing::TestWithParam<size_t> {};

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
    const auto got = run_shaw(be.be, weights_of(w, c.biases), c.B, c.T, c.n_blocks, shaw_input(c, i), block_mask(c));
    EXPECT_TRUE(close_to(got, ref.expected("shaw" + std::to_string(i)), 1e-4f));
    if (c.dead_block >= 0) {
        // nothing attended: the output projection's bias alone
        const int t = c.dead_block * C + c.dead_query;
        for (int d = 0; d < D; ++d)
            EXPECT_NEAR(got[static_cast<size_t>(t) * D + d], w["shaw.out_b"] ? read_tensor(w["shaw.out_b"])[d] : 0.0f,
                        1e-6f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShawVsReference, ::testing::Range<size_t>(0, std::size(kShawCases)));

TEST(ShawBlockAttn, BatchOfTwoEqualsTwoSingleCalls) {
    Backend be;
    const Reference& ref = reference();
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(ref.dir / "model.gguf"));
    w.upload();
    const ShawCase two{"", 2, 6, 2, -1, -1, true}, one{"", 1, 6, 2, -1, -1, true};
    const auto x = uniform(static_cast<size_t>(D) * 6 * 2, 77);
    const auto both = run_shaw(be.be, weights_of(w), 2, 6, 2, x, block_mask(two));
    for (int b = 0; b < 2; ++b) {
        std::vector<float> xb(x.begin() + b * D * 6, x.begin() + (b + 1) * D * 6);
        std::vector<float> want(both.begin() + b * D * 6, both.begin() + (b + 1) * D * 6);
        EXPECT_TRUE(close_to(run_shaw(be.be, weights_of(w), 1, 6, 2, xb, block_mask(one)), want, 1e-6f)) << b;
    }
}

// Geometry read from a model file that would reach a ggml assert (or read
// past a tensor) is refused with a logged error.
TEST(ShawBlockAttn, RefusesGeometryThatWouldAbort) {
    Backend be;
    const Reference& ref = reference();
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(ref.dir / "model.gguf"));
    ggml_tensor* wide_table = w.add("wide_table", {HD + 1, N_DIST}, uniform((HD + 1) * N_DIST, 3));
    w.upload();
    struct Case {
        const char* what;
        int context_size, n_blocks, T_enc, x_frames, pad_frames, n_heads, head_dim;
        bool wide_table;
        int dist_n, mask_blocks;
        const char* msg;
    };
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
        ggml_tensor* pad = c.pad_frames > 0 ? in.add("pad", {D, c.pad_frames, 1}) : nullptr;
        ggml_tensor* dist = in.add("dist", {c.dist_n}, {}, GGML_TYPE_I32);
        ggml_tensor* mask = in.add("mask", {C, C, 1, c.mask_blocks});
        in.upload();
        ShawAttnWeights sw = weights_of(w);
        if (c.wide_table) sw.rel_pos_emb = wide_table;
        GraphRun g;
        LogCapture log;
        EXPECT_EQ(shaw_block_attn(g.ctx, x, pad, dist, mask, sw, c.n_heads, c.head_dim, c.context_size, c.n_blocks,
                                  c.T_enc, kEps),
                  nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        EXPECT_TRUE(log.contains("granite_conformer::shaw_block_attn: ")) << log.joined();
    }
}

} // namespace
