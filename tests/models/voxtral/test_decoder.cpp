// The Voxtral prompts and decoder graphs: the language names and prompt
// layouts, the builders' refusals and taps, and the prompt pass and greedy
// steps against an independent PyTorch float64 forward pass over the same
// weights (through the tensor dumps, the offline run's included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "layers/graph.h"
#include "layers/lm_run.h"
#include "models/voxtral/decoder.h"
#include "models/voxtral/prompt.h"
#include "models/voxtral/run.h"
#include "voxtral_rig.h"
#include "support/step_rig.h"

namespace {

using namespace voxtral_test;
using orvel::test::LogCapture;
using orvel::voxtral::VoxtralHParams;

// A code without a listed name comes back unchanged, and the match is exact: "FR" and "fr-CA" are
// not taken for French. A null code stands for English, so callers may pass an unset language
// straight through.
TEST(VoxtralPrompt, LanguageNames) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "English"}, {"", "English"}, {"en", "English"}, {"fr", "French"}, {"de", "German"},
        {"hi", "Hindi"},      {"sv", "sv"},    {"FR", "FR"},      {"fr-CA", "fr-CA"},
    };
    for (const auto& [code, name] : cases) {
        SCOPED_TRACE(code == nullptr ? "null" : code);
        EXPECT_EQ(orvel::voxtral::lang_name_for(code), name);
    }
    // The instruction carries the looked-up name rather than the code, so "de" turns into German,
    // and null goes through the same English fallback as the name lookup.
    EXPECT_EQ(orvel::voxtral::instruction_for("de"), "Translate this to German.");
    EXPECT_EQ(orvel::voxtral::instruction_for(nullptr), "Translate this to English.");
}

// "en" is one merged piece, so the hint's ids are visible one by one.
VoxtralGeometry encoding_geometry() {
    VoxtralGeometry g = small_chunk();
    // The merge needs its result in the vocabulary, so the piece and the rule go in together. With
    // both, "en" encodes to a single id, which is what the "en" row in Layouts expects after the
    // five byte ids of "lang:".
    g.extra_pieces = {"en"};
    g.merges = {"e n"};
    return g;
}

