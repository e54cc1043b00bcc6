// SAN-M blocks on ggml against an independent float64 PyTorch reference over
// the same weights: both block forms at B = 1 and 2, flash and soft-max,
// padded batches with masks, an F16 FSMN kernel, each also through the host
// operators; the FSMN branch alone, its host operator against double
// precision, the sinusoidal table, and the refusals that stand in for ggml
// aborts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "conformer/graph_harness.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "layers/sanm.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using namespace orvel::sanm;
using orvel::test::close_to;
using orvel::test::FixtureSpec;
using orvel::test::GraphRun;
using orvel::test::LogCapture;
using orvel::test::read_tensor;
using orvel::test::TempDir;
using orvel::test::TensorSet;

// DIN and D differ so that a block which confuses its input width with its inner width fails. H
// divides D into heads of 4, and an odd K of 5 pads two frames on both sides, which keeps T. The
// refusal messages further down spell these numbers out, for example [12, 48] for DIN and 3 * D,
// so a change here has to be carried over there.
constexpr int DIN = 12, D = 16, H = 4, FF = 24, K = 5;

// The same n, seed and scale give the same values within one run. The tests depend on this: an
// input is generated once for the Python reference and again for the ggml tensor, with nothing
// passed between the two.
std::vector<float> uniform(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Owns the CPU backend for one test. Declare it before the TensorSet and GraphRun that use it:
// locals are destroyed in reverse order, so the backend is then freed last.
struct Backend {
    Backend() : be(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(be, 2); }
    ~Backend() { ggml_backend_free(be); }
    ggml_backend_t be;
};

// ---- cases -------------------------------------------------------------------------

struct SanmCase {
    const char* what;
    bool residual; // sanm_block_residual, else sanm_block_projection
    int B, T;
    std::vector<int> lengths; // empty: every item has T frames, no masks
    // Flash is a request. The test expects the flash operator only when there are no lengths and
    // the host form is not running. An F16 kernel exists for the residual block's weights alone,
    // so f16_kernel needs residual to be true.
    bool flash, f16_kernel;
    // Wider where precision is given up: 1e-3 for flash attention on the graph, 1e-2 where the
    // kernel is rounded to F16, 1e-4 for the plain soft-max.
    float rtol;
    bool host = false; // the host operators' form
};

// A row's index names its directory (sanm0, sanm1 and so on), sets its input seed and is the test
// parameter. These are all derived at run time, so a new row needs no other edit.
const SanmCase kSanmCases[] = {
    {"residual block, B 1, soft-max", true, 1, 9, {}, false, false, 1e-4f},
    {"residual block, B 1, flash", true, 1, 9, {}, true, false, 1e-3f},
    {"projection block, B 1, soft-max", false, 1, 9, {}, false, false, 1e-4f},
    {"projection block, B 1, flash", false, 1, 9, {}, true, false, 1e-3f},
    {"residual block, B 2, flash", true, 2, 9, {}, true, false, 1e-3f},
    {"projection block, B 2, soft-max", false, 2, 9, {}, false, false, 1e-4f},
    // the masks make the builder take the soft-max even with flash asked for
    {"padded residual batch with masks, flash asked", true, 2, 9, {9, 6}, true, false, 1e-4f},
    {"padded projection batch with masks", false, 2, 9, {4, 9}, false, false, 1e-4f},
    // the reference keeps the F32 kernel: only the rounding to F16 differs
    {"F16 FSMN kernel, B 1", true, 1, 9, {}, false, true, 1e-2f},
    {"F16 FSMN kernel, B 2, read as stored by the direct convolution", true, 2, 9, {}, true, true, 1e-2f},
    // the host form keeps F32 throughout, masks or not
    {"host: residual block, B 1", true, 1, 9, {}, true, false, 1e-4f, true},
    {"host: projection block, B 1", false, 1, 9, {}, false, false, 1e-4f, true},
    {"host: residual block, B 2", true, 2, 9, {}, true, false, 1e-4f, true},
    {"host: padded residual batch with masks", true, 2, 9, {9, 6}, true, false, 1e-4f, true},
    {"host: padded projection batch with masks", false, 2, 9, {4, 9}, false, false, 1e-4f, true},
    {"host: F16 FSMN kernel, B 2", true, 2, 9, {}, true, true, 1e-2f, true},
    // under the packed product's column minimum its products stay ggml's
    {"host: five frames", true, 1, 5, {}, true, false, 1e-3f, true},
};

// Unlike in SanmCase, lengths may not be empty here: the test reads lengths[b] for all B items
// without checking.
struct FsmnCase {
    const char* what;
    int B, T;
    std::vector<int> lengths;
};

// With length 5 and kernel 5, frame 6 looks at frames 4 to 8 and receives something from frame 4
// alone, while frame 7 looks at 5 and later and keeps just its own value. Both kinds of masked
// frame are therefore covered.
const FsmnCase kFsmnCases[] = {
    {"B 1, the last frames masked", 1, 9, {5}},
    {"B 2, direct convolution, one item masked", 2, 9, {9, 4}},
};

// Called with the same arguments by the Reference constructor and by the test, so it must depend
// on nothing but c and i. For a residual case with B 2 it yields 16 * 9 * 2 = 288 values, the
// channel index running fastest, then the frame, then the item.
std::vector<float> sanm_input(const SanmCase& c, size_t i) {
    const int width = c.residual ? D : DIN;
    // padded frames hold garbage: only the masks may keep it out
    return uniform(static_cast<size_t>(width) * c.T * c.B, 100 + static_cast<uint32_t>(i), 2.0f);
}

// Seeds start at 200, clear of the block inputs, which count up from 100 by case index.
std::vector<float> fsmn_input(const FsmnCase& c, size_t i) {
    return uniform(static_cast<size_t>(D) * c.T * c.B, 200 + static_cast<uint32_t>(i));
}

// {9, 6} becomes "9,6". An empty list becomes an empty string, so the manifest line ends in a bare
// "lengths=", which stands for no masks.
std::string lengths_arg(const std::vector<int>& l) {
    std::string s;
    for (size_t i = 0; i < l.size(); ++i) s += (i ? "," : "") + std::to_string(l[i]);
    return s;
}

// The weights, every case's input and the Python reference, once per binary.
struct Reference {
    // Held by the static in reference(), so the model file and the expected arrays stay readable
    // for the tests that run later.
    TempDir dir;
    // Stays at -1 until the script has run, so a run that never took place cannot pass for a
    // success. Tests that compare numbers assert 0 first and print the script's output otherwise.
    int status = -1;
    std::string output;

    // Uses EXPECT instead of ASSERT because gtest's fatal assertions return from the function,
    // which a constructor does not allow. A failure here is reported in whichever test calls
    // reference() first.
    Reference() {
        FixtureSpec f("sanm-test");
        // Both blocks get the same tensor names under their own prefix. They differ in din alone,
        // which shapes the first norm and the input side of the fused projection; after that both
        // work at width D.
        for (const char* block : {"res", "proj"}) {
            const std::string p = std::string(block) + ".";
            const int din = std::string(block) == "res" ? D : DIN;
            f.add_tensor(p + "norm1_w", {din}).add_tensor(p + "norm1_b", {din});
            // One matrix yields queries, keys and values together, hence 3 * D = 48 outputs.
            // Shapes are in ggml order, input width first.
            f.add_tensor(p + "qkv_w", {din, 3 * D}).add_tensor(p + "qkv_b", {3 * D});
            f.add_tensor(p + "attn_out_w", {D, D}).add_tensor(p + "attn_out_b", {D});
            // K taps with one input channel for D channels: each channel is convolved on its own.
            f.add_tensor(p + "fsmn_w", {K, 1, D});
            f.add_tensor(p + "norm2_w", {D}).add_tensor(p + "norm2_b", {D});
            f.add_tensor(p + "fc1_w", {D, FF}).add_tensor(p + "fc1_b", {FF});
            f.add_tensor(p + "fc2_w", {FF, D}).add_tensor(p + "fc2_b", {D});
            for (const char* n : {"norm1_w", "norm2_w"}) { // gains near one
                auto v = f.tensor(p + n).values;
                for (auto& x : v) x = 1.0f + 0.4f * x;
                // The gains have to be replaced before the two writes below, or ggml and Python
                // would load different norms.
                f.set_tensor_values(p + n, v);
            }
        }
        // The same kernel values stored as F16 under a second name. The Python side is still
        // pointed at the F32 tensor, so the F16 cases measure the rounding.
        f.add_tensor_data("res.fsmn_w_f16", {K, 1, D}, f.tensor("res.fsmn_w").values, GGML_TYPE_F16);
        // One fixture is written twice, as GGUF for the code under test and as npy arrays for
        // Python, so both sides start from equal weights.
        EXPECT_TRUE(f.write(dir / "model.gguf"));
        EXPECT_TRUE(f.write_npy(dir.path()));

        std::string manifest;
        for (size_t i = 0; i < std::size(kSanmCases); ++i) {
            const SanmCase& c = kSanmCases[i];
            const std::string sub = "sanm" + std::to_string(i);
            std::filesystem::create_directories(dir / sub);
            auto x = sanm_input(c, i);
            // The npy shape lists the slowest dimension first, {B, T, width}. It describes the
            // same memory as the ggml shape {width, T, B} used in the test, so nothing is
            // transposed.
            EXPECT_TRUE(orvel::test::write_npy(dir / sub / "x.npy", x.data(), {c.B, c.T, c.residual ? D : DIN}));
            // Case 7 gives "sanm7 sanm block=proj n_heads=4 lengths=4,9". Flash, the kernel type
            // and the host form are left out because they may not change the result beyond the
            // tolerance; the reference is computed without knowing of them.
            manifest += sub + " sanm block=" + (c.residual ? "res" : "proj") + " n_heads=" + std::to_string(H) +
                        " lengths=" + lengths_arg(c.lengths) + "\n";
        }
        for (size_t i = 0; i < std::size(kFsmnCases); ++i) {
            const FsmnCase& c = kFsmnCases[i];
            const std::string sub = "fsmn" + std::to_string(i);
            std::filesystem::create_directories(dir / sub);
            auto v = fsmn_input(c, i);
            EXPECT_TRUE(orvel::test::write_npy(dir / sub / "v.npy", v.data(), {c.B, c.T, D}));
            // Names the residual block's F32 kernel, the same tensor the FSMN test passes to
            // fsmn_branch.
            manifest += sub + " fsmn kernel=res.fsmn_w lengths=" + lengths_arg(c.lengths) + "\n";
        }
        std::filesystem::create_directories(dir / "pe");
        // MatchesNumpy builds its table with 96 and 300 written out again, so the two places must
        // change together.
        manifest += "pe pe d=96 T=300\n";
        EXPECT_TRUE(orvel::test::write_file(dir / "manifest.txt", manifest));
        // Has to come last: the script gets just the directory and finds the weights, inputs and
        // manifest there. One run covers the whole list, which spares a Python start for each
        // case.
        status = orvel::test::run_python("layers/layers_ref.py", {dir.path().string()}, &output);
    }

    // A failed read is recorded as a test failure naming the case, and the caller still gets a
    // vector back, so the comparison that follows reports as well.
    std::vector<float> expected(const std::string& sub) const {
        std::vector<float> v;
        std::vector<int64_t> shape;
        EXPECT_TRUE(orvel::test::read_npy(dir / sub / "expect.npy", v, shape)) << sub;
        return v;
    }
};

// Built on the first call, not at program start. Tests that never call this, such as the FsmnHost
// ones, therefore run without Python.
const Reference& reference() {
    static Reference r;
    return r;
}

// Collects tensor pointers by name and copies no data, so w must outlive the graph built from the
// view. Ask for the F16 kernel with block "res" only, since no such tensor is written for "proj".
SanmBlockView view_of(const TensorSet& w, const std::string& block, bool f16_kernel = false) {
    auto g = [&](const char* n) { return w[block + "." + n]; };
    SanmBlockView v;
    v.norm1_w = g("norm1_w"), v.norm1_b = g("norm1_b");
    v.qkv_w = g("qkv_w"), v.qkv_b = g("qkv_b");
    v.attn_out_w = g("attn_out_w"), v.attn_out_b = g("attn_out_b");
    v.fsmn_w = f16_kernel ? g("fsmn_w_f16") : g("fsmn_w");
    v.norm2_w = g("norm2_w"), v.norm2_b = g("norm2_b");
    v.fc1_w = g("fc1_w"), v.fc1_b = g("fc1_b");
    v.fc2_w = g("fc2_w"), v.fc2_b = g("fc2_b");
    return v;
}

// The casts are needed because ggml's node accessors take a non-const graph; nothing is modified.
bool has_op(const ggml_cgraph* g, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(g)); ++i)
        if (ggml_graph_node(const_cast<ggml_cgraph*>(g), i)->op == op) return true;
    return false;
}

