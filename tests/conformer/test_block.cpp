// The conformer block on ggml against an independent PyTorch reference over
// the same F32 weights: attention forms, convolution forms, masks, batches
// and the two streaming cache modes.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graph_harness.h"
#include "layers/conformer.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using namespace orvel::conformer;
using orvel::test::close_to;
using orvel::test::FixtureSpec;
using orvel::test::GraphRun;
using orvel::test::read_tensor;
using orvel::test::TempDir;
using orvel::test::TensorSet;

// K is odd, so two frames of padding on each side keep the frame count, and K - 1 = 4 is the
// history a causal convolution needs. D divides by 1, 4 and 8, the head counts the cases use.
constexpr int D = 16, H = 4, DH = D / H, FFH = 32, K = 5;
// That makes 81 rows. The longest case that reads the table has 37 frames and needs distances 36
// .. -36; a much longer input needs a larger DMAX or a table of its own, as the chunk rule test
// makes.
constexpr int DMAX = 40; // distances covered by the table: DMAX .. -DMAX

// The engine is seeded afresh, so one seed and size give the same values at each call. The mapping
// to floats may differ between standard libraries, which does no harm because both sides of a
// comparison get the same array.
std::vector<float> uniform(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Shapes are in ggml order, fastest dimension first, and dims() turns the letters into sizes. Case
// matters: h is the size of one head, H the number of heads. The fixture puts "blk." before each
// name, and block_view looks up the prefixed form.
const char* kWeights[][2] = {
    {"ff1_norm_w", "D"}, {"ff1_norm_b", "D"}, {"ff1_linear1_w", "D,F"}, {"ff1_linear1_b", "F"},
    {"ff1_linear2_w", "F,D"}, {"ff1_linear2_b", "D"}, {"attn_norm_w", "D"}, {"attn_norm_b", "D"},
    {"q_w", "D,D"}, {"q_b", "D"}, {"k_w", "D,D"}, {"k_b", "D"}, {"v_w", "D,D"}, {"v_b", "D"},
    {"out_w", "D,D"}, {"out_b", "D"}, {"linear_pos_w", "D,D"}, {"pos_bias_u", "h,H"}, {"pos_bias_v", "h,H"},
    {"conv_norm_w", "D"}, {"conv_norm_b", "D"}, {"pw1_w", "1,D,2D"}, {"pw1_b", "2D"}, {"dw_w", "K,1,D"},
    {"dw_b", "D"}, {"pw2_w", "1,D,D"}, {"pw2_b", "D"}, {"bn_scale", "D"}, {"bn_shift", "D"},
    {"conv_ln_w", "D"}, {"conv_ln_b", "D"}, {"ff2_norm_w", "D"}, {"ff2_norm_b", "D"},
    {"ff2_linear1_w", "D,F"}, {"ff2_linear1_b", "F"}, {"ff2_linear2_w", "F,D"}, {"ff2_linear2_b", "D"},
    {"out_norm_w", "D"}, {"out_norm_b", "D"},
};

// Splits at commas and maps each token: "1,D,2D" gives {1, 16, 32}, and "h,H" with eight heads
// gives {2, 8}. A token outside the list becomes 1, so a misspelt letter is not reported here.
std::vector<int64_t> dims(const std::string& shape, int heads) {
    std::vector<int64_t> ne;
    size_t at = 0;
    while (at <= shape.size()) {
        size_t comma = shape.find(',', at);
        std::string d = shape.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        ne.push_back(d == "D" ? D : d == "2D" ? 2 * D : d == "F" ? FFH : d == "K" ? K : d == "h" ? D / heads : d == "H" ? heads : 1);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return ne;
}

// Writes the block's weights (GGUF and .npy) and the distance table.
// Matrices (and the depthwise kernel) take `matrix_type`; vectors stay F32.
void write_block_fixture(const TempDir& dir, ggml_type matrix_type = GGML_TYPE_F32, int heads = H) {
    FixtureSpec f("conformer-test");
    for (auto& w : kWeights) {
        const std::string name = std::string("blk.") + w[0];
        const auto ne = dims(w[1], heads);
        // The two position biases have two dimensions as well, so they are excluded by name and
        // stay F32.
        const bool matrix = ne.size() > 1 && std::string(w[0]).find("pos_bias") == std::string::npos;
        f.add_tensor(name, ne, matrix ? matrix_type : GGML_TYPE_F32);
        // Norm gains near one keep activations in a sensible range.
        const std::string n = w[0];
        // The search for "norm_w" finds the five gains named that way; conv_ln_w and bn_scale do
        // not contain it and are listed by hand. The shifts and biases keep their raw values.
        if (n.find("norm_w") != std::string::npos || n == "conv_ln_w" || n == "bn_scale") {
            auto v = f.tensor(name).values;
            for (auto& x : v) x = 1.0f + 0.4f * x;
            f.set_tensor_values(name, v);
        }
    }
    // Both files are written after the gains were changed, so the reference and ggml start from
    // the same numbers.
    ASSERT_TRUE(f.write(dir / "model.gguf"));
    ASSERT_TRUE(f.write_npy(dir.path()));
    // Row r holds distance DMAX - r. The shape is given slowest dimension first, the reverse of
    // the ggml order [D, P] in which pos_table's result is uploaded.
    auto table = uniform(static_cast<size_t>(2 * DMAX + 1) * D, 7);
    ASSERT_TRUE(orvel::test::write_npy(dir / "dist_table.npy", table.data(), {2 * DMAX + 1, D}));
}

// The view holds pointers into w, so w must outlive any graph built from it. The bn_ and conv_ln_
// weights are both filled in; the choice between them is made by conv_norm_is_ln in the
// parameters, not by a null here.
BlockView block_view(const TensorSet& w) {
    auto g = [&](const char* n) { return w[std::string("blk.") + n]; };
    BlockView v;
    v.ff1_norm_w = g("ff1_norm_w"), v.ff1_norm_b = g("ff1_norm_b");
    v.ff1_linear1_w = g("ff1_linear1_w"), v.ff1_linear1_b = g("ff1_linear1_b");
    v.ff1_linear2_w = g("ff1_linear2_w"), v.ff1_linear2_b = g("ff1_linear2_b");
    v.attn_norm_w = g("attn_norm_w"), v.attn_norm_b = g("attn_norm_b");
    v.q_w = g("q_w"), v.q_b = g("q_b"), v.k_w = g("k_w"), v.k_b = g("k_b"), v.v_w = g("v_w"), v.v_b = g("v_b");
    v.out_w = g("out_w"), v.out_b = g("out_b"), v.linear_pos_w = g("linear_pos_w");
    v.pos_bias_u = g("pos_bias_u"), v.pos_bias_v = g("pos_bias_v");
    v.conv_norm_w = g("conv_norm_w"), v.conv_norm_b = g("conv_norm_b");
    v.pw1_w = g("pw1_w"), v.pw1_b = g("pw1_b"), v.dw_w = g("dw_w"), v.dw_b = g("dw_b");
    v.pw2_w = g("pw2_w"), v.pw2_b = g("pw2_b"), v.bn_scale = g("bn_scale"), v.bn_shift = g("bn_shift");
    v.conv_ln_w = g("conv_ln_w"), v.conv_ln_b = g("conv_ln_b");
    v.ff2_norm_w = g("ff2_norm_w"), v.ff2_norm_b = g("ff2_norm_b");
    v.ff2_linear1_w = g("ff2_linear1_w"), v.ff2_linear1_b = g("ff2_linear1_b");
    v.ff2_linear2_w = g("ff2_linear2_w"), v.ff2_linear2_b = g("ff2_linear2_b");
    v.out_norm_w = g("out_norm_w"), v.out_norm_b = g("out_norm_b");
    return v;
}

// pos_emb [D, P] whose first column is distance `top`, then top - 1, ...
std::vector<float> pos_table(const TempDir& dir, int top, int P) {
    std::vector<float> table;
    std::vector<int64_t> shape;
    EXPECT_TRUE(orvel::test::read_npy(dir / "dist_table.npy", table, shape));
    std::vector<float> out;
    for (int c = 0; c < P; ++c) {
        // With top = 9 the first column reads row 31 and the tenth, distance 0, reads row 40.
        // Nothing checks the range: top must be at most DMAX and top - P + 1 at least -DMAX, or
        // the iterators leave the table.
        const int row = DMAX - (top - c);
        out.insert(out.end(), table.begin() + row * D, table.begin() + (row + 1) * D);
    }
    return out;
}

// A failed read is recorded with the file's name, but the function still returns, so the
// comparison after it runs as well.
std::vector<float> expected(const TempDir& dir, const std::string& name) {
    std::vector<float> v;
    std::vector<int64_t> shape;
    EXPECT_TRUE(orvel::test::read_npy(dir / (name + ".npy"), v, shape)) << name;
    return v;
}

// Query i sees keys of its own chunk, `left` chunks before it and `right`
// frames after it.
std::vector<float> chunk_mask(int T, int chunk, int left, int right = 0) {
    // An additive mask: -infinity blocks a key and 0 keeps it. The query is the slow index, so the
    // ggml shape is {keys, queries}.
    std::vector<float> m(static_cast<size_t>(T) * T, -INFINITY);
    for (int i = 0; i < T; ++i) {
        // With T = 10, chunk 3, left 1 and right 2, query 4 lies in chunk 1 and sees keys 0 to 7:
        // from (1 - 1) * 3 up to, but not including, 2 * 3 + 2 = 8. The max and min cut windows
        // that reach past either end of the utterance.
        const int q = i / chunk;
        for (int j = std::max(0, (q - left) * chunk); j < std::min(T, (q + 1) * chunk + right); ++j) m[i * T + j] = 0.0f;
    }
    return m;
}

// Declare it before the TensorSets and GraphRuns that use it: locals are destroyed in reverse
// order, so the backend is then freed last.
struct Backend {
    Backend() : be(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(be, 2); }
    ~Backend() { ggml_backend_free(be); }
    ggml_backend_t be;
};

// The tables fill this struct by position, so the order of the fields is part of every row. A new
// field belongs at the end with a default, or the existing rows shift their meaning without a
// compile error where the types convert.
struct BlockCase {
    const char* what;
    int B, T;
    std::vector<int> lengths; // empty: every item has T frames
    bool flash, direct_pw, direct_dw, conv_ln;
    // A limited context needs both sides at 0 or more and a mask_mode other than 1; -1 on either
    // side means full context.
    int att_left, att_right, mask_mode;
    int dead_row; // >= 0: this query row of the chunk mask sees no key
    // -1 on both sides asks for the symmetric default; otherwise the two numbers are the frames
    // padded before and after.
    int conv_left, conv_right;
    float rtol;
    ggml_type wtype = GGML_TYPE_F32;
    bool host = false; // products in host_gemm's packed product
    int mask_right = 0; // frames past its chunk a query sees (chunked mask)
    int heads = H;
};

class BlockVsReference : public ::testing::TestWithParam<BlockCase> {};

// Writes weights and input to a temporary directory, lets the Python script compute the expected
// stages from them, then builds the same block in ggml. The observer turns each stage into a graph
// output, so one run gives five comparisons and the first stage that differs shows where a
// deviation starts.
TEST_P(BlockVsReference, MatchesTorch) {
    const BlockCase& c = GetParam();
    TempDir dir;
    write_block_fixture(dir, c.wtype, c.heads);
    Backend be;

    // inputs
    auto x = uniform(static_cast<size_t>(D) * c.T * c.B, 11);
    // An empty list becomes B copies of T so that the loops below need no special case. Whether
    // padding masks are made still depends on c.lengths itself, which keeps the unmasked path
    // covered.
    std::vector<int> lengths = c.lengths.empty() ? std::vector<int>(c.B, c.T) : c.lengths;
    // Cleared before x.npy is written, so both sides read the same padded frames.
    for (int b = 0; b < c.B; ++b)
        for (int t = lengths[b]; t < c.T; ++t)
            for (int d = 0; d < D; ++d) x[(b * c.T + t) * D + d] = 0.0f;
    ASSERT_TRUE(orvel::test::write_npy(dir / "x.npy", x.data(), {c.B, c.T, D}));
    // The chunk mask takes precedence: a case with contexts 2 and 0 but mask_mode 1 still gets the
    // full table.
    const bool limited = c.mask_mode != 1 && c.att_left >= 0 && c.att_right >= 0;
    // Contexts 2 and 0 give 3 columns for distances 2, 1, 0. Full context over 10 frames gives 19
    // columns, from 9 down to -9.
    const int P = limited ? c.att_left + c.att_right + 1 : 2 * c.T - 1;
    const int top = limited ? c.att_left : c.T - 1;
    std::vector<float> cmask;
    if (c.mask_mode == 1) {
        // Chunks of 3 frames with one chunk before: with mask_right = 2, query 7 sees keys 3 to
        // 10.
        cmask = chunk_mask(c.T, 3, 1, c.mask_right);
        // A plain soft-max over a row of -infinity gives NaN, which close_to rejects, so these
        // cases pass only if both attention paths give such a query a finite result.
        if (c.dead_row >= 0)
            for (int j = 0; j < c.T; ++j) cmask[c.dead_row * c.T + j] = -INFINITY;
        ASSERT_TRUE(orvel::test::write_npy(dir / "chunk_mask.npy", cmask.data(), {c.T, c.T}));
    }

    std::string lens;
    for (int b = 0; b < c.B; ++b) lens += (b ? "," : "") + std::to_string(lengths[b]);
    std::string out;
    // The settings passed here must agree with BlockParams below, since the two are filled
    // separately. The script's output is kept to be printed when its exit code is not 0.
    ASSERT_EQ(orvel::test::run_python("conformer/conformer_ref.py",
                                      {"block", dir.path().string(), "d_model=" + std::to_string(D),
                                       "n_heads=" + std::to_string(c.heads), "kernel=" + std::to_string(K),
                                       std::string("conv_ln=") + (c.conv_ln ? "1" : "0"), "lengths=" + lens,
                                       "conv_left=" + std::to_string(c.conv_left),
                                       "conv_right=" + std::to_string(c.conv_right),
                                       "att_left=" + std::to_string(c.att_left),
                                       "att_right=" + std::to_string(c.att_right),
                                       "mask_mode=" + std::to_string(c.mask_mode)},
                                      &out),
              0)
        << out;

    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
    w.upload();
    TensorSet in(be.be);
    // {D, T, B} in ggml and {B, T, D} in the .npy file describe the same memory, so x is uploaded
    // without reordering.
    ggml_tensor* xt = in.add("x", {D, c.T, c.B}, x);
    ggml_tensor* pos = in.add("pos_emb", {D, P}, pos_table(dir, top, P));
    BlockParams p;
    p.d_model = D, p.n_heads = c.heads, p.conv_kernel = K;
    p.flash = c.flash, p.direct_pw = c.direct_pw, p.direct_dw = c.direct_dw, p.conv_norm_is_ln = c.conv_ln;
    p.att_context_left = c.att_left, p.att_context_right = c.att_right, p.att_mask_mode = c.mask_mode;
    p.conv_context_left = c.conv_left, p.conv_context_right = c.conv_right;
    p.host_kernels = p.host_products = c.host;
    if (c.mask_mode == 1) p.att_chunk_mask = in.add("chunk_mask", {c.T, c.T}, cmask);
    // The two masks use opposite forms: attention gets 0 for valid frames and -infinity for padded
    // ones, the convolution gets 1 and 0. With lengths {10, 6}, frames 6 to 9 of the second item
    // are masked in both.
    if (!c.lengths.empty()) {
        std::vector<float> pad(static_cast<size_t>(c.T) * c.B), valid(pad.size());
        for (int b = 0; b < c.B; ++b)
            for (int t = 0; t < c.T; ++t) {
                pad[b * c.T + t] = t < lengths[b] ? 0.0f : -INFINITY;
                valid[b * c.T + t] = t < lengths[b] ? 1.0f : 0.0f;
            }
        p.att_pad_mask = in.add("att_pad_mask", {c.T, 1, 1, c.B}, pad);
        p.conv_pad_mask = in.add("conv_pad_mask", {c.T, 1, c.B}, valid);
    }
    // After the last add, so that the masks get storage as well; the graph built below reads these
    // tensors directly.
    in.upload();

    GraphRun g;
    // Gathers the stages in the order the block reports them. The callback captures nothing and
    // reaches this struct through the user pointer, so seen and g must live until the build has
    // returned.
    struct Seen {
        GraphRun* g;
        std::vector<std::pair<std::string, ggml_tensor*>> stages;
    } seen{&g, {}};
    BlockObserver obs;
    obs.user = &seen;
    obs.fn = [](void* user, const char* stage, ggml_tensor* t) {
        auto* s = static_cast<Seen*>(user);
        // Marking the tensor as an output here, while the graph is being built, keeps its memory
        // from being reused before it is read back.
        s->stages.emplace_back(stage, s->g->output(t));
    };
    ggml_tensor* y = build_conformer_block(g.ctx, xt, pos, block_view(w), p, &obs);
    ASSERT_NE(y, nullptr);
    // The last stage is y itself, as checked below, so it is in the graph already; expanding a
    // tensor twice adds no second node.
    g.output(y);
    // Without this check the case could fall back to ggml's own operators and still match the
    // reference. It is skipped where the machine lacks the host kernels, and for a single item
    // without direct_pw.
    if (c.host && orvel::host_conv::available() && (c.direct_pw || c.B > 1)) {
        // The host kernels leave none of ggml's depthwise or norm nodes.
        EXPECT_EQ(g.count(GGML_OP_CONV_2D_DW), 0) << c.what;
        EXPECT_EQ(g.count(GGML_OP_IM2COL), 0) << c.what;
        EXPECT_EQ(g.count(GGML_OP_NORM), 0) << c.what;
    }
    // Inputs of fewer than 8 frames, such as the one-frame case, are left out, as are limited
    // contexts; those are judged by their values alone.
    if (c.host && c.flash && !limited && c.T >= 8 && orvel::host_attention::available()) {
        // The attention operator makes the position scores it reads: no
        // padded table, no query copy, no bias or residual additions.
        EXPECT_EQ(g.count(GGML_OP_PAD), 0) << c.what;
        EXPECT_EQ(g.count(GGML_OP_CONT), 0) << c.what;
        EXPECT_EQ(g.count(GGML_OP_ADD), 0) << c.what;
    }
    ASSERT_TRUE(g.allocate(be.be));
    ASSERT_TRUE(g.compute(be.be));

    const char* order[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
    // Fatal, because the loop below indexes five entries.
    ASSERT_EQ(seen.stages.size(), 5u);
    EXPECT_EQ(seen.stages.back().second, y);
    // Padded frames are free to hold anything; compare the valid ones.
    auto valid_only = [&](std::vector<float> v) {
        // Clears the padded frames of ggml's result only, so the expected arrays have to hold
        // zeros there for a batch to pass.
        for (int b = 0; b < c.B; ++b)
            for (int t = lengths[b]; t < c.T; ++t)
                for (int d = 0; d < D; ++d) v[(b * c.T + t) * D + d] = 0.0f;
        return v;
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(seen.stages[i].first, order[i]);
        // Not fatal, so a failure in an early stage still lets the later ones report their errors.
        EXPECT_TRUE(close_to(valid_only(read_tensor(seen.stages[i].second)), expected(dir, std::string("expect_") + order[i]),
                             c.rtol))
            << c.what << ": stage " << order[i];
    }
}

// F32 weights everywhere: the soft-max path should agree to float rounding;
// flash attention rounds its mask (the position scores) to F16.
const BlockCase kBlockCases[] = {
    {"plain block, folded batch norm, convolution forms", 1, 10, {}, false, false, false, false, -1, -1, 0, -1, -1, -1, 1e-4f},
    {"plain block, layer norm in the conv module, direct forms", 1, 10, {}, false, true, true, true, -1, -1, 0, -1, -1, -1, 1e-4f},
    {"flash attention", 1, 10, {}, true, true, false, false, -1, -1, 0, -1, -1, -1, 3e-3f},
    {"limited context 2 back, none ahead, 3-entry table", 1, 10, {}, false, false, false, false, 2, 0, 0, -1, -1, -1, 1e-4f},
    {"limited context, flash", 1, 10, {}, true, false, true, false, 2, 1, 0, -1, -1, -1, 3e-3f},
    {"limited context wider than the utterance", 1, 6, {}, false, false, false, false, 9, 7, 0, -1, -1, -1, 1e-4f},
    {"causal convolution padding (4, 0)", 1, 9, {}, false, false, true, false, -1, -1, 0, -1, 4, 0, 1e-4f},
    {"asymmetric convolution padding (3, 1)", 1, 9, {}, false, true, false, true, -1, -1, 0, -1, 3, 1, 1e-4f},
    {"padded batch of two, convolution forms requested", 2, 10, {10, 6}, false, false, false, false, -1, -1, 0, -1, -1, -1, 1e-4f},
    {"padded batch of two, flash, direct depthwise", 2, 10, {7, 10}, true, true, true, true, -1, -1, 0, -1, -1, -1, 3e-3f},
    {"chunked mask; limited context ignored", 1, 9, {}, false, false, false, false, 2, 0, 1, -1, -1, -1, 1e-4f},
    {"chunked mask with a query that sees no key", 1, 9, {}, false, false, false, false, -1, -1, 1, 4, -1, -1, 1e-4f},
    {"chunked mask with a query that sees no key, flash", 1, 9, {}, true, false, false, false, -1, -1, 1, 4, -1, -1, 3e-3f},
    {"padded batch with a limited context", 2, 8, {8, 5}, false, true, true, false, 3, 2, 0, -1, -1, -1, 1e-4f},
    {"one frame, direct forms", 1, 1, {}, false, true, true, true, -1, -1, 0, -1, -1, -1, 1e-4f},
    // F16 matrices: the reference holds the same rounded weights, so only
    // activations rounded on the way (im2col, keys and values) differ.
    {"F16 weights, convolution forms", 1, 10, {}, false, false, false, false, -1, -1, 0, -1, -1, -1, 1e-2f, GGML_TYPE_F16},
    {"F16 weights, flash with F16 keys, direct forms", 2, 10, {10, 8}, true, true, true, true, -1, -1, 0, -1, -1, -1, 1e-2f, GGML_TYPE_F16},
    // The host product: F32 activations throughout, F16 weights widened.
    {"host products, soft-max path, direct forms", 1, 10, {}, false, true, true, false, -1, -1, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host products, convolution forms", 1, 9, {}, false, false, false, true, -1, -1, 0, -1, 3, 1, 1e-4f, GGML_TYPE_F32, true},
    {"host products, padded batch, limited context", 2, 9, {9, 5}, false, true, true, false, 3, 2, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host products, padded batch, flash", 2, 10, {7, 10}, true, true, true, true, -1, -1, 0, -1, -1, -1, 3e-3f, GGML_TYPE_F32, true},
    {"host products, F16 weights, soft-max path", 1, 10, {}, false, true, true, false, -1, -1, 0, -1, -1, -1, 1e-3f, GGML_TYPE_F16, true},
    // Flash requested with host products: the attention is one host operator
    // in F32, as close to the reference as the soft-max path.
    {"host attention, full context", 1, 37, {}, true, true, true, false, -1, -1, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host attention, chunked, no right context", 1, 29, {}, true, true, true, false, -1, -1, 1, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host attention, chunked with right context and a dead row", 1, 29, {}, true, true, true, false, -1, -1, 1, 7, -1, -1, 1e-4f, GGML_TYPE_F32, true, 2},
    {"host attention, limited left context", 1, 30, {}, true, true, true, false, 4, 0, 0, -1, 4, 0, 1e-4f, GGML_TYPE_F32, true},
    {"host attention, padded batch of mixed lengths", 3, 27, {27, 9, 17}, true, true, true, true, -1, -1, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host attention, one frame", 1, 1, {}, true, true, true, false, -1, -1, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host attention, one head of 16", 2, 26, {26, 19}, true, true, true, false, -1, -1, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true, 0, 1},
    {"host attention, eight heads of 2, chunked", 1, 25, {}, true, true, true, false, -1, -1, 1, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true, 1, 8},
    {"host attention, F16 weights", 1, 33, {}, true, true, true, false, -1, -1, 0, -1, -1, -1, 1e-3f, GGML_TYPE_F16, true},
    // The host depthwise kernel: every padding form, the norm it finishes
    // with, F16 kernels read as stored, masked batches and short inputs.
    {"host kernels, one frame", 1, 1, {}, false, true, true, false, -1, -1, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host kernels, fewer frames than the kernel, conv layer norm", 1, 3, {}, false, true, true, true, -1, -1, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host kernels, causal padding (4, 0)", 1, 9, {}, false, true, true, false, -1, -1, 0, -1, 4, 0, 1e-4f, GGML_TYPE_F32, true},
    {"host kernels, causal padding, two frames", 1, 2, {}, false, true, false, false, -1, -1, 0, -1, 4, 0, 1e-4f, GGML_TYPE_F32, true},
    {"host kernels, asymmetric padding (3, 1), conv layer norm", 1, 9, {}, false, true, true, true, -1, -1, 0, -1, 3, 1, 1e-4f, GGML_TYPE_F32, true},
    {"host kernels, padded batch, causal padding", 2, 10, {10, 6}, false, true, true, false, -1, -1, 0, -1, 4, 0, 1e-4f, GGML_TYPE_F32, true},
    {"host kernels, padded batch of three, conv layer norm", 3, 7, {7, 2, 5}, false, false, false, true, -1, -1, 0, -1, -1, -1, 1e-4f, GGML_TYPE_F32, true},
    {"host kernels, F16 kernel, padded batch, causal padding", 2, 10, {6, 10}, false, true, true, false, -1, -1, 0, -1, 4, 0, 1e-3f, GGML_TYPE_F16, true},
    {"host kernels, F16 kernel, conv layer norm", 1, 12, {}, false, true, true, true, -1, -1, 0, -1, -1, -1, 1e-3f, GGML_TYPE_F16, true},
};

// GoogleTest accepts only letters, digits and underscores in a parameter's name: "flash, direct"
// becomes "flash__direct". Descriptions within one table must therefore differ in more than
// punctuation. The cast is needed because isalnum is undefined for negative values.
std::string case_name(const char* what) {
    std::string n;
    for (const char* p = what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockVsReference, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& i) { return case_name(i.param.what); });

// Chunks of a stream through either cache mode equal one chunk-masked pass
// over the whole utterance (causal convolution, one chunk of left context).
struct StreamCase {
    const char* what;
    // Which state is passed from chunk to chunk: keys and values when true, the channel cache when
    // false. The convolution cache is passed on in both modes.
    bool kv_mode;
    bool host = false; // host kernels and products
    int chunk = 4;     // frames per chunk; fewer than the conv context takes part of the cache along
};

class StreamVsReference : public ::testing::TestWithParam<StreamCase> {};

// Feeds the utterance chunk by chunk, copying the caches out of one graph and into the next, and
// joins the outputs. The reference sees the utterance at once under a mask that allows the same
// keys, so the joined result must equal its output.
TEST_P(StreamVsReference, ChainedChunksEqualOneMaskedPass) {
    const StreamCase& sc = GetParam();
    // The chunk size must divide 12: 4, 3 and 2 give 3, 4 and 6 chunks. TC is the number of cached
    // attention frames, here one chunk, and L = 4 is the convolution's history.
    const int C = sc.chunk, NCH = 12 / C, T = C * NCH, TC = C, L = K - 1;
    TempDir dir;
    write_block_fixture(dir);
    Backend be;
    auto x = uniform(static_cast<size_t>(D) * T, 23);
    ASSERT_TRUE(orvel::test::write_npy(dir / "x.npy", x.data(), {1, T, D}));
    // TC / C = 1 chunk of left context, the same reach the cache gives each chunk below.
    auto full_mask = chunk_mask(T, C, TC / C);
    ASSERT_TRUE(orvel::test::write_npy(dir / "chunk_mask.npy", full_mask.data(), {T, T}));
    std::string out;
    // The sizes are literals here and must follow D, H and K if those change.
    ASSERT_EQ(orvel::test::run_python("conformer/conformer_ref.py",
                                      {"block", dir.path().string(), "d_model=16", "n_heads=4", "kernel=5",
                                       "conv_left=" + std::to_string(L), "conv_right=0", "mask_mode=1"},
                                      &out),
              0)
        << out;
    const auto want = expected(dir, "expect_out");

    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
    w.upload();
    const BlockView view = block_view(w);
    // A stream starts with zeros in its caches. kc and vc are copied from ch because the three
    // have the same size, D * TC. These host vectors are the only state that survives an
    // iteration.
    std::vector<float> ch(static_cast<size_t>(D) * TC, 0.0f), kc = ch, vc = ch, conv(static_cast<size_t>(L) * D, 0.0f);
    std::vector<float> got;
    for (int k = 0; k < NCH; ++k) {
        TensorSet in(be.be);
        std::vector<float> xk(x.begin() + k * C * D, x.begin() + (k + 1) * C * D);
        ggml_tensor* xt = in.add("x", {D, C, 1}, xk);
        // With C = 4 the keys are 4 cached and 4 new frames, so Tkv = 8 and the table has 11
        // columns. The top distance 7 is the last query to the oldest cached key; the bottom one,
        // -3, is the first query to the newest key.
        const int Tkv = TC + C;
        ggml_tensor* pos = in.add("pos", {D, C + Tkv - 1}, pos_table(dir, Tkv - 1, C + Tkv - 1));
        // cached frames from before the stream's start are no keys
        std::vector<float> m(static_cast<size_t>(Tkv) * C, 0.0f);
        // Cached frame j stands at position k * C - TC + j of the stream. For k = 0 and C = 4 that
        // is -4 to -1, so the cached keys are blocked; from k = 1 on the positions start at 0 or
        // later and nothing is.
        for (int i = 0; i < C; ++i)
            for (int j = 0; j < TC; ++j)
                if (k * C - TC + j < 0) m[i * Tkv + j] = -INFINITY;
        BlockParams p;
        p.d_model = D, p.n_heads = H, p.conv_kernel = K, p.flash = true;
        p.direct_pw = p.direct_dw = sc.host;
        p.host_kernels = p.host_products = sc.host;
        p.att_mask_mode = 1, p.att_chunk_mask = in.add("mask", {Tkv, C}, m);
        p.conv_context_left = L, p.conv_context_right = 0;
        // Given in key/value mode too, where it stays zero and is checked after the run.
        p.channel_cache_in = in.add("ch_in", {D, TC}, ch);
        // Time is the fast dimension here, unlike in the channel cache. The bytes go from conv_out
        // to the next conv_in unchanged, so the two shapes must stay the same.
        p.conv_cache_in = in.add("conv_in", {L, D, 1}, conv);
        // The cache outputs are tensors of the input set with storage of their own, not graph
        // results, so the graph's allocator cannot reuse their memory and they can be read after
        // the run.
        p.conv_cache_out = in.add("conv_out", {L, D, 1});
        if (sc.kv_mode) {
            p.k_cache_in = in.add("k_in", {D, TC}, kc);
            p.v_cache_in = in.add("v_in", {D, TC}, vc);
            p.k_cache_out = in.add("k_out", {D, TC});
            p.v_cache_out = in.add("v_out", {D, TC});
        } else {
            p.channel_cache_out = in.add("ch_out", {D, TC});
        }
        in.upload();
        GraphRun g;
        // Expanding y reaches only what y depends on. The builder therefore gets the graph itself,
        // so that writes into the cache outputs can become part of it.
        p.cache_graph = g.graph;
        BlockObserver silent; // no fn: must not be called
        ggml_tensor* y = build_conformer_block(g.ctx, xt, pos, view, p, &silent);
        ASSERT_NE(y, nullptr) << "chunk " << k;
        g.output(y);
        if (sc.host && orvel::host_conv::available()) {
            // The kernel reads the conv cache in place; only a chunk shorter
            // than the cache keeps some of it by a concatenation.
            EXPECT_EQ(g.count(GGML_OP_CONV_2D_DW) + g.count(GGML_OP_IM2COL), 0);
            // Key/value mode joins keys and values to their caches, two concatenations; channel
            // mode joins one. Chunks of 2 in key/value mode give 2 + 1 = 3, as 2 new frames leave
            // part of the 4-frame convolution cache in use.
            EXPECT_EQ(g.count(GGML_OP_CONCAT), (sc.kv_mode ? 2 : 1) + (C < L ? 1 : 0));
        }
        ASSERT_TRUE(g.allocate(be.be));
        ASSERT_TRUE(g.compute(be.be));
        auto yk = read_tensor(y);
        got.insert(got.end(), yk.begin(), yk.end());
        // Read now, because the input set that owns these tensors is destroyed at the end of the
        // iteration.
        conv = read_tensor(p.conv_cache_out);
        if (sc.kv_mode) {
            kc = read_tensor(p.k_cache_out), vc = read_tensor(p.v_cache_out);
            // Compared exactly: a cache that is not written must keep its bits, so no tolerance
            // applies.
            EXPECT_EQ(read_tensor(p.channel_cache_in), ch) << "KV mode leaves the channel cache alone";
        } else {
            ch = read_tensor(p.channel_cache_out);
        }
    }
    EXPECT_TRUE(close_to(got, want, 1e-4f)) << sc.what;
}

const StreamCase kStreamCases[] = {
    {"channel cache", false},
    {"key/value cache", true},
    {"channel cache, host kernels", false, true},
    {"key/value cache, host kernels, chunks shorter than the conv context", true, true, 2},
    {"channel cache, host kernels, chunks shorter than the conv context", false, true, 3},
};

INSTANTIATE_TEST_SUITE_P(Modes, StreamVsReference, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return case_name(i.param.what); });

// A block asked for some output rows gives exactly those rows of the whole
// block, bit for bit: rows at either edge and inside, with the convolution's
// padding at the real edges, causal and asymmetric convolutions, chunked
// masks read at the rows' own lines, a padding mask, F16 weights; forms that
// do not take rows (limited context, a padded batch) compute every row and
// keep the asked ones.
TEST(BlockRows, EqualTheWholeBlocksRows) {
    constexpr int T = 29;
    // The rows asked for are first to first + count - 1, and first + count may reach T, as 21 + 8
    // = 29 does. trims tells whether the graph should shrink with the rows or compute the full
    // input and cut at the end.
    struct Case {
        const char* what;
        int B, first, count;
        int conv_left, conv_right;
        bool conv_ln;
        int mask_mode, mask_right;
        int valid; // frames before the padding mask's zeros (T: no mask)
        int att_left, att_right;
        bool host;
        ggml_type wtype;
        bool trims;
    } cases[] = {
        {"inside, chunked with look-ahead", 1, 10, 8, -1, -1, false, 1, 2, T, -1, -1, true, GGML_TYPE_F32, true},
        {"from the first row", 1, 0, 8, -1, -1, false, 1, 2, T, -1, -1, true, GGML_TYPE_F32, true},
        {"to the last row", 1, 21, 8, -1, -1, true, 1, 0, T, -1, -1, true, GGML_TYPE_F32, true},
        {"a row short of the end", 1, 20, 8, -1, -1, false, 0, 0, T, -1, -1, true, GGML_TYPE_F32, true},
        {"causal convolution", 1, 12, 9, 4, 0, false, 1, 2, T, -1, -1, true, GGML_TYPE_F32, true},
        {"asymmetric convolution, layer norm", 1, 3, 11, 3, 1, true, 1, 0, T, -1, -1, true, GGML_TYPE_F32, true},
        {"padding mask inside the rows' reach", 1, 14, 8, -1, -1, false, 1, 2, 20, -1, -1, true, GGML_TYPE_F32, true},
        {"F16 weights, full context", 1, 9, 13, -1, -1, false, 0, 0, T, -1, -1, true, GGML_TYPE_F16, true},
        {"every row", 1, 0, T, -1, -1, false, 1, 2, T, -1, -1, true, GGML_TYPE_F32, false},
        {"limited context: every row computed", 1, 10, 8, -1, -1, false, 0, 0, T, 4, 2, true, GGML_TYPE_F32, false},
        {"padded batch: every row computed", 2, 10, 8, -1, -1, false, 1, 2, 17, -1, -1, true, GGML_TYPE_F32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_block_fixture(dir, c.wtype);
        Backend be;
        TensorSet w(be.be);
        ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
        w.upload();
        // mask_mode is not tested here, unlike in the reference test: the one limited case below
        // uses mode 0.
        const bool limited = c.att_left >= 0 && c.att_right >= 0;
        const int P = limited ? c.att_left + c.att_right + 1 : 2 * T - 1;
        TensorSet in(be.be);
        ggml_tensor* x = in.add("x", {D, T, c.B}, uniform(static_cast<size_t>(D) * T * c.B, 31));
        ggml_tensor* pos = in.add("pos", {D, P}, pos_table(dir, limited ? c.att_left : T - 1, P));
        BlockParams p;
        p.d_model = D, p.n_heads = H, p.conv_kernel = K, p.flash = true;
        p.direct_pw = p.direct_dw = true;
        p.host_kernels = p.host_products = c.host;
        p.conv_context_left = c.conv_left, p.conv_context_right = c.conv_right, p.conv_norm_is_ln = c.conv_ln;
        p.att_context_left = c.att_left, p.att_context_right = c.att_right;
        if (c.mask_mode == 1) {
            p.att_mask_mode = 1;
            // Chunks of 2 with 3 before: with mask_right = 2, row 10 lies in chunk 5 and sees keys
            // 4 to 13. An asked row must read its own line of this mask, not the line with the
            // same index counted from the first asked row.
            p.att_chunk_mask = in.add("chunk_mask", {T, T}, chunk_mask(T, 2, 3, c.mask_right));
        }
        // A single item gets the convolution mask alone, so its attention still sees the masked
        // frames. That is enough here, because both runs share the masks and are compared with
        // each other, not with the reference.
        if (c.valid < T) {
            std::vector<float> valid(static_cast<size_t>(T) * c.B, 1.0f), pad(valid.size(), 0.0f);
            for (int b = 0; b < c.B; ++b)
                for (int t = c.valid; t < T; ++t) valid[b * T + t] = 0.0f, pad[b * T + t] = -INFINITY;
            p.conv_pad_mask = in.add("conv_pad_mask", {T, 1, c.B}, valid);
            if (c.B > 1) p.att_pad_mask = in.add("att_pad_mask", {T, 1, 1, c.B}, pad);
        }
        in.upload();
        const BlockView view = block_view(w);
        // Builds, runs and reads the block for one choice of rows; a count of 0 asks for the whole
        // block. The inputs are shared by both runs while the graph is new each time. A fatal
        // assertion cannot be used in a lambda that returns a value, hence the plain return on a
        // null result.
        auto run = [&](int64_t first, int64_t count, int64_t* frame_nodes) {
            BlockParams q = p;
            q.rows_first = first, q.rows_count = count;
            GraphRun g;
            ggml_tensor* y = build_conformer_block(g.ctx, x, pos, view, q);
            EXPECT_NE(y, nullptr);
            if (y == nullptr) return std::vector<float>{};
            g.output(y);
            EXPECT_TRUE(g.allocate(be.be));
            EXPECT_TRUE(g.compute(be.be));
            // Nodes that work on every frame.
            *frame_nodes = 0;
            // Counts nodes by shape: a node whose second dimension is T is taken to work on the
            // full input. This measures the work saved without timing anything.
            for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) *frame_nodes += ggml_graph_node(g.graph, i)->ne[1] == T;
            EXPECT_EQ(y->ne[1], count > 0 ? count : T);
            return read_tensor(y);
        };
        int64_t whole_nodes = 0, rows_nodes = 0;
        const std::vector<float> whole = run(0, 0, &whole_nodes);
        const std::vector<float> rows = run(c.first, c.count, &rows_nodes);
        // Fatal, since the comparison below would otherwise read past a shorter result.
        ASSERT_EQ(rows.size(), static_cast<size_t>(D) * c.count * c.B);
        // Both arrays hold the items one after another, but an item is count frames long in rows
        // and T in whole. For item 1 and first = 10 the comparison starts at frame 8 of one and
        // frame 39 of the other. Comparing bytes also tells -0 from 0.
        for (int b = 0; b < c.B; ++b)
            EXPECT_EQ(std::memcmp(rows.data() + static_cast<size_t>(b) * D * c.count,
                                  whole.data() + (static_cast<size_t>(b) * T + c.first) * D,
                                  static_cast<size_t>(D) * c.count * sizeof(float)),
                      0)
                << "item " << b;
        // Only the first feed-forward, the attention's norm, keys and values
        // see every frame of a trimmed block.
        if (c.trims) EXPECT_LE(2 * rows_nodes, whole_nodes) << "the rows' block computes less";
        else EXPECT_GE(rows_nodes, whole_nodes);
    }
}

// The chunk rule made in the graph equals the uploaded [T, T] mask of the
// same chunks bit for bit on every attention path: the host operator in one
// pass, over tiles of keys and for some output rows; the plain and flash
// graphs whole and in row blocks. Past a few hundred frames no tensor of the
// rule's graphs is as large as the square.
TEST(ChunkRule, EqualsTheUploadedMask) {
    // The fields tile_keys and row_block_floats go to test hooks that force the split paths, so
    // that these are reached with 300 frames; 0 leaves the work in one piece.
    struct Case {
        const char* what;
        int T, chunk, left; // left in chunks, -1: every earlier chunk
        bool host, flash;
        long long tile_keys;     // 0: one pass
        int64_t row_block_floats; // 0: one table
        int first, count;        // output rows (count 0: all)
    } cases[] = {
        {"host operator, one pass", 29, 2, 3, true, true, 0, 0, 0, 0},
        {"host operator, every earlier chunk", 29, 3, -1, true, true, 0, 0, 0, 0},
        {"host operator, one frame a chunk", 29, 1, 2, true, true, 0, 0, 0, 0},
        {"host operator, some output rows", 29, 2, 3, true, true, 0, 0, 10, 8},
        {"host operator, keys in tiles", 300, 4, 2, true, true, 64, 0, 0, 0},
        {"plain graph", 29, 2, 3, false, false, 0, 0, 0, 0},
        {"plain graph in row blocks", 300, 4, 2, false, false, 0, 1 << 12, 0, 0},
        {"flash graph in row blocks", 300, 5, -1, false, true, 0, 1 << 12, 0, 0},
        {"host products, plain soft-max in row blocks", 300, 4, 2, true, false, 0, 1 << 12, 0, 0},
    };
    // One set of weights serves the whole table, because the cases differ only in length, chunks
    // and path.
    TempDir dir;
    write_block_fixture(dir);
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
    w.upload();
    const BlockView view = block_view(w);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Skips just the cases that need the host operator; the plain and flash graphs are still
        // tested on such a machine.
        if (c.host && !orvel::host_attention::available()) continue;
        const int T = c.T, P = 2 * T - 1;
        std::vector<float> table, inv_freq;
        // Inputs of 300 frames need distances up to 299, far beyond the 40 in dist_table.npy, so
        // the table is computed here, from T - 1 downwards.
        fill_pos_table(table, inv_freq, D, P, T - 1);
        TensorSet in(be.be);
        ggml_tensor* x = in.add("x", {D, T, 1}, uniform(static_cast<size_t>(D) * T, 5));
        ggml_tensor* pos = in.add("pos", {D, P}, table);
        // For left = -1 the mask is given T chunks of left context. There are at most T chunks, so
        // this reaches back to frame 0 for each query.
        ggml_tensor* mask = in.add("chunk_mask", {T, T}, chunk_mask(T, c.chunk, c.left >= 0 ? c.left : T));
        in.upload();
        // These two settings live outside the parameters and affect other tests in the process, so
        // the previous values are kept to be put back.
        const long long prev_tile = orvel::host_attention::testing::set_tile_keys(c.tile_keys);
        const int64_t prev_floats = orvel::conformer::testing::set_row_block_floats(c.row_block_floats);
        int64_t largest = 0;
        auto run = [&](bool rule) {
            BlockParams p;
            p.d_model = D, p.n_heads = H, p.conv_kernel = K, p.flash = c.flash;
            p.direct_pw = p.direct_dw = true;
            p.host_kernels = p.host_products = c.host;
            p.row_blocks = c.row_block_floats > 0;
            p.att_mask_mode = 1;
            // Exactly one source of the chunk limits is set per run, and the rest of the
            // parameters is the same, so a difference in the output can come only from the rule.
            if (rule) p.att_chunk_frames = c.chunk, p.att_chunk_left = c.left;
            else p.att_chunk_mask = mask;
            p.rows_first = c.first, p.rows_count = c.count;
            GraphRun g;
            ggml_tensor* y = build_conformer_block(g.ctx, x, pos, view, p);
            EXPECT_NE(y, nullptr);
            if (y == nullptr) return std::vector<float>{};
            g.output(y);
            EXPECT_TRUE(g.allocate(be.be));
            EXPECT_TRUE(g.compute(be.be));
            // Sizes are gathered in the run with the rule only; the other run holds the square
            // mask by design.
            if (rule)
                for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i)
                    largest = std::max(largest, ggml_nelements(ggml_graph_node(g.graph, i)));
            return read_tensor(y);
        };
        const std::vector<float> want = run(false);
        const std::vector<float> got = run(true);
        // Restored before the first ASSERT, which returns from the test on failure and would leave
        // the settings in place for the tests that follow.
        orvel::conformer::testing::set_row_block_floats(prev_floats);
        orvel::host_attention::testing::set_tile_keys(prev_tile);
        ASSERT_EQ(got.size(), static_cast<size_t>(D) * (c.count > 0 ? c.count : T));
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        // At 300 frames the square has 90000 elements, far more than the 9600 of 32 hidden units
        // over 300 frames. At 29 frames it has just 841, fewer than the 928 of the hidden layer,
        // so the bound would say nothing.
        if (T >= 300) {
            EXPECT_LT(largest, static_cast<int64_t>(T) * T) << "a tensor as large as the square";
        }
    }
}

// Rows outside the input are refused before ggml sees a view past it.
TEST(BlockRows, RefusesRowsOutsideTheInput) {
    TempDir dir;
    write_block_fixture(dir);
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
    w.upload();
    TensorSet in(be.be);
    // No values are given, so the inputs are zeros: the refusal must come from the shapes while
    // the graph is being built.
    ggml_tensor* x = in.add("x", {D, 10, 1});
    ggml_tensor* pos = in.add("pos", {D, 19});
    in.upload();
    // In turn: a negative start, an end at 11 of 10 rows, more rows than the input has, and a
    // start just past the last row.
    for (const auto& r : {std::pair<int, int>{-1, 3}, {8, 3}, {0, 11}, {10, 1}}) {
        BlockParams p;
        p.d_model = D, p.n_heads = H, p.conv_kernel = K;
        p.rows_first = r.first, p.rows_count = r.second;
        GraphRun g;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(build_conformer_block(g.ctx, x, pos, block_view(w), p), nullptr) << r.first << " + " << r.second;
        // Reading the text also ends the capture, which has to happen before the next pass starts
        // another one.
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("output rows outside"), std::string::npos);
    }
}

// Position tables that cannot cover every (query, key) distance are refused
// before ggml sees a view past the tensor.
TEST(RelPosMhsa, RefusesPositionTablesThatDoNotFit) {
    TempDir dir;
    write_block_fixture(dir);
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
    w.upload();
    const BlockView view = block_view(w);
    // Queries and keys of different length need exactly 4 + 8 - 1 = 11 distances, so both 10 and
    // 12 are refused. Six frames against themselves need 2 * 6 - 1 = 11, or 2 + 0 + 1 = 3 with the
    // limited context, and the tables have 9 and 2.
    struct Case {
        const char* what;
        int tq, tkv, P, left, right;
        const char* msg;
    } cases[] = {
        {"rectangular, one short", 4, 8, 10, -1, -1, "rectangular pos_emb length 10 != T_q + T_kv - 1 = 11"},
        {"rectangular, one long", 4, 8, 12, -1, -1, "rectangular pos_emb length 12 != T_q + T_kv - 1 = 11"},
        {"square, table shorter than 2T - 1", 6, 6, 9, -1, -1, "pos_emb length 9 leaves 9 distances"},
        {"square, limited table too short for its context", 6, 6, 2, 2, 0, "pos_emb length 2 leaves"},
    };
    for (const auto& c : cases) {
        TensorSet in(be.be);
        ggml_tensor* q = in.add("q", {D, c.tq, 1});
        // Equal lengths pass the same tensor as query and key, the square form; otherwise a second
        // tensor makes the rectangular one.
        ggml_tensor* kv = c.tq == c.tkv ? q : in.add("kv", {D, c.tkv, 1});
        ggml_tensor* pos = in.add("pos", {D, c.P});
        in.upload();
        BlockParams p;
        p.d_model = D, p.n_heads = H, p.conv_kernel = K, p.att_context_left = c.left, p.att_context_right = c.right;
        GraphRun g;
        ::testing::internal::CaptureStderr();
        // The key/value input comes first and the query last, the reverse of the usual order.
        ggml_tensor* r = rel_pos_mhsa(g.ctx, kv, pos, view, p, q);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr) << c.what;
        EXPECT_NE(err.find(c.msg), std::string::npos) << c.what << ": " << err;
    }
    // The block passes the refusal on.
    TensorSet in(be.be);
    ggml_tensor* x = in.add("x", {D, 4, 1});
    ggml_tensor* pos = in.add("pos", {D, 5});
    BlockParams p;
    p.d_model = D, p.n_heads = H, p.conv_kernel = K;
    // Four cached frames and four new ones make 8 keys for 4 queries, so 11 distances are needed
    // and the table of 5 is refused.
    p.channel_cache_in = in.add("cache", {D, 4});
    in.upload();
    GraphRun g;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(build_conformer_block(g.ctx, x, pos, view, p), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("!= T_q + T_kv - 1 = 11"), std::string::npos);
}

} // namespace

