// The Voxtral Realtime decoder: delay conditioning, the prefill's taps and
// logits against an independent PyTorch float64 forward pass over the same
// weights (through the tensor dumps), steps and verify rows against an
// all-row prefill of the same tokens, the batched graphs against single
// sequences, the named taps, the refusals, and the tie rule of every argmax.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "core/family_setup.h"
#include "layers/lm_run.h"
#include "models/voxtral_realtime/decoder.h"
#include "models/voxtral_realtime/stream.h"
#include "voxtral_realtime_rig.h"

namespace {

using namespace vrt_test;
namespace vr = orvel::voxtral_realtime;
using orvel::causal_lm::KvCache;

// The seed fixes the sequence, so a test that passes the same seed and V gets the same ids on
// every run. The distribution's upper bound is inclusive, hence V - 1; V must be at least 1.
std::vector<int32_t> random_ids(int32_t n, uint32_t seed, int32_t V) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> u(0, V - 1);
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t& x : v) x = u(rng);
    return v;
}

// Row i is the query and column j the key: 0 lets the key through, -INFINITY removes it from the
// soft-max. For T = 3, row 1 is {0, 0, -INFINITY}. The buffer starts fully closed, so the loop
// only has to open the lower triangle.
std::vector<float> causal_mask(int32_t T) {
    std::vector<float> m(static_cast<size_t>(T) * T, -INFINITY);
    for (int32_t i = 0; i < T; ++i)
        for (int32_t j = 0; j <= i; ++j) m[static_cast<size_t>(i) * T + j] = 0.0f;
    return m;
}

// Keys 0 ... pos visible out of n_kv, one row per query position.
std::vector<float> step_mask(int32_t n_kv, const std::vector<int32_t>& positions) {
    // The mask starts closed, so cache rows past a query's own position stay hidden whatever an
    // earlier run left in them. With n_kv = 24 and position 9, keys 0 to 9 are open and 14 stay
    // shut. In a block at positions 9 and 10, the second row also sees the first one's key.
    std::vector<float> m(static_cast<size_t>(n_kv) * positions.size(), -INFINITY);
    for (size_t q = 0; q < positions.size(); ++q)
        for (int32_t j = 0; j <= positions[q] && j < n_kv; ++j) m[q * n_kv + static_cast<size_t>(j)] = 0.0f;
    return m;
}

// Logits lie row after row, one vocabulary wide each. argmax holds the ids picked inside the
// graph, one per row; prefill leaves it empty, and its callers take the argmax on the host
// instead.
struct Rows {
    std::vector<float> logits;
    std::vector<int32_t> argmax;
};

// A prefill of ids at positions 0 ... T - 1 into `cache`; every row's
// logits, or the last one's.
Rows prefill(Loaded& l, const KvCache& cache, const std::vector<int32_t>& ids, const std::vector<float>& audio,
             bool flash, bool all_rows, const std::string& prefix = "") {
    const int32_t T = static_cast<int32_t>(ids.size());
    // The graph's tensors are built in the session's compute context, so it is reset before each
    // build. The cache and the delay scales are separate from it and carry over from one run to
    // the next.
    EXPECT_EQ(vr::reset_compute_ctx(l.s(), 32), ORVEL_STATUS_OK);
    LogCapture log;
    const vr::PrefillGraph g = vr::build_prefill_graph(l.s().compute_ctx, l.m().weights, l.hp(), cache,
                                                       l.s().ada_scales, T, flash, all_rows);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    // EXPECT does not leave the function, so a failed build returns empty rows here before
    // anything dereferences the graph.
    if (g.graph == nullptr) return {};
    ggml_backend_sched_t sched = alloc(l, g.graph);
    set(g.input_ids, ids);
    set(g.audio_in, audio);
    set(g.positions, iota(T));
    // 0 and -INFINITY both have exact half-precision forms, so the mask loses nothing in F16.
    set_f16(g.attn_mask, causal_mask(T));
    compute(sched, g.graph);
    // The taps can only be dumped once the graph has been computed. The prefix keeps the cases
    // apart, as they all dump tensors of the same names into one directory.
    if (!prefix.empty()) {
        orvel::debug::push_name_prefix(prefix.c_str());
        // Taps can be null: a decoder of one or two layers has no block_last, because its middle
        // tap is already the final block.
        for (ggml_tensor* t :
             {g.tok_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head, g.logits})
            if (t != nullptr) orvel::debug::dump_tensor(ggml_get_name(t), t);
        // The scales come from the session and not from the prefill graph, so they are dumped by
        // an explicit name; the same prefix puts them with the taps they shaped.
        orvel::debug::dump_tensor("ada.scale_all", l.s().ada_scales);
        orvel::debug::pop_name_prefix();
    }
    return {read_back(g.logits), {}};
}

