// The Canary-Qwen offline run on decoders whose greedy path is chosen by
// hand: the end at eos, the output cap, the context check, the abort poll,
// the cache that grows and the segment's end on long audio.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "canary_qwen_rig.h"
#include "layers/lm_run.h"
#include "support/abort_once.h"

namespace {

using namespace canary_qwen_test;
using orvel::test::LogCapture;

struct Counter {
    int polls = 0;
    bool answer = false;
    static bool poll(void* user) {
        auto* c = static_cast<Counter*>(user);
        ++c->polls;
        return c->answer;
    }
};

orvel_segment segment(orvel_session* s, int32_t i) {
    orvel_segment seg;
    orvel_segment_init(&seg);
    EXPECT_EQ(orvel_get_segment(s, i, &seg), ORVEL_STATUS_OK);
    return seg;
}

// A decoder of hidden width `hidden` whose greedy path from "\n" is `path`.
FixtureSpec chain_fixture(CanaryQwenGeometry& g, const std::vector<int32_t>& path) {
    FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
    chain_decoder(f, g, path);
    return f;
}

TEST(CanaryQwenRun, EndsAtEosOrAtTheCap) {
    // 255 distinct bytes, then eos: eos is the 256th token.
    std::vector<int32_t> long_path = {kNewline};
    for (int32_t b = 0; b < 256; ++b)
        if (b != kNewline) long_path.push_back(b);
    long_path.push_back(eos_id());
    const std::string ab(256, 'A');
    struct Case {
        const char* what;
        int32_t hidden;
        std::vector<int32_t> path;
        orvel_status want;
        size_t text_size;
        const char* text; // null: only the size is checked
    };
    const Case cases[] = {
        {"eos first", 16, {kNewline, eos_id()}, ORVEL_STATUS_OK, 0, ""},
        {"three letters, then eos", 16, {kNewline, 'a', 'b', 'c', eos_id()}, ORVEL_STATUS_OK, 3, "abc"},
        {"eos as the 256th token", 512, long_path, ORVEL_STATUS_OK, 0, nullptr},
        {"256 tokens, no eos", 16, {kNewline, 'A', 'B', 'A'}, ORVEL_STATUS_OUTPUT_TRUNCATED, 256, nullptr},
    };
    const auto audio = speechlike(16000, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CanaryQwenGeometry g;
        g.hidden = c.hidden;
        g.dec_heads = c.hidden / 8;
        Loaded l;
        ASSERT_EQ(open_spec(l, chain_fixture(g, c.path)), ORVEL_STATUS_OK);
        LogCapture log;
        EXPECT_EQ(run_once(l.session, audio), c.want) << log.joined();
        const std::string text = orvel_full_text(l.session);
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
        if (c.text_size > 0) {
            EXPECT_EQ(text.size(), c.text_size);
        }
        ASSERT_EQ(orvel_n_segments(l.session), 1);
        const orvel_segment seg = segment(l.session, 0);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 1000);
        EXPECT_EQ(seg.text, text);
        const bool truncated = c.want == ORVEL_STATUS_OUTPUT_TRUNCATED;
        EXPECT_EQ(orvel_was_truncated(l.session), truncated);
        EXPECT_EQ(log.contains("canary_qwen run: output truncated at 256 tokens"), truncated) << log.joined();
    }
    // "ABAB...": the cut-off text is kept.
    Loaded l;
    CanaryQwenGeometry g;
    ASSERT_EQ(open_spec(l, chain_fixture(g, {kNewline, 'A', 'B', 'A'})), ORVEL_STATUS_OK);
    ASSERT_EQ(run_once(l.session, audio), ORVEL_STATUS_OUTPUT_TRUNCATED);
    std::string want;
    for (int i = 0; i < 128; ++i) want += "AB";
    EXPECT_EQ(std::string(orvel_full_text(l.session)), want);
}

