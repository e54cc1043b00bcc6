// The Cohere ASR graphs against an independent PyTorch forward pass over the
// same weights (through the dumps; the reference keeps the query bias the
// load folded away), the tied head with and without log-softmax, a decoder
// deeper than the recorded layers, and the convolution forms each backend
// name gets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cohere_fixture.h"
#include "core/debug.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "layers/threads.h"
#include "models/canary/decoder.h"
#include "models/canary/encoder.h"
#include "models/cohere/graphs.h"
#include "models/cohere/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::cohere::CohereKvCache;
using orvel::cohere::CohereModel;
using orvel::cohere::CohereSession;
using orvel::test::CanaryGeometry;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// A loaded fixture model with one session and a scheduler on the CPU backend. The constructor
// records failures with EXPECT and carries on or returns early, so a test must check that sched is
// not null before it uses anything else here.
struct Rig {
    TempDir dir;
    FixtureSpec spec;
    // Rig owns the model and the session and frees both. sched is only borrowed from the session's
    // sched_backends and must not be freed here.
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ggml_backend_sched_t sched = nullptr;

    // mutate runs after the default fixture is made and before it is written, so it can edit
    // single keys or replace the whole spec.
    explicit Rig(const CanaryGeometry& g, const std::function<void(FixtureSpec&)>& mutate = {}) {
        spec = orvel::test::make_cohere_fixture(g);
        if (mutate) mutate(spec);
        EXPECT_TRUE(spec.write(dir / "m.gguf"));
        orvel_model_load_params p;
        orvel_model_load_params_init(&p);
        p.backend = ORVEL_BACKEND_CPU;
        LogCapture log;
        EXPECT_EQ(orvel_model_load_file((dir / "m.gguf").c_str(), &p, &model), ORVEL_STATUS_OK) << log.joined();
        if (model == nullptr) return;
        EXPECT_EQ(orvel_session_init(model, nullptr, &session), ORVEL_STATUS_OK);
        EXPECT_EQ(cs().sched_backends.init(cm().backends, "cohere"), ORVEL_STATUS_OK);
        // Takes the larger of a fixed node count and the count for this model's decoder, so that a
        // very deep decoder does not outgrow the scheduler that the other graphs share.
        sched = cs().sched_backends.sched(std::max(orvel::canary::kSchedGraphNodes,
                                                   orvel::canary::decoder_graph_nodes(hp(), false)));
        EXPECT_NE(sched, nullptr);
        if (sched != nullptr) orvel::configure_sched_n_threads(sched, 2);
    }
    // The session goes before the model it was opened on. Members are destroyed after this body,
    // so dir outlives the model read from it.
    ~Rig() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    // The casts are unchecked. They hold because the fixture loads as a Cohere model, and only
    // after the load and the session init have succeeded.
    CohereModel& cm() { return *static_cast<CohereModel*>(model); }
    CohereSession& cs() { return *static_cast<CohereSession*>(session); }
    const orvel::cohere::CohereHParams& hp() { return cm().hparams; }
    const orvel::cohere::CohereWeights& w() { return cm().weights; }
    ggml_backend_t backend() { return cs().sched_backends.primary(); }
};

