// MedASR runs: the greedy CTC decoder and transcript, the encoder lengths,
// audio too short for the subsampling, the rotary-range warning, abort, and
// batches with items that fail falling back to single runs (an abort
// answered once inside them ends the batch).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "medasr_runs.h"
#include "models/medasr/hparams.h"
#include "models/medasr/run.h"
#include "models/medasr/transcript.h"
#include "support/abort_once.h"
#include "support/test_util.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::MedAsrGeometry;
using orvel::test::MedAsrLoaded;
using orvel::test::medasr_speech;

// One-hot logits of an argmax sequence.
std::vector<float> one_hot(const std::vector<int>& seq, int V) {
    // Frames lie one after another, V values each, so frame t starts at t * V. The peak of 3
    // stands above a background of -1, which leaves one maximum per frame. Ids in seq must lie in
    // [0, V), or the write lands in another frame or outside the vector.
    std::vector<float> l(seq.size() * static_cast<size_t>(V), -1.0f);
    for (size_t t = 0; t < seq.size(); ++t) l[t * static_cast<size_t>(V) + static_cast<size_t>(seq[t])] = 3.0f;
    return l;
}

// The decoder keeps an id when it differs from the previous frame's, is not the blank and is not
// 1, 2 or 3. In the first row, 5 is kept at frame 0, merged at 1, split off by the blank at 2 and
// kept again at 3; the 2s at frames 4 and 5 are dropped, and 7 is kept at 6.
TEST(MedAsrCtc, GreedyDecoding) {
    struct Case {
        const char* what;
        std::vector<int> argmax;
        int V;
        int blank;
        // frames holds the first frame of each kept run: for {9, 4, 9, 4, 4} with blank 9 the last
        // two 4s are one symbol, starting at frame 3.
        std::vector<int> ids, frames;
    };
    const Case cases[] = {
        {"repeats merge, a blank splits them, 2 is dropped", {5, 5, 0, 5, 2, 2, 7}, 10, 0, {5, 5, 7}, {0, 3, 6}},
        {"a dropped id still counts as the previous symbol", {5, 2, 5}, 10, 0, {5, 5}, {0, 2}},
        {"ids 1 to 3 never emitted", {1, 2, 3, 3, 4}, 10, 0, {4}, {4}},
        {"a blank other than 0", {9, 4, 9, 4, 4}, 10, 9, {4, 4}, {1, 3}},
        {"all blank", {0, 0, 0}, 10, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> l = one_hot(c.argmax, c.V);
        // Filled with junk to show that the decoder replaces earlier contents instead of appending
        // to them.
        std::vector<int> ids = {99}, frames = {99};
        orvel::medasr::decode_ctc_greedy(l.data(), c.V, static_cast<int>(c.argmax.size()), c.blank, ids, frames);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(frames, c.frames);
    }
    // Equal maxima: the first index wins.
    const std::vector<float> tie = {0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 2.0f};
    std::vector<int> ids, frames;
    // One frame of six classes, with 2.0 at both index 4 and index 5. Index 4 is expected, so the
    // comparison for a new maximum must be strict.
    orvel::medasr::decode_ctc_greedy(tie.data(), 6, 1, 0, ids, frames);
    EXPECT_EQ(ids, std::vector<int>({4}));
    // One class: every frame is id 0, here the blank.
    const std::vector<float> one = {5.0f, -1.0f, 7.0f};
    orvel::medasr::decode_ctc_greedy(one.data(), 1, 3, 0, ids, frames);
    EXPECT_TRUE(ids.empty());
    // The blank id 5 lies outside the single class, so 0 is now an ordinary symbol. The three
    // equal frames merge into one 0, which also shows that id 0 is not among the dropped ids.
    orvel::medasr::decode_ctc_greedy(one.data(), 1, 3, 5, ids, frames);
    EXPECT_EQ(ids, std::vector<int>({0}));
}

TEST(MedAsrCtc, TranscriptTimesAndText) {
    MedAsrGeometry g;
    MedAsrLoaded l;
    ASSERT_EQ(l.open(g), ORVEL_STATUS_OK);
    // Fed by hand with ids and their first frames, at 40 ms a frame, so the text and times don't
    // depend on the encoder.
    orvel::medasr::fill_transcript(l.s(), l.m().tok, {4, 5, 6}, {0, 10, 11}, 40);
    // Three tokens give two words. The bytes e2 96 81 at the start of a piece mark a word start
    // and turn into a space, and the text has no leading one.
    EXPECT_EQ(l.s().text, "the patient");
    EXPECT_EQ(l.s().timestamp_kind, ORVEL_TIMESTAMPS_TOKEN);
    ASSERT_EQ(l.s().tokens.size(), 3u);
    // Frame 10 starts at 10 * 40 = 400 ms, and the token lasts one frame, to 440 ms, even though
    // the next one starts at frame 11.
    EXPECT_EQ(l.s().tokens[1].t0_ms, 400);
    EXPECT_EQ(l.s().tokens[1].t1_ms, 440);
    EXPECT_EQ(l.s().tokens[1].text, "\xe2\x96\x81pa");
    // Timestamps stop at token level, so a token belongs to segment 0 and to no word.
    EXPECT_EQ(l.s().tokens[2].word, -1);
    EXPECT_EQ(l.s().tokens[2].segment, 0);
}

// Each of the two convolutions maps n frames to (n - K) / 2 + 1. With K = 3, 100 frames give 49
// and then 24; 7 give 3 and then 1; 6 give 2, which is shorter than the kernel, so 0. Zero and
// negative counts must also give 0.
TEST(MedAsrRun, EncoderLengths) {
    orvel::medasr::MedAsrHParams hp;
    hp.sub_kernel = 3;
    const struct {
        int F, T2;
    } cases[] = {{100, 24}, {7, 1}, {6, 0}, {2, 0}, {0, 0}, {-5, 0}};
    for (const auto& c : cases) EXPECT_EQ(orvel::medasr::encoder_frames(hp, c.F), c.T2) << c.F;
    hp.sub_kernel = 5;
    // The minimum is 3K - 2. For K = 5, 13 frames give 5 and then 1, while 12 give 4 and then
    // nothing.
    EXPECT_EQ(orvel::medasr::min_mel_frames(hp), 13);
    EXPECT_EQ(orvel::medasr::encoder_frames(hp, 13), 1);
    EXPECT_EQ(orvel::medasr::encoder_frames(hp, 12), 0);
}

// Samples for F mel frames with window 400 and hop 160.
int32_t samples_for(int32_t F) { return 400 + (F - 1) * 160; }

TEST(MedAsrRun, ShortAudioAndStatuses) {
    MedAsrGeometry g; // sub_kernel 3: 7 mel frames are the fewest
    MedAsrLoaded l;
    ASSERT_EQ(l.open(g), ORVEL_STATUS_OK);
    // samples_for(7) is 400 + 6 * 160 = 1360 samples, the shortest input that decodes. With 2
    // frames, (2 - 3) / 2 truncates to 0 in C++ and the + 1 would yield a frame that doesn't
    // exist, so the length has to be compared with the kernel first. 399 samples don't fill one
    // window.
    const struct {
        const char* what;
        int32_t n;
        orvel_status want;
        const char* msg;
    } cases[] = {
        {"3K - 2 frames decode", samples_for(7), ORVEL_STATUS_OK, ""},
        {"one frame fewer", samples_for(6), ORVEL_STATUS_INVALID_ARGUMENT,
         "medasr run: 6 mel frames are fewer than the 7 the subsampling needs"},
        {"K - 1 frames, where integer division would give T1 = 1", samples_for(2), ORVEL_STATUS_INVALID_ARGUMENT,
         "fewer than the 7"},
        {"less than one window", 399, ORVEL_STATUS_INVALID_ARGUMENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> a = medasr_speech(c.n, 1);
        LogCapture log;
        EXPECT_EQ(orvel_run(l.session, a.data(), c.n, nullptr), c.want) << log.joined();
        if (*c.msg != '\0') {
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
    }
}

// Going past the rotary range is a warning, not a refusal: the 110 frames are 110 * 40 ms = 4.4 s
// against a range of 100.
TEST(MedAsrRun, RotaryRangeWarnsAndDecodes) {
    MedAsrGeometry g;
    g.max_pos_emb = 100;
    g.hidden = 8;
    g.intermediate = 8;
    MedAsrLoaded l;
    ASSERT_EQ(l.open(g), ORVEL_STATUS_OK);
    // 443 mel frames give T1 = 221 and T2 = 110.
    const std::vector<float> a = medasr_speech(samples_for(443), 2);
    LogCapture log;
    ASSERT_EQ(orvel_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), ORVEL_STATUS_OK);
    EXPECT_TRUE(log.contains("medasr run: audio is 4.4 s (110 encoder frames), beyond the 100-frame RoPE range this "
                             "model was trained on; transcription may be degraded past this point. See "
                             "orvel_capabilities.max_audio_ms."))
        << log.joined();
    // Logits for all 110 frames show that the output isn't cut off at frame 100.
    EXPECT_EQ(l.s().logits.size(), 110u * static_cast<size_t>(g.vocab));
    // The last frame is 109, so the latest possible start is 4360 ms.
    for (const auto& t : l.s().tokens) EXPECT_LT(t.t0_ms, 110 * 40);
}

// Asks for a stop at whichever poll comes first.
bool abort_always(void*) { return true; }

TEST(MedAsrRun, AbortAndRepeatedRuns) {
    MedAsrLoaded l;
    ASSERT_EQ(l.open(MedAsrGeometry{}), ORVEL_STATUS_OK);
    const std::vector<float> a = medasr_speech(12000, 4);
    ASSERT_EQ(orvel_run(l.session, a.data(), 12000, nullptr), ORVEL_STATUS_OK);
    // Copied, because the next run replaces the result held by the session.
    const std::string first = orvel_full_text(l.session);
    const std::vector<float> logits = l.s().logits;
    // The scheduler and buffers are reused: a second run gives the same.
    ASSERT_EQ(orvel_run(l.session, a.data(), 12000, nullptr), ORVEL_STATUS_OK);
    EXPECT_EQ(orvel_full_text(l.session), first);
    // Exact equality of floats: nothing left in the reused buffers may change even the last bit.
    EXPECT_EQ(l.s().logits, logits);
    // The callback stays set on the session, so this part comes after the runs that have to
    // succeed.
    orvel_set_abort_callback(l.session, &abort_always, nullptr);
    EXPECT_EQ(orvel_run(l.session, a.data(), 12000, nullptr), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(orvel_was_aborted(l.session));
}

// An empty and a too-short utterance fail their feature task; the batch
// falls back to single runs, each keeping its own status, and returns 0.
TEST(MedAsrRun, BatchFallsBackPerUtterance) {
    MedAsrLoaded l;
    ASSERT_EQ(l.open(MedAsrGeometry{}), ORVEL_STATUS_OK);
    const std::vector<float> good = medasr_speech(12000, 8), other = medasr_speech(9000, 9),
                             tiny = medasr_speech(samples_for(6), 10);
    // Single runs supply the texts that the batch is compared with further down.
    ASSERT_EQ(orvel_run(l.session, good.data(), 12000, nullptr), ORVEL_STATUS_OK);
    const std::string good_text = orvel_full_text(l.session);
    const int32_t good_tokens = orvel_n_tokens(l.session);
    ASSERT_EQ(orvel_run(l.session, other.data(), 9000, nullptr), ORVEL_STATUS_OK);
    const std::string other_text = orvel_full_text(l.session);

    // Two failing items sit between two good ones, so a result stored under the wrong index shows
    // up. The null pointer goes with length 0, and tiny is one mel frame short.
    const float* ptrs[] = {good.data(), nullptr, tiny.data(), other.data()};
    const int32_t lens[] = {12000, 0, samples_for(6), 9000};
    LogCapture log;
    // The call reports success although two items fail; callers have to read the status of each
    // item.
    ASSERT_EQ(orvel_run_batch(l.session, ptrs, lens, 4, nullptr), ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(orvel_batch_n_results(l.session), 4);
    EXPECT_EQ(orvel_batch_status(l.session, 0), ORVEL_STATUS_OK);
    EXPECT_EQ(orvel_batch_status(l.session, 1), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_batch_status(l.session, 2), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_batch_status(l.session, 3), ORVEL_STATUS_OK);
    EXPECT_EQ(std::string(orvel_batch_full_text(l.session, 0)), good_text);
    EXPECT_EQ(orvel_batch_n_tokens(l.session, 0), good_tokens);
    EXPECT_EQ(std::string(orvel_batch_full_text(l.session, 3)), other_text);

    // Called directly, the family gives an item without audio status 1 too.
    l.s().batch_results.clear();
    const float* direct[] = {good.data(), nullptr};
    const int lens2[] = {12000, 0};
    // Goes round the public entry point. The result list was emptied first, so the size check
    // below counts what this call added.
    ASSERT_EQ(orvel::medasr::run_batch(l.session, direct, lens2, 2, nullptr), ORVEL_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().batch_results[0].status, ORVEL_STATUS_OK);
    EXPECT_EQ(l.s().batch_results[0].text, good_text);
    EXPECT_EQ(l.s().batch_results[1].status, ORVEL_STATUS_INVALID_ARGUMENT);
}

// The fallback ends wherever the callback's one stop falls, the run's own
// poll included.
TEST(MedAsrRun, FallbackEndsOnAnAbortSeenOnce) {
    MedAsrLoaded l;
    ASSERT_EQ(l.open(MedAsrGeometry{}), ORVEL_STATUS_OK);
    // The second utterance is too short, which forces the batch into single runs, and good items
    // follow it that an abort must keep from running.
    orvel::test::expect_one_shot_aborts_end_batch(l.session, {medasr_speech(12000, 8), medasr_speech(samples_for(6), 10),
                                                              medasr_speech(9000, 9), medasr_speech(8000, 11)});
}

// Two sessions of one model computing at the same time share nothing
// mutable: each gets what it gets alone.
TEST(MedAsrRun, ConcurrentSessions) {
    MedAsrLoaded l;
    ASSERT_EQ(l.open(MedAsrGeometry{}), ORVEL_STATUS_OK);
    orvel_session* other = nullptr;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &other), ORVEL_STATUS_OK);
    const std::vector<float> a = medasr_speech(14000, 21), b = medasr_speech(11000, 22);
    // Both expected texts come from the first session, so the second one is checked against
    // results it didn't produce itself.
    ASSERT_EQ(orvel_run(l.session, a.data(), 14000, nullptr), ORVEL_STATUS_OK);
    const std::string want_a = orvel_full_text(l.session);
    ASSERT_EQ(orvel_run(l.session, b.data(), 11000, nullptr), ORVEL_STATUS_OK);
    const std::string want_b = orvel_full_text(l.session);
    EXPECT_NE(want_a, want_b) << "two different transcripts show a mix-up";
    // Repeated because a race may not show in a single round.
    for (int round = 0; round < 3; ++round) {
        orvel_status sa = ORVEL_STATUS_OK, sb = ORVEL_STATUS_OK;
        // The threads write to separate status variables, which are read after both joins, so the
        // test adds no race of its own.
        std::thread ta([&] { sa = orvel_run(l.session, a.data(), 14000, nullptr); });
        std::thread tb([&] { sb = orvel_run(other, b.data(), 11000, nullptr); });
        ta.join();
        tb.join();
        EXPECT_EQ(sa, ORVEL_STATUS_OK);
        EXPECT_EQ(sb, ORVEL_STATUS_OK);
        EXPECT_EQ(orvel_full_text(l.session), want_a);
        EXPECT_EQ(orvel_full_text(other), want_b);
    }
    // Freed before l goes out of scope, while the model it was created from still exists.
    orvel_session_free(other);
}

} // namespace
