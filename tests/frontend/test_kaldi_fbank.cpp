/*
 * Compares the filterbank frontend with a torchaudio reference and pins down its frame counts,
 * stacking, floor value and parameter checks. Tests share a seeded signal and a parameter builder,
 * so independent calls rebuild identical input. The reference test hands its signal, normalization
 * vectors and case list to a Python script through files, then reads the script's features back.
 * The others work from arithmetic: frames come from sample count, length and shift, and are then
 * stacked in groups of lfr_m, advancing lfr_n frames at a time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/kaldi_fbank.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::KaldiFbankFrontend;
using orvel::KaldiFbankParams;

// The fixed seed makes repeated calls return the same samples, and a shorter signal is a prefix of
// a longer one, because each sample depends on its index and one noise draw taken in order.
std::vector<float> test_signal(size_t n) {
    std::mt19937 rng(99);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 300.0 * t) + 0.1 * std::sin(2 * M_PI * 2500.0 * t) +
                                  0.05 + noise(rng)); // the offset exercises DC removal
    }
    return x;
}

// Builds a consistent parameter set: feat_dim is derived as n_mels x lfr_m, for example 80 x 7 =
// 560, and the normalization vectors get exactly that many entries. A test that wants an invalid
// set has to alter the result.
KaldiFbankParams params(int32_t n_mels, int32_t fl, int32_t fs, int32_t lfr_m, int32_t lfr_n, bool upscale,
                        bool cmvn) {
    KaldiFbankParams p;
    p.n_mels = n_mels;
    p.sample_rate = 16000;
    p.frame_length = fl;
    p.frame_shift = fs;
    p.lfr_m = lfr_m;
    p.lfr_n = lfr_n;
    p.feat_dim = n_mels * lfr_m;
    p.upscale_samples = upscale;
    p.apply_cmvn = cmvn;
    if (cmvn) {
        // Seeded from the shape alone, so equal arguments give equal vectors. The reference test
        // depends on this: it calls make() once to write the vectors for Python and again to build
        // the frontend.
        std::mt19937 rng(static_cast<uint32_t>(n_mels * 31 + lfr_m));
        std::uniform_real_distribution<float> u(-3.0f, 3.0f), v(0.1f, 0.9f);
        for (int32_t d = 0; d < p.feat_dim; ++d) {
            p.cmvn_shift.push_back(u(rng));
            p.cmvn_scale.push_back(v(rng));
        }
    }
    return p;
}

struct RefCase {
    const char* name;
    int32_t n_mels, frame_length, frame_shift, lfr_m, lfr_n;
    bool upscale, cmvn;
    KaldiFbankParams make() const {
        return params(n_mels, frame_length, frame_shift, lfr_m, lfr_n, upscale, cmvn);
    }
};

// The rows differ in what they reach: a 400-sample frame padded to a 512-point FFT against a frame
// that is already 512 long, odd and even stack widths, no stacking at all, and scaling and
// normalization switched on and off separately.
const RefCase kRefCases[] = {
    {"sensevoice", 80, 400, 160, 7, 6, true, true},
    {"plain", 80, 400, 160, 1, 1, true, false},
    {"unscaled_pow2_frame", 40, 512, 128, 3, 2, false, true},
    {"even_stack", 64, 320, 160, 4, 3, true, false},
};

TEST(KaldiFbank, MatchesTorchaudio) {
    orvel::test::TempDir dir;
    const auto sig = test_signal(16000);
    ASSERT_TRUE(orvel::test::write_npy(dir / "signal.npy", sig.data(), {static_cast<int64_t>(sig.size())}));
    std::string json = "[";
    for (const auto& c : kRefCases) {
        // An entry has to fit in 399 characters; a longer one would be cut by snprintf and leave
        // the JSON malformed.
        char buf[400];
        std::snprintf(buf, sizeof buf,
                      "%s{\"name\":\"%s\",\"sample_rate\":16000,\"n_mels\":%d,\"frame_length\":%d,"
                      "\"frame_shift\":%d,\"lfr_m\":%d,\"lfr_n\":%d,\"upscale_samples\":%s,\"apply_cmvn\":%s}",
                      json.size() > 1 ? "," : "", c.name, c.n_mels, c.frame_length, c.frame_shift, c.lfr_m, c.lfr_n,
                      c.upscale ? "true" : "false", c.cmvn ? "true" : "false");
        json += buf;
        if (c.cmvn) {
            const auto p = c.make();
            const int64_t dim = p.feat_dim;
            ASSERT_TRUE(orvel::test::write_npy(dir / (std::string(c.name) + ".shift.npy"), p.cmvn_shift.data(), {dim}));
            ASSERT_TRUE(orvel::test::write_npy(dir / (std::string(c.name) + ".scale.npy"), p.cmvn_scale.data(), {dim}));
        }
    }
    json += "]";
    ASSERT_TRUE(orvel::test::write_file(dir / "cases.json", json));
    std::string log;
    ASSERT_EQ(orvel::test::run_python("frontend/ref_fbank.py", {dir.path().string()}, &log), 0) << log;

    for (const auto& c : kRefCases) {
        SCOPED_TRACE(c.name);
        const KaldiFbankFrontend fe(c.make());
        // Old contents that compute has to replace; leftovers would break the size comparison
        // below.
        std::vector<float> out = {1.0f, 2.0f};
        const int32_t U = fe.compute(sig.data(), sig.size(), out);
        std::vector<float> ref;
        std::vector<int64_t> shape;
        ASSERT_TRUE(orvel::test::read_npy(dir / (std::string(c.name) + ".feat.npy"), ref, shape));
        ASSERT_EQ(shape, (std::vector<int64_t>{U, static_cast<int64_t>(c.n_mels) * c.lfr_m}));
        ASSERT_EQ(out.size(), ref.size());
        // The error is absolute for reference values up to 1 in size and relative above that. With
        // the limit of 1e-4, a reference of 0.5 may be off by 0.0001 and one of 20 by 0.002.
        double worst = 0.0;
        for (size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, std::fabs(out[i] - ref[i]) / std::max(1.0, std::fabs(static_cast<double>(ref[i]))));
        EXPECT_LT(worst, 1e-4);
    }
}

// The frames are split over threads in items of whole frames: every thread
// count, and a frame count on either side of an item's edge, gives the one-
// thread values bit for bit.
TEST(KaldiFbank, ThreadCountNeverChangesAValue) {
    const KaldiFbankFrontend fe(kRefCases[0].make());
    const auto sig = test_signal(48000);
    // 1 frame, 63 to 65 frames (an item is 64), 128, and 298 frames.
    for (size_t frames : {1, 63, 64, 65, 128, 298}) {
        // The smallest sample count that yields the wanted frames: 64 frames need 400 + 63 x 160 =
        // 10480 samples. The largest case needs 47920, which fits in the 48000 generated.
        const size_t n = 400 + (frames - 1) * 160;
        SCOPED_TRACE(frames);
        std::vector<float> one;
        const int32_t U = fe.compute(sig.data(), n, one, 1);
        ASSERT_GT(U, 0);
        for (int threads : {2, 3, 8, 0}) {
            std::vector<float> many = {7.0f};
            EXPECT_EQ(fe.compute(sig.data(), n, many, threads), U) << threads;
            // Vector equality on floats, with no tolerance: a result that depended on how the work
            // was divided would fail even in the last bit.
            EXPECT_EQ(many, one) << threads << " threads";
        }
    }
}

TEST(KaldiFbank, FrameAndStackCounts) {
    // Frames are 1 + (n - fl) / fs, rounded down, or 0 when n is below fl; stacking gives that
    // count divided by lfr_n, rounded up. So 16000 samples make 1 + 15600 / 160 = 98 frames and 98
    // / 6 gives 17 outputs. The last row has 11 frames and steps of 5, giving 3. The FFT size is
    // the smallest power of two that holds a frame, so 512 stays and 513 becomes 1024.
    struct Case { int32_t fl, fs, lfr_m, lfr_n; uint64_t n; int32_t fft_size, want; };
    const Case cases[] = {
        {400, 160, 7, 6, 16000, 512, 17}, // 98 frames
        {400, 160, 1, 1, 16000, 512, 98},  {512, 160, 1, 1, 16000, 512, 97}, {513, 160, 1, 1, 16000, 1024, 97},
        {400, 160, 7, 6, 400, 512, 1},     {400, 160, 7, 6, 399, 512, 0},   {1, 1, 1, 1, 5, 1, 5},
        {2, 1, 2, 5, 12, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fl << "/" << c.fs << " n=" << c.n);
        const KaldiFbankFrontend fe(params(8, c.fl, c.fs, c.lfr_m, c.lfr_n, true, false));
        EXPECT_EQ(fe.fft_size, c.fft_size);
        // One weight for each band and FFT bin, the bins running from 0 to half the FFT size: 8 x
        // 257 for 512 points.
        EXPECT_EQ(fe.filterbank.size(), 8u * static_cast<size_t>(c.fft_size / 2 + 1));
        const auto sig = test_signal(static_cast<size_t>(c.n) + 1);
        std::vector<float> out = {5.0f};
        EXPECT_EQ(fe.compute(sig.data(), c.n, out), c.want);
        EXPECT_EQ(out.size(), static_cast<size_t>(c.want) * 8u * static_cast<size_t>(c.lfr_m));
    }
    const KaldiFbankFrontend fe(params(8, 400, 160, 1, 1, true, false));
    std::vector<float> out = {5.0f};
    // A null signal gives 0 frames whatever the count says, and the output is still cleared.
    EXPECT_EQ(fe.compute(nullptr, 16000, out), 0);
    EXPECT_TRUE(out.empty());
}

// Stacking repeats the edge frames: with lfr_m 7 (h = 3) the first four
// slots of output frame 0 all hold source frame 0.
TEST(KaldiFbank, StackingRepeatsEdges) {
    const auto sig = test_signal(16000);
    // Both frontends skip normalization, so stacked slots can be compared with single frames for
    // exact equality.
    const KaldiFbankFrontend single(params(16, 400, 160, 1, 1, true, false));
    const KaldiFbankFrontend stacked(params(16, 400, 160, 7, 6, true, false));
    std::vector<float> frames, out;
    const int32_t T = single.compute(sig.data(), sig.size(), frames);
    const int32_t U = stacked.compute(sig.data(), sig.size(), out);
    ASSERT_EQ(T, 98);
    ASSERT_EQ(U, 17);
    // Slots 0 to 3 ask for source frames -3 to 0; the negative ones are clamped to 0.
    for (int32_t slot = 0; slot < 4; ++slot)
        for (int32_t b = 0; b < 16; ++b) EXPECT_EQ(out[static_cast<size_t>(slot * 16 + b)], frames[static_cast<size_t>(b)]);
    // Last output frame 16 reads source frames 93 ... 99, clamped to 97.
    const float* last = out.data() + 16 * 7 * 16;
    // Slot 4 is the real frame 97; slots 5 and 6 would be 98 and 99 and repeat it.
    for (int32_t slot = 4; slot < 7; ++slot)
        for (int32_t b = 0; b < 16; ++b) EXPECT_EQ(last[slot * 16 + b], frames[static_cast<size_t>(97 * 16 + b)]);
}

TEST(KaldiFbank, ConstantSignalSitsAtTheFloor) {
    // 0.25 is exact in binary and so is the mean of such samples, so removing the offset leaves
    // true zeros. The band energies are then zero and the log floor alone sets the output, which
    // permits an exact comparison.
    const std::vector<float> sig(4000, 0.25f);
    const KaldiFbankFrontend fe(params(20, 400, 160, 1, 1, true, false));
    std::vector<float> out;
    ASSERT_GT(fe.compute(sig.data(), sig.size(), out), 0);
    for (float v : out) ASSERT_EQ(v, std::log(1.1920929e-7f));
}

TEST(KaldiFbank, ValidationTable) {
    // Each row damages a valid set in one respect and lists a part of the message it must cause.
    // The row with lfr_m 0 also zeroes feat_dim so that the width still equals 80 x 0; with -7 the
    // width is wrong too, yet the range message is the one expected. A frame length of 2147483647
    // would need an FFT of 2^31 points, more than a 32-bit signed integer holds.
    struct Case { const char* what; std::function<void(KaldiFbankParams&)> mutate; const char* msg; };
    const Case cases[] = {
        {"width not bands x lfr_m", [](KaldiFbankParams& p) { p.feat_dim = 560 - 1; },
         "fbank: feat_dim = 559 does not equal n_mels x lfr_m = 80 x 7"},
        {"lfr_n 0", [](KaldiFbankParams& p) { p.lfr_n = 0; }, "lfr_n = 0 is out of range"},
        {"lfr_m 0", [](KaldiFbankParams& p) { p.lfr_m = 0; p.feat_dim = 0; }, "lfr_m = 0 is out of range"},
        {"lfr_m negative", [](KaldiFbankParams& p) { p.lfr_m = -7; }, "lfr_m = -7"},
        {"shift vector short", [](KaldiFbankParams& p) { p.cmvn_shift.pop_back(); },
         "cmvn_shift holds 559 values, expected feat_dim = 560"},
        {"scale vector long", [](KaldiFbankParams& p) { p.cmvn_scale.push_back(1.0f); },
         "cmvn_scale holds 561 values, expected feat_dim = 560"},
        {"frame length 0", [](KaldiFbankParams& p) { p.frame_length = 0; }, "frame_length = 0"},
        {"frame length past the FFT bound", [](KaldiFbankParams& p) { p.frame_length = 0x7fffffff; },
         "frame_length = 2147483647"},
        {"frame shift 0", [](KaldiFbankParams& p) { p.frame_shift = 0; }, "frame_shift = 0"},
        {"band count 0", [](KaldiFbankParams& p) { p.n_mels = 0; }, "n_mels = 0"},
        {"sample rate 0", [](KaldiFbankParams& p) { p.sample_rate = 0; }, "sample_rate = 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = params(80, 400, 160, 7, 6, true, true);
        c.mutate(p);
        orvel::test::LogCapture log;
        EXPECT_EQ(KaldiFbankFrontend::validate(p, "fbank"), ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // The constructor refuses the same sets by throwing, so a frontend cannot be built around
        // a skipped validate call.
        EXPECT_THROW(KaldiFbankFrontend{p}, std::invalid_argument);
    }
    // Without CMVN the vectors are not read, whatever they hold.
    auto p = params(80, 400, 160, 7, 6, true, false);
    p.cmvn_shift = {1.0f};
    EXPECT_EQ(KaldiFbankFrontend::validate(p, "fbank"), ORVEL_STATUS_OK);
    const KaldiFbankFrontend fe(std::move(p));
    const auto sig = test_signal(1000);
    std::vector<float> out;
    // 1000 samples make 1 + 600 / 160 = 4 frames, and a step of 6 turns those into one stacked
    // output.
    EXPECT_EQ(fe.compute(sig.data(), sig.size(), out), 1);
}

} // namespace