// Owns a ggml context for building one graph. It must stay alive as long as the graph or one of
// its tensors is used, also when results are read back after the compute.
struct Ctx {
    ggml_context* ctx = nullptr;
    explicit Ctx(size_t nodes) {
        ggml_init_params ip{};
        ip.mem_size = orvel::canary::graph_ctx_bytes(nodes);
        // The context holds tensor descriptions only. Their data gets memory when compute() has
        // the scheduler allocate the graph.
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

// Runs one graph, in an order that matters. The reset drops the allocation of the graph before it,
// the new graph is then allocated, and only then do its input tensors have memory for the inputs
// callback to fill. A null graph, which is how a builder refuses, gives false.
bool compute(Rig& r, ggml_cgraph* g, const std::function<void()>& inputs) {
    if (g == nullptr) return false;
    ggml_backend_sched_reset(r.sched);
    if (!ggml_backend_sched_alloc_graph(r.sched, g)) return false;
    inputs();
    return ggml_backend_sched_graph_compute(r.sched, g) == GGML_STATUS_SUCCESS;
}

// Uploads a whole tensor. The byte sizes must agree, which catches a wrong element type as well as
// a wrong length: ten int32_t ids need a 40-byte tensor. The ASSERT leaves only this helper, so
// the caller goes on with the input unset, in a test already marked as failed.
template <typename T>
void set(ggml_tensor* t, const std::vector<T>& v) {
    ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}
// For inputs that the graph holds in half precision, such as the step graph's mask. The values are
// converted first, so the size check in set() counts two bytes each.
void set_f16(ggml_tensor* t, const std::vector<float>& v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    set(t, h);
}
// Copies a whole tensor to the host. The length comes from the byte size alone, so T must be the
// tensor's real element type: reading an I32 tensor as float would pass unnoticed and give
// nonsense.
template <typename T>
std::vector<T> get(const ggml_tensor* t) {
    std::vector<T> v(ggml_nbytes(t) / sizeof(T));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Uniform values from -1 to 1. The fixed seed repeats them on each run, so a mismatch with the
// reference can be reproduced.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = uni(rng);
    return v;
}

// Row i belongs to the new token at position n_past + i, which may see the cached positions, the
// new tokens before it and itself. With n_past = 3 and n = 4 the rows are 7 wide: row 0 opens
// columns 0 to 3 and blocks 4 to 6, row 3 opens all 7. The mask is added to the attention scores,
// where -1e9 leaves a weight of zero after the softmax.
std::vector<float> causal_mask(int32_t n_past, int32_t n) {
    const int32_t m = n_past + n;
    std::vector<float> v(static_cast<size_t>(m) * n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < m; ++j) v[static_cast<size_t>(i) * m + j] = j <= n_past + i ? 0.0f : -1e9f;
    return v;
}

// Computes the cross-attention keys and values from the encoder output and stores them in kv. It
// has to run once on a cache before prompt() decodes with it, and T must be the encoder length the
// cache was made for.
bool fill_cross(Rig& r, const CohereKvCache& kv, const std::vector<float>& enc, int32_t T) {
    Ctx c(orvel::canary::cross_kv_graph_nodes(r.hp(), false));
    const auto cg = orvel::cohere::build_cross_kv_graph(c.ctx, r.w(), r.hp(), kv, T);
    return compute(r, cg.graph, [&] { set(cg.enc_in, enc); });
}

// The defaults mark a pass that did not run: ok is false and logits is empty. argmax also stays -1
// when the pass ran without being asked for one.
struct PromptOut {
    bool ok = false;
    int32_t argmax = -1;
    std::vector<float> logits;
};
// Decodes ids in one pass at positions n_past onwards. With n_past > 0, an earlier pass on the
// same cache must have filled the positions before it.
PromptOut prompt(Rig& r, const CohereKvCache& kv, const std::vector<int32_t>& ids, int32_t n_past, int32_t T,
                 bool argmax, const std::function<void(const orvel::cohere::DecoderGraph&)>& after = {}) {
    PromptOut o;
    const int32_t n = static_cast<int32_t>(ids.size());
    Ctx c(orvel::canary::decoder_graph_nodes(r.hp(), false));
    const auto g = orvel::cohere::build_decoder_graph_kv(c.ctx, r.w(), r.hp(), kv, n, n_past, T, argmax, true);
    if (g.graph == nullptr) return o;
    std::vector<int32_t> pos(ids.size());
    // Positions continue after the cached ones: four tokens with n_past = 3 get 3, 4, 5 and 6.
    for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    o.ok = compute(r, g.graph, [&] {
        set(g.token_ids, ids);
        set(g.pos_ids, pos);
        // The mask is an optional input of the graph, and without one there is nothing to upload.
        if (g.causal_mask != nullptr) set(g.causal_mask, causal_mask(n_past, n));
    });
    if (!o.ok) return o;
    if (argmax) o.argmax = get<int32_t>(g.argmax)[0];
    o.logits = get<float>(g.logits);
    // The callback must run before the return: the context that holds the graph's tensors is freed
    // on leaving this function, and the next compute() reuses the scheduler's memory.
    if (after) after(g);
    return o;
}

// Gathers one JSON entry per test case, so that a single Python run can compare them all. An entry
// ties a case's weights directory to the dumps that carry its prefix.
class RefManifest {
public:
    // Each argument is written as a JSON string, numbers too, so three layers become "n_layers":
    // "3". Nothing is escaped, so paths and values must be free of quotes and backslashes.
    void add(const std::string& mode, const std::filesystem::path& weights, const std::string& prefix,
             const std::vector<std::pair<std::string, std::string>>& args) {
        std::string e = "{\"mode\": \"" + mode + "\", \"weights\": \"" + weights.string() + "\", \"dumps\": \"" +
                        orvel::debug::dump_dir() + "\", \"prefix\": \"" + prefix + "\", \"args\": {\"family\": \"cohere\"";
        for (const auto& [k, v] : args) e += ", \"" + k + "\": \"" + v + "\"";
        entries_.push_back(e + "}}");
    }
    // Call this after the last case has written its dumps, since the script reads them from disk.
    // Its exit status is the verdict, and its output is shown when that is not 0.
    void check(const std::filesystem::path& file) const {
        std::string json = "[";
        // The first entry follows a bare newline and later ones a comma, which leaves no trailing
        // comma. An empty list still gives a valid array.
        for (size_t i = 0; i < entries_.size(); ++i) json += (i ? ",\n" : "\n") + entries_[i];
        ASSERT_TRUE(orvel::test::write_file(file, json + "\n]\n"));
        std::string out;
        EXPECT_EQ(orvel::test::run_python("models/canary/canary_ref.py", {file.string()}, &out), 0) << out;
    }

private:
    std::vector<std::string> entries_;
};

TEST(CohereEncoder, MatchesTorchReference) {
    // The comparison works through dump files, so without a dump directory the test fails here
    // rather than pass with nothing compared.
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    struct Case {
        const char* name;
        int32_t layers;
        int32_t dec_d;
        int32_t frames;
    };
    // 64 frames divide evenly by the encoder's subsampling of 8, while 77 leave a remainder of 5.
    // A decoder width of 24 differs from the fixture encoder's 16, and the second case has equal
    // widths, where the projection must still be applied.
    const Case cases[] = {{"enc_1block", 1, 24, 64}, {"enc_3blocks", 3, 16, 77}};
    TempDir refs;
    RefManifest manifest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryGeometry g;
        g.enc_layers = c.layers;
        g.dec_d = c.dec_d;
        // Keeps each head 8 wide, so the width always divides by the head count: 24 gives 3 heads
        // and 16 gives 2.
        g.dec_heads = c.dec_d / 8;
        Rig r(g);
        ASSERT_NE(r.sched, nullptr);
        const auto wdir = refs / c.name;
        std::filesystem::create_directories(wdir);
        // The reference gets the tensors as the spec holds them, not as the loaded model has
        // changed them.
        ASSERT_TRUE(r.spec.write_npy(wdir));
        const auto mel = random_values(static_cast<size_t>(c.frames) * 128, 99);
        ASSERT_TRUE(orvel::test::write_npy(wdir / "mel.npy", mel.data(), {128, c.frames}));
        Ctx ctx(orvel::canary::encoder_graph_nodes(r.hp()));
        LogCapture log;
        const auto eg = orvel::cohere::build_encoder_graph(ctx.ctx, r.w(), r.hp(), c.frames, 0, true,
                                                           r.cm().backend_name.c_str());
        ASSERT_NE(eg.graph, nullptr) << log.joined();
        // native is the encoder's own normed output and final is the same after the projection to
        // the decoder's width. out, which the decoder consumes, must be the projected one.
        EXPECT_STREQ(ggml_get_name(eg.native), "enc.final");
        EXPECT_STREQ(ggml_get_name(eg.final), "enc_dec_proj.out");
        EXPECT_EQ(eg.out, eg.final);
        EXPECT_EQ(eg.out->ne[0], c.dec_d);
        // the middle block is the one before the half: block 0 for one and three blocks
        EXPECT_EQ(eg.mid_out, eg.block0_out);
        // The relative position table has one row for each offset from -(T-1) to T-1, so 2T - 1
        // rows. T is worked back from that: 15 rows give (15 + 1) / 2 = 8 encoder frames. Reading
        // it off the graph avoids repeating the subsampling arithmetic here.
        const int32_t T = static_cast<int32_t>((eg.pos_emb_in->ne[1] + 1) / 2);
        ASSERT_TRUE(compute(r, eg.graph, [&] {
            set(eg.mel_in, mel);
            std::vector<float> table, inv;
            orvel::canary::fill_pos_table(table, inv, g.enc_d, T);
            set(eg.pos_emb_in, table);
        }));
        // The prefix keeps the cases apart in the shared dump directory, as in
        // "enc_1block.enc.final". The manifest entry must carry the same prefix, dot included, for
        // the script to find the files.
        const std::string prefix = std::string(c.name) + ".";
        orvel::debug::push_name_prefix(prefix.c_str());
        orvel::debug::dump_tensor("enc.pre_encode.out", eg.pre_encode_out);
        orvel::debug::dump_tensor("enc.block.0.out", eg.block0_out);
        // With three blocks this is "enc.block.2.out". With one block it is "enc.block.0.out"
        // again, as the first block is also the last.
        const std::string last = "enc.block." + std::to_string(c.layers - 1) + ".out";
        orvel::debug::dump_tensor(last.c_str(), eg.last_out);
        orvel::debug::dump_tensor("enc.final", eg.native);
        orvel::debug::dump_tensor("enc_dec_proj.out", eg.final);
        orvel::debug::pop_name_prefix();
        manifest.add("enc", wdir, prefix,
                     {{"d_model", std::to_string(g.enc_d)},
                      {"n_heads", std::to_string(g.enc_heads)},
                      {"kernel", std::to_string(g.conv_kernel)},
                      {"n_layers", std::to_string(c.layers)},
                      {"proj", "1"},
                      {"tol", "1e-4"}});
    }
    manifest.check(refs / "manifest.json");
}

// Every layer's output, the normed output, the tied head's logits and the
// log-probabilities (or, with log_softmax off, the raw logits again).
TEST(CohereDecoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    struct Case {
        const char* name;
        int32_t layers;
        const char* activation;
        bool log_softmax;
        int32_t n_past, n_tokens;
        int32_t emb_rows;
    };
    // The first case decodes the whole ten-token prompt into an empty cache. The second decodes
    // four tokens behind three cached ones, with an embedding of 30 rows over a vocabulary of 24,
    // so it covers the position offset, the wider mask and the padded head.
    const Case cases[] = {
        {"dec_logsoftmax", 3, "relu", true, 0, 10, 0},
        {"dec_raw_padded", 2, "silu", false, 3, 4, 30},
    };
    TempDir refs;
    RefManifest manifest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryGeometry g;
        g.dec_layers = c.layers;
        g.activation = c.activation;
        const bool ls = c.log_softmax;
        const int32_t rows = c.emb_rows;
        // Rig makes its fixture without padding rows, so the callback replaces the whole spec
        // before it sets the head's key.
        Rig r(g, [&](FixtureSpec& f) {
            f = orvel::test::make_cohere_fixture(g, rows);
            f.set_bool("stt.cohere.head.log_softmax", ls);
        });
        ASSERT_NE(r.sched, nullptr);
        const auto wdir = refs / c.name;
        std::filesystem::create_directories(wdir);
        ASSERT_TRUE(r.spec.write_npy(wdir));
        const int32_t T = 6, D = g.dec_d, L = g.dec_layers;
        // The encoder is not run in this test. Random values of the decoder's width stand for its
        // projected output, and the reference reads the same ones.
        const auto enc = random_values(static_cast<size_t>(T) * D, 7);
        ASSERT_TRUE(orvel::test::write_npy(wdir / "enc.npy", enc.data(), {T, D}));
        std::vector<int32_t> ids = orvel::test::cohere_prompt();
        // The prompt has ten ids. The first case keeps them all (0 + 10), the second cuts them to
        // seven (3 + 4). The filler 15, an ordinary piece, would be used only by a case longer
        // than the prompt.
        ids.resize(static_cast<size_t>(c.n_past + c.n_tokens), 15);
        // The ids are written as floats, which hold such small integers exactly.
        std::vector<float> ids_f(ids.begin(), ids.end());
        ASSERT_TRUE(orvel::test::write_npy(wdir / "tokens.npy", ids_f.data(), {static_cast<int64_t>(ids.size())}));

        CohereKvCache kv;
        // The F32 cache lets the cross tensors be read back as float below, and keeps
        // half-precision rounding out of the comparison.
        ASSERT_TRUE(orvel::cohere::kv_cache_init(kv, r.backend(), 16, T, D, L, GGML_TYPE_F32));
        ASSERT_TRUE(fill_cross(r, kv, enc, T));
        const std::string prefix = std::string(c.name) + ".";
        {
            const auto ck = get<float>(kv.cross_k), cv = get<float>(kv.cross_v);
            const int64_t shape[3] = {L, T, D};
            orvel::debug::push_name_prefix(prefix.c_str());
            orvel::debug::dump_host_f32("kv.cross_k", ck.data(), static_cast<int64_t>(ck.size()), shape, 3);
            orvel::debug::dump_host_f32("kv.cross_v", cv.data(), static_cast<int64_t>(cv.size()), shape, 3);
            orvel::debug::pop_name_prefix();
        }
        // The first n_past tokens go through a pass of their own, so the pass under test starts
        // from a cache filled by the decoder itself.
        if (c.n_past > 0) {
            ASSERT_TRUE(prompt(r, kv, {ids.begin(), ids.begin() + c.n_past}, 0, T, true).ok);
        }
        const std::vector<int32_t> cur(ids.begin() + c.n_past, ids.end());
        int32_t host_pick = -1;
        // This pass asks for no device argmax, so the logits cover every token and the pick is
        // made on the host.
        const auto o = prompt(r, kv, cur, c.n_past, T, false, [&](const orvel::cohere::DecoderGraph& dg) {
            orvel::debug::push_name_prefix(prefix.c_str());
            for (int32_t l = 0; l < L; ++l) {
                ASSERT_NE(dg.block_out[l], nullptr) << l;
                const std::string name = "dec.block." + std::to_string(l) + ".out";
                EXPECT_STREQ(ggml_get_name(dg.block_out[l]), name.c_str());
                orvel::debug::dump_tensor(name.c_str(), dg.block_out[l]);
            }
            EXPECT_EQ(dg.self_attn_out[0], nullptr); // Canary's taps are not made
            orvel::debug::dump_tensor("dec.embed_norm", dg.embed_norm);
            orvel::debug::dump_tensor("dec.out_before_head", dg.out_before_head);
            orvel::debug::dump_tensor("dec.logits_raw", dg.logits_raw);
            orvel::debug::dump_tensor("dec.logits", dg.logits);
            orvel::debug::pop_name_prefix();
            // With log-softmax off, no further node is made and both fields are the same tensor.
            // With it on they must differ.
            EXPECT_EQ(dg.logits == dg.logits_raw, !ls);
            const int64_t V = dg.logits->ne[0];
            // The logits are as wide as the embedding, not the tokenizer: 30 in the padded case.
            EXPECT_EQ(V, rows > 0 ? rows : g.vocab);
            const auto all = get<float>(dg.logits);
            // Only the last token's row predicts the next one. With 4 tokens and V = 30 it starts
            // at value 3 * 30 = 90.
            host_pick = orvel::canary::argmax_last(all.data() + static_cast<size_t>(c.n_tokens - 1) * V, V);
        });
        ASSERT_TRUE(o.ok);
        // the device argmax of the same pass picks the host's token
        CohereKvCache kv2;
        // A second cache, filled in the same way, gives the argmax pass the state that the first
        // one started from.
        ASSERT_TRUE(orvel::cohere::kv_cache_init(kv2, r.backend(), 16, T, D, L, GGML_TYPE_F32));
        ASSERT_TRUE(fill_cross(r, kv2, enc, T));
        if (c.n_past > 0) {
            ASSERT_TRUE(prompt(r, kv2, {ids.begin(), ids.begin() + c.n_past}, 0, T, true).ok);
        }
        EXPECT_EQ(prompt(r, kv2, cur, c.n_past, T, true).argmax, host_pick);
        manifest.add("dec", wdir, prefix,
                     {{"n_layers", std::to_string(L)},
                      {"n_heads", std::to_string(g.dec_heads)},
                      {"activation", c.activation},
                      {"n_past", std::to_string(c.n_past)},
                      {"n_tokens", std::to_string(c.n_tokens)},
                      {"log_softmax", ls ? "1" : "0"},
                      {"tol", "1e-4"}});
    }
    manifest.check(refs / "manifest.json");
}