// Returns the first match in node order, or null when the graph has no such operator.
const ggml_tensor* find_op(ggml_cgraph* g, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i)
        if (ggml_graph_node(g, i)->op == op) return ggml_graph_node(g, i);
    return nullptr;
}

// Masks of a padded batch: additive key padding [T, 1, 1, B] and the frame
// mask on the values [1, T, B].
void add_masks(TensorSet& in, SanmBlockParams& p, int T, int B, const std::vector<int>& lengths) {
    // Both arrays are indexed b * T + t. With T 9 and lengths {9, 6}, entries 15 to 17 belong to
    // frames 6 to 8 of the second item: they become minus infinity in pad and 0 in valid. One
    // length is needed for each of the B items.
    std::vector<float> pad(static_cast<size_t>(T) * B), valid(pad.size());
    for (int b = 0; b < B; ++b)
        for (int t = 0; t < T; ++t) {
            // The value is added to the attention scores before the soft-max: 0 leaves a key
            // alone, minus infinity takes its weight to exactly zero.
            pad[b * T + t] = t < lengths[b] ? 0.0f : -INFINITY;
            valid[b * T + t] = t < lengths[b] ? 1.0f : 0.0f;
        }
    // Adds tensors to the set, so it must be called before the caller uploads it.
    p.attn_mask = in.add("attn_mask", {T, 1, 1, B}, pad);
    p.fsmn_mask = in.add("fsmn_mask", {1, T, B}, valid);
}

