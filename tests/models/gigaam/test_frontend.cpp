// The GigaAM front-end: its FFT against a plain DFT, its features against a
// numpy reference over the model's own window and filterbank (through the
// tensor dumps), frame counts and the clamps of the log.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "gigaam_fixture.h"
#include "models/gigaam/frontend.h"
#include "models/gigaam/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::gigaam::GigaamModel;
using orvel::test::FixtureSpec;
using orvel::test::GigaamGeometry;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// Keeps the fixture, its directory and the loaded model together. The model is freed in the
// destructor body, before the directory member is destroyed.
struct Loaded {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    ~Loaded() { orvel_model_free(model); }
    GigaamModel& gm() { return *static_cast<GigaamModel*>(model); }
};

// Builds, writes and loads a fixture. The optional mutate hook edits the spec before it is
// written, so the change reaches the model through the file, as a real model's tables would. Being
// a plain function pointer, it accepts only lambdas without captures.
void load_into(Loaded& l, const GigaamGeometry& g, void (*mutate)(FixtureSpec&) = nullptr) {
    l.spec = orvel::test::make_gigaam_fixture(g);
    if (mutate != nullptr) mutate(l.spec);
    ASSERT_TRUE(l.spec.write(l.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model), ORVEL_STATUS_OK) << log.joined();
}

// A voiced-like signal: a few harmonics under an envelope, plus noise.
std::vector<float> speech_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(6.283185307179586 * 3.0 * t);
        double v = 0.0;
        for (int h = 1; h <= 5; ++h) v += std::sin(6.283185307179586 * 140.0 * h * t) / h;
        x[i] = static_cast<float>(0.3 * env * v) + noise(rng);
    }
    return x;
}

// The sizes cover the trivial transform, pure powers of two (2, 512), a pure power of five (25)
// and mixtures of both (400 = 16 * 25, 320 = 64 * 5).
TEST(GigaamFrontend, FftMatchesPlainDft) {
    for (int n : {1, 2, 25, 400, 512, 320}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(static_cast<uint32_t>(n));
        std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
        // The real samples take the first n floats of io, which is sized 2n. The result is read as
        // interleaved real and imaginary parts from the first 2n floats of out, which is sized 8n.
        std::vector<float> io(2 * static_cast<size_t>(n)), out(8 * static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) io[static_cast<size_t>(j)] = uni(rng);
        // Saved beforehand because the FFT receives io as a mutable buffer; the reference sum must
        // use the original samples.
        const std::vector<float> x(io.begin(), io.begin() + n);
        orvel::gigaam::mixed_radix_fft(io.data(), n, out.data());
        double worst = 0.0;
        for (int k = 0; k < n; ++k) {
            std::complex<double> s = 0.0;
            for (int j = 0; j < n; ++j)
                s += static_cast<double>(x[static_cast<size_t>(j)]) *
                     std::polar(1.0, -6.283185307179586 * static_cast<double>(k) * j / n);
            worst = std::max(worst, std::abs(s - std::complex<double>(out[2 * static_cast<size_t>(k)],
                                                                      out[2 * static_cast<size_t>(k) + 1])));
        }
        // The bound on the worst bin grows with the square root of the length: 1e-4 for n = 1,
        // 2e-3 for n = 400.
        EXPECT_LT(worst, 1e-4 * std::sqrt(static_cast<double>(n))) << "n = " << n;
    }
}

