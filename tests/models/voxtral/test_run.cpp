// Voxtral offline runs on decoders whose greedy path is set by hand: the
// chunk geometry with its rows, prompt and budget, the context checks before
// any work, end-of-stream at once, the budget, white space, abort, padding
// to whole chunks, translation, and F16 and Q8_0 weights.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "models/voxtral/run.h"
#include "voxtral_rig.h"

namespace {

using namespace voxtral_test;
using orvel::test::LogCapture;

// An endless path from the prompt's last piece: "abab...".
std::vector<std::pair<int32_t, int32_t>> endless(int32_t from) {
    return {{from, byte_id('a')}, {byte_id('a'), byte_id('b')}, {byte_id('b'), byte_id('a')}};
}

std::string abab(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i % 2 == 0 ? 'a' : 'b';
    return s;
}

// The real chunk (30 s, 375 rows) and a 4096-position decoder: the rows, the
// prompt, the budget (seen as the length of an endless path's text) and the
// context checks.
TEST(VoxtralRun, ChunkGeometryBudgetsAndContext) {
    struct Case {
        const char* what;
        int32_t samples;
        int32_t n_ctx;
        orvel_status want;
        size_t rows;   // audio rows encoded (0: refused before the encoder)
        size_t budget; // tokens of the endless path
    };
    const Case cases[] = {
        {"1 sample: 375 rows, T 380, budget 448", 1, 0, ORVEL_STATUS_OUTPUT_TRUNCATED, 375, 448},
        {"480000 samples: one chunk", 480000, 0, ORVEL_STATUS_OUTPUT_TRUNCATED, 375, 448},
        {"480001 samples: two chunks, budget 750", 480001, 0, ORVEL_STATUS_OUTPUT_TRUNCATED, 750, 750},
        {"nine chunks: budget 716", 9 * 480000, 0, ORVEL_STATUS_OUTPUT_TRUNCATED, 3375, 716},
        {"ten chunks: too long", 9 * 480000 + 1, 0, ORVEL_STATUS_AUDIO_TOO_LONG, 0, 0},
        {"n_ctx 2000: four chunks, budget 495", 4 * 480000, 2000, ORVEL_STATUS_OUTPUT_TRUNCATED, 1500, 495},
        {"n_ctx 2000: five chunks too long", 5 * 480000, 2000, ORVEL_STATUS_AUDIO_TOO_LONG, 0, 0},
        {"n_ctx 5000 is the model's 4096", 4 * 480000, 5000, ORVEL_STATUS_OUTPUT_TRUNCATED, 1500, 1500},
    };
    const VoxtralGeometry g;
    FixtureSpec f = orvel::test::make_voxtral_fixture(g);
    forced_decoder(f, g, endless(task_id()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l;
        ASSERT_EQ(open_spec(l, f, ORVEL_PRECISION_AUTO, c.n_ctx), ORVEL_STATUS_OK);
        const std::vector<float> a(static_cast<size_t>(c.samples), 0.01f);
        LogCapture log;
        EXPECT_EQ(run_once(l.session, a), c.want) << log.joined();
        VoxtralSession& s = l.vs();
        if (c.want == ORVEL_STATUS_AUDIO_TOO_LONG) {
            EXPECT_TRUE(log.contains("voxtral run: input too long")) << log.joined();
            EXPECT_TRUE(s.mel.empty());
            EXPECT_TRUE(s.enc_out.empty());
            EXPECT_FALSE(s.has_result);
            continue;
        }
        EXPECT_EQ(s.enc_out.size(), c.rows * 16);
        EXPECT_EQ(s.text, abab(c.budget));
        EXPECT_TRUE(s.truncated);
        char warn[128];
        std::snprintf(warn, sizeof warn, "voxtral run: output truncated at %zu tokens", c.budget);
        EXPECT_TRUE(log.contains(warn)) << log.joined();
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, s.text);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        // 64 bits: nine chunks of samples times 1000 pass 2^31.
        EXPECT_EQ(s.segments[0].t1_ms, static_cast<int64_t>(c.samples) * 1000 / 16000);
        // The prompt is the rows and five pieces (380 for one chunk); the
        // steps fed every token but the last after it.
        EXPECT_EQ(s.kv.n_past, static_cast<int32_t>(c.rows + 5 + c.budget - 1));
        // The cache holds what the prompt and the budget need, and never shrinks.
        EXPECT_GE(s.kv.n_ctx, 4096);
    }
}

struct Poller {
    int calls = 0;
    int stop_at = 0;
    static bool cb(void* self) {
        auto* p = static_cast<Poller*>(self);
        return ++p->calls == p->stop_at;
    }
};

TEST(VoxtralRun, GreedyPathsAndOutcomes) {
    VoxtralGeometry g = small_chunk();
    g.extra_pieces = {"en"};
    g.merges = {"e n"};
    const int32_t eos = eos_id(), task = task_id();
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, int32_t>> path;
        const char* language;
        int32_t samples;
        int stop_at; // abort on this poll (0: never)
        orvel_status want;
        std::string text;
    };
    const Case cases[] = {
        {"eos first", {{task, eos}}, nullptr, 1000, 0, ORVEL_STATUS_OK, ""},
        {"white space stripped",
         {{task, byte_id(' ')}, {byte_id(' '), byte_id('h')}, {byte_id('h'), byte_id('i')},
          {byte_id('i'), byte_id('\n')}, {byte_id('\n'), eos}},
         nullptr, 1000, 0, ORVEL_STATUS_OK, "hi"},
        {"white space only", {{task, byte_id(' ')}, {byte_id(' '), byte_id('\t')}, {byte_id('\t'), eos}}, nullptr,
         1000, 0, ORVEL_STATUS_OK, ""},
        {"language hint: the prompt still ends in the task piece", {{task, byte_id('k')}, {byte_id('k'), eos}}, "en",
         1000, 0, ORVEL_STATUS_OK, "k"},
        // Equal logits: the last of the maxima, in the prompt pass's host
        // argmax as in the step graph's.
        {"ties keep the last maximum",
         {{task, byte_id('x')}, {task, byte_id('y')}, {byte_id('y'), byte_id('m')}, {byte_id('y'), byte_id('n')},
          {byte_id('n'), eos}},
         nullptr, 1000, 0, ORVEL_STATUS_OK, "yn"},
        {"budget reached", endless(task), nullptr, 1000, 0, ORVEL_STATUS_OUTPUT_TRUNCATED, abab(448)},
        {"abort before the second chunk", {{task, eos}}, nullptr, 3000, 3, ORVEL_STATUS_ABORTED, ""},
        {"abort at the run's start", {{task, eos}}, nullptr, 3000, 1, ORVEL_STATUS_ABORTED, ""},
        {"abort before the second step", endless(task), nullptr, 1000, 4, ORVEL_STATUS_ABORTED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSpec f = orvel::test::make_voxtral_fixture(g);
        forced_decoder(f, g, c.path);
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        Poller poll;
        poll.stop_at = c.stop_at;
        if (c.stop_at > 0) orvel_set_abort_callback(l.session, &Poller::cb, &poll);
        LogCapture log;
        EXPECT_EQ(run_once(l.session, speechlike(c.samples, 5), c.language), c.want) << log.joined();
        VoxtralSession& s = l.vs();
        EXPECT_EQ(s.text, c.text);
        if (c.stop_at > 0) {
            EXPECT_EQ(poll.calls, c.stop_at);
            EXPECT_TRUE(s.aborted);
            EXPECT_FALSE(s.has_result);
            continue;
        }
        EXPECT_EQ(s.truncated, c.want == ORVEL_STATUS_OUTPUT_TRUNCATED);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, c.text);
        EXPECT_EQ(s.segments[0].t1_ms, c.samples * 1000 / 16000);
        EXPECT_TRUE(s.words.empty());
        EXPECT_TRUE(s.tokens.empty());
    }
}

