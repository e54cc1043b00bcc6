// Voxtral Realtime's batch run: the batched path and the clip-by-clip path
// give every clip the text of its own offline run; clips the batch cannot
// take get their own status while the others are decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/voxtral_realtime/run.h"
#include "voxtral_realtime_rig.h"

namespace {

using namespace vrt_test;

// A sine of 150 + 20 * seed Hz with a little noise, so seed 1 hums at 170 Hz and seed 2 at 190 Hz.
// The seed also fixes the noise: the same arguments give the same clip again.
std::vector<float> tone(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> a(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        a[static_cast<size_t>(i)] =
            static_cast<float>(0.3 * std::sin(2.0 * M_PI * (150.0 + 20.0 * seed) * i / 16000.0)) + noise(rng);
    return a;
}

// The greedy text that the batch tests measure against. It is returned as a string of its own, so
// later runs on the same session cannot change it.
std::string single(orvel_session* s, const std::vector<float>& a) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.n_draft = 0;
    EXPECT_EQ(orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp), ORVEL_STATUS_OK);
    return orvel_full_text(s);
}

// Pass either no pointers or one for each clip: missing ones are appended at the end, so a partly
// filled list would pair clips with the wrong lengths. Lengths always come from clips, which lets
// a test send a null pointer with a sample count above zero.
orvel_status batch(orvel_session* s, const std::vector<std::vector<float>>& clips, std::vector<const float*> ptrs = {}) {
    std::vector<int32_t> n;
    for (size_t i = 0; i < clips.size(); ++i) {
        if (ptrs.size() < clips.size()) ptrs.push_back(clips[i].data());
        n.push_back(static_cast<int32_t>(clips[i].size()));
    }
    return orvel_run_batch(s, ptrs.data(), n.data(), static_cast<int32_t>(clips.size()), nullptr);
}

// A failed ASSERT leaves only this helper, and the calling test goes on with its next clip.
void expect_one_segment(orvel_session* s, int32_t b, int64_t end_ms) {
    ASSERT_EQ(orvel_batch_n_segments(s, b), 1) << b;
    orvel_segment seg;
    orvel_segment_init(&seg);
    ASSERT_EQ(orvel_batch_get_segment(s, b, 0, &seg), ORVEL_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, end_ms) << b;
}

TEST(VoxtralRtBatch, BatchedAndSerialEqualSingleRuns) {
    struct Case {
        const char* what;
        void (*mutate)(FixtureSpec&, const VoxtralRtGeometry&);
    };
    const Case cases[] = {
        {"random weights", [](FixtureSpec&, const VoxtralRtGeometry&) {}},
        {"tied logits",
         [](FixtureSpec& f, const VoxtralRtGeometry& g) {
             // A zero norm makes all logits equal, so each token is decided by how ties are
             // broken. The batched path has to break them as the single run does.
             f.set_tensor_values("dec.output_norm.weight", std::vector<float>(static_cast<size_t>(g.hidden), 0.0f));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralRtGeometry g;
        FixtureSpec spec = orvel::test::make_voxtral_rt_fixture(g);
        c.mutate(spec, g);
        Loaded l;
        open_spec(l, spec);
        const std::vector<std::vector<float>> clips = {tone(8000, 1), tone(14000, 2), tone(11000, 3)};
        std::vector<std::string> want;
        for (const auto& a : clips) want.push_back(single(l.session, a));
        // If these two texts were equal, a batch that mixed up its clips could still pass.
        EXPECT_NE(want[0], want[1]);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "batched" : "clip by clip");
            // Chooses the path: true decodes the clips together, false one after another.
            l.s().dec_flash = flash;
            LogCapture log;
            ASSERT_EQ(batch(l.session, clips), ORVEL_STATUS_OK) << log.joined();
            ASSERT_EQ(orvel_batch_n_results(l.session), 3);
            for (int32_t b = 0; b < 3; ++b) {
                EXPECT_EQ(orvel_batch_status(l.session, b), ORVEL_STATUS_OK);
                EXPECT_EQ(std::string(orvel_batch_full_text(l.session, b)), want[static_cast<size_t>(b)]) << b;
                // 16 samples make a millisecond and the rest is cut off: 500, 875 and 687 ms
                // (11000 / 16 = 687.5).
                expect_one_segment(l.session, b, static_cast<int64_t>(clips[static_cast<size_t>(b)].size()) / 16);
            }
            if (flash) {
                // Equal texts alone would not show which path ran; this shows that the three clips
                // shared one batch.
                EXPECT_EQ(l.s().batched_n_seq, 3);
            }
        }
    }
}