// Both prompt kinds open with the same three control tokens and one [AUDIO] placeholder per audio
// row; only the tail differs. Transcription closes the instruction, adds an optional language hint
// and ends on [TRANSCRIBE]. Translation puts the instruction text before [/INST] and has no task
// token.
TEST(VoxtralPrompt, Layouts) {
    const VoxtralGeometry g = encoding_geometry();
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_voxtral_fixture(g)), ORVEL_STATUS_OK);
    const VoxtralModel& m = l.vm();
    const int32_t bos = piece(g, "<s>"), inst = piece(g, "[INST]"), ba = piece(g, "[BEGIN_AUDIO]");
    const int32_t ie = piece(g, "[/INST]"), task = piece(g, "[TRANSCRIBE]"), audio = piece(g, "[AUDIO]");
    std::vector<int32_t> fr_ids, en_text;
    // The expected text ids come from the model's own tokenizer, so this test checks where the
    // text is placed and not how it is split.
    ASSERT_EQ(m.tok.encode("Translate this to French.", fr_ids), ORVEL_STATUS_OK);
    ASSERT_EQ(m.tok.encode("Translate this to English.", en_text), ORVEL_STATUS_OK);
    struct Case {
        const char* what;
        bool translate;
        const char* code;
        std::vector<int32_t> tail; // after the audio rows
    };
    // A translation tail is the encoded instruction followed by [/INST]; without a target language
    // the English instruction is used.
    std::vector<int32_t> fr_tail = fr_ids, en_tail = en_text;
    fr_tail.push_back(ie);
    en_tail.push_back(ie);
    const Case cases[] = {
        {"no language", false, nullptr, {ie, task}},
        {"empty language", false, "", {ie, task}},
        {"en", false, "en",
         {ie, byte_id('l'), byte_id('a'), byte_id('n'), byte_id('g'), byte_id(':'), piece(g, "en"), task}},
        {"to French", true, "fr", fr_tail},
        {"no target", true, nullptr, en_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The vector starts with a stale id and the counts with -1, so a builder that appends
        // without clearing, or leaves a count unset, fails the comparisons below.
        std::vector<int32_t> ids = {9};
        int32_t prefix = -1, suffix = -1;
        const orvel_status st =
            c.translate ? orvel::voxtral::build_instruct_prompt(m, orvel::voxtral::instruction_for(c.code), 5, ids,
                                                                prefix, suffix)
                        : orvel::voxtral::build_transcription_prompt(m, c.code, 5, ids, prefix, suffix);
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        // Five audio rows were asked for, so five placeholders sit between the head and the tail;
        // the encoder's rows later take their place.
        std::vector<int32_t> want = {bos, inst, ba, audio, audio, audio, audio, audio};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(ids, want);
        // The prefix counts the rows before the audio: <s>, [INST] and [BEGIN_AUDIO]. The suffix
        // counts the rows after it. For "en" that is 3 + 5 + 8 = 16 ids, the same sum the prefill
        // builder checks against the prompt length.
        EXPECT_EQ(prefix, 3);
        EXPECT_EQ(suffix, static_cast<int32_t>(c.tail.size()));
    }
    // "sv" is not listed: the code itself is the name.
    std::vector<int32_t> sv, ids;
    ASSERT_EQ(m.tok.encode("Translate this to sv.", sv), ORVEL_STATUS_OK);
    // This case takes the route of a real run: the parameters are turned into a mode, and
    // build_prompt picks the layout from it.
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.task = ORVEL_TASK_TRANSLATION;
    rp.target_language = "sv";
    int32_t prefix = 0, suffix = 0;
    ASSERT_EQ(orvel::voxtral::build_prompt(m, orvel::voxtral::run_mode(&rp), 2, ids, prefix, suffix),
              ORVEL_STATUS_OK);
    // Three head tokens and two audio rows put the instruction at index 5, and [/INST] adds one at
    // the end. The size check is fatal because the comparison below reads sv.size() ids from index
    // 5 on and must not pass the end.
    ASSERT_EQ(ids.size(), 5 + sv.size() + 1);
    EXPECT_TRUE(std::equal(sv.begin(), sv.end(), ids.begin() + 5));
}

// A tokenizer failure has to reach the caller as a status and leave a log message naming the text
// that failed; both prompt kinds have their own message.
TEST(VoxtralPrompt, HintThatCannotBeEncodedFails) {
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_voxtral_fixture(small_chunk())), ORVEL_STATUS_OK); // no merges
    LogCapture log;
    std::vector<int32_t> ids = {1, 2};
    int32_t prefix = 0, suffix = 0;
    EXPECT_NE(orvel::voxtral::build_transcription_prompt(l.vm(), "en", 3, ids, prefix, suffix), ORVEL_STATUS_OK);
    EXPECT_TRUE(log.contains("voxtral: failed to encode \"lang:en\"")) << log.joined();
    // The vector held 1 and 2 on entry. A failed build leaves it empty, so neither old ids nor a
    // half-built prompt can be run by mistake.
    EXPECT_TRUE(ids.empty());
    EXPECT_NE(orvel::voxtral::build_instruct_prompt(l.vm(), "Translate this to French.", 3, ids, prefix, suffix),
              ORVEL_STATUS_OK);
    EXPECT_TRUE(log.contains("voxtral: failed to encode instruction text")) << log.joined();
}

