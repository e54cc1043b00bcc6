// The Cohere ASR runs through the C interface: greedy tokens against the
// PyTorch reference, the prompt, a decoder forced to emit a known sequence
// (control tokens, truncation, abort, step failures) on both decoding paths,
// refusals, and the batch paths against offline runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cohere_fixture.h"
#include "core/backends.h"
#include "models/canary/run.h"
#include "models/cohere/model.h"
#include "models/cohere/run.h"
#include "orvel.h"
#include "support/abort_once.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::test::CanaryGeometry;
using orvel::test::FixtureSpec;
using orvel::test::kCohereEos;
using orvel::test::LogCapture;

// Length of the decoder prompt. Its last token sits at position kP - 1 = 9, and the output at that
// position is the first generated token, so the context sizes, the token budget and the poll count
// in the tests below are all derived from it.
constexpr int32_t kP = 10;
constexpr int32_t kEos = kCohereEos;

// The signal depends on n and seed alone, so two runs can be compared exactly. The noise comes
// from a generator that relies on uint32_t wrap-around. x >> 8 leaves 24 bits, which a float holds
// exactly, so the noise lies in [-0.025, 0.025). The seed also multiplies the lower tone: 150 Hz
// for seed 1, 450 Hz for seed 3.
std::vector<float> audio(int32_t n, uint32_t seed = 1) {
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t x = seed * 2654435761u + 1;
    for (int32_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.05f;
        const float t = static_cast<float>(i) / 16000.0f;
        v[static_cast<size_t>(i)] = 0.4f * std::sin(6.2831853f * 150.0f * static_cast<float>(seed) * t) +
                                    0.2f * std::sin(6.2831853f * 1250.0f * t) + noise;
    }
    return v;
}

// Zero decoder layers; each position's row and the tied embedding make the
// decoder fed at position P - 1 + j emit seq[j], and `filler` elsewhere. The
// position rows outweigh the fed token's own row, which the tied head also
// scores.
void force_tokens(FixtureSpec& f, const CanaryGeometry& g, const std::vector<int32_t>& seq, int32_t filler) {
    const int64_t D = g.dec_d, V = g.vocab, NP = g.max_position;
    // Gives each distinct token a slot in order of first use, and slot s owns dimensions 2s and 2s
    // + 1. Tokens in different slots share no dimension, so a position row aimed at one of them
    // adds nothing to the score of another.
    std::map<int32_t, int32_t> slot;
    auto slot_of = [&](int32_t t) {
        auto it = slot.find(t);
        if (it != slot.end()) return it->second;
        const int32_t s = static_cast<int32_t>(slot.size());
        slot[t] = s;
        return s;
    };
    std::vector<float> pos(static_cast<size_t>(D * NP), 0.0f), emb(static_cast<size_t>(D * V), 0.0f);
    for (int64_t p = 0; p < NP; ++p) {
        // Position 9 reads the last prompt token and maps to j = 0, the first emitted token. With
        // seq {12, 15}, position 9 gives 12, position 10 gives 15, and position 11 and later give
        // the filler. Earlier positions get the filler too.
        const int64_t j = p - (kP - 1);
        const int32_t t = j >= 0 && j < static_cast<int64_t>(seq.size()) ? seq[static_cast<size_t>(j)] : filler;
        const int32_t s = slot_of(t);
        // Against the +1/-1 embedding row of its token this pair scores 3 + 3 = 6, while the fed
        // token's own row scores 1 + 1 = 2 for itself, so the position wins before any
        // normalisation. The two values sum to zero, so the mean that a layer norm subtracts is
        // unchanged by them.
        pos[static_cast<size_t>(p * D + 2 * s)] = 3.0f;
        pos[static_cast<size_t>(p * D + 2 * s + 1)] = -3.0f;
    }
    for (const auto& [t, s] : slot) {
        emb[static_cast<size_t>(t * D + 2 * s)] = 1.0f;
        emb[static_cast<size_t>(t * D + 2 * s + 1)] = -1.0f;
    }
    // With two dimensions per slot, a decoder of width D has room for D / 2 distinct tokens,
    // counting the filler.
    EXPECT_LE(slot.size(), static_cast<size_t>(D / 2));
    // Zeroes the decoder and the head bias so that only the two tables set afterwards decide the
    // output. Norm gains become 1, because a zero gain would wipe out the signal on its way to the
    // head. Both tables have names that begin with "dec.", so they must be written after this loop
    // or it would clear them.
    for (const auto& t : f.tensors()) {
        if (t.name.rfind("dec.", 0) != 0 && t.name != "head.bias") continue;
        std::vector<float> v(t.values.size(), 0.0f);
        const bool gain = t.name.find("norm") != std::string::npos && t.name.find(".weight") != std::string::npos;
        if (gain) v.assign(v.size(), 1.0f);
        f.set_tensor_values(t.name, v);
    }
    f.set_tensor_values("dec.embed.pos_enc", pos);
    f.set_tensor_values("dec.embed.token.weight", emb);
}

