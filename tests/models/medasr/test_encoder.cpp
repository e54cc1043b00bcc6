// The MedASR encoder through whole runs, against an independent float64
// PyTorch forward pass over the same weights (encoder_ref.py), compared
// through the tensor dumps; padded batches and flash attention against
// single runs and the soft-max path; the features against numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/debug.h"
#include "ggml.h"
#include "medasr_runs.h"
#include "models/medasr/encoder.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::MedAsrGeometry;
using orvel::test::MedAsrLoaded;
using orvel::test::medasr_speech;

// Compares the encoder with a Python reference, with its own soft-max path and with its own single
// runs, and also inspects a built graph and the features. The reference tests pass data through
// files and judge by the script's exit code, while the others compare session logits in memory.
// max_rel_diff is their measure: the largest absolute error over the peak of the second array.
// Environment variables and the attention table bound outlive a single run, so the tests put them
// back right after the run that needs them.
float max_rel_diff(const float* a, const float* b, size_t n) {
    // The peak starts at 1, so the result is a plain absolute error for small values and never
    // divides by zero. An error of 0.002 against a peak of 20 gives 1e-4.
    float worst = 0.0f, peak = 1.0f;
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(b[i]));
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst / peak;
}

// Ties an environment variable to a scope, so it is also removed when an ASSERT returns early. The
// destructor unsets it and doesn't bring back an earlier value. The name is kept as a pointer, so
// it must outlive the object, as a string literal does.
struct ScopedEnv {
    const char* name;
    ScopedEnv(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
    ~ScopedEnv() { unsetenv(name); }
};

struct Case {
    const char* name;
    void (*geom)(MedAsrGeometry&);
    bool no_flash;
    // Kept as text because it is passed on to the script unchanged.
    const char* tol;
};

void weighted(MedAsrGeometry& g) {
    // Four different values, so mixing up any two of them changes the output.
    g.ff_w0 = 0.9f;
    g.ff_w1 = 0.5f;
    g.conv_w0 = 1.1f;
    g.conv_w1 = 0.8f;
}

const Case kCases[] = {
    {"weighted_odd_kernel", weighted, false, "1e-5"},
    {"weighted_odd_kernel_softmax", weighted, true, "1e-5"},
    {"unit_weights_even_kernel_4heads",
     [](MedAsrGeometry& g) {
         g.ff_w0 = g.ff_w1 = g.conv_w0 = g.conv_w1 = 1.0f;
         // An even kernel can't be padded equally on both sides: a width of 4 needs 3 extra
         // samples in total.
         g.conv_kernel = 4;
         // Hidden size 16 over 4 heads leaves a head size of 4.
         g.n_heads = 4;
         g.n_layers = 3;
         g.layer_norm_eps = 1e-5f;
     },
     false, "1e-5"},
    // The CPU rounds activations to F16 in products with F16 weights; the
    // quantised dense_1 is widened to F32 in the graph.
    {"f16_weights_q8_dense_1",
     [](MedAsrGeometry& g) {
         weighted(g);
         g.matrix_type = GGML_TYPE_F16;
         g.conv_type = GGML_TYPE_F16;
         g.dense_1_type = GGML_TYPE_Q8_0;
         // dense_1 has rows of sub_channels values, and Q8_0 needs whole blocks of 32, which the
         // default of 8 wouldn't fill.
         g.sub_channels = 32;
     },
     false, "2e-3"},
};

TEST(MedAsrEncoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    const std::vector<float> audio = medasr_speech(16000, 7);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MedAsrGeometry g;
        c.geom(g);
        MedAsrLoaded l;
        LogCapture log;
        ASSERT_EQ(l.open(g), ORVEL_STATUS_OK) << log.joined();
        // The script reads the weights from this folder, so l must stay alive until run_python
        // returns.
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const std::string prefix = std::string(c.name) + ".";
        {
            // The inner scope removes the variable before the Python process starts and inherits
            // the environment.
            ScopedEnv env("ORVEL_NO_FLASH", c.no_flash ? "1" : "0");
            orvel::debug::push_name_prefix(prefix.c_str());
            const orvel_status st = orvel_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
            // Popped before the assertion, so a failed run can't leave its prefix on the dumps of
            // later tests.
            orvel::debug::pop_name_prefix();
            ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
        }
        std::string out;
        // std::to_string prints six decimals: an eps of 1e-5 arrives as 0.000010 and 1e-6 as
        // 0.000001. A value below 5e-7 would arrive as 0.
        const std::vector<std::string> args = {
            l.dir.path().string(), dump_dir, prefix,
            "n_layers=" + std::to_string(g.n_layers), "n_heads=" + std::to_string(g.n_heads),
            "kernel=" + std::to_string(g.conv_kernel), "eps=" + std::to_string(g.layer_norm_eps),
            "ff_w0=" + std::to_string(g.ff_w0), "ff_w1=" + std::to_string(g.ff_w1),
            "conv_w0=" + std::to_string(g.conv_w0), "conv_w1=" + std::to_string(g.conv_w1),
            "rope_theta=" + std::to_string(g.rope_theta), std::string("tol=") + c.tol,
        };
        EXPECT_EQ(orvel::test::run_python("models/medasr/encoder_ref.py", args, &out), 0) << out;
        // Printed for passing cases too, so the script's report is in the log either way.
        std::printf("%s:\n%s", c.name, out.c_str());
    }
}