// T tokens at positions pos ... pos + T - 1 against n_kv rows: the step
// graph for one, the verify graph for more.
Rows step(Loaded& l, const KvCache& cache, const std::vector<int32_t>& ids, const std::vector<float>& audio,
          int32_t pos, int32_t n_kv, bool flash) {
    const int32_t T = static_cast<int32_t>(ids.size());
    EXPECT_EQ(vr::reset_compute_ctx(l.s(), 16), ORVEL_STATUS_OK);
    LogCapture log;
    // A token's position is also the cache row it is written to, so the one list fills both the
    // positions and, widened to 64 bits, kv_idx. Running the same positions again therefore
    // overwrites the same rows.
    const std::vector<int32_t> p = iota(T, pos);
    std::vector<int64_t> rows(p.begin(), p.end());
    // A single token goes through the step graph, which has scalar-style inputs (input_id,
    // position); two or more go through the verify graph, which returns a row of logits and an
    // argmax for each token.
    if (T == 1) {
        const vr::StepGraph g =
            vr::build_step_graph(l.s().compute_ctx, l.m().weights, l.hp(), cache, l.s().ada_scales, n_kv, flash);
        EXPECT_NE(g.graph, nullptr) << log.joined();
        if (g.graph == nullptr) return {};
        ggml_backend_sched_t sched = alloc(l, g.graph);
        set(g.input_id, ids);
        set(g.audio_in, audio);
        set(g.position, p);
        set(g.kv_idx, rows);
        // The cache may hold rows from a longer run. After a 15-token prefill, a step at position
        // 9 still finds old rows 10 to 14 below n_kv = 24, and only this mask keeps them out of
        // the attention.
        set_f16(g.mask, step_mask(n_kv, p));
        compute(sched, g.graph);
        return {read_back(g.logits), read_ids(g.argmax)};
    }
    const vr::VerifyGraph g =
        vr::build_verify_graph(l.s().compute_ctx, l.m().weights, l.hp(), cache, l.s().ada_scales, T, n_kv, flash);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    ggml_backend_sched_t sched = alloc(l, g.graph);
    set(g.input_ids, ids);
    set(g.audio_in, audio);
    set(g.positions, p);
    set(g.kv_idx, rows);
    set_f16(g.mask, step_mask(n_kv, p));
    compute(sched, g.graph);
    return {read_back(g.logits), read_ids(g.argmax)};
}

// Copies n_rows whole rows out of a row-major buffer. Row and count are in rows and not in
// elements, and row + n_rows must not pass the end of v.
std::vector<float> slice(const std::vector<float>& v, size_t row, size_t n_rows, size_t width) {
    return std::vector<float>(v.begin() + static_cast<ptrdiff_t>(row * width),
                              v.begin() + static_cast<ptrdiff_t>((row + n_rows) * width));
}

// The embedding is laid out as cosines, then sines, then zero padding up to the requested width.
// With three frequencies and width 8 at delay 0, that is three cos(0) = 1, three sin(0) = 0 and
// two zeros of padding.
TEST(VoxtralRtDecoder, TimeEmbeddingAndArgmaxTieRule) {
    const std::vector<float> inv = {1.0f, 0.5f, 0.25f};
    const auto t0 = vr::time_embedding(0, inv, 8);
    EXPECT_EQ(t0, (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0}));
    // At delay 2 the second frequency, 0.5, gives an angle of 1.0. Its cosine sits at index 1 and
    // its sine three places on, at index 4; width 6 leaves no padding.
    const auto t2 = vr::time_embedding(2, inv, 6);
    EXPECT_FLOAT_EQ(t2[1], static_cast<float>(std::cos(1.0)));
    EXPECT_FLOAT_EQ(t2[4], static_cast<float>(std::sin(1.0)));
    struct Case {
        std::vector<float> v;
        int32_t want;
    };
    // The last of equal maxima wins: {-1, 4, 4, 2} gives index 2 and not 1, and four equal values
    // give 3. The single value and the descending pair check that index 0 is still reachable.
    const Case cases[] = {{{1, 3, 3}, 2}, {{5}, 0}, {{2, 1}, 0}, {{0, 0, 0, 0}, 3}, {{-1, 4, 4, 2}, 2}};
    for (const Case& c : cases) EXPECT_EQ(orvel::lm_run::argmax_last(c.v.data(), static_cast<int64_t>(c.v.size())), c.want);
}