// Only ASCII white space is removed, and only at the two ends: the blank inside "a b" stays. The
// bytes C2 A0 are a UTF-8 no-break space and must survive, since stripping single bytes of a
// multi-byte character would leave broken text.
TEST(VoxtralPrompt, WhiteSpaceStrip) {
    const std::pair<const char*, const char*> cases[] = {
        {" hello\n", "hello"}, {"\t\v\f\r a b \r\n", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"\xC2\xA0x", "\xC2\xA0x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(orvel::voxtral::strip_ascii_space(in), out) << in;
}

// A loaded fixture with decoder caches of its own and the session's
// scheduler ready.
struct Rig {
    Loaded l;
    orvel::causal_lm::KvCache cache;
    orvel::causal_lm::KvCache batched;
    // A destructor's body runs before its members are destroyed, so the cache buffers are released
    // while the model whose backend holds them is still there. The offline case below never sets
    // the caches up, so free() is also called on empty ones.
    ~Rig() {
        cache.free();
        batched.free();
    }
    // The result can be null when no scheduler could be made; prefill_and_steps checks it before
    // use.
    ggml_backend_sched_t sched() { return orvel::voxtral::session_sched(l.vs(), l.vm(), "test"); }
};

// The row count applies to the single-sequence cache alone. The batched cache has 64 rows for 3
// sequences in every rig, and the batched refusals further down are built around those two limits.
void open_rig(Rig& r, const VoxtralGeometry& g, ggml_type kv_type = GGML_TYPE_F32, int32_t rows = 64) {
    ASSERT_EQ(open_spec(r.l, orvel::test::make_voxtral_fixture(g), ORVEL_PRECISION_F32), ORVEL_STATUS_OK);
    const VoxtralHParams& hp = r.l.vm().hparams;
    // The shapes are taken from the loaded hyper-parameters, the same ones the graph builders get,
    // so cache and graph agree on heads, head size and layer count.
    ASSERT_TRUE(orvel::causal_lm::kv_init(r.cache, r.l.vm().backends.primary, rows, hp.n_kv_heads, hp.head_dim,
                                          hp.n_layers, kv_type));
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(r.batched, r.l.vm().backends.primary, 64, hp.n_kv_heads,
                                                  hp.head_dim, hp.n_layers, 3, kv_type));
}

// Each refusal is checked by its own message, because a null graph alone would not tell which test
// in the builder stopped it. The accepted rows sit right at the limits, such as a step window of
// 1024 in 1024 rows.
TEST(VoxtralDecoder, BuildersRefuseWithTheirMessage) {
    Rig r;
    open_rig(r, small_chunk(), GGML_TYPE_F16, 1024);
    VoxtralSession& s = r.l.vs();
    const auto& w = r.l.vm().weights;
    const VoxtralHParams& hp = r.l.vm().hparams;
    // A default-constructed cache has no buffer and stands for one that was never initialised.
    orvel::causal_lm::KvCache none;
    using orvel::voxtral::build_prefill_graph;
    using orvel::voxtral::build_prefill_graph_batched;
    using orvel::voxtral::build_step_graph;
    using orvel::voxtral::build_step_graph_batched;
    struct Case {
        const char* what;
        // The build is deferred because every case needs a newly reset context and a log capture
        // already running. The lambdas hold the session by reference, so they read compute_ctx at
        // the call, after the reset, and not while the table is filled.
        std::function<ggml_cgraph*()> build;
        const char* msg; // null: the graph is built
    };
    // Most argument sets break one rule alone. "No audio rows" has 3 + 0 + 2 = 5, so the sum holds
    // and only the zero is wrong. The 1025 prompt has 3 + 1020 + 2 = 1025, so only the cache bound
    // fails. With a suffix of -2 the sum 3 + 3 - 2 = 4 also holds, so a negative suffix needs a
    // test of its own, though it reports through the sum's message. The batched rows step just
    // past 64 rows and 3 sequences.
    const Case cases[] = {
        {"3 + 375 + 2 = 380", [&] { return build_prefill_graph(s.compute_ctx, w, hp, r.cache, 380, 375, 3, 2, true, true).graph; }, nullptr},
        {"3 + 375 + 2 != 381", [&] { return build_prefill_graph(s.compute_ctx, w, hp, r.cache, 381, 375, 3, 2, true, true).graph; },
         "voxtral decoder: prefix(3)+T_enc(375)+suffix(2) != T_prompt(381)"},
        {"negative suffix", [&] { return build_prefill_graph(s.compute_ctx, w, hp, r.cache, 4, 3, 3, -2, true, true).graph; },
         "voxtral decoder: prefix(3)+T_enc(3)+suffix(-2) != T_prompt(4)"},
        {"no audio rows", [&] { return build_prefill_graph(s.compute_ctx, w, hp, r.cache, 5, 0, 3, 2, true, true).graph; },
         "voxtral decoder: invalid arg (T_prompt=5, T_enc=0)"},
        {"prefill without cache", [&] { return build_prefill_graph(s.compute_ctx, w, hp, none, 380, 375, 3, 2, true, true).graph; },
         "voxtral decoder: kv_cache not initialized"},
        {"prompt of 1025 in 1024 rows", [&] { return build_prefill_graph(s.compute_ctx, w, hp, r.cache, 1025, 1020, 3, 2, false, false).graph; },
         "voxtral decoder: T_prompt=1025 exceeds kv_cache.n_ctx=1024"},
        {"step window 0", [&] { return build_step_graph(s.compute_ctx, w, hp, r.cache, 0, true).graph; },
         "voxtral step: invalid arg (max_n_kv=0)"},
        {"step without cache", [&] { return build_step_graph(s.compute_ctx, w, hp, none, 64, true).graph; },
         "voxtral step: kv_cache not initialized"},
        {"step of 2048 in 1024 rows", [&] { return build_step_graph(s.compute_ctx, w, hp, r.cache, 2048, false).graph; },
         "voxtral step: max_n_kv=2048 exceeds kv_cache.n_ctx=1024"},
        {"step builds", [&] { return build_step_graph(s.compute_ctx, w, hp, r.cache, 1024, false).graph; }, nullptr},
        {"batched prefill soft-max", [&] { return build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 3, false).graph; },
         "voxtral prefill(batched): invalid arg"},
        {"batched prefill, 3-sequence cache, B 4", [&] { return build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 4, true).graph; },
         "voxtral prefill(batched): invalid arg"},
        {"batched prefill past the cache", [&] { return build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 65, 5, 3, true).graph; },
         "voxtral prefill(batched): invalid arg"},
        {"batched prefill without cache", [&] { return build_prefill_graph_batched(s.compute_ctx, w, hp, none, 20, 5, 1, true).graph; },
         "voxtral prefill(batched): invalid arg"},
        {"batched prefill builds", [&] { return build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 3, true).graph; }, nullptr},
        {"batched step, B 4", [&] { return build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 4, true).graph; },
         "voxtral step(batched): invalid arg"},
        {"batched step soft-max", [&] { return build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 3, false).graph; },
         "voxtral step(batched): invalid arg"},
        {"batched step past the cache", [&] { return build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 65, 3, true).graph; },
         "voxtral step(batched): invalid arg"},
        {"batched step builds", [&] { return build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 3, true).graph; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting each case from an empty context keeps the tensors of earlier builds from using
        // up its space.
        ASSERT_EQ(orvel::voxtral::reset_compute_ctx(s, 64), ORVEL_STATUS_OK);
        // The capture belongs to one case, so a message logged by an earlier one cannot satisfy
        // this check.
        LogCapture log;
        ggml_cgraph* g = c.build();
        if (c.msg == nullptr) {
            EXPECT_NE(g, nullptr) << log.joined();
        } else {
            EXPECT_EQ(g, nullptr);
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
    }
}

