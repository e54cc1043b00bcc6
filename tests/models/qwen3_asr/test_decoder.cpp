// The Qwen3-ASR prompt and decoder graphs: the language hint, the prompt
// layout, the builders' refusals, and the prompt pass and greedy steps
// against an independent PyTorch float64 forward pass over the same weights
// (through the tensor dumps).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "layers/graph.h"
#include "layers/lm_run.h"
#include "models/qwen3_asr/decoder.h"
#include "models/qwen3_asr/prompt.h"
#include "models/qwen3_asr/run.h"
#include "qwen3_asr_rig.h"
#include "support/step_rig.h"

namespace {

using namespace qwen3_asr_test;
using orvel::qwen3_asr::QwenAsrHParams;
using orvel::test::LogCapture;

// Checks the text prompt on the host first, then the decoder graphs that consume it. The prompt
// tests compare token ids, audio positions and parsed transcripts with hand-written values. The
// graph tests go through Rig, which holds one loaded model, its session and two key/value caches;
// a prompt pass fills a cache and the step graph then continues from it. Graphs are built in the
// session's compute context, so that context is reset before a build. The reference test leaves
// weights, inputs, dumps and a manifest on disk, and a Python script compares them.
TEST(QwenAsrPrompt, LanguageHint) {
    struct Case {
        const char* what;
        void (*geom)(QwenAsrGeometry&);
        const char* code;
        orvel_status want;
        const char* msg;
    };
    // Codes are matched exactly: "EN" and "en-US" are refused although "en" is known. An empty
    // code counts as a bad argument, not as an unknown language, and no message is checked for it.
    // The last two cases break the tokenizer instead: one drops the merge table, the other erases
    // the first extra piece, which is <asr_text>.
    const Case cases[] = {
        {"known code", [](QwenAsrGeometry&) {}, "en", ORVEL_STATUS_OK, nullptr},
        {"upper case", [](QwenAsrGeometry&) {}, "EN", ORVEL_STATUS_UNSUPPORTED_LANGUAGE,
         "qwen3_asr: no canonical publisher name for language=\"EN\""},
        {"region tag", [](QwenAsrGeometry&) {}, "en-US", ORVEL_STATUS_UNSUPPORTED_LANGUAGE,
         "qwen3_asr: no canonical publisher name for language=\"en-US\""},
        {"empty", [](QwenAsrGeometry&) {}, "", ORVEL_STATUS_INVALID_ARGUMENT, nullptr},
        {"no merges", [](QwenAsrGeometry& g) { g.merges.clear(); }, "de", ORVEL_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"},
        {"no marker", [](QwenAsrGeometry& g) { g.extra_pieces.erase(g.extra_pieces.begin()); }, "de",
         ORVEL_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QwenAsrGeometry g = hinted_geometry();
        c.geom(g);
        Loaded l;
        ASSERT_EQ(open_spec(l, orvel::test::make_qwen3_asr_fixture(g)), ORVEL_STATUS_OK);
        LogCapture log;
        // The stray 7 shows that the output is replaced, not appended to: a refusal has to leave
        // the vector empty, and on success a surviving 7 would add to the decoded text below.
        std::vector<int32_t> ids = {7};
        EXPECT_EQ(orvel::qwen3_asr::encode_language_prefix(l.qm().tok, c.code, ids), c.want);
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
        if (c.want != ORVEL_STATUS_OK) {
            EXPECT_TRUE(ids.empty());
            continue;
        }
        // The checks below take back() and decode size() - 1 ids, so there must be the marker and
        // at least one text token before it.
        ASSERT_GE(ids.size(), 2u);
        EXPECT_EQ(ids.back(), piece(g, "<asr_text>"));
        // The closing marker is left out of the decoding, so only the words before it are
        // compared.
        EXPECT_EQ(l.qm().tok.decode(ids.data(), static_cast<int32_t>(ids.size()) - 1), "language English");
        // The merge is applied: " E" is one piece.
        EXPECT_NE(std::find(ids.begin(), ids.end(), piece(g, "\xC4\xA0" "E")), ids.end());
    }
}

TEST(QwenAsrPrompt, Layout) {
    QwenAsrHParams hp;
    hp.audio_token_id = 100;
    hp.audio_start_token_id = 101;
    hp.audio_end_token_id = 102;
    const orvel::qwen3_asr::ChatTokens chat{1, 2, 3, 4, 5, 6}; // im_start, im_end, newline, system, user, assistant
    // Nine ids stand before the audio rows: an empty system turn (1 4 3 2 3), the opening of the
    // user turn (1 5 3) and the audio start token. The six ids of tail follow the audio. The graph
    // tests use these same lengths as prefix 9 and suffix 6.
    const std::vector<int32_t> head = {1, 4, 3, 2, 3, 1, 5, 3, 101};
    const std::vector<int32_t> tail = {102, 2, 3, 1, 6, 3};
    const std::vector<int32_t> hint = {40, 41, 42};
    struct Case {
        int32_t N;
        const std::vector<int32_t>* hint;
    };
    for (const Case& c : {Case{0, nullptr}, Case{33, nullptr}, Case{33, &hint}}) {
        SCOPED_TRACE(std::to_string(c.N) + (c.hint ? " hinted" : ""));
        // Both outputs start with leftovers, so the comparisons also prove that the builder
        // discards what was there.
        std::vector<int32_t> ids = {9, 9};
        std::vector<int64_t> pos = {9};
        orvel::qwen3_asr::build_prompt_tokens(hp, chat, c.N, c.hint, ids, pos);
        std::vector<int32_t> want = head;
        want.insert(want.end(), static_cast<size_t>(c.N), 100);
        want.insert(want.end(), tail.begin(), tail.end());
        // A hint goes after the assistant opening, at the very end: 9 + 33 + 6 + 3 = 51 ids for
        // the hinted case.
        if (c.hint) want.insert(want.end(), c.hint->begin(), c.hint->end());
        EXPECT_EQ(ids, want);
        ASSERT_EQ(pos.size(), static_cast<size_t>(c.N));
        // The positions index the audio placeholders inside ids. With N = 33 they run from 9 to
        // 41; with N = 0 the list is empty and the prompt is just head and tail, 15 ids.
        for (int32_t i = 0; i < c.N; ++i) EXPECT_EQ(pos[static_cast<size_t>(i)], 9 + i);
    }
}

TEST(QwenAsrPrompt, HeaderParsing) {
    struct Case {
        const char* text;
        bool detect;
        const char* transcript;
        const char* language;
    };
    // The first marker splits header from transcript, and later ones stay in the text. Blanks
    // before the marker are ignored in the language name, while a blank after it belongs to the
    // transcript. The name is case-sensitive, and an unknown one yields no language but still
    // loses its header. With detect off the header is removed too and no language is reported.
    // Text without a marker comes back whole.
    const Case cases[] = {
        {"language German<asr_text>Hallo", true, "Hallo", "de"},
        {"language German \t\n<asr_text> Hallo", true, " Hallo", "de"},
        {"language German<asr_text>Hallo", false, "Hallo", ""},
        {"language Klingon<asr_text>Hallo", true, "Hallo", ""},
        {"language german<asr_text>x", true, "x", ""},
        {"Hallo", true, "Hallo", ""},
        {"<asr_text>language German", true, "language German", ""},
        {"a<asr_text>b<asr_text>c", true, "b<asr_text>c", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string lang;
        EXPECT_EQ(orvel::qwen3_asr::parse_transcript(c.text, c.detect, lang), c.transcript);
        EXPECT_EQ(lang, c.language);
    }
}

TEST(QwenAsrDecoder, HostArgmaxKeepsTheLastOfEqualMaxima) {
    // The maximum 3.0 stands at indices 1 and 3, and 3 wins. With a length of 1 only the first
    // value counts, which gives 0.
    const float a[] = {1.0f, 3.0f, 2.0f, 3.0f, -1.0f};
    EXPECT_EQ(orvel::lm_run::argmax_last(a, 5), 3);
    EXPECT_EQ(orvel::lm_run::argmax_last(a, 1), 0);
    // A row holding nothing but -INFINITY must still give a valid index, again the last one.
    const float b[] = {-INFINITY, -INFINITY};
    EXPECT_EQ(orvel::lm_run::argmax_last(b, 2), 1);
}

// A loaded fixture with a decoder cache of its own shape and the session's
// scheduler ready.
struct Rig {
    Loaded l;
    orvel::causal_lm::KvCache cache;
    orvel::causal_lm::KvCache batched;
    // The caches are allocated on the model's primary backend. A destructor's body runs before the
    // members are destroyed, so they are released while l still exists.
    ~Rig() {
        cache.free();
        batched.free();
    }
    ggml_backend_sched_t sched() {
        return orvel::qwen3_asr::session_sched(l.qs(), l.qm(), "test");
    }
};

// Both caches hold 64 positions, and the batched one has 2 slots; the refusal cases are built
// around these two numbers. The function returns void because the ASSERT macros return from it
// without a value.
void open_rig(Rig& r, const QwenAsrGeometry& g, ggml_type kv_type = GGML_TYPE_F32) {
    ASSERT_EQ(open_spec(r.l, orvel::test::make_qwen3_asr_fixture(g), ORVEL_PRECISION_F32), ORVEL_STATUS_OK);
    // The cache shape comes from the hyper-parameters read back from the loaded file, so it
    // follows any geometry the caller passes.
    const QwenAsrHParams& hp = r.l.qm().hparams;
    ASSERT_TRUE(orvel::causal_lm::kv_init(r.cache, r.l.qm().backends.primary, 64, hp.dec_n_kv_heads, hp.dec_head_dim,
                                          hp.dec_n_layers, kv_type));
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(r.batched, r.l.qm().backends.primary, 64, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, 2, kv_type));
}

TEST(QwenAsrDecoder, BuildersRefuseWithTheirMessage) {
    Rig r;
    open_rig(r, QwenAsrGeometry{});
    QwenAsrSession& s = r.l.qs();
    const auto& w = r.l.qm().weights;
    const QwenAsrHParams& hp = r.l.qm().hparams;
    // Left without kv_init on purpose, for the case that needs an uninitialized cache.
    orvel::causal_lm::KvCache none;
    struct Case {
        const char* what;
        std::function<ggml_cgraph*()> build;
        const char* msg; // null: the graph is built
    };
    // Each refused call is wrong in one respect, so the expected message can only come from its
    // own check. The prompt lengths show this: 15 = 9 + 0 + 6 and 65 = 9 + 50 + 6 both add up,
    // which leaves the missing audio rows and the cache size as the only reason. A window of 64
    // equals the cache length and is accepted, while 65 is one too many.
    const Case cases[] = {
        {"sum adds up", [&] { return orvel::qwen3_asr::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 48, 33, 9, 6, false, false, 0, 1).graph; }, nullptr},
        {"sum short by one", [&] { return orvel::qwen3_asr::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 47, 33, 9, 6, false, false, 0, 1).graph; },
         "qwen3_asr decoder: prefix_len(9) + T_enc(33) + suffix_len(6) != T_prompt(47)"},
        {"no audio rows", [&] { return orvel::qwen3_asr::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 15, 0, 9, 6, false, false, 0, 1).graph; },
         "qwen3_asr decoder: invalid arg (T_prompt=15, T_enc=0)"},
        {"prefill without cache", [&] { return orvel::qwen3_asr::build_prefill_graph(s.compute_ctx, w, hp, none, 48, 33, 9, 6, false, false, 0, 1).graph; },
         "qwen3_asr decoder: kv_cache not initialized"},
        {"prompt past the cache", [&] { return orvel::qwen3_asr::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 65, 50, 9, 6, false, false, 0, 1).graph; },
         "qwen3_asr decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {"step window 0", [&] { return orvel::qwen3_asr::build_step_graph(s.compute_ctx, w, hp, r.cache, 0, true).graph; },
         "qwen3_asr step: invalid arg (max_n_kv=0)"},
        {"step past the cache", [&] { return orvel::qwen3_asr::build_step_graph(s.compute_ctx, w, hp, r.cache, 65, true).graph; },
         "qwen3_asr step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"batched prefill soft-max", [&] { return orvel::qwen3_asr::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 2, false).graph; },
         "qwen3_asr prefill(batched): requires use_flash"},
        {"batched prefill wrong count", [&] { return orvel::qwen3_asr::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 3, true).graph; },
         "qwen3_asr prefill(batched): kv_cache mismatch"},
        {"batched prefill past the cache", [&] { return orvel::qwen3_asr::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 65, 5, 2, true).graph; },
         "qwen3_asr prefill(batched): T_prompt_max=65 > n_ctx=64"},
        {"batched step wrong count", [&] { return orvel::qwen3_asr::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 3, true).graph; },
         "qwen3_asr step(batched): kv_cache.n_batch=2 != 3"},
        {"batched step soft-max", [&] { return orvel::qwen3_asr::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 2, false).graph; },
         "qwen3_asr step(batched): requires use_flash"},
        {"batched step builds", [&] { return orvel::qwen3_asr::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 2, true).graph; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The builders create their tensors in compute_ctx, so every case starts with a fresh one
        // and owes nothing to the graph before it.
        ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, 16), ORVEL_STATUS_OK);
        LogCapture log;
        ggml_cgraph* g = c.build();
        if (c.msg == nullptr) {
            EXPECT_NE(g, nullptr) << log.joined();
        } else {
            // A refusal has to show in both ways: a null graph for the caller and a logged reason.
            EXPECT_EQ(g, nullptr);
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
    }
}

