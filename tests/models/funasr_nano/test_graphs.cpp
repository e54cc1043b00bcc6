// The Fun-ASR-Nano graphs: the builders' refusals, the deepest stacks the
// fixed graph capacities admit, and the encoder, adaptor and decoder against
// an independent PyTorch float64 forward pass over the same weights (through
// the tensor dumps).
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
#include "funasr_nano_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "layers/sanm.h"
#include "models/funasr_nano/decoder.h"
#include "models/funasr_nano/encoder.h"
#include "models/funasr_nano/model.h"
#include "support/gguf_writer.h"
#include "support/step_rig.h"
#include "support/test_util.h"

namespace {

namespace fn = orvel::funasr_nano;
using fn::FunAsrNanoHParams;
using fn::FunAsrNanoModel;
using fn::FunAsrNanoSession;
using orvel::test::FixtureSpec;
using orvel::test::FunAsrNanoGeometry;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// A loaded fixture with an F32 session, decoder caches of its own shape and
// the session's scheduler.
struct Rig {
    // Destroyed after the destructor body has run, so the directory holding m.gguf outlives the
    // session and the model.
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    // Holds one sequence, for the single prompt pass and step builders; `batched` has a slot for
    // each of n_batch sequences, and the batched builders refuse a B that differs from it.
    orvel::causal_lm::KvCache cache;
    orvel::causal_lm::KvCache batched;
    // Both caches live in buffers of the model's primary backend, and the session was opened on
    // the model, so the model has to be freed last.
    ~Rig() {
        cache.free();
        batched.free();
        orvel_session_free(session);
        orvel_model_free(model);
    }
    // The downcasts hold only after open_rig has succeeded: until then the handles are null, and
    // hp() and sched() go through them too.
    FunAsrNanoModel& m() { return *static_cast<FunAsrNanoModel*>(model); }
    FunAsrNanoSession& s() { return *static_cast<FunAsrNanoSession*>(session); }
    const FunAsrNanoHParams& hp() { return m().hparams; }
    ggml_backend_sched_t sched() { return fn::session_sched(s(), m(), "test"); }
};

// Returns void because the ASSERT macros need it, so the rig is filled through the reference. A
// failed assertion leaves only this function and marks the test failed.
void open_rig(Rig& r, const FunAsrNanoGeometry& g, ggml_type kv_type = GGML_TYPE_F32, int32_t n_batch = 3) {
    r.spec = orvel::test::make_funasr_nano_fixture(g);
    ASSERT_TRUE(r.spec.write(r.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    // Collects the loader's log so that a failed load prints its reason.
    LogCapture log;
    ASSERT_EQ(orvel_model_load_file((r.dir / "m.gguf").c_str(), &p, &r.model), ORVEL_STATUS_OK) << log.joined();
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    // Full precision keeps the computed values close enough to a float64 reference for tolerances
    // of about 1e-4.
    sp.precision = ORVEL_PRECISION_F32;
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(r.model, &sp, &r.session), ORVEL_STATUS_OK);
    const FunAsrNanoHParams& hp = r.hp();
    // Both caches get 64 positions. The refusal cases depend on that number: 65 is the first
    // length past the cache, and the expected messages spell out n_ctx=64.
    ASSERT_TRUE(orvel::causal_lm::kv_init(r.cache, r.m().backends.primary, 64, hp.n_kv_heads, hp.head_dim,
                                          hp.n_layers, kv_type));
    ASSERT_TRUE(orvel::causal_lm::kv_init_batched(r.batched, r.m().backends.primary, 64, hp.n_kv_heads, hp.head_dim,
                                                  hp.n_layers, n_batch, kv_type));
}

TEST(FunAsrNanoGraphs, FakeTokenLength) {
    // With the flag set the length is divided by 8 and rounded up: 8 gives 1, 9 gives 2, and 100 /
    // 8 = 12.5 gives 13. Without it the length comes back unchanged.
    const std::pair<int, int> lfr[] = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {100, 13}};
    for (const auto& [T, want] : lfr) {
        EXPECT_EQ(fn::compute_fake_token_len(T, true), want) << T;
        EXPECT_EQ(fn::compute_fake_token_len(T, false), T) << T;
    }
}

// The deepest stacks the loader admits fit every graph's fixed node
// capacity and compute context (ggml aborts past them).
TEST(FunAsrNanoGraphs, DeepestStacksFitTheGraphs) {
    // One block is left for the tp stack, so the two encoder stacks together come to
    // kMaxEncoderBlocks.
    FunAsrNanoGeometry g;
    g.n_blocks = static_cast<int32_t>(fn::kMaxEncoderBlocks) - 1;
    g.tp_blocks = 1;
    g.adaptor_blocks = static_cast<int32_t>(fn::kMaxAdaptorBlocks);
    g.dec_layers = static_cast<int32_t>(fn::kMaxDecoderLayers);
    // The number of graph nodes follows from the layers and not from the widths, so tiny widths
    // keep the fixture small without easing the check. They still have to agree with each other:
    // hidden 8 = dec_heads 2 * head_dim 4.
    g.d_model = 8;
    g.d_ff = 8;
    g.hidden = 8;
    g.head_dim = 4;
    g.dec_heads = 2;
    g.dec_kv_heads = 1;
    g.intermediate = 8;
    g.pre_ffn_dim = 8;
    g.block_ffn_dim = 8;
    Rig r;
    open_rig(r, g, GGML_TYPE_F32, 2);
    FunAsrNanoSession& s = r.s();
    const auto& w = r.m().weights;
    const FunAsrNanoHParams& hp = r.hp();
    LogCapture log;
    // Each graph is built in a freshly reset context of its own byte size, so that nothing left by
    // the previous graph takes up its room. Nothing is computed: overrunning the capacity would
    // abort inside the builder, so getting a graph back is the whole check.
    ASSERT_EQ(fn::reset_compute_ctx(s, fn::encoder_ctx_bytes()), ORVEL_STATUS_OK);
    const auto eg = fn::build_encoder_graph(s.compute_ctx, w, hp, 9);
    ASSERT_NE(eg.graph, nullptr) << log.joined();
    ASSERT_EQ(fn::reset_compute_ctx(s, fn::adaptor_ctx_bytes()), ORVEL_STATUS_OK);
    const auto ag = fn::build_adaptor_graph(s.compute_ctx, w, hp, 9);
    ASSERT_NE(ag.graph, nullptr) << log.joined();
    // Flash and soft-max attention are made of different ggml operations, so their node counts
    // differ and each variant has to fit by itself.
    for (bool flash : {false, true}) {
        for (bool last : {false, true}) {
            ASSERT_EQ(fn::reset_compute_ctx(s, fn::prefill_ctx_bytes()), ORVEL_STATUS_OK);
            // The lengths must add up or the builder refuses: prefix 4 + audio 5 + suffix 3 = 12.
            const auto pg = fn::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 12, 5, 4, 3, flash, last);
            ASSERT_NE(pg.graph, nullptr) << log.joined();
        }
        ASSERT_EQ(fn::reset_compute_ctx(s, fn::step_ctx_bytes()), ORVEL_STATUS_OK);
        const auto sg = fn::build_step_graph(s.compute_ctx, w, hp, r.cache, 64, flash);
        ASSERT_NE(sg.graph, nullptr) << log.joined();
    }
    ASSERT_EQ(fn::reset_compute_ctx(s, fn::prefill_ctx_bytes()), ORVEL_STATUS_OK);
    // B = 2 matches the n_batch given to open_rig above, and the flag must be true because the
    // batched builders refuse soft-max.
    const auto pb = fn::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 12, 5, 2, true);
    ASSERT_NE(pb.graph, nullptr) << log.joined();
    ASSERT_EQ(fn::reset_compute_ctx(s, fn::step_ctx_bytes()), ORVEL_STATUS_OK);
    const auto sb = fn::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 2, true);
    ASSERT_NE(sb.graph, nullptr) << log.joined();
}