// Block 0 is tapped at every depth, the middle tap is block layers / 2 and the last is block
// layers - 1, and a block is never tapped twice. One layer gives middle 0 and last 0, so both are
// absent. Two layers give 1 and 1, so only the middle tap stays. Five give 2 and 4.
TEST(VoxtralDecoder, TapsFollowTheLayerCount) {
    struct Case {
        int32_t layers;
        bool mid, last;
        const char* mid_name;
        const char* last_name;
    };
    const Case cases[] = {
        {1, false, false, nullptr, nullptr},
        {2, true, false, "dec.block.1.out", nullptr},
        {3, true, true, "dec.block.1.out", "dec.block.2.out"},
        {5, true, true, "dec.block.2.out", "dec.block.4.out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layers);
        VoxtralGeometry g = small_chunk();
        g.dec_layers = c.layers;
        Rig r;
        open_rig(r, g);
        ASSERT_EQ(orvel::voxtral::reset_compute_ctx(r.l.vs(), 64), ORVEL_STATUS_OK);
        // The prompt of 8 rows is 3 prefix, 3 audio and 2 suffix rows, which are read back from
        // the result at the end.
        const auto pg = orvel::voxtral::build_prefill_graph(r.l.vs().compute_ctx, r.l.vm().weights, r.l.vm().hparams,
                                                            r.cache, 8, 3, 3, 2, true, false);
        // These two checks are fatal because the name comparisons below dereference the tensors.
        ASSERT_NE(pg.graph, nullptr);
        ASSERT_NE(pg.block0_out, nullptr);
        EXPECT_STREQ(ggml_get_name(pg.block0_out), "dec.block.0.out");
        EXPECT_EQ(pg.mid_out != nullptr, c.mid);
        EXPECT_EQ(pg.last_out != nullptr, c.last);
        if (c.mid) {
            EXPECT_STREQ(ggml_get_name(pg.mid_out), c.mid_name);
        }
        if (c.last) {
            EXPECT_STREQ(ggml_get_name(pg.last_out), c.last_name);
        }
        EXPECT_EQ(pg.logits, pg.logits_raw);
        EXPECT_EQ(pg.T, 8);
        EXPECT_EQ(pg.N, 3);
        EXPECT_EQ(pg.prefix, 3);
        EXPECT_EQ(pg.suffix, 2);
    }
}

// The deepest decoder the hyper-parameters admit fits every graph's node
// budget (ggml aborts past it).
TEST(VoxtralDecoder, DeepestDecoderFitsTheGraphs) {
    VoxtralGeometry g = small_chunk();
    g.dec_layers = static_cast<int32_t>(orvel::voxtral::kMaxLayers);
    // Only the decoder's depth matters here, so one encoder block and narrow layers keep the
    // fixture small.
    g.enc_layers = 1;
    g.hidden = 8;
    g.intermediate = 8;
    g.head_dim = 4;
    Rig r;
    open_rig(r, g);
    VoxtralSession& s = r.l.vs();
    const auto& w = r.l.vm().weights;
    const VoxtralHParams& hp = r.l.vm().hparams;
    // The context is sized by the prefill graph's node budget, and the same size then has to serve
    // the step graph and both batched graphs.
    const size_t bytes = orvel::graph::ctx_bytes(orvel::voxtral::prefill_graph_nodes(hp));
    // The division rounds down, so one is added to keep the context from being smaller than the
    // budget: 1572864 bytes divide to 1 and become 2 MiB.
    const int32_t mib = static_cast<int32_t>(bytes / 1048576 + 1);
    for (bool flash : {false, true}) {
        ASSERT_EQ(orvel::voxtral::reset_compute_ctx(s, mib), ORVEL_STATUS_OK);
        // The two flags are given opposite values, so two builds cover both settings of each. The
        // lengths add up as 3 + 5 + 12 = 20.
        EXPECT_NE(orvel::voxtral::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 20, 5, 3, 12, flash, !flash).graph,
                  nullptr);
        // Each graph gets the whole context to itself; without the reset the second would have to
        // fit in what the first left.
        ASSERT_EQ(orvel::voxtral::reset_compute_ctx(s, mib), ORVEL_STATUS_OK);
        EXPECT_NE(orvel::voxtral::build_step_graph(s.compute_ctx, w, hp, r.cache, 64, flash).graph, nullptr);
    }
    // The batched builders refuse soft-max attention, so they are built with flash attention only.
    ASSERT_EQ(orvel::voxtral::reset_compute_ctx(s, mib), ORVEL_STATUS_OK);
    EXPECT_NE(orvel::voxtral::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 3, true).graph,
              nullptr);
    ASSERT_EQ(orvel::voxtral::reset_compute_ctx(s, mib), ORVEL_STATUS_OK);
    EXPECT_NE(orvel::voxtral::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 3, true).graph, nullptr);
}

