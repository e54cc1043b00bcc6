/*
 * Checks the mel front end against windows, filterbanks and features that a Python script
 * computes, and also against itself, a plain DFT and tables of worked counts. The MelReference
 * tests share one signal and one temporary directory: suite set-up writes the signal and the case
 * list and runs the script once, and the comparisons then read its arrays by case name. The same
 * case table drives the sliding-window test, which needs no Python. The remaining tests cover
 * frame counts, refusals, validation and window placement. An environment variable read before the
 * first test switches the vector kernels off, so the whole set can run on the scalar code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/frame_lanes.h"
#include "frontend/mel.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::MelConfig;
using orvel::MelFrontend;

// Tones, a chirp, noise and a stretch of silence: energy in every band and
// frames that straddle silence.
std::vector<float> test_signal(size_t n) {
    // The fixed seed makes a shorter signal the exact prefix of a longer one within a build, so
    // tests with different lengths still work on the same samples.
    std::mt19937 rng(1234);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The second term's phase is (200 + 3000t)t, so its momentary frequency is 200 + 6000t Hz:
        // 200 Hz at the start and 8000 Hz, half the sample rate, at 1.3 s, where the 20800-sample
        // reference signal ends.
        double v = 0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.1 * std::sin(2 * M_PI * (200.0 + 3000.0 * t) * t);
        v += noise(rng);
        // The noise is drawn before the silence overwrites it, so the samples after the gap don't
        // depend on where the gap lies. The 1600 zeros are ten hops of 160, long enough for some
        // 400-sample frames to be wholly silent and reach the log floor.
        if (i >= 8000 && i < 9600) v = 0.0;
        x[i] = static_cast<float>(v);
    }
    return x;
}

// One configuration for both sides of a comparison: config() hands it to the C++ front end and
// json_case() to the reference script. A field added here has to go into both, or the two sides
// compute different things. ref_short stays out of both, since it only adjusts the expected frame
// count.
struct RefCase {
    const char* name;
    int32_t n_fft, win_length, hop_length, n_mels;
    float pre_emphasis, f_min, f_max;
    const char* pad_mode;
    const char* window;
    const char* normalize;
    float global_log_mel_max, log_floor;
    // The reference yields this many fewer frames (torch.stft drops the frame
    // an odd n_fft centres past the end).
    int32_t ref_short;

    // The sample rate is left at MelConfig's default, while json_case() writes 16000, so the
    // comparison relies on the two being equal.
    MelConfig config() const {
        MelConfig c;
        c.n_fft = n_fft;
        c.win_length = win_length;
        c.hop_length = hop_length;
        c.n_mels = n_mels;
        c.pre_emphasis = pre_emphasis;
        c.f_min = f_min;
        c.f_max = f_max;
        c.pad_mode = pad_mode;
        c.window = window;
        c.normalize = normalize;
        c.global_log_mel_max = global_log_mel_max;
        c.log_floor = log_floor;
        return c;
    }
};

// Power-of-two lengths take the platform path, the others the table path.
const RefCase kRefCases[] = {
    {"whisper", 400, 400, 160, 80, 0.0f, 0.0f, 8000.0f, "reflect", "hann_periodic", "per_utterance", 1.5f, 0.0f, 0},
    {"whisper_global", 400, 400, 160, 80, 0.0f, 0.0f, 8000.0f, "reflect", "hann_periodic", "global", 1.5f, 0.0f, 0},
    {"parakeet", 512, 400, 160, 80, 0.97f, 0.0f, 8000.0f, "constant", "hann_symmetric", "per_feature", 1.5f, 0.0f, 0},
    {"defaults_128", 512, 400, 160, 128, 0.97f, 0.0f, 8000.0f, "reflect", "hann_symmetric", "per_feature", 1.5f, 0.0f, 0},
    {"pow2_log10", 512, 512, 160, 80, 0.0f, 0.0f, 8000.0f, "reflect", "hann_periodic", "per_utterance", 1.5f, 0.0f, 0},
    {"pow2_nopad_floor", 256, 200, 100, 40, 0.97f, 50.0f, 7000.0f, "none", "hann_symmetric", "none", 1.5f, 1e-5f, 0},
    {"table_short_window", 400, 300, 160, 64, 0.97f, 20.0f, 7600.0f, "constant", "hann_symmetric", "none", 1.5f, 0.0f, 0},
    {"table_nopad_feature", 600, 480, 240, 96, 0.0f, 0.0f, 8000.0f, "none", "hann_periodic", "per_feature", 1.5f, 0.0f, 0},
    {"odd_fft", 401, 401, 160, 64, 0.0f, 0.0f, 8000.0f, "reflect", "hann_periodic", "none", 1.5f, 0.0f, 1},
};

std::string json_case(const RefCase& c) {
    // snprintf cuts off what does not fit, and a cut entry would make the whole case list invalid
    // JSON, so longer names or more fields need a larger buffer.
    char buf[512];
    // Nine significant digits are enough to bring any float back exactly, so the script sees the
    // same 0.97f or 1e-5f as the C++ side.
    std::snprintf(buf, sizeof buf,
                  "{\"name\":\"%s\",\"sample_rate\":16000,\"n_fft\":%d,\"win_length\":%d,\"hop_length\":%d,"
                  "\"n_mels\":%d,\"pre_emphasis\":%.9g,\"f_min\":%.9g,\"f_max\":%.9g,\"pad_mode\":\"%s\","
                  "\"window\":\"%s\",\"normalize\":\"%s\",\"global_log_mel_max\":%.9g,\"log_floor\":%.9g}",
                  c.name, c.n_fft, c.win_length, c.hop_length, c.n_mels, c.pre_emphasis, c.f_min, c.f_max,
                  c.pad_mode, c.window, c.normalize, c.global_log_mel_max, c.log_floor);
    return buf;
}

// The members are static because the script's run is shared by the whole suite. The tests only
// read them, so their order does not matter.
class MelReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held by pointer so that the directory lives from suite set-up to tear-down and is not
        // left to static destruction.
        dir_ = new orvel::test::TempDir();
        // With a hop of 160 this is 130 hops, so the centred cases count 20800 / 160 + 1 = 131
        // frames.
        signal_ = test_signal(20800); // a whole number of hops: the centred last frame is a full extra frame
        ASSERT_TRUE(orvel::test::write_npy(*dir_ / "signal.npy", signal_.data(), {static_cast<int64_t>(signal_.size())}));
        std::string json = "[";
        // The string starts as a lone bracket, so a size above 1 means an entry is already there
        // and a comma is due.
        for (const auto& c : kRefCases) json += (json.size() > 1 ? "," : "") + json_case(c);
        json += "]";
        ASSERT_TRUE(orvel::test::write_file(*dir_ / "cases.json", json));
        std::string out;
        // Both input files must be in place before this call. The script's output is captured and
        // shown only if it exits with a nonzero status.
        ASSERT_EQ(orvel::test::run_python("frontend/ref_mel.py", {dir_->path().string()}, &out), 0) << out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // ASSERT macros need a function returning void, so a failed read is only recorded here and the
    // test goes on. Callers therefore check the size or shape before they index the result.
    static std::vector<float> load(const std::string& file, std::vector<int64_t>& shape) {
        std::vector<float> v;
        EXPECT_TRUE(orvel::test::read_npy(*dir_ / file, v, shape)) << file;
        return v;
    }
    static orvel::test::TempDir* dir_;
    static std::vector<float> signal_;
};

orvel::test::TempDir* MelReference::dir_ = nullptr;
std::vector<float> MelReference::signal_;

TEST_F(MelReference, WindowAndFilterbankMatchTorch) {
    for (const auto& c : kRefCases) {
        SCOPED_TRACE(c.name);
        const MelFrontend fe(c.config());
        std::vector<int64_t> shape;
        const auto win = load(std::string(c.name) + ".window.npy", shape);
        // The window is stored at the full n_fft length with zeros around it, not at win_length,
        // so the reference file must be padded in the same way.
        ASSERT_EQ(win.size(), fe.window.size());
        for (size_t i = 0; i < win.size(); ++i) ASSERT_NEAR(fe.window[i], win[i], 1e-6) << "window[" << i << "]";
        const auto fb = load(std::string(c.name) + ".fb.npy", shape);
        // A real transform has n_fft / 2 + 1 distinct bins: 257 for 512, and 201 for both 400 and
        // 401. The filterbank is stored band by band, with one row of bins for each band.
        ASSERT_EQ(shape, (std::vector<int64_t>{c.n_mels, c.n_fft / 2 + 1}));
        ASSERT_EQ(fb.size(), fe.filterbank.size());
        // The tolerance is scaled by the largest reference weight, so it keeps its meaning
        // whatever the filters' normalisation makes of their size.
        float peak = 0.0f;
        for (float v : fb) peak = std::max(peak, v);
        for (size_t i = 0; i < fb.size(); ++i) ASSERT_NEAR(fe.filterbank[i], fb[i], 1e-5 * peak) << "fb[" << i << "]";
        // n & (n - 1) is zero only for powers of two: 512 & 511 = 0, so no table is expected,
        // while 400 & 399 = 384 calls for one entry per point.
        EXPECT_EQ(fe.cos_table.size(), (c.n_fft & (c.n_fft - 1)) == 0 ? 0u : static_cast<size_t>(c.n_fft));
    }
}

TEST_F(MelReference, FeaturesMatchTorch) {
    for (const auto& c : kRefCases) {
        SCOPED_TRACE(c.name);
        const MelFrontend fe(c.config());
        std::vector<float> out;
        int32_t n_mels = 0, n_frames = 0;
        ASSERT_EQ(fe.compute(signal_.data(), signal_.size(), out, n_mels, n_frames, 4), 0);
        // These two normalisations leave out the last frame, so a whisper case gives 130 frames
        // where n_frames_for() says 131. The other modes keep them all.
        const bool drops_last = std::string(c.normalize) == "per_utterance" || std::string(c.normalize) == "global";
        EXPECT_EQ(n_frames, fe.n_frames_for(signal_.size()) - (drops_last ? 1 : 0));
        ASSERT_EQ(n_mels, c.n_mels);
        ASSERT_EQ(out.size(), static_cast<size_t>(n_mels) * n_frames);

        std::vector<int64_t> shape;
        const auto ref = load(std::string(c.name) + ".feat.npy", shape);
        // For odd_fft the front end gives 131 frames and the reference 130, so this shape is one
        // frame short of the output's.
        ASSERT_EQ(shape, (std::vector<int64_t>{n_mels, n_frames - c.ref_short}));
        // Both arrays are band-major, but their row lengths can differ. Band m starts at m * rf in
        // the reference and at m * n_frames in the output, and using one stride for both would
        // shift every band after the first.
        const int64_t rf = shape[1];
        double worst = 0.0;
        for (int32_t m = 0; m < n_mels; ++m)
            for (int64_t t = 0; t < rf; ++t) {
                // Relative where the log values are large (bands near silence).
                const double r = ref[m * rf + t];
                const double d = std::fabs(out[static_cast<size_t>(m) * n_frames + t] - r);
                // The error is absolute while the reference is within 1 of zero and relative
                // beyond that: a difference of 0.0005 at -10 counts as 0.00005 and passes, but at
                // 0.5 it counts in full and fails.
                worst = std::max(worst, d / std::max(1.0, std::fabs(r)));
            }
        EXPECT_LT(worst, 1e-4);
        // Frames past the reference's (odd n_fft) lie in the zeroed tail.
        for (int32_t m = 0; m < n_mels; ++m)
            for (int64_t t = rf; t < n_frames; ++t) EXPECT_EQ(out[static_cast<size_t>(m) * n_frames + t], 0.0f);
    }
}

// The same input gives bit-identical features whatever the worker count.
TEST_F(MelReference, ThreadCountDoesNotChangeFeatures) {
    for (const auto& c : kRefCases) {
        SCOPED_TRACE(c.name);
        const MelFrontend fe(c.config());
        std::vector<float> base;
        int32_t nm = 0, nf = 0;
        ASSERT_EQ(fe.compute(signal_.data(), signal_.size(), base, nm, nf, 1), 0);
        // 3 and 8 split the frames unevenly in most cases, 0 is the lower edge, and 1000 is more
        // workers than any case has frames; the largest count is (20800 - 200) / 100 + 1 = 207.
        for (int32_t threads : {3, 8, 0, 1000}) {
            std::vector<float> out;
            int32_t m2 = 0, f2 = 0;
            ASSERT_EQ(fe.compute(signal_.data(), signal_.size(), out, m2, f2, threads), 0);
            EXPECT_EQ(f2, nf);
            // No tolerance is allowed: a sum whose order depended on how the frames were shared
            // out would differ in its last bits and fail here.
            EXPECT_TRUE(out == base) << threads << " threads";
        }
    }
}

// Windows sliding over one signal as a stream's windows do (growing from the
// start, sliding by whole hops, repeated, shrinking, of a length that is no
// whole number of hops, after a refusal), against windows the cache cannot
// serve (moved by part of a hop, moved back, after a clear, past the
// cached one): every window's features equal compute() of its samples
// alone, bit for bit, on every path; where the frames can be copied, most of
// a well-aligned window is.
TEST(MelWindows, CachedWindowsEqualTheirOwnComputation) {
    for (const auto& c : kRefCases) {
        SCOPED_TRACE(c.name);
        const MelFrontend fe(c.config());
        const int64_t H = c.hop_length;
        // The furthest step starts at hop 200 and is 64 hops long, so it ends at hop 264, inside
        // the 270.
        const std::vector<float> sig = test_signal(static_cast<size_t>(270 * H));
        struct Step {
            const char* what;
            int64_t origin, n;
            // Whether the cache left by the earlier steps should supply frames. It is only a
            // demand for configurations whose frames can be copied; in the others no step may
            // reuse anything.
            bool reuse;
            bool clear_first;
        } steps[] = {
            {"first window", 0, 48 * H, false, false},
            {"growing from the start", 0, 64 * H, true, false},
            {"slid by 16 hops", 16 * H, 64 * H, true, false},
            {"slid again", 32 * H, 64 * H, true, false},
            {"the same window", 32 * H, 64 * H, true, false},
            {"length no whole number of hops", 40 * H, 64 * H + 77, true, false},
            {"after the odd length", 48 * H, 64 * H, true, false},
            {"moved by part of a hop", 48 * H + 7, 64 * H, false, false},
            {"shorter, aligned with the last", 56 * H + 7, 40 * H, true, false},
            {"moved back", 20 * H, 64 * H, false, false},
            {"refused: shorter than a hop", 30 * H, 10, false, false},
            {"after the refusal", 28 * H, 64 * H, true, false},
            {"after a clear", 36 * H, 64 * H, false, true},
            {"past the cached window", 200 * H, 64 * H, false, false},
        };
        // One cache runs through all the steps, so each expectation depends on the steps before it
        // and reordering them changes the answers. "After the refusal" can reuse frames only
        // because the refused window at hop 30 leaves the cached one from hop 20 in place: 28 - 20
        // is a whole 8 hops. Alignment is judged between windows and not from sample 0, so 56 * H
        // + 7 fits after 48 * H + 7.
        orvel::MelWindowCache cache;
        for (const Step& st : steps) {
            SCOPED_TRACE(st.what);
            if (st.clear_first) cache.clear();
            const float* pcm = sig.data() + st.origin;
            std::vector<float> want, got;
            // The -1 start values are no possible counts, so they show whether a refused call
            // touched them.
            int32_t wm = 0, wf = 0, gm = -1, gf = -1;
            // The expected result comes from one worker and the cached one from three, so the
            // comparison covers the split into workers as well.
            const int32_t ws = fe.compute(pcm, static_cast<uint64_t>(st.n), want, wm, wf, 1);
            const int32_t gs = fe.compute_window(pcm, static_cast<uint64_t>(st.n), st.origin, cache, got, gm, gf, 3);
            ASSERT_EQ(gs, ws);
            if (ws != 0) {
                EXPECT_TRUE(got.empty());
                EXPECT_EQ(gf, -1) << "a refusal writes nothing";
                continue;
            }
            ASSERT_EQ(gm, wm);
            ASSERT_EQ(gf, wf);
            ASSERT_EQ(got.size(), want.size());
            // The size itself stands for "no difference" and also ends the loop at the first
            // mismatch. Comparing bytes tells 0 from -0, which == would not.
            size_t first_diff = got.size();
            for (size_t i = 0; i < got.size() && first_diff == got.size(); ++i)
                if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) first_diff = i;
            // The index is band-major, so with 65 frames index 200 is band 3, frame 5.
            EXPECT_EQ(first_diff, got.size()) << "first difference at band " << first_diff / static_cast<size_t>(wf)
                                              << ", frame " << first_diff % static_cast<size_t>(wf);
            // This counts frames before normalisation drops one, so it can be one more than wf.
            const int32_t F = fe.n_frames_for(static_cast<uint64_t>(st.n));
            if (st.reuse && fe.frames_are_local())
                EXPECT_GT(cache.reused, F / 2);
            else
                EXPECT_EQ(cache.reused, 0);
        }
    }
}

// A plain DFT in long double against the table FFT, including sub-lengths of
// a longer table and lengths made only of odd factors.
TEST(MixedRadixFft, MatchesPlainDft) {
    // The table may be longer than the transform as long as n divides it: the roots of unity for
    // 25 are every 16th entry of a 400-entry table, and those for 50 every 8th.
    struct Case { int32_t n, table_len; };
    const Case cases[] = {{1, 1}, {2, 2}, {7, 7}, {12, 12}, {25, 400}, {50, 400}, {400, 400},
                          {401, 401}, {512, 512}, {600, 600}, {96, 96}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<float> cos_t(static_cast<size_t>(c.table_len)), sin_t(cos_t.size());
        for (int32_t i = 0; i < c.table_len; ++i) {
            cos_t[static_cast<size_t>(i)] = static_cast<float>(std::cos(2 * M_PI * i / c.table_len));
            sin_t[static_cast<size_t>(i)] = static_cast<float>(std::sin(2 * M_PI * i / c.table_len));
        }
        // Both buffers are larger than the data checked: x has room for 2n floats though only n
        // real samples go in, and out has 8n though the result is the first 2n, real and imaginary
        // parts interleaved.
        std::vector<float> x(2 * static_cast<size_t>(c.n)), out(8 * static_cast<size_t>(c.n));
        for (int32_t i = 0; i < c.n; ++i) x[static_cast<size_t>(i)] = u(rng);
        // The transform gets x through a writable pointer, so the reference sum works from a copy
        // taken beforehand.
        const std::vector<float> orig(x.begin(), x.begin() + c.n);
        orvel::mixed_radix_fft_f32(x.data(), c.n, cos_t.data(), sin_t.data(), c.table_len, out.data());
        // The tolerance grows with the length because the sums do: 2e-6 for one point and 8e-4 for
        // 400.
        const double tol = 2e-6 * c.n;
        // All n bins are checked, not just the n / 2 + 1 that a real input needs, so the mirrored
        // upper half must be right too.
        for (int32_t k = 0; k < c.n; ++k) {
            std::complex<long double> acc = 0;
            for (int32_t j = 0; j < c.n; ++j)
                acc += static_cast<long double>(orig[static_cast<size_t>(j)]) *
                       std::polar(1.0L, -2.0L * static_cast<long double>(M_PI) * j * k / c.n);
            ASSERT_NEAR(out[2 * static_cast<size_t>(k)], static_cast<double>(acc.real()), tol) << "re " << k;
            ASSERT_NEAR(out[2 * static_cast<size_t>(k) + 1], static_cast<double>(acc.imag()), tol) << "im " << k;
        }
    }
}

TEST(MelFrontend, FramesFor) {
    struct Case { const char* pad; int32_t win, hop; uint64_t n; int32_t want; };
    // With padding the count is n / hop + 1, so 159 samples still give 1 and even 0 samples do;
    // compute() applies its own minimum length on top. Without padding it is (n - win) / hop + 1,
    // or 0 below one window: 559 gives 159 / 160 + 1 = 1 and 560 gives 2. The window length
    // decides here, since n_fft keeps its default throughout.
    const Case cases[] = {
        {"reflect", 400, 160, 16000, 101}, {"constant", 400, 160, 16000, 101}, {"reflect", 400, 160, 159, 1},
        {"reflect", 400, 160, 0, 1},       {"none", 400, 160, 16000, 98},      {"none", 400, 160, 399, 0},
        {"none", 400, 160, 400, 1},        {"none", 400, 160, 559, 1},         {"none", 400, 160, 560, 2},
        {"reflect", 400, 1, 7, 8},
    };
    for (const auto& c : cases) {
        MelConfig cfg;
        cfg.pad_mode = c.pad;
        cfg.win_length = c.win;
        cfg.hop_length = c.hop;
        EXPECT_EQ(MelFrontend(cfg).n_frames_for(c.n), c.want) << c.pad << " n=" << c.n;
    }
}

// Too short or absent input is refused with 1 and leaves the caller's output
// and counts as they were.
TEST(MelFrontend, ShortInputRefusals) {
    struct Case { const char* what; const char* pad; const char* norm; int32_t n_fft, win; uint64_t n; int32_t want, frames; };
    // The lengths sit on both sides of each limit. Reflecting 256 samples without repeating the
    // edge reads as far as sample 256, so 256 samples are refused and 257 are enough. Where the
    // last frame is dropped, 400 samples make one frame and leave none, which is refused, while
    // 560 make two and leave one.
    const Case cases[] = {
        {"fewer samples than a hop", "constant", "per_feature", 512, 400, 159, 1, 0},
        {"one hop, constant", "constant", "per_feature", 512, 400, 160, 0, 2},
        {"reflect needs more than n_fft/2", "reflect", "per_feature", 512, 400, 256, 1, 0},
        {"reflect just enough", "reflect", "per_feature", 512, 400, 257, 0, 2},
        {"constant at n_fft/2", "constant", "per_feature", 512, 400, 256, 0, 2},
        {"no padding, short of a window", "none", "per_feature", 512, 400, 399, 1, 0},
        {"no padding, one window", "none", "per_feature", 512, 400, 400, 0, 1},
        {"per_utterance of one frame", "none", "per_utterance", 400, 400, 400, 1, 0},
        {"per_utterance of two frames", "none", "per_utterance", 400, 400, 560, 0, 1},
        {"global of one frame", "none", "global", 512, 400, 500, 1, 0},
        {"table path reflect", "reflect", "none", 400, 400, 200, 1, 0},
        {"table path reflect enough", "reflect", "none", 400, 400, 201, 0, 2},
    };
    const auto sig = test_signal(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MelConfig cfg;
        cfg.pad_mode = c.pad;
        cfg.normalize = c.norm;
        cfg.n_fft = c.n_fft;
        cfg.win_length = c.win;
        const MelFrontend fe(cfg);
        // Recognisable start values, so that a refusal which clears or resizes the output or
        // writes a count is noticed.
        std::vector<float> out = {42.0f};
        int32_t nm = -7, nf = -7;
        EXPECT_EQ(fe.compute(sig.data(), c.n, out, nm, nf, 2), c.want);
        if (c.want != 0) {
            EXPECT_EQ(out, std::vector<float>{42.0f});
            EXPECT_EQ(nm, -7);
            EXPECT_EQ(nf, -7);
        } else {
            EXPECT_EQ(nf, c.frames);
            EXPECT_EQ(out.size(), static_cast<size_t>(cfg.n_mels) * static_cast<size_t>(c.frames));
            // "No padding, one window" normalises each band over a single frame, where a spread
            // taken from one value could easily turn into NaN.
            for (float v : out) EXPECT_TRUE(std::isfinite(v));
        }
    }
    // The braces keep this a variable; with parentheses around MelConfig() it would be parsed as a
    // function declaration.
    const MelFrontend fe{MelConfig{}};
    std::vector<float> out;
    int32_t nm = 0, nf = 0;
    EXPECT_EQ(fe.compute(nullptr, 16000, out, nm, nf, 1), 1);
}

// Sizes come from model files: every value that would overrun a table,
// recurse without end or divide by zero is refused with 4 and a message
// naming it, and the constructor will not build from it.
TEST(MelFrontend, ValidationTable) {
    struct Case { const char* what; std::function<void(MelConfig&)> mutate; const char* msg; };
    // Each case starts from a valid default, so the expected message can only come from the values
    // it changes. The override is one bin per band short: 128 x 256 = 32768 values against 128 x
    // (512 / 2 + 1) = 32896. NaN has its own case because every ordering comparison with it is
    // false, so a plain test for f_min >= f_max would let it pass.
    const Case cases[] = {
        {"n_fft 0", [](MelConfig& c) { c.n_fft = 0; }, "mel: n_fft = 0 is out of range"},
        {"n_fft negative", [](MelConfig& c) { c.n_fft = -512; }, "n_fft = -512"},
        {"n_fft huge", [](MelConfig& c) { c.n_fft = 1 << 30; c.win_length = 400; }, "n_fft = 1073741824"},
        {"window longer than n_fft", [](MelConfig& c) { c.win_length = 600; }, "win_length = 600 is out of range [1, 512]"},
        {"window 0", [](MelConfig& c) { c.win_length = 0; }, "win_length = 0"},
        {"hop 0", [](MelConfig& c) { c.hop_length = 0; }, "hop_length = 0"},
        {"hop negative", [](MelConfig& c) { c.hop_length = -160; }, "hop_length = -160"},
        {"band count negative", [](MelConfig& c) { c.n_mels = -1; }, "n_mels = -1"},
        {"band count 0", [](MelConfig& c) { c.n_mels = 0; }, "n_mels = 0"},
        {"sample rate 0", [](MelConfig& c) { c.sample_rate = 0; }, "sample_rate = 0"},
        {"override of the wrong size", [](MelConfig& c) { c.filterbank_override.assign(128 * 256, 0.1f); },
         "filterbank_override holds 32768 values, expected n_mels x n_bins = 128 x 257"},
        {"empty band", [](MelConfig& c) { c.f_min = 8000.0f; }, "f_min = 8000, f_max = 8000"},
        {"inverted band", [](MelConfig& c) { c.f_min = 100.0f; c.f_max = 50.0f; }, "f_min = 100, f_max = 50"},
        {"NaN band edge", [](MelConfig& c) { c.f_max = std::nanf(""); }, "f_max = nan"},
        {"negative band edge", [](MelConfig& c) { c.f_min = -1.0f; }, "f_min = -1"},
        {"infinite pre-emphasis", [](MelConfig& c) { c.pre_emphasis = INFINITY; }, "pre_emphasis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MelConfig cfg;
        c.mutate(cfg);
        // A fresh capture for each case, made before validate() runs, so a message logged for an
        // earlier case cannot satisfy this one.
        orvel::test::LogCapture log;
        EXPECT_EQ(MelFrontend::validate(cfg, "mel"), ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // Code that skips validate() is stopped as well, because the constructor throws for the
        // same configurations.
        EXPECT_THROW(MelFrontend{cfg}, std::invalid_argument);
    }
    // What the families legitimately build.
    MelConfig ok;
    EXPECT_EQ(MelFrontend::validate(ok, "mel"), ORVEL_STATUS_OK);
    ok.filterbank_override.assign(128 * 257, 0.0f);
    // Equal edges are refused in the "empty band" case above; they pass here because the override
    // replaces the filters they would shape.
    ok.f_min = ok.f_max = 0.0f; // not used with an override
    EXPECT_EQ(MelFrontend::validate(ok, "mel"), ORVEL_STATUS_OK);
    MelConfig one;
    // 1 is the smallest length accepted for all three, next to the zeros refused above.
    one.n_fft = one.win_length = one.hop_length = 1;
    EXPECT_EQ(MelFrontend::validate(one, "mel"), ORVEL_STATUS_OK);
}

TEST(MelFrontend, WindowPlacementAndOverride) {
    MelConfig c; // n_fft 512, window 400, symmetric
    const MelFrontend sym(c);
    // The 400-point window is centred in 512, so it starts at (512 - 400) / 2 = 56 and its last
    // point is 455.
    for (int i = 0; i < 56; ++i) ASSERT_EQ(sym.window[static_cast<size_t>(i)], 0.0) << i;
    for (int i = 456; i < 512; ++i) ASSERT_EQ(sym.window[static_cast<size_t>(i)], 0.0) << i;
    EXPECT_EQ(sym.window[56], 0.0);
    // A symmetric Hann window returns to zero at its last point, apart from rounding in the
    // cosine. A periodic one would still be about 6e-5 there, so this tells the two apart.
    EXPECT_NEAR(sym.window[455], 0.0, 1e-15);

    struct Case { const char* pad; size_t len; size_t offset; size_t count; };
    // With padding the offset comes from win_length and not from the override's own length: 100
    // values start at 56, not at (512 - 100) / 2 = 206.
    const Case cases[] = {
        {"reflect", 100, 56, 100}, // shorter than the window: only its own length
        {"reflect", 600, 56, 400}, // longer: cut to win_length
        {"none", 100, 0, 100},     // no padding: from offset 0
    };
    for (const auto& k : cases) {
        MelConfig o;
        o.pad_mode = k.pad;
        // A ramp from 1 makes each value give its own position and keeps the first one distinct
        // from the zero padding, so a shift by one sample shows.
        for (size_t i = 0; i < k.len; ++i) o.window_override.push_back(1.0f + static_cast<float>(i));
        const MelFrontend fe(o);
        for (size_t i = 0; i < fe.window.size(); ++i) {
            const bool inside = i >= k.offset && i < k.offset + k.count;
            ASSERT_EQ(fe.window[i], inside ? 1.0 + static_cast<double>(i - k.offset) : 0.0) << k.pad << " " << i;
        }
    }

    // A one-sample symmetric window is the single value 1.
    MelConfig one;
    // The offset is (4 - 1) / 2 = 1. The symmetric formula divides by win_length - 1, which is 0
    // here, so this length needs separate handling.
    one.n_fft = 4;
    one.win_length = 1;
    EXPECT_EQ(MelFrontend(one).window, (std::vector<double>{0.0, 1.0, 0.0, 0.0}));
}

// An odd n_fft with centre padding: every frame, the last one included, is
// computed from samples inside the padded signal (the sanitizer build checks
// the reads), and the table path handles the length.
TEST(MelFrontend, OddFftLastFrame) {
    for (const char* pad : {"reflect", "constant"}) {
        MelConfig c;
        c.n_fft = 401;
        c.win_length = 401;
        c.pad_mode = pad;
        c.normalize = "per_feature";
        const MelFrontend fe(c);
        const auto sig = test_signal(1600);
        std::vector<float> out;
        int32_t nm = 0, nf = 0;
        ASSERT_EQ(fe.compute(sig.data(), sig.size(), out, nm, nf, 3), 0);
        // 1600 / 160 + 1 = 11. Padding by 401 / 2 = 200 on each side gives 2000 samples, but a
        // full eleventh frame from 1600 would end at 2001, one sample too far.
        EXPECT_EQ(nf, 11);
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << pad;
    }
}

// The same cases run a second time (CTest entry frontend_mel_scalar) on the
// scalar code that CPUs without the vector kernels take, so that path stays
// checked against the references on any machine.
class ScalarPathEnvironment : public ::testing::Environment {
public:
    // Google Test runs this before any suite is set up, so the choice of code path is made before
    // the first front end exists. The object is registered during static initialisation, and the
    // framework then owns and deletes it.
    void SetUp() override {
        // Only the variable's presence counts, so even an empty value switches to the scalar code.
        if (std::getenv("ORVEL_TEST_SCALAR_MEL") != nullptr) orvel::lanes::disable_for_testing(true);
    }
};
::testing::Environment* const scalar_env = ::testing::AddGlobalTestEnvironment(new ScalarPathEnvironment);

TEST(MelPaths, ScalarRunReallyTakesTheScalarCode) {
    // Without this check a switch that had stopped working would let the scalar run pass on the
    // vector kernels. In a normal run nothing is asserted, since the kernels' presence depends on
    // the CPU.
    if (std::getenv("ORVEL_TEST_SCALAR_MEL") != nullptr) {
        EXPECT_FALSE(orvel::lanes::available());
    }
}

} // namespace
