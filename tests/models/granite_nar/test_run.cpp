// Granite Speech NAR runs end to end: an empty first hypothesis, the text
// context limit, the abort callback, the core's batch loop and the flash
// override.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "granite_nar_rig.h"

namespace {

using namespace granite_nar_test;
using orvel::test::LogCapture;
using orvel::test::make_granite_nar_fixture;

// A subword head whose bias makes `label` win every frame.
FixtureSpec biased(const GraniteNarGeometry& g, int32_t label) {
    FixtureSpec f = make_granite_nar_fixture(g);
    std::vector<float> b(static_cast<size_t>(g.bpe_classes), 0.0f);
    // The other classes get a bias of 0, so this label leads by 100 before the weights add their
    // part. With the same label on each frame, CTC collapsing leaves at most one id: the blank
    // gives an empty hypothesis, another label gives a single id.
    b[static_cast<size_t>(label)] = 100.0f;
    f.set_tensor_values("enc.ctc_bpe.bias", b);
    return f;
}

std::string segment_text(const orvel_session* s, int64_t* t1) {
    // Reads segment 0 and returns its text as a copy, with a null text turned into an empty
    // string. The struct must go through its init call before the library fills it.
    orvel_segment seg;
    orvel_segment_init(&seg);
    EXPECT_EQ(orvel_get_segment(s, 0, &seg), ORVEL_STATUS_OK);
    *t1 = seg.t1_ms;
    return seg.text != nullptr ? seg.text : "";
}

TEST(GraniteNarRun, EmptyHypothesisSkipsProjectorAndDecoder) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::filesystem::path dir = orvel::debug::dump_dir();
    Loaded l;
    // Label 0 is the blank of the default geometry, so no frame contributes an id.
    ASSERT_EQ(open_spec(l, biased(GraniteNarGeometry{}, 0)), ORVEL_STATUS_OK);
    orvel::debug::push_name_prefix("empty.");
    LogCapture log;
    const orvel_status st = run_once(l.session, speechlike(8000, 5));
    orvel::debug::pop_name_prefix();
    ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
    EXPECT_STREQ(orvel_full_text(l.session), "");
    // An empty result still has one segment. It spans the whole input: 8000 samples at 16 per
    // millisecond end at 500.
    ASSERT_EQ(orvel_n_segments(l.session), 1);
    int64_t t1 = 0;
    EXPECT_EQ(segment_text(l.session, &t1), "");
    EXPECT_EQ(t1, 500);
    // These two files show that dumping worked under this prefix. Without them the missing files
    // checked next would prove nothing.
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.enc.ctc_logits.f32"));
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.enc.cat_out.f32"));
    // A leftover dump with the same prefix in the directory would fail this check too.
    for (const char* n : {"proj.out", "proj.qformer.out", "dec.flat_embeds", "dec.text_logits"})
        EXPECT_FALSE(std::filesystem::exists(dir / (std::string("empty.") + n + ".f32"))) << n;
}