// Flash attention (the default) and the soft-max path, whole or in blocks of
// query rows, give the same logits.
TEST(MedAsrEncoder, FlashMatchesSoftmax) {
    MedAsrGeometry g;
    weighted(g);
    MedAsrLoaded l;
    ASSERT_EQ(l.open(g), ORVEL_STATUS_OK);
    const std::vector<float> audio = medasr_speech(14000, 3);
    ASSERT_EQ(orvel_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), ORVEL_STATUS_OK);
    // A copy, because the runs below fill the same session vector again.
    const std::vector<float> flash = l.s().logits;
    // 0 stands for the default bound and 256 forces blocks. 14000 samples give 86 frames and,
    // after the two strided convolutions, 42 and then 20 positions, so one head's 20 by 20 score
    // table has 400 floats and exceeds 256.
    for (const int64_t table_floats : {int64_t{0}, int64_t{1} << 8}) {
        SCOPED_TRACE(table_floats);
        ScopedEnv env("ORVEL_NO_FLASH", "1");
        // The setter returns the old bound, which is put back before the assertion so that a
        // failure can't carry the small bound into other tests.
        const int64_t prev = orvel::medasr::testing::set_plain_table_floats(table_floats);
        const orvel_status st = orvel_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        orvel::medasr::testing::set_plain_table_floats(prev);
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        // The comparison reads flash.size() values from both arrays, so the sizes must match
        // first.
        ASSERT_EQ(l.s().logits.size(), flash.size());
        EXPECT_LT(max_rel_diff(flash.data(), l.s().logits.data(), flash.size()), 1e-5f);
    }
}