// A 65-layer decoder: the prompt graph records the first 64 layers, and the
// prompt pass, the step graph and the batched step graph all build and run.
TEST(CohereDecoder, DeepDecoderBuildsAndDecodes) {
    CanaryGeometry g;
    // One layer more than the graph has slots to record. The small feed-forward and the single
    // encoder layer keep such a model cheap.
    g.dec_layers = 65;
    g.dec_ff = 16;
    g.enc_layers = 1;
    Rig r(g);
    ASSERT_NE(r.sched, nullptr);
    const int32_t T = 3, D = g.dec_d, n_ctx = 16;
    CohereKvCache kv;
    ASSERT_TRUE(orvel::cohere::kv_cache_init(kv, r.backend(), n_ctx, T, D, g.dec_layers, GGML_TYPE_F16));
    ASSERT_TRUE(fill_cross(r, kv, random_values(static_cast<size_t>(T) * D, 4), T));
    const auto o = prompt(r, kv, orvel::test::cohere_prompt(), 0, T, true, [&](const orvel::cohere::DecoderGraph& dg) {
        EXPECT_STREQ(ggml_get_name(dg.block_out[63]), "dec.block.63.out");
        for (int32_t l = 0; l < 64; ++l) EXPECT_NE(dg.block_out[l], nullptr) << l;
    });
    ASSERT_TRUE(o.ok);
    // The weights are random, so no particular token can be expected, only an id inside the
    // vocabulary.
    EXPECT_GE(o.argmax, 0);
    EXPECT_LT(o.argmax, g.vocab);

    Ctx c(orvel::canary::decoder_graph_nodes(r.hp(), false));
    const auto sg = orvel::cohere::build_step_graph(c.ctx, r.w(), r.hp(), kv, n_ctx, T, true);
    // The step graph attends over all 16 cache positions at each step, so the mask must block the
    // ones not yet written. The prompt filled 0 to 9 and this step adds 10, so 0 to 10 are open
    // and 11 to 15 stay at minus infinity.
    std::vector<float> mask(static_cast<size_t>(n_ctx), -INFINITY);
    for (int32_t j = 0; j <= 10; ++j) mask[static_cast<size_t>(j)] = 0.0f;
    // The token's position and its cache slot are both 10, right behind the prompt. kv_idx is a
    // 64-bit input, unlike the other two, and set() would reject a 32-bit value.
    ASSERT_TRUE(compute(r, sg.graph, [&] {
        set(sg.token_id, std::vector<int32_t>{o.argmax});
        set(sg.pos_id, std::vector<int32_t>{10});
        set(sg.kv_idx, std::vector<int64_t>{10});
        set_f16(sg.mask, mask);
    }));
    const int32_t next = get<int32_t>(sg.argmax)[0];
    EXPECT_GE(next, 0);
    EXPECT_LT(next, g.vocab);

    // Two rows of 8 positions. This cache is not filled, as the check is that the batched graph
    // can be built at this depth.
    CohereKvCache bk;
    ASSERT_TRUE(orvel::cohere::kv_cache_init_batched(bk, r.backend(), 8, T, D, g.dec_layers, 2, GGML_TYPE_F16));
    Ctx cb(orvel::canary::decoder_graph_nodes(r.hp(), true));
    EXPECT_NE(orvel::cohere::build_step_graph_batched(cb.ctx, r.w(), r.hp(), bk, 8, T, 2, true).graph, nullptr);
}