TEST(GigaamFrontend, MatchesNumpyReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    for (int n_fft : {400, 512}) {
        SCOPED_TRACE(n_fft);
        GigaamGeometry g;
        g.n_fft = n_fft;
        Loaded l;
        load_into(l, g);
        const std::vector<float> pcm = speech_like(16000, 7);
        std::vector<float> mel;
        int T = 0;
        ASSERT_EQ(l.gm().frontend.compute(pcm.data(), static_cast<int64_t>(pcm.size()), mel, T), ORVEL_STATUS_OK);
        // One second gives (16000 - 400) / 160 + 1 = 98 frames with integer division. The count is
        // the same for both FFT sizes because it follows the window and hop; a 512-sample window
        // would give 97.
        EXPECT_EQ(T, 98);
        EXPECT_EQ(l.gm().frontend.n_frames_for(16000), 98);
        ASSERT_EQ(mel.size(), static_cast<size_t>(g.num_mels) * 98);
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "pcm.npy", pcm.data(), {16000}));
        const std::string name = "frontend." + std::to_string(n_fft);
        const int64_t shape[2] = {g.num_mels, T};
        // The features are stored band by band, so the dump's shape is bands first, then frames.
        orvel::debug::dump_host_f32(name.c_str(), mel.data(), static_cast<int64_t>(mel.size()), shape, 2);
        std::string out;
        EXPECT_EQ(orvel::test::run_python("models/gigaam/frontend_ref.py",
                                          {l.dir.path().string(), orvel::debug::dump_dir(), name,
                                           "n_fft=" + std::to_string(n_fft), "hop=160", "tol=1e-4"},
                                          &out),
                  0)
            << out;
        std::printf("%s", out.c_str());

        // Five seconds are several chunks of frames: every thread count gives
        // the one-thread bits.
        const std::vector<float> longer = speech_like(80000, 8);
        // 80000 samples make (80000 - 400) / 160 + 1 = 498 frames. The one-thread result is the
        // baseline for the other thread counts.
        std::vector<float> one, many;
        int T1 = 0, Tn = 0;
        ASSERT_EQ(l.gm().frontend.compute(longer.data(), 80000, one, T1, 1), ORVEL_STATUS_OK);
        for (int threads : {2, 3, 8, 0}) {
            SCOPED_TRACE(threads);
            ASSERT_EQ(l.gm().frontend.compute(longer.data(), 80000, many, Tn, threads), ORVEL_STATUS_OK);
            ASSERT_EQ(Tn, T1);
            // Compares bytes, not values within a tolerance: how the frames are shared among
            // threads must not change a single bit.
            EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
        }
    }
}

TEST(GigaamFrontend, FrameCountsAndClamps) {
    Loaded l;
    load_into(l, GigaamGeometry{});
    const orvel::gigaam::GigaamMelFrontend& fe = l.gm().frontend;
    const int W = fe.win_length;
    std::vector<float> pcm = speech_like(2000, 3);
    // Arbitrary marker values, so that a write to either output by a refused call would be
    // noticed.
    std::vector<float> out = {42.0f};
    int T = -5;
    // one sample short of a window: refused, nothing written
    EXPECT_EQ(fe.compute(pcm.data(), W - 1, out, T), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, std::vector<float>{42.0f});
    EXPECT_EQ(T, -5);
    EXPECT_EQ(fe.n_frames_for(W - 1), 0);
    // A null pointer is refused even though the length given is enough for a frame.
    EXPECT_EQ(fe.compute(nullptr, W, out, T), ORVEL_STATUS_INVALID_ARGUMENT);
    // exactly one window: one frame
    ASSERT_EQ(fe.compute(pcm.data(), W, out, T), ORVEL_STATUS_OK);
    EXPECT_EQ(T, 1);
    EXPECT_EQ(fe.n_frames_for(W), 1);
    // A new frame appears only with a full hop: W + 159 samples still give 1 frame, W + 160 give
    // 2. With W = 400, 1999 samples give 1599 / 160 + 1 = 10.
    for (int64_t n : {W + 159, W + 160, 1999}) EXPECT_EQ(fe.n_frames_for(n), (n - W) / 160 + 1);

    // silence: every band at ln 1e-9
    const std::vector<float> zeros(static_cast<size_t>(W) + 320, 0.0f);
    ASSERT_EQ(fe.compute(zeros.data(), static_cast<int64_t>(zeros.size()), out, T), ORVEL_STATUS_OK);
    ASSERT_EQ(T, 3);
    for (float v : out) EXPECT_NEAR(v, std::log(1e-9f), 1e-5);

    // a band whose energy passes 1e9 stops at ln 1e9; the others are unclamped
    Loaded l2;
    load_into(l2, GigaamGeometry{}, [](FixtureSpec& f) {
        std::vector<float> fb = f.tensor("frontend.mel_filterbank").values;
        // Filterbank rows are bands of n_fft / 2 + 1 = 201 bins, so the first 201 values are band
        // 0 and the other bands keep their weights.
        std::fill(fb.begin(), fb.begin() + 201, 1e9f); // band 0
        f.set_tensor_values("frontend.mel_filterbank", fb);
    });
    // Exactly one window gives one frame, so out[0] is band 0 and out[1] is band 1.
    ASSERT_EQ(l2.gm().frontend.compute(pcm.data(), W, out, T), ORVEL_STATUS_OK);
    EXPECT_NEAR(out[0], std::log(1e9f), 1e-5);
    // Band 1 must lie at least 1 inside both limits, about -20.7 and 20.7, which shows that the
    // clamp works per band and not on the whole frame.
    EXPECT_LT(out[1], std::log(1e9f) - 1.0f);
    EXPECT_GT(out[1], std::log(1e-9f) + 1.0f);
}

} // namespace