TEST(VoxtralRtDecoder, AdaScalesOncePerDelayAndClearedByAFailure) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    Session& s = l.s();
    ASSERT_EQ(vr::compute_ada_scales(s, l.m(), 6), ORVEL_STATUS_OK);
    ASSERT_NE(s.ada_scales, nullptr);
    EXPECT_EQ(s.ada_scales->ne[0], l.hp().dec_hidden);
    EXPECT_EQ(s.ada_scales->ne[1], l.hp().dec_n_layers);
    EXPECT_STREQ(ggml_get_name(s.ada_scales), "ada.scale_all");
    // The buffer handle stands for the computation: an unchanged handle after the second call with
    // delay 6 means that the call returned the scales it already had.
    const ggml_backend_buffer_t first = s.ada_buf;
    const auto six = read_back(s.ada_scales);
    ASSERT_EQ(vr::compute_ada_scales(s, l.m(), 6), ORVEL_STATUS_OK);
    EXPECT_EQ(s.ada_buf, first) << "the same delay is not computed again";
    // Delay 0 is a real delay with scales of its own, which must differ visibly from those of
    // delay 6. Going back to 6 must then reproduce the first values exactly, with no tolerance.
    ASSERT_EQ(vr::compute_ada_scales(s, l.m(), 0), ORVEL_STATUS_OK);
    EXPECT_EQ(s.ada_delay, 0);
    EXPECT_GT(max_abs_diff(read_back(s.ada_scales), six), 1e-3);
    ASSERT_EQ(vr::compute_ada_scales(s, l.m(), 6), ORVEL_STATUS_OK);
    EXPECT_EQ(read_back(s.ada_scales), six);

    // No backend to compute on: the scales are gone, and the next call
    // computes them afresh even for the delay they last had.
    std::vector<ggml_backend_t> saved;
    // Swapping with an empty vector takes the backends away without destroying them, and the
    // second swap returns the same ones. The checks in between are EXPECTs on purpose: an ASSERT
    // would leave the test with the model's list still empty.
    std::swap(saved, l.m().backends.backends);
    s.sched_backends.release();
    EXPECT_EQ(vr::compute_ada_scales(s, l.m(), 9), ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(s.ada_scales, nullptr);
    // -1 marks that no delay is held. 0 could not serve for this, as it is a delay a caller may
    // ask for.
    EXPECT_EQ(s.ada_delay, -1);
    std::swap(saved, l.m().backends.backends);
    ASSERT_EQ(vr::compute_ada_scales(s, l.m(), 6), ORVEL_STATUS_OK);
    EXPECT_EQ(s.ada_delay, 6);
    EXPECT_EQ(read_back(s.ada_scales), six);
}

