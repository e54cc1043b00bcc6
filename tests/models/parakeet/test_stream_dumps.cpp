// With tensor dumps on, every buffered window's dumps carry its own prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/debug.h"
#include "stream_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

// Feeds one tone long enough for two overlapping windows, then checks the dumps by name and byte
// count.
TEST(ParakeetStreamDumps, EachWindowDumpsUnderItsIndex) {
    ASSERT_TRUE(orvel::debug::init()) << "run with ORVEL_DUMP_DIR set (ctest does)";
    // Only the entries go and the directory stays. This has to come before the feed, or the new
    // dumps would be deleted as well.
    const std::filesystem::path dir = orvel::debug::dump_dir();
    // Files of an earlier run would pass for this one's.
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
    orvel::test::TempDir tmp;
    ASSERT_TRUE(orvel::test::make_parakeet_fixture(orvel::test::stream_fixture_geometry()).write(tmp / "m.gguf"));
    orvel_session* s = nullptr;
    ASSERT_EQ(orvel_open((tmp / "m.gguf").c_str(), nullptr, nullptr, &s), ORVEL_STATUS_OK);
    ASSERT_EQ(orvel_stream_begin(s, nullptr, nullptr), ORVEL_STATUS_OK);
    const int o = 1280;
    std::vector<float> pcm(static_cast<size_t>(6 * o));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    // One feed of 6 * 1280 = 7680 samples has to yield both windows, as no end-of-stream call
    // comes before the close.
    ASSERT_EQ(orvel_stream_feed(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_OK);
    orvel_close(s);
    // window 0 = [0, 4o); window 1 = [0, 6o) with 2o of left context, 2 frames decoded
    struct Case {
        const char* file;
        // Exact size of bare 32-bit floats, with no room for a header: 4 * 1280 * 4 = 20480 bytes
        // for window 0's audio.
        uintmax_t bytes;
    } cases[] = {
        {"stream.chunk.0.audio_in.f32", 4u * o * sizeof(float)},
        {"stream.chunk.1.audio_in.f32", 6u * o * sizeof(float)},
        {"stream.chunk.1.enc_out.f32", 2u * 16 * sizeof(float)},
    };
    for (const Case& c : cases) {
        // Asserted before the size is read, because this overload of file_size throws on a missing
        // file.
        ASSERT_TRUE(std::filesystem::exists(dir / c.file)) << c.file;
        EXPECT_EQ(std::filesystem::file_size(dir / c.file), c.bytes) << c.file;
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "stream.chunk.1.enc.final.f32"));
    // An unprefixed name would be shared by all windows, so a later one could overwrite an earlier
    // one.
    EXPECT_FALSE(std::filesystem::exists(dir / "audio_in.f32")) << "no dump escapes its window's prefix";
}

} // namespace
