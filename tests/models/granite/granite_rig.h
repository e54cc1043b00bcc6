// Shared pieces of the Granite Speech graph tests: a loaded fixture with its
// session, and the encoder and projector graphs built, filled and computed
// the way a run does, their taps dumped under a prefix when asked.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "granite_fixture.h"
#include "models/granite/encoder.h"
#include "models/granite/model.h"
#include "models/granite/projector.h"
#include "orvel.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace granite_test {

using orvel::granite::GraniteModel;
using orvel::granite::GraniteSession;
using orvel::test::FixtureSpec;
using orvel::test::GraniteGeometry;
using orvel::test::LogCapture;
using orvel::test::TempDir;

struct Loaded : orvel::test::LoadedFixture {
    GraniteModel& gm() { return *static_cast<GraniteModel*>(model); }
    GraniteSession& gs() { return *static_cast<GraniteSession*>(session); }
};

// Writes and loads the spec on the CPU, opens a session and its backends.
inline void load_spec(Loaded& l, const FixtureSpec& spec, int32_t precision = ORVEL_PRECISION_AUTO,
                      int32_t n_ctx = 0) {
    LogCapture log;
    ASSERT_EQ(orvel::test::open_fixture(l, spec, precision, n_ctx, 2, false), ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(orvel::test::open_session(l.model, precision, n_ctx, 2, &l.session), ORVEL_STATUS_OK);
    ASSERT_EQ(l.gs().sched_backends.init(l.gm().backends, "granite"), ORVEL_STATUS_OK);
}

inline std::vector<float> random_rows(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = uni(rng);
    return v;
}

inline std::vector<float> read_back(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

inline void dump_taps(const std::string& prefix, const std::vector<std::pair<std::string, ggml_tensor*>>& taps) {
    if (prefix.empty()) return;
    orvel::debug::push_name_prefix(prefix.c_str());
    for (const auto& [name, t] : taps)
        if (t != nullptr) orvel::debug::dump_tensor(name.c_str(), t);
    orvel::debug::pop_name_prefix();
}

// The encoder over T stacked rows; enc.out's values (empty after a failure).
inline std::vector<float> run_encoder(Loaded& l, const std::vector<float>& rows, int32_t T,
                                      const std::string& prefix = "", orvel::granite::EncoderGraph* record = nullptr) {
    GraniteModel& m = l.gm();
    GraniteSession& s = l.gs();
    const auto& hp = m.hparams;
    EXPECT_EQ(orvel::granite::reset_ctx_g(s, 32), ORVEL_STATUS_OK);
    LogCapture log;
    const auto g = orvel::granite::build_encoder_graph(s.compute_ctx, m.weights, hp, T, s.enc_flash);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    if (record != nullptr) *record = g;
    ggml_backend_sched_t sched = s.sched_backends.sched(16384);
    EXPECT_NE(sched, nullptr);
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    EXPECT_EQ(rows.size(), static_cast<size_t>(ggml_nelements(g.mel_in)));
    ggml_backend_tensor_set(g.mel_in, rows.data(), 0, ggml_nbytes(g.mel_in));
    const auto dist = orvel::granite::precompute_attention_dists(hp.enc_context_size, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(g.attention_dists, dist.data(), 0, ggml_nbytes(g.attention_dists));
    const auto mask = orvel::granite::encoder_block_mask(hp.enc_context_size, g.n_blocks, g.last_block_real);
    ggml_backend_tensor_set(g.last_block_mask, mask.data(), 0, ggml_nbytes(g.last_block_mask));
    if (g.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
        ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, ggml_nbytes(g.zero_pad));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    const int32_t n = hp.enc_n_layers;
    dump_taps(prefix, {{"enc.input_linear.out", g.input_linear_out},
                       {"enc.block.0.out", g.block0_out},
                       {"enc.block." + std::to_string(n / 2) + ".out", g.block_mid_out},
                       {"enc.block." + std::to_string(n - 1) + ".out", g.block_last_out},
                       {"enc.out", g.out}});
    return read_back(g.out);
}

// The projector over T encoder rows; proj.out's values.
inline std::vector<float> run_projector(Loaded& l, const std::vector<float>& enc, int32_t T,
                                        const std::string& prefix = "",
                                        orvel::granite::ProjectorGraph* record = nullptr) {
    GraniteModel& m = l.gm();
    GraniteSession& s = l.gs();
    EXPECT_EQ(orvel::granite::reset_ctx_g(s, 16), ORVEL_STATUS_OK);
    LogCapture log;
    const auto g = orvel::granite::build_projector_graph(s.compute_ctx, m.weights, m.hparams, T);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    if (record != nullptr) *record = g;
    ggml_backend_sched_t sched = s.sched_backends.sched(16384);
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    EXPECT_EQ(enc.size(), static_cast<size_t>(ggml_nelements(g.enc_in)));
    ggml_backend_tensor_set(g.enc_in, enc.data(), 0, ggml_nbytes(g.enc_in));
    if (g.enc_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.enc_pad)), 0.0f);
        ggml_backend_tensor_set(g.enc_pad, zeros.data(), 0, ggml_nbytes(g.enc_pad));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    dump_taps(prefix, {{"proj.qformer.out", g.qformer_out}, {"proj.out", g.proj_out}});
    return read_back(g.out);
}

} // namespace granite_test