TEST(VoxtralRtDecoder, PrefillMatchesTorchReference) {
    // The reference comparison reads the graph's values from dump files, so without a dump
    // directory there would be nothing to compare.
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    // geom edits the default geometry in place, so a case states only what it changes. tol is not
    // used here: it travels in the manifest to the Python script, which does the comparison. The
    // F16 case gets a wider one because half-precision weights round.
    struct Case {
        const char* name;
        void (*geom)(VoxtralRtGeometry&);
        int32_t delay;
        bool flash;
        double tol;
    };
    const Case cases[] = {
        {"flash_2layers_delay6", [](VoxtralRtGeometry&) {}, 6, true, 1e-5},
        {"softmax_2layers_delay0", [](VoxtralRtGeometry&) {}, 0, false, 1e-5},
        {"flash_3layers_delay30", [](VoxtralRtGeometry& g) { g.dec_layers = 3; }, 30, true, 1e-5},
        {"softmax_1layer_mha",
         [](VoxtralRtGeometry& g) {
             g.dec_layers = 1;
             g.dec_kv_heads = 4;
         },
         3, false, 1e-5},
        {"f16_flash", [](VoxtralRtGeometry& g) { g.matrix_type = GGML_TYPE_F16; }, 6, true, 3e-3},
    };
    std::string manifest;
    // The Python run comes after the loop and reads the weights and inputs from every case's
    // directory, so each Loaded has to live until then. Holding them by pointer also keeps the
    // reference l valid while the vector grows.
    std::vector<std::unique_ptr<Loaded>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxtralRtGeometry g;
        c.geom(g);
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        open_geometry(l, g);
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const int32_t T = 13, V = l.hp().vocab_size;
        const auto ids = random_ids(T, 5, V);
        const auto audio = random_values(static_cast<size_t>(T) * g.hidden, 6);
        // The npy writer is given floats, so the ids are converted first; whole numbers up to 2^24
        // pass through a float unchanged.
        const std::vector<float> ids_f(ids.begin(), ids.end());
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "ids.npy", ids_f.data(), {T}));
        ASSERT_TRUE(orvel::test::write_npy(l.dir / "audio.npy", audio.data(), {T, g.hidden}));
        // The prefill reads the session's scales, so they must be computed for this case's delay
        // before the graph is built.
        ASSERT_EQ(vr::compute_ada_scales(l.s(), l.m(), c.delay), ORVEL_STATUS_OK);
        // The same prefix goes to the dumps and into the manifest line, which is how the script
        // finds a case's tensors. It holds the case's name, so names in the table must be unique.
        const std::string prefix = std::string("dec.") + c.name + ".";
        ASSERT_FALSE(prefill(l, l.s().kv, ids, audio, c.flash, true, prefix).logits.empty());
        char line[640];
        // Each line gives the weight directory, the dump directory and the prefix, then key=value
        // settings. The attention form is left out, since the reference result must hold for flash
        // and soft-max alike. eps and theta are written as text and have to agree with what the
        // model runs with.
        std::snprintf(line, sizeof line,
                      "%s %s %s n_layers=%d n_heads=%d n_kv_heads=%d head_dim=%d eps=1e-5 theta=1000000 delay=%d "
                      "tol=%g\n",
                      l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), g.dec_layers, g.dec_heads,
                      g.dec_kv_heads, g.dec_head_dim, c.delay, c.tol);
        manifest += line;
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    // One interpreter run covers all cases. The script reports a mismatch through its exit code,
    // and its output becomes the failure message.
    const int rc =
        orvel::test::run_python("models/voxtral_realtime/decoder_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

// A prompt prefilled, then its continuation fed one token at a time, or as
// one verify block, gives the rows of a prefill of all the tokens; flash and
// soft-max attention (two query heads per KV head) agree.
TEST(VoxtralRtDecoder, StepsAndVerifyEqualAnAllRowPrefill) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    ASSERT_EQ(vr::compute_ada_scales(l.s(), l.m(), 6), ORVEL_STATUS_OK);
    // Nine prompt tokens leave six for the continuation, at positions 9 to 14. n_kv = 24 is larger
    // than all 15 tokens, so the steps also run with rows that nothing has filled yet.
    const int32_t P = 9, T = 15, V = l.hp().vocab_size, h = l.hp().dec_hidden, n_kv = 24;
    const auto ids = random_ids(T, 11, V);
    const auto audio = random_values(static_cast<size_t>(T) * h, 12);
    const std::vector<int32_t> head(ids.begin(), ids.begin() + P);
    const auto audio_head = slice(audio, 0, P, static_cast<size_t>(h));
    std::vector<float> flash_rows;
    // The order matters: the flash pass comes first and saves its rows, and the soft-max pass is
    // compared with them.
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        // This run is the yardstick for everything below. Attention is causal, so its row i
        // depends on tokens 0 to i only and must equal what a step at position i yields.
        const Rows all = prefill(l, l.s().kv, ids, audio, flash, true);
        ASSERT_EQ(all.logits.size(), static_cast<size_t>(T) * V);
        if (flash) {
            flash_rows = all.logits;
        } else {
            EXPECT_LT(max_abs_diff(all.logits, flash_rows), 1e-5);
        }

        // A last-row prefill of the nine-token prompt must give row 8 of the long run. It also
        // puts the prompt's keys and values in the cache for the steps that follow.
        const Rows last = prefill(l, l.s().kv, head, audio_head, flash, false);
        EXPECT_LT(max_abs_diff(last.logits, slice(all.logits, P - 1, 1, V)), 1e-5);
        // Each step writes cache row i, which the next one reads, so the steps must run in order
        // and an error in one would show in those after it.
        for (int32_t i = P; i < T; ++i) {
            SCOPED_TRACE(i);
            const Rows r = step(l, l.s().kv, {ids[static_cast<size_t>(i)]}, slice(audio, i, 1, h), i, n_kv, flash);
            const auto want = slice(all.logits, i, 1, V);
            EXPECT_LT(max_abs_diff(r.logits, want), 1e-5);
            // The graph's argmax is compared with the host's over the reference row and not over
            // the step's own logits, so it also has to agree across the two ways of computing
            // them.
            EXPECT_EQ(r.argmax[0], orvel::lm_run::argmax_last(want.data(), V));
        }

        // The verify block starts at position P just as the first step did, so the prompt is
        // prefilled again before it.
        prefill(l, l.s().kv, head, audio_head, flash, false);
        const std::vector<int32_t> rest(ids.begin() + P, ids.end());
        const Rows v = step(l, l.s().kv, rest, slice(audio, P, T - P, h), P, n_kv, flash);
        EXPECT_LT(max_abs_diff(v.logits, slice(all.logits, P, T - P, V)), 1e-5);
        ASSERT_EQ(v.argmax.size(), static_cast<size_t>(T - P));
        // Verify rows count from the start of the block: its row 0 belongs to position 9 and its
        // row 5 to position 14.
        for (int32_t i = P; i < T; ++i) {
            const auto want = slice(all.logits, i, 1, V);
            EXPECT_EQ(v.argmax[static_cast<size_t>(i - P)], orvel::lm_run::argmax_last(want.data(), V)) << i;
        }
    }
}