TEST(VoxtralRtBatch, OneClipRunsAlone) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const std::vector<std::vector<float>> clips = {tone(9000, 4)};
    const std::string want = single(l.session, clips[0]);
    std::vector<int32_t> n = {9000};
    const float* p = clips[0].data();
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    // The wanted text came from a greedy run, so this also holds the drafts to the greedy result.
    rp.n_draft = 4;
    ASSERT_EQ(orvel_run_batch(l.session, &p, n.data(), 1, &rp), ORVEL_STATUS_OK);
    EXPECT_EQ(std::string(orvel_batch_full_text(l.session, 0)), want);
    expect_one_segment(l.session, 0, 562);
    EXPECT_EQ(l.s().kv_batched.k, nullptr) << "a single clip takes no batched cache";
}

TEST(VoxtralRtBatch, ClipByClipPollsBeforeEachClip) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    l.s().dec_flash = false;
    // True only while exactly one result is stored. The polls during the first clip see none and
    // let it finish, and the poll before the second clip stops the batch.
    orvel_set_abort_callback(
        l.session, [](void* u) { return static_cast<Session*>(u)->batch_results.size() == 1; }, &l.s());
    const std::vector<std::vector<float>> clips = {tone(8000, 1), tone(9000, 2), tone(7000, 3)};
    EXPECT_EQ(batch(l.session, clips), ORVEL_STATUS_ABORTED);
    // The stop still leaves one result per clip: the finished one keeps its OK, and the two that
    // never ran are marked as aborted.
    ASSERT_EQ(orvel_batch_n_results(l.session), 3);
    EXPECT_EQ(orvel_batch_status(l.session, 0), ORVEL_STATUS_OK);
    EXPECT_EQ(orvel_batch_status(l.session, 1), ORVEL_STATUS_ABORTED);
    EXPECT_EQ(orvel_batch_status(l.session, 2), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(orvel_was_aborted(l.session));
}

// A clip past the decoder's positions (17, named) and a clip without samples
// (1) leave the others decoded, on both paths.
TEST(VoxtralRtBatch, ClipsTheBatchCannotTake) {
    VoxtralRtGeometry g;
    // Low enough that the 24000-sample clip does not fit, while the 8000 and 9000 ones do.
    g.max_positions = 80;
    Loaded l;
    open_geometry(l, g);
    const std::vector<std::vector<float>> clips = {tone(8000, 1), tone(24000, 2), tone(100, 3), tone(9000, 4)};
    // Only the two clips that can be decoded have a single run to compare with.
    const std::string w0 = single(l.session, clips[0]), w3 = single(l.session, clips[3]);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "batched" : "clip by clip");
        l.s().dec_flash = flash;
        LogCapture log;
        // Clip 2 has a length of 100 but a null pointer. The call as a whole still returns OK,
        // because the failures are kept per clip.
        ASSERT_EQ(batch(l.session, clips, {clips[0].data(), clips[1].data(), nullptr, clips[3].data()}),
                  ORVEL_STATUS_OK);
        ASSERT_EQ(orvel_batch_n_results(l.session), 4);
        EXPECT_EQ(orvel_batch_status(l.session, 0), ORVEL_STATUS_OK);
        EXPECT_EQ(orvel_batch_status(l.session, 1), ORVEL_STATUS_AUDIO_TOO_LONG);
        EXPECT_EQ(orvel_batch_status(l.session, 2), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(orvel_batch_status(l.session, 3), ORVEL_STATUS_OK);
        EXPECT_EQ(std::string(orvel_batch_full_text(l.session, 0)), w0);
        EXPECT_EQ(std::string(orvel_batch_full_text(l.session, 3)), w3);
        // A refused clip keeps its place in the results but has no segments, so the clips after it
        // hold their index.
        EXPECT_EQ(orvel_batch_n_segments(l.session, 1), 0);
        if (flash) {
            // The log counts clips from 0, so utterance 1 is the 24000-sample one.
            EXPECT_TRUE(log.contains("voxtral_realtime run_batch: utterance 1 input too long")) << log.joined();
        }
    }
}

} // namespace
