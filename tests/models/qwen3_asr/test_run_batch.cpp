// Qwen3-ASR batch runs: the per-utterance path gives each utterance its own
// result from a clean slate; the batched path gives every utterance the
// result of its own single run (random weights, unequal lengths, a hint, the
// generation cap), refuses or skips the utterances it cannot decode without
// failing the others, keeps its cache across batches of one shape and stops
// on abort, as the per-utterance path does on an abort answered only once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "models/qwen3_asr/run.h"
#include "qwen3_asr_rig.h"
#include "support/abort_once.h"

namespace {

using namespace qwen3_asr_test;
using orvel::test::LogCapture;

// Token ids in the fixtures: each is the byte's own value, so 'x' is id 120 and 'y' is id 121. The
// order of these two ids decides the tie in EqualMaximaAgreeWithTheSingleRun.
constexpr int32_t kNewline = 10;
constexpr int32_t kX = 'x', kY = 'y';

// What a batch run and a single run can both report, so the two can be compared field by field. An
// end_ms of -1 means no usable segment was read, which is how refused utterances appear in the
// expected lists.
struct Result {
    int32_t status;
    std::string text;
    std::string language;
    int64_t end_ms;
    bool operator==(const Result& o) const {
        return status == o.status && text == o.text && language == o.language && end_ms == o.end_ms;
    }
};

// Lets gtest print a mismatch. The text is cut to 40 characters because a capped run holds 256, so
// two results whose texts differ only later print alike although == tells them apart.
std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << r.status << " \"" << r.text.substr(0, 40) << "\" [" << r.language << "] " << r.end_ms;
}

using Clips = std::vector<std::vector<float>>;

// Runs `u` as one batch and copies each utterance's outcome out of the session, in the caller's
// order. The call's status is checked against `want`, but the results are read even when the call
// fails, since the abort and hint tests inspect the status left for each utterance. The EXPECT
// form is needed because gtest's ASSERT macros work only in functions returning void.
std::vector<Result> batch(orvel_session* s, const Clips& u, const char* language = nullptr,
                          orvel_status want = ORVEL_STATUS_OK) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& a : u) {
        // Borrowed pointers into the caller's clips, which must stay alive and unresized until the
        // batch call returns.
        ptrs.push_back(a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.language = language;
    EXPECT_EQ(orvel_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(u.size()), &rp), want);
    std::vector<Result> out;
    for (int32_t b = 0; b < orvel_batch_n_results(s); ++b) {
        Result r{orvel_batch_status(s, b), orvel_batch_full_text(s, b), orvel_batch_detected_language(s, b), -1};
        orvel_segment seg;
        orvel_segment_init(&seg);
        // Exactly one segment is demanded: with none or several, end_ms stays -1 and the
        // comparison with a decoded single run fails.
        if (orvel_batch_n_segments(s, b) == 1 && orvel_batch_get_segment(s, b, 0, &seg) == ORVEL_STATUS_OK)
            r.end_ms = seg.t1_ms;
        out.push_back(r);
    }
    return out;
}

// Each clip through its own single run on a fresh session of the model.
std::vector<Result> singles(orvel_model* model, const Clips& u, const char* language = nullptr) {
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    orvel_session* s = nullptr;
    EXPECT_EQ(orvel_session_init(model, &sp, &s), ORVEL_STATUS_OK);
    std::vector<Result> out;
    for (const auto& a : u) {
        const orvel_status st = run_once(s, a, language);
        Result r{st, "", "", -1};
        // A capped run still has text worth comparing. For other statuses the fields keep their
        // empty defaults, so a refused utterance equals its batch result only if the batch reports
        // empty strings and no segment too.
        if (st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) {
            r.text = orvel_full_text(s);
            r.language = orvel_detected_language(s);
            orvel_segment seg;
            orvel_segment_init(&seg);
            if (orvel_get_segment(s, 0, &seg) == ORVEL_STATUS_OK) r.end_ms = seg.t1_ms;
        }
        out.push_back(r);
    }
    orvel_session_free(s);
    return out;
}

// Model whose output depends on clip length. In these tests a 3000-sample clip follows the chain
// newline, x, y, x, which circles between x and y until the generation cap, while a 64000-sample
// clip ends at once with empty text. The two outcomes are easy to tell apart, so swapped or leaked
// results show up.
FixtureSpec switch_fixture(const QwenAsrGeometry& g) {
    FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
    length_switch_decoder(f, g, {kNewline, kX, kY, kX}, piece(g, "<|endoftext|>"));
    return f;
}

