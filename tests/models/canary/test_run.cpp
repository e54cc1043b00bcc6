// The Canary offline run through the C interface: greedy tokens against an
// independent PyTorch decoder over the same weights, a decoder forced to emit
// a known sequence (budgets, eos, control tokens, abort, failures) on both
// decoding paths, refusals, and the KV cache's reuse. Built twice: with tensor
// dumps on (the host argmax over log-probabilities) only the reference case
// runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/debug.h"
#include "layers/conformer.h"
#include "models/canary/model.h"
#include "models/canary/prompt.h"
#include "models/canary/run.h"
#include "run_rig.h"

namespace {

using namespace canary_run_test;

bool dumping() {
    orvel::debug::init();
    return orvel::debug::enabled();
}

#define SKIP_WHEN_DUMPING()                                                                                           \
    if (dumping()) GTEST_SKIP() << "covered by the build without dumps"

struct Outcome {
    orvel_status status = ORVEL_STATUS_OK;
    std::string text;
    int32_t n_segments = -1;
};

Outcome run_once(Model& m, const std::vector<float>& pcm, const orvel_run_params* p = nullptr) {
    Outcome o;
    o.status = orvel_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), p);
    o.text = orvel_full_text(m.session);
    o.n_segments = orvel_n_segments(m.session);
    return o;
}

// ---- against the PyTorch reference ------------------------------------------

TEST(CanaryRun, GreedyTokensMatchTheReference) {
    Model m;
    const std::vector<float> pcm = audio(8000);
    orvel_run_params p;
    orvel_run_params_init(&p);
    p.keep_special_tokens = true; // every id in the text
    const Outcome o = run_once(m, pcm, &p);
    ASSERT_TRUE(o.status == ORVEL_STATUS_OK || o.status == ORVEL_STATUS_OUTPUT_TRUNCATED) << o.status;

    const std::filesystem::path w = m.dir / "w";
    ASSERT_TRUE(m.spec.write_npy(w));
    const std::vector<float>& mel = m.cs().mel;
    const int64_t frames = static_cast<int64_t>(mel.size()) / 128;
    ASSERT_TRUE(orvel::test::write_npy(w / "mel.npy", mel.data(), {128, frames}));
    const int32_t budget = m.g.max_position - kP;
    std::string out;
    ASSERT_EQ(orvel::test::run_python("models/canary/canary_ref.py",
                                      {"greedy", w.string(), "-", "-", "d_model=16", "n_heads=2", "kernel=5",
                                       "n_layers=2", "proj=0", "dec_layers=2", "dec_heads=2", "activation=relu",
                                       "prompt=1,10,3,10,4", "eos=2", "budget=" + std::to_string(budget)},
                                      &out),
              0)
        << out;
    const size_t a = out.find("tokens"), b = out.find('\n', a), gap = out.find("gap ");
    ASSERT_NE(a, std::string::npos) << out;
    std::vector<int32_t> ref;
    {
        const std::string line = out.substr(a + 6, b - a - 6);
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size()) break;
            size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            ref.push_back(std::stoi(line.substr(i, j - i)));
            i = j;
        }
    }
    // A comparison of greedy picks means something only away from near-ties.
    ASSERT_GT(std::stod(out.substr(gap + 4)), 1e-3) << out;
    EXPECT_EQ(ids_of(o.text), ref) << out;
    EXPECT_EQ(o.status == ORVEL_STATUS_OUTPUT_TRUNCATED, static_cast<int32_t>(ref.size()) == budget);
    // the encoder's length is the predicted one
    EXPECT_EQ(m.cs().kv.T_enc, orvel::canary::canary_predict_t_enc(static_cast<int32_t>(frames), 8));
}

// ---- a decoder forced to a known sequence ------------------------------------

struct ForcedCase {
    const char* name;
    std::vector<int32_t> seq;
    int32_t filler;
    int32_t n_ctx;
    bool keep_special;
    orvel_status status;
    const char* text;
    int32_t n_segments;
};

