// The Canary-Qwen graphs: the builders' refusals, the relative-position
// table, and one offline run per configuration against an independent
// PyTorch float64 forward pass over the same weights (encoder taps, the
// projected rows, the prompt with the audio in place, the decoder taps, the
// first and ninth logits, and the greedy ids), through the tensor dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "canary_qwen_rig.h"
#include "core/debug.h"
#include "layers/conformer.h"
#include "models/canary_qwen/decoder.h"
#include "models/canary_qwen/encoder.h"
#include "models/canary_qwen/run.h"

namespace {

using namespace canary_qwen_test;
using orvel::canary_qwen::CanaryQwenHParams;
using orvel::test::LogCapture;

// For T = 13 the table has 2T - 1 = 25 rows of width 6, one for each relative position from 12
// down to -12. A row holds three sine/cosine pairs, sine first, hence the three inverse
// frequencies.
TEST(CanaryQwenEncoder, RelativePositionTable) {
    std::vector<float> table, inv;
    orvel::canary_qwen::build_relpos_emb_host(table, inv, 6, 13);
    ASSERT_EQ(table.size(), 25u * 6u);
    ASSERT_EQ(inv.size(), 3u);
    // 9.2103405 is ln(10000), so frequency k is 10000^(-2k/6); for k = 1 that is about 0.0464.
    EXPECT_FLOAT_EQ(inv[1], std::exp(-9.2103405f / 6.0f * 2.0f));
    // Row T - 1 is position 0; row 0 is T - 1, the last row -(T - 1).
    for (int k = 0; k < 3; ++k) {
        // Sine and cosine of zero are exactly 0 and 1, so the middle row can be compared without a
        // tolerance.
        EXPECT_EQ(table[12 * 6 + 2 * k], 0.0f);
        EXPECT_EQ(table[12 * 6 + 2 * k + 1], 1.0f);
        EXPECT_FLOAT_EQ(table[2 * k], std::sin(12.0f * inv[k]));
        EXPECT_FLOAT_EQ(table[24 * 6 + 2 * k], std::sin(-12.0f * inv[k]));
    }
    // The row count is the frame count divided by 8 and rounded up: 100 / 8 = 12.5 gives 13, and a
    // single frame still yields one row.
    EXPECT_EQ(orvel::canary_qwen::encoder_rows_for(100), 13);
    EXPECT_EQ(orvel::canary_qwen::encoder_rows_for(8), 1);
    EXPECT_EQ(orvel::canary_qwen::encoder_rows_for(1), 1);
}

// Calls the builders directly, without computing anything. A refusal is a null graph together with
// a logged message, and both are checked; a few valid calls sit among the refusals to show that
// the same arguments pass once the fault is gone.
TEST(CanaryQwenGraphs, BuildersRefuseWithTheirMessage) {
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_canary_qwen_fixture(CanaryQwenGeometry{})), ORVEL_STATUS_OK);
    CanaryQwenSession& s = l.qs();
    const auto& w = l.qm().weights;
    const CanaryQwenHParams& hp = l.qm().hparams;
    CanaryQwenHParams sub4 = hp;
    sub4.subsampling_factor = 4;
    // none stays uninitialised on purpose. batched holds 64 positions for two sequences, with the
    // fixture's one key/value head of width 8 and one layer, so 65 positions or a count of 3 is
    // the smallest step outside it.
    orvel::causal_lm::KvCache none, batched;
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(batched, l.qm().backends.primary, 64, 1, 8, 1, 2, GGML_TYPE_F16));
    const orvel::canary_qwen::PrefillOptions opts;
    struct Case {
        const char* what;
        std::function<ggml_cgraph*()> build;
        const char* msg; // null: the graph is built
    };
    // The four numbers of a prefill are the prompt length, the audio rows, the prefix and the
    // suffix. 9 + 13 + 7 = 29, so 30 trips the sum check. The call past the cache uses 9 + 2984 +
    // 7 = 3000, which adds up, so that the limit of 2048 is what refuses it. The lambdas capture
    // by reference and therefore read s.compute_ctx when they run, after the reset in the loop.
    const Case cases[] = {
        {"encoder builds", [&] { return orvel::canary_qwen::build_encoder_graph(s.compute_ctx, w, hp, 100, 42, false, "CPU").graph; }, nullptr},
        {"encoder without frames", [&] { return orvel::canary_qwen::build_encoder_graph(s.compute_ctx, w, hp, 0, 42, false, "CPU").graph; },
         "canary_qwen encoder: invalid arg"},
        {"encoder of another subsampling", [&] { return orvel::canary_qwen::build_encoder_graph(s.compute_ctx, w, sub4, 100, 42, false, "CPU").graph; },
         "canary_qwen encoder: unsupported geometry subsampling_factor=4 num_mels=128"},
        {"prefill sum short by one", [&] { return orvel::canary_qwen::build_prefill_graph(s.compute_ctx, w, hp, s.kv, 30, 13, 9, 7, opts).graph; },
         "canary_qwen decoder: prefix_len(9) + T_audio(13) + suffix_len(7) != T_prompt(30)"},
        {"prefill of no tokens", [&] { return orvel::canary_qwen::build_prefill_graph(s.compute_ctx, w, hp, s.kv, 0, 0, 0, 0, opts).graph; },
         "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {"prefill without audio", [&] { return orvel::canary_qwen::build_prefill_graph(s.compute_ctx, w, hp, s.kv, 16, 0, 9, 7, opts).graph; }, nullptr},
        {"prefill without cache", [&] { return orvel::canary_qwen::build_prefill_graph(s.compute_ctx, w, hp, none, 29, 13, 9, 7, opts).graph; },
         "canary_qwen decoder: kv_cache not initialized"},
        {"prefill past the cache", [&] { return orvel::canary_qwen::build_prefill_graph(s.compute_ctx, w, hp, s.kv, 3000, 2984, 9, 7, opts).graph; },
         "canary_qwen decoder: T_prompt=3000 exceeds kv_cache.n_ctx=2048"},
        {"step window 0", [&] { return orvel::canary_qwen::build_step_graph(s.compute_ctx, w, hp, s.kv, 0, true).graph; },
         "canary_qwen step: invalid arg (max_n_kv=0)"},
        {"step past the cache", [&] { return orvel::canary_qwen::build_step_graph(s.compute_ctx, w, hp, s.kv, 4096, true).graph; },
         "canary_qwen step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"},
        {"batched prefill soft-max", [&] { return orvel::canary_qwen::build_prefill_graph_batched(s.compute_ctx, w, hp, batched, 20, 5, 2, false).graph; },
         "canary_qwen prefill(batched): invalid arg"},
        {"batched prefill wrong count", [&] { return orvel::canary_qwen::build_prefill_graph_batched(s.compute_ctx, w, hp, batched, 20, 5, 3, true).graph; },
         "canary_qwen prefill(batched): invalid arg"},
        {"batched prefill past the cache", [&] { return orvel::canary_qwen::build_prefill_graph_batched(s.compute_ctx, w, hp, batched, 65, 5, 2, true).graph; },
         "canary_qwen prefill(batched): invalid arg"},
        {"batched prefill builds", [&] { return orvel::canary_qwen::build_prefill_graph_batched(s.compute_ctx, w, hp, batched, 20, 5, 2, true).graph; }, nullptr},
        {"batched step past the cache", [&] { return orvel::canary_qwen::build_step_graph_batched(s.compute_ctx, w, hp, batched, 65, 2, true).graph; },
         "canary_qwen step(batched): invalid arg"},
        {"batched step soft-max", [&] { return orvel::canary_qwen::build_step_graph_batched(s.compute_ctx, w, hp, batched, 64, 2, false).graph; },
         "canary_qwen step(batched): invalid arg"},
        {"batched step builds", [&] { return orvel::canary_qwen::build_step_graph_batched(s.compute_ctx, w, hp, batched, 64, 2, true).graph; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case, so that no graph is built on top of the tensors of the one
        // before.
        ASSERT_EQ(orvel::canary_qwen::reset_ctx(s, 32), ORVEL_STATUS_OK);
        // Created anew per case, so a message logged by an earlier case cannot satisfy this one.
        LogCapture log;
        ggml_cgraph* g = c.build();
        if (c.msg == nullptr) {
            EXPECT_NE(g, nullptr) << log.joined();
        } else {
            EXPECT_EQ(g, nullptr);
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
    }
    // This cache belongs to the test and not to the session, so it is released here, while the
    // model and its backend are still alive.
    batched.free();
}

// Reads whitespace-separated integers until the first thing that is not one; an empty line gives
// an empty list.
std::vector<int32_t> read_ids(const std::string& line) {
    std::vector<int32_t> ids;
    std::istringstream in(line);
    int32_t v = 0;
    while (in >> v) ids.push_back(v);
    return ids;
}

// Works in three passes. The engine runs every case, leaving tensor dumps, weights and prompt ids
// on disk and one manifest entry per case. A single Python process then computes the reference for
// the whole manifest and compares the dumps. Last, the engine's texts are held against the greedy
// ids the script wrote.
TEST(CanaryQwenGraphs, RunMatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        void (*geom)(CanaryQwenGeometry&);
        int32_t precision;
        bool flash;
        double tol;
        double margin; // of a greedy choice the engine's error cannot cross
        size_t min_confident; // leading greedy ids with that margin
    };
    // The tolerance grows with the rounding of the stored types, from 1e-4 for F32 to 4e-2 for
    // Q8_0, and the margin stays above it in each case. A choice won by less than the margin could
    // flip through rounding alone, so the script does not count it as confident.
    const Case cases[] = {
        {"one_block_g2_f32", [](CanaryQwenGeometry& g) { g.enc_layers = 1; }, ORVEL_PRECISION_F32, true, 1e-4, 1e-3, 9},
        {"two_blocks_g1_f16cache_softmax",
         [](CanaryQwenGeometry& g) {
             // Two key/value heads for two query heads make groups of one, where the default
             // shares one key/value head between both.
             g.dec_layers = 2;
             g.dec_kv_heads = 2;
         },
         ORVEL_PRECISION_F16, false, 3e-3, 1e-2, 9},
        {"three_blocks_f16_weights",
         [](CanaryQwenGeometry& g) {
             g.enc_layers = 3;
             g.dec_layers = 3;
             g.matrix_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
         },
         ORVEL_PRECISION_F16, true, 5e-3, 1e-2, 9},
        {"q8_0_weights",
         [](CanaryQwenGeometry& g) {
             // Q8_0 stores rows in blocks of 32 values, so the widths grow to 32 and 64. With
             // head_dim still 8, a hidden size of 32 then needs four heads.
             g.matrix_type = GGML_TYPE_Q8_0;
             g.enc_d = 32;
             g.enc_ff = 64;
             g.hidden = 32;
             g.dec_heads = 4;
             g.dec_kv_heads = 2;
             g.intermediate = 64;
             g.dec_layers = 2;
         },
         ORVEL_PRECISION_F32, true, 4e-2, 6e-2, 1},
    };
    // The reference follows the greedy path this far; the engine's text must
    // begin with it.
    constexpr int32_t kRefSteps = 16;
    const auto audio = speechlike(16000, 3);
    // The fixtures outlive the loop because the script reads and writes files in their directories
    // and their tokenizers decode its ids afterwards. Holding them by pointer keeps the reference
    // l valid when the vector grows.
    std::vector<std::unique_ptr<Loaded>> keep;
    std::vector<std::string> texts;
    std::string manifest = "[";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryQwenGeometry g;
        c.geom(g);
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        // An output gain of either sign: the greedy path wanders over the
        // vocabulary instead of repeating the last prompt token.
        FixtureSpec f = orvel::test::make_canary_qwen_fixture(g);
        f.add_tensor("dec.output_norm.weight", {g.hidden}, GGML_TYPE_F32, 1.0f, 7);
        ASSERT_EQ(open_spec(l, f, c.precision), ORVEL_STATUS_OK);
        // The reference loads its weights from these files, so they must come from the spec with
        // the replaced output gain.
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        // Set on the open session before the run, in place of the default chosen when the session
        // was created.
        l.qs().dec_flash = c.flash;
        const std::string prefix = std::string(c.name) + ".";
        // The cases share one dump directory; the prefix keeps tensors of the same name apart.
        orvel::debug::push_name_prefix(prefix.c_str());
        LogCapture log;
        const orvel_status st = run_once(l.session, audio);
        // Popped before the status is asserted, because a failed ASSERT leaves the test at once
        // and the prefix would stay on for later tests.
        orvel::debug::pop_name_prefix();
        // Random weights may not reach eos within the context, so a truncated output is as good as
        // a finished one here.
        ASSERT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << log.joined();
        texts.push_back(orvel_full_text(l.session));
        const auto& m = l.qm();
        // audio is a flat array with dec_hidden floats per row. One second at a hop of 160 samples
        // is about 100 frames, and an eighth of that, rounded up, is 13 rows.
        const int32_t T = static_cast<int32_t>(l.qs().audio.size() / static_cast<size_t>(m.hparams.dec_hidden));
        EXPECT_EQ(T, 13);
        const std::vector<int32_t> prompt = orvel::canary_qwen::build_prompt(m, T);
        // The writer takes floats; token ids this small are represented exactly.
        const std::vector<float> ids(prompt.begin(), prompt.end());
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "ids.npy", ids.data(), {static_cast<int64_t>(ids.size())}));
        char line[1024];
        // The two prefix entries differ: the outer one is the dump name prefix, the one inside
        // args is the number of prompt tokens before the audio. The entry, with both paths, has to
        // fit the buffer, since snprintf cuts off what does not and the JSON would no longer
        // parse.
        std::snprintf(line, sizeof line,
                      "%s{\"weights\": \"%s\", \"dumps\": \"%s\", \"prefix\": \"%s\", \"args\": {\"enc_layers\": %d, "
                      "\"d_model\": %d, \"n_heads\": %d, \"kernel\": %d, \"dec_layers\": %d, \"dec_heads\": %d, "
                      "\"kv_heads\": %d, \"head_dim\": %d, \"eps\": %g, \"theta\": %g, \"eos\": %d, \"max_new\": %d, "
                      "\"prefix\": %zu, \"tol\": %g, \"margin\": %g}}",
                      manifest.size() > 1 ? ", " : "", l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(),
                      g.enc_layers, g.enc_d, g.enc_heads, g.conv_kernel, g.dec_layers, g.dec_heads, g.dec_kv_heads,
                      g.head_dim, m.hparams.rms_norm_eps, m.hparams.rope_theta, m.hparams.eos_id,
                      kRefSteps, m.prompt_prefix.size(), c.tol, c.margin);
        manifest += line;
    }
    manifest += "]";
    orvel::test::TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.json", manifest));
    std::string out;
    const int rc = orvel::test::run_python("models/canary_qwen/canary_qwen_ref.py", {(mdir / "cases.json").string()}, &out);
    // An EXPECT, so that the texts are still compared when the script reports a mismatch in the
    // dumps.
    EXPECT_EQ(rc, 0) << out;
    for (size_t i = 0; i < keep.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::ifstream in(keep[i]->dir / (std::string(cases[i].name) + ".ref_ids.txt"));
        std::string ids_line, n_line;
        // The script leaves two lines: the greedy ids, then how many of the leading ones are
        // confident.
        ASSERT_TRUE(std::getline(in, ids_line) && std::getline(in, n_line)) << out;
        const std::vector<int32_t> ref = read_ids(ids_line);
        const size_t confident = static_cast<size_t>(std::stoi(n_line));
        // Guards against a vacuous pass: with no confident ids, want would be empty and any text
        // would begin with it.
        EXPECT_GE(confident, cases[i].min_confident) << out;
        const auto& tok = keep[i]->qm().tok;
        const std::string want = tok.decode(ref.data(), static_cast<int32_t>(confident));
        // Fewer than 16 ids, all confident, mean that the reference stopped by itself, so the
        // whole text must match. With, say, 9 confident ids out of 16, the text needs to begin
        // with those nine and may go its own way after them.
        if (confident == ref.size() && ref.size() < static_cast<size_t>(kRefSteps)) { // ended at eos
            EXPECT_EQ(texts[i], tok.decode(ref.data(), static_cast<int32_t>(ref.size())));
        } else {
            EXPECT_EQ(texts[i].compare(0, want.size(), want), 0) << texts[i] << " vs " << want;
        }
    }
}

} // namespace