// Three sequences prefilled and stepped at once against a batched cache
// give each sequence's own logits.
TEST(VoxtralRtDecoder, BatchedGraphsEqualSingleSequences) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const HParams& hp = l.hp();
    ASSERT_EQ(vr::compute_ada_scales(l.s(), l.m(), 6), ORVEL_STATUS_OK);
    const int32_t B = 3, T = 8, V = hp.vocab_size, h = hp.dec_hidden, n_kv = 16;
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> audio;
    std::vector<Rows> singles;
    // Every sequence has T + 1 = 9 tokens: eight for the batched prefill and the ninth for the
    // batched step. One all-row run per sequence supplies the expected logits for both, in rows 7
    // and 8. It uses flash attention because the batched builders accept nothing else.
    for (int b = 0; b < B; ++b) {
        ids.push_back(random_ids(T + 1, 30 + b, V));
        audio.push_back(random_values(static_cast<size_t>(T + 1) * h, 40 + b));
        singles.push_back(prefill(l, l.s().kv, ids[b], audio[b], true, true));
    }
    KvCache kvb;
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(kvb, l.m().backends.primary, n_kv, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, B, GGML_TYPE_F32));
    {
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 32), ORVEL_STATUS_OK);
        LogCapture log;
        const auto g = vr::build_prefill_graph_batched(l.s().compute_ctx, l.m().weights, hp, kvb, l.s().ada_scales,
                                                       T, B, true);
        ASSERT_NE(g.graph, nullptr) << log.joined();
        ggml_backend_sched_t sched = alloc(l, g.graph);
        std::vector<int32_t> all_ids;
        std::vector<float> dense;
        std::vector<int64_t> rows;
        // Tokens and audio of the sequences are laid end to end, and kv_idx repeats 0 to 7 for
        // each, as rows count within a sequence. Positions and the causal mask are given once,
        // since all sequences have the same length.
        for (int b = 0; b < B; ++b) {
            all_ids.insert(all_ids.end(), ids[b].begin(), ids[b].begin() + T);
            dense.insert(dense.end(), audio[b].begin(), audio[b].begin() + static_cast<ptrdiff_t>(T) * h);
            for (int32_t i = 0; i < T; ++i) rows.push_back(i);
        }
        set(g.input_ids, all_ids);
        set(g.audio_dense, dense);
        set(g.positions, iota(T));
        set_f16(g.mask, causal_mask(T));
        set(g.kv_idx, rows);
        set(g.last_idx, std::vector<int32_t>(B, T - 1));
        compute(sched, g.graph);
        const auto logits = read_back(g.logits);
        const auto am = read_ids(g.argmax);
        for (int b = 0; b < B; ++b) {
            // The batched prefill returns one row per sequence, picked by last_idx = 7, so row b
            // of the batch is compared with row 7 of that sequence's own run.
            const auto want = slice(singles[b].logits, T - 1, 1, V);
            EXPECT_LT(max_abs_diff(slice(logits, b, 1, V), want), 1e-5) << b;
            EXPECT_EQ(am[static_cast<size_t>(b)], orvel::lm_run::argmax_last(want.data(), V)) << b;
        }
    }
    {
        // Resetting the context drops the prefill graph, but the batched cache has its own
        // storage, so the step finds the keys and values just written.
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 32), ORVEL_STATUS_OK);
        LogCapture log;
        const auto g =
            vr::build_step_graph_batched(l.s().compute_ctx, l.m().weights, hp, kvb, l.s().ada_scales, n_kv, B, true);
        ASSERT_NE(g.graph, nullptr) << log.joined();
        ggml_backend_sched_t sched = alloc(l, g.graph);
        std::vector<int32_t> tok;
        std::vector<float> a, mask;
        for (int b = 0; b < B; ++b) {
            tok.push_back(ids[b][T]);
            const auto row = slice(audio[b], T, 1, h);
            a.insert(a.end(), row.begin(), row.end());
            // The batched step takes a mask row per sequence, unlike the prefill with its one
            // shared mask. Position 8 opens keys 0 to 8 of 16, and the row is the same for each
            // because all sequences stand at the same position.
            const auto m = step_mask(n_kv, {T});
            mask.insert(mask.end(), m.begin(), m.end());
        }
        set(g.input_ids, tok);
        set(g.audio_in, a);
        set(g.position, std::vector<int32_t>(B, T));
        set(g.kv_idx, std::vector<int64_t>(B, T));
        set_f16(g.mask, mask);
        compute(sched, g.graph);
        const auto logits = read_back(g.logits);
        const auto am = read_ids(g.argmax);
        for (int b = 0; b < B; ++b) {
            const auto want = slice(singles[b].logits, T, 1, V);
            EXPECT_LT(max_abs_diff(slice(logits, b, 1, V), want), 1e-5) << b;
            EXPECT_EQ(am[static_cast<size_t>(b)], orvel::lm_run::argmax_last(want.data(), V)) << b;
        }
    }
    // The test made this cache itself, outside the session, so it has to free it.
    kvb.free();
}

