// Fun-ASR-Nano batch runs: the choice between the lock-step path and the
// utterance-by-utterance one, lock-step results equal to single runs, the
// per-utterance refusals, cache reuse, truncation and abort.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "funasr_nano_rig.h"
#include "models/funasr_nano/encoder.h"
#include "models/funasr_nano/prompt.h"
#include "models/funasr_nano/run.h"

namespace {

using namespace funasr_nano_test;
namespace fn = orvel::funasr_nano;
using orvel::test::LogCapture;

struct Batch {
    orvel_status status;
    std::vector<int32_t> statuses;
    std::vector<std::string> texts;
};

Batch run_batch(Loaded& l, const std::vector<std::vector<float>>& audio, const char* language = nullptr) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> ns;
    for (const auto& a : audio) {
        ptrs.push_back(a.empty() ? nullptr : a.data());
        ns.push_back(static_cast<int32_t>(a.size()));
    }
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.language = language;
    Batch b;
    b.status = orvel_run_batch(l.session, ptrs.data(), ns.data(), static_cast<int32_t>(audio.size()), &rp);
    for (const auto& r : l.fs().batch_results) {
        b.statuses.push_back(r.status);
        b.texts.push_back(r.text);
    }
    return b;
}

std::string single_text(Loaded& l, const std::vector<float>& a, const char* language = nullptr) {
    const orvel_status st = run_once(l.session, a, language);
    EXPECT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << st;
    return orvel_full_text(l.session);
}

TEST(FunAsrNanoBatch, LockStepEqualsSingleRuns) {
    FunAsrNanoGeometry g = run_geometry();
    g.weight_scale = 0.5f;
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_funasr_nano_fixture(g), ORVEL_PRECISION_F32), ORVEL_STATUS_OK);
    struct Case {
        const char* what;
        std::vector<int32_t> lengths;
        const char* language;
    };
    const Case cases[] = {
        {"equal lengths", {16000, 16000}, nullptr},
        {"unequal lengths", {16000, 9600, 24000}, nullptr},
        {"with a language", {12000, 20000}, "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<float>> audio;
        std::vector<std::string> want;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            audio.push_back(speechlike(c.lengths[i], static_cast<uint32_t>(10 + i)));
            want.push_back(single_text(l, audio.back(), c.language));
        }
        const Batch b = run_batch(l, audio, c.language);
        EXPECT_EQ(b.status, ORVEL_STATUS_OK);
        ASSERT_EQ(b.texts.size(), audio.size());
        EXPECT_NE(l.fs().kv_batched.k, nullptr); // the lock-step path ran
        for (size_t i = 0; i < audio.size(); ++i) {
            EXPECT_TRUE(b.statuses[i] == ORVEL_STATUS_OK || b.statuses[i] == ORVEL_STATUS_OUTPUT_TRUNCATED);
            EXPECT_FALSE(want[i].empty());
            EXPECT_EQ(b.texts[i], want[i]) << i;
            ASSERT_EQ(l.fs().batch_results[i].segments.size(), 1u);
            EXPECT_EQ(l.fs().batch_results[i].segments[0].t1_ms, c.lengths[i] / 16);
        }
    }
}

// Short utterances walk a path that never ends; one mostly of audio ends at once.
FixtureSpec switch_fixture(FunAsrNanoGeometry& g) {
    g = run_geometry();
    g.adaptor_blocks = 0;
    g.low_frame_rate = false;
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    length_switch_decoder(f, g, {kNewline, 'x', 'y', 'x'}, eos_of(g));
    return f;
}