#include "layers/lm_run.h"
#include "models/granite/decoder.h"

namespace granite_test {

// A single-sequence cache of `rows` positions in the session's precision.
inline void make_cache(Loaded& l, int32_t rows) {
    const auto& hp = l.gm().hparams;
    const orvel::lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                          orvel::lm_run::cache_type(l.gs().precision)};
    ASSERT_EQ(orvel::lm_run::ensure_cache(l.gs().kv, l.gm().backends.primary, rows, shape, "test"), ORVEL_STATUS_OK);
}

// The prompt pass over ids with n_audio audio rows after n_prefix ids; the
// last row's logits. The cache must exist.
inline std::vector<float> run_prefill(Loaded& l, const std::vector<int32_t>& ids, const std::vector<float>& audio,
                                      int32_t n_prefix, bool flash, const std::string& prefix = "") {
    GraniteModel& m = l.gm();
    GraniteSession& s = l.gs();
    const auto& hp = m.hparams;
    const int32_t T = static_cast<int32_t>(ids.size());
    const int32_t n_audio = static_cast<int32_t>(audio.size() / static_cast<size_t>(hp.dec_hidden));
    EXPECT_EQ(orvel::granite::reset_ctx_g(s, 64), ORVEL_STATUS_OK);
    LogCapture log;
    const auto g = orvel::granite::build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, n_audio, n_prefix,
                                                       T - n_prefix - n_audio, flash);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    ggml_backend_sched_t sched = s.sched_backends.sched(32768);
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio_features, audio.data(), 0, ggml_nbytes(g.audio_features));
    orvel::lm_run::set_prompt_inputs(g.positions, g.attn_mask, T);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    const int32_t L = hp.dec_n_layers;
    dump_taps(prefix, {{"dec.token_emb", g.tok_emb},
                       {"dec.audio_injected", g.injected},
                       {"dec.block.0.out", g.block0_out},
                       {"dec.block." + std::to_string(L / 2) + ".out", g.block_mid_out},
                       {"dec.block." + std::to_string(L - 1) + ".out", g.block_last_out},
                       {"dec.out_before_head", g.out_before_head},
                       {"dec.logits_raw", g.logits}});
    return read_back(g.logits);
}

// One step at `pos` over the cache's first n_kv rows; the logits and, through
// `argmax`, the graph's own pick.
inline std::vector<float> run_step(Loaded& l, int32_t token, int32_t pos, int32_t n_kv, bool flash,
                                   int32_t* argmax = nullptr) {
    GraniteModel& m = l.gm();
    GraniteSession& s = l.gs();
    EXPECT_EQ(orvel::granite::reset_ctx_g(s, 32), ORVEL_STATUS_OK);
    LogCapture log;
    const auto g = orvel::granite::build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, n_kv, flash);
    EXPECT_NE(g.graph, nullptr) << log.joined();
    if (g.graph == nullptr) return {};
    ggml_backend_sched_t sched = s.sched_backends.sched(32768);
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    const int64_t row = pos;
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t j = 0; j <= pos && j < n_kv; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    if (argmax != nullptr) ggml_backend_tensor_get(g.argmax, argmax, 0, sizeof(int32_t));
    return read_back(g.logits);
}

inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

} // namespace granite_test

namespace granite_test {

using orvel::test::speechlike;

inline void zero_tensor(FixtureSpec& f, const std::string& name) {
    f.set_tensor_values(name, std::vector<float>(f.tensor(name).values.size(), 0.0f));
}

// Every decoder layer passes its input through (zero output and down
// projections), so each logit is the fed token's embedding against the head.
inline void identity_layers(FixtureSpec& f, const GraniteGeometry& g) {
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        zero_tensor(f, p + "attn.o.weight");
        zero_tensor(f, p + "ffn.down.weight");
    }
}

inline int32_t vocab_size(const GraniteGeometry& g) {
    return static_cast<int32_t>(orvel::test::granite_fixture_vocab(g.extra_pieces).size());
}