TEST(VoxtralRtDecoder, NamedBlockOutputs) {
    struct Case {
        int32_t layers;
        std::vector<std::string> names;
        bool has_last;
    };
    // The middle tap is block layers / 2: 13 of 26, 1 of 2, 0 of 1. block_last is set only where
    // the final block is not already the middle one, so the two shallow decoders have none.
    const Case cases[] = {
        {26, {"dec.block.0.out", "dec.block.13.out", "dec.block.25.out"}, true},
        {2, {"dec.block.0.out", "dec.block.1.out"}, false},
        {1, {"dec.block.0.out"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layers);
        VoxtralRtGeometry g;
        g.dec_layers = c.layers;
        Loaded l;
        open_geometry(l, g);
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 64), ORVEL_STATUS_OK);
        // The graph is only built and its names looked up; nothing is allocated or computed. That
        // is why null scales and no input values will do.
        const auto pg = vr::build_prefill_graph(l.s().compute_ctx, l.m().weights, l.hp(), l.s().kv, nullptr, 4, true,
                                                false);
        ASSERT_NE(pg.graph, nullptr);
        for (const std::string& n : c.names) EXPECT_NE(ggml_graph_get_tensor(pg.graph, n.c_str()), nullptr) << n;
        EXPECT_STREQ(ggml_get_name(pg.block_first), "dec.block.0.out");
        // With a single layer the first and the middle tap are the same block, so the only name in
        // the list is expected for both.
        EXPECT_STREQ(ggml_get_name(pg.block_mid), c.names[c.names.size() > 1 ? 1 : 0].c_str());
        EXPECT_EQ(pg.block_last != nullptr, c.has_last);
        if (c.has_last) {
            EXPECT_STREQ(ggml_get_name(pg.block_last), c.names.back().c_str());
        }
        EXPECT_NE(ggml_graph_get_tensor(pg.graph, "dec.logits_raw"), nullptr);
        EXPECT_EQ(pg.logits->ne[0], l.hp().vocab_size);
    }
}