// A fixture file on disk with the model and session opened from it. The destructor's body frees
// both handles before the members go, so the temporary directory outlives everything loaded from
// it.
struct Model {
    orvel::test::TempDir dir;
    FixtureSpec spec;
    CanaryGeometry g;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;

    // mutate edits the spec after the fixture is built and before it is written, so its changes
    // reach the loader. With n_ctx 0 the model's own max_position bounds the decoder. The checks
    // are EXPECT because the fatal ASSERT macros cannot be used in a constructor; after a failed
    // load the early return leaves session null.
    explicit Model(const std::function<void(FixtureSpec&, const CanaryGeometry&)>& mutate = {}, int32_t n_ctx = 0) {
        spec = orvel::test::make_cohere_fixture(g);
        if (mutate) mutate(spec, g);
        EXPECT_TRUE(spec.write(dir / "m.gguf"));
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        // Lives only as long as the constructor, so a capture opened later by a test holds none of
        // the loading messages.
        LogCapture log;
        EXPECT_EQ(orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model), ORVEL_STATUS_OK) << log.joined();
        if (model == nullptr) return;
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = 2;
        sp.precision = ORVEL_PRECISION_F32;
        sp.n_ctx = n_ctx;
        EXPECT_EQ(orvel_session_init(model, &sp, &session), ORVEL_STATUS_OK);
    }
    ~Model() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    // The C handles are downcast without a check, which holds because each file written here is a
    // Cohere fixture.
    orvel::cohere::CohereSession& cs() { return *static_cast<orvel::cohere::CohereSession*>(session); }
    orvel::cohere::CohereModel& cm() { return *static_cast<orvel::cohere::CohereModel*>(model); }
};

// Makes the runs within its scope take the paths chosen for a GPU, while the model stays loaded on
// the CPU. The tests build the Model first, so loading never sees the override. With on = false
// nothing is set, which lets a loop over both paths declare it unconditionally; the destructor
// clears the override either way.
struct GpuPaths {
    explicit GpuPaths(bool on = true) {
        if (on) orvel::testing::set_backend_kind_override(orvel::BackendKind::Cuda);
    }
    ~GpuPaths() { orvel::testing::clear_backend_kind_override(); }
};

struct Outcome {
    orvel_status status = ORVEL_STATUS_OK;
    std::string text;
    // -1 is no possible count, so a value that was never filled in cannot pass for an empty
    // result.
    int32_t n_segments = -1;
};

// Reads the text and the segment count whatever the status is: aborted, failed and truncated runs
// are expected to keep the tokens decoded so far, and refused ones to leave nothing.
Outcome run_once(Model& m, const std::vector<float>& pcm, const orvel_run_params* p = nullptr) {
    Outcome o;
    o.status = orvel_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), p);
    o.text = orvel_full_text(m.session);
    o.n_segments = orvel_n_segments(m.session);
    return o;
}

// The ids of a text of pieces "t<id>" and the special pieces of the fixture.
std::vector<int32_t> ids_of(Model& m, const std::string& text) {
    std::vector<int32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        size_t j = i + 1;
        if (text[i] == '<') {
            // A special piece runs up to and including its "|>" and can follow a word without a
            // space, which is why the word loop below also stops at '<'. "t12<|pnc|> t13" gives
            // 12, 7, 13.
            j = text.find("|>", i) + 2;
            out.push_back(m.cm().tok.find(text.substr(i, j - i)));
        } else {
            while (j < text.size() && text[j] != ' ' && text[j] != '<') ++j;
            out.push_back(std::atoi(text.substr(i + 1, j - i - 1).c_str()));
        }
        i = j;
    }
    return out;
}