TEST(VoxtralRun, TranslationEndsInTheInstruction) {
    VoxtralGeometry g = small_chunk();
    g.merges = {"e n"};
    g.extra_pieces = {"en"};
    FixtureSpec f = orvel::test::make_voxtral_fixture(g);
    forced_decoder(f, g, {{inst_end_id(), byte_id('o')}, {byte_id('o'), byte_id('k')}, {byte_id('k'), eos_id()}});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    for (const char* target : {"fr", "sv", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(target == nullptr ? "none" : target);
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        rp.task = ORVEL_TASK_TRANSLATION;
        rp.target_language = target;
        const auto a = speechlike(4000, 2);
        LogCapture log;
        ASSERT_EQ(orvel_run(l.session, a.data(), static_cast<int32_t>(a.size()), &rp), ORVEL_STATUS_OK)
            << log.joined();
        EXPECT_STREQ(orvel_full_text(l.session), "ok");
    }
}

// The encoder attends over the whole chunk, padding included: a 10 s input
// gives the rows of its own zero-padded 30 s.
TEST(VoxtralRun, ShortInputEqualsItsPaddedChunk) {
    const VoxtralGeometry g;
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_voxtral_fixture(g)), ORVEL_STATUS_OK);
    std::vector<float> a = speechlike(160000, 9), padded = a;
    padded.resize(480000, 0.0f);
    const orvel_status st = run_once(l.session, a);
    ASSERT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << st;
    const std::vector<float> rows = l.vs().enc_out;
    const std::string text = l.vs().text;
    EXPECT_EQ(run_once(l.session, padded), st);
    EXPECT_EQ(l.vs().enc_out, rows);
    EXPECT_EQ(l.vs().text, text);
    ASSERT_EQ(l.vs().segments.size(), 1u);
    EXPECT_EQ(l.vs().segments[0].t1_ms, 30000);
}

