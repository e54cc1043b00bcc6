// Voxtral batch runs: the path choice, the per-utterance path's results, the
// batched path's chunk list, shared budget and cache, exclusions, equality
// with single runs, and abort.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "models/voxtral/run.h"
#include "voxtral_rig.h"

namespace {

using namespace voxtral_test;
using orvel::test::LogCapture;

// The text a forced a -> b -> a decoder yields after n tokens: abab(3) is "aba", abab(0) is empty.
// With one byte per token, its length is the number of tokens decoded.
std::string abab(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i % 2 == 0 ? 'a' : 'b';
    return s;
}

// Hands the utterances to the C call as parallel pointer and count arrays. The pointers borrow
// from audio, which has to stay alive until the call returns. If null_at is shorter than audio,
// the remaining utterances are passed as they are.
orvel_status run_batch(orvel_session* s, const std::vector<std::vector<float>>& audio,
                       const orvel_run_params* rp = nullptr, const std::vector<bool>& null_at = {}) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (size_t i = 0; i < audio.size(); ++i) {
        const bool null = i < null_at.size() && null_at[i];
        ptrs.push_back(null ? nullptr : audio[i].data());
        // A nulled utterance keeps its real sample count, so the pointer is what sets it apart
        // from its neighbours.
        counts.push_back(static_cast<int32_t>(audio[i].size()));
    }
    return orvel_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(audio.size()), rp);
}

struct Result {
    orvel_status status;
    std::string text;
};

// Copies status and text out of the session, so a later run on it cannot change what a test
// already holds.
std::vector<Result> results(orvel_session* s) {
    std::vector<Result> out;
    for (const auto& r : s->batch_results) out.push_back(Result{static_cast<orvel_status>(r.status), r.text});
    return out;
}

// ORVEL_NO_FLASH and a single utterance take the per-utterance path: a
// truncated utterance keeps its text, and the next one does not inherit the
// truncation.
TEST(VoxtralBatch, PerUtterancePath) {
    const VoxtralGeometry g = small_chunk();
    FixtureSpec f = orvel::test::make_voxtral_fixture(g);
    // A small chunk is 1920 samples and gives 3 audio rows. The 3000-sample clip needs two chunks,
    // 6 rows, and decodes a, b, a... up to the budget of 448 tokens; the 1500-sample clip fits one
    // chunk and reaches end-of-stream before any text.
    length_switch_decoder(f, g);
    const std::vector<float> two = speechlike(3000, 1), one = speechlike(1500, 2);
    struct Case {
        const char* what;
        bool no_flash;
        std::vector<std::vector<float>> audio;
        std::vector<Result> want;
    };
    const Case cases[] = {
        {"no flash", true, {two, one, two},
         {{ORVEL_STATUS_OUTPUT_TRUNCATED, abab(448)}, {ORVEL_STATUS_OK, ""}, {ORVEL_STATUS_OUTPUT_TRUNCATED, abab(448)}}},
        {"one utterance", false, {two}, {{ORVEL_STATUS_OUTPUT_TRUNCATED, abab(448)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The variable has to be set before the session opens. It is cleared ahead of the ASSERT
        // because a failed ASSERT returns from the test and would leave it set for later tests in
        // the process.
        if (c.no_flash) setenv("ORVEL_NO_FLASH", "1", 1);
        Loaded l;
        const orvel_status opened = open_spec(l, f);
        unsetenv("ORVEL_NO_FLASH");
        ASSERT_EQ(opened, ORVEL_STATUS_OK);
        EXPECT_EQ(l.vs().dec_flash, !c.no_flash);
        LogCapture log;
        // Truncation belongs to the utterance, not to the batch: the call returns OK and the
        // truncated status is found in batch_results.
        ASSERT_EQ(run_batch(l.session, c.audio), ORVEL_STATUS_OK) << log.joined();
        const auto got = results(l.session);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].status, c.want[i].status) << i;
            EXPECT_EQ(got[i].text, c.want[i].text) << i;
        }
        // The per-utterance path never makes the batched cache.
        EXPECT_EQ(l.vs().kv_batched.k, nullptr);
    }
}

