// The Granite Speech decoder graphs: the prompt pass against an independent
// PyTorch float64 forward pass over the same weights (four multipliers,
// grouped KV heads, tied and own head), steps that continue a prompt pass as
// a longer prompt pass would, flash and plain attention alike, the batched
// graphs equal to the single ones per utterance, a batched step giving each
// sequence its own step's bits, and the builders' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "granite_rig.h"

namespace {

using namespace granite_test;

// The ids follow from the seed alone, so a call can be repeated exactly. Seed 3 gives 111, 212,
// 49, since 313 wraps at 264. Because 101 and 264 share no factor, no id repeats within the first
// 264 tokens, so a token read from the wrong position shows up in the logits.
std::vector<int32_t> some_ids(int32_t n, uint32_t seed) {
    std::vector<int32_t> ids(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = static_cast<int32_t>((seed * 37 + i * 101) % 264);
    return ids;
}

// The default geometry with three decoder layers. With more than one layer, a mistake in the
// per-layer cache offsets can change the result.
GraniteGeometry two_layers() {
    GraniteGeometry g;
    g.dec_layers = 3;
    return g;
}

// A batched step's inputs for sequences whose next tokens sit at positions
// lens[b], each attending its rows 0 .. lens[b] of n_kv.
void set_step_inputs(const orvel::granite::StepGraphBatched& g, const std::vector<int32_t>& next,
                     const std::vector<int32_t>& lens, int32_t n_kv) {
    const size_t B = lens.size();
    // The cache row a step writes is the same number as the token's position. Only the element
    // type differs: kv_idx is filled from 64-bit values and positions from 32-bit ones, hence the
    // copy.
    std::vector<int64_t> rows(lens.begin(), lens.end());
    // Everything starts closed: minus infinity added to an attention score leaves that row no
    // weight after softmax, while zero leaves the score as it is. The mask is held in half floats,
    // n_kv entries per sequence.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * B, ggml_fp32_to_fp16(-INFINITY));
    // The upper bound is inclusive because the step also attends to the row it writes itself. With
    // lens {7, 10} and n_kv 64, sequence 0 opens entries 0 to 7 and sequence 1 entries 64 to 74.
    // Each length must stay below n_kv, or the loop would run into the next sequence's part of the
    // mask.
    for (size_t b = 0; b < B; ++b)
        for (int32_t j = 0; j <= lens[b]; ++j)
            mask[b * static_cast<size_t>(n_kv) + static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    // The byte counts come from the tensors, so next and lens must hold one entry for each
    // sequence the graph was built for. The graph must already be allocated, as the tensors have
    // no memory to write to before that.
    ggml_backend_tensor_set(g.input_ids, next.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.positions, lens.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
}

// The C++ side only prepares the comparison: for each case it writes weights and inputs to disk,
// runs the prompt pass with a dump prefix, and adds a line to a manifest. The script then judges
// all cases in one run, and its exit code is the verdict.
TEST(GraniteDecoder, PromptPassMatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        bool tied, flash;
        double tol;
    };
    // Both values of tied and of flash are covered, but in two pairings rather than all four. The
    // tolerance is not used here; it travels to the script in the manifest.
    const Case cases[] = {{"tied_softmax", true, false, 1e-5}, {"own_head_flash", false, true, 1e-5}};
    std::string manifest;
    // The manifest names each case's directory, and the script reads it only after the loop, so
    // the Loaded objects have to outlive their iteration.
    std::vector<std::unique_ptr<Loaded>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraniteGeometry g = two_layers();
        g.tied = c.tied;
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        load_spec(l, orvel::test::make_granite_fixture(g), ORVEL_PRECISION_F32);
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        // The 11 tokens split into 3 before the audio, 4 audio positions (3 to 6) and 4 after it.
        // The prompt builder insists that these parts add up to the whole.
        const int32_t T = 11, n_audio = 4, n_prefix = 3;
        const auto ids = some_ids(T, 3);
        const auto audio = random_rows(static_cast<int64_t>(n_audio) * g.dec_hidden, 21);
        // The ids go out as floats, like the other arrays. They are below 264, so the conversion
        // is exact.
        std::vector<float> idf(ids.begin(), ids.end());
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "ids.npy", idf.data(), {T}));
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "audio.npy", audio.data(), {n_audio, g.dec_hidden}));
        make_cache(l, 256);
        const std::string prefix = std::string("dec_") + c.name + ".";
        // Only the presence of logits is checked at this point; their values are left to the
        // script.
        ASSERT_FALSE(run_prefill(l, ids, audio, n_prefix, c.flash, prefix).empty());
        char line[1024];
        // Three bare fields come first (weights and inputs directory, dump directory, tensor
        // prefix), then key=value pairs. The eps and theta values are literals in the format, not
        // read from g, so a fixture with other values needs this line changed as well.
        std::snprintf(line, sizeof line,
                      "%s %s %s layers=%d heads=%d kv_heads=%d emb=%g attn=%g res=%g logits=%g eps=1e-5 theta=10000 "
                      "tied=%d n_prefix=%d tol=%g\n",
                      l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), g.dec_layers, g.dec_heads,
                      g.dec_kv_heads, g.embedding_multiplier, g.attention_multiplier, g.residual_multiplier,
                      g.logits_scaling, c.tied ? 1 : 0, n_prefix, c.tol);
        manifest += line;
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    const int rc = orvel::test::run_python("models/granite/decoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

// Prompt pass over n tokens, then k steps, gives the logits the prompt pass
// over n + i tokens gives on its last row, with and without flash attention,
// and the two attention forms agree.
TEST(GraniteDecoder, StepsContinueThePromptPass) {
    Loaded l;
    load_spec(l, orvel::test::make_granite_fixture(two_layers()), ORVEL_PRECISION_F32);
    const auto& hp = l.gm().hparams;
    // The first prompt has 2 tokens before the audio, 3 audio rows and 3 tokens after it. The
    // steps therefore add text only, and every longer prompt keeps the audio in the same place.
    const int32_t n = 8, k = 4, n_audio = 3, n_prefix = 2, n_kv = 256;
    const auto ids = some_ids(n + k, 5);
    const auto audio = random_rows(static_cast<int64_t>(n_audio) * hp.dec_hidden, 8);
    // Indexed by attention form, then by the number of steps taken: entry 0 is the prompt pass
    // over n tokens, entry i the logits after i steps.
    std::vector<std::vector<float>> by_flash[2];
    for (int f = 0; f < 2; ++f) {
        const bool flash = f == 1;
        SCOPED_TRACE(flash ? "flash" : "softmax");
        make_cache(l, n_kv);
        const std::vector<int32_t> head(ids.begin(), ids.begin() + n);
        by_flash[f].push_back(run_prefill(l, head, audio, n_prefix, flash));
        // Each step relies on the rows left by the prompt pass and the steps before it, so all of
        // them run before the next loop sets up the cache again for the longer prompts.
        for (int32_t i = 0; i < k; ++i) by_flash[f].push_back(run_step(l, ids[n + i], n + i, n_kv, flash));
        // Starts at 1, since entry 0 is itself a prompt pass. Entry 1 comes from feeding ids[8] at
        // position 8, and is held against a prompt pass over 9 tokens.
        for (int32_t i = 1; i <= k; ++i) {
            make_cache(l, n_kv);
            const std::vector<int32_t> longer(ids.begin(), ids.begin() + n + i);
            const auto want = run_prefill(l, longer, audio, n_prefix, flash);
            EXPECT_LT(max_abs_diff(by_flash[f][static_cast<size_t>(i)], want), 1e-4) << "step " << i;
        }
    }
    // Compares all k + 1 entries, so a difference between the two forms that arises in the prompt
    // pass is seen at index 0, before any step adds to it.
    for (size_t i = 0; i < by_flash[0].size(); ++i)
        EXPECT_LT(max_abs_diff(by_flash[0][i], by_flash[1][i]), 1e-4) << "flash against softmax at " << i;
}

// Each utterance's logits from the batched prompt pass and step equal its own
// single-sequence ones.
TEST(GraniteDecoder, BatchedGraphsEqualSingleOnes) {
    Loaded l;
    load_spec(l, orvel::test::make_granite_fixture(two_layers()), ORVEL_PRECISION_F32);
    const auto& hp = l.gm().hparams;
    GraniteSession& s = l.gs();
    const int32_t B = 2, n_prefix = 2, E = hp.dec_hidden, n_kv = 64;
    // The lengths and audio counts differ on purpose of the comparison: sequence 0 is padded in
    // the batch and has fewer audio rows, so mixing up the two sequences' sizes would change its
    // logits.
    const int32_t lens[B] = {7, 10}, n_audio[B] = {2, 4};
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> audio;
    std::vector<std::vector<float>> single_prefill, single_step;
    std::vector<int32_t> next = {17, 33};
    // The single-sequence results come first, each from its own cache set-up. The step feeds
    // next[b] at position lens[b], directly after that utterance's prompt.
    for (int b = 0; b < B; ++b) {
        ids.push_back(some_ids(lens[b], 11 + b));
        audio.push_back(random_rows(static_cast<int64_t>(n_audio[b]) * E, 40 + b));
        make_cache(l, n_kv);
        single_prefill.push_back(run_prefill(l, ids[b], audio[b], n_prefix, true));
        single_step.push_back(run_step(l, next[b], lens[b], n_kv, true));
    }
    // The batch is as long as its longest utterance, so T has to equal the largest entry of lens.
    // Sequence 0, with 7 tokens, gets 3 positions of padding.
    const int32_t T = 10;
    // Both blocks below share this cache: the prompt pass fills it and the step continues from it,
    // so it must not be set up again in between.
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(s.kv_batched, l.gm().backends.primary, n_kv, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, B, GGML_TYPE_F32));
    ggml_backend_sched_t sched = s.sched_backends.sched(32768);
    {
        ASSERT_EQ(orvel::granite::reset_ctx_g(s, 64), ORVEL_STATUS_OK);
        const auto g = orvel::granite::build_prefill_graph_batched(s.compute_ctx, l.gm().weights, hp, s.kv_batched, T,
                                                                   4, B, true);
        ASSERT_NE(g.graph, nullptr);
        // The scheduler still holds the assignments of whatever graph it ran last, so it is reset
        // before a new graph is allocated.
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
        std::vector<int32_t> tok(static_cast<size_t>(T * B), 0), last(B);
        // The defaults describe text and padding: no audio row, and keep at 1. The loop below
        // changes just the audio positions.
        std::vector<float> dense(static_cast<size_t>(E * T * B), 0.0f), keep(static_cast<size_t>(T * B), 1.0f);
        std::vector<int64_t> rows(static_cast<size_t>(T * B));
        for (int b = 0; b < B; ++b) {
            for (int32_t t = 0; t < lens[b]; ++t) tok[static_cast<size_t>(b * T + t)] = ids[b][static_cast<size_t>(t)];
            for (int32_t t = 0; t < n_audio[b]; ++t) {
                // A flat position over the whole batch. For sequence 1 the first audio row lands
                // at 10 + 2 + 0 = 12, so its keep entry is 12 and its values start at 12 * E in
                // dense.
                const size_t at = static_cast<size_t>(b * T + n_prefix + t);
                keep[at] = 0.0f;
                std::copy_n(audio[b].begin() + t * E, E, dense.begin() + static_cast<std::ptrdiff_t>(at * E));
            }
            // Counted within the sequence, not over the batch: 6 and 9 here. Taking T - 1 for both
            // would read sequence 0's logits from a padding position.
            last[static_cast<size_t>(b)] = lens[b] - 1;
        }
        // Every sequence writes rows 0 to 9 of its own part, padding included. Sequence 0 thus has
        // unwanted rows 7 to 9 afterwards; the step overwrites row 7 and its mask keeps 8 and 9
        // closed.
        for (int32_t i = 0; i < T * B; ++i) rows[static_cast<size_t>(i)] = i % T;
        ggml_backend_tensor_set(g.input_ids, tok.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, ggml_nbytes(g.audio_dense));
        ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, ggml_nbytes(g.keep_mask));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
        ggml_backend_tensor_set(g.last_idx, last.data(), 0, ggml_nbytes(g.last_idx));
        // Only T is passed, no lengths. This works because padding follows the real tokens, where
        // causal attention keeps it out of their results.
        orvel::lm_run::set_prompt_inputs(g.positions, g.mask, T);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        const auto logits = read_back(g.logits);
        const size_t V = static_cast<size_t>(hp.dec_vocab_size);
        for (int b = 0; b < B; ++b) {
            // The logits lie one vocabulary after another, so sequence b owns the V values from b
            // * V on.
            const std::vector<float> mine(logits.begin() + static_cast<std::ptrdiff_t>(b * V),
                                          logits.begin() + static_cast<std::ptrdiff_t>((b + 1) * V));
            EXPECT_LT(max_abs_diff(mine, single_prefill[static_cast<size_t>(b)]), 1e-4) << "prefill " << b;
        }
    }
    {
        ASSERT_EQ(orvel::granite::reset_ctx_g(s, 32), ORVEL_STATUS_OK);
        const auto g =
            orvel::granite::build_step_graph_batched(s.compute_ctx, l.gm().weights, hp, s.kv_batched, n_kv, B, true);
        ASSERT_NE(g.graph, nullptr);
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
        // Tokens 17 and 33 go in at positions 7 and 10, so one step serves sequences of unequal
        // length.
        set_step_inputs(g, next, std::vector<int32_t>(lens, lens + B), n_kv);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        const auto logits = read_back(g.logits);
        const size_t V = static_cast<size_t>(hp.dec_vocab_size);
        for (int b = 0; b < B; ++b) {
            const std::vector<float> mine(logits.begin() + static_cast<std::ptrdiff_t>(b * V),
                                          logits.begin() + static_cast<std::ptrdiff_t>((b + 1) * V));
            EXPECT_LT(max_abs_diff(mine, single_step[static_cast<size_t>(b)]), 1e-4) << "step " << b;
        }
    }
}