// The same seed gives the same rows on every run with one standard library. The engine's sequence
// is fixed by the C++ standard but the normal distribution's is not, so another library may draw
// other values, and the seeds in the table are picked for particular values.
std::vector<float> randn(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The prompt pass and k greedy steps on one decoder, dumps under `prefix`,
// the step logits and the fed tokens written beside the weights.
void prefill_and_steps(Rig& r, const std::vector<int32_t>& prompt, int32_t N, const std::vector<float>& enc,
                       bool flash, bool last_row_only, int32_t k, const std::string& prefix) {
    VoxtralSession& s = r.l.vs();
    const auto& w = r.l.vm().weights;
    const VoxtralHParams& hp = r.l.vm().hparams;
    const int32_t T = static_cast<int32_t>(prompt.size());
    ggml_backend_sched_t sched = r.sched();
    ASSERT_NE(sched, nullptr);
    ASSERT_EQ(orvel::voxtral::reset_compute_ctx(s, 64), ORVEL_STATUS_OK);
    LogCapture log;
    // The prefix is 3 rows in every prompt layout, so the suffix is what remains: a prompt of 12
    // with 7 audio rows leaves 12 - 3 - 7 = 2.
    const auto pg = orvel::voxtral::build_prefill_graph(s.compute_ctx, w, hp, r.cache, T, N, 3, T - 3 - N, flash,
                                                        last_row_only);
    ASSERT_NE(pg.graph, nullptr) << log.joined();
    // One rig serves four runs in a row. Clearing the cache keeps the keys and values written by
    // the previous run's steps out of this one.
    ggml_backend_buffer_clear(r.cache.buffer, 0);
    // The scheduler must drop the last graph's allocation before it takes a new one, and the input
    // tensors have memory to write to only once the allocation is done.
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, pg.graph));
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
    ggml_backend_tensor_set(pg.enc_out, enc.data(), 0, ggml_nbytes(pg.enc_out));
    orvel::lm_run::set_prompt_inputs(pg.positions, pg.attn_mask, T);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, pg.graph), GGML_STATUS_SUCCESS);
    // The prefix keeps the dumps of the runs apart, since all of them use the same tensor names.
    orvel::debug::push_name_prefix(prefix.c_str());
    // The middle and last taps are null in the one-layer case, so each tensor is tested before it
    // is dumped.
    for (ggml_tensor* t : {pg.token_emb, pg.audio_injected, pg.block0_out, pg.mid_out, pg.last_out,
                           pg.out_before_head, pg.logits_raw})
        if (t != nullptr) orvel::debug::dump_tensor(ggml_get_name(t), t);
    orvel::debug::pop_name_prefix();
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
    // The prompt pass chooses the first token to feed; the steps then start from it. Tokens are
    // kept as floats because that is what the .npy writer is given, and a float holds whole
    // numbers exactly up to 2^24.
    std::vector<float> fed = {static_cast<float>(orvel::lm_run::argmax_last(logits.data(), hp.vocab_size))};

    // Dumps and logits have been read by now, as the step graph takes over both the context and
    // the scheduler's memory.
    ASSERT_EQ(orvel::voxtral::reset_compute_ctx(s, 16), ORVEL_STATUS_OK);
    // The window spans the whole cache, so one step graph serves all k steps. The 64 rows have
    // room for a prompt of 12 and 5 steps.
    const int32_t n_kv = r.cache.n_ctx;
    const auto sg = orvel::voxtral::build_step_graph(s.compute_ctx, w, hp, r.cache, n_kv, flash);
    ASSERT_NE(sg.graph, nullptr) << log.joined();
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, sg.graph));
    std::vector<float> step_logits;
    // A fatal failure inside a helper returns from that helper only. The wrapper stops here as
    // well, before a short step_logits is written under a shape that promises k rows.
    ASSERT_NO_FATAL_FAILURE(orvel::test::run_greedy_steps(sched, sg, T, k, n_kv, hp.vocab_size, fed, step_logits));
    ASSERT_TRUE(orvel::test::write_npy(r.l.dir / (prefix + "fed.npy"), fed.data(), {static_cast<int64_t>(fed.size())}));
    ASSERT_TRUE(
        orvel::test::write_npy(r.l.dir / (prefix + "step_logits.npy"), step_logits.data(), {k, hp.vocab_size}));
}