// The text of a capped run: 128 pairs, 256 letters.
std::string cycle() {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "xy";
    return s;
}

TEST(QwenAsrBatch, PerUtterancePathStartsEachUtteranceClean) {
    const QwenAsrGeometry g;
    Loaded l;
    // The variable must be set while the model is opened, and it is removed before the status is
    // asserted: a failing ASSERT leaves the test at once and would otherwise leave the setting on
    // for later tests in the process.
    setenv("ORVEL_NO_FLASH", "1", 1);
    const orvel_status st = open_spec(l, switch_fixture(g));
    unsetenv("ORVEL_NO_FLASH");
    ASSERT_EQ(st, ORVEL_STATUS_OK);
    ASSERT_FALSE(l.qs().dec_flash);
    // The order matters: an utterance with empty text follows a capped one, then one is refused,
    // then a capped one follows the refusal. Text, status or the truncation mark carried over from
    // a neighbour would change one of the expected rows.
    const Clips u = {speechlike(3000, 1), speechlike(64000, 2), std::vector<float>(10, 0.1f), speechlike(3200, 3)};
    const std::vector<Result> got = batch(l.session, u);
    // End times are samples / 16, rounded down, at 16 samples per millisecond: 3000 / 16 = 187.5
    // gives 187, 64000 gives 4000 and 3200 gives 200.
    const std::vector<Result> want = {
        {ORVEL_STATUS_OUTPUT_TRUNCATED, cycle(), "", 187},
        {ORVEL_STATUS_OK, "", "", 4000},
        {ORVEL_STATUS_INVALID_ARGUMENT, "", "", -1},
        {ORVEL_STATUS_OUTPUT_TRUNCATED, cycle(), "", 200},
    };
    EXPECT_EQ(got, want);
    // The batched cache was never allocated, which shows that the per-utterance path produced
    // these results.
    EXPECT_EQ(l.qs().kv_batched.k, nullptr);
}

TEST(QwenAsrBatch, PerUtterancePathEndsOnAnAbortSeenOnce) {
    const QwenAsrGeometry g;
    Loaded l;
    setenv("ORVEL_NO_FLASH", "1", 1);
    const orvel_status st = open_spec(l, switch_fixture(g));
    unsetenv("ORVEL_NO_FLASH");
    ASSERT_EQ(st, ORVEL_STATUS_OK);
    ASSERT_FALSE(l.qs().dec_flash);
    orvel::test::expect_one_shot_aborts_end_batch(l.session,
                                                  {speechlike(64000, 2), speechlike(3000, 1), speechlike(64000, 5)});
}