// A batched step gives every sequence the logits, bit for bit, and the token
// its own step gives: one group of sequences, then batches past the columns
// one product takes at once (a group and a rest, two groups and one more).
// Each sequence's prompt rows are copied from its own prompt pass into its
// part of the batched cache, so only the step itself is compared.
TEST(GraniteDecoder, BatchedStepGivesEachSequenceItsOwnBits) {
    Loaded l;
    load_spec(l, orvel::test::make_granite_fixture(two_layers()), ORVEL_PRECISION_F32);
    const auto& hp = l.gm().hparams;
    GraniteSession& s = l.gs();
    const int32_t n_kv = 64, n_prefix = 2, E = hp.dec_hidden;
    // The floats one cache row takes in K, and equally in V: all KV heads side by side.
    const int64_t I = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
    for (const int32_t B : {3, 6, 9}) {
        SCOPED_TRACE("batch of " + std::to_string(B));
        std::vector<int32_t> lens, next;
        std::vector<std::vector<float>> single;
        std::vector<int32_t> single_pick;
        std::vector<std::vector<float>> slots; // each sequence's cache after its prompt pass: K then V
        for (int32_t b = 0; b < B; ++b) {
            // Lengths run 6, 11, 7, 12, 8, 13, 9, 14, 10: all different up to nine sequences, and
            // well below n_kv. The shortest still has two tokens after the 2 prefix and 2 audio
            // positions.
            lens.push_back(6 + (b * 5) % 9);
            next.push_back((b * 53 + 7) % hp.dec_vocab_size);
            const auto ids = some_ids(lens.back(), 60 + static_cast<uint32_t>(b));
            const auto audio = random_rows(static_cast<int64_t>(2) * E, 80 + static_cast<uint32_t>(b));
            make_cache(l, n_kv);
            ASSERT_FALSE(run_prefill(l, ids, audio, n_prefix, true).empty());
            // The copy is taken before run_step, which writes its own row into the same cache. The
            // batched step must start from the prompt's rows alone. Reading into floats relies on
            // the cache holding 32-bit floats.
            std::vector<float> kv(static_cast<size_t>(2 * ggml_nelements(s.kv.k)));
            ggml_backend_tensor_get(s.kv.k, kv.data(), 0, ggml_nbytes(s.kv.k));
            ggml_backend_tensor_get(s.kv.v, kv.data() + ggml_nelements(s.kv.k), 0, ggml_nbytes(s.kv.v));
            slots.push_back(std::move(kv));
            // Starts at a value no token has, so a step that left it unset could not match a real
            // pick.
            int32_t pick = -1;
            single.push_back(run_step(l, next.back(), lens.back(), n_kv, true, &pick));
            single_pick.push_back(pick);
        }
        ASSERT_TRUE(orvel::causal_lm::kv_init_batched(s.kv_batched, l.gm().backends.primary, n_kv, hp.dec_n_kv_heads,
                                                      hp.dec_head_dim, hp.dec_n_layers, B, GGML_TYPE_F32));
        // A slot is one layer of one sequence, in floats. In the saved copy all K layers come
        // before the V layers, so half is the distance from a layer's K to its V.
        const size_t slot = static_cast<size_t>(n_kv * I), half = slot * static_cast<size_t>(hp.dec_n_layers);
        for (int32_t il = 0; il < hp.dec_n_layers; ++il)
            for (int32_t b = 0; b < B; ++b) {
                // The batched cache is ordered by layer, then by sequence. With B = 3, layer 1 of
                // sequence 2 goes to slot 1 * 3 + 2 = 5. This offset is in bytes, while the source
                // pointer below counts floats.
                const size_t to = (static_cast<size_t>(il) * B + static_cast<size_t>(b)) * slot * sizeof(float);
                // The saved copy holds a single sequence, so its layers follow each other
                // directly: layer 1 has its K in slot 1 and, with three layers, its V in slot 4.
                const float* from = slots[static_cast<size_t>(b)].data() + static_cast<size_t>(il) * slot;
                ggml_backend_tensor_set(s.kv_batched.k, from, to, slot * sizeof(float));
                ggml_backend_tensor_set(s.kv_batched.v, from + half, to, slot * sizeof(float));
            }
        ASSERT_EQ(orvel::granite::reset_ctx_g(s, 32), ORVEL_STATUS_OK);
        const auto g =
            orvel::granite::build_step_graph_batched(s.compute_ctx, l.gm().weights, hp, s.kv_batched, n_kv, B, true);
        ASSERT_NE(g.graph, nullptr);
        ggml_backend_sched_t sched = s.sched_backends.sched(32768);
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
        set_step_inputs(g, next, lens, n_kv);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        const auto logits = read_back(g.logits);
        std::vector<int32_t> picks(static_cast<size_t>(B));
        ggml_backend_tensor_get(g.argmax, picks.data(), 0, picks.size() * sizeof(int32_t));
        const size_t V = static_cast<size_t>(hp.dec_vocab_size);
        for (int32_t b = 0; b < B; ++b) {
            const std::vector<float> mine(logits.begin() + static_cast<std::ptrdiff_t>(b * V),
                                          logits.begin() + static_cast<std::ptrdiff_t>((b + 1) * V));
            // No tolerance, unlike the batched test above: the rows are copied rather than
            // recomputed, so the step has no excuse for a rounding difference.
            EXPECT_EQ(mine, single[static_cast<size_t>(b)]) << "sequence " << b;
            EXPECT_EQ(picks[static_cast<size_t>(b)], single_pick[static_cast<size_t>(b)]) << "sequence " << b;
        }
    }
}