namespace {

// Convolution padding that does not give back T frames (contexts that do not
// add up to kernel - 1, or an even kernel with the symmetric default) would
// reach the residual add with mismatched lengths, where ggml aborts. The
// builders refuse such parameters instead.
TEST(ConvModule, RefusesPaddingThatChangesTheFrameCount) {
    TempDir dir;
    write_block_fixture(dir);
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
    // Added after the file's tensors but before upload(), so it gets storage in the same buffer as
    // the weights.
    ggml_tensor* even_dw = w.add("even_dw", {4, 1, D}, uniform(4 * D, 7));
    w.upload();
    constexpr int T = 6;
    // The output has T + left + right - (kernel - 1) frames. With T = 6 and kernel 5, padding (1,
    // 1) gives 4, (3, 3) gives 8, (4, 1) gives 7 and (1, 2) gives 5. Equal padding on both sides
    // of a kernel of 4 adds an even number where 3 is needed, so it cannot give 6.
    struct Case {
        const char* what;
        int kernel, left, right;
        bool even;
        bool ok;
    } cases[] = {
        {"symmetric default", K, -1, -1, false, true},
        {"causal, left = kernel - 1", K, K - 1, 0, false, true},
        {"symmetric, too little padding", K, 1, 1, false, false},
        {"symmetric, too much padding", K, 3, 3, false, false},
        {"asymmetric, one frame too many", K, K - 1, 1, false, false},
        {"asymmetric, one frame short", K, 1, 2, false, false},
        {"even kernel, symmetric default", 4, -1, -1, true, false},
        {"kernel size differs from the weight", 7, -1, -1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BlockView view = block_view(w);
        // Swaps in the even kernel so that the weight and conv_kernel agree at 4; the refusal is
        // then due to the padding, not to a size mismatch as in the last case.
        if (c.even) view.dw_w = even_dw;
        TensorSet in(be.be);
        ggml_tensor* x = in.add("x", {D, T, 1}, uniform(static_cast<size_t>(D) * T, 3));
        ggml_tensor* pos = in.add("pos", {D, 2 * T - 1}, uniform(static_cast<size_t>(D) * (2 * T - 1), 4));
        in.upload();
        BlockParams p;
        p.d_model = D, p.n_heads = H, p.conv_kernel = c.kernel;
        p.conv_context_left = c.left, p.conv_context_right = c.right;
        // Both the convolution and the direct forms have to apply the same rule.
        for (bool direct : {false, true}) {
            p.direct_pw = p.direct_dw = direct;
            GraphRun g;
            ::testing::internal::CaptureStderr();
            // The module is built alone and again inside the block, with both calls under one
            // capture, so the test sees that the block returns null as well and does not go on
            // with a missing module.
            ggml_tensor* m = conv_module(g.ctx, x, view, p);
            ggml_tensor* y = build_conformer_block(g.ctx, x, pos, view, p);
            const std::string err = ::testing::internal::GetCapturedStderr();
            if (c.ok) {
                ASSERT_NE(m, nullptr);
                // Shapes are fixed when the graph is built, so the frame count can be read before
                // anything is computed. Only y is expanded below, so the separate module m is not
                // run.
                EXPECT_EQ(m->ne[1], T);
                ASSERT_NE(y, nullptr);
                g.output(y);
                ASSERT_TRUE(g.allocate(be.be));
                EXPECT_TRUE(g.compute(be.be));
            } else {
                EXPECT_EQ(m, nullptr);
                EXPECT_EQ(y, nullptr);
                // Accepts a message from either call, as both write to the same captured text.
                EXPECT_NE(err.find("conv_module"), std::string::npos) << err;
            }
        }
    }
}

} // namespace