std::string join(const std::vector<int32_t>& ids) {
    std::string s;
    for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
    return s;
}

// ---- against the PyTorch reference ------------------------------------------

TEST(CohereRun, GreedyTokensMatchTheReference) {
    Model m;
    const std::vector<float> pcm = audio(8000);
    const Outcome o = run_once(m, pcm);
    // The weights are not trained to end the text, so a run that uses up its budget is as valid as
    // one that meets the end token. The status is checked against the reference's length at the
    // end.
    ASSERT_TRUE(o.status == ORVEL_STATUS_OK || o.status == ORVEL_STATUS_OUTPUT_TRUNCATED) << o.status;

    const std::filesystem::path w = m.dir / "w";
    ASSERT_TRUE(m.spec.write_npy(w));
    // The reference is fed the features this run computed, not the audio, so a difference in
    // tokens comes from the encoder or decoder and not from the front-end.
    const std::vector<float>& mel = m.cs().mel;
    const int64_t frames = static_cast<int64_t>(mel.size()) / 128;
    ASSERT_TRUE(orvel::test::write_npy(w / "mel.npy", mel.data(), {128, frames}));
    // The positions left after the prompt. The reference gets the same limit, otherwise the two
    // token lists could differ in length alone.
    const int32_t budget = m.g.max_position - kP;
    std::string out;
    ASSERT_EQ(orvel::test::run_python("models/canary/canary_ref.py",
                                      {"greedy", w.string(), "-", "-", "family=cohere", "d_model=16", "n_heads=2",
                                       "kernel=5", "n_layers=2", "proj=1", "dec_layers=2", "dec_heads=2",
                                       "activation=relu", "prompt=" + join(orvel::test::cohere_prompt()),
                                       "eos=" + std::to_string(kEos), "budget=" + std::to_string(budget)},
                                      &out),
              0)
        << out;
    // The token list is the rest of the line after the word "tokens", hence the offset of 6 below;
    // the gap value follows "gap " and is 4 characters further on.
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
    // A gap of 1e-3 or less ends the test here, before the tokens are compared.
    ASSERT_GT(std::stod(out.substr(gap + 4)), 1e-3) << out;
    EXPECT_EQ(ids_of(m, o.text), ref) << out << "\n" << o.text;
    // Holds in both directions: a run is truncated exactly when the reference produced a full
    // budget of tokens.
    EXPECT_EQ(o.status == ORVEL_STATUS_OUTPUT_TRUNCATED, static_cast<int32_t>(ref.size()) == budget);
    EXPECT_EQ(m.cs().kv.T_enc, orvel::cohere::cohere_predict_t_enc(static_cast<int32_t>(frames), 8));
}

// ---- the prompt -------------------------------------------------------------