TEST(CanaryRun, ForcedSequencesOnBothPaths) {
    SKIP_WHEN_DUMPING();
    const ForcedCase cases[] = {
        {"sequence then eos", {12, 15, 13, kEos}, kEos, 0, false, ORVEL_STATUS_OK, "t12 t15 t13", 1},
        {"first token eos", {kEos}, kEos, 0, false, ORVEL_STATUS_OK, "", 0},
        {"control tokens dropped", {12, 4, 13, kEos}, kEos, 0, false, ORVEL_STATUS_OK, "t12 t13", 1},
        {"control tokens kept", {12, 4, 13, kEos}, kEos, 0, true, ORVEL_STATUS_OK, "t12 t4 t13", 1},
        {"n_ctx P + 1: one token", {}, 12, kP + 1, false, ORVEL_STATUS_OUTPUT_TRUNCATED, "t12", 1},
        {"n_ctx P + 1: eos first", {kEos}, 12, kP + 1, false, ORVEL_STATUS_OK, "", 0},
        {"n_ctx P: the prompt's token only", {}, 12, kP, false, ORVEL_STATUS_OUTPUT_TRUNCATED, "t12", 1},
        {"budget of the context", {}, 14, 9, false, ORVEL_STATUS_OUTPUT_TRUNCATED, "t14 t14 t14 t14", 1},
    };
    for (const ForcedCase& c : cases) {
        for (bool gpu : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (gpu ? " (step graph)" : " (per-token graphs)"));
            Model m([&](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, c.seq, c.filler); }, c.n_ctx);
            GpuPaths paths(gpu);
            orvel_run_params p;
            orvel_run_params_init(&p);
            p.keep_special_tokens = c.keep_special;
            const Outcome o = run_once(m, audio(6000), &p);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.text, c.text);
            EXPECT_EQ(o.n_segments, c.n_segments);
            if (o.n_segments == 1) {
                orvel_segment seg;
                orvel_segment_init(&seg);
                ASSERT_EQ(orvel_get_segment(m.session, 0, &seg), ORVEL_STATUS_OK);
                EXPECT_EQ(seg.t0_ms, 0);
                EXPECT_EQ(seg.t1_ms, 0);
            }
            EXPECT_EQ(orvel_returned_timestamp_kind(m.session), 0);
        }
    }
}

struct AbortAfter {
    int calls = 0;
    int at = 0;
    static bool cb(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        return ++a->calls >= a->at;
    }
};

TEST(CanaryRun, AbortAndStepFailuresKeepTheTextSoFar) {
    SKIP_WHEN_DUMPING();
    const std::vector<int32_t> seq = {12, 15, 13, 14, 16, kEos};
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "step graph" : "per-token graphs");
        Model m([&](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, seq, kEos); });
        GpuPaths paths(gpu);
        const std::vector<float> pcm = audio(6000);
        struct Case {
            int abort_at; // 0: never
            int fault_at; // 0: none
            orvel_status status;
            const char* text;
        };
        const Case cases[] = {
            {1, 0, ORVEL_STATUS_ABORTED, ""},                     // at the start: nothing decoded
            {3, 0, ORVEL_STATUS_ABORTED, "t12 t15"},              // before the second step
            {0, 1, ORVEL_STATUS_GGUF_LOAD_ERROR, "t12"},          // the first step fails
            {0, 3, ORVEL_STATUS_GGUF_LOAD_ERROR, "t12 t15 t13"},  // the third step fails
            {0, 0, ORVEL_STATUS_OK, "t12 t15 t13 t14 t16"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("abort at ") + std::to_string(c.abort_at) + ", fault at " +
                         std::to_string(c.fault_at));
            AbortAfter a;
            a.at = c.abort_at;
            orvel_set_abort_callback(m.session, c.abort_at > 0 ? &AbortAfter::cb : nullptr, &a);
            orvel::canary::testing::set_decode_step_fault(c.fault_at);
            orvel::test::LogCapture log;
            const Outcome o = run_once(m, pcm);
            orvel::canary::testing::set_decode_step_fault(0);
            EXPECT_EQ(o.status, c.status) << log.joined();
            EXPECT_EQ(o.text, c.text);
            if (c.fault_at > 0) {
                EXPECT_TRUE(log.contains("compute failed")) << log.joined();
            }
        }
        orvel_set_abort_callback(m.session, nullptr, nullptr);
    }
}

