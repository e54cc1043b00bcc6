// Moonshine Streaming runs: the offline run's token entries, segment and
// status, its length limits and budget wording, the cache a single decode
// may reuse; and the batch run's serial and batched paths, each giving every
// utterance its own single run's result, the batched window doubling, the
// statuses of inactive utterances, an abort while encoding and one the
// callback answers once inside a serial run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backends.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/steps.h"
#include "mss_fixture.h"
#include "support/abort_once.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::MssCase;
using orvel::test::MssGeometry;
namespace mss = orvel::moonshine_streaming;

// A decoder whose greedy ids vary: seed 7 reaches eos (9) after 12 tokens
// within the budget of 24, seed 11 does not.
void varied(MssGeometry& g) {
    // The wider decoder needs the projection, and its three heads of 8 fill the width of 24.
    g.adapter_proj = true;
    g.D = 24;
    g.dec_heads = 3;
    // Tests that need decoding to run on past this id set eos again after calling varied(); set
    // before, it would be overwritten.
    g.eos = 9;
}

// An unchecked downcast, valid because the sessions passed here come from Moonshine Streaming
// models. It opens up internal state that the public calls do not show, such as the cache and the
// batch windows.
mss::MoonshineStreamingSession& sess(orvel_session* s) { return *static_cast<mss::MoonshineStreamingSession*>(s); }

// What a caller sees of one utterance. Comparing the status with the text keeps a truncated run
// from passing as a finished one with the same words.
struct Result {
    orvel_status status;
    std::string text;
    bool operator==(const Result& o) const { return status == o.status && text == o.text; }
};

std::ostream& operator<<(std::ostream& os, const Result& r) { return os << r.status << " \"" << r.text << "\""; }

// The single run the batch results are measured against. Text is read only for the two statuses
// that carry a transcript; other outcomes give an empty string, the same form the batch tests
// expect for refused utterances.
Result run_one(orvel_session* s, const std::vector<float>& a) {
    const orvel_status st = orvel_run(s, a.data(), static_cast<int32_t>(a.size()), nullptr);
    return {st, st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED ? orvel_full_text(s) : ""};
}

// Runs the utterances as one batch and gathers each one's status and text in input order. The
// return value is the status of the batch as a whole, which can be OK while single utterances were
// refused.
orvel_status batch(orvel_session* s, const std::vector<std::vector<float>>& u, std::vector<Result>& out,
                   bool null_first = false) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& a : u) {
        // Only the pointer is kept; the samples stay in u, which outlives the call.
        ptrs.push_back(a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    // The sample count is left as it was, so the null pointer alone makes this utterance invalid.
    if (null_first) ptrs[0] = nullptr;
    const orvel_status st = orvel_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(u.size()), nullptr);
    // Cleared so that a caller can use one vector for several batches. The number of results comes
    // from the session, not from u, which is why tests check the size before indexing.
    out.clear();
    for (int32_t b = 0; b < orvel_batch_n_results(s); ++b)
        out.push_back({orvel_batch_status(s, b), orvel_batch_full_text(s, b)});
    return st;
}