// One line describes one case to the Python reference: where the weights are, where the dumps are
// and under which prefix, then key=value settings taken from the loaded model.
std::string manifest_line(Loaded& l, const std::string& dump_dir, const std::string& prefix, bool last_only,
                          int32_t steps, double tol, int32_t gen8) {
    const VoxtralHParams& hp = l.vm().hparams;
    // The line is cut at 639 characters and its newline comes last, so the two paths have to leave
    // room for the settings.
    char line[640];
    std::snprintf(line, sizeof line,
                  "%s %s %s n_layers=%d n_heads=%d n_kv_heads=%d head_dim=%d eps=%g theta=%g last_only=%d steps=%d "
                  "gen8=%d tol=%g\n",
                  l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), hp.n_layers, hp.n_heads, hp.n_kv_heads,
                  hp.head_dim, hp.rms_norm_eps, hp.rope_theta, last_only ? 1 : 0, steps, gen8, tol);
    return line;
}

TEST(VoxtralDecoder, MatchesTorchReference) {
    // The comparison runs through dumped tensors, so without a dump directory there is nothing to
    // compare and the test stops.
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        int32_t layers, heads, kv_heads;
        ggml_type kv_type;
        // The half-precision cache rounds every stored key and value, so its case is allowed 4e-3
        // where the F32 cache is held to 2e-5.
        double tol;
        uint32_t seed; // of the audio rows: one with a clear top-2 gap at every step
    };
    const Case cases[] = {
        {"three_layers_f32_cache", 3, 4, 2, GGML_TYPE_F32, 2e-5, 99},
        {"one_layer_f16_cache", 1, 2, 1, GGML_TYPE_F16, 4e-3, 2},
    };
    constexpr int32_t kSteps = 5, kN = 7;
    std::string manifest;
    // The reference reads the fixture directories after the loop, so every rig has to live until
    // the Python call returns. Holding them by pointer also keeps references to a rig valid when
    // the vector grows.
    std::vector<std::unique_ptr<Rig>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxtralGeometry g = small_chunk();
        g.dec_layers = c.layers;
        g.dec_heads = c.heads;
        g.dec_kv_heads = c.kv_heads;
        g.weight_scale = 0.5f;
        keep.push_back(std::make_unique<Rig>());
        Rig& r = *keep.back();
        open_rig(r, g, c.kv_type);
        ASSERT_TRUE(r.l.spec.write_npy(r.l.dir.path()));
        const VoxtralHParams& hp = r.l.vm().hparams;
        std::vector<int32_t> prompt;
        int32_t prefix = 0, suffix = 0;
        // Without a language the prompt is 3 + 7 + 2 = 12 ids.
        ASSERT_EQ(orvel::voxtral::build_transcription_prompt(r.l.vm(), nullptr, kN, prompt, prefix, suffix),
                  ORVEL_STATUS_OK);
        // Token choice is part of the comparison. Were the two best logits nearly equal, float32
        // and float64 could pick different tokens and every later step would differ, hence a seed
        // per case.
        const auto enc = randn(static_cast<size_t>(kN) * hp.hidden_size, c.seed, 1.0f);
        std::vector<float> ids(prompt.begin(), prompt.end());
        ASSERT_TRUE(orvel::test::write_npy(r.l.dir / "ids.npy", ids.data(), {static_cast<int64_t>(ids.size())}));
        ASSERT_TRUE(orvel::test::write_npy(r.l.dir / "enc.npy", enc.data(), {kN, hp.hidden_size}));
        // Both attention modes are run with all rows and with the last row only, which gives four
        // manifest lines per case.
        for (bool flash : {false, true}) {
            for (bool last_only : {false, true}) {
                const std::string prefix_name =
                    std::string(c.name) + (flash ? ".flash" : ".softmax") + (last_only ? ".last." : ".all.");
                prefill_and_steps(r, prompt, kN, enc, flash, last_only, kSteps, prefix_name);
                manifest += manifest_line(r.l, dump_dir, prefix_name, last_only, kSteps, c.tol, 0);
            }
        }
    }
    // The offline run's own dumps, the eighth step's logits included: its
    // audio rows are the projector output it dumps.
    {
        VoxtralGeometry g = small_chunk();
        g.dec_layers = 2;
        g.weight_scale = 0.5f;
        FixtureSpec f = orvel::test::make_voxtral_fixture(g);
        // No end-of-stream within the first steps: its head row is zero.
        std::vector<float> head = f.tensor("dec.output.weight").values;
        // The head stores one row of g.hidden floats per token, so token e starts at e * g.hidden.
        // A zero row gives the end-of-stream token a logit of zero whatever the state, and any
        // positive logit beats it.
        std::fill_n(head.begin() + static_cast<std::ptrdiff_t>(eos_id()) * g.hidden, g.hidden, -0.0f);
        f.set_tensor_values("dec.output.weight", head);
        // Only the loaded fixture of this rig is used; the run works with the session's own
        // caches.
        keep.push_back(std::make_unique<Rig>());
        Loaded& l = keep.back()->l;
        ASSERT_EQ(open_spec(l, f, ORVEL_PRECISION_F32), ORVEL_STATUS_OK);
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        std::vector<int32_t> prompt;
        int32_t prefix = 0, suffix = 0;
        // The reference starts from this ids file, so it must hold the same prompt the run builds
        // for its three audio rows.
        ASSERT_EQ(orvel::voxtral::build_transcription_prompt(l.vm(), nullptr, 3, prompt, prefix, suffix),
                  ORVEL_STATUS_OK);
        std::vector<float> ids(prompt.begin(), prompt.end());
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "ids.npy", ids.data(), {static_cast<int64_t>(ids.size())}));
        const std::string prefix_name = "run.";
        orvel::debug::push_name_prefix(prefix_name.c_str());
        const orvel_status st = run_once(l.session, speechlike(1920, 3));
        orvel::debug::pop_name_prefix();
        // With end-of-stream held down the run may stop at its token limit. That is as good as a
        // normal end here, since the dumps are what is compared.
        EXPECT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << st;
        // The step count is 0 because this case writes no fed or step_logits file; gen8=1 asks for
        // the eighth step's logits instead.
        manifest += manifest_line(l, dump_dir, prefix_name, false, 0, 2e-4, 1);
    }
    orvel::test::TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    // All cases go to the reference in a single call, and its printed output is shown when it
    // reports a mismatch.
    const int rc = orvel::test::run_python("models/voxtral/decoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

} // namespace