// The builders refuse under the family's name what does not fit.
TEST(CohereDecoder, MessagesNameTheFamily) {
    CanaryGeometry g;
    Rig r(g);
    ASSERT_NE(r.sched, nullptr);
    // Both caches have 8 positions and 4 encoder frames, the limits that the cases below break or
    // keep. The batched builder gets a cache of its own with two rows.
    CohereKvCache kv, batched;
    ASSERT_TRUE(orvel::cohere::kv_cache_init(kv, r.backend(), 8, 4, g.dec_d, g.dec_layers, GGML_TYPE_F16));
    ASSERT_TRUE(orvel::cohere::kv_cache_init_batched(batched, r.backend(), 8, 4, g.dec_d, g.dec_layers, 2,
                                                     GGML_TYPE_F16));
    auto& w = r.w();
    auto& hp = r.hp();
    using namespace orvel::cohere;
    // A builder returns a graph pointer, which std::function turns into a bool, so a refusal reads
    // as false. Each message is matched as a substring and may stop before the values it prints.
    const struct {
        std::function<bool(ggml_context*)> build;
        const char* msg;
    } cases[] = {
        {[&](ggml_context* c) { return build_decoder_graph_kv(c, w, hp, kv, 0, 0, 4, true, true).graph; },
         "cohere decoder_kv: invalid arg (ctx="},
        {[&](ggml_context* c) { return build_step_graph(c, w, hp, kv, 0, 4, true).graph; },
         "cohere step: invalid arg (max_n_kv=0, T_enc=4)"},
        {[&](ggml_context* c) { return build_step_graph(c, w, hp, kv, 9, 4, true).graph; },
         "cohere step: max_n_kv=9 exceeds kv_cache.n_ctx=8"},
        {[&](ggml_context* c) { return build_step_graph_batched(c, w, hp, batched, 8, 4, 2, false).graph; },
         "cohere step(batched): requires flash path"},
        {[&](ggml_context* c) { return build_cross_kv_graph(c, w, hp, kv, 0).graph; },
         "cohere cross_kv: invalid arg (ctx="},
        {[&](ggml_context* c) { return build_encoder_graph(c, w, hp, 0, 0, true, "CPU").graph; },
         "cohere encoder: invalid arg (ctx="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        // The context and the log capture are new for each case, so a message from an earlier case
        // cannot satisfy a later one.
        Ctx ctx(orvel::canary::encoder_graph_nodes(hp));
        LogCapture log;
        EXPECT_FALSE(c.build(ctx.ctx));
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
}

// Sets environment switches for one scope. The destructor unsets them instead of restoring an
// older value, so each loop round starts without the switch of the round before. This needs
// conv_policy to read the environment on each call.
struct EnvGuard {
    std::vector<std::string> names;
    void set(const char* name) {
        setenv(name, "1", 1);
        names.push_back(name);
    }
    ~EnvGuard() {
        for (const auto& n : names) unsetenv(n.c_str());
    }
};

// Direct depthwise convolution by default only for Vulkan and CUDA, the
// pre-encode with the blocks; the switches win either way. Canary's policy
// (always in the blocks) is untouched. On the CPU backend both pre-encodes
// take the channels-last form of the host kernels unless switched off.
TEST(CohereEncoder, ConvolutionPolicyByBackendName) {
    struct Case {
        const char* backend;
        const char* env; // null: no switch
        bool want;
    };
    // Vulkan and CUDA names carry a device number, so the policy has to recognise the family
    // inside the name. A null name must be accepted and gets the default.
    const Case cases[] = {
        {"Metal", nullptr, false},     {"CPU", nullptr, false},
        {nullptr, nullptr, false},     {"Vulkan0", nullptr, true},
        {"CUDA0", nullptr, true},      {"Metal", "ORVEL_CONV_DIRECT_DW", true},
        {"CUDA0", "ORVEL_CONV_NO_DIRECT_DW", false}, {"Vulkan0", "ORVEL_CONV_NO_DIRECT_DW", false},
        {"CPU", "ORVEL_CONV_NO_DIRECT_DW", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.backend ? c.backend : "(none)") + " " + (c.env ? c.env : ""));
        EnvGuard env;
        if (c.env != nullptr) env.set(c.env);
        const auto p = orvel::canary::conv_policy(c.backend, orvel::cohere::kCohereGraphs);
        EXPECT_EQ(p.direct_dw, c.want);
        const bool cpu = c.backend != nullptr && std::string(c.backend) == "CPU";
        // Only the "no" switch turns the host form off. ORVEL_CONV_DIRECT_DW asks for what the CPU
        // pre-encode already does.
        const bool host_pre = cpu && (c.env == nullptr || std::string(c.env) != "ORVEL_CONV_NO_DIRECT_DW");
        // On the CPU the two settings part: with no switch the blocks get false and the pre-encode
        // true. On the other backends the pre-encode follows the blocks.
        EXPECT_EQ(p.direct_dw_pre_encode, cpu ? host_pre : c.want);
        EXPECT_FALSE(p.causal);
        const auto canary = orvel::canary::conv_policy(c.backend, orvel::canary::kCanaryGraphs);
        // Canary's blocks use the direct form on each backend here unless it is switched off. Its
        // pre-encode does so only on the CPU, so for "Vulkan0" Canary gives false where Cohere
        // gives true.
        EXPECT_EQ(canary.direct_dw, c.env == nullptr || std::string(c.env) == "ORVEL_CONV_DIRECT_DW");
        EXPECT_EQ(canary.direct_dw_pre_encode, host_pre);
    }
}

} // namespace
