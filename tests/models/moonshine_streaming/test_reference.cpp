// The engine's Moonshine Streaming graphs against an independent float64
// PyTorch forward pass over the same weights, through the run's tensor dumps:
// the framing, normalisation and compression, the causal convolutions, every
// windowed encoder block, the adapter, the first decoder step and the logits
// at position 20, then the greedy ids. Variants that must not change the
// result (flash attention, head padding, F16 convolution kernels, an F16
// cache) are held to the same reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/debug.h"
#include "models/moonshine_streaming/model.h"
#include "mss_fixture.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::MssCase;
using orvel::test::MssGeometry;

// A projection to a wider decoder of three heads: its greedy ids vary, where
// the narrow fixture's settle on one token.
void wide_decoder(MssGeometry& g) {
    g.adapter_proj = true;
    g.D = 24;
    g.dec_heads = 3;
}

void clear_dir(const std::filesystem::path& p) {
    for (const auto& e : std::filesystem::directory_iterator(p))
        std::filesystem::remove(e.path());
}

TEST(MoonshineStreamingReference, DumpsAndIdsAgree) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(orvel::debug::init());
    ::testing::internal::GetCapturedStderr();
    const std::filesystem::path dumps = orvel::debug::dump_dir();

    struct Case {
        const char* what;
        void (*geom)(MssGeometry&);
        int32_t precision;
        bool flash;
        double tol;
    };
    const Case cases[] = {
        {"F32, soft-max, attention narrower than the model", [](MssGeometry&) {}, 0, false, 1e-4},
        {"flash attention, projection", [](MssGeometry& g) { wide_decoder(g); }, 0, true, 1e-4},
        {"adapter projection to a wider decoder, 3 heads", [](MssGeometry& g) { wide_decoder(g); }, 0, false, 1e-4},
        {"one-frame windows (diagonal only), padded heads",
         [](MssGeometry& g) {
             g.windows = {1, 1, 16, 4};
             g.pad_multiple = 8;
         },
         0, true, 1e-4},
        {"F16 convolution kernels", [](MssGeometry& g) { g.conv_type = GGML_TYPE_F16; }, 0, false, 1e-3},
        {"F16 cache, projection", [](MssGeometry& g) { wide_decoder(g); }, 2, false, 3e-3},
    };
    // 1000 samples pad to 63 frames of 16: 32 after the first convolution, 16
    // encoder frames; the budget is 24 tokens.
    const std::vector<float> audio = orvel::test::mss_audio(1000, 7);
    constexpr size_t N = sizeof cases / sizeof cases[0];
    MssCase mcs[N];
    std::vector<orvel::test::MssRefCase> refs(N);
    std::vector<orvel_status> status(N);
    std::vector<std::vector<int32_t>> got(N);
    for (size_t i = 0; i < N; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        MssCase& mc = mcs[i];
        c.geom(mc.g);
        LogCapture log;
        ASSERT_EQ(mc.open(c.precision), ORVEL_STATUS_OK) << log.joined();
        auto* ms = static_cast<orvel::moonshine_streaming::MoonshineStreamingSession*>(mc.session);
        ms->enc_flash = ms->dec_flash = c.flash;
        mc.set_audio(audio);
        clear_dir(dumps);
        status[i] = orvel_run(mc.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        ASSERT_TRUE(status[i] == ORVEL_STATUS_OK || status[i] == ORVEL_STATUS_OUTPUT_TRUNCATED)
            << status[i] << log.joined();
        got[i] = orvel::test::mss_ids_of_text(orvel_full_text(mc.session));
        EXPECT_TRUE(std::filesystem::exists(dumps / "enc.block.1.out.f32"));
        EXPECT_TRUE(std::filesystem::exists(dumps / "adapter.out.f32"));
        EXPECT_TRUE(std::filesystem::exists(dumps / "dec.logits.f32"));
        const std::filesystem::path mine = mc.dir / "dumps";
        std::filesystem::create_directories(mine);
        for (const auto& e : std::filesystem::directory_iterator(dumps))
            std::filesystem::copy_file(e.path(), mine / e.path().filename());
        refs[i].dir = mc.dir.path().string();
        refs[i].dumps = mine.string();
        refs[i].tol = c.tol;
    }
    std::string out;
    EXPECT_TRUE(orvel::test::run_mss_reference(refs, &out)) << out;
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(got[i], refs[i].ids) << out;
        EXPECT_EQ(status[i], refs[i].eos ? ORVEL_STATUS_OK : ORVEL_STATUS_OUTPUT_TRUNCATED);
    }
}

} // namespace