// The deepest decoder the hyper-parameters admit fits every graph's node
// budget (ggml aborts past it).
TEST(QwenAsrDecoder, DeepestDecoderFitsTheGraphs) {
    QwenAsrGeometry g;
    g.dec_layers = static_cast<int32_t>(orvel::qwen3_asr::kMaxLayers);
    // The encoder takes no part in these graphs, so a single layer keeps the fixture small.
    g.enc_layers = 1;
    Rig r;
    open_rig(r, g);
    QwenAsrSession& s = r.l.qs();
    const auto& w = r.l.qm().weights;
    const QwenAsrHParams& hp = r.l.qm().hparams;
    const size_t bytes = orvel::graph::ctx_bytes(orvel::qwen3_asr::prefill_graph_nodes(hp));
    // Whole mebibytes, rounded up: a need of 3.5 MiB becomes 3 + 1 = 4, and an exact multiple gets
    // one extra. The size is worked out for the prompt graph and used for the step and batched
    // graphs as well.
    const int32_t mib = static_cast<int32_t>(bytes / 1048576 + 1);
    for (bool flash : {false, true}) {
        ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, mib), ORVEL_STATUS_OK);
        // Passing !flash as the last-row switch lets two passes cover both values of both flags.
        // The lengths add up as the builder demands: 9 + 5 + 6 = 20.
        EXPECT_NE(orvel::qwen3_asr::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 20, 5, 9, 6, flash, !flash, 0, 1).graph, nullptr);
        ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, mib), ORVEL_STATUS_OK);
        EXPECT_NE(orvel::qwen3_asr::build_step_graph(s.compute_ctx, w, hp, r.cache, 64, flash).graph, nullptr);
    }
    ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, mib), ORVEL_STATUS_OK);
    // The batched builders refuse to work without flash attention, so they stand outside the loop
    // and run once with it on.
    EXPECT_NE(orvel::qwen3_asr::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 2, true).graph, nullptr);
    ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, mib), ORVEL_STATUS_OK);
    EXPECT_NE(orvel::qwen3_asr::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 2, true).graph, nullptr);
}