TEST(FunAsrNanoGraphs, BuildersRefuseWithTheirMessage) {
    Rig r;
    // The default n_batch of 3 applies here, which is why the batched cases that should build pass
    // B = 3.
    open_rig(r, FunAsrNanoGeometry{});
    FunAsrNanoSession& s = r.s();
    const auto& w = r.m().weights;
    const FunAsrNanoHParams& hp = r.hp();
    // Never initialized, for the cases that expect the missing cache to be noticed.
    orvel::causal_lm::KvCache none;
    struct Case {
        const char* what;
        // Building is deferred so that it happens after the loop has reset the context. The
        // lambdas capture by reference and read s.compute_ctx when called, so they see the context
        // as it is after that reset.
        std::function<ggml_cgraph*()> build;
        const char* msg; // null: the graph is built
    };
    // The prompt pass takes T_prompt, T_audio, prefix_len and suffix_len in that order. Most
    // refusals are set up so that only one check can cause them: the negative audio case still
    // adds up, 3 - 1 + 3 = 5, and so does the one past the cache, 3 + 60 + 2 = 65.
    const Case cases[] = {
        {"prefill adds up", [&] { return fn::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 10, 5, 3, 2, true, true).graph; }, nullptr},
        {"prefill 3 + 5 + 2 != 11", [&] { return fn::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 11, 5, 3, 2, true, true).graph; },
         "funasr_nano decoder: prefix_len(3) + T_audio(5) + suffix_len(2) != T_prompt(11)"},
        {"prefill negative audio", [&] { return fn::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 5, -1, 3, 3, true, true).graph; },
         "funasr_nano decoder: invalid arg (T_prompt=5, T_audio=-1)"},
        {"prefill empty prompt", [&] { return fn::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 0, 0, 0, 0, true, true).graph; },
         "funasr_nano decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {"prefill without cache", [&] { return fn::build_prefill_graph(s.compute_ctx, w, hp, none, 10, 5, 3, 2, true, true).graph; },
         "funasr_nano decoder: kv_cache not initialized"},
        {"prompt past the cache", [&] { return fn::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 65, 60, 3, 2, false, false).graph; },
         "funasr_nano decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {"step window 0", [&] { return fn::build_step_graph(s.compute_ctx, w, hp, r.cache, 0, true).graph; },
         "funasr_nano step: invalid arg (max_n_kv=0)"},
        {"step without cache", [&] { return fn::build_step_graph(s.compute_ctx, w, hp, none, 8, true).graph; },
         "funasr_nano step: kv_cache not initialized"},
        {"step past the cache", [&] { return fn::build_step_graph(s.compute_ctx, w, hp, r.cache, 65, true).graph; },
         "funasr_nano step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"batched prefill builds", [&] { return fn::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 3, true).graph; }, nullptr},
        {"batched prefill soft-max", [&] { return fn::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 3, false).graph; },
         "funasr_nano prefill(batched): invalid arg"},
        {"batched prefill B != cache", [&] { return fn::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 20, 5, 2, true).graph; },
         "funasr_nano prefill(batched): invalid arg"},
        {"batched prefill past the cache", [&] { return fn::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, 65, 5, 3, true).graph; },
         "funasr_nano prefill(batched): invalid arg"},
        {"batched prefill single cache", [&] { return fn::build_prefill_graph_batched(s.compute_ctx, w, hp, r.cache, 20, 5, 1, false).graph; },
         "funasr_nano prefill(batched): invalid arg"},
        {"batched step builds", [&] { return fn::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 3, true).graph; }, nullptr},
        {"batched step soft-max", [&] { return fn::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 3, false).graph; },
         "funasr_nano step(batched): invalid arg"},
        {"batched step B != cache", [&] { return fn::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 64, 4, true).graph; },
         "funasr_nano step(batched): invalid arg"},
        {"batched step past the cache", [&] { return fn::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, 65, 3, true).graph; },
         "funasr_nano step(batched): invalid arg"},
        {"encoder T 0", [&] { return fn::build_encoder_graph(s.compute_ctx, w, hp, 0).graph; },
         "funasr_nano encoder: invalid arg"},
        {"adaptor T 0", [&] { return fn::build_adaptor_graph(s.compute_ctx, w, hp, 0).graph; },
         "funasr_nano adaptor: invalid arg (T_in=0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(fn::reset_compute_ctx(s, fn::prefill_ctx_bytes()), ORVEL_STATUS_OK);
        // A new capture for each case, so that a message logged by an earlier case cannot satisfy
        // this one.
        LogCapture log;
        ggml_cgraph* g = c.build();
        if (c.msg == nullptr) {
            EXPECT_NE(g, nullptr) << log.joined();
        } else {
            // A refusal has two halves: no graph is returned, and the log names the reason with
            // the offending numbers.
            EXPECT_EQ(g, nullptr);
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
    }
    // Without audio the prompt pass has no audio input.
    ASSERT_EQ(fn::reset_compute_ctx(s, fn::prefill_ctx_bytes()), ORVEL_STATUS_OK);
    // All six tokens are prefix, so 6 + 0 + 0 = 6 passes the length check.
    const auto pg = fn::build_prefill_graph(s.compute_ctx, w, hp, r.cache, 6, 0, 6, 0, true, true);
    ASSERT_NE(pg.graph, nullptr);
    EXPECT_EQ(pg.audio_in, nullptr);
    // A null handle alone would not show that the tensor is missing from the graph, so it is
    // looked up by name as well.
    EXPECT_EQ(ggml_graph_get_tensor(pg.graph, "dec.audio_in"), nullptr);
}