// 5 s, 40 s and 12 s of the real chunk: four chunks in the list, T_max 755,
// one budget of 750 for every sequence, a cache of 2048 positions.
TEST(VoxtralBatch, BatchedPathSharesTheBudgetAndCache) {
    const VoxtralGeometry g;
    FixtureSpec f = orvel::test::make_voxtral_fixture(g);
    // [TRANSCRIBE] leads to a, then a and b lead to each other. No pair leads to end-of-stream, so
    // the budget ends decoding and the text length shows what the budget was.
    forced_decoder(f, g, {{task_id(), byte_id('a')}, {byte_id('a'), byte_id('b')}, {byte_id('b'), byte_id('a')}});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    // At 480000 samples a chunk these take 1, 2 and 1 chunks. The longest prompt is 2 * 375 audio
    // rows plus 5 text pieces, 755; with the budget of 750 that makes 1505 positions, which fit
    // 2048 but not 1024.
    const std::vector<std::vector<float>> audio = {speechlike(80000, 1), speechlike(640000, 2), speechlike(192000, 3)};
    LogCapture log;
    ASSERT_EQ(run_batch(l.session, audio), ORVEL_STATUS_OK) << log.joined();
    const auto got = results(l.session);
    ASSERT_EQ(got.size(), 3u);
    for (const Result& r : got) {
        EXPECT_EQ(r.status, ORVEL_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(r.text, abab(750));
    }
    EXPECT_TRUE(l.vs().truncated);
    EXPECT_EQ(l.vs().batched_n_seq, 3);
    EXPECT_EQ(l.vs().batched_n_ctx, 2048);
    EXPECT_EQ(l.vs().kv_batched.n_ctx, 2048);
    // 640000 samples at 16 per ms: the segment ends with the utterance's own audio, not with its
    // padded second chunk, which would be 60000.
    EXPECT_EQ(l.vs().batch_results[1].segments.at(0).t1_ms, 40000);
    // The 40 s utterance alone decodes the same budget.
    ASSERT_EQ(run_once(l.session, audio[1]), ORVEL_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(l.vs().text, abab(750));
}

// Where the budgets agree, the batched path gives each utterance what its
// own run gives.
TEST(VoxtralBatch, BatchedEqualsSingleRuns) {
    VoxtralGeometry g = small_chunk();
    // The random weights stay in place here, with no forced path, so the text can depend on the
    // audio and a mix-up between sequences can show.
    g.weight_scale = 0.5f;
    FixtureSpec f = orvel::test::make_voxtral_fixture(g);
    Loaded l;
    ASSERT_EQ(open_spec(l, f, ORVEL_PRECISION_F32), ORVEL_STATUS_OK);
    std::vector<float> loud = speechlike(1800, 13);
    for (float& x : loud) x *= 4.0f;
    // 1900, 1700 and 1800 samples each fit one 1920-sample chunk, so the row counts agree and no
    // utterance gets a larger budget from a longer neighbour.
    const std::vector<std::vector<float>> audio = {speechlike(1900, 11), std::vector<float>(1700, 0.0f), loud};
    std::vector<Result> single;
    for (const auto& a : audio) {
        const orvel_status st = run_once(l.session, a);
        single.push_back({st, l.vs().text});
    }
    LogCapture log;
    ASSERT_EQ(run_batch(l.session, audio), ORVEL_STATUS_OK) << log.joined();
    const auto got = results(l.session);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].status, single[i].status) << i;
        EXPECT_EQ(got[i].text, single[i].text) << i;
    }
    // Guards the comparison above: if the model gave the same text for speech and silence, swapped
    // results would go unnoticed.
    EXPECT_NE(single[0].text, single[1].text);
}

