// The Canary-Qwen batch run: the lock-step path against the offline run, the
// per-utterance path with a truncated utterance in it, prompts too long for
// the context, one tie rule on both paths, and the abort polls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canary_qwen_rig.h"
#include "support/abort_once.h"

namespace {

using namespace canary_qwen_test;
using orvel::test::BatchEntry;
using orvel::test::LogCapture;

// Random layers and an output gain of either sign, so the greedy path
// depends on the audio and wanders over the vocabulary.
FixtureSpec wandering_fixture(const CanaryQwenGeometry& g) {
    FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
    f.add_tensor("dec.output_norm.weight", {g.hidden}, GGML_TYPE_F32, 1.0f, 7);
    return f;
}

std::vector<BatchEntry> singles(orvel_session* s, const std::vector<std::vector<float>>& utts) {
    std::vector<BatchEntry> out;
    for (const auto& a : utts) {
        const orvel_status st = run_once(s, a);
        out.push_back({st, orvel_full_text(s)});
    }
    return out;
}

TEST(CanaryQwenBatch, LockStepMatchesTheOfflineRun) {
    CanaryQwenGeometry g;
    g.dec_layers = 2;
    Loaded l;
    ASSERT_EQ(open_spec(l, wandering_fixture(g), ORVEL_PRECISION_F32), ORVEL_STATUS_OK);
    const std::vector<std::vector<float>> utts = {speechlike(16000, 11), speechlike(36000, 12), {}};
    std::vector<BatchEntry> batch;
    LogCapture log;
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, batch), ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[2].status, ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(batch[2].text, "");
    // The segment of each spans its own audio.
    orvel_segment seg;
    orvel_segment_init(&seg);
    ASSERT_EQ(orvel_batch_get_segment(l.session, 1, 0, &seg), ORVEL_STATUS_OK);
    EXPECT_EQ(seg.t1_ms, 2250);
    EXPECT_GE(l.qs().batched_n_seq, 2);
    EXPECT_EQ(l.qs().batched_n_ctx, 1024);
    const auto want = singles(l.session, {utts[0], utts[1]});
    EXPECT_EQ(batch[0], want[0]);
    EXPECT_EQ(batch[1], want[1]);
    EXPECT_NE(want[0].text, want[1].text);
}

TEST(CanaryQwenBatch, PerUtteranceKeepsATruncatedText) {
    // A short utterance walks A B A B ... to the cap; a long one ends at once.
    CanaryQwenGeometry g;
    FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
    length_switch_decoder(f, g, {kNewline, 'A', 'B', 'A'}, eos_id());
    std::string ab;
    for (int i = 0; i < 128; ++i) ab += "AB";
    const std::vector<std::vector<float>> utts = {speechlike(16000, 1), speechlike(8 * 16000, 2)};
    const std::vector<BatchEntry> want = {{ORVEL_STATUS_OUTPUT_TRUNCATED, ab}, {ORVEL_STATUS_OK, ""}};
    struct Case {
        const char* what;
        bool flash;
        size_t n;
    };
    for (const Case& c : {Case{"flash off", false, 2}, Case{"flash on, batched", true, 2}, Case{"one utterance", true, 1}}) {
        SCOPED_TRACE(c.what);
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        l.qs().dec_flash = c.flash;
        std::vector<BatchEntry> got;
        const std::vector<std::vector<float>> in(utts.begin(), utts.begin() + static_cast<std::ptrdiff_t>(c.n));
        ASSERT_EQ(orvel::test::run_batch_entries(l.session, in, nullptr, got), ORVEL_STATUS_OK);
        EXPECT_EQ(got, std::vector<BatchEntry>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.n)));
        EXPECT_TRUE(orvel_was_truncated(l.session));
    }
}

TEST(CanaryQwenBatch, PromptsTooLongForTheContext) {
    CanaryQwenGeometry g;
    FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
    chain_decoder(f, g, {kNewline, eos_id()});
    Loaded l;
    // 0.5 s: 7 rows, 3 s: 38, 4 s: 50, beside about 44 prompt tokens and 256 of output.
    ASSERT_EQ(open_spec(l, f, ORVEL_PRECISION_AUTO, 320), ORVEL_STATUS_OK);
    const std::vector<std::vector<float>> utts = {speechlike(3 * 16000, 1), speechlike(4 * 16000, 2)};
    std::vector<BatchEntry> got;
    LogCapture log;
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, got), ORVEL_STATUS_OK);
    const std::vector<BatchEntry> want = {{ORVEL_STATUS_AUDIO_TOO_LONG, ""}, {ORVEL_STATUS_AUDIO_TOO_LONG, ""}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 1 input too long")) << log.joined();
    // One that fits beside one that does not.
    const std::vector<std::vector<float>> mixed = {speechlike(8000, 3), speechlike(4 * 16000, 2)};
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, mixed, nullptr, got), ORVEL_STATUS_OK);
    const std::vector<BatchEntry> want_mixed = {{ORVEL_STATUS_OK, ""}, {ORVEL_STATUS_AUDIO_TOO_LONG, ""}};
    EXPECT_EQ(got, want_mixed);
}