namespace {

// The deepest encoder and decoder the hyper-parameters admit fit every
// graph's node budget (ggml aborts past it). The graphs are only built: one
// block's tensors stand for every block.
TEST(CanaryQwenGraphs, DeepestModelFitsTheGraphs) {
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_canary_qwen_fixture(CanaryQwenGeometry{})), ORVEL_STATUS_OK);
    CanaryQwenSession& s = l.qs();
    // hp and w are copies, so stretching them leaves the loaded model as it was. The copied blocks
    // hold the same tensor pointers, so the added depth costs no weight memory.
    CanaryQwenHParams hp = l.qm().hparams;
    hp.enc_n_layers = static_cast<int32_t>(orvel::canary_qwen::kMaxEncoderLayers);
    hp.dec_n_layers = static_cast<int32_t>(orvel::canary_qwen::kMaxDecoderLayers);
    orvel::canary_qwen::CanaryQwenWeights w = l.qm().weights;
    const auto enc0 = w.enc_blocks[0];
    auto dec0 = w.dec_blocks[0];
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), enc0);
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), dec0);
    orvel::causal_lm::KvCache single, batched;
    // The session's own cache was made for the fixture's single layer; these two have a slot for
    // each of the added layers.
    ASSERT_TRUE(orvel::causal_lm::kv_init(single, l.qm().backends.primary, 64, hp.dec_n_kv_heads, hp.dec_head_dim,
                                          hp.dec_n_layers, GGML_TYPE_F16));
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(batched, l.qm().backends.primary, 64, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, 2, GGML_TYPE_F16));
    // One context size serves all the graphs below, so it is taken from the largest of the three
    // node budgets.
    const size_t nodes = std::max({orvel::canary_qwen::encoder_graph_nodes(hp),
                                   orvel::canary_qwen::prefill_graph_nodes(hp),
                                   orvel::canary_qwen::step_graph_nodes(hp)});
    const int32_t mib = orvel::canary_qwen::graph_ctx_mib(32, nodes);
    LogCapture log;
    ASSERT_EQ(orvel::canary_qwen::reset_ctx(s, mib), ORVEL_STATUS_OK);
    EXPECT_NE(orvel::canary_qwen::build_encoder_graph(s.compute_ctx, w, hp, 100, 42, false, "CPU").graph, nullptr);
    // The two rounds switch flash and last_row_only in opposite directions, so both values of each
    // option are built at full depth.
    for (bool flash : {false, true}) {
        orvel::canary_qwen::PrefillOptions opts;
        opts.flash = flash;
        opts.last_row_only = !flash;
        ASSERT_EQ(orvel::canary_qwen::reset_ctx(s, mib), ORVEL_STATUS_OK);
        EXPECT_NE(orvel::canary_qwen::build_prefill_graph(s.compute_ctx, w, hp, single, 29, 13, 9, 7, opts).graph,
                  nullptr);
        ASSERT_EQ(orvel::canary_qwen::reset_ctx(s, mib), ORVEL_STATUS_OK);
        EXPECT_NE(orvel::canary_qwen::build_step_graph(s.compute_ctx, w, hp, single, 64, flash).graph, nullptr);
    }
    // The batched builders refuse the soft-max path, so they are built with flash attention alone.
    ASSERT_EQ(orvel::canary_qwen::reset_ctx(s, mib), ORVEL_STATUS_OK);
    EXPECT_NE(orvel::canary_qwen::build_prefill_graph_batched(s.compute_ctx, w, hp, batched, 20, 5, 2, true).graph,
              nullptr);
    ASSERT_EQ(orvel::canary_qwen::reset_ctx(s, mib), ORVEL_STATUS_OK);
    EXPECT_NE(orvel::canary_qwen::build_step_graph_batched(s.compute_ctx, w, hp, batched, 64, 2, true).graph, nullptr);
    // Covers a complaint that is logged although the builder still returns a graph.
    EXPECT_FALSE(log.contains("failed")) << log.joined();
    single.free();
    batched.free();
}

} // namespace