// A decoder that ends at once when the audio rows are more than `share` of
// the prompt and otherwise writes its last piece for ever. Every audio row is
// the unit vector of dimension z (the projector's bias); layer 0 averages
// over every visible row (zero Q and K) and carries that dimension into zs,
// where the last prompt token (`last`, ':' of the plain layout) sits at a
// negative offset. The head reads zs alone: eos has +1 there, the last piece
// -100 (so it follows itself), every other token 0.
inline void switch_decoder(FixtureSpec& f, const GraniteGeometry& g, int32_t last, float share) {
    identity_layers(f, g);
    const int64_t E = g.dec_hidden, V = vocab_size(g), z = E - 1, zs = E - 2;
    const int32_t eos = orvel::test::granite_fixture_piece("<|end_of_text|>");
    zero_tensor(f, "proj.linear.weight");
    std::vector<float> bias(static_cast<size_t>(E), 0.0f);
    bias[static_cast<size_t>(z)] = 1.0f;
    f.set_tensor_values("proj.linear.bias", bias);
    const std::string p = "dec.blocks.0.";
    f.set_tensor_values(p + "norm_attn.weight", std::vector<float>(static_cast<size_t>(E), 1.0f));
    zero_tensor(f, p + "attn.q.weight");
    zero_tensor(f, p + "attn.k.weight");
    std::vector<float> v(f.tensor(p + "attn.v.weight").values.size(), 0.0f);
    v[static_cast<size_t>(z)] = 1.0f; // KV head 0's value 0 reads dimension z
    f.set_tensor_values(p + "attn.v.weight", v);
    const int64_t A = static_cast<int64_t>(g.dec_heads) * g.dec_head_dim;
    std::vector<float> o(static_cast<size_t>(A * E), 0.0f);
    o[static_cast<size_t>(zs * A)] = 1.0f; // query head 0's value 0 goes to zs
    f.set_tensor_values(p + "attn.o.weight", o);
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
    for (int64_t t = 0; t < V; ++t) {
        emb[static_cast<size_t>(t * E + z)] = 0.0f;
        emb[static_cast<size_t>(t * E + zs)] = 0.0f;
    }
    // The audio rows normalise to sqrt(E) at z.
    const float offset = share * g.residual_multiplier * std::sqrt(static_cast<float>(E)) / g.embedding_multiplier;
    emb[static_cast<size_t>(eos * E + zs)] = 1.0f;
    emb[static_cast<size_t>(last * E + zs)] = -offset;
    emb[static_cast<size_t>((V - 1) * E + zs)] = -100.0f;
    f.set_tensor_values("dec.token_embd.weight", emb);
    std::vector<float> gain(static_cast<size_t>(E), 0.0f);
    gain[static_cast<size_t>(zs)] = 1.0f;
    f.set_tensor_values("dec.output_norm.weight", gain);
}

// Identity layers and an embedding whose tied head walks `path`: with the
// output norm's gain +1 / -1 on two dimensions per edge, consecutive tokens
// share those dimensions (inner product 2 s^2 for edge k, s = k + 1) and
// every token's own product is zero, so each token is followed by its
// neighbour on the later, heavier edge. The tokens must be distinct.
inline void chain_decoder(FixtureSpec& f, const GraniteGeometry& g, const std::vector<int32_t>& path) {
    identity_layers(f, g);
    const int64_t E = g.dec_hidden, V = vocab_size(g);
    std::vector<float> emb(static_cast<size_t>(E * V), 0.0f), gain(static_cast<size_t>(E), 0.0f);
    for (size_t k = 0; k + 1 < path.size(); ++k) {
        const int64_t p = static_cast<int64_t>(2 * k), q = p + 1;
        ASSERT_LT(q, E) << "too many edges for the hidden width";
        const float s = static_cast<float>(k + 1);
        const int64_t a = path[k], b = path[k + 1];
        emb[static_cast<size_t>(a * E + p)] = s;
        emb[static_cast<size_t>(a * E + q)] = s;
        emb[static_cast<size_t>(b * E + p)] = s;
        emb[static_cast<size_t>(b * E + q)] = -s;
        gain[static_cast<size_t>(p)] = 1.0f;
        gain[static_cast<size_t>(q)] = -1.0f;
    }
    f.set_tensor_values("dec.token_embd.weight", emb);
    f.set_tensor_values("dec.output_norm.weight", gain);
}

// Identity layers and two equal rows `a` < `b` that dominate every logit:
// ggml's argmax and the host's must both pick b.
inline void tie_decoder(FixtureSpec& f, const GraniteGeometry& g, int32_t a, int32_t b) {
    identity_layers(f, g);
    const int64_t E = g.dec_hidden, V = vocab_size(g);
    std::vector<float> emb(static_cast<size_t>(E * V), 0.0f), gain(static_cast<size_t>(E), 0.0f);
    for (int64_t t = 0; t < V; ++t) {
        emb[static_cast<size_t>(t * E)] = 1.0f;
        emb[static_cast<size_t>(t * E + 1)] = t == a || t == b ? 5.0f : 1.0f;
    }
    gain[0] = gain[1] = 1.0f;
    f.set_tensor_values("dec.token_embd.weight", emb);
    f.set_tensor_values("dec.output_norm.weight", gain);
}

inline orvel_status run_once(orvel_session* s, const std::vector<float>& a, int32_t timestamps = 0,
                             int32_t task = 0, const char* target = nullptr) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.timestamp_kind = timestamps;
    rp.task = task;
    rp.target_language = target;
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
}

// The plain layout's fixed tokens: "USER: " and the instruction with
// "\n ASSISTANT:".
constexpr int32_t k_plain_affix = 6 + 52 + 12;

} // namespace granite_test