TEST(VoxtralRun, F16AndQ8WeightsFollowTheirPath) {
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        VoxtralGeometry g = small_chunk();
        g.matrix_type = type;
        g.conv_type = type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        g.d_model = 32;
        g.ffn_dim = 64;
        g.hidden = 32;
        g.intermediate = 32;
        g.head_dim = 16;
        FixtureSpec f = orvel::test::make_voxtral_fixture(g);
        forced_decoder(f, g, {{task_id(), byte_id('q')}, {byte_id('q'), byte_id('8')}, {byte_id('8'), eos_id()}});
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        LogCapture log;
        ASSERT_EQ(run_once(l.session, speechlike(5000, 4)), ORVEL_STATUS_OK) << log.joined();
        EXPECT_STREQ(orvel_full_text(l.session), "q8");
    }
}

// Two sessions of one model on two threads share nothing mutable: each
// gives the text it gives alone.
TEST(VoxtralRun, TwoSessionsOnTwoThreads) {
    VoxtralGeometry g = small_chunk();
    g.weight_scale = 0.5f;
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_voxtral_fixture(g)), ORVEL_STATUS_OK);
    orvel_session* other = nullptr;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &other), ORVEL_STATUS_OK);
    const std::vector<float> a = speechlike(1900, 11), b(1700, 0.0f);
    const orvel_status want_sa = run_once(l.session, a);
    const std::string want_a = orvel_full_text(l.session);
    const orvel_status want_sb = run_once(l.session, b);
    const std::string want_b = orvel_full_text(l.session);
    EXPECT_NE(want_a, want_b) << "two different transcripts show a mix-up";
    for (int round = 0; round < 2; ++round) {
        orvel_status sa = ORVEL_STATUS_OK, sb = ORVEL_STATUS_OK;
        std::thread ta([&] { sa = run_once(l.session, a); });
        std::thread tb([&] { sb = run_once(other, b); });
        ta.join();
        tb.join();
        EXPECT_EQ(sa, want_sa);
        EXPECT_EQ(sb, want_sb);
        EXPECT_EQ(orvel_full_text(l.session), want_a);
        EXPECT_EQ(orvel_full_text(other), want_b);
    }
    orvel_session_free(other);
}

} // namespace