// ---- refusals ---------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::function<void(FixtureSpec&)> mutate;
    int32_t n_ctx;
    bool no_params;
    int32_t task;
    const char* language;
    const char* target;
    orvel_status status;
    const char* message;
    bool direct = false; // past the core's own checks, into the family's run
};

TEST(CanaryRun, Refusals) {
    SKIP_WHEN_DUMPING();
    auto none = [](FixtureSpec&) {};
    const RefusalCase cases[] = {
        {"n_ctx below the prompt", none, kP - 1, false, ORVEL_TASK_TRANSCRIPTION, "en", nullptr,
         ORVEL_STATUS_AUDIO_TOO_LONG, "orvel_session_params.n_ctx"},
        {"too long", [](FixtureSpec& f) { f.set_u32("stt.canary.encoder.pos_emb_max_len", 4); }, 0, false,
         ORVEL_TASK_TRANSCRIPTION, "en", nullptr, ORVEL_STATUS_AUDIO_TOO_LONG, "input too long"},
        {"unknown source", none, 0, false, ORVEL_TASK_TRANSCRIPTION, "fr", nullptr, ORVEL_STATUS_UNSUPPORTED_LANGUAGE,
         "source language 'fr' has no token id (model supports 2 langs)"},
        {"unknown target", [](FixtureSpec& f) { f.set_u32("stt.canary.special.translate_id", 6); }, 0, false,
         ORVEL_TASK_TRANSLATION, "en", "fr", ORVEL_STATUS_UNSUPPORTED_LANGUAGE, "target language 'fr'"},
        {"refused pair",
         [](FixtureSpec& f) {
             f.set_u32("stt.canary.special.translate_id", 6).set_arr_str("stt.translation.pairs", {"en>de"});
         },
         0, false, ORVEL_TASK_TRANSLATION, "de", "en", ORVEL_STATUS_UNSUPPORTED_LANGUAGE,
         "translation pair 'de>en' is not advertised", true},
        {"no translate token", none, 0, false, ORVEL_TASK_TRANSLATION, "en", "de", ORVEL_STATUS_UNSUPPORTED_TASK,
         "no translate token"},
        {"no parameters, no en token",
         [](FixtureSpec& f) { f.set_arr_str("stt.canary.tokenizer.lang_codes", {"de"}); }, 0, true,
         ORVEL_TASK_TRANSCRIPTION, nullptr, nullptr, ORVEL_STATUS_UNSUPPORTED_LANGUAGE, "source language 'en'"},
        {"no prompt", [](FixtureSpec& f) { f.remove("stt.canary.special.pnc_id"); }, 0, false,
         ORVEL_TASK_TRANSCRIPTION, "en", nullptr, ORVEL_STATUS_INVALID_ARGUMENT, "failed to build prompt"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Model m([&](FixtureSpec& f, const CanaryGeometry&) { c.mutate(f); }, c.n_ctx);
        orvel_run_params p;
        orvel_run_params_init(&p);
        p.task = c.task;
        p.language = c.language;
        p.target_language = c.target;
        orvel::test::LogCapture log;
        const std::vector<float> pcm = audio(6000);
        Outcome o;
        if (c.direct) {
            o.status = orvel::canary::run(m.session, pcm.data(), static_cast<int>(pcm.size()), &p);
            o.text = m.cs().text;
            o.n_segments = static_cast<int32_t>(m.cs().segments.size());
        } else {
            o = run_once(m, pcm, c.no_params ? nullptr : &p);
        }
        EXPECT_EQ(o.status, c.status) << log.joined();
        EXPECT_TRUE(log.contains(c.message)) << "[" << log.joined() << "] status " << o.status;
        EXPECT_EQ(o.text, "");
        EXPECT_EQ(o.n_segments, 0);
    }
}

TEST(CanaryRun, NoParametersTranscribeEnglishWithPunctuation) {
    SKIP_WHEN_DUMPING();
    // The forced decoder ignores the prompt, so the prompt shows in the cache:
    // a run without parameters and one asking for en, asr, pnc agree on the
    // random model.
    Model m;
    const std::vector<float> pcm = audio(6000);
    const Outcome a = run_once(m, pcm);
    orvel_run_params p;
    orvel_run_params_init(&p);
    p.language = "en";
    p.pnc = ORVEL_TOGGLE_ON;
    const Outcome b = run_once(m, pcm, &p);
    p.pnc = ORVEL_TOGGLE_OFF;
    const Outcome c = run_once(m, pcm, &p);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.text, b.text);
    EXPECT_NE(a.text, c.text); // another prompt, another greedy path
}