// Two equal rows of the embedding that dominate every logit: the host's
// argmax of the first token and ggml's of the batched one keep the same (the
// last) of the two.
TEST(CanaryQwenBatch, OneTieRuleOnBothPaths) {
    CanaryQwenGeometry g;
    FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
    chain_decoder(f, g, {kNewline, 'a', 'b', 'a'});
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
    const size_t H = static_cast<size_t>(g.hidden);
    const std::vector<float> gain = f.tensor("dec.output_norm.weight").values;
    for (int32_t id : {'X', 'Y'})
        for (size_t d = 0; d < H; ++d)
            emb[static_cast<size_t>(id) * H + d] = 100.0f * gain[d] * emb[kNewline * H + d];
    f.set_tensor_values("dec.token_embd.weight", emb);
    const std::vector<std::vector<float>> utts = {speechlike(16000, 1), speechlike(24000, 2)};
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const auto single = singles(l.session, utts);
    ASSERT_FALSE(single[0].text.empty());
    EXPECT_EQ(single[0].text[0], 'Y');
    std::vector<BatchEntry> batch;
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, batch), ORVEL_STATUS_OK);
    EXPECT_EQ(batch, single);
}

TEST(CanaryQwenBatch, AbortEndsTheBatchAtEveryPoll) {
    CanaryQwenGeometry g;
    FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
    chain_decoder(f, g, {kNewline, 'a', 'b', 'c', 'd', eos_id()});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const std::vector<std::vector<float>> utts = {speechlike(8000, 1), speechlike(12000, 2), speechlike(8000, 3)};
    // Lock-step: a poll before each encoder pass and before every step; any
    // of them ends the whole batch.
    orvel::test::OneShotAbort count;
    orvel_set_abort_callback(l.session, &orvel::test::OneShotAbort::poll, &count);
    std::vector<BatchEntry> got;
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, got), ORVEL_STATUS_OK);
    EXPECT_EQ(count.polls, 3 + 4); // a b c d, then eos: four steps after the prompt pass
    for (int k : {1, 3, 4, count.polls}) {
        SCOPED_TRACE(k);
        orvel::test::OneShotAbort once;
        once.stop_at = k;
        orvel_set_abort_callback(l.session, &orvel::test::OneShotAbort::poll, &once);
        EXPECT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, got), ORVEL_STATUS_ABORTED);
        EXPECT_TRUE(orvel_was_aborted(l.session));
        EXPECT_EQ(once.polls, k);
    }
    orvel_set_abort_callback(l.session, nullptr, nullptr);
    // Utterance by utterance: an abort keeps the results before it.
    l.qs().dec_flash = false;
    EXPECT_GT(orvel::test::expect_one_shot_aborts_end_batch(l.session, utts), 0);
}

} // namespace

namespace {

// An encoder pass that fails gives its utterance the pass's status, not a
// silent invalid-argument.
TEST(CanaryQwenBatch, AFailedEncoderPassKeepsItsStatus) {
    CanaryQwenGeometry g;
    FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
    chain_decoder(f, g, {kNewline, eos_id()});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    l.qm().hparams.subsampling_factor = 4; // the encoder builder refuses it
    const std::vector<std::vector<float>> utts = {speechlike(8000, 1), speechlike(8000, 2)};
    std::vector<BatchEntry> got;
    LogCapture log;
    ASSERT_EQ(orvel::test::run_batch_entries(l.session, utts, nullptr, got), ORVEL_STATUS_OK);
    const std::vector<BatchEntry> want = {{ORVEL_STATUS_GGUF_LOAD_ERROR, ""}, {ORVEL_STATUS_GGUF_LOAD_ERROR, ""}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(log.contains("canary_qwen encoder: unsupported geometry subsampling_factor=4")) << log.joined();
}

} // namespace