// Normally distributed values from a fixed seed. The caller writes them to a file as well, so the
// Python side reads the same numbers and need not reproduce the generator.
std::vector<float> randn(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The prompt pass and k greedy steps on one decoder, dumps under `prefix`,
// the step logits and the fed tokens written beside the weights.
void prefill_and_steps(Rig& r, const std::vector<int32_t>& prompt, int32_t prefix_len, const std::vector<float>& enc,
                       int32_t T_enc, bool flash, bool last_row_only, int32_t k, const std::string& prefix) {
    QwenAsrSession& s = r.l.qs();
    const auto& w = r.l.qm().weights;
    const QwenAsrHParams& hp = r.l.qm().hparams;
    const int32_t T = static_cast<int32_t>(prompt.size());
    ggml_backend_sched_t sched = r.sched();
    ASSERT_NE(sched, nullptr);
    ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, 16), ORVEL_STATUS_OK);
    LogCapture log;
    const auto pg = orvel::qwen3_asr::build_prefill_graph(s.compute_ctx, w, hp, r.cache, T, T_enc, prefix_len,
                                                         T - prefix_len - T_enc, flash, last_row_only, 0, 1);
    ASSERT_NE(pg.graph, nullptr) << log.joined();
    // The same cache serves several runs in a row. Zeroing it removes the keys and values that the
    // previous prompt and its steps left behind.
    ggml_backend_buffer_clear(r.cache.buffer, 0);
    // The scheduler still holds the allocation of the previous graph. It must be reset before a
    // new one is allocated, and the inputs can be filled only after that, because allocation gives
    // them their memory.
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, pg.graph));
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
    ggml_backend_tensor_set(pg.enc_out, enc.data(), 0, ggml_nbytes(pg.enc_out));
    // Positions count from 0 to T - 1 over the whole prompt, audio rows included. The steps later
    // continue at T.
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, ggml_nbytes(pg.positions));
    orvel::test::upload_f16_causal(pg.attn_mask, T);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, pg.graph), GGML_STATUS_SUCCESS);
    // The prefix keeps the dumps of different cases and modes apart, since the tap names below are
    // the same in each run.
    orvel::debug::push_name_prefix(prefix.c_str());
    char last[64];
    std::snprintf(last, sizeof last, "dec.block.%d.out", hp.dec_n_layers - 1);
    const std::pair<const char*, ggml_tensor*> taps[] = {
        {"dec.token_emb", pg.tok_emb},          {"dec.audio_injected", pg.injected},
        {"dec.block.0.out", pg.block0_out},     {last, pg.block_last_out},
        {"dec.out_before_head", pg.out_before_head}, {"dec.logits_raw", pg.logits_raw},
    };
    // A graph may leave a tap null, so those are skipped. Dumping has to happen here, before the
    // scheduler is reset for the step graph.
    for (const auto& [name, t] : taps)
        if (t != nullptr) orvel::debug::dump_tensor(name, t);
    orvel::debug::pop_name_prefix();
    // The buffer has room for one vocabulary row, so pg.logits must be a single row in both modes;
    // the full set of rows goes out through the logits_raw tap.
    std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
    // The prompt pass picks the first token to feed. The ids are kept as floats because they are
    // written to a float array below.
    std::vector<float> fed = {static_cast<float>(orvel::lm_run::argmax_last(logits.data(), hp.dec_vocab_size))};

    // This discards the prompt graph's tensors, so pg must not be used from here on. The keys and
    // values survive because the cache has its own buffer.
    ASSERT_EQ(orvel::qwen3_asr::reset_compute_ctx(s, 8), ORVEL_STATUS_OK);
    // The window spans the whole cache of 64 positions, so one step graph serves all k steps
    // without being rebuilt.
    const int32_t n_kv = r.cache.n_ctx;
    const auto sg = orvel::qwen3_asr::build_step_graph(s.compute_ctx, w, hp, r.cache, n_kv, flash);
    ASSERT_NE(sg.graph, nullptr) << log.joined();
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, sg.graph));
    std::vector<float> step_logits;
    // A fatal failure inside the helper returns only from the helper. The wrapper stops this
    // function too, before it writes incomplete results.
    ASSERT_NO_FATAL_FAILURE(orvel::test::run_greedy_steps(sched, sg, T, k, n_kv, hp.dec_vocab_size, fed, step_logits));
    ASSERT_TRUE(orvel::test::write_npy(r.l.dir / (prefix + "fed.npy"), fed.data(), {static_cast<int64_t>(fed.size())}));
    ASSERT_TRUE(orvel::test::write_npy(r.l.dir / (prefix + "step_logits.npy"), step_logits.data(),
                                       {k, hp.dec_vocab_size}));
}