TEST(CohereRun, PromptTable) {
    // a vocabulary that lacks "<|fr|>", and one whose "<|nodiarize|>" lies
    // past the token embedding's rows
    Model m;
    Model beyond([](FixtureSpec& f, const CanaryGeometry& g) {
        // Thirty pieces against an embedding of 24 rows. Id 27 is therefore found by the tokenizer
        // but has no row to look up, which is a different refusal from a piece that is missing
        // altogether.
        std::vector<std::string> pieces;
        for (int i = 0; i < 30; ++i) pieces.push_back("x" + std::to_string(i));
        const char* special[] = {"<pad>",   "<|endoftext|>", "\xe2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>",
                                 "<|emo:undefined|>", "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>"};
        for (int i = 0; i < 10; ++i) pieces[static_cast<size_t>(i)] = special[i];
        pieces[27] = "<|nodiarize|>";
        // The token types run parallel to the pieces, so those of the replaced vocabulary are
        // removed rather than paired with the new list.
        f.set_arr_str("tokenizer.ggml.tokens", pieces).remove("tokenizer.ggml.token_type");
        (void)g;
    });
    struct Case {
        const char* what;
        Model* model;
        bool params;
        const char* language;
        orvel_status want;
        // The whole content of the output vector after the call; a refusal must leave it empty.
        std::vector<int32_t> ids;
        const char* msg;
    };
    using orvel::test::cohere_prompt;
    const Case cases[] = {
        {"no parameters", &m, false, nullptr, ORVEL_STATUS_OK, cohere_prompt(), ""},
        {"no language", &m, true, nullptr, ORVEL_STATUS_OK, cohere_prompt(), ""},
        {"de", &m, true, "de", ORVEL_STATUS_OK, cohere_prompt(orvel::test::kCohereDe), ""},
        {"fr unknown", &m, true, "fr", ORVEL_STATUS_INVALID_ARGUMENT, {}, "t: unknown prompt token '<|fr|>'"},
        {"id past the embedding", &beyond, true, "en", ORVEL_STATUS_INVALID_ARGUMENT, {},
         "t: prompt token '<|nodiarize|>' (id 27) has no row in the 24-row token embedding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvel_run_params p;
        orvel_run_params_init(&p);
        p.language = c.language;
        p.task = ORVEL_TASK_TRANSLATION; // neither task nor target shapes the prompt
        p.target_language = "de";
        // Starts with a stale id so that the comparison also proves build_prompt replaces what it
        // is given, on success, and clears it on refusal.
        std::vector<int32_t> ids = {99};
        LogCapture log;
        // The last argument is the prefix of the log message, which is why the table expects "t:
        // ..." here and the run further down logs "cohere run: ...".
        EXPECT_EQ(orvel::cohere::build_prompt(c.model->cm(), c.params ? &p : nullptr, ids, "t"), c.want);
        EXPECT_EQ(ids, c.ids);
        if (*c.msg != '\0') {
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
    }
    // through a run: 1, nothing published
    orvel_run_params p;
    orvel_run_params_init(&p);
    p.language = "fr";
    LogCapture log;
    const std::vector<float> pcm = audio(6000);
    EXPECT_EQ(orvel::cohere::run(m.session, pcm.data(), static_cast<int>(pcm.size()), &p),
              ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|fr|>'")) << log.joined();
    EXPECT_EQ(m.cs().text, "");
}

// ---- a decoder forced to a known sequence ------------------------------------

struct AbortAfter {
    int calls = 0;
    int at = 0;
    // Answers true from poll number `at` onwards, not just once. With at = 0 the very first poll
    // would abort, so a case without an abort installs no callback at all.
    static bool cb(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        return ++a->calls >= a->at;
    }
};

TEST(CohereRun, ForcedSequencesOnBothPaths) {
    struct Case {
        const char* name;
        std::vector<int32_t> seq;
        int32_t filler;
        int32_t n_ctx;
        int abort_at; // 0: never
        int fault_at; // 0: none
        orvel_status status;
        // The text the session holds afterwards, which for an abort or a failed step is the part
        // decoded before it.
        const char* text;
        int truncation_warnings;
    };
    // A context of 13 less the 10 prompt positions leaves 3 tokens; a context of exactly 10 leaves
    // none, yet the prompt's own pass still yields one. An abort at poll 1 comes before any token,
    // and at poll 3 two tokens are out. A fault at step 1 keeps "t12", because that token came
    // from the prompt and not from a step; a fault at step 3 keeps three.
    const Case cases[] = {
        {"sequence then eos", {12, 15, 13, kEos}, kEos, 0, 0, 0, ORVEL_STATUS_OK, "t12 t15 t13", 0},
        {"control tokens kept", {12, 7, 13, kEos}, kEos, 0, 0, 0, ORVEL_STATUS_OK, "t12<|pnc|> t13", 0},
        {"first token eos", {kEos}, kEos, 0, 0, 0, ORVEL_STATUS_OK, "", 0},
        {"cut off by the context", {}, 14, 13, 0, 0, ORVEL_STATUS_OUTPUT_TRUNCATED, "t14 t14 t14", 1},
        {"the prompt's token only", {}, 14, kP, 0, 0, ORVEL_STATUS_OUTPUT_TRUNCATED, "t14", 1},
        {"abort at the start", {12, 15, 13, 14, kEos}, kEos, 0, 1, 0, ORVEL_STATUS_ABORTED, "", 0},
        {"abort mid-decode", {12, 15, 13, 14, kEos}, kEos, 0, 3, 0, ORVEL_STATUS_ABORTED, "t12 t15", 0},
        {"first step fails", {12, 15, 13, 14, kEos}, kEos, 0, 0, 1, ORVEL_STATUS_GGUF_LOAD_ERROR, "t12", 0},
        {"third step fails", {12, 15, 13, 14, kEos}, kEos, 0, 0, 3, ORVEL_STATUS_GGUF_LOAD_ERROR, "t12 t15 t13", 0},
    };
    for (const Case& c : cases) {
        for (bool gpu : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (gpu ? " (step graph)" : " (per-token graphs)"));
            // Each case and path gets a model of its own, since the forced weights and the context
            // size are fixed at load and session creation.
            Model m([&](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, c.seq, c.filler); }, c.n_ctx);
            GpuPaths paths(gpu);
            AbortAfter a;
            a.at = c.abort_at;
            orvel_set_abort_callback(m.session, c.abort_at > 0 ? &AbortAfter::cb : nullptr, &a);
            // The hook belongs to the canary decoder code, which the Cohere run shares. It takes
            // no session, so it is reset straight after the run, before any check, to keep the
            // fault out of later runs.
            orvel::canary::testing::set_decode_step_fault(c.fault_at);
            LogCapture log;
            // keep_special_tokens off: the family keeps them anyway
            const Outcome o = run_once(m, audio(6000));
            orvel::canary::testing::set_decode_step_fault(0);
            EXPECT_EQ(o.status, c.status) << log.joined();
            EXPECT_EQ(o.text, c.text);
            // An empty text publishes no segment, whether the run succeeded with an immediate end
            // token or was aborted at its start.
            EXPECT_EQ(o.n_segments, *c.text != '\0' ? 1 : 0);
            // Counted rather than searched for, so that a warning repeated within one run fails
            // the case.
            int warnings = 0;
            for (const auto& [level, text] : log.messages())
                if (text.find("cohere run: output truncated at") != std::string::npos) ++warnings;
            EXPECT_EQ(warnings, c.truncation_warnings) << log.joined();
            if (c.fault_at > 0) {
                EXPECT_TRUE(log.contains("cohere run: step compute failed (")) << log.joined();
            }
            // Must hold for the cut-off cases too: the run has to stop on its own limit and report
            // only its own truncation warning, without the cache running full.
            EXPECT_FALSE(log.contains("KV cache full")) << log.joined();
            EXPECT_FALSE(log.contains("hit max_n_kv")) << log.joined();
        }
    }
}

// ---- refusals ---------------------------------------------------------------

TEST(CohereRun, Refusals) {
    struct Case {
        const char* name;
        std::function<void(FixtureSpec&)> mutate;
        int32_t n_ctx;
        int32_t task;
        bool batch;
        orvel_status status;
        const char* message;
    };
    // The file claims to support translation, and the refusal still has to come from the Cohere
    // run itself, as the expected messages show.
    auto translating = [](FixtureSpec& f) { f.set_bool("stt.capability.translate", true); };
    // A context of kP - 1 = 9 is one position short of the smallest that runs, the kP case of the
    // forced sequences. The audio is 6000 samples throughout, so the "too long" case lowers the
    // encoder's position limit instead of lengthening the input.
    const Case cases[] = {
        {"n_ctx below the prompt", [](FixtureSpec&) {}, kP - 1, ORVEL_TASK_TRANSCRIPTION, false,
         ORVEL_STATUS_AUDIO_TOO_LONG, "cohere run: the decoder context of 9 positions cannot hold the 10-token prompt"},
        {"too long", [](FixtureSpec& f) { f.set_u32("stt.cohere.encoder.pos_emb_max_len", 4); }, 0,
         ORVEL_TASK_TRANSCRIPTION, false, ORVEL_STATUS_AUDIO_TOO_LONG, "cohere run: input too long"},
        {"translation", translating, 0, ORVEL_TASK_TRANSLATION, false, ORVEL_STATUS_UNSUPPORTED_TASK,
         "cohere run: the model transcribes only"},
        {"translation in a batch", translating, 0, ORVEL_TASK_TRANSLATION, true, ORVEL_STATUS_UNSUPPORTED_TASK,
         "cohere run_batch: the model transcribes only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m([&](FixtureSpec& f, const CanaryGeometry&) { c.mutate(f); }, c.n_ctx);
        orvel_run_params p;
        orvel_run_params_init(&p);
        p.task = c.task;
        p.language = "en";
        p.target_language = "en";
        LogCapture log;
        const std::vector<float> pcm = audio(6000);
        orvel_status st;
        if (c.batch) {
            // Both utterances share one buffer; only the refusal is under test, not the results.
            const float* ptrs[2] = {pcm.data(), pcm.data()};
            const int32_t counts[2] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(pcm.size())};
            st = orvel_run_batch(m.session, ptrs, counts, 2, &p);
        } else {
            st = run_once(m, pcm, &p).status;
        }
        EXPECT_EQ(st, c.status) << log.joined();
        EXPECT_TRUE(log.contains(c.message)) << log.joined();
        // A refusal leaves no text behind, after a batch call as well as after a single run.
        EXPECT_STREQ(orvel_full_text(m.session), "");
    }
}

// ---- paths ------------------------------------------------------------------

TEST(CohereRun, StepGraphAgreesWithPerTokenGraphs) {
    Model m;
    for (int32_t n : {6000, 11000}) {
        const std::vector<float> pcm = audio(n, static_cast<uint32_t>(n));
        // Runs before the override exists and so uses the per-token graphs; the second run takes
        // the step graph. The override ends with the loop body, so the next length starts on the
        // per-token path again.
        const Outcome a = run_once(m, pcm);
        GpuPaths paths;
        const Outcome b = run_once(m, pcm);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.text, b.text);
        // Without this, two runs that both produced nothing would count as agreement.
        EXPECT_FALSE(a.text.empty());
    }
}