// A fixed seed repeats the values within one build. normal_distribution may give other values with
// another standard library, so nothing may rely on particular numbers.
std::vector<float> randn(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The prefix keeps equal tensor names of different cases apart in the one dump directory. Call it
// after the graph has been computed and before the context or the scheduler is reset, while the
// tensors still hold their data. Null taps are skipped.
void dump_all(const std::string& prefix, const std::vector<std::pair<const char*, ggml_tensor*>>& taps) {
    orvel::debug::push_name_prefix(prefix.c_str());
    for (const auto& [name, t] : taps)
        if (t != nullptr) orvel::debug::dump_tensor(name, t);
    // Must balance the push above, or the prefixes of later cases would pile up.
    orvel::debug::pop_name_prefix();
}

// Encoder over random stacked frames; its dumps under `prefix`, its output returned.
std::vector<float> run_encoder(Rig& r, int T, uint32_t seed, const std::string& prefix) {
    FunAsrNanoSession& s = r.s();
    const FunAsrNanoHParams& hp = r.hp();
    // ASSERT cannot be used in a function that returns a value, so failures are recorded with
    // EXPECT and a null graph is caught by hand below. The caller sees that as an empty vector.
    EXPECT_EQ(fn::reset_compute_ctx(s, fn::encoder_ctx_bytes()), ORVEL_STATUS_OK);
    LogCapture log;
    const auto g = fn::build_encoder_graph(s.compute_ctx, r.m().weights, hp, T);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    ggml_backend_sched_t sched = r.sched();
    // The scheduler is shared by every graph of the session, so the previous graph's allocation is
    // dropped first. Inputs can be set only after the new allocation, since the tensors have no
    // memory before it.
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    // The upload copies as many bytes as the tensor has, so the host vector must hold all T *
    // d_input floats.
    const auto feats = randn(static_cast<size_t>(T) * hp.d_input, seed, 1.0f);
    std::vector<float> pe;
    // The positional encoding is a graph input computed on the host, as deep as the stacked input
    // features and not as d_model.
    orvel::sanm::build_sinusoidal_pe(pe, hp.d_input, T);
    ggml_backend_tensor_set(g.features, feats.data(), 0, ggml_nbytes(g.features));
    ggml_backend_tensor_set(g.pe, pe.data(), 0, ggml_nbytes(g.pe));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    char n0[64], n1[64], n2[64], t0[64], t1[64], t2[64];
    // One of the n_blocks is the separate encoders0 block, so the main stack has n_blocks - 1.
    // With n_blocks = 5 the names use blocks 0, 2 and 3; with 2 all three name block 0. Fewer than
    // two would give the index -1. The indices have to match the blocks the builder taps as first,
    // middle and last.
    const int n = hp.n_blocks - 1, nt = hp.tp_blocks;
    std::snprintf(n0, sizeof n0, "enc.encoders.%d.out", 0);
    std::snprintf(n1, sizeof n1, "enc.encoders.%d.out", n / 2);
    std::snprintf(n2, sizeof n2, "enc.encoders.%d.out", n - 1);
    std::snprintf(t0, sizeof t0, "enc.tp_encoders.%d.out", 0);
    std::snprintf(t1, sizeof t1, "enc.tp_encoders.%d.out", nt / 2);
    std::snprintf(t2, sizeof t2, "enc.tp_encoders.%d.out", nt - 1);
    dump_all(prefix, {{"frontend.in", g.features},
                      {"frontend.fbank.lfr.cmvn.out", g.features_out},
                      {"enc.embed.out", g.embed_out},
                      {"enc.encoders0.0.out", g.encoders0_out},
                      {n0, g.enc_first},
                      {n1, g.enc_mid},
                      {n2, g.enc_last},
                      {"enc.after_norm.out", g.after_norm},
                      {t0, g.tp_first},
                      {t1, g.tp_mid},
                      {t2, g.tp_last},
                      {"enc.tp_norm.out", g.tp_norm}});
    // Copied to the host because the tensor's memory is given up when the next graph is set up.
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
    return out;
}

// Takes its input from host memory, so the adaptor is measured apart from any error of the
// encoder. `enc` must hold T rows of d_model floats, as the whole input tensor is filled from it.
std::vector<float> run_adaptor(Rig& r, const std::vector<float>& enc, int T, const std::string& prefix) {
    FunAsrNanoSession& s = r.s();
    EXPECT_EQ(fn::reset_compute_ctx(s, fn::adaptor_ctx_bytes()), ORVEL_STATUS_OK);
    LogCapture log;
    const auto g = fn::build_adaptor_graph(s.compute_ctx, r.m().weights, r.hp(), T);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    ggml_backend_sched_t sched = r.sched();
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    ggml_backend_tensor_set(g.input, enc.data(), 0, ggml_nbytes(g.input));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    dump_all(prefix, {{"adaptor.enc_in", g.input},
                      {"adaptor.linear1.out", g.linear1_out},
                      {"adaptor.linear2.out", g.linear2_out},
                      {"adaptor.blocks.0.out", g.block0_out},
                      {"adaptor.out", g.output}});
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
    return out;
}

// Host argmax with ggml's rule: of equal maxima the last wins.
int32_t argmax_last(const float* v, int64_t n) {
    // Using >= moves the winner on to a later equal value: {1, 3, 3} gives 2, where > would give 1
    // and disagree with the graph's argmax on a tie.
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (v[i] >= v[best]) best = i;
    return static_cast<int32_t>(best);
}

struct Decoded {
    // With k steps it has k + 1 entries. Entry i is the input of step i at position T + i, and the
    // last one is only picked, never fed.
    std::vector<int32_t> fed;        // the prompt pass's token, then each step's
    std::vector<float> prefill;      // the prompt pass's logits
    // Row i is what the step fed with fed[i] produced.
    std::vector<float> step_logits;  // k rows of vocab
};

// The prompt pass and k greedy steps on one sequence; dumps under `prefix`.
Decoded prefill_and_steps(Rig& r, const std::vector<int32_t>& prompt, int32_t prefix_len,
                          const std::vector<float>& audio, int32_t T_audio, bool flash, bool last_only, int32_t k,
                          const std::string& prefix) {
    // An early return leaves `fed` shorter than k + 1, which is how the callers notice that a
    // graph was refused.
    Decoded d;
    FunAsrNanoSession& s = r.s();
    const auto& w = r.m().weights;
    const FunAsrNanoHParams& hp = r.hp();
    const int32_t T = static_cast<int32_t>(prompt.size()), V = hp.vocab_size;
    ggml_backend_sched_t sched = r.sched();
    EXPECT_EQ(fn::reset_compute_ctx(s, fn::prefill_ctx_bytes()), ORVEL_STATUS_OK);
    LogCapture log;
    // The suffix is whatever the prefix and the audio leave, so the builder's length check holds
    // for any prompt long enough to contain both.
    const auto pg = fn::build_prefill_graph(s.compute_ctx, w, hp, r.cache, T, T_audio, prefix_len,
                                            T - prefix_len - T_audio, flash, last_only);
    EXPECT_NE(pg.graph, nullptr) << log.joined();
    if (pg.graph == nullptr) return d;
    // The rig's cache is used again by run after run, so rows of an earlier prompt are wiped here.
    // It must not be cleared again before the steps, which read the keys and values this pass
    // stores.
    ggml_backend_buffer_clear(r.cache.buffer, 0);
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, pg.graph));
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
    // Without audio the graph has no such input and `audio` is empty.
    if (pg.audio_in != nullptr) ggml_backend_tensor_set(pg.audio_in, audio.data(), 0, ggml_nbytes(pg.audio_in));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, ggml_nbytes(pg.positions));
    orvel::test::upload_f16_causal(pg.attn_mask, T);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, pg.graph), GGML_STATUS_SUCCESS);
    char last[64];
    std::snprintf(last, sizeof last, "dec.block.%d.out", hp.n_layers - 1);
    dump_all(prefix, {{"dec.token_emb", pg.tok_emb},
                      {"dec.inputs_embeds.with_audio", pg.with_audio},
                      {"dec.block.0.out", pg.block0_out},
                      {last, pg.block_last_out},
                      {"dec.out_before_head", pg.out_before_head},
                      {"dec.logits_raw.prefill", pg.logits}});
    // One row of V floats receives the whole tensor below, so this relies on the graph's logits
    // being a single row whether or not last_only is set.
    d.prefill.resize(static_cast<size_t>(V));
    ggml_backend_tensor_get(pg.logits, d.prefill.data(), 0, ggml_nbytes(pg.logits));
    d.fed.push_back(argmax_last(d.prefill.data(), V));
    if (k == 0) return d;

    // The reset gives up the prompt graph, whose logits have been copied out by now. The keys and
    // values survive because they live in the cache's own buffer.
    EXPECT_EQ(fn::reset_compute_ctx(s, fn::step_ctx_bytes()), ORVEL_STATUS_OK);
    // The window spans the whole cache, so a single graph, allocated once, serves every step and
    // the mask alone decides which rows are visible. T + k must not exceed it.
    const int32_t n_kv = r.cache.n_ctx;
    const auto sg = fn::build_step_graph(s.compute_ctx, w, hp, r.cache, n_kv, flash);
    EXPECT_NE(sg.graph, nullptr) << log.joined();
    if (sg.graph == nullptr) return d;
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, sg.graph));
    // Starts fully closed. Each step opens the rows up to its own, and none has to be closed again
    // because the position only grows.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::vector<float> logits(static_cast<size_t>(V));
    for (int32_t i = 0; i < k; ++i) {
        const int32_t p = T + i, tok = d.fed.back();
        const int64_t row = p;
        // The bound includes p, as a token also attends to itself. After a prompt of 12 the first
        // step has p = 12 and opens the 13 rows 0 to 12; the next one opens row 13 too.
        for (int32_t j = 0; j <= p; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(sg.input_id, &tok, 0, sizeof tok);
        ggml_backend_tensor_set(sg.position, &p, 0, sizeof p);
        // The same number as the position, but this input is 64 bits wide, hence the separate
        // variable.
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, ggml_nbytes(sg.mask));
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, sg.graph), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(sg.logits, logits.data(), 0, ggml_nbytes(sg.logits));
        d.step_logits.insert(d.step_logits.end(), logits.begin(), logits.end());
        int32_t next = -1;
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
        // Checks the graph's own pick against the host rule on the very logits it was taken from,
        // ties included.
        EXPECT_EQ(next, argmax_last(logits.data(), V));
        d.fed.push_back(next);
    }
    return d;
}