// ---- block cases -------------------------------------------------------------------------

class SanmVsReference : public ::testing::TestWithParam<size_t> {};

// Builds one block, checks which operators the builder chose, then computes it and compares the
// numbers. Checking the graph first matters because a wrong path could still land within the
// tolerance.
TEST_P(SanmVsReference, MatchesTorch) {
    const Reference& ref = reference();
    ASSERT_EQ(ref.status, 0) << ref.output;
    const size_t i = GetParam();
    const SanmCase& c = kSanmCases[i];
    SCOPED_TRACE(c.what);
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(ref.dir / "model.gguf"));
    w.upload();
    TensorSet in(be.be);
    ggml_tensor* x = in.add("x", {c.residual ? D : DIN, c.T, c.B}, sanm_input(c, i));
    SanmBlockParams p;
    p.n_heads = H, p.d = D, p.fsmn_kernel = K, p.flash = c.flash, p.host = c.host;
    // Without lengths both masks stay unset, which is what allows the flash path.
    if (!c.lengths.empty()) add_masks(in, p, c.T, c.B, c.lengths);
    in.upload();

    GraphRun g;
    const SanmBlockView view = view_of(w, c.residual ? "res" : "proj", c.f16_kernel);
    ggml_tensor* y = c.residual ? sanm_block_residual(g.ctx, x, view, p) : sanm_block_projection(g.ctx, x, view, p);
    ASSERT_NE(y, nullptr);
    g.output(y);
    // The host form needs both operator families. On a processor lacking one of them a host case
    // is expected to take the graph's form, and the checks below then treat it as an ordinary
    // case.
    const bool host = c.host && orvel::host_attention::available() && orvel::host_conv::available();
    // Case 1 asks for flash without masks and must contain the operator. Case 6 asks for it with
    // lengths {9, 6} and must not.
    EXPECT_EQ(has_op(g.graph, GGML_OP_FLASH_ATTN_EXT), !host && c.flash && c.lengths.empty());
    if (host) {
        // The attention, the memory and the norms are host operators, the
        // parts of the fused projection read in place.
        for (ggml_op op : {GGML_OP_SOFT_MAX, GGML_OP_CONT, GGML_OP_NORM, GGML_OP_CONV_2D_DW, GGML_OP_IM2COL})
            EXPECT_FALSE(has_op(g.graph, op)) << ggml_op_name(op);
        // Eight frames is the packed product's minimum, so the five-frame case must still contain
        // a ggml matrix product while the nine-frame cases must have none.
        EXPECT_EQ(has_op(g.graph, GGML_OP_MUL_MAT), c.T < 8);
    } else if (c.f16_kernel && c.B >= 2) {
        // For this operator src[0] is the kernel. An F16 type here shows that the stored tensor is
        // read directly, without a conversion to F32 in between.
        const ggml_tensor* conv = find_op(g.graph, GGML_OP_CONV_2D_DW);
        ASSERT_NE(conv, nullptr);
        EXPECT_EQ(conv->src[0]->type, GGML_TYPE_F16);
    }
    ASSERT_TRUE(g.allocate(be.be));
    ASSERT_TRUE(g.compute(be.be));

    auto got = read_tensor(y);
    // Asserted before the loop below writes into got by computed index. That loop stops at once
    // when lengths is empty, which also keeps lengths[b] from being read.
    ASSERT_EQ(got.size(), static_cast<size_t>(D) * c.T * c.B);
    // padded frames may hold anything; the reference has zeros there
    for (int b = 0; b < c.B && !c.lengths.empty(); ++b)
        for (int t = c.lengths[b]; t < c.T; ++t)
            for (int d = 0; d < D; ++d) got[(static_cast<size_t>(b) * c.T + t) * D + d] = 0.0f;
    EXPECT_TRUE(close_to(got, ref.expected("sanm" + std::to_string(i)), c.rtol));
}

