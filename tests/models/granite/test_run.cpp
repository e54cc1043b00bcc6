// The Granite Speech offline run: the whole chain against an independent
// PyTorch float64 forward pass through the tensor dumps, then decoders built
// by hand to steer the greedy path: the refusals, the cache sized per prompt
// and kept across runs, the output cap, an immediate end, word timestamps
// with and without tags, and translation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "granite_rig.h"
#include "models/granite/prompt.h"
#include "models/granite/run.h"

namespace {

using namespace granite_test;
using orvel::test::granite_fixture_piece;

// The prompt is tokenized in each run, so the merge table is needed here too. The extra piece "zq"
// is one token of two letters, which makes output written by the steered decoder easy to tell from
// single bytes.
GraniteGeometry encoding_geometry() {
    GraniteGeometry g;
    g.extra_pieces = {"zq"};
    g.merges = {"z q"};
    return g;
}

// The run writes its intermediate tensors to the dump directory, the fixture's weights go to a
// directory of their own, and a Python script recomputes the chain from those weights and compares
// within 1e-5.
TEST(GraniteRun, WholeChainMatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    GraniteGeometry g = encoding_geometry();
    g.cat_layers = {1};
    g.enc_layers = 3;
    Loaded l;
    // The weights are loaded as F32 so that rounding to a smaller type cannot use up the
    // tolerance.
    load_spec(l, orvel::test::make_granite_fixture(g), ORVEL_PRECISION_F32);
    ASSERT_NE(l.model, nullptr);
    ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
    const auto audio = speechlike(9000, 4);
    // The prefix marks the dumps of this run, and the same "run." is passed to the script below.
    // It is popped straight after the run so that later dumps do not carry it.
    orvel::debug::push_name_prefix("run.");
    LogCapture log;
    const orvel_status st = run_once(l.session, audio);
    orvel::debug::pop_name_prefix();
    // This decoder is not steered towards an end, so reaching the output cap is as good a result
    // as finishing.
    EXPECT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << log.joined();
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(orvel::granite::build_granite_affixes(l.gm(), nullptr, prefix, suffix), ORVEL_STATUS_OK);
    // The script gets the whole prompt as one row: prefix ids, a zero for each audio position,
    // suffix ids. The zeros only hold places, and n_prefix tells where they begin. The run must
    // come first, because it sets n_audio.
    std::vector<float> ids(prefix.begin(), prefix.end());
    ids.insert(ids.end(), static_cast<size_t>(l.gs().n_audio), 0.0f);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    ASSERT_TRUE(orvel::test::write_npy(l.dir / "ids.npy", ids.data(), {static_cast<int64_t>(ids.size())}));
    const auto& hp = l.gm().hparams;
    char line[2048];
    // The settings are read from the loaded hparams, so the script follows the model as it was
    // loaded. The query count nq is derived as window size over downsample rate, and cats=1
    // repeats the cat_layers chosen above, so the two must change together.
    std::snprintf(line, sizeof line,
                  "%s %s run. mode=run input_dim=%d enc_layers=%d enc_heads=%d context=%d max_pos=%d cats=1 "
                  "prj_heads=%d window=%d nq=%d prj_eps=%g prj_layers=%d layers=%d heads=%d kv_heads=%d emb=%g "
                  "attn=%g res=%g logits=%g eps=1e-5 theta=10000 tied=1 n_prefix=%d tol=1e-5\n",
                  l.dir.path().c_str(), dump_dir.c_str(), hp.enc_input_dim, hp.enc_n_layers, hp.enc_n_heads,
                  hp.enc_context_size, hp.enc_max_pos_emb, hp.prj_n_heads, hp.window_size,
                  hp.window_size / hp.downsample_rate, static_cast<double>(hp.prj_layer_norm_eps), hp.prj_n_layers,
                  hp.dec_n_layers, hp.dec_n_heads, hp.dec_n_kv_heads, static_cast<double>(hp.embedding_multiplier),
                  static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier),
                  static_cast<double>(hp.logits_scaling), static_cast<int>(prefix.size()));
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", line));
    std::string out;
    const int rc = orvel::test::run_python("models/granite/decoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

// The switch decoder: a short utterance writes the last piece 256 times, a
// long one ends at once.
struct Switched {
    // The geometry is initialised before the constructor body runs, which needs it for both the
    // fixture and the switch.
    GraniteGeometry g = encoding_geometry();
    FixtureSpec spec;
    Switched() {
        spec = orvel::test::make_granite_fixture(g);
        spec.set_bool("stt.capability.word_timestamps", true);
        // No chat template is set here, so the prompt takes the plain layout and its last token is
        // the colon of "ASSISTANT:", the same character that is handed to the switch.
        switch_decoder(spec, g, ':', 0.35f);
    }
};

TEST(GraniteRun, RefusalsCapAndImmediateEnd) {
    Switched sw;
    // The case table keeps a pointer into this string, so it must be complete before the table is
    // built and stay unchanged while the cases run.
    std::string capped;
    for (int i = 0; i < 256; ++i) capped += "zq";
    struct Case {
        const char* what;
        int32_t samples, n_ctx, timestamps;
        orvel_status want;
        const char* text;
        const char* msg;
    };
    // The cap refusal adds up as 75 audio + 70 prompt + 256 output tokens = 401, more than the 300
    // allowed. The 70 are the bytes of the plain layout: 6 for "USER: ", 52 for the instruction
    // and 12 for the ending.
    const Case cases[] = {
        {"too short for two frames", 150, 0, 0, ORVEL_STATUS_INVALID_ARGUMENT, "", "granite run: mel/stack failed ("},
        {"past the session's cap", 48000, 300, 0, ORVEL_STATUS_AUDIO_TOO_LONG, "",
         "granite run: input too long \xe2\x80\x94 75 audio + 70 prompt tokens leave no room for output within the "
         "300-token context (need 401)"},
        {"no end within 256 tokens", 8000, 0, 0, ORVEL_STATUS_OUTPUT_TRUNCATED, capped.c_str(),
         "granite run: output truncated at 256 tokens"},
        {"no tags: one timed word", 8000, 0, 3, ORVEL_STATUS_OUTPUT_TRUNCATED, capped.c_str(), nullptr},
        {"the end first", 48000, 0, 0, ORVEL_STATUS_OK, "", nullptr},
        {"the end first, words asked for", 96000, 0, 3, ORVEL_STATUS_OK, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l;
        // The context cap is fixed at load time, so each case loads its own model and session.
        load_spec(l, sw.spec, ORVEL_PRECISION_AUTO, c.n_ctx);
        ASSERT_NE(l.model, nullptr);
        const auto a = speechlike(c.samples, 7);
        LogCapture log;
        EXPECT_EQ(run_once(l.session, a, c.timestamps), c.want) << log.joined();
        EXPECT_EQ(std::string(orvel_full_text(l.session)), c.text);
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
        const GraniteSession& s = l.gs();
        if (c.want != ORVEL_STATUS_OK && c.want != ORVEL_STATUS_OUTPUT_TRUNCATED) continue;
        // Multiplying before dividing keeps the fraction of a second: 8000 samples give 500 ms,
        // where dividing first would give 0.
        const int64_t duration = static_cast<int64_t>(c.samples) * 1000 / 16000;
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, duration);
        // Asking for word times is not enough: with an empty text the session reports kind 0 and
        // no words, yet still has one segment over the full duration.
        const bool worded = c.timestamps == 3 && !std::string(c.text).empty();
        EXPECT_EQ(s.timestamp_kind, worded ? 3 : 0);
        ASSERT_EQ(s.words.size(), worded ? 1u : 0u);
        if (worded) {
            EXPECT_EQ(s.words[0].text, c.text);
            EXPECT_EQ(s.words[0].t1_ms, duration);
        }
        EXPECT_EQ(s.truncated, c.want == ORVEL_STATUS_OUTPUT_TRUNCATED);
    }
}

// The cache holds the prompt and the output in multiples of 256 positions,
// is kept while it is long enough and grows otherwise.
TEST(GraniteRun, CacheSizedPerPromptAndKept) {
    struct Rows {
        int32_t T_prompt, want;
    };
    // The rows are the prompt plus 256 output positions, rounded up to a multiple of 256. So 300 +
    // 256 = 556 becomes 768, while 256 + 256 = 512 is already a multiple and stays.
    for (const Rows& r : {Rows{300, 768}, Rows{500, 768}, Rows{600, 1024}, Rows{256, 512}, Rows{1, 512}})
        EXPECT_EQ(orvel::granite::decoder_cache_rows(r.T_prompt), r.want) << r.T_prompt;

    Switched sw;
    Loaded l;
    load_spec(l, sw.spec);
    ASSERT_NE(l.model, nullptr);
    const ggml_tensor* first_k = nullptr;
    struct Step {
        int32_t samples;
        int32_t lo, hi; // the prompt length's expected range
        int32_t n_ctx;
        bool same;
    };
    // At the 75 audio tokens per 48000 samples seen above, the steps give prompts of about 295,
    // 495 and 595 tokens. The first two need 768 rows and share a cache, the third needs 1024. Any
    // length inside a step's range leads to the same row count.
    const Step steps[] = {{144000, 257, 512, 768, false}, {272000, 257, 512, 768, true}, {336000, 513, 768, 1024, false}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.samples);
        LogCapture log;
        EXPECT_EQ(run_once(l.session, speechlike(st.samples, 3)), ORVEL_STATUS_OK) << log.joined();
        const int32_t T_prompt = k_plain_affix + l.gs().n_audio;
        EXPECT_GE(T_prompt, st.lo);
        EXPECT_LE(T_prompt, st.hi);
        EXPECT_EQ(l.gs().kv.n_ctx, st.n_ctx);
        if (st.same) {
            EXPECT_EQ(l.gs().kv.k, first_k);
        }
        // The pointer is stored after the check, so it is the previous step's tensor that the next
        // step compares with. A grown cache is judged by its row count alone.
        first_k = l.gs().kv.k;
    }
}

// A path through "hi [T:45]" then eos (the role layout's last prompt token
// starts it): the tag times the word; translation runs the same path.
TEST(GraniteRun, TaggedWordsAndTranslation) {
    GraniteGeometry g = encoding_geometry();
    g.dec_hidden = 32;
    g.dec_head_dim = 8;
    FixtureSpec f = orvel::test::make_granite_fixture(g);
    f.set_bool("stt.capability.word_timestamps", true);
    // With the role layout the prompt ends in the same marker whatever the instruction says, so
    // transcription, word times and translation all enter the path at its first token.
    f.set_str("tokenizer.chat_template", "{{ '<|start_of_role|>' }}");
    std::vector<int32_t> path = {granite_fixture_piece("<|end_of_role|>")};
    // Each byte is its own id, and none occurs twice in this text, so every token on the path has
    // a single successor.
    for (char ch : std::string("hi [T:45]")) path.push_back(static_cast<unsigned char>(ch));
    path.push_back(granite_fixture_piece("<|end_of_text|>"));
    chain_decoder(f, g, path);
    Loaded l;
    load_spec(l, f);
    ASSERT_NE(l.model, nullptr);
    const auto a = speechlike(16000, 9);
    struct Case {
        const char* what;
        int32_t timestamps, task;
        const char* target;
        orvel_status want;
        const char* text;
        size_t n_words;
    };
    // All cases share one session. The tag stays in the text unless word times are asked for, and
    // the refused case comes last to show that the text of the run before it is gone.
    const Case cases[] = {
        {"plain", 0, 0, nullptr, ORVEL_STATUS_OK, "hi [T:45]", 0},
        {"word timestamps", 3, 0, nullptr, ORVEL_STATUS_OK, "hi", 1},
        {"translation to French", 0, 1, "fr", ORVEL_STATUS_OK, "hi [T:45]", 0},
        {"translation to Deutsch", 0, 1, "Deutsch", ORVEL_STATUS_INVALID_ARGUMENT, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(run_once(l.session, a, c.timestamps, c.task, c.target), c.want) << log.joined();
        EXPECT_EQ(std::string(orvel_full_text(l.session)), c.text);
        const GraniteSession& s = l.gs();
        ASSERT_EQ(s.words.size(), c.n_words);
        if (c.n_words == 1) {
            EXPECT_EQ(s.words[0].text, "hi");
            EXPECT_EQ(s.words[0].t0_ms, 0);
            EXPECT_EQ(s.words[0].t1_ms, 450);
            EXPECT_EQ(s.timestamp_kind, 3);
            ASSERT_EQ(s.segments.size(), 1u);
            // The segment ends with its last word at 450 ms, not with the audio at 1000 ms.
            EXPECT_EQ(s.segments[0].t1_ms, 450);
        }
    }
}

} // namespace