// A chat-like prompt: `pre` text ids, n placeholder zeros, `post` text ids.
std::vector<int32_t> prompt_of(int32_t pre, int32_t n, int32_t post, uint32_t seed) {
    std::mt19937 rng(seed);
    // Both ends are included, so the fixture's vocabulary needs at least 262 entries.
    std::uniform_int_distribution<int32_t> id(0, 261);
    std::vector<int32_t> p;
    for (int32_t i = 0; i < pre; ++i) p.push_back(id(rng));
    // Zero is itself a valid id, so the token lookup works on the placeholders too. No random
    // number is drawn for them, so the text ids of a given seed stay the same whatever n is.
    p.insert(p.end(), static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < post; ++i) p.push_back(id(rng));
    return p;
}

TEST(FunAsrNanoGraphs, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    // One line per case: the kind of graph, the fixture's directory, the dump directory, the dump
    // prefix, then the geometry and the tolerance as key=value pairs. The script reads them all in
    // one run at the end.
    std::string manifest;
    // Every fixture directory has to exist until the script has run, so the rigs live to the end
    // of the test. They are held by pointer so that a growing vector never copies a Rig, whose
    // destructor frees raw handles.
    std::vector<std::unique_ptr<Rig>> keep;
    // Reused for every manifest line; it must have room for two paths as well as the geometry,
    // since snprintf cuts off what does not fit.
    char line[768];

    // Encoder: block counts, frame counts, FSMN kernel type.
    struct EncCase {
        const char* name;
        int32_t n_blocks, tp_blocks, T;
        ggml_type fsmn;
        double tol;
    };
    // Two blocks are the fewest that leave one in the main stack, and T = 1 tries a single frame
    // with nothing on either side.
    const EncCase enc_cases[] = {
        {"enc_2_T25", 2, 1, 25, GGML_TYPE_F32, 1e-4},
        {"enc_5_T1_f16", 5, 3, 1, GGML_TYPE_F16, 1e-4},
        {"enc_5_T9_f16", 5, 3, 9, GGML_TYPE_F16, 1e-4},
    };
    for (const EncCase& c : enc_cases) {
        SCOPED_TRACE(c.name);
        FunAsrNanoGeometry g;
        g.n_blocks = c.n_blocks;
        g.tp_blocks = c.tp_blocks;
        g.fsmn_type = c.fsmn;
        keep.push_back(std::make_unique<Rig>());
        Rig& r = *keep.back();
        open_rig(r, g);
        // Must follow open_rig, which fills the spec. The weights go next to the model file, so
        // the reference works on the same values without reading GGUF.
        ASSERT_TRUE(r.spec.write_npy(r.dir.path()));
        const std::string prefix = std::string(c.name) + ".";
        ASSERT_FALSE(run_encoder(r, c.T, 7, prefix).empty());
        std::snprintf(line, sizeof line, "encoder %s %s %s n_blocks=%d tp_blocks=%d d_model=%d n_heads=%d kernel=%d tol=%g\n",
                      r.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), c.n_blocks, c.tp_blocks, g.d_model,
                      g.n_heads, g.kernel, c.tol);
        manifest += line;
    }

    // Adaptor: block counts, the file's eps, F16 weights.
    struct AdCase {
        const char* name;
        int32_t blocks, T;
        float eps;
        ggml_type matrix;
        double tol;
    };
    // An eps of 0.5 is large enough to change the normalized values visibly, so a builder using a
    // small constant instead would miss the tolerance. The F16 case gets a wider one, as its
    // weights are rounded to half precision.
    const AdCase ad_cases[] = {
        {"ad_0_T5", 0, 5, 1e-5f, GGML_TYPE_F32, 1e-4},
        {"ad_2_T9_eps_f16", 2, 9, 0.5f, GGML_TYPE_F16, 2e-3},
        {"ad_2_T1", 2, 1, 1e-5f, GGML_TYPE_F32, 1e-4},
    };
    for (const AdCase& c : ad_cases) {
        SCOPED_TRACE(c.name);
        FunAsrNanoGeometry g;
        g.adaptor_blocks = c.blocks;
        g.adaptor_eps = c.eps;
        g.matrix_type = c.matrix;
        keep.push_back(std::make_unique<Rig>());
        Rig& r = *keep.back();
        open_rig(r, g);
        ASSERT_TRUE(r.spec.write_npy(r.dir.path()));
        const std::string prefix = std::string(c.name) + ".";
        const auto enc = randn(static_cast<size_t>(c.T) * g.d_model, 11, 1.0f);
        ASSERT_FALSE(run_adaptor(r, enc, c.T, prefix).empty());
        // The head size is not a field of its own but follows from the adaptor's width, hidden /
        // adaptor_heads.
        std::snprintf(line, sizeof line, "adaptor %s %s %s n_blocks=%d n_heads=%d d_head=%d eps=%g tol=%g\n",
                      r.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), c.blocks, g.adaptor_heads,
                      g.hidden / g.adaptor_heads, c.eps, c.tol);
        manifest += line;
    }

    // Decoder: G = 2 query heads per KV head, two cache types, audio rows or
    // none, soft-max or flash, all rows or the last one, then k steps.
    struct DecCase {
        const char* name;
        int32_t layers;
        ggml_type kv;
        double tol;
    };
    // The F16 cache rounds the stored keys and values, so its tolerance is 3e-3 against 5e-5 for
    // F32.
    const DecCase dec_cases[] = {
        {"dec_2l_f32", 2, GGML_TYPE_F32, 5e-5},
        {"dec_1l_f16", 1, GGML_TYPE_F16, 3e-3},
    };
    constexpr int32_t kSteps = 4;
    for (const DecCase& c : dec_cases) {
        SCOPED_TRACE(c.name);
        FunAsrNanoGeometry g;
        g.dec_layers = c.layers;
        g.weight_scale = 0.5f;
        g.rope_theta = 500.0f;
        keep.push_back(std::make_unique<Rig>());
        Rig& r = *keep.back();
        open_rig(r, g, c.kv);
        ASSERT_TRUE(r.spec.write_npy(r.dir.path()));
        const FunAsrNanoHParams& hp = r.hp();
        // The prompts have 4 + 0 + 3 = 7 and 4 + 5 + 3 = 12 tokens with the same text ids. With
        // both attention kinds and both last_only settings that makes eight runs per case.
        for (int32_t T_audio : {0, 5}) {
            const auto prompt = prompt_of(4, T_audio, 3, 5);
            const auto audio = randn(static_cast<size_t>(T_audio) * hp.hidden_size, 99, 1.0f);
            for (bool flash : {false, true}) {
                for (bool last_only : {false, true}) {
                    // Unique to each run, for example "dec_2l_f32.a5.flash.last.", as it names
                    // both the dumps and the files written below.
                    const std::string prefix = std::string(c.name) + ".a" + std::to_string(T_audio) +
                                               (flash ? ".flash" : ".softmax") + (last_only ? ".last." : ".all.");
                    // The ids are stored as floats, which hold whole numbers exactly up to 2^24,
                    // far beyond any id here.
                    std::vector<float> ids(prompt.begin(), prompt.end());
                    ASSERT_TRUE(orvel::test::write_npy(r.dir / (prefix + "ids.npy"), ids.data(),
                                                       {static_cast<int64_t>(ids.size())}));
                    if (T_audio > 0) {
                        ASSERT_TRUE(orvel::test::write_npy(r.dir / (prefix + "audio.npy"), audio.data(),
                                                           {T_audio, hp.hidden_size}));
                    }
                    const Decoded d = prefill_and_steps(r, prompt, 4, audio, T_audio, flash, last_only, kSteps, prefix);
                    // The prompt pass's token plus four steps. Checked before writing, because the
                    // array shapes below assume that every step ran.
                    ASSERT_EQ(d.fed.size(), static_cast<size_t>(kSteps + 1));
                    // Saved so that the reference can be given the same tokens instead of choosing
                    // its own, where one near tie would send the two down different paths.
                    std::vector<float> fed(d.fed.begin(), d.fed.end());
                    ASSERT_TRUE(orvel::test::write_npy(r.dir / (prefix + "fed.npy"), fed.data(),
                                                       {static_cast<int64_t>(fed.size())}));
                    ASSERT_TRUE(orvel::test::write_npy(r.dir / (prefix + "step_logits.npy"), d.step_logits.data(),
                                                       {kSteps, hp.vocab_size}));
                    // Unlike the encoder and adaptor lines, this one takes its geometry from the
                    // loaded hyperparameters.
                    std::snprintf(line, sizeof line,
                                  "decoder %s %s %s n_layers=%d n_heads=%d n_kv_heads=%d head_dim=%d eps=%g theta=%g "
                                  "prefix=4 n_audio=%d last_only=%d steps=%d tol=%g\n",
                                  r.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), hp.n_layers,
                                  hp.dec_n_heads, hp.n_kv_heads, hp.head_dim, hp.rms_norm_eps, hp.rope_theta, T_audio,
                                  last_only ? 1 : 0, kSteps, c.tol);
                    manifest += line;
                }
            }
        }
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    // Runs once for all cases, after the last dump and while `keep` still holds the fixtures. A
    // nonzero exit code fails the test and prints the script's output.
    const int rc = orvel::test::run_python("models/funasr_nano/funasr_nano_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}


// Three prompts of different lengths through the batched prompt pass and
// lock-step batched steps give each sequence what the single builders give it.
TEST(FunAsrNanoGraphs, BatchedEqualsSingle) {
    Rig r;
    FunAsrNanoGeometry g;
    g.weight_scale = 0.5f;
    // The last argument has to equal B below, since the batched builders refuse any other count.
    open_rig(r, g, GGML_TYPE_F32, 3);
    FunAsrNanoSession& s = r.s();
    const auto& w = r.m().weights;
    const FunAsrNanoHParams& hp = r.hp();
    const int32_t H = hp.hidden_size, V = hp.vocab_size, B = 3, kSteps = 4, kPrefix = 4;
    // With the prefix of 4 the prompts have 12, 12 and 13 tokens. The first two are equally long
    // but carry their audio over different spans; the third sets both T_max = 13 and A_max = 7.
    const int32_t n_audio[B] = {5, 2, 7}, n_post[B] = {3, 6, 2};
    std::vector<std::vector<int32_t>> prompts;
    std::vector<std::vector<float>> audio;
    std::vector<Decoded> single;
    for (int32_t b = 0; b < B; ++b) {
        prompts.push_back(prompt_of(kPrefix, n_audio[b], n_post[b], 20 + b));
        audio.push_back(randn(static_cast<size_t>(n_audio[b]) * H, 30 + b, 1.0f));
        // All single runs come first, because each one resets the compute context and the
        // scheduler that the batched graphs use next. Flash attention and last_only are on, as the
        // batched builders take flash only.
        single.push_back(prefill_and_steps(r, prompts[b], kPrefix, audio[b], n_audio[b], true, true, kSteps,
                                           "single" + std::to_string(b) + "."));
        ASSERT_EQ(single.back().fed.size(), static_cast<size_t>(kSteps + 1));
    }
    int32_t T_max = 0, A_max = 0;
    for (int32_t b = 0; b < B; ++b) {
        T_max = std::max<int32_t>(T_max, static_cast<int32_t>(prompts[b].size()));
        A_max = std::max(A_max, n_audio[b]);
    }
    ggml_backend_sched_t sched = r.sched();
    LogCapture log;
    ASSERT_EQ(fn::reset_compute_ctx(s, fn::prefill_ctx_bytes()), ORVEL_STATUS_OK);
    const auto pg = fn::build_prefill_graph_batched(s.compute_ctx, w, hp, r.batched, T_max, A_max, B, true);
    ASSERT_NE(pg.graph, nullptr) << log.joined();
    ggml_backend_buffer_clear(r.batched.buffer, 0);
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, pg.graph));
    const size_t TB = static_cast<size_t>(T_max) * B;
    // Shorter prompts are padded at the end with id 0 up to T_max, so sequence b starts at b *
    // T_max.
    std::vector<int32_t> ids(TB, 0), pos(static_cast<size_t>(T_max)), last(B);
    // The audio is laid out over every prompt position and is zero wherever there is none; `text`
    // is 1 where the token embedding is kept and 0 under an audio row.
    std::vector<float> au(TB * H, 0.0f), text(TB, 1.0f);
    std::vector<int64_t> rows(TB);
    for (int32_t b = 0; b < B; ++b) {
        const size_t base = static_cast<size_t>(b) * T_max;
        for (size_t t = 0; t < prompts[b].size(); ++t) ids[base + t] = prompts[b][t];
        for (int32_t i = 0; i < n_audio[b]; ++i) {
            // For b = 1 the base is 13, so its two audio rows land at 17 and 18.
            text[base + kPrefix + i] = 0.0f;
            std::copy_n(audio[b].begin() + static_cast<std::ptrdiff_t>(i) * H, H,
                        au.begin() + static_cast<std::ptrdiff_t>((base + kPrefix + i) * H));
        }
        // Padding gets cache rows as well: row 12 of the first two sequences is filled from it.
        // That does no harm, because their first step writes row 12 again and the step mask hides
        // all later rows.
        for (int32_t t = 0; t < T_max; ++t) rows[base + t] = t;
        // Points at the last real token, here 11, 11 and 12, so that the logits do not come from
        // padding.
        last[b] = static_cast<int32_t>(prompts[b].size()) - 1;
    }
    // One set of positions serves all sequences, since each starts at 0 and is padded only at its
    // end.
    for (int32_t t = 0; t < T_max; ++t) pos[static_cast<size_t>(t)] = t;
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ggml_nbytes(pg.input_ids));
    ggml_backend_tensor_set(pg.audio_dense, au.data(), 0, ggml_nbytes(pg.audio_dense));
    ggml_backend_tensor_set(pg.keep_mask, text.data(), 0, ggml_nbytes(pg.keep_mask));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, ggml_nbytes(pg.positions));
    // A plain causal mask is enough for all of them: padding comes after the real tokens, which
    // never look ahead.
    orvel::test::upload_f16_causal(pg.mask, T_max);
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, ggml_nbytes(pg.kv_idx));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, ggml_nbytes(pg.last_idx));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, pg.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(static_cast<size_t>(V) * B);
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
    std::vector<int32_t> tok(B);
    ggml_backend_tensor_get(pg.argmax, tok.data(), 0, ggml_nbytes(pg.argmax));
    // Each sequence must pick the same token as its single run, and its logits must agree within
    // 1e-4.
    for (int32_t b = 0; b < B; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(tok[b], single[b].fed[0]);
        for (int32_t v = 0; v < V; ++v)
            ASSERT_NEAR(logits[static_cast<size_t>(b) * V + v], single[b].prefill[static_cast<size_t>(v)], 1e-4f);
    }

    // The first picks and the logits have been copied out, so the prompt graph can go; the keys
    // and values stay in r.batched.
    ASSERT_EQ(fn::reset_compute_ctx(s, fn::step_ctx_bytes()), ORVEL_STATUS_OK);
    const int32_t n_kv = r.batched.n_ctx;
    const auto sg = fn::build_step_graph_batched(s.compute_ctx, w, hp, r.batched, n_kv, B, true);
    ASSERT_NE(sg.graph, nullptr) << log.joined();
    // The view must hand out the graph's own token and argmax tensors and not others.
    const auto io = sg.io();
    EXPECT_EQ(io.tok, sg.input_ids);
    EXPECT_EQ(io.argmax, sg.argmax);
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, sg.graph));
    // One row of n_kv entries per sequence, as they stand at different positions. All of it is
    // rewritten at every step.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * B);
    std::vector<int32_t> spos(B);
    std::vector<int64_t> srow(B);
    for (int32_t k = 0; k < kSteps; ++k) {
        for (int32_t b = 0; b < B; ++b) {
            // The sequences advance in lock step but from their own lengths: 12, 12 and 13 at
            // first, 15, 15 and 16 at the last step.
            const int32_t p = static_cast<int32_t>(prompts[b].size()) + k;
            spos[b] = p;
            srow[b] = p;
            for (int32_t j = 0; j < n_kv; ++j)
                mask[static_cast<size_t>(b) * n_kv + j] = ggml_fp32_to_fp16(j <= p ? 0.0f : -INFINITY);
        }
        // `tok` carries the picks round the loop: the prompt pass fills it first, and each step
        // overwrites it with the tokens for the next.
        ggml_backend_tensor_set(sg.input_ids, tok.data(), 0, ggml_nbytes(sg.input_ids));
        ggml_backend_tensor_set(sg.positions, spos.data(), 0, ggml_nbytes(sg.positions));
        ggml_backend_tensor_set(sg.kv_idx, srow.data(), 0, ggml_nbytes(sg.kv_idx));
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, ggml_nbytes(sg.mask));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, sg.graph), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(sg.logits, logits.data(), 0, ggml_nbytes(sg.logits));
        ggml_backend_tensor_get(sg.argmax, tok.data(), 0, ggml_nbytes(sg.argmax));
        for (int32_t b = 0; b < B; ++b) {
            SCOPED_TRACE(std::to_string(b) + " step " + std::to_string(k));
            // Entry 0 of `fed` came from the prompt pass, so the token picked in step k is entry k
            // + 1, while its logits are row k.
            EXPECT_EQ(tok[b], single[b].fed[static_cast<size_t>(k) + 1]);
            for (int32_t v = 0; v < V; ++v)
                ASSERT_NEAR(logits[static_cast<size_t>(b) * V + v],
                            single[b].step_logits[static_cast<size_t>(k) * V + v], 1e-4f);
        }
    }
}

} // namespace