// The range runs over the table's indices with its end excluded, so new rows are picked up without
// a change here.
INSTANTIATE_TEST_SUITE_P(Cases, SanmVsReference, ::testing::Range<size_t>(0, std::size(kSanmCases)));

// The memory adds the values as they came: a masked frame keeps its own
// value plus what the convolution saw of its unmasked neighbours.
TEST(FsmnBranch, ResidualAddsTheUnmaskedValues) {
    const Reference& ref = reference();
    ASSERT_EQ(ref.status, 0) << ref.output;
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(ref.dir / "model.gguf"));
    w.upload();
    // Weights and backend are shared by the cases; the inputs and the graph are made anew for
    // each.
    for (size_t i = 0; i < std::size(kFsmnCases); ++i) {
        const FsmnCase& c = kFsmnCases[i];
        SCOPED_TRACE(c.what);
        TensorSet in(be.be);
        ggml_tensor* v = in.add("v", {D, c.T, c.B}, fsmn_input(c, i));
        // 1 for a real frame and 0 for padding. The mask has one value per frame, and its first
        // dimension of 1 spreads that over the channels.
        std::vector<float> valid(static_cast<size_t>(c.T) * c.B);
        for (int b = 0; b < c.B; ++b)
            for (int t = 0; t < c.T; ++t) valid[b * c.T + t] = t < c.lengths[b] ? 1.0f : 0.0f;
        ggml_tensor* mask = in.add("mask", {1, c.T, c.B}, valid);
        in.upload();
        GraphRun g;
        ggml_tensor* y = fsmn_branch(g.ctx, v, w["res.fsmn_w"], K, mask);
        ASSERT_NE(y, nullptr);
        g.output(y);
        ASSERT_TRUE(g.allocate(be.be));
        ASSERT_TRUE(g.compute(be.be));
        // Masked frames are compared too, unlike in the block test, because their content is
        // defined here: the value itself plus what comes from valid neighbours. No soft-max or
        // norm is involved, so the tolerance can be tight.
        EXPECT_TRUE(close_to(read_tensor(y), ref.expected("fsmn" + std::to_string(i)), 1e-5f));
    }
}