TEST(FunAsrNanoBatch, PathChoiceAndTruncation) {
    std::string cycle;
    for (int i = 0; i < 128; ++i) cycle += "xy";
    const std::vector<std::vector<float>> audio = {speechlike(8000, 1), speechlike(160000, 2)};
    struct Case {
        const char* what;
        bool no_flash;
        size_t count;
        bool lock_step;
    };
    const Case cases[] = {
        {"lock-step", false, 2, true},
        {"one utterance", false, 1, false},
        {"no flash", true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FunAsrNanoGeometry g;
        const FixtureSpec f = switch_fixture(g);
        if (c.no_flash) setenv("ORVEL_NO_FLASH", "1", 1);
        Loaded l;
        const orvel_status st = open_spec(l, f);
        unsetenv("ORVEL_NO_FLASH");
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        LogCapture log;
        const Batch b = run_batch(l, {audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(c.count)});
        EXPECT_EQ(b.status, ORVEL_STATUS_OK) << log.joined();
        EXPECT_EQ(l.fs().kv_batched.k != nullptr, c.lock_step);
        ASSERT_EQ(b.statuses.size(), c.count);
        // The truncated transcript keeps its text; the next utterance is not truncated.
        EXPECT_EQ(b.statuses[0], ORVEL_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(b.texts[0], cycle);
        EXPECT_TRUE(log.contains("output truncated at 256 tokens")) << log.joined();
        if (c.count > 1) {
            EXPECT_EQ(b.statuses[1], ORVEL_STATUS_OK);
            EXPECT_EQ(b.texts[1], "");
            ASSERT_EQ(l.fs().batch_results[1].segments.size(), 1u);
            EXPECT_EQ(l.fs().batch_results[1].segments[0].t1_ms, 10000);
        }
        EXPECT_TRUE(l.fs().truncated);
    }
}

TEST(FunAsrNanoBatch, PerUtteranceRefusals) {
    FunAsrNanoGeometry g = run_geometry();
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    chain_decoder(f, g, {kNewline, 'x', eos_of(g)});
    const std::vector<float> shorter = speechlike(16000, 1), longer = speechlike(64000, 2);
    // The context that just fits the shorter utterance's prompt and output.
    int32_t need = 0;
    {
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        const int32_t T = l.fm().frontend->compute(shorter.data(), shorter.size(), l.fs().features);
        std::vector<int32_t> ids;
        int start = 0;
        ASSERT_EQ(fn::build_funasr_nano_prompt(l.fm().tok, l.fm().chat, nullptr, false,
                                               fn::compute_fake_token_len(T, true), ids, start),
                  ORVEL_STATUS_OK);
        need = static_cast<int32_t>(ids.size()) + fn::k_max_new_tokens;
    }
    {
        SCOPED_TRACE("one too long");
        Loaded l;
        ASSERT_EQ(open_spec(l, f, ORVEL_PRECISION_AUTO, need), ORVEL_STATUS_OK);
        LogCapture log;
        const Batch b = run_batch(l, {shorter, longer, shorter});
        EXPECT_EQ(b.status, ORVEL_STATUS_OK);
        EXPECT_EQ(b.statuses, (std::vector<int32_t>{ORVEL_STATUS_OK, ORVEL_STATUS_AUDIO_TOO_LONG, ORVEL_STATUS_OK}));
        EXPECT_EQ(b.texts, (std::vector<std::string>{"x", "", "x"}));
        EXPECT_TRUE(log.contains("funasr_nano run_batch: utterance 1 input too long")) << log.joined();
    }
    {
        SCOPED_TRACE("all too long");
        Loaded l;
        ASSERT_EQ(open_spec(l, f, ORVEL_PRECISION_AUTO, need - 1), ORVEL_STATUS_OK);
        const Batch b = run_batch(l, {shorter, longer});
        EXPECT_EQ(b.status, ORVEL_STATUS_OK);
        EXPECT_EQ(b.statuses, (std::vector<int32_t>{ORVEL_STATUS_AUDIO_TOO_LONG, ORVEL_STATUS_AUDIO_TOO_LONG}));
        EXPECT_EQ(l.fs().kv_batched.k, nullptr); // no decoder graph
    }
    {
        SCOPED_TRACE("a null and a short utterance through the family entry");
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        const std::vector<float> tiny = speechlike(200, 3);
        const float* ptrs[] = {shorter.data(), nullptr, tiny.data()};
        const int ns[] = {16000, 16000, 200};
        EXPECT_EQ(fn::run_batch(l.session, ptrs, ns, 3, nullptr), ORVEL_STATUS_OK);
        ASSERT_EQ(l.fs().batch_results.size(), 3u);
        EXPECT_EQ(l.fs().batch_results[0].status, ORVEL_STATUS_OK);
        EXPECT_EQ(l.fs().batch_results[0].text, "x");
        EXPECT_EQ(l.fs().batch_results[1].status, ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(l.fs().batch_results[2].status, ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(fn::run_batch(l.session, nullptr, ns, 3, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(fn::run_batch(l.session, ptrs, ns, 0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    }
    {
        SCOPED_TRACE("malformed language");
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        const Batch b = run_batch(l, {shorter, shorter}, "\xe8\xaf");
        EXPECT_EQ(b.statuses, (std::vector<int32_t>{ORVEL_STATUS_INVALID_ARGUMENT, ORVEL_STATUS_INVALID_ARGUMENT}));
        EXPECT_TRUE(l.fs().enc_out.empty());
    }
}

TEST(FunAsrNanoBatch, CacheReuse) {
    FunAsrNanoGeometry g = run_geometry();
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    chain_decoder(f, g, {kNewline, 'x', 'y', eos_of(g)});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const std::vector<std::vector<float>> two = {speechlike(16000, 1), speechlike(12000, 2)};
    const Batch first = run_batch(l, two);
    ASSERT_NE(l.fs().kv_batched.k, nullptr);
    const ggml_tensor* kept = l.fs().kv_batched.k;
    EXPECT_EQ(l.fs().batched_n_seq, 2);
    EXPECT_EQ(l.fs().batched_n_ctx, 1024);
    const Batch again = run_batch(l, two);
    EXPECT_EQ(l.fs().kv_batched.k, kept);
    EXPECT_EQ(again.texts, first.texts);
    EXPECT_EQ(again.statuses, first.statuses);
    EXPECT_EQ(first.texts, (std::vector<std::string>{"xy", "xy"}));
    const Batch three = run_batch(l, {two[0], two[1], two[0]});
    EXPECT_EQ(l.fs().batched_n_seq, 3);
    EXPECT_EQ(l.fs().kv_batched.n_batch, 3);
    EXPECT_EQ(three.texts, (std::vector<std::string>{"xy", "xy", "xy"}));
}

struct AbortAt {
    int calls = 0;
    int at = 0;
};
bool abort_at(void* p) {
    auto* a = static_cast<AbortAt*>(p);
    return ++a->calls >= a->at;
}

TEST(FunAsrNanoBatch, Abort) {
    FunAsrNanoGeometry g = run_geometry();
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    chain_decoder(f, g, {kNewline, 'x', 'y', 'x'});
    // The core polls once before the call; the lock-step path before each
    // utterance's encoder and before every step.
    struct Case {
        const char* what;
        int at;
    };
    const Case cases[] = {{"before the second encoder", 3}, {"in the loop", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        AbortAt a;
        a.at = c.at;
        orvel_set_abort_callback(l.session, abort_at, &a);
        const Batch b = run_batch(l, {speechlike(16000, 1), speechlike(16000, 2), speechlike(16000, 3)});
        EXPECT_EQ(b.status, ORVEL_STATUS_ABORTED);
        EXPECT_EQ(b.statuses, (std::vector<int32_t>(3, ORVEL_STATUS_ABORTED)));
        EXPECT_TRUE(l.fs().aborted);
        EXPECT_EQ(a.calls, c.at);
    }
}


// From the prompt's last piece two tokens tie. ggml's argmax keeps the last
// of equal maxima, so does every host argmax: "y" (the later id) leads to
// end-of-stream, "x" would loop back to the tie for ever.
TEST(FunAsrNanoBatch, TiesFollowOneRule) {
    FunAsrNanoGeometry g = run_geometry();
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    chain_decoder(f, g, {kNewline, eos_of(g)});
    const int64_t H = g.hidden;
    const int32_t eos = eos_of(g), x = 'x', y = 'y';
    std::vector<float> emb(f.tensor("dec.token_embd.weight").values.size(), 0.0f), gain(static_cast<size_t>(H), 0.0f);
    auto put = [&](int32_t tok, int64_t dim, float v) { emb[static_cast<size_t>(tok * H + dim)] = v; };
    put(kNewline, 0, 1.0f), put(kNewline, 1, 1.0f);
    put(x, 0, 1.0f), put(x, 1, -1.0f);
    put(y, 0, 1.0f), put(y, 1, -1.0f);
    put(y, 2, 2.0f), put(y, 3, 2.0f);
    put(eos, 2, 2.0f), put(eos, 3, -2.0f);
    gain[0] = gain[2] = 1.0f;
    gain[1] = gain[3] = -1.0f;
    f.set_tensor_values("dec.token_embd.weight", emb);
    f.set_tensor_values("dec.output_norm.weight", gain);
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const auto a = speechlike(16000, 1), b = speechlike(12000, 2);
    EXPECT_EQ(run_once(l.session, a), ORVEL_STATUS_OK);
    EXPECT_EQ(std::string(orvel_full_text(l.session)), "y");
    const Batch r = run_batch(l, {a, b});
    EXPECT_NE(l.fs().kv_batched.k, nullptr);
    EXPECT_EQ(r.statuses, (std::vector<int32_t>{ORVEL_STATUS_OK, ORVEL_STATUS_OK}));
    EXPECT_EQ(r.texts, (std::vector<std::string>{"y", "y"}));
}

} // namespace
