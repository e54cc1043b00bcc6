// The engine's Moonshine graphs against an independent float64 PyTorch
// forward pass over the same weights, through the run's tensor dumps: the
// stem stages, every encoder block, the first decoder step and the logits at
// position 20, then the greedy ids. Variants that must not change the
// result (flash attention, head padding, an F16 cache) are held to the same
// reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/debug.h"
#include "models/moonshine/model.h"
#include "moonshine_fixture.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::MoonshineCase;
using orvel::test::MoonshineGeometry;

void clear_dir(const std::filesystem::path& p) {
    for (const auto& e : std::filesystem::directory_iterator(p)) std::filesystem::remove(e.path());
}

TEST(MoonshineReference, DumpsAndIdsAgree) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(orvel::debug::init());
    ::testing::internal::GetCapturedStderr();
    const std::filesystem::path dumps = orvel::debug::dump_dir();

    struct Case {
        const char* what;
        void (*geom)(MoonshineGeometry&);
        int32_t precision;
        bool flash;
        double tol;
    };
    const Case cases[] = {
        {"F32 weights, soft-max", [](MoonshineGeometry&) {}, 0, false, 1e-4},
        {"F16 stem kernels", [](MoonshineGeometry& g) { g.stem_type = GGML_TYPE_F16; }, 0, false, 1e-3},
        {"heads padded 12 -> 16", [](MoonshineGeometry& g) { g.pad_multiple = 8; }, 0, false, 1e-4},
        {"flash attention, padded heads", [](MoonshineGeometry& g) { g.pad_multiple = 8; }, 0, true, 1e-4},
        {"F16 cache, padded heads", [](MoonshineGeometry& g) { g.pad_multiple = 8; }, 2, false, 3e-3},
        {"F16 matrices", [](MoonshineGeometry& g) { g.matrix_type = GGML_TYPE_F16; }, 0, false, 3e-3},
    };
    const std::vector<float> audio = orvel::test::moonshine_audio(4000, 7);
    constexpr size_t N = sizeof cases / sizeof cases[0];
    MoonshineCase mcs[N];
    std::vector<orvel::test::RefCase> refs(N);
    std::vector<orvel_status> status(N);
    std::vector<std::vector<int32_t>> got(N);
    for (size_t i = 0; i < N; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        MoonshineCase& mc = mcs[i];
        c.geom(mc.g);
        mc.spec = orvel::test::make_moonshine_fixture(mc.g);
        LogCapture log;
        ASSERT_EQ(mc.open(c.precision), ORVEL_STATUS_OK) << log.joined();
        auto* ms = static_cast<orvel::moonshine::MoonshineSession*>(mc.session);
        ms->enc_flash = ms->dec_flash = c.flash;
        mc.set_audio(audio);
        clear_dir(dumps);
        ::testing::internal::CaptureStderr();
        status[i] = orvel_run(mc.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(status[i] == ORVEL_STATUS_OK || status[i] == ORVEL_STATUS_OUTPUT_TRUNCATED)
            << status[i] << log.joined();
        got[i] = orvel::test::ids_of_text(orvel_full_text(mc.session));
        EXPECT_TRUE(std::filesystem::exists(dumps / "enc.block.1.out.f32"));
        EXPECT_TRUE(std::filesystem::exists(dumps / "dec.logits.f32"));
        // Each case keeps its own dumps for the one reference pass below.
        const std::filesystem::path mine = mc.dir / "dumps";
        std::filesystem::create_directories(mine);
        for (const auto& e : std::filesystem::directory_iterator(dumps))
            std::filesystem::copy_file(e.path(), mine / e.path().filename());
        refs[i].dir = mc.dir.path().string();
        refs[i].dumps = mine.string();
        refs[i].tol = c.tol;
    }
    std::string out;
    EXPECT_TRUE(orvel::test::run_reference(refs, &out)) << out;
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(got[i], refs[i].ids) << out;
        EXPECT_EQ(status[i], refs[i].eos ? ORVEL_STATUS_OK : ORVEL_STATUS_OUTPUT_TRUNCATED);
    }
}

} // namespace