// Outside the host attention (ORVEL_NO_FLASH) a long input's attention goes
// in blocks of query rows: the encoder output equals the one-table graph's
// within float rounding, and so does the text.
TEST(CanaryRun, RowBlockedAttentionEqualsOneTable) {
    SKIP_WHEN_DUMPING();
    setenv("ORVEL_NO_FLASH", "1", 1);
    const std::vector<float> pcm = audio(8 * 16000);
    std::vector<float> enc[2];
    std::string text[2];
    for (int blocked = 0; blocked < 2; ++blocked) {
        const int64_t prev = orvel::conformer::testing::set_row_block_floats(blocked ? 1 << 10 : 0);
        Model m;
        const Outcome o = run_once(m, pcm);
        orvel::conformer::testing::set_row_block_floats(prev);
        EXPECT_EQ(o.status, ORVEL_STATUS_OK);
        enc[blocked] = static_cast<orvel::canary::EncDecSession*>(m.session)->enc_out_host;
        text[blocked] = o.text;
    }
    unsetenv("ORVEL_NO_FLASH");
    ASSERT_EQ(enc[0].size(), enc[1].size());
    ASSERT_FALSE(enc[0].empty());
    double diff = 0.0, mx = 0.0;
    for (size_t i = 0; i < enc[0].size(); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(enc[0][i] - enc[1][i])));
        mx = std::max(mx, static_cast<double>(std::fabs(enc[0][i])));
    }
    EXPECT_LE(diff, 1e-5 * mx);
    EXPECT_EQ(text[0], text[1]);
}

TEST(CanaryRun, KvCacheReusedForAnEqualLength) {
    SKIP_WHEN_DUMPING();
    Model m;
    const std::vector<float> short_pcm = audio(6000), long_pcm = audio(12000);
    auto allocations = [&](const std::vector<float>& pcm) {
        orvel::test::LogCapture log;
        run_once(m, pcm);
        int n = 0;
        for (const auto& [level, text] : log.messages())
            if (text.find("canary kv_cache: allocated") != std::string::npos) ++n;
        return n;
    };
    EXPECT_EQ(allocations(short_pcm), 1);
    EXPECT_EQ(allocations(short_pcm), 0);
    EXPECT_EQ(allocations(long_pcm), 1);
    EXPECT_EQ(allocations(long_pcm), 0);
}

TEST(CanaryRun, StepGraphAgreesWithPerTokenGraphs) {
    SKIP_WHEN_DUMPING();
    Model m;
    for (int32_t n : {6000, 11000}) {
        const std::vector<float> pcm = audio(n, static_cast<uint32_t>(n));
        const Outcome a = run_once(m, pcm);
        GpuPaths paths;
        const Outcome b = run_once(m, pcm);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.text, b.text);
        EXPECT_FALSE(a.text.empty());
    }
}

} // namespace