// Each case hands a builder one unacceptable argument and expects a null graph together with the
// matching log message. No graph is allocated or run.
TEST(GraniteDecoder, BuildersRefuseWhatTheyCannotBuild) {
    Loaded l;
    load_spec(l, orvel::test::make_granite_fixture(GraniteGeometry{}), ORVEL_PRECISION_F32);
    GraniteSession& s = l.gs();
    const auto& hp = l.gm().hparams;
    const auto& w = l.gm().weights;
    // The 16 rows set the limit that the cases with 20 prompt tokens and 17 step rows exceed.
    make_cache(l, 16);
    orvel::causal_lm::KvCache three;
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(three, l.gm().backends.primary, 16, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, 3, GGML_TYPE_F32));
    // Left as constructed, to stand for a cache that was never initialized.
    orvel::causal_lm::KvCache none;
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture anything. Weights, parameters
        // and all three caches are passed to every case, in the order single, batched,
        // uninitialized, and each names the one it uses.
        ggml_cgraph* (*build)(ggml_context*, const orvel::granite::GraniteWeights&, const orvel::granite::GraniteHParams&,
                      const orvel::causal_lm::KvCache&, const orvel::causal_lm::KvCache&,
                      const orvel::causal_lm::KvCache&);
        const char* msg;
    };
    using orvel::causal_lm::KvCache;
    using orvel::granite::GraniteHParams;
    using orvel::granite::GraniteWeights;
    // Apart from the fault under test the arguments agree, so no other check answers first: 9 + 2
    // + 9 really is 20 where the cache is too short. The single-sequence messages carry the
    // numbers and identify the check, while the batched ones share a general text. A batch size
    // must equal the cache's, so 2 on a cache of 3 is refused just as 4 is.
    const Case cases[] = {
        {"10 = 4 + 3 + 2",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache& kv, const KvCache&,
            const KvCache&) { return orvel::granite::build_prefill_graph(c, w, hp, kv, 10, 3, 4, 2, false).graph; },
         "granite decoder: prefix(4)+n_audio(3)+suffix(2) != T_prompt(10)"},
        {"no audio rows",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache& kv, const KvCache&,
            const KvCache&) { return orvel::granite::build_prefill_graph(c, w, hp, kv, 5, 0, 2, 3, false).graph; },
         "granite decoder: invalid arg (T_prompt=5, n_audio=0)"},
        {"prompt past the cache",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache& kv, const KvCache&,
            const KvCache&) { return orvel::granite::build_prefill_graph(c, w, hp, kv, 20, 2, 9, 9, false).graph; },
         "granite decoder: T_prompt=20 exceeds kv_cache.n_ctx=16"},
        {"no cache",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache&, const KvCache&,
            const KvCache& none) { return orvel::granite::build_prefill_graph(c, w, hp, none, 5, 1, 2, 2, false).graph; },
         "granite decoder: kv_cache not initialized"},
        {"step past the cache",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache& kv, const KvCache&,
            const KvCache&) { return orvel::granite::build_step_graph(c, w, hp, kv, 17, false).graph; },
         "granite step: max_n_kv=17 exceeds kv_cache.n_ctx=16"},
        {"step over no rows",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache& kv, const KvCache&,
            const KvCache&) { return orvel::granite::build_step_graph(c, w, hp, kv, 0, false).graph; },
         "granite step: invalid arg (max_n_kv=0)"},
        {"batched prompt pass of 4 on a cache of 3",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache&, const KvCache& three,
            const KvCache&) { return orvel::granite::build_prefill_graph_batched(c, w, hp, three, 8, 2, 4, true).graph; },
         "granite prefill(batched): invalid arg"},
        {"batched prompt pass without flash",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache&, const KvCache& three,
            const KvCache&) { return orvel::granite::build_prefill_graph_batched(c, w, hp, three, 8, 2, 3, false).graph; },
         "granite prefill(batched): invalid arg"},
        {"batched step of 2 on a cache of 3",
         [](ggml_context* c, const GraniteWeights& w, const GraniteHParams& hp, const KvCache&, const KvCache& three,
            const KvCache&) { return orvel::granite::build_step_graph_batched(c, w, hp, three, 8, 2, true).graph; },
         "granite step(batched): invalid arg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each build gets a freshly reset context, so tensors left by an earlier case cannot use
        // up its room.
        ASSERT_EQ(orvel::granite::reset_ctx_g(s, 16), ORVEL_STATUS_OK);
        // Created anew for each case and before the build, so a message from an earlier case
        // cannot satisfy the check.
        LogCapture log;
        EXPECT_EQ(c.build(s.compute_ctx, w, hp, s.kv, three, none), nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
    // This cache is local to the test and not part of the session, so it is released here by hand.
    three.free();
}

} // namespace
