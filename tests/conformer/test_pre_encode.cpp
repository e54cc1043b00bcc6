// The convolutional subsampling front against a PyTorch reference, its frame
// counts, valid-frame masks and refusals; the convolution switches.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "graph_harness.h"
#include "layers/conformer.h"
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

// With 16 mel bins the three stages leave 16 -> 8 -> 4 -> 2 bins without causal padding, so the
// projection reads 2 * 4 = 8 values a frame; with it they leave 9 -> 5 -> 3, so it reads 12. The
// refusal test's expected message depends on that 8.
constexpr int NMEL = 16, CH = 4, DM = 8;

// Length after one halving stage, used for both time and mel bins. The two forms agree for odd n
// (161 gives 81 either way) and differ by one for even n: 160 gives 81 when causal, 80 otherwise.
// That is why the cases mix even and odd frame counts.
int64_t stage(int64_t n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

// The convolution kernels take `kernel_type`; biases and the projection stay F32.
void write_pre_fixture(const TempDir& dir, bool causal, int64_t out_in_override = 0,
                       ggml_type kernel_type = GGML_TYPE_F32, int64_t ch = CH) {
    // The projection's input width is what remains of the mel axis times the channels. A non-zero
    // out_in_override replaces it, which gives a file that loads but does not fit the convolutions
    // before it.
    int64_t f = NMEL;
    for (int i = 0; i < 3; ++i) f = stage(f, causal);
    FixtureSpec s("conformer-test");
    s.add_tensor("pre.conv0_w", {3, 3, 1, ch}, kernel_type).add_tensor("pre.conv0_b", {ch})
        .add_tensor("pre.conv2_w", {3, 3, 1, ch}, kernel_type).add_tensor("pre.conv2_b", {ch})
        .add_tensor("pre.conv3_w", {1, 1, ch, ch}, kernel_type).add_tensor("pre.conv3_b", {ch})
        .add_tensor("pre.conv5_w", {3, 3, 1, ch}, kernel_type).add_tensor("pre.conv5_b", {ch})
        .add_tensor("pre.conv6_w", {1, 1, ch, ch}, kernel_type).add_tensor("pre.conv6_b", {ch})
        .add_tensor("pre.out_w", {out_in_override ? out_in_override : f * ch, DM}).add_tensor("pre.out_b", {DM});
    // ASSERT_TRUE needs a function returning void, so this helper reports through gtest rather
    // than by a result. One spec writes both forms: the GGUF is loaded into the tested graph, the
    // .npy output goes to the directory handed to the reference script.
    ASSERT_TRUE(s.write(dir / "model.gguf"));
    ASSERT_TRUE(s.write_npy(dir.path()));
}

// Looks the tensors up by name and stores pointers, so a test can clear a single field of the view
// while the loaded set stays complete.
PreEncodeView pre_view(const TensorSet& w) {
    PreEncodeView v;
    v.conv0_w = w["pre.conv0_w"], v.conv0_b = w["pre.conv0_b"];
    v.conv2_w = w["pre.conv2_w"], v.conv2_b = w["pre.conv2_b"];
    v.conv3_w = w["pre.conv3_w"], v.conv3_b = w["pre.conv3_b"];
    v.conv5_w = w["pre.conv5_w"], v.conv5_b = w["pre.conv5_b"];
    v.conv6_w = w["pre.conv6_w"], v.conv6_b = w["pre.conv6_b"];
    v.out_w = w["pre.out_w"], v.out_b = w["pre.out_b"];
    return v;
}

// Owns the CPU backend. Declare it before the TensorSet and GraphRun objects that use it: locals
// are destroyed in reverse order, so the backend is freed last.
struct Backend {
    Backend() : be(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(be, 2); }
    ~Backend() { ggml_backend_free(be); }
    ggml_backend_t be;
};

struct PreCase {
    const char* what;
    int T;
    bool causal, direct_dw;
    // When empty, the case runs a single item of T frames and asks for no masks. Otherwise there
    // is one entry per batch item, and the longest equals T.
    std::vector<int> lengths; // non-empty: a padded batch with valid masks
    std::vector<int64_t> frames; // after each stage, for the longest item
    bool host = false; // products in host_gemm's packed product, host depthwise kernels
    ggml_type kernel_type = GGML_TYPE_F32;
    int64_t channels = CH; // whole vectors of 8 let the host front make its first convolution in place
};

class PreEncodeVsReference : public ::testing::TestWithParam<PreCase> {};

// Runs the same weights and features through the Python reference and the ggml graph, then
// compares the outputs. Frame counts and graph structure are checked before compute, so a wrong
// shape is reported apart from a wrong value.
TEST_P(PreEncodeVsReference, MatchesTorch) {
    const PreCase& c = GetParam();
    TempDir dir;
    write_pre_fixture(dir, c.causal, 0, c.kernel_type, c.channels);
    Backend be;
    const int B = c.lengths.empty() ? 1 : static_cast<int>(c.lengths.size());
    std::vector<int> lengths = c.lengths.empty() ? std::vector<int>{c.T} : c.lengths;
    // features [T, F, 1, B]; padded frames are zero as a batch run leaves them
    std::mt19937 rng(5);
    // The seed is fixed, so each run sees the same features. A number is drawn just for valid
    // frames; padding takes 0 without advancing the generator.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> feats(static_cast<size_t>(c.T) * NMEL * B);
    for (int b = 0; b < B; ++b)
        for (int f = 0; f < NMEL; ++f)
            for (int t = 0; t < c.T; ++t) feats[(b * NMEL + f) * c.T + t] = t < lengths[b] ? u(rng) : 0.0f;
    // NumPy lists the slowest axis first and ggml the fastest, so {B, 1, NMEL, T} here and {T,
    // NMEL, 1, B} below describe the same buffer without a transpose.
    ASSERT_TRUE(orvel::test::write_npy(dir / "features.npy", feats.data(), {B, 1, NMEL, c.T}));
    std::string lens;
    // Builds a comma-separated list such as "161,97"; a single item gives just its own length.
    for (int b = 0; b < B; ++b) lens += (b ? "," : "") + std::to_string(lengths[b]);
    std::string out;
    ASSERT_EQ(orvel::test::run_python("conformer/conformer_ref.py",
                                      {"pre_encode", dir.path().string(), std::string("causal=") + (c.causal ? "1" : "0"),
                                       "lengths=" + lens},
                                      &out),
              0)
        << out;

    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
    w.upload();
    TensorSet in(be.be);
    ggml_tensor* x = in.add("features", {c.T, NMEL, 1, B}, feats);
    in.upload();
    GraphRun g;
    ConvPolicy policy;
    policy.causal = c.causal, policy.direct_dw_pre_encode = c.direct_dw;
    // Both host switches follow one flag, so the cases cover them together and not one without the
    // other.
    policy.host_kernels = policy.host_products = c.host;
    PreEncodeValidMasks masks;
    // Passing a masks record is what requests the valid-frame masks; the test must then fill them
    // itself before compute.
    ggml_tensor* y = build_pre_encode(g.ctx, pre_view(w), x, policy, "pe", "test", c.lengths.empty() ? nullptr : &masks);
    ASSERT_NE(y, nullptr);
    g.output(y);
    // Node counts are checked where the host kernels can run. Elsewhere the case still has to
    // match the reference values, by whichever path the build chose.
    if (c.host && c.direct_dw && orvel::host_conv::available()) {
        EXPECT_EQ(g.count(GGML_OP_CONV_2D_DW), 0) << c.what << ": the host kernel takes the depthwise stages";
        EXPECT_EQ(g.count(GGML_OP_MAP_CUSTOM1), 0) << c.what << ": no ReLU is a node of its own";
        EXPECT_EQ(g.count(GGML_OP_CONT), 1) << c.what << ": only the features' transpose is copied";
        // Of the cases below, the eight and sixteen channel ones reach this check; the default of
        // 4 channels is not a whole vector of 8.
        if (!c.causal && c.channels % 8 == 0) {
            EXPECT_EQ(g.count(GGML_OP_IM2COL), 0) << c.what << ": the first convolution is made in the depthwise stage";
        }
    }
    const int64_t T3 = c.frames[2];
    EXPECT_EQ(y->ne[0], DM);
    EXPECT_EQ(y->ne[1], T3);
    EXPECT_EQ(y->ne[2], B);
    // The names carry the "pe" prefix given to build_pre_encode. In these tensors time is on axis
    // 1, not on axis 0 as in the features.
    const char* stage_names[] = {"pe.relu0", "pe.relu3", "pe.relu6"};
    for (int s = 0; s < 3; ++s) {
        ggml_tensor* t = ggml_get_tensor(g.ctx, stage_names[s]);
        ASSERT_NE(t, nullptr) << stage_names[s];
        EXPECT_EQ(t->ne[1], c.frames[s]) << c.what << ": " << stage_names[s];
    }
    EXPECT_NE(ggml_get_tensor(g.ctx, "pe.out"), nullptr);
    // Allocation has to come before the masks are written, since ggml_backend_tensor_set needs a
    // tensor with memory behind it, and compute has to come after.
    ASSERT_TRUE(g.allocate(be.be));
    if (!c.lengths.empty()) {
        ggml_tensor* m[] = {masks.s1, masks.s2, masks.s3};
        const char* names[] = {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3"};
        for (int s = 0; s < 3; ++s) {
            ASSERT_NE(m[s], nullptr);
            EXPECT_STREQ(ggml_get_name(m[s]), names[s]);
            ASSERT_EQ(m[s]->ne[1], c.frames[s]);
            ASSERT_EQ(m[s]->ne[3], B);
            std::vector<float> v(static_cast<size_t>(c.frames[s]) * B);
            for (int b = 0; b < B; ++b) {
                int64_t n = lengths[b];
                // Mask s applies after s + 1 stages, so the item's length is shortened that many
                // times. For 97 frames, not causal, that gives 49, 25 and 13; the last mask then
                // holds 13 ones followed by 8 zeros, out of 21 frames.
                for (int k = 0; k <= s; ++k) n = stage(n, c.causal);
                for (int64_t t = 0; t < c.frames[s]; ++t) v[b * c.frames[s] + t] = t < n ? 1.0f : 0.0f;
            }
            ggml_backend_tensor_set(m[s], v.data(), 0, v.size() * sizeof(float));
        }
    }
    ASSERT_TRUE(g.compute(be.be));
    auto got = read_tensor(y);
    // frames past an item's own length are padding
    for (int b = 0; b < B; ++b) {
        // Clears the output past each item's own length, because the projection can leave non-zero
        // values there. The comparison covers the full batch, so the reference must hold zeros in
        // those places too.
        int64_t n = lengths[b];
        for (int k = 0; k < 3; ++k) n = stage(n, c.causal);
        for (int64_t t = n; t < T3; ++t)
            for (int d = 0; d < DM; ++d) got[(b * T3 + t) * DM + d] = 0.0f;
    }
    std::vector<float> want;
    std::vector<int64_t> shape;
    ASSERT_TRUE(orvel::test::read_npy(dir / "expect_out.npy", want, shape));
    EXPECT_TRUE(close_to(got, want, 1e-4f)) << c.what;
}

// Expected counts are written out rather than computed with stage(), which makes them an
// independent check. The shortest inputs are fixed points: 2 causal frames stay 2 (2 / 2 + 1), and
// 1 frame stays 1 (0 / 2 + 1).
const PreCase kPreCases[] = {
    {"160 frames", 160, false, false, {}, {80, 40, 20}},
    {"161 frames", 161, false, true, {}, {81, 41, 21}},
    {"160 frames, causal", 160, true, false, {}, {81, 41, 21}},
    {"padded batch with valid masks", 161, false, true, {161, 97}, {81, 41, 21}},
    {"padded batch with valid masks, causal", 160, true, false, {90, 160}, {81, 41, 21}},
    {"160 frames, causal, direct depthwise", 160, true, true, {}, {81, 41, 21}},
    {"padded batch with valid masks, causal, direct depthwise", 161, true, true, {161, 70}, {81, 41, 21}},
    {"161 frames, direct depthwise, host products", 161, false, true, {}, {81, 41, 21}, true},
    {"padded batch with valid masks, causal, host products", 160, true, true, {90, 160}, {81, 41, 21}, true},
    {"padded batch with valid masks, host kernels", 161, false, true, {161, 97}, {81, 41, 21}, true},
    {"two frames, causal, host kernels", 2, true, true, {}, {2, 2, 2}, true},
    {"one frame, host kernels", 1, false, true, {}, {1, 1, 1}, true},
    {"F16 kernels, causal, host kernels", 160, true, true, {}, {81, 41, 21}, true, GGML_TYPE_F16},
    {"F16 kernels, padded batch, host kernels", 161, false, true, {161, 70}, {81, 41, 21}, true, GGML_TYPE_F16},
    {"eight channels, padded batch with valid masks, host kernels", 161, false, true, {161, 97}, {81, 41, 21}, true,
     GGML_TYPE_F32, 8},
    {"sixteen channels, F16 kernels, host kernels", 160, false, true, {}, {80, 40, 20}, true, GGML_TYPE_F16, 16},
};

INSTANTIATE_TEST_SUITE_P(Cases, PreEncodeVsReference, ::testing::ValuesIn(kPreCases),
                         [](const ::testing::TestParamInfo<PreCase>& i) {
                             // gtest accepts no spaces or punctuation in test names, so "160
                             // frames, causal" becomes "160_frames__causal". Labels must still
                             // differ after this replacement. The cast keeps isalnum defined for
                             // negative char values.
                             std::string n;
                             for (const char* p = i.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Covers the two refusals, each of which must return null and log its reason. The 8 in the first
// message is 2 remaining mel bins times 4 channels, against the 20 written to the fixture.
TEST(PreEncode, RefusesMissingOrMisfitProjection) {
    struct Case {
        const char* what;
        int64_t out_in; // 0: the right width
        bool drop_out_w;
        const char* msg;
    } cases[] = {
        {"width mismatch", 20, false, "tag encoder: pre_encode_in mismatch: F'*C=8 but out_w expects 20"},
        {"no output projection", 0, true, "tag encoder: pre_encode has no output projection"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_pre_fixture(dir, false, c.out_in);
        Backend be;
        TensorSet w(be.be);
        ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
        w.upload();
        TensorSet in(be.be);
        // The features get no values, since the refusal comes while the graph is being built and
        // nothing is computed.
        ggml_tensor* x = in.add("features", {32, NMEL, 1, 1});
        in.upload();
        PreEncodeView v = pre_view(w);
        // The fixture still contains the projection; dropping it from the view is enough to
        // present a model without one.
        if (c.drop_out_w) v.out_w = nullptr;
        GraphRun g;
        // The capture must exist before build_pre_encode runs, or the message would be missed.
        orvel::test::LogCapture log;
        EXPECT_EQ(build_pre_encode(g.ctx, v, x, ConvPolicy{}, nullptr, "tag"), nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.msg)) << c.what << ": " << log.joined();
    }
}

TEST(PreEncode, UnnamedWithoutPrefixAndNoMasksWithoutRecord) {
    TempDir dir;
    write_pre_fixture(dir, false);
    Backend be;
    TensorSet w(be.be);
    ASSERT_TRUE(w.load_gguf(dir / "model.gguf"));
    w.upload();
    TensorSet in(be.be);
    ggml_tensor* x = in.add("features", {40, NMEL, 1, 1});
    in.upload();
    GraphRun g;
    ggml_tensor* y = build_pre_encode(g.ctx, pre_view(w), x, ConvPolicy{});
    ASSERT_NE(y, nullptr);
    g.output(y);
    // Building is enough here, as names are given without allocating or computing. The searched
    // parts are those seen in the prefixed test: "pre_encode." begins the mask names and "relu"
    // appears in the stage names.
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
        const char* n = ggml_get_name(ggml_graph_node(g.graph, i));
        EXPECT_EQ(std::string(n).find("pre_encode."), std::string::npos) << n;
        EXPECT_EQ(std::string(n).find("relu"), std::string::npos) << n;
    }
}

// ---- convolution switches ---------------------------------------------------

class EnvGuard {
public:
    // Clears all four switches before applying the case's own, so a value from the developer's
    // shell cannot change a result. The environment belongs to the whole process, so guards must
    // not overlap.
    explicit EnvGuard(std::vector<std::pair<const char*, const char*>> vars) {
        for (const char* n : {"ORVEL_CONV_DIRECT_PW", "ORVEL_CONV_NO_DIRECT_PW", "ORVEL_CONV_DIRECT_DW",
                              "ORVEL_CONV_NO_DIRECT_DW"})
            unsetenv(n);
        for (auto& [n, v] : vars) setenv(n, v, 1);
    }
    // Earlier values are not saved: after a guard ends, all four switches are unset.
    ~EnvGuard() {
        for (const char* n : {"ORVEL_CONV_DIRECT_PW", "ORVEL_CONV_NO_DIRECT_PW", "ORVEL_CONV_DIRECT_DW",
                              "ORVEL_CONV_NO_DIRECT_DW"})
            unsetenv(n);
    }
};

// The on switch wins over the off switch, which wins over the choice made from the backend name; a
// null name counts as not Vulkan. Results differ from row to row within one process, so the
// switches must be read at each call and not cached.
TEST(ConvSwitches, DirectPointwiseByBackendAndEnvironment) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        const char* backend;
        bool want;
    } cases[] = {
        {"no name", {}, nullptr, true},
        {"CPU", {}, "CPU", true},
        {"Vulkan", {}, "Vulkan0", false},
        {"lower-case vulkan is not Vulkan", {}, "vulkan0", true},
        {"forced on for Vulkan", {{"ORVEL_CONV_DIRECT_PW", "1"}}, "Vulkan0", true},
        {"force beats the off switch", {{"ORVEL_CONV_DIRECT_PW", "1"}, {"ORVEL_CONV_NO_DIRECT_PW", "1"}}, "CPU", true},
        {"switched off", {{"ORVEL_CONV_NO_DIRECT_PW", "1"}}, "Metal", false},
        {"a value starting with 0 is unset", {{"ORVEL_CONV_NO_DIRECT_PW", "0"}}, "Metal", true},
        {"an empty value is unset", {{"ORVEL_CONV_DIRECT_PW", ""}}, "Vulkan0", false},
    };
    for (const auto& c : cases) {
        // Scoped to one iteration, so each row starts without the switches set by the row before.
        EnvGuard env(c.env);
        EXPECT_EQ(detect_direct_pw(c.backend), c.want) << c.what;
    }
}

// Same precedence as for pointwise, but the caller supplies the fallback: on switch, then off
// switch, then def. The value "yes" shows that a switch need not be "1" to count as set.
TEST(ConvSwitches, ResolveDirectDepthwise) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        bool def, want;
    } cases[] = {
        {"default on", {}, true, true},
        {"default off", {}, false, false},
        {"off switch", {{"ORVEL_CONV_NO_DIRECT_DW", "1"}}, true, false},
        {"on switch over a default off", {{"ORVEL_CONV_DIRECT_DW", "yes"}}, false, true},
        {"on beats off", {{"ORVEL_CONV_DIRECT_DW", "1"}, {"ORVEL_CONV_NO_DIRECT_DW", "1"}}, false, true},
    };
    for (const auto& c : cases) {
        EnvGuard env(c.env);
        EXPECT_EQ(resolve_conv_direct("ORVEL_CONV_DIRECT_DW", "ORVEL_CONV_NO_DIRECT_DW", c.def), c.want) << c.what;
    }
}

} // namespace