TEST(QwenAsrDecoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        void (*geom)(QwenAsrGeometry&);
        ggml_type kv_type;
        double tol;
    };
    // The first case has 4 query heads over 2 key/value heads, so each of the latter is shared by
    // two; with a head size of 8 the attention is 32 wide against a hidden size of 16. The second
    // keeps the default geometry but stores keys and values in half precision, and its tolerance
    // is ten times wider.
    const Case cases[] = {
        {"two_layers_f32_cache",
         [](QwenAsrGeometry& g) {
             g.dec_layers = 2;
             g.dec_heads = 4;
             g.dec_kv_heads = 2;
         },
         GGML_TYPE_F32, 2e-5},
        {"one_layer_f16_cache", [](QwenAsrGeometry&) {}, GGML_TYPE_F16, 2e-4},
    };
    // The prompt is 9 + 7 + 6 = 22 tokens long, so five more steps stay well inside the 64 cache
    // positions.
    constexpr int32_t kSteps = 5, kTEnc = 7;
    std::string manifest;
    // The rigs own the directories named in the manifest. They are kept until the end because the
    // script reads them only after the loop.
    std::vector<std::unique_ptr<Rig>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QwenAsrGeometry g;
        c.geom(g);
        g.weight_scale = 0.5f;
        keep.push_back(std::make_unique<Rig>());
        Rig& r = *keep.back();
        open_rig(r, g, c.kv_type);
        ASSERT_TRUE(r.l.spec.write_npy(r.l.dir.path()));
        const QwenAsrHParams& hp = r.l.qm().hparams;
        std::vector<int32_t> prompt;
        std::vector<int64_t> apos;
        orvel::qwen3_asr::build_prompt_tokens(hp, r.l.qm().chat, kTEnc, nullptr, prompt, apos);
        const auto enc = randn(static_cast<size_t>(kTEnc) * hp.dec_hidden, 99, 1.0f);
        std::vector<float> ids(prompt.begin(), prompt.end());
        ASSERT_TRUE(orvel::test::write_npy(r.l.dir / "ids.npy", ids.data(), {static_cast<int64_t>(ids.size())}));
        ASSERT_TRUE(orvel::test::write_npy(r.l.dir / "enc.npy", enc.data(), {kTEnc, hp.dec_hidden}));
        // Four runs share one model, prompt and audio, so the two attention modes and the two
        // output modes are held to the same reference and tolerance.
        for (bool flash : {false, true}) {
            for (bool last_only : {false, true}) {
                const std::string prefix = std::string(c.name) + (flash ? ".flash" : ".softmax") +
                                           (last_only ? ".last." : ".all.");
                prefill_and_steps(r, prompt, 9, enc, kTEnc, flash, last_only, kSteps, prefix);
                char line[512];
                // One manifest line describes one run: where weights and dumps lie, the name
                // prefix, and the geometry and tolerance the script needs. Two cases with four
                // modes each give eight lines.
                std::snprintf(line, sizeof line,
                              "%s %s %s n_layers=%d n_heads=%d n_kv_heads=%d head_dim=%d eps=%g theta=%g "
                              "prefix=9 last_only=%d steps=%d tol=%g\n",
                              r.l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), hp.dec_n_layers,
                              hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_rms_norm_eps,
                              hp.dec_rope_theta, last_only ? 1 : 0, kSteps, c.tol);
                manifest += line;
            }
        }
    }
    orvel::test::TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    // The script is started once for all runs; its exit code decides the test and its output is
    // shown on failure.
    const int rc = orvel::test::run_python("models/qwen3_asr/decoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

} // namespace
