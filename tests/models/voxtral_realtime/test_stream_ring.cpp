// A Voxtral Realtime stream long enough to compact the encoder ring (with
// windows that leave a whole chunk of room and windows above 1024 frames,
// and a short window, with which the offline encoder attends in many row
// blocks) keeps producing the whole clip's audio tokens (the dumped
// "proj.out" of both) and decodes the offline tokens.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/debug.h"
#include "models/voxtral_realtime/run.h"
#include "models/voxtral_realtime/stream.h"
#include "voxtral_realtime_rig.h"

namespace {

using namespace vrt_test;
namespace vr = orvel::voxtral_realtime;

// Opens at the end so that tellg gives the size in bytes, then seeks back before reading. A file
// that cannot be opened gives an empty vector and no error, so callers must check for that
// themselves.
std::vector<float> read_dump(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v;
    if (!in) return v;
    v.resize(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

TEST(VoxtralRtStreamRing, CompactionsKeepTheWholeClipTokens) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dir = orvel::debug::dump_dir();
    // With chunks of 510 frames, a window of 1000 fits the 1536-row ring, 1100 needs 1610 rows,
    // and 8 leaves nearly the whole ring free for new frames.
    for (int32_t window : {1000, 1100, 8}) {
        SCOPED_TRACE(window);
        VoxtralRtGeometry g;
        g.downsample = 3;
        g.enc_window = window;
        g.enc_layers = 1;
        g.dec_layers = 1;
        Loaded l;
        open_geometry(l, g);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-0.3f, 0.3f);
        // 40 s make 4000 mel frames and about 2000 encoder frames, more than the largest ring here
        // (1610), so each window forces a compaction. The generator is seeded anew on each turn,
        // so every window gets the same noise.
        std::vector<float> a(40 * 16000);
        for (float& x : a) x = u(rng);

        // Separate prefixes per window and mode keep the dumps from sharing a file name.
        const std::string pre_off = "ring" + std::to_string(window) + ".offline.";
        const std::string pre_str = "ring" + std::to_string(window) + ".stream.";
        std::vector<int32_t> want;
        std::string text;
        orvel::debug::push_name_prefix(pre_off.c_str());
        // The stream below takes the model's default delay, which the fixture sets from g.delay,
        // so both sides decode with the same one.
        ASSERT_EQ(vr::forward_buffer(l.s(), l.m(), a.data(), static_cast<int>(a.size()), g.delay, true, 8, text,
                                     &want),
                  ORVEL_STATUS_OK);
        orvel::debug::pop_name_prefix();

        orvel_stream_params sp;
        orvel_stream_params_init(&sp);
        ASSERT_EQ(orvel_stream_begin(l.session, nullptr, &sp), ORVEL_STATUS_OK);
        EXPECT_EQ(l.s().enc_ring.n_ctx, vr::enc_ring_rows(l.hp()));
        orvel::debug::push_name_prefix(pre_str.c_str());
        // The clip is exactly 40 feeds of 16000 samples, so the fixed feed size never reads past
        // its end.
        for (size_t at = 0; at < a.size(); at += 16000) {
            orvel_stream_update up;
            orvel_stream_update_init(&up);
            ASSERT_EQ(orvel_stream_feed(l.session, a.data() + at, 16000, &up), ORVEL_STATUS_OK);
        }
        orvel_stream_update up;
        orvel_stream_update_init(&up);
        ASSERT_EQ(orvel_stream_finalize(l.session, &up), ORVEL_STATUS_OK);
        orvel::debug::pop_name_prefix();
        // Without this check the test could pass with a ring that never filled.
        EXPECT_GT(l.s().ring_base_pos, 0) << "the ring was compacted";
        EXPECT_EQ(l.s().generated, want);

        const auto off = read_dump(dir + "/" + pre_off + "proj.out.f32");
        const auto str = read_dump(dir + "/" + pre_str + "proj.out.f32");
        ASSERT_FALSE(off.empty());
        // Tokens must match exactly, but the projected values may differ by rounding, since the
        // stream computes them in other batch shapes than the offline run.
        EXPECT_LT(max_abs_diff(str, off), 1e-4);
        orvel_stream_reset(l.session);
    }
}

} // namespace