// Holds the views of one result together: the text, the token entries, the segment, the status and
// the truncation flag must agree, whether decoding ended at eos or at the budget.
TEST(MoonshineStreamingRun, TokensSegmentAndStatus) {
    MssCase mc;
    varied(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    struct Case {
        const char* what;
        int32_t n;
        uint32_t seed;
        orvel_status want;
        int32_t T;
        const char* log;
    };
    // 1000 samples pad to 63 frames of 16, then halve to 32 and 16. One sample pads to one frame
    // and stays 1. 32 * 4 * 16 = 2048 samples give exactly 32 encoder frames, the last length that
    // fits. These clips are so short that 6.5 tokens a second adds less than one, so each has the
    // bare budget of 24.
    const Case cases[] = {
        {"ends at eos", 1000, 7, ORVEL_STATUS_OK, 16, nullptr},
        {"the generation budget ends it", 1000, 11, ORVEL_STATUS_OUTPUT_TRUNCATED, 16,
         "moonshine run: output truncated at 24 tokens — decode reached the generation budget (24) before "
         "end-of-stream"},
        {"1 sample is one frame", 1, 7, ORVEL_STATUS_OUTPUT_TRUNCATED, 1, "generation budget (24)"},
        {"T = Q = 32 runs", 32 * 4 * 16, 3, ORVEL_STATUS_OK, 32, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> a = orvel::test::mss_audio(c.n, c.seed);
        LogCapture log;
        const Result r = run_one(mc.session, a);
        EXPECT_EQ(r.status, c.want) << log.joined();
        mss::MoonshineStreamingSession& s = sess(mc.session);
        EXPECT_EQ(s.T_enc, c.T);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.joined();
        }
        // The ids are read back from the transcript and serve as the expected values for the token
        // entries.
        const std::vector<int32_t> ids = orvel::test::mss_ids_of_text(r.text);
        // Without tokens the loop below would check nothing, and tokens[0] further down would not
        // exist.
        ASSERT_FALSE(ids.empty());
        ASSERT_EQ(orvel_n_tokens(mc.session), static_cast<int32_t>(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) {
            orvel_token t;
            orvel_token_init(&t);
            ASSERT_EQ(orvel_get_token(mc.session, static_cast<int32_t>(i), &t), ORVEL_STATUS_OK);
            EXPECT_EQ(t.id, ids[i]);
            // Each piece keeps its leading space, so the pieces in a row give the full text with
            // nothing put between them.
            EXPECT_EQ(std::string(t.text), " t" + std::to_string(ids[i]));
        }
        // One segment covers the whole transcript, for a truncated run as well.
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, r.text);
        EXPECT_EQ(s.segments[0].n_tokens, static_cast<int32_t>(ids.size()));
        EXPECT_EQ(s.tokens[0].word, -1);
        EXPECT_EQ(orvel_was_truncated(mc.session), c.want == ORVEL_STATUS_OUTPUT_TRUNCATED);
    }
}

// Two limits set by the position count. Too many encoder frames refuse the audio; too few
// positions for the budget merely cut the decode short, and the log then names the position cap
// rather than the generation budget.
TEST(MoonshineStreamingRun, LengthLimitsAndPositionCap) {
    struct Case {
        const char* what;
        int32_t max_pos;
        int32_t n;
        orvel_status want;
        const char* log;
    };
    // 2049 samples pad to 129 frames, which halve to 65 and then 33, one more than the 32
    // positions. In the second row 1000 samples need 16 of the 20 positions, so the audio is
    // accepted, but 20 tokens come before the budget of 24.
    const Case cases[] = {
        {"one sample beyond Q frames", 32, 32 * 4 * 16 + 1, ORVEL_STATUS_AUDIO_TOO_LONG,
         "moonshine_streaming run: 2049 samples give 33 encoder frames, beyond the 32 adapter positions (at most "
         "128 ms of audio"},
        {"the position cap below the budget", 20, 1000, ORVEL_STATUS_OUTPUT_TRUNCATED,
         "moonshine run: output truncated at 20 tokens — decode reached the position cap (20) before end-of-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MssCase mc;
        varied(mc.g);
        // Must follow varied(), which sets 9. With this id decoding does not stop early, so the
        // cap is what ends it.
        mc.g.eos = 11;
        mc.g.max_pos = c.max_pos;
        ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
        const std::vector<float> a = orvel::test::mss_audio(c.n, 3);
        LogCapture log;
        EXPECT_EQ(orvel_run(mc.session, a.data(), c.n, nullptr), c.want);
        EXPECT_TRUE(log.contains(c.log)) << log.joined();
    }
}

// A cache left by earlier work may be larger than a single decode needs, in positions or in batch
// size, but not smaller. The rows put caches of chosen shapes into the session and see which
// survive.
TEST(MoonshineStreamingRun, SingleDecodeReusesACacheOnlyWhenItHoldsTheBudget) {
    MssCase mc;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const auto* m = static_cast<const mss::MoonshineStreamingModel*>(mc.model);
    mss::MoonshineStreamingSession& s = sess(mc.session);
    // 16 frames: a budget of 24 positions.
    const struct {
        // 8 positions are too few for the budget of 24, while exactly 24 will do. A batch size of
        // 3 is no obstacle. With 15 cross positions for 16 frames the cache is made anew, even
        // though its 40 self positions would be enough.
        int32_t n_ctx, n_cross, batch;
        bool reused;
    } cases[] = {{8, 16, 3, false}, {24, 16, 3, true}, {40, 15, 1, false}, {40, 16, 1, true}};
    for (const auto& c : cases) {
        const std::vector<float> a = orvel::test::mss_audio(1000, 7);
        ASSERT_EQ(orvel_run(mc.session, a.data(), 1000, nullptr), ORVEL_STATUS_OUTPUT_TRUNCATED); // scheduler made
        // Replaces the run's own cache. The 16 and 2 are the decoder's width and layer count, kept
        // the same so that the row's numbers alone decide about reuse.
        ASSERT_EQ(mss::kv_cache_init_batched(s.kv, s.sched_backends.primary(), c.n_ctx, c.n_cross, 16, 2, c.batch, 0),
                  1);
        // Called directly, so that the cache can be looked at before a decode touches it.
        ASSERT_EQ(mss::ensure_kv_cache_for_T(s, *m, 16), ORVEL_STATUS_OK);
        // A recreated cache holds the model's 32 positions, one utterance.
        EXPECT_EQ(s.kv.n_ctx, c.reused ? c.n_ctx : 32) << c.n_ctx << " " << c.n_cross;
        EXPECT_EQ(s.kv.n_batch, c.reused ? c.batch : 1);
        EXPECT_EQ(s.kv.n_cross, 16);
        // Even a reused cache is marked as not ready: its cross part belongs to other audio and
        // has to be filled again before decoding.
        EXPECT_FALSE(s.kv.cross_ready);
        // The run over that cache still decodes as before.
        EXPECT_EQ(orvel_run(mc.session, a.data(), 1000, nullptr), ORVEL_STATUS_OUTPUT_TRUNCATED);
    }
}

// A single decode at another cross length keeps the self part of the cache
// (a live stream decodes at every new length) and decodes as a fresh
// session does; a cache of another width or type is made anew.
TEST(MoonshineStreamingRun, NewCrossLengthKeepsTheSelfPart) {
    // 1000 samples give 16 encoder frames. 1500 pad to 94 frames, then halve to 47 and 24. The
    // runs therefore need different cross lengths but the same self part.
    MssCase mc;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    mss::MoonshineStreamingSession& s = sess(mc.session);
    const std::vector<float> a = orvel::test::mss_audio(1000, 7), b = orvel::test::mss_audio(1500, 8);
    const Result ra = run_one(mc.session, a);
    // The buffer handle serves as identity: if it is unchanged after a run, the self part was not
    // allocated again.
    const ggml_backend_buffer_t self_buf = s.kv.buf;
    const int32_t cross_a = s.kv.n_cross;
    const Result rb = run_one(mc.session, b);
    EXPECT_EQ(s.kv.buf, self_buf) << "self part kept";
    EXPECT_NE(s.kv.n_cross, cross_a);
    // Going back to the first length shows that nothing left in the kept self part by the second
    // clip changes the result.
    const Result ra2 = run_one(mc.session, a);
    EXPECT_EQ(s.kv.buf, self_buf);
    EXPECT_EQ(ra2, ra);

    // A session that has decoded nothing before is the measure for the second clip, whose first
    // run went over a used cache.
    MssCase fresh;
    ASSERT_EQ(fresh.open(), ORVEL_STATUS_OK);
    EXPECT_EQ(run_one(fresh.session, b), rb);

    // Another cache type: the whole cache is made anew.
    const auto* m = static_cast<const mss::MoonshineStreamingModel*>(mc.model);
    // Puts in a cache with the same positions, width and layers but another type, and a cross
    // length of 3 that fits neither clip.
    ASSERT_EQ(mss::kv_cache_init(s.kv, s.sched_backends.primary(), s.kv.n_ctx, 3, m->hparams.dec_d_model,
                                 m->hparams.dec_n_layers, 1),
              1);
    EXPECT_EQ(run_one(mc.session, a), ra);
    // The type is back to the session's own, which shows that the self part was replaced too and
    // not just the cross part.
    EXPECT_EQ(s.kv.self_k->type, GGML_TYPE_F32);
}

// Lets the first *left calls pass and answers true from then on: 0 aborts at the first call, 2 at
// the third and at each one after it.
bool abort_after(void* user) {
    int* left = static_cast<int*>(user);
    return (*left)-- <= 0;
}

// True on the n-th call only: an abort the batch must act on when it is seen.
bool abort_once_at(void* user) { return --*static_cast<int*>(user) == 0; }

TEST(MoonshineStreamingRun, AbortAtStart) {
    MssCase mc;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    // Zero makes the very first query answer true. The callback keeps a pointer to this variable,
    // so it has to live through the run.
    int left = 0;
    orvel_set_abort_callback(mc.session, &abort_after, &left);
    const std::vector<float> a = orvel::test::mss_audio(1000, 7);
    EXPECT_EQ(orvel_run(mc.session, a.data(), 1000, nullptr), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(orvel_was_aborted(mc.session));
}

// Batching must not change what an utterance gets. The serial path has to equal the single runs
// exactly; the batched path may differ only where the budget cut the single run short.
TEST(MoonshineStreamingBatch, SerialAndBatchedPathsMatchSingleRuns) {
    MssCase mc;
    varied(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    // The truncated utterance first: the next one is judged on its own decode.
    const std::vector<std::vector<float>> u = {orvel::test::mss_audio(1000, 11), orvel::test::mss_audio(1000, 7),
                                               orvel::test::mss_audio(700, 5)};
    std::vector<Result> single;
    for (const auto& a : u)
        single.push_back(run_one(mc.session, a));
    // These checks make sure that the set holds both kinds of ending, and that the texts are not
    // empty: an empty text is a prefix of everything and would make the comparison below
    // meaningless.
    ASSERT_EQ(single[0].status, ORVEL_STATUS_OUTPUT_TRUNCATED);
    ASSERT_EQ(single[1].status, ORVEL_STATUS_OK);
    ASSERT_FALSE(single[0].text.empty());
    ASSERT_FALSE(single[1].text.empty());

    std::vector<Result> got;
    // No override is set, and each utterance is expected to get the same budget as on its own, so
    // status and text must be equal for all three.
    ASSERT_EQ(batch(mc.session, u, got), ORVEL_STATUS_OK);
    EXPECT_EQ(got, single);

    // Batched on the CPU: decoded to the position cap rather than the single
    // budget, so a truncated utterance carries the single run's text as its
    // prefix.
    orvel::testing::set_backend_kind_override(orvel::BackendKind::Vulkan);
    LogCapture log;
    ASSERT_EQ(batch(mc.session, u, got), ORVEL_STATUS_OK) << log.joined();
    // Cleared at once after the batch, so the global setting does not reach the checks or later
    // tests.
    orvel::testing::clear_backend_kind_override();
    ASSERT_EQ(got.size(), u.size());
    EXPECT_FALSE(sess(mc.session).batch_windows.empty()) << "the batched path was not taken";
    for (size_t i = 0; i < u.size(); ++i) {
        SCOPED_TRACE(i);
        if (single[i].status == ORVEL_STATUS_OK) {
            // An utterance that reached eos within its budget of 24 also ends there under the
            // higher cap, so its result must be identical.
            EXPECT_EQ(got[i], single[i]);
        } else {
            EXPECT_EQ(got[i].status, ORVEL_STATUS_OUTPUT_TRUNCATED);
            // rfind with position 0 tests for a prefix without searching the rest of the string.
            EXPECT_EQ(got[i].text.rfind(single[i].text, 0), 0u) << got[i] << " vs " << single[i];
            // Strictly longer, because the batched decode goes on past token 24, where the single
            // run stopped, with 32 positions to use.
            EXPECT_GT(got[i].text.size(), single[i].text.size());
        }
    }
}

// The batched cache starts small and doubles when decoding fills it, up to the position cap. 128
// starts at 64 and doubles once; for 100 the doubled 128 is cut to 100; 40 starts at 32 and is cut
// to 40.
TEST(MoonshineStreamingBatch, WindowsDoubleOnlyWhenDecodingReachesThem) {
    const struct {
        int32_t max_pos;
        std::vector<int32_t> windows;
    } cases[] = {{128, {64, 128}}, {100, {64, 100}}, {40, {32, 40}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_pos);
        MssCase mc;
        varied(mc.g);
        mc.g.eos = 11; // never produced: decoding runs to the cap
        mc.g.max_pos = c.max_pos;
        ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
        // The clips give 16 and 10 encoder frames, so the batch also has to cope with utterances
        // of unequal length while the window grows.
        const std::vector<std::vector<float>> u = {orvel::test::mss_audio(1000, 7), orvel::test::mss_audio(600, 3)};
        orvel::testing::set_backend_kind_override(orvel::BackendKind::Metal);
        std::vector<Result> got;
        LogCapture log;
        EXPECT_EQ(batch(mc.session, u, got), ORVEL_STATUS_OK);
        orvel::testing::clear_backend_kind_override();
        EXPECT_EQ(sess(mc.session).batch_windows, c.windows);
        ASSERT_EQ(got.size(), 2u);
        for (const Result& r : got) {
            EXPECT_EQ(r.status, ORVEL_STATUS_OUTPUT_TRUNCATED);
            // Exactly the cap: a token lost or repeated when the window grows would change this
            // count.
            EXPECT_EQ(orvel::test::mss_ids_of_text(r.text).size(), static_cast<size_t>(c.max_pos));
        }
        EXPECT_TRUE(log.contains("moonshine run_batch: 2 of 2 utterances truncated — decode reached the position cap"))
            << log.joined();
    }
}

// One bad utterance must not spoil its neighbours, while an abort must end the batch for all of
// them. Both are checked under a CPU and a GPU backend kind with the same expectations.
TEST(MoonshineStreamingBatch, InactiveUtterancesAndAbort) {
    MssCase mc;
    varied(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const std::vector<std::vector<float>> u = {
        orvel::test::mss_audio(1000, 7), orvel::test::mss_audio(32 * 4 * 16 + 1, 3), orvel::test::mss_audio(1000, 7)};
    // Taken before the batches, as the measure for the third utterance, the one left valid in the
    // first batch.
    const Result normal = run_one(mc.session, u[2]);
    for (orvel::BackendKind kind : {orvel::BackendKind::Cpu, orvel::BackendKind::Cuda}) {
        SCOPED_TRACE(static_cast<int>(kind));
        orvel::testing::set_backend_kind_override(kind);
        std::vector<Result> got;
        LogCapture log;
        // The last argument makes the first utterance's pointer null, and the second is one sample
        // too long. The batch still returns OK, since the refusals belong to the utterances.
        EXPECT_EQ(batch(mc.session, u, got, true), ORVEL_STATUS_OK);
        const std::vector<Result> want = {
            {ORVEL_STATUS_INVALID_ARGUMENT, ""}, {ORVEL_STATUS_AUDIO_TOO_LONG, ""}, normal};
        EXPECT_EQ(got, want) << log.joined();

        // Aborted while encoding: every utterance carries the abort.
        int left = 2;
        orvel_set_abort_callback(mc.session, &abort_after, &left);
        EXPECT_EQ(batch(mc.session, u, got), ORVEL_STATUS_ABORTED);
        // The callback is removed before its counter goes out of scope and before the next batch
        // starts.
        orvel_set_abort_callback(mc.session, nullptr, nullptr);
        // Results exist even after an abort, one per utterance. The overlong clip also reports the
        // abort here rather than its length.
        ASSERT_EQ(got.size(), u.size());
        for (const Result& r : got)
            EXPECT_EQ(r.status, ORVEL_STATUS_ABORTED);

        // Seen once, inside the first utterance's run or adapter: the batch
        // still ends there.
        int calls = 2;
        // The second query answers true and later ones false again, so code that drops that answer
        // and asks once more would carry on.
        orvel_set_abort_callback(mc.session, &abort_once_at, &calls);
        EXPECT_EQ(batch(mc.session, u, got), ORVEL_STATUS_ABORTED);
        orvel_set_abort_callback(mc.session, nullptr, nullptr);
        ASSERT_EQ(got.size(), u.size());
        for (const Result& r : got)
            EXPECT_EQ(r.status, ORVEL_STATUS_ABORTED);
        orvel::testing::clear_backend_kind_override();
    }
}

// The Cpu kind is set explicitly so that the serial path is taken whatever backend the machine
// has. On that path each utterance is a run of its own, and an abort that ends one run must also
// keep the next from starting.
TEST(MoonshineStreamingBatch, SerialPathEndsOnAnAbortSeenOnce) {
    MssCase mc;
    varied(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    orvel::testing::set_backend_kind_override(orvel::BackendKind::Cpu);
    // The clips end in different ways, seed 7 at eos and seed 11 at the budget, so the batch has
    // both kinds of decode in it.
    orvel::test::expect_one_shot_aborts_end_batch(
        mc.session, {orvel::test::mss_audio(1000, 7), orvel::test::mss_audio(1000, 11), orvel::test::mss_audio(700, 5)});
    orvel::testing::clear_backend_kind_override();
}

} // namespace