TEST(VoxtralRtDecoder, RefusedBuilds) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const HParams& hp = l.hp();
    // Both caches hold 32 rows, the batched one for two sequences. The numbers in the table are
    // chosen against these sizes.
    KvCache small, batched;
    ASSERT_TRUE(orvel::causal_lm::kv_init(small, l.m().backends.primary, 32, hp.dec_n_kv_heads, hp.dec_head_dim,
                                          hp.dec_n_layers, GGML_TYPE_F16));
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(batched, l.m().backends.primary, 32, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, 2, GGML_TYPE_F16));
    // Each entry pairs the expected log text with a build that must return no graph. T = 40 and
    // max_n_kv = 33 exceed the 32 rows, and n_batch = 3 does not match the cache's two. The
    // batched builds with 8 tokens or 16 rows for two sequences fit, so there it is flash = false
    // that is refused.
    const std::vector<std::pair<std::string, std::function<bool(ggml_context*)>>> builds = {
        {"voxtral_realtime prefill: invalid arg (T=40)",
         [&](ggml_context* c) {
             return vr::build_prefill_graph(c, l.m().weights, hp, small, nullptr, 40, true, false).graph != nullptr;
         }},
        {"voxtral_realtime prefill: invalid arg (T=0)",
         [&](ggml_context* c) {
             return vr::build_prefill_graph(c, l.m().weights, hp, small, nullptr, 0, true, false).graph != nullptr;
         }},
        {"voxtral_realtime prefill: invalid arg (T=4)",
         [&](ggml_context* c) {
             return vr::build_prefill_graph(c, l.m().weights, hp, KvCache{}, nullptr, 4, true, false).graph != nullptr;
         }},
        {"voxtral_realtime step: invalid arg (max_n_kv=33)",
         [&](ggml_context* c) {
             return vr::build_step_graph(c, l.m().weights, hp, small, nullptr, 33, true).graph != nullptr;
         }},
        {"voxtral_realtime verify: invalid arg (T_verify=4 max_n_kv=33)",
         [&](ggml_context* c) {
             return vr::build_verify_graph(c, l.m().weights, hp, small, nullptr, 4, 33, true).graph != nullptr;
         }},
        {"voxtral_realtime prefill(batched): invalid arg (T_prompt=8, n_batch=2)",
         [&](ggml_context* c) {
             return vr::build_prefill_graph_batched(c, l.m().weights, hp, batched, nullptr, 8, 2, false).graph !=
                    nullptr;
         }},
        {"voxtral_realtime prefill(batched): invalid arg (T_prompt=8, n_batch=3)",
         [&](ggml_context* c) {
             return vr::build_prefill_graph_batched(c, l.m().weights, hp, batched, nullptr, 8, 3, true).graph !=
                    nullptr;
         }},
        {"voxtral_realtime step(batched): invalid arg (max_n_kv=16, n_batch=2)",
         [&](ggml_context* c) {
             return vr::build_step_graph_batched(c, l.m().weights, hp, batched, nullptr, 16, 2, false).graph !=
                    nullptr;
         }},
        {"voxtral_realtime step(batched): invalid arg (max_n_kv=40, n_batch=2)",
         [&](ggml_context* c) {
             return vr::build_step_graph_batched(c, l.m().weights, hp, batched, nullptr, 40, 2, true).graph !=
                    nullptr;
         }},
    };
    for (const auto& [msg, build] : builds) {
        SCOPED_TRACE(msg);
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 16), ORVEL_STATUS_OK);
        // A new capture for each entry keeps an earlier refusal's message from satisfying this
        // one's check.
        LogCapture log;
        EXPECT_FALSE(build(l.s().compute_ctx));
        EXPECT_TRUE(log.contains(msg)) << log.joined();
    }
    small.free();
    batched.free();
}

// The deepest decoder the hyper-parameters admit fits every graph's node
// budget (ggml aborts on a full graph).
TEST(VoxtralRtDecoder, DeepestDecoderFitsTheGraphs) {
    VoxtralRtGeometry g;
    // Node counts grow with the layers, so the largest depth is the case that decides whether the
    // fixed budgets are enough.
    g.dec_layers = static_cast<int32_t>(vr::kMaxDecoderLayers);
    Loaded l;
    open_geometry(l, g);
    const HParams& hp = l.hp();
    ASSERT_EQ(vr::compute_ada_scales(l.s(), l.m(), 6), ORVEL_STATUS_OK);
    KvCache kvb;
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(kvb, l.m().backends.primary, 64, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, 2, GGML_TYPE_F16));
    ggml_tensor* ada = l.s().ada_scales;
    // An ASSERT inside a lambda returns from the lambda only, so after a failed build the
    // remaining graphs are still checked. The comparison is strict: a graph that uses its budget
    // to the last node fails.
    const auto fits = [&](ggml_cgraph* gf, size_t budget) {
        ASSERT_NE(gf, nullptr);
        EXPECT_LT(ggml_graph_n_nodes(gf), static_cast<int>(budget));
    };
    for (bool flash : {true, false}) {
        // The context gets the size computed from the node budget, as for streaming, so a build
        // that succeeds shows that its tensors fit in that memory too.
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), vr::stream_ctx_mib(vr::kPrefillNodes)), ORVEL_STATUS_OK);
        fits(vr::build_prefill_graph(l.s().compute_ctx, l.m().weights, hp, l.s().kv, ada, 40, flash, true).graph,
             vr::kPrefillNodes);
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), vr::stream_ctx_mib(vr::kStepNodes)), ORVEL_STATUS_OK);
        fits(vr::build_step_graph(l.s().compute_ctx, l.m().weights, hp, l.s().kv, ada, 64, flash).graph,
             vr::kStepNodes);
        ASSERT_EQ(vr::reset_compute_ctx(l.s(), 64), ORVEL_STATUS_OK);
        // The verify graph has no budget of its own: nine rows at once must stay within the one
        // for a single step.
        fits(vr::build_verify_graph(l.s().compute_ctx, l.m().weights, hp, l.s().kv, ada, 9, 64, flash).graph,
             vr::kStepNodes);
    }
    ASSERT_EQ(vr::reset_compute_ctx(l.s(), 64), ORVEL_STATUS_OK);
    fits(vr::build_prefill_graph_batched(l.s().compute_ctx, l.m().weights, hp, kvb, ada, 40, 2, true).graph,
         vr::kPrefillNodes);
    ASSERT_EQ(vr::reset_compute_ctx(l.s(), 64), ORVEL_STATUS_OK);
    fits(vr::build_step_graph_batched(l.s().compute_ctx, l.m().weights, hp, kvb, ada, 64, 2, true).graph,
         vr::kStepNodes);
    kvb.free();
}