struct BatchOut {
    // The status of the call as a whole. It can be OK while single utterances failed, so those are
    // kept separately below.
    orvel_status status = ORVEL_STATUS_OK;
    std::vector<orvel_status> statuses;
    std::vector<std::string> texts;
};

// The pointers refer to the vectors in pcm, which must stay alive and unresized until the call
// returns.
BatchOut run_batch(Model& m, const std::vector<std::vector<float>>& pcm, const orvel_run_params* p = nullptr) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& v : pcm) {
        ptrs.push_back(v.data());
        counts.push_back(static_cast<int32_t>(v.size()));
    }
    BatchOut o;
    o.status = orvel_run_batch(m.session, ptrs.data(), counts.data(), static_cast<int32_t>(pcm.size()), p);
    // Takes the number of results from the session and not from the input, so a batch that
    // publishes too few shows up as a size mismatch in the tests.
    for (int32_t b = 0; b < orvel_batch_n_results(m.session); ++b) {
        o.statuses.push_back(orvel_batch_status(m.session, b));
        o.texts.push_back(orvel_batch_full_text(m.session, b));
    }
    return o;
}

// The lock-step path (through the backend-kind override) gives each
// utterance what its offline run gives, a too-long one 17.
TEST(CohereRunBatch, LockStepEqualsOfflineRuns) {
    // With a limit of 12 encoder positions the 20000-sample utterance is too long while the others
    // still fit. The varied lengths also make the batch handle rows that differ in size.
    Model m([](FixtureSpec& f, const CanaryGeometry&) { f.set_u32("stt.cohere.encoder.pos_emb_max_len", 12); });
    const std::vector<std::vector<float>> pcm = {audio(6400, 1), audio(11200, 3), audio(20000, 4), audio(8800, 5)};
    std::vector<orvel_status> want_status;
    std::vector<std::string> want_text;
    for (const auto& v : pcm) {
        const Outcome o = run_once(m, v);
        want_status.push_back(o.status);
        want_text.push_back(o.text);
    }
    // The comparison relies on index 2 being the refused one; if the fixture's limits change, the
    // test stops here instead of silently losing that case.
    ASSERT_EQ(want_status[2], ORVEL_STATUS_AUDIO_TOO_LONG);
    GpuPaths paths;
    LogCapture log;
    const BatchOut o = run_batch(m, pcm);
    // One refused utterance must not fail the call; it is reported through its own status and a
    // log line naming its index.
    ASSERT_EQ(o.status, ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(o.statuses.size(), pcm.size());
    EXPECT_TRUE(log.contains("cohere run_batch: utterance 2 too long")) << log.joined();
    // Four, although one utterance was refused: the cache's batch size is expected to match the
    // number of inputs.
    EXPECT_EQ(m.cs().kv.n_batch, 4);
    for (size_t i = 0; i < pcm.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(o.statuses[i], want_status[i]);
        if (want_status[i] == ORVEL_STATUS_OUTPUT_TRUNCATED) {
            // the lock-step loop also feeds the context's last position
            EXPECT_EQ(o.texts[i].rfind(want_text[i], 0), 0u) << o.texts[i];
        } else {
            EXPECT_EQ(o.texts[i], want_text[i]);
        }
    }
}

TEST(CohereRunBatch, ForcedBatchesOnBothPaths) {
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "lock-step" : "serial");
        // control tokens kept in every result
        {
            Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {12, 7, 13, kEos}, kEos); });
            GpuPaths paths(gpu);
            const BatchOut o = run_batch(m, {audio(4000), audio(5000)});
            EXPECT_EQ(o.status, ORVEL_STATUS_OK);
            EXPECT_EQ(o.statuses, std::vector<orvel_status>(2, ORVEL_STATUS_OK));
            EXPECT_EQ(o.texts, std::vector<std::string>(2, "t12<|pnc|> t13"));
        }
        // a cut-off utterance keeps its text
        {
            // A context of kP + 2 leaves two tokens after the prompt, so both paths must give at
            // least "t12 t12". Only the beginning is compared, since the lock-step path may add
            // one more.
            Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {}, 12); }, kP + 2);
            GpuPaths paths(gpu);
            const BatchOut o = run_batch(m, {audio(4000), audio(5000)});
            EXPECT_EQ(o.status, ORVEL_STATUS_OK);
            EXPECT_EQ(o.statuses, std::vector<orvel_status>(2, ORVEL_STATUS_OUTPUT_TRUNCATED));
            // rfind with start 0 can match only at index 0, so a result of 0 means that the text
            // begins with the given words.
            for (const std::string& t : o.texts) EXPECT_EQ(t.rfind("t12 t12", 0), 0u) << t;
        }
        // abort before the first utterance, and (lock-step) before a step
        Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {12, 13, 14, kEos}, kEos); });
        GpuPaths paths(gpu);
        const std::vector<std::vector<float>> pcm = {audio(4000), audio(5000), audio(6000)};
        std::vector<int> points = {1};
        // For three utterances this is 3 + 10 + 2 = 15: three encoder polls, then the poll before
        // the twelfth step. The ten prompt tokens take a step each, so the abort falls after the
        // first tokens are out and before the end token.
        if (gpu) points.push_back(3 + kP + 2); // polls: one per encoder pass, then one per step
        for (int at : points) {
            SCOPED_TRACE(at);
            AbortAfter a;
            a.at = at;
            orvel_set_abort_callback(m.session, &AbortAfter::cb, &a);
            const BatchOut o = run_batch(m, pcm);
            EXPECT_EQ(o.status, ORVEL_STATUS_ABORTED);
            // Every utterance must report the abort, including those already encoded or partly
            // decoded when it came.
            EXPECT_EQ(o.statuses, std::vector<orvel_status>(3, ORVEL_STATUS_ABORTED));
        }
        // The session still holds a pointer to the AbortAfter of the last loop pass, which no
        // longer exists, so the callback has to be removed before the next run.
        orvel_set_abort_callback(m.session, nullptr, nullptr);
        // The same session runs again to show that an aborted batch leaves nothing behind that
        // changes the next one.
        const BatchOut o = run_batch(m, pcm);
        EXPECT_EQ(o.texts, std::vector<std::string>(3, "t12 t13 t14"));
    }
}

// AbortAfter keeps answering true once its poll is reached, so it cannot show that a single true
// answer is enough to stop the remaining utterances. No override is set here, so the batch takes
// the serial path.
TEST(CohereRunBatch, SerialAbortSeenOnceEndsTheBatch) {
    Model m([](FixtureSpec& f, const CanaryGeometry& g) { force_tokens(f, g, {12, 13, 14, kEos}, kEos); });
    orvel::test::expect_one_shot_aborts_end_batch(m.session, {audio(4000), audio(5000), audio(6000)});
}

} // namespace