// Which inputs a build creates: masks only for a padded batch, and then no
// flash; every block gets its two folded batch-norm inputs.
TEST(MedAsrEncoder, MasksAndFlashByBatchShape) {
    MedAsrGeometry g;
    MedAsrLoaded l;
    ASSERT_EQ(l.open(g), ORVEL_STATUS_OK);
    // The second case shows that masks are dropped for a batch of one even when asked for: a
    // single input has no padding to hide.
    const struct {
        const char* what;
        int batch;
        bool masks;
        bool want_masks;
    } cases[] = {
        {"single", 1, false, false},
        {"single asking for masks", 1, true, false},
        {"equal lengths", 2, false, false},
        {"different lengths", 2, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_init_params ip{};
        ip.mem_size = orvel::medasr::kComputeCtxBytes;
        // With no_alloc the context holds tensor descriptions and no data. Nothing is computed
        // here, so the checks cover pointers, shapes, names and flags.
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        const auto eb =
            orvel::medasr::build_encoder_graph(ctx, l.m().weights, l.m().hparams, 100, nullptr, c.batch, c.masks);
        ASSERT_NE(eb.graph, nullptr);
        EXPECT_EQ(eb.attn_pad_mask != nullptr, c.want_masks);
        EXPECT_EQ(eb.conv_pad_mask != nullptr, c.want_masks);
        EXPECT_EQ(eb.flash, !c.want_masks);
        // A convolution of width 3 and stride 2 without padding turns n into (n - 3) / 2 + 1,
        // rounded down: 100 becomes 48 + 1 = 49, and 49 becomes 23 + 1 = 24.
        EXPECT_EQ(eb.positions->ne[0], 24); // F = 100, K = 3: T1 = 49, T2 = 24
        EXPECT_EQ(eb.conv_0_out->ne[0], 49);
        EXPECT_EQ(eb.logits_raw->ne[0], g.vocab);
        EXPECT_EQ(eb.logits_raw->ne[1], 24);
        EXPECT_EQ(eb.logits_raw->ne[2], c.batch);
        // Time is the fastest dimension here, while logits_raw above has the classes there.
        EXPECT_EQ(eb.logits->ne[0], 24);
        EXPECT_STREQ(ggml_get_name(eb.bn_scale[1]), "enc.block.1.conv_bn.scale");
        EXPECT_STREQ(ggml_get_name(eb.bn_shift[1]), "enc.block.1.conv_bn.bias");
        // The ggml graph allocator doesn't reuse the memory of tensors flagged as outputs, so they
        // can still be read after the graph has run.
        EXPECT_TRUE(eb.logits_raw->flags & GGML_TENSOR_FLAG_OUTPUT);
        EXPECT_TRUE(eb.logits->flags & GGML_TENSOR_FLAG_OUTPUT);
        ggml_free(ctx);
    }
}

// Each item of a batch equals its single run on its own frames: padded
// batches through both masks (their attention whole or in blocks of query
// rows), equal ones without, odd and even kernels.
TEST(MedAsrEncoder, BatchItemsEqualSingleRuns) {
    // The lengths 16000, 9600 and 12800 give 98, 58 and 78 frames and end as 23, 13 and 18
    // positions, so the shorter items carry real padding.
    const struct {
        const char* what;
        int kernel;
        std::vector<int32_t> lengths;
        int64_t table_floats = 0; // 0: the default bound
    } cases[] = {
        {"padded, odd kernel", 5, {16000, 9600, 12800}},
        {"padded, even kernel", 4, {9600, 16000}},
        {"equal lengths", 5, {12000, 12000}},
        {"padded, attention in row blocks", 5, {16000, 9600, 12800}, 1 << 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MedAsrGeometry g;
        weighted(g);
        g.conv_kernel = c.kernel;
        MedAsrLoaded l;
        ASSERT_EQ(l.open(g), ORVEL_STATUS_OK);
        std::vector<std::vector<float>> audio;
        std::vector<const float*> ptrs;
        // Each item has its own seed, so swapped items would show even when their lengths are
        // equal.
        for (size_t i = 0; i < c.lengths.size(); ++i) audio.push_back(medasr_speech(c.lengths[i], 11 + i));
        for (const auto& a : audio) ptrs.push_back(a.data());
        std::vector<std::vector<float>> single;
        std::vector<std::string> texts;
        for (size_t i = 0; i < audio.size(); ++i) {
            // The single runs come first and use the default bound. Their logits and texts are
            // copied out, as the batch run uses the same session.
            ASSERT_EQ(orvel_run(l.session, ptrs[i], c.lengths[i], nullptr), ORVEL_STATUS_OK);
            single.push_back(l.s().logits);
            texts.push_back(orvel_full_text(l.session));
        }
        LogCapture log;
        const int64_t prev = orvel::medasr::testing::set_plain_table_floats(c.table_floats);
        const orvel_status st =
            orvel_run_batch(l.session, ptrs.data(), c.lengths.data(), static_cast<int32_t>(ptrs.size()), nullptr);
        orvel::medasr::testing::set_plain_table_floats(prev);
        ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
        const std::vector<float>& batch = l.s().logits;
        // Items have equal strides, and a shorter one holds its own frames at the front with
        // padding behind them. The comparison therefore stops at the size of the single run.
        const size_t stride = batch.size() / audio.size();
        for (size_t i = 0; i < audio.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_LE(single[i].size(), stride);
            EXPECT_LT(max_rel_diff(batch.data() + i * stride, single[i].data(), single[i].size()), 1e-4f);
            EXPECT_EQ(orvel_batch_status(l.session, static_cast<int32_t>(i)), ORVEL_STATUS_OK);
            EXPECT_EQ(std::string(orvel_batch_full_text(l.session, static_cast<int32_t>(i))), texts[i]);
        }
    }
}

TEST(MedAsrEncoder, FeaturesMatchNumpy) {
    MedAsrGeometry g;
    MedAsrLoaded l;
    ASSERT_EQ(l.open(g), ORVEL_STATUS_OK);
    ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
    // Frame f starts at sample 160 * f and spans 400, so zeros from 2000 to 3199 fill frames 13 to
    // 17 completely.
    std::vector<float> audio = medasr_speech(8000, 5);
    // A silent stretch reaches the log floor.
    std::fill(audio.begin() + 2000, audio.begin() + 3200, 0.0f);
    ASSERT_TRUE(orvel::test::write_npy(l.dir / "audio.npy", audio.data(), {static_cast<int64_t>(audio.size())}));
    std::vector<float> feats;
    int32_t M = 0, F = 0;
    ASSERT_EQ(l.m().frontend->compute(audio.data(), audio.size(), feats, M, F, 2), 0);
    ASSERT_EQ(M, g.num_mels);
    // 7600 / 160 rounds down to 47, plus the first frame makes 48. The last frame ends at sample
    // 7920, and the 80 samples left over are not used, since the frontend doesn't pad.
    ASSERT_EQ(F, (8000 - 400) / 160 + 1);
    ASSERT_TRUE(orvel::test::write_npy(l.dir / "features.npy", feats.data(), {M, F}));
    std::string out;
    // These numbers repeat the geometry defaults and the log floor of the fixture by hand, so a
    // change there has to be made here as well.
    EXPECT_EQ(orvel::test::run_python("models/medasr/features_ref.py",
                                      {l.dir.path().string(), "n_fft=512", "win=400", "hop=160", "floor=1e-5",
                                       "tol=1e-3"},
                                      &out),
              0)
        << out;
    std::printf("%s", out.c_str());
}

} // namespace