// The FSMN memory's host operator against double precision: channel counts
// off the vector width, F16 kernels, masks, a strided view of the values as
// the fused projection holds them, the residual it stores; the same bits at
// every thread count.
TEST(FsmnHost, MatchesDoublePrecisionAtEveryThreadCount) {
    if (!orvel::host_conv::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    struct Case {
        const char* what;
        int C, T, B, kernel;
        std::vector<int> lengths; // empty: no mask
        bool f16, strided, residual;
    };
    // The channel counts leave remainders on purpose: 13 is 8 + 5, and 77 is 2 * 32 + 8 + 5, so
    // the wide blocks, the single vector and the tail all run in one case. Lengths of 1 and 0
    // cover an item with one valid frame and one with none.
    const Case cases[] = {
        {"13 channels, kernel 5, no mask", 13, 11, 1, 5, {}, false, false, false},
        {"24 channels, kernel 11 longer than the input", 24, 7, 1, 11, {}, false, true, true},
        {"padded batch, F16 kernel, strided values, residual", 21, 10, 3, 3, {10, 6, 1}, true, true, true},
        {"one frame, kernel 1", 8, 1, 2, 1, {1, 0}, false, false, true},
        {"77 channels: blocks of 32, of 8 and a tail, masked", 77, 9, 2, 11, {9, 5}, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For 24 channels a strided row holds 72 floats, and the values tested are the last 24 of
        // them, as first selects below.
        const int stride = c.strided ? 3 * c.C : c.C; // row width of the tensor the values live in
        const auto base = uniform(static_cast<size_t>(stride) * c.T * c.B, 31);
        auto kernel = uniform(static_cast<size_t>(c.kernel) * c.C, 32);
        // Rounds the reference's kernel through F16 as well, so that the comparison measures the
        // arithmetic and not the storage format, and 1e-5 can hold for both types.
        if (c.f16)
            for (float& k : kernel) k = ggml_fp16_to_fp32(ggml_fp32_to_fp16(k));
        const auto resid = uniform(static_cast<size_t>(c.C) * c.T * c.B, 33);
        // All ones when the case has no mask. The reference can then multiply by it in every case,
        // while the operator receives a null mask.
        std::vector<float> valid(static_cast<size_t>(c.T) * c.B, 1.0f);
        for (int b = 0; b < c.B && !c.lengths.empty(); ++b)
            for (int t = c.lengths[b]; t < c.T; ++t) valid[b * c.T + t] = 0.0f;

        std::vector<double> want(static_cast<size_t>(c.C) * c.T * c.B);
        // Kernel 11 gives 5. On 7 frames, frame 0 then covers -5 to 5, of which 0 to 5 exist.
        const int pad = (c.kernel - 1) / 2;
        const int first = c.strided ? 2 * c.C : 0; // where the values start in a row
        auto value = [&](int b, int t, int ch) {
            return static_cast<double>(base[(b * c.T + t) * stride + first + ch]);
        };
        for (int b = 0; b < c.B; ++b)
            for (int t = 0; t < c.T; ++t)
                for (int ch = 0; ch < c.C; ++ch) {
                    // Starts from the frame's own value without the mask; the mask acts on what
                    // enters the convolution and nowhere else.
                    double acc = value(b, t, ch);
                    for (int k = 0; k < c.kernel; ++k) {
                        // Positions outside the input are skipped, which equals padding with
                        // zeros.
                        const int i = t + k - pad;
                        if (i >= 0 && i < c.T) acc += kernel[ch * c.kernel + k] * valid[b * c.T + i] * value(b, i, ch);
                    }
                    if (c.residual) acc += resid[(b * c.T + t) * c.C + ch];
                    want[(b * c.T + t) * c.C + ch] = acc;
                }

        // Keeps the result of the first pass, the one with a single thread, for the later passes
        // to be compared with.
        std::vector<float> one_thread;
        for (int threads : {1, 2, 3}) {
            Backend be;
            ggml_backend_cpu_set_n_threads(be.be, threads);
            TensorSet in(be.be);
            ggml_tensor* rows = in.add("rows", {stride, c.T, c.B}, base);
            // Added without values because its type varies. The data can be set only after upload,
            // once the tensor has memory.
            ggml_tensor* k = in.add("kernel", {c.kernel, 1, c.C}, {}, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
            ggml_tensor* mask = c.lengths.empty() ? nullptr : in.add("mask", {1, c.T, c.B}, valid);
            ggml_tensor* r = c.residual ? in.add("resid", {c.C, c.T, c.B}, resid) : nullptr;
            in.upload();
            if (c.f16) {
                std::vector<ggml_fp16_t> h(kernel.size());
                // The values were rounded before, so this conversion is exact and the operator
                // sees the reference's kernel.
                for (size_t e = 0; e < h.size(); ++e) h[e] = ggml_fp32_to_fp16(kernel[e]);
                ggml_backend_tensor_set(k, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            } else {
                ggml_backend_tensor_set(k, kernel.data(), 0, kernel.size() * sizeof(float));
            }
            GraphRun g;
            // Takes the row and item strides of the wide tensor, so the view steps over the
            // columns it leaves out. Without striding it covers the whole tensor from offset 0.
            ggml_tensor* v = ggml_view_3d(g.ctx, rows, c.C, c.T, c.B, rows->nb[1], rows->nb[2],
                                          static_cast<size_t>(first) * sizeof(float));
            // The operator is built only after this check has accepted the same four arguments.
            ASSERT_TRUE(orvel::host_conv::takes_fsmn(v, k, mask, r));
            ggml_tensor* y = orvel::host_conv::fsmn(g.ctx, v, k, mask, r);
            ASSERT_NE(y, nullptr);
            g.output(y);
            ASSERT_TRUE(g.allocate(be.be));
            ASSERT_TRUE(g.compute(be.be));
            const auto got = read_tensor(y);
            ASSERT_EQ(got.size(), want.size());
            // The comparison below is negated so that a NaN counts as a mismatch. All mismatches
            // are counted, but just the first five are printed.
            int bad = 0;
            for (size_t e = 0; e < got.size(); ++e)
                if (!(std::fabs(got[e] - want[e]) <= 1e-5 * (1.0 + std::fabs(want[e]))) && bad++ < 5)
                    ADD_FAILURE() << "element " << e << ": " << got[e] << " vs " << want[e];
            EXPECT_EQ(bad, 0);
            if (one_thread.empty()) one_thread = got;
            else EXPECT_EQ(got, one_thread) << threads << " threads";
        }
    }
}

// What the host operator does not take stays with the graph's form.
TEST(FsmnHost, RefusesWhatItCannotTake) {
    if (!orvel::host_conv::available()) GTEST_SKIP() << "processor without AVX2/FMA/F16C";
    Backend be;
    TensorSet in(be.be);
    ggml_tensor* v = in.add("v", {D, 6, 2});
    // The valid kernel. The cases below start from v and k5 and alter one thing, and since only
    // shapes and types are asked about, nothing is uploaded or computed.
    ggml_tensor* k5 = in.add("k5", {K, 1, D});
    ggml_tensor* k4 = in.add("k4", {4, 1, D});
    ggml_tensor* k_narrow = in.add("k_narrow", {K, 1, D - 1});
    ggml_tensor* mask_short = in.add("mask_short", {1, 5, 2});
    ggml_tensor* resid_short = in.add("resid_short", {D, 5, 2});
    ggml_tensor* v16 = in.add("v16", {D, 6, 2}, {}, GGML_TYPE_F16);
    const struct {
        const char* what;
        ggml_tensor *v, *kernel, *mask, *resid;
    } cases[] = {
        {"even kernel", v, k4, nullptr, nullptr},
        {"kernel of other channels", v, k_narrow, nullptr, nullptr},
        {"mask one frame short", v, k5, mask_short, nullptr},
        {"residual one frame short", v, k5, nullptr, resid_short},
        {"F16 values", v16, k5, nullptr, nullptr},
    };
    // Shows that the unaltered pair is accepted, so a refusal below comes from the altered
    // argument.
    EXPECT_TRUE(orvel::host_conv::takes_fsmn(v, k5, nullptr, nullptr));
    for (const auto& c : cases) EXPECT_FALSE(orvel::host_conv::takes_fsmn(c.v, c.kernel, c.mask, c.resid)) << c.what;
}

// Geometry a model file could carry that would reach a ggml assert; each is
// refused with a logged error instead.
TEST(SanmBlock, RefusesGeometryThatWouldAbort) {
    // The script's status is not asserted: this test needs just the model file, which is written
    // before Python starts.
    const Reference& ref = reference();
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(ref.dir / "model.gguf"));
    // Must be added between loading and upload. It matches kernel size 4 exactly, so that case can
    // be refused for being even and not for a shape mismatch.
    ggml_tensor* even = w.add("even_fsmn", {4, 1, D}, uniform(4 * D, 5));
    w.upload();
    constexpr int T = 6, B = 2;
    enum Form { kResidual, kProjection, kAttention };
    struct Case {
        const char* what;
        Form form;
        int x_width;
        // A plain function pointer, so the lambdas may capture nothing. That is why the even
        // kernel is passed in as an argument and why T and B are constexpr.
        void (*mutate)(SanmBlockParams&, SanmBlockView&, TensorSet&, ggml_tensor* even);
        const char* msg;
    };
    // The two cases of width 0 stop at different checks: the residual form compares 16 with 0 at
    // once, while the projection form gets as far as splitting into heads, where 0 leaves no
    // remainder and so needs a check of its own. Likewise kernel size 3 is odd, passes the parity
    // check and is refused against the tensor's 5.
    const Case cases[] = {
        {"width 0", kResidual, D, [](SanmBlockParams& p, SanmBlockView&, TensorSet&, ggml_tensor*) { p.d = 0; },
         "sanm_block_residual: input width 16 is not the block width 0"},
        {"width 0, projection", kProjection, DIN, [](SanmBlockParams& p, SanmBlockView&, TensorSet&, ggml_tensor*) { p.d = 0; },
         "sanm_attention: width 0 does not split into 4 heads"},
        {"no heads", kResidual, D, [](SanmBlockParams& p, SanmBlockView&, TensorSet&, ggml_tensor*) { p.n_heads = 0; },
         "sanm_attention: width 16 does not split into 0 heads"},
        {"width not a multiple of the heads", kResidual, D,
         [](SanmBlockParams& p, SanmBlockView&, TensorSet&, ggml_tensor*) { p.n_heads = 3; },
         "sanm_attention: width 16 does not split into 3 heads"},
        {"even FSMN kernel, matching its tensor", kResidual, D,
         [](SanmBlockParams& p, SanmBlockView& v, TensorSet&, ggml_tensor* e) { p.fsmn_kernel = 4, v.fsmn_w = e; },
         "fsmn_branch: kernel size 4 is not a positive odd number"},
        {"FSMN kernel 0", kResidual, D, [](SanmBlockParams& p, SanmBlockView&, TensorSet&, ggml_tensor*) { p.fsmn_kernel = 0; },
         "fsmn_branch: kernel size 0 is not a positive odd number"},
        {"FSMN kernel size other than the tensor's", kResidual, D,
         [](SanmBlockParams& p, SanmBlockView&, TensorSet&, ggml_tensor*) { p.fsmn_kernel = 3; },
         "fsmn_branch: kernel is [5, 1, 16], expected [3, 1, 16]"},
        {"input not the fused projection's width", kAttention, D,
         [](SanmBlockParams&, SanmBlockView&, TensorSet&, ggml_tensor*) {},
         "sanm_attention: input width 16 does not match the fused projection [12, 48]"},
        {"residual input not the block width", kResidual, DIN,
         [](SanmBlockParams&, SanmBlockView&, TensorSet&, ggml_tensor*) {},
         "sanm_block_residual: input width 12 is not the block width 16"},
        {"attention mask one key too long", kResidual, D,
         [](SanmBlockParams& p, SanmBlockView&, TensorSet& in, ggml_tensor*) {
             // Seven keys against six frames; the batch dimension is right.
             p.attn_mask = in.add("bad_attn_mask", {T + 1, 1, 1, B});
         },
         "sanm_attention: attention mask is not F32 or does not broadcast"},
        {"attention mask in F16", kResidual, D,
         [](SanmBlockParams& p, SanmBlockView&, TensorSet& in, ggml_tensor*) {
             // The shape is right here, so the type alone must cause the refusal.
             p.attn_mask = in.add("f16_attn_mask", {T, 1, 1, B}, {}, GGML_TYPE_F16);
         },
         "sanm_attention: attention mask is not F32 or does not broadcast"},
        {"frame mask one frame short", kResidual, D,
         [](SanmBlockParams& p, SanmBlockView&, TensorSet& in, ggml_tensor*) {
             p.fsmn_mask = in.add("bad_fsmn_mask", {1, T - 1, B});
         },
         "fsmn_branch: frame mask is not F32 or does not broadcast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TensorSet in(be.be);
        ggml_tensor* x = in.add("x", {c.x_width, T, B}, uniform(static_cast<size_t>(c.x_width) * T * B, 9));
        SanmBlockParams p;
        p.n_heads = H, p.d = D, p.fsmn_kernel = K;
        SanmBlockView view = view_of(w, c.form == kResidual ? "res" : "proj");
        // Runs after the defaults are in place so that it can override them, and before the upload
        // because it may add a mask tensor.
        c.mutate(p, view, in, even);
        in.upload();
        GraphRun g;
        // Made anew for each case, so a message logged by an earlier case cannot satisfy this one.
        LogCapture log;
        ggml_tensor* y = c.form == kResidual     ? sanm_block_residual(g.ctx, x, view, p)
                         : c.form == kProjection ? sanm_block_projection(g.ctx, x, view, p)
                                                 : sanm_attention(g.ctx, x, view, p);
        // Null alone would also result from some other check, so the message is tested as well.
        EXPECT_EQ(y, nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
}

// ---- sinusoidal table -------------------------------------------------------------------------

TEST(SinusoidalPe, SmallTablesAndRefusedSizes) {
    // The old content shows that the builder replaces what is there and does not append.
    std::vector<float> pe = {42.0f};
    // One row of width 4 holds two sines, then two cosines, at rates 1 and 1e-4. The first row's
    // argument is 1, so positions count from one.
    build_sinusoidal_pe(pe, 4, 1);
    EXPECT_EQ(pe, (std::vector<float>{std::sin(1.0f), static_cast<float>(std::sin(1e-4)), std::cos(1.0f),
                                      static_cast<float>(std::cos(1e-4))}));
    // Width 3 still gives the full 3 * 5 = 15 entries, all zero.
    build_sinusoidal_pe(pe, 3, 5);
    EXPECT_EQ(pe, std::vector<float>(15, 0.0f));
    // An odd width leaves its last column at zero, and the first four columns must equal the table
    // of width 4 exactly.
    build_sinusoidal_pe(pe, 5, 3);
    ASSERT_EQ(pe.size(), 15u);
    std::vector<float> four;
    build_sinusoidal_pe(four, 4, 3);
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(pe[t * 5 + 4], 0.0f) << "row " << t;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(pe[t * 5 + i], four[t * 4 + i]) << t << "," << i;
    }
    for (auto [d, T] : {std::pair{4, 0}, {4, -1}, {-2, 3}, {0, 3}}) {
        // Filled again before each call, so a call that returned without touching the vector would
        // be noticed.
        pe.assign(3, 1.0f);
        build_sinusoidal_pe(pe, d, T); // resizing to a negative size would throw
        EXPECT_TRUE(pe.empty()) << d << " x " << T;
    }
}

// Compares 300 rows of 96, 28800 values in all, with the table the script wrote for the manifest's
// pe line.
TEST(SinusoidalPe, MatchesNumpy) {
    const Reference& ref = reference();
    ASSERT_EQ(ref.status, 0) << ref.output;
    std::vector<float> pe;
    build_sinusoidal_pe(pe, 96, 300);
    EXPECT_TRUE(close_to(pe, ref.expected("pe"), 1e-6f, 1e-6f));
}

} // namespace