TEST(QwenAsrBatch, BatchedMatchesSingleRuns) {
    struct Case {
        const char* what;
        bool random;
        Clips clips;
        const char* hint;
    };
    const Case cases[] = {
        {"unequal lengths", true, {speechlike(8000, 1), speechlike(3000, 2), speechlike(12000, 3)}, nullptr},
        {"equal lengths, hinted", true, {speechlike(6000, 4), speechlike(6000, 5)}, "de"},
        {"audio share decides", false, {speechlike(64000, 2), speechlike(3000, 1), speechlike(48000, 6)}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The hinted geometry serves all the cases because one passes "de", and a hint needs the
        // tokenizer merges: without them the run fails with a load error, as
        // HintFailuresEndTheBatchBeforeFeatures checks.
        QwenAsrGeometry g = hinted_geometry();
        if (c.random) {
            // Large enough that the clips decode apart: some end at their
            // own step, others run to the cap.
            g.weight_scale = 1.5f;
            g.dec_layers = 2;
        }
        Loaded l;
        ASSERT_EQ(open_spec(l, c.random ? orvel::test::make_qwen3_asr_fixture(g) : switch_fixture(g)),
                  ORVEL_STATUS_OK);
        ASSERT_TRUE(l.qs().dec_flash);
        // The reference runs come first and use a session of their own, so the batch session
        // starts untouched. Log capture begins only afterwards, so the line searched for below can
        // come only from the batch.
        const std::vector<Result> want = singles(l.model, c.clips, c.hint);
        LogCapture log;
        setenv("ORVEL_PERF_DEBUG", "1", 1);
        const std::vector<Result> got = batch(l.session, c.clips, c.hint);
        unsetenv("ORVEL_PERF_DEBUG");
        EXPECT_EQ(got, want);
        // Equal results alone would also pass if the batch had quietly run its utterances one by
        // one. This line, ending in "x3" for three clips, and the cache checks below prove that
        // the batched path did the work.
        EXPECT_TRUE(log.contains("(all phases batched x" + std::to_string(c.clips.size()) + ")")) << log.joined();
        ASSERT_NE(l.qs().kv_batched.k, nullptr);
        EXPECT_EQ(l.qs().kv_batched.n_batch, static_cast<int32_t>(c.clips.size()));
        for (const Result& r : got) {
            if (r.status == ORVEL_STATUS_OUTPUT_TRUNCATED) {
                // The session-wide flag must be set as soon as one utterance is capped, even when
                // others finished normally.
                EXPECT_TRUE(l.session->truncated);
            }
        }
        // Guards the strength of the comparison: the random model must give one clip that stops by
        // itself, one that reaches the cap, and differing texts. Changing the weight scale, layer
        // count, clip lengths or seeds can break these expectations without any fault in the batch
        // code.
        if (c.random && c.hint == nullptr) {
            EXPECT_EQ(got[0].status, ORVEL_STATUS_OK);
            EXPECT_EQ(got[1].status, ORVEL_STATUS_OUTPUT_TRUNCATED);
            EXPECT_NE(got[0].text, got[2].text);
        }
        if (!c.random) {
            EXPECT_EQ(got[0].text, "");
            EXPECT_EQ(got[1].text, cycle());
        }
    }
}

// Equal logits for two ids: the prompt pass's graph argmax takes the later
// one, as the single run's host argmax does.
TEST(QwenAsrBatch, EqualMaximaAgreeWithTheSingleRun) {
    const QwenAsrGeometry g;
    FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
    chain_decoder(f, g, {kNewline, kX, piece(g, "<|endoftext|>")});
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
    const size_t H = static_cast<size_t>(g.hidden);
    // Copies row 120 over row 121, each H floats wide, so x and y score the same wherever the
    // chain wants x. The later id wins, giving "y", and as y now has the embedding of x, the chain
    // still moves on to the end token.
    std::copy_n(emb.begin() + kX * H, H, emb.begin() + kY * H);
    f.set_tensor_values("dec.token_embd.weight", emb);
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const Clips u = {speechlike(8000, 1), speechlike(5000, 2)};
    const std::vector<Result> got = batch(l.session, u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "y");
    EXPECT_EQ(got[1].text, "y");
    EXPECT_EQ(got, singles(l.model, u));
}

TEST(QwenAsrBatch, UtterancesItCannotDecode) {
    const QwenAsrGeometry g;
    const auto shortc = speechlike(3000, 1), longc = speechlike(64000, 2);
    // Too short for the front-end: its status, the others decode.
    {
        Loaded l;
        ASSERT_EQ(open_spec(l, switch_fixture(g)), ORVEL_STATUS_OK);
        const std::vector<Result> got = batch(l.session, {shortc, std::vector<float>(10, 0.1f), longc});
        const std::vector<Result> want = {{ORVEL_STATUS_OUTPUT_TRUNCATED, cycle(), "", 187},
                                          {ORVEL_STATUS_INVALID_ARGUMENT, "", "", -1},
                                          {ORVEL_STATUS_OK, "", "", 4000}};
        EXPECT_EQ(got, want);
    }
    // One too long for a context of 320: refused, the others decode.
    {
        Loaded l;
        // The last argument shrinks the context to 320 tokens, enough for the short clip with its
        // capped output but not for the long one.
        ASSERT_EQ(open_spec(l, switch_fixture(g), ORVEL_PRECISION_AUTO, 320), ORVEL_STATUS_OK);
        LogCapture log;
        const std::vector<Result> got = batch(l.session, {shortc, longc, shortc});
        const std::vector<Result> want = {{ORVEL_STATUS_OUTPUT_TRUNCATED, cycle(), "", 187},
                                          {ORVEL_STATUS_AUDIO_TOO_LONG, "", "", -1},
                                          {ORVEL_STATUS_OUTPUT_TRUNCATED, cycle(), "", 187}};
        EXPECT_EQ(got, want);
        // The 60 + 15 = 75 tokens named here would fit in 320 by themselves, so the refusal rests
        // on more than the prompt's size: with the 256 letters of a capped run the total would be
        // 331.
        EXPECT_TRUE(log.contains("qwen3_asr run_batch: utterance 1 input too long \xe2\x80\x94 60 audio + 15 prompt "
                                 "tokens exceed the 320-token context."))
            << log.joined();
        EXPECT_EQ(l.qs().kv_batched.n_ctx, 320);
    }
    // All too long: every one refused, no encoder or decoder graph built.
    {
        Loaded l;
        ASSERT_EQ(open_spec(l, switch_fixture(g), ORVEL_PRECISION_AUTO, 320), ORVEL_STATUS_OK);
        const std::vector<Result> got = batch(l.session, {longc, longc});
        const std::vector<Result> want = {{ORVEL_STATUS_AUDIO_TOO_LONG, "", "", -1},
                                          {ORVEL_STATUS_AUDIO_TOO_LONG, "", "", -1}};
        EXPECT_EQ(got, want);
        EXPECT_EQ(l.qs().compute_ctx, nullptr);
        EXPECT_EQ(l.qs().kv_batched.k, nullptr);
    }
}

TEST(QwenAsrBatch, HintFailuresEndTheBatchBeforeFeatures) {
    struct Case {
        const char* what;
        // Edits the geometry before the fixture is built. The lambdas in the table capture
        // nothing, which is what lets them convert to this plain function pointer.
        void (*geom)(QwenAsrGeometry&);
        const char* code;
        orvel_status want;
    };
    const Case cases[] = {
        {"unknown code", [](QwenAsrGeometry&) {}, "xx", ORVEL_STATUS_UNSUPPORTED_LANGUAGE},
        {"no merges", [](QwenAsrGeometry& g) { g.merges.clear(); }, "de", ORVEL_STATUS_GGUF_LOAD_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QwenAsrGeometry g = hinted_geometry();
        c.geom(g);
        Loaded l;
        ASSERT_EQ(open_spec(l, orvel::test::make_qwen3_asr_fixture(g)), ORVEL_STATUS_OK);
        LogCapture log;
        const std::vector<Result> got = batch(l.session, {speechlike(3000, 1), speechlike(4000, 2)}, c.code, c.want);
        // Even though the call itself fails, there is one result for each utterance, and each
        // carries the call's status.
        ASSERT_EQ(got.size(), 2u);
        for (const Result& r : got) EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(l.qs().compute_ctx, nullptr);
    }
}

TEST(QwenAsrBatch, CacheKeptForOneShapeAndAbortInTheLoop) {
    const QwenAsrGeometry g;
    Loaded l;
    ASSERT_EQ(open_spec(l, switch_fixture(g)), ORVEL_STATUS_OK);
    const auto a = speechlike(3000, 1), b = speechlike(3500, 2);
    batch(l.session, {a, b});
    ggml_backend_buffer_t first = l.qs().kv_batched.buffer;
    ASSERT_NE(first, nullptr);
    // The same two clips swapped: batch size and longest clip are unchanged, so the cache buffer
    // must be the same one, while a batch of three below needs a cache for three.
    const std::vector<Result> again = batch(l.session, {b, a});
    EXPECT_EQ(l.qs().kv_batched.buffer, first);
    EXPECT_EQ(again[0].text, cycle());
    batch(l.session, {a, b, a});
    EXPECT_EQ(l.qs().kv_batched.n_batch, 3);
    EXPECT_EQ(l.qs().kv_batched.n_batch, 3);

    // The callback answers true from the third poll onwards. A final count of exactly 3 shows that
    // the run did not poll again after being told to stop, and both utterances end as aborted.
    int calls = 0;
    orvel_set_abort_callback(
        l.session, [](void* p) { return ++*static_cast<int*>(p) >= 3; }, &calls);
    const std::vector<Result> got = batch(l.session, {a, b}, nullptr, ORVEL_STATUS_ABORTED);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(orvel_was_aborted(l.session));
    ASSERT_EQ(got.size(), 2u);
    for (const Result& r : got) EXPECT_EQ(r.status, ORVEL_STATUS_ABORTED);
}

} // namespace