TEST(CanaryQwenRun, RefusesAPromptTheContextCannotHold) {
    // 800 prompt tokens under a cap of 1000 leave 200 of the 256 for output.
    CanaryQwenGeometry g;
    Loaded l;
    ASSERT_EQ(open_spec(l, chain_fixture(g, {kNewline, eos_id()}), ORVEL_PRECISION_AUTO, 1000), ORVEL_STATUS_OK);
    const auto& m = l.qm();
    const int32_t fixed = static_cast<int32_t>(m.prompt_prefix.size() + m.prompt_suffix.size());
    const int32_t rows = 800 - fixed;
    // Frames of rows * 8, the last stage's, fed by samples of that many hops.
    std::vector<float> audio = speechlike((rows * 8 - 1) * 160, 2);
    LogCapture log;
    Counter calls;
    orvel_set_abort_callback(l.session, &Counter::poll, &calls);
    EXPECT_EQ(run_once(l.session, audio), ORVEL_STATUS_AUDIO_TOO_LONG);
    char want[160];
    std::snprintf(want, sizeof want,
                  "canary_qwen run: input too long \xe2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                  "within the 1000-token context (need 1056)",
                  rows, fixed);
    EXPECT_TRUE(log.contains(want)) << log.joined();
    EXPECT_EQ(calls.polls, 1);
}

TEST(CanaryQwenRun, AbortIsPolledOnceAtTheStart) {
    CanaryQwenGeometry g;
    Loaded l;
    ASSERT_EQ(open_spec(l, chain_fixture(g, {kNewline, 'A', 'B', 'A'})), ORVEL_STATUS_OK);
    const auto audio = speechlike(8000, 4);
    Counter stop{0, true};
    orvel_set_abort_callback(l.session, &Counter::poll, &stop);
    EXPECT_EQ(run_once(l.session, audio), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(orvel_was_aborted(l.session));
    EXPECT_EQ(stop.polls, 1);
    // One that would say stop later is never asked again: 256 steps run.
    Counter later{0, false};
    orvel_set_abort_callback(l.session, &Counter::poll, &later);
    EXPECT_EQ(run_once(l.session, audio), ORVEL_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(later.polls, 1);
}

// 150 s of audio: 1875 rows and a prompt of about 1900 need more than the
// session's first 2048 positions, so the cache grows to 4096; the segment
// ends at 150000 ms (past 2^31 / 1000 samples).
TEST(CanaryQwenRun, LongAudioGrowsTheCacheAndEndsTheSegment) {
    EXPECT_EQ(orvel::lm_run::cache_rows_for(1800 + 256), 4096);
    EXPECT_EQ(std::min(orvel::lm_run::cache_rows_for(1800 + 256), 40960), 4096);
    CanaryQwenGeometry g;
    g.enc_layers = 1;
    Loaded l;
    ASSERT_EQ(open_spec(l, chain_fixture(g, {kNewline, eos_id()})), ORVEL_STATUS_OK);
    EXPECT_EQ(l.qs().kv.n_ctx, 2048);
    const auto audio = speechlike(150 * 16000, 5);
    LogCapture log;
    ASSERT_EQ(run_once(l.session, audio), ORVEL_STATUS_OK) << log.joined();
    EXPECT_EQ(l.qs().kv.n_ctx, 4096);
    ASSERT_EQ(orvel_n_segments(l.session), 1);
    EXPECT_EQ(segment(l.session, 0).t1_ms, 150000);
}

} // namespace

namespace {

// Two sessions of one model on two threads at once share nothing mutable:
// each gives the text it gives alone.
TEST(CanaryQwenRun, TwoSessionsOnTwoThreads) {
    CanaryQwenGeometry g;
    Loaded l;
    FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
    f.add_tensor("dec.output_norm.weight", {g.hidden}, GGML_TYPE_F32, 1.0f, 7);
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const std::vector<std::vector<float>> audio = {speechlike(16000, 21), speechlike(20000, 22)};
    std::vector<std::string> alone;
    for (const auto& a : audio) {
        ASSERT_EQ(run_once(l.session, a), ORVEL_STATUS_OUTPUT_TRUNCATED);
        alone.push_back(orvel_full_text(l.session));
    }
    orvel_session* other = nullptr;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &other), ORVEL_STATUS_OK);
    std::string texts[2];
    std::thread t([&] {
        for (int i = 0; i < 3; ++i) {
            run_once(other, audio[1]);
            texts[1] = orvel_full_text(other);
        }
    });
    for (int i = 0; i < 3; ++i) {
        run_once(l.session, audio[0]);
        texts[0] = orvel_full_text(l.session);
    }
    t.join();
    orvel_session_free(other);
    EXPECT_EQ(texts[0], alone[0]);
    EXPECT_EQ(texts[1], alone[1]);
}

} // namespace