TEST(VoxtralBatch, ExclusionsAndCacheReuse) {
    const VoxtralGeometry g;
    FixtureSpec f = orvel::test::make_voxtral_fixture(g);
    // The path ends by itself after "ok", so a decoded utterance has status OK rather than
    // truncated.
    forced_decoder(f, g, {{task_id(), byte_id('o')}, {byte_id('o'), byte_id('k')}, {byte_id('k'), eos_id()}});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    // Eleven chunks make 11 * 375 = 4125 audio rows, more than the fixture's 4096 positions; the
    // one-second clip takes a single chunk.
    const std::vector<float> shortish = speechlike(16000, 1), eleven(static_cast<size_t>(11) * 480000, 0.01f);
    {
        SCOPED_TRACE("an 11-chunk utterance and a null one among short ones");
        LogCapture log;
        ASSERT_EQ(run_batch(l.session, {shortish, eleven, shortish, shortish}, nullptr, {false, false, false, true}),
                  ORVEL_STATUS_OK);
        EXPECT_TRUE(log.contains("voxtral run_batch: utterance 1 input too long")) << log.joined();
        const auto got = results(l.session);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].status, ORVEL_STATUS_OK);
        EXPECT_EQ(got[0].text, "ok");
        EXPECT_EQ(got[1].status, ORVEL_STATUS_AUDIO_TOO_LONG);
        EXPECT_EQ(got[2].text, "ok");
        EXPECT_EQ(got[3].status, ORVEL_STATUS_INVALID_ARGUMENT);
        // One cache slot per utterance the family sees, the too-long one too
        // (the core keeps the null one back); 380 + 448 fit 1024.
        EXPECT_EQ(l.vs().batched_n_seq, 3);
        EXPECT_EQ(l.vs().batched_n_ctx, 1024);
    }
    {
        SCOPED_TRACE("all too long");
        LogCapture log;
        // With nothing left to decode, the call still succeeds and reports one result per input.
        ASSERT_EQ(run_batch(l.session, {eleven, eleven}), ORVEL_STATUS_OK);
        const auto got = results(l.session);
        ASSERT_EQ(got.size(), 2u);
        for (const Result& r : got) EXPECT_EQ(r.status, ORVEL_STATUS_AUDIO_TOO_LONG);
    }
    {
        SCOPED_TRACE("the same size again reuses the cache; another size remakes it");
        ASSERT_EQ(run_batch(l.session, {shortish, shortish}), ORVEL_STATUS_OK);
        // Kept for comparing addresses, not for reading. The change of size below is checked
        // through n_batch instead, since a remade tensor may land at the same address.
        const ggml_tensor* k = l.vs().kv_batched.k;
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(run_batch(l.session, {shortish, shortish}), ORVEL_STATUS_OK);
        EXPECT_EQ(l.vs().kv_batched.k, k);
        EXPECT_EQ(results(l.session)[1].text, "ok");
        ASSERT_EQ(run_batch(l.session, {shortish, shortish, shortish}), ORVEL_STATUS_OK);
        EXPECT_EQ(l.vs().kv_batched.n_batch, 3);
        EXPECT_EQ(l.vs().batched_n_seq, 3);
        EXPECT_EQ(results(l.session)[2].text, "ok");
    }
}

struct Poller {
    int calls = 0;
    int stop_at = 0;
    static bool cb(void* self) {
        auto* p = static_cast<Poller*>(self);
        // True on call number stop_at and on no other, so a run that went on polling after the
        // abort would push calls past it. A stop_at of 0 does not fire, because the count is
        // already 1 on the first call.
        return ++p->calls == p->stop_at;
    }
};

TEST(VoxtralBatch, AbortInTheLoop) {
    const VoxtralGeometry g = small_chunk();
    FixtureSpec f = orvel::test::make_voxtral_fixture(g);
    // Without an end-of-stream pair the sequences cannot finish early and get ahead of the abort.
    forced_decoder(f, g, {{task_id(), byte_id('a')}, {byte_id('a'), byte_id('b')}, {byte_id('b'), byte_id('a')}});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    Poller poll;
    poll.stop_at = 3;
    orvel_set_abort_callback(l.session, &Poller::cb, &poll);
    EXPECT_EQ(run_batch(l.session, {speechlike(1000, 1), speechlike(1000, 2)}), ORVEL_STATUS_ABORTED);
    EXPECT_EQ(poll.calls, 3);
    EXPECT_TRUE(l.vs().aborted);
    // Unlike truncation, an abort is also the return value of the call. There is still one result
    // per utterance, with its text left empty.
    const auto got = results(l.session);
    ASSERT_EQ(got.size(), 2u);
    for (const Result& r : got) {
        EXPECT_EQ(r.status, ORVEL_STATUS_ABORTED);
        EXPECT_EQ(r.text, "");
    }
}

} // namespace