// 241 mel frames: T = 120, 30 windows of 2 queries, 60 audio rows; one
// repeated label gives a hypothesis of one id and 8 slots.
TEST(GraniteNarRun, AudioAndSlotsMustFitTheContext) {
    struct Case {
        const char* what;
        int32_t positions, n_ctx;
        orvel_status want;
    };
    // The need is 60 + 8 = 68 positions. A limit of 64 refuses it, and 68 accepts it because the
    // limit is inclusive. An n_ctx of 0 falls back to the model's 4096, and an n_ctx of 100 can't
    // raise a model limit of 67.
    const Case cases[] = {
        {"n_ctx 64 of 68", 4096, 64, ORVEL_STATUS_AUDIO_TOO_LONG},
        {"n_ctx 68 exactly", 4096, 68, ORVEL_STATUS_OK},
        {"n_ctx 0 takes the model's", 4096, 0, ORVEL_STATUS_OK},
        {"n_ctx beyond the model's", 67, 100, ORVEL_STATUS_AUDIO_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraniteNarGeometry g;
        g.max_positions = c.positions;
        Loaded l;
        ASSERT_EQ(open_spec(l, biased(g, 5), c.n_ctx), ORVEL_STATUS_OK);
        LogCapture log;
        EXPECT_EQ(run_once(l.session, speechlike(38560, 9)), c.want) << log.joined();
        // Checked for refused runs as well: the encoder length and the audio row count are already
        // set when the run gives up.
        EXPECT_EQ(l.gs().T, 120);
        EXPECT_EQ(l.gs().n_audio, 60);
        if (c.want == ORVEL_STATUS_AUDIO_TOO_LONG) {
            // The effective limit is the smaller of the two, with n_ctx 0 counting as not set: 64
            // against 4096 gives 64, 100 against 67 gives 67.
            const std::string cap = std::to_string(c.n_ctx > 0 && c.n_ctx < c.positions ? c.n_ctx : c.positions);
            EXPECT_TRUE(log.contains("granite_nar run: input too long \xe2\x80\x94 60 audio + 8 text tokens exceed the " +
                                     cap + "-token context."))
                << log.joined();
        } else {
            EXPECT_EQ(orvel_n_segments(l.session), 1);
        }
    }
}

TEST(GraniteNarRun, AbortCallbackIsNeverAsked) {
    Loaded l;
    ASSERT_EQ(open_spec(l, make_granite_nar_fixture(GraniteNarGeometry{})), ORVEL_STATUS_OK);
    int asked = 0;
    // The callback answers true, so a run that did ask would be told to stop, and the counter
    // would show it even if the status stayed OK.
    orvel_set_abort_callback(
        l.session,
        [](void* u) {
            ++*static_cast<int*>(u);
            return true;
        },
        &asked);
    EXPECT_EQ(run_once(l.session, speechlike(8000, 2)), ORVEL_STATUS_OK);
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(orvel_was_aborted(l.session));
}

TEST(GraniteNarRun, BatchTakesTheCoreLoop) {
    Loaded l;
    ASSERT_EQ(open_spec(l, make_granite_nar_fixture(GraniteNarGeometry{})), ORVEL_STATUS_OK);
    // Different lengths and seeds, so results given to the wrong item would show in the end time
    // and, where the texts differ, in the text.
    const std::vector<float> a = speechlike(8000, 2), b = speechlike(12000, 3);
    std::vector<std::string> singles;
    for (const auto* x : {&a, &b}) {
        ASSERT_EQ(run_once(l.session, *x), ORVEL_STATUS_OK);
        // The text is copied into a string before the next run on the same session produces a new
        // result.
        singles.push_back(orvel_full_text(l.session));
    }
    // Two empty texts would compare equal below without testing anything.
    EXPECT_NE(singles[0], "") << "the fixture's hypothesis should not be empty";
    const float* ptrs[] = {a.data(), b.data()};
    const int32_t ns[] = {8000, 12000};
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    ASSERT_EQ(orvel_run_batch(l.session, ptrs, ns, 2, &rp), ORVEL_STATUS_OK);
    ASSERT_EQ(orvel_batch_n_results(l.session), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(orvel_batch_status(l.session, i), ORVEL_STATUS_OK);
        EXPECT_EQ(orvel_batch_full_text(l.session, i), singles[static_cast<size_t>(i)]);
        orvel_segment seg;
        orvel_segment_init(&seg);
        ASSERT_EQ(orvel_batch_get_segment(l.session, i, 0, &seg), ORVEL_STATUS_OK);
        // 16 samples make a millisecond, so the items end at 500 and 750. Each keeps its own
        // length rather than that of the longest.
        EXPECT_EQ(seg.t1_ms, ns[i] / 16);
    }
}

// Sessions of one model share nothing mutable: two on two threads at once
// give what each gives alone.
TEST(GraniteNarRun, TwoSessionsAtOnce) {
    Loaded l;
    ASSERT_EQ(open_spec(l, make_granite_nar_fixture(GraniteNarGeometry{})), ORVEL_STATUS_OK);
    orvel_session* other = nullptr;
    ASSERT_EQ(orvel_session_init(l.model, nullptr, &other), ORVEL_STATUS_OK);
    const std::vector<float> a = speechlike(8000, 6), b = speechlike(11200, 7);
    std::string alone[2], together[2];
    ASSERT_EQ(run_once(l.session, a), ORVEL_STATUS_OK);
    alone[0] = orvel_full_text(l.session);
    // The audio rows are kept along with the text, since small numeric differences can leave the
    // text unchanged.
    const std::vector<float> rows = l.gs().audio_rows;
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(run_once(other, b), ORVEL_STATUS_OK);
    alone[1] = orvel_full_text(other);
    // Both start as errors, so a status that was never written can't pass for success.
    orvel_status st[2] = {ORVEL_STATUS_INVALID_ARGUMENT, ORVEL_STATUS_INVALID_ARGUMENT};
    for (int round = 0; round < 3; ++round) {
        // Each thread has its own session and its own element of st. The main thread reads
        // statuses and results after both joins, so the test adds no sharing of its own.
        std::thread t0([&] { st[0] = run_once(l.session, a); });
        std::thread t1([&] { st[1] = run_once(other, b); });
        t0.join();
        t1.join();
        EXPECT_EQ(st[0], ORVEL_STATUS_OK);
        EXPECT_EQ(st[1], ORVEL_STATUS_OK);
        together[0] = orvel_full_text(l.session);
        together[1] = orvel_full_text(other);
        EXPECT_EQ(together[0], alone[0]);
        EXPECT_EQ(together[1], alone[1]);
        EXPECT_EQ(l.gs().audio_rows, rows);
    }
    // Freed by hand because Loaded knows just its own session, and before l goes out of scope with
    // the model this session was made from.
    orvel_session_free(other);
}

TEST(GraniteNarRun, ForcedFlashChangesNothing) {
    std::vector<float> rows[2], bpe[2];
    std::string text[2];
    for (int forced = 0; forced < 2; ++forced) {
        // The variable is set while the model and session are opened and removed before the first
        // assertion, so a failed open can't leave it set for later tests. The flash flags are
        // checked before the run, as they are already decided by then.
        if (forced) setenv("ORVEL_FORCE_FLASH", "1", 1);
        Loaded l;
        const orvel_status st = open_spec(l, make_granite_nar_fixture(GraniteNarGeometry{}));
        unsetenv("ORVEL_FORCE_FLASH");
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        EXPECT_EQ(l.gs().enc_flash, forced == 1);
        EXPECT_EQ(l.gs().dec_flash, forced == 1);
        ASSERT_EQ(run_once(l.session, speechlike(8000, 4)), ORVEL_STATUS_OK);
        rows[forced] = l.gs().audio_rows;
        bpe[forced] = l.gs().bpe_logits;
        text[forced] = orvel_full_text(l.session);
    }
    EXPECT_FALSE(rows[0].empty());
    // Exact equality, with no tolerance: forcing flash must not change a single value.
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(bpe[0], bpe[1]);
    EXPECT_EQ(text[0], text[1]);
}

} // namespace