// With a zero output norm every logit is 0: every argmax, in the graphs and
// on the host, picks the last id.
TEST(VoxtralRtDecoder, TiedLogitsGiveTheLastId) {
    // The spec is built by hand here, and not through open_geometry, so that one tensor can be
    // replaced before the model is opened.
    VoxtralRtGeometry g;
    FixtureSpec f = orvel::test::make_voxtral_rt_fixture(g);
    f.set_tensor_values("dec.output_norm.weight", std::vector<float>(static_cast<size_t>(g.hidden), 0.0f));
    Loaded l;
    open_spec(l, f);
    const HParams& hp = l.hp();
    const int32_t V = hp.vocab_size, h = hp.dec_hidden, T = 5;
    ASSERT_EQ(vr::compute_ada_scales(l.s(), l.m(), 6), ORVEL_STATUS_OK);
    // Five tokens are prefilled and three are left over. The step runs at position 5, and the
    // verify block then starts at 5 again, over the row the step wrote, this time with soft-max
    // attention.
    const auto ids = random_ids(T + 3, 3, V);
    const auto audio = random_values(static_cast<size_t>(T + 3) * h, 4);
    const Rows p = prefill(l, l.s().kv, std::vector<int32_t>(ids.begin(), ids.begin() + T),
                           slice(audio, 0, T, h), true, false);
    EXPECT_EQ(orvel::lm_run::argmax_last(p.logits.data(), V), V - 1);
    const Rows s = step(l, l.s().kv, {ids[T]}, slice(audio, T, 1, h), T, 16, true);
    EXPECT_EQ(s.argmax, std::vector<int32_t>{V - 1});
    const Rows v = step(l, l.s().kv, {ids[T], ids[T + 1], ids[T + 2]}, slice(audio, T, 3, h), T, 16, false);
    EXPECT_EQ(v.argmax, std::vector<int32_t>(3, V - 1));

    // No prefill is needed for the batched cache: both sequences step at position 0, where the
    // mask opens key 0 only, the row this very step writes.
    KvCache kvb;
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(kvb, l.m().backends.primary, 16, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, 2, GGML_TYPE_F32));
    ASSERT_EQ(vr::reset_compute_ctx(l.s(), 32), ORVEL_STATUS_OK);
    const auto bs =
        vr::build_step_graph_batched(l.s().compute_ctx, l.m().weights, hp, kvb, l.s().ada_scales, 16, 2, true);
    ASSERT_NE(bs.graph, nullptr);
    ggml_backend_sched_t sched = alloc(l, bs.graph);
    set(bs.input_ids, std::vector<int32_t>{ids[0], ids[1]});
    set(bs.audio_in, slice(audio, 0, 2, h));
    set(bs.position, std::vector<int32_t>{0, 0});
    set(bs.kv_idx, std::vector<int64_t>{0, 0});
    std::vector<float> mask = step_mask(16, {0});
    // The row is copied first because a vector must not be given a range of itself to insert:
    // growing it could invalidate the iterators being read.
    const auto m2 = mask;
    mask.insert(mask.end(), m2.begin(), m2.end());
    set_f16(bs.mask, mask);
    compute(sched, bs.graph);
    EXPECT_EQ(read_ids(bs.argmax), std::vector<int32_t>(2, V - 1));
    kvb.free();
}

} // namespace
