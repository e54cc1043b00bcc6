// The Canary graphs: encoder, cross keys and the three decoder graphs against
// an independent PyTorch forward pass over the same weights (through the
// dumps), and against each other: a prompt pass followed by steps equals one
// longer prompt pass, the step graph equals per-token prompt graphs, the
// batched step graph equals single utterances of unequal lengths, and every
// path picks the same id on a tie.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "canary_fixture.h"
#include "core/debug.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "layers/threads.h"
#include "models/canary/decoder.h"
#include "models/canary/encoder.h"
#include "models/canary/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::canary::CanaryKvCache;
using orvel::canary::CanaryModel;
using orvel::canary::CanarySession;
using orvel::test::CanaryGeometry;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// A loaded fixture, a session and its scheduler.
struct Rig {
    // Members are destroyed after the destructor body has freed session and model, so the
    // directory object outlives what was loaded from it.
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    // Borrowed from the session's sched_backends; the destructor does not free it separately.
    ggml_backend_sched_t sched = nullptr;

    // Checks here are EXPECT, since gtest's ASSERT macros cannot be used in a constructor. A model
    // that fails to load leaves sched null, which is why each test begins by asserting that
    // r.sched is set.
    explicit Rig(const CanaryGeometry& g, void (*mutate)(FixtureSpec&) = nullptr) {
        spec = orvel::test::make_canary_fixture(g);
        // The change is made before the file is written, so spec keeps the same weights the model
        // loads. The reference tests rely on this when they export spec for Python.
        if (mutate != nullptr) mutate(spec);
        EXPECT_TRUE(spec.write(dir / "m.gguf"));
        orvel_model_load_params p;
        orvel_model_load_params_init(&p);
        p.backend = ORVEL_BACKEND_CPU;
        // Captured from before the load, so the loader's own messages can be printed if the status
        // is wrong.
        LogCapture log;
        EXPECT_EQ(orvel_model_load_file((dir / "m.gguf").c_str(), &p, &model), ORVEL_STATUS_OK) << log.joined();
        if (model == nullptr) return;
        EXPECT_EQ(orvel_session_init(model, nullptr, &session), ORVEL_STATUS_OK);
        EXPECT_EQ(cs().sched_backends.init(cm().backends, "canary"), ORVEL_STATUS_OK);
        // One scheduler serves every graph a test computes through this rig, so each user resets
        // it before allocating its own graph.
        sched = cs().sched_backends.sched(orvel::canary::kSchedGraphNodes);
        EXPECT_NE(sched, nullptr);
        // tiny graphs on a shared machine: a few threads do not spin against each other
        if (sched != nullptr) orvel::configure_sched_n_threads(sched, 2);
    }
    ~Rig() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    // The public handles are plain base pointers; the downcasts hold because the rig writes
    // nothing but Canary files.
    CanaryModel& cm() { return *static_cast<CanaryModel*>(model); }
    CanarySession& cs() { return *static_cast<CanarySession*>(session); }
    const orvel::canary::CanaryHParams& hp() { return cm().hparams; }
    const orvel::canary::CanaryWeights& w() { return cm().weights; }
    // The caches are allocated on this backend, the session's primary one.
    ggml_backend_t backend() { return cs().sched_backends.primary(); }
};

// Owns the ggml context for one graph. With no_alloc it holds only tensor and graph descriptions,
// and the scheduler supplies the data memory. Tensors taken from a builder's result point into it,
// so it must live until the last of them has been read.
struct Ctx {
    ggml_context* ctx = nullptr;
    explicit Ctx(size_t nodes) {
        ggml_init_params ip{};
        // The size must cover the node count given, because ggml aborts when a context runs out of
        // room. Callers therefore pass the matching *_graph_nodes value for the builder they use.
        ip.mem_size = orvel::canary::graph_ctx_bytes(nodes);
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

// Allocates the graph, lets the caller upload the inputs, computes.
bool compute(Rig& r, ggml_cgraph* g, const std::function<void()>& inputs) {
    // A null graph is how a builder reports refusal. Returning here also keeps the inputs callback
    // from running, so it may use the builder's input tensors without checking them.
    if (g == nullptr) return false;
    // The order matters: reset drops the previous graph's allocation, allocation gives the inputs
    // their memory, and only then can the callback upload into them.
    ggml_backend_sched_reset(r.sched);
    if (!ggml_backend_sched_alloc_graph(r.sched, g)) return false;
    inputs();
    return ggml_backend_sched_graph_compute(r.sched, g) == GGML_STATUS_SUCCESS;
}

void set_f32(ggml_tensor* t, const std::vector<float>& v) {
    // A failed ASSERT leaves this helper, not the test that called it: the mismatch is recorded,
    // the upload is skipped and the caller goes on. The same holds for the three setters below.
    ASSERT_EQ(ggml_nelements(t), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}
void set_i32(ggml_tensor* t, const std::vector<int32_t>& v) {
    ASSERT_EQ(ggml_nelements(t), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}
void set_i64(ggml_tensor* t, const std::vector<int64_t>& v) {
    ASSERT_EQ(ggml_nelements(t), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}
// Takes floats and stores half floats, the form the step graphs want their masks in. The two mask
// values, 0 and minus infinity, both convert exactly.
void set_f16(ggml_tensor* t, const std::vector<float>& v) {
    ASSERT_EQ(ggml_nelements(t), static_cast<int64_t>(v.size()));
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
}
std::vector<float> get_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}
std::vector<int32_t> get_i32(const ggml_tensor* t) {
    std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}
// A cache tensor as floats, whatever its storage type.
std::vector<float> get_cache(const ggml_tensor* t) {
    // Whatever is not F32 is read as F16; these are the two types the tests create caches with.
    if (t->type == GGML_TYPE_F32) return get_f32(t);
    std::vector<ggml_fp16_t> h(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
    std::vector<float> v(h.size());
    ggml_fp16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(v.size()));
    return v;
}

std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    // A fixed seed makes the same call return the same values within a run, so several caches or
    // the Python reference can be fed identical input. Different seeds keep utterances apart.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = uni(rng);
    return v;
}

std::vector<int32_t> random_ids(size_t n, int32_t vocab, uint32_t seed) {
    std::mt19937 rng(seed);
    // Both ends of the distribution are included, hence vocab - 1 as the largest id.
    std::uniform_int_distribution<int32_t> uni(0, vocab - 1);
    std::vector<int32_t> v(n);
    for (int32_t& x : v) x = uni(rng);
    return v;
}

// Causal mask [n_past + n, n]: query i sees keys j <= n_past + i.
std::vector<float> causal_mask(int32_t n_past, int32_t n) {
    // For n_past = 3 and n = 2 there are 5 keys. Row 0 opens keys 0 to 3 and blocks key 4, and row
    // 1 opens all five. Blocked entries hold a large finite negative number, added to the scores
    // before the soft-max.
    const int32_t m = n_past + n;
    std::vector<float> v(static_cast<size_t>(m) * n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < m; ++j) v[static_cast<size_t>(i) * m + j] = j <= n_past + i ? 0.0f : -1e9f;
    return v;
}

// Step mask over n_kv rows: rows 0 .. pos valid.
std::vector<float> step_mask(int32_t n_kv, int32_t pos, int32_t valid = -1) {
    // The row at pos is visible too, because the step attends to its own key. With n_kv = 5 and
    // pos = 2 the mask is 0, 0, 0, -inf, -inf. Leaving valid at -1 makes pos the bound.
    std::vector<float> v(static_cast<size_t>(n_kv));
    const int32_t last = valid >= 0 ? valid - 1 : pos;
    for (int32_t j = 0; j < n_kv; ++j) v[static_cast<size_t>(j)] = j <= last ? 0.0f : -INFINITY;
    return v;
}

// Writes the cross keys of an encoder output [T][D] into the cache.
bool fill_cross(Rig& r, const CanaryKvCache& kv, const std::vector<float>& enc, int32_t T) {
    // The graph's result is its side effect: it projects the encoder frames and stores the keys
    // and values in kv. T must be the frame count the cache was created with, or the builder
    // refuses and this returns false. It has to run before a decoder graph reads the cache.
    Ctx c(orvel::canary::cross_kv_graph_nodes(r.hp(), false));
    const auto cg = orvel::canary::build_cross_kv_graph(c.ctx, r.w(), r.hp(), kv, T);
    return compute(r, cg.graph, [&] { set_f32(cg.enc_in, enc); });
}

// One prompt pass; returns the device argmax (argmax true) or fills the
// log-probabilities of every row (argmax false).
struct PromptOut {
    bool ok = false;
    // Stays -1 unless the caller asked for the device's pick and the pass succeeded.
    int32_t argmax = -1;
    std::vector<float> logits; // [n][V]
};
// Feeds ids at positions n_past onward and writes their self-attention rows into kv. No length is
// tracked here: the caller must already have filled rows 0 to n_past - 1, and passing the same
// n_past again overwrites the same rows.
PromptOut prompt(Rig& r, const CanaryKvCache& kv, const std::vector<int32_t>& ids, int32_t n_past, int32_t T,
                 bool argmax, bool flash, const std::function<void(const orvel::canary::DecoderGraph&)>& after = {}) {
    PromptOut o;
    const int32_t n = static_cast<int32_t>(ids.size());
    Ctx c(orvel::canary::decoder_graph_nodes(r.hp(), false));
    const auto g = orvel::canary::build_decoder_graph_kv(c.ctx, r.w(), r.hp(), kv, n, n_past, T, argmax, flash);
    if (g.graph == nullptr) return o;
    std::vector<int32_t> pos(ids.size());
    for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    o.ok = compute(r, g.graph, [&] {
        set_i32(g.token_ids, ids);
        set_i32(g.pos_ids, pos);
        // The builder makes no mask for a single token, which may see every earlier row and
        // itself, so the upload depends on the input being there.
        if (g.causal_mask != nullptr) set_f32(g.causal_mask, causal_mask(n_past, n));
    });
    if (!o.ok) return o;
    if (argmax) o.argmax = get_i32(g.argmax)[0];
    o.logits = get_f32(g.logits);
    // Called while the context is alive and before the scheduler is reset for another graph, so
    // the callback can still read the graph's tensors.
    if (after) after(g);
    return o;
}

// Steps fed `ids` at positions from `pos0` on through one reused step graph.
std::vector<int32_t> steps(Rig& r, const CanaryKvCache& kv, const std::vector<int32_t>& ids, int32_t pos0,
                           int32_t n_kv, int32_t T, bool flash) {
    // The graph has a fixed width of n_kv rows and is allocated once; later steps change only the
    // inputs. That is why compute(), which resets and reallocates, is not used here. The tokens
    // come from ids, not from the previous pick, so a wrong pick does not alter the following
    // steps.
    Ctx c(orvel::canary::decoder_graph_nodes(r.hp(), false));
    const auto g = orvel::canary::build_step_graph(c.ctx, r.w(), r.hp(), kv, n_kv, T, flash);
    std::vector<int32_t> out;
    if (g.graph == nullptr) return out;
    ggml_backend_sched_reset(r.sched);
    if (!ggml_backend_sched_alloc_graph(r.sched, g.graph)) return out;
    for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t p = pos0 + static_cast<int32_t>(i);
        // The same number p is the position embedding's index and the cache row to write, and it
        // closes the mask. If the three disagreed, the step would attend to a stale row or miss
        // its own.
        set_i32(g.token_id, {ids[i]});
        set_i32(g.pos_id, {p});
        set_i64(g.kv_idx, {p});
        set_f16(g.mask, step_mask(n_kv, p));
        // An early failure returns an empty list, so callers compare the size with the number of
        // tokens before they index the result.
        if (ggml_backend_sched_graph_compute(r.sched, g.graph) != GGML_STATUS_SUCCESS) return {};
        out.push_back(get_i32(g.argmax)[0]);
    }
    return out;
}

int32_t row_argmax(const std::vector<float>& logits, int32_t V, int32_t row) {
    // Row r starts at r * V, so row 2 of a 24-word vocabulary starts at value 48. The cast widens
    // the product before it is added to the pointer.
    return orvel::canary::argmax_last(logits.data() + static_cast<size_t>(row) * V, V);
}

// Reference cases collected over a test and checked by one Python process.
class RefManifest {
public:
    // Describes one case as a JSON object. Every argument is written as a string, numbers
    // included, and nothing is escaped, so names and paths must be free of quotes and backslashes.
    // The dump directory is read here, so debug::init must have succeeded first.
    void add(const std::string& mode, const std::filesystem::path& weights, const std::string& prefix,
             const std::vector<std::pair<std::string, std::string>>& args) {
        std::string e = "{\"mode\": \"" + mode + "\", \"weights\": \"" + weights.string() + "\", \"dumps\": \"" +
                        orvel::debug::dump_dir() + "\", \"prefix\": \"" + prefix + "\", \"args\": {";
        for (size_t i = 0; i < args.size(); ++i)
            e += (i ? ", " : "") + std::string("\"") + args[i].first + "\": \"" + args[i].second + "\"";
        // Closes the args object and then the entry itself.
        entries_.push_back(e + "}}");
    }
    // Runs the reference over every case; its report on failure.
    void check(const std::filesystem::path& file) const {
        // The comparison takes place in Python: each entry names its weights, dumps and tolerance,
        // and a nonzero exit status fails the test with the script's output. Weights and dumps
        // must still be on disk at this point.
        std::string json = "[";
        for (size_t i = 0; i < entries_.size(); ++i) json += (i ? ",\n" : "\n") + entries_[i];
        ASSERT_TRUE(orvel::test::write_file(file, json + "\n]\n"));
        std::string out;
        EXPECT_EQ(orvel::test::run_python("models/canary/canary_ref.py", {file.string()}, &out), 0) << out;
    }

private:
    std::vector<std::string> entries_;
};

// ---- host helpers ---------------------------------------------------------

TEST(CanaryHost, PositionTable) {
    // The table has 2T - 1 rows of the given width: T = 1 and width 6 give 6 values, T = 3 and
    // width 5 give 25. The inverse frequencies number half the width, rounded down.
    std::vector<float> table, inv;
    orvel::canary::fill_pos_table(table, inv, 6, 1);
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table, (std::vector<float>{0, 1, 0, 1, 0, 1})); // position 0
    orvel::canary::fill_pos_table(table, inv, 5, 3);           // odd width: last column stays 0
    ASSERT_EQ(table.size(), 25u);
    ASSERT_EQ(inv.size(), 2u);
    // Rows run from position T - 1 down to -(T - 1), here 2, 1, 0, -1, -2. Even columns hold the
    // sine and odd ones the cosine. For i = 1 the frequency is 10000^(-2/5), about 0.025.
    for (int j = 0; j < 5; ++j) {
        const float p = static_cast<float>(2 - j);
        for (int i = 0; i < 2; ++i) {
            const float w = std::exp(-std::log(10000.0f) * 2.0f * i / 5.0f);
            EXPECT_NEAR(table[static_cast<size_t>(j * 5 + 2 * i)], std::sin(p * w), 1e-6);
            EXPECT_NEAR(table[static_cast<size_t>(j * 5 + 2 * i + 1)], std::cos(p * w), 1e-6);
        }
        EXPECT_EQ(table[static_cast<size_t>(j * 5 + 4)], 0.0f);
    }
}

TEST(CanaryHost, ArgmaxKeepsTheLastOfEqualMaxima) {
    // The value 3 stands at indices 1 and 3, and the later one is wanted.
    const float a[] = {1, 3, 2, 3, 0};
    EXPECT_EQ(orvel::canary::argmax_last(a, 5), 3);
    // A row of minus infinities still gives a valid index, the last one, while an empty row gives
    // -1.
    const float b[] = {-INFINITY, -INFINITY};
    EXPECT_EQ(orvel::canary::argmax_last(b, 2), 1);
    EXPECT_EQ(orvel::canary::argmax_last(a, 0), -1);
}

// ---- references through the dumps -----------------------------------------

TEST(CanaryEncoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    // The function in geom edits a default geometry, so a case lists only what differs. The
    // tolerance travels with the case because the comparison happens outside this process.
    struct Case {
        const char* name;
        void (*geom)(CanaryGeometry&);
        int32_t frames;
        bool flash;
        int32_t kv_cast;
        double tol;
    };
    // Declared outside the loop: the weights and inputs of every case must survive until the one
    // check at the end.
    TempDir refs;
    RefManifest manifest;
    // Only the 64-frame case is a multiple of the subsampling factor 8; the others make the
    // convolutions deal with a remainder. The half-float weights get a wider tolerance, 2e-2
    // against 1e-4, for their rounding.
    const Case cases[] = {
        {"enc_2blocks", [](CanaryGeometry&) {}, 77, false, 0, 1e-4},
        {"enc_1block_proj",
         [](CanaryGeometry& g) {
             // Decoder width 24 differs from encoder width 16, so a missing projection would show
             // in the output shape. Three heads keep 8 values per head.
             g.enc_layers = 1;
             g.proj = true;
             g.dec_d = 24;
             g.dec_heads = 3;
         },
         64, false, 0, 1e-4},
        {"enc_3blocks_flash", [](CanaryGeometry& g) { g.enc_layers = 3; }, 90, true, 0, 1e-4},
        {"enc_2blocks_f16_kv", [](CanaryGeometry&) {}, 50, true, orvel::conformer::kKvCastAuto, 1e-4},
        {"enc_f16_weights",
         [](CanaryGeometry& g) {
             g.matrix_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
             g.pointwise_type = GGML_TYPE_F16;
         },
         70, true, orvel::conformer::kKvCastAuto, 2e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryGeometry g;
        c.geom(g);
        Rig r(g);
        ASSERT_NE(r.sched, nullptr);
        const auto wdir = refs / c.name;
        std::filesystem::create_directories(wdir);
        ASSERT_TRUE(r.spec.write_npy(wdir));
        // Frames vary fastest within each mel bin: the same buffer is saved for Python as {128,
        // frames} and uploaded unchanged. The literal 128 is the default num_mels, which no case
        // alters.
        const auto mel = random_values(static_cast<size_t>(c.frames) * 128, 99);
        ASSERT_TRUE(orvel::test::write_npy(wdir / "mel.npy", mel.data(), {128, c.frames}));
        Ctx ctx(orvel::canary::encoder_graph_nodes(r.hp()));
        LogCapture log;
        const auto eg = orvel::canary::build_encoder_graph(ctx.ctx, r.w(), r.hp(), c.frames, c.kv_cast, c.flash,
                                                           r.cm().backend_name.c_str());
        ASSERT_NE(eg.graph, nullptr) << log.joined();
        EXPECT_STREQ(ggml_get_name(eg.final), "enc.final");
        EXPECT_STREQ(ggml_get_name(eg.mel_in), "mel.in");
        // Without a projection the two names mean one tensor; with it, final is the projected
        // output and native the encoder's own.
        EXPECT_EQ(eg.native == eg.final, !g.proj);
        EXPECT_EQ(eg.out->ne[0], g.proj ? g.dec_d : g.enc_d);
        // Recovers the frame count after subsampling from the position table, which has 2T - 1
        // rows: 19 rows give (19 + 1) / 2 = 10 frames.
        const int32_t T = static_cast<int32_t>((eg.pos_emb_in->ne[1] + 1) / 2);
        EXPECT_EQ(eg.out->ne[1], T);
        ASSERT_TRUE(compute(r, eg.graph, [&] {
            set_f32(eg.mel_in, mel);
            std::vector<float> table, inv;
            orvel::canary::fill_pos_table(table, inv, g.enc_d, T);
            set_f32(eg.pos_emb_in, table);
        }));
        // Cases dump tensors under the same names, so the prefix keeps their files apart; the
        // manifest passes it on so Python finds the right ones.
        const std::string prefix = std::string(c.name) + ".";
        orvel::debug::push_name_prefix(prefix.c_str());
        orvel::debug::dump_tensor("enc.pre_encode.out", eg.pre_encode_out);
        orvel::debug::dump_tensor("enc.block.0.out", eg.block0_out);
        orvel::debug::dump_tensor("enc.native", eg.native);
        orvel::debug::dump_tensor("enc.final", eg.final);
        orvel::debug::pop_name_prefix();
        manifest.add("enc", wdir, prefix,
                     {{"d_model", std::to_string(g.enc_d)},
                      {"n_heads", std::to_string(g.enc_heads)},
                      {"kernel", std::to_string(g.conv_kernel)},
                      {"n_layers", std::to_string(g.enc_layers)},
                      {"proj", g.proj ? "1" : "0"},
                      {"tol", std::to_string(c.tol)}});
    }
    manifest.check(refs / "manifest.json");
}

TEST(CanaryDecoder, MatchesTorchReference) {
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    // n_past tokens go through an earlier pass and n_tokens through the one compared, so cases
    // with a past also test reading cached rows.
    struct Case {
        const char* name;
        void (*geom)(CanaryGeometry&);
        int32_t n_past;
        int32_t n_tokens;
        bool flash;
        ggml_type kv_type;
        double tol;
    };
    TempDir refs;
    RefManifest manifest;
    // Single-token cases run without a causal mask and longer ones with it. Half-float storage of
    // the cache or the weights gets a looser tolerance than the F32 cases.
    const Case cases[] = {
        {"dec_p1", [](CanaryGeometry&) {}, 0, 1, false, GGML_TYPE_F32, 1e-4},
        {"dec_p5", [](CanaryGeometry&) {}, 0, 5, false, GGML_TYPE_F32, 1e-4},
        {"dec_p5_past3_flash", [](CanaryGeometry&) {}, 3, 5, true, GGML_TYPE_F32, 1e-4},
        {"dec_p1_past4", [](CanaryGeometry&) {}, 4, 1, false, GGML_TYPE_F32, 1e-4},
        {"dec_silu_3layers",
         [](CanaryGeometry& g) {
             g.activation = "silu";
             g.dec_layers = 3;
         },
         2, 4, false, GGML_TYPE_F32, 1e-4},
        {"dec_swish_heads4",
         [](CanaryGeometry& g) {
             g.activation = "swish";
             g.dec_heads = 4;
         },
         0, 5, true, GGML_TYPE_F32, 1e-4},
        {"dec_f16_cache", [](CanaryGeometry&) {}, 3, 5, true, GGML_TYPE_F16, 1e-2},
        // A step's single token through the few-column product of F16 weights.
        {"dec_f16_weights_step", [](CanaryGeometry& g) { g.matrix_type = GGML_TYPE_F16; }, 3, 1, true, GGML_TYPE_F32,
         1e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryGeometry g;
        c.geom(g);
        Rig r(g);
        ASSERT_NE(r.sched, nullptr);
        const auto wdir = refs / c.name;
        std::filesystem::create_directories(wdir);
        ASSERT_TRUE(r.spec.write_npy(wdir));
        const int32_t T = 6, D = g.dec_d, L = g.dec_layers;
        // Random frames stand in for the encoder's output, so an encoder error cannot show up here
        // as a decoder error.
        const auto enc = random_values(static_cast<size_t>(T) * D, 7);
        ASSERT_TRUE(orvel::test::write_npy(wdir / "enc.npy", enc.data(), {T, D}));
        const auto ids = random_ids(static_cast<size_t>(c.n_past + c.n_tokens), g.vocab, 11);
        // The array writer takes floats; ids below 24 are exact in that form.
        std::vector<float> ids_f(ids.begin(), ids.end());
        ASSERT_TRUE(orvel::test::write_npy(wdir / "tokens.npy", ids_f.data(), {static_cast<int64_t>(ids.size())}));

        CanaryKvCache kv;
        // Sixteen rows hold the longest case, 3 past tokens plus 5 new ones.
        ASSERT_TRUE(orvel::canary::kv_cache_init(kv, r.backend(), 16, T, D, L, c.kv_type));
        ASSERT_TRUE(fill_cross(r, kv, enc, T));
        const std::string prefix = std::string(c.name) + ".";
        orvel::debug::push_name_prefix(prefix.c_str());
        {
            // Read back as floats so that an F16 cache is dumped in the same form as an F32 one,
            // with layers outermost and channels innermost.
            const auto ck = get_cache(kv.cross_k), cv = get_cache(kv.cross_v);
            const int64_t shape[3] = {L, T, D};
            orvel::debug::dump_host_f32("kv.cross_k", ck.data(), static_cast<int64_t>(ck.size()), shape, 3);
            orvel::debug::dump_host_f32("kv.cross_v", cv.data(), static_cast<int64_t>(cv.size()), shape, 3);
        }
        // Fills self-attention rows 0 to n_past - 1. Its pick is not compared, but an error in it
        // would reach the compared pass through the cache.
        if (c.n_past > 0) {
            const std::vector<int32_t> hist(ids.begin(), ids.begin() + c.n_past);
            ASSERT_TRUE(prompt(r, kv, hist, 0, T, true, c.flash).ok);
        }
        const std::vector<int32_t> cur(ids.begin() + c.n_past, ids.end());
        const auto o = prompt(r, kv, cur, c.n_past, T, false, c.flash, [&](const orvel::canary::DecoderGraph& dg) {
            // One token has nothing later to hide, so a mask is expected only from two tokens on.
            EXPECT_EQ(dg.causal_mask != nullptr, c.n_tokens >= 2);
            EXPECT_EQ(dg.argmax, nullptr);
            orvel::debug::dump_tensor("dec.embed_norm", dg.embed_norm);
            orvel::debug::dump_tensor("dec.logits_raw", dg.logits_raw);
            orvel::debug::dump_tensor("dec.logits", dg.logits);
            char name[64];
            // First, middle and last layer. Three layers give 0, 1, 2, while two give 0, 1, 1 and
            // dump the last layer twice under the same names.
            for (int32_t l : {0, L / 2, L - 1}) {
                std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
                orvel::debug::dump_tensor(name, dg.self_attn_out[l]);
                std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
                orvel::debug::dump_tensor(name, dg.cross_attn_out[l]);
                std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
                orvel::debug::dump_tensor(name, dg.ffn_out[l]);
            }
        });
        // Popped before the result is asserted, so a failure of this pass does not leave its
        // prefix on later dumps.
        orvel::debug::pop_name_prefix();
        ASSERT_TRUE(o.ok);
        manifest.add("dec", wdir, prefix,
                     {{"n_layers", std::to_string(L)},
                      {"n_heads", std::to_string(g.dec_heads)},
                      {"activation", g.activation},
                      {"n_past", std::to_string(c.n_past)},
                      {"n_tokens", std::to_string(c.n_tokens)},
                      {"tol", std::to_string(c.tol)}});
    }
    manifest.check(refs / "manifest.json");
}

// "swish" is "silu": the same file but for the name builds the same values.
TEST(CanaryDecoder, SwishIsSilu) {
    std::vector<float> logits[2];
    const char* names[2] = {"silu", "swish"};
    for (int i = 0; i < 2; ++i) {
        // Both rounds build the fixture from the same geometry and feed the same seeded frames and
        // tokens, so exact equality can be asked for instead of a tolerance.
        CanaryGeometry g;
        g.activation = names[i];
        Rig r(g);
        ASSERT_NE(r.sched, nullptr);
        const int32_t T = 4;
        CanaryKvCache kv;
        ASSERT_TRUE(orvel::canary::kv_cache_init(kv, r.backend(), 8, T, g.dec_d, g.dec_layers, GGML_TYPE_F32));
        ASSERT_TRUE(fill_cross(r, kv, random_values(static_cast<size_t>(T) * g.dec_d, 5), T));
        logits[i] = prompt(r, kv, {1, 3, 10}, 0, T, false, false).logits;
    }
    // Two failed passes would both leave empty lists, and those would compare equal.
    ASSERT_FALSE(logits[0].empty());
    EXPECT_EQ(logits[0], logits[1]);
}

// ---- consistency between the graphs ---------------------------------------

// A prompt pass then k steps writes the same cache rows and picks the same
// ids as one prompt pass over the whole sequence; so do per-token prompt
// graphs, with and without flash.
TEST(CanaryDecoder, PromptStepsAndPerTokenPassesAgree) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "soft-max");
        CanaryGeometry g;
        Rig r(g);
        ASSERT_NE(r.sched, nullptr);
        // The sequence takes 4 + 5 = 9 of the 12 cache rows, leaving rows 9 to 11 to show that
        // nothing writes past the end.
        const int32_t T = 5, n_ctx = 12, P = 4, k = 5, V = g.vocab;
        const auto enc = random_values(static_cast<size_t>(T) * g.dec_d, 3);
        const auto ids = random_ids(P + k, V, 21);

        CanaryKvCache whole, split, single;
        // Separate caches with the same cross rows: whole takes one pass, split a prompt and then
        // steps, single one token at a time. Sharing one would let a later path read rows an
        // earlier one had written.
        for (CanaryKvCache* kv : {&whole, &split, &single}) {
            ASSERT_TRUE(orvel::canary::kv_cache_init(*kv, r.backend(), n_ctx, T, g.dec_d, g.dec_layers, GGML_TYPE_F32));
            ASSERT_TRUE(fill_cross(r, *kv, enc, T));
        }
        // This is the yardstick: row i of its output is the prediction after token i, made with
        // the causal mask hiding the later tokens.
        const auto all = prompt(r, whole, ids, 0, T, false, flash);
        ASSERT_TRUE(all.ok);

        const auto first = prompt(r, split, std::vector<int32_t>(ids.begin(), ids.begin() + P), 0, T, true, flash);
        ASSERT_TRUE(first.ok);
        // The prompt's pick follows its last token, so for P = 4 it is compared with row 3; step i
        // then corresponds to row 4 + i.
        EXPECT_EQ(first.argmax, row_argmax(all.logits, V, P - 1));
        const auto stepped = steps(r, split, std::vector<int32_t>(ids.begin() + P, ids.end()), P, n_ctx, T, flash);
        ASSERT_EQ(stepped.size(), static_cast<size_t>(k));
        for (int32_t i = 0; i < k; ++i) EXPECT_EQ(stepped[static_cast<size_t>(i)], row_argmax(all.logits, V, P + i)) << i;

        for (int32_t i = 0; i < P + k; ++i) {
            const auto one = prompt(r, single, {ids[static_cast<size_t>(i)]}, i, T, true, flash);
            ASSERT_TRUE(one.ok);
            EXPECT_EQ(one.argmax, row_argmax(all.logits, V, i)) << i;
        }
        // Equal picks could hide small drift, so the cached rows are compared as well. The
        // tolerance allows for rounding, since the paths multiply matrices of different widths.
        const auto a = get_cache(whole.self_k), b = get_cache(split.self_k), c = get_cache(single.self_k);
        const auto av = get_cache(whole.self_v), bv = get_cache(split.self_v);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_NEAR(a[i], b[i], 1e-5) << i;
            ASSERT_NEAR(a[i], c[i], 1e-5) << i;
            ASSERT_NEAR(av[i], bv[i], 1e-5) << i;
        }
        // rows beyond the sequence were never written
        const size_t D = static_cast<size_t>(g.dec_d);
        // Looks at rows 9 to 11 among the first n_ctx rows of the key tensor. The exact zero check
        // relies on a new cache starting out zeroed.
        for (size_t p = P + k; p < static_cast<size_t>(n_ctx); ++p)
            for (size_t ch = 0; ch < D; ++ch) ASSERT_EQ(b[p * D + ch], 0.0f);
    }
}

// The batched step graph over three utterances of unequal encoder lengths
// picks, step by step, what three single-utterance step graphs pick.
TEST(CanaryDecoder, BatchedStepsEqualSingleUtterances) {
    CanaryGeometry g;
    Rig r(g);
    ASSERT_NE(r.sched, nullptr);
    const int32_t D = g.dec_d, NL = g.dec_layers, B = 3, n_ctx = 10, n_steps = 6;
    // The longest length, 7, is T_max. The others leave 2 and 4 padding frames, so a mask that let
    // padding in could change their picks.
    const int32_t lens[B] = {5, 7, 3};
    const int32_t T_max = 7;
    std::vector<std::vector<float>> encs;
    // Each utterance gets a slot of T_max frames whatever its length. With width 16, utterance 1
    // starts at value 7 * 16 = 112, and frames after an utterance's end stay zero.
    std::vector<float> packed(static_cast<size_t>(B) * T_max * D, 0.0f);
    for (int32_t b = 0; b < B; ++b) {
        encs.push_back(random_values(static_cast<size_t>(lens[b]) * D, 100 + b));
        std::copy(encs[b].begin(), encs[b].end(), packed.begin() + static_cast<size_t>(b) * T_max * D);
    }
    std::vector<std::vector<int32_t>> ids;
    for (int32_t b = 0; b < B; ++b) ids.push_back(random_ids(n_steps, g.vocab, 200 + b));

    std::vector<std::vector<int32_t>> want(B);
    for (int32_t b = 0; b < B; ++b) {
        CanaryKvCache kv;
        ASSERT_TRUE(orvel::canary::kv_cache_init(kv, r.backend(), n_ctx, lens[b], D, NL, GGML_TYPE_F32));
        ASSERT_TRUE(fill_cross(r, kv, encs[b], lens[b]));
        // The single runs use the flash path because the batched builder refuses the other one, so
        // both sides do the same kind of attention. Each cache has exactly the utterance's own
        // length and needs no padding.
        want[b] = steps(r, kv, ids[b], 0, n_ctx, lens[b], true);
        ASSERT_EQ(want[b].size(), static_cast<size_t>(n_steps));
    }

    CanaryKvCache kv;
    ASSERT_TRUE(orvel::canary::kv_cache_init_batched(kv, r.backend(), n_ctx, T_max, D, NL, B, GGML_TYPE_F32));
    {
        Ctx c(orvel::canary::cross_kv_graph_nodes(r.hp(), true));
        const auto cg = orvel::canary::build_cross_kv_graph_batched(c.ctx, r.w(), r.hp(), kv, T_max, B);
        ASSERT_TRUE(compute(r, cg.graph, [&] { set_f32(cg.enc_in, packed); }));
    }
    // each utterance's cross rows equal its own single projection; the
    // padding frames after them hold the bias alone
    for (int32_t b = 0; b < B; ++b) {
        CanaryKvCache one;
        ASSERT_TRUE(orvel::canary::kv_cache_init(one, r.backend(), n_ctx, lens[b], D, NL, GGML_TYPE_F32));
        ASSERT_TRUE(fill_cross(r, one, encs[b], lens[b]));
        const auto single = get_cache(one.cross_v), batched = get_cache(kv.cross_v);
        for (int32_t l = 0; l < NL; ++l) {
            const auto& bias = r.spec.tensor("dec.layer." + std::to_string(l) + ".cross_attn.v.bias").values;
            for (int32_t t = 0; t < T_max; ++t)
                for (int32_t ch = 0; ch < D; ++ch) {
                    // The batched layout is layer, utterance, frame, channel. For l = 1, b = 2, t
                    // = 3 the frame index is (1 * 3 + 2) * 7 + 3 = 38, so its values start at 608.
                    // That is the first padding frame of the utterance of length 3: a zero input
                    // leaves just the projection's bias, which is not zero and has to be masked
                    // later.
                    const float got = batched[static_cast<size_t>(((l * B + b) * T_max + t) * D + ch)];
                    const float want_v = t < lens[b] ? single[static_cast<size_t>((l * lens[b] + t) * D + ch)]
                                                     : bias[static_cast<size_t>(ch)];
                    ASSERT_NEAR(got, want_v, 1e-5) << b << "," << l << "," << t;
                }
        }
    }
    Ctx c(orvel::canary::decoder_graph_nodes(r.hp(), true));
    const auto sg = orvel::canary::build_step_graph_batched(c.ctx, r.w(), r.hp(), kv, n_ctx, T_max, B, true);
    ASSERT_NE(sg.graph, nullptr);
    ggml_backend_sched_reset(r.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(r.sched, sg.graph));
    // One row of T_max entries per utterance, with minus infinity on its padding frames. Without
    // this, the bias-only values there would take a share of the attention.
    std::vector<float> cross(static_cast<size_t>(B) * T_max);
    for (int32_t b = 0; b < B; ++b)
        for (int32_t t = 0; t < T_max; ++t) cross[static_cast<size_t>(b * T_max + t)] = t < lens[b] ? 0.0f : -INFINITY;
    for (int32_t i = 0; i < n_steps; ++i) {
        // every input before every compute: the allocator may lend an
        // input's memory to later nodes once it has been read
        set_f16(sg.cross_mask, cross);
        // All utterances advance together, so position and cache row are the same i across the
        // batch; the tokens differ.
        std::vector<int32_t> tok(B), pos(B, i);
        std::vector<int64_t> row(B, i);
        // The self mask is one row of n_ctx entries per utterance, laid end to end.
        std::vector<float> self;
        for (int32_t b = 0; b < B; ++b) {
            tok[static_cast<size_t>(b)] = ids[b][static_cast<size_t>(i)];
            const auto m = step_mask(n_ctx, i);
            self.insert(self.end(), m.begin(), m.end());
        }
        set_i32(sg.token_ids, tok);
        set_i32(sg.pos_ids, pos);
        set_i64(sg.kv_idx, row);
        set_f16(sg.self_mask, self);
        ASSERT_EQ(ggml_backend_sched_graph_compute(r.sched, sg.graph), GGML_STATUS_SUCCESS);
        const auto got = get_i32(sg.argmax);
        // Utterance b at step i is compared with its own single run, so a mix-up between batch
        // slots shows as well as a wrong mask.
        for (int32_t b = 0; b < B; ++b) EXPECT_EQ(got[static_cast<size_t>(b)], want[b][static_cast<size_t>(i)]) << b << "," << i;
    }
}

// Equal maxima at two ids: the device argmax of every graph and the host's
// pick over the log-probabilities all take the later one.
TEST(CanaryDecoder, TiesGiveTheSameIdOnEveryPath) {
    CanaryGeometry g;
    // With zero head weights the scores are the bias alone, whatever the tokens or the audio, so
    // ids 3 and 7 tie exactly at every position. The 24 is the default vocabulary size.
    Rig r(g, [](FixtureSpec& f) {
        const auto& w = f.tensor("dec.head.weight");
        f.set_tensor_values("dec.head.weight", std::vector<float>(w.values.size(), 0.0f));
        std::vector<float> bias(24, 0.0f);
        bias[3] = 1.0f;
        bias[7] = 1.0f;
        f.set_tensor_values("dec.head.bias", bias);
    });
    ASSERT_NE(r.sched, nullptr);
    const int32_t T = 4, D = g.dec_d, n_ctx = 8;
    const auto enc = random_values(static_cast<size_t>(T) * D, 9);
    CanaryKvCache kv;
    ASSERT_TRUE(orvel::canary::kv_cache_init(kv, r.backend(), n_ctx, T, D, g.dec_layers, GGML_TYPE_F32));
    ASSERT_TRUE(fill_cross(r, kv, enc, T));
    const auto dev = prompt(r, kv, {1, 3, 10}, 0, T, true, true);
    ASSERT_TRUE(dev.ok);
    EXPECT_EQ(dev.argmax, 7);
    // Runs the same three tokens again at n_past 0, overwriting the same rows, this time with the
    // host choosing from row 2, the last token's.
    const auto host = prompt(r, kv, {1, 3, 10}, 0, T, false, false);
    ASSERT_TRUE(host.ok);
    EXPECT_EQ(row_argmax(host.logits, g.vocab, 2), 7);
    // Carries on at position 3, right after the three prompt tokens, on the path without flash.
    EXPECT_EQ(steps(r, kv, {5, 6}, 3, n_ctx, T, false), (std::vector<int32_t>{7, 7}));

    CanaryKvCache bk;
    // The cross rows of this cache are not filled: the head ignores the decoder's state, so the
    // pick does not depend on them.
    ASSERT_TRUE(orvel::canary::kv_cache_init_batched(bk, r.backend(), n_ctx, T, D, g.dec_layers, 2, GGML_TYPE_F16));
    Ctx c(orvel::canary::decoder_graph_nodes(r.hp(), true));
    // The step works on 4 of the 8 cache rows, so each utterance's self mask has 4 entries, not
    // n_ctx.
    const auto sg = orvel::canary::build_step_graph_batched(c.ctx, r.w(), r.hp(), bk, 4, T, 2, true);
    ASSERT_TRUE(compute(r, sg.graph, [&] {
        set_i32(sg.token_ids, {1, 2});
        set_i32(sg.pos_ids, {0, 0});
        set_i64(sg.kv_idx, {0, 0});
        std::vector<float> self = step_mask(4, 0), second = step_mask(4, 0);
        self.insert(self.end(), second.begin(), second.end());
        set_f16(sg.self_mask, self);
        set_f16(sg.cross_mask, std::vector<float>(static_cast<size_t>(2 * T), 0.0f));
    }));
    EXPECT_EQ(get_i32(sg.argmax), (std::vector<int32_t>{7, 7}));
}

// Arguments that do not fit the cache are refused before a node is built.
TEST(CanaryDecoder, BuildersRefuseWhatDoesNotFit) {
    CanaryGeometry g;
    Rig r(g);
    ASSERT_NE(r.sched, nullptr);
    const int32_t D = g.dec_d, NL = g.dec_layers;
    // The limits the cases run into: 8 rows and 4 frames, one utterance in kv and two in batched,
    // with unallocated left as constructed.
    CanaryKvCache kv, batched, unallocated;
    ASSERT_TRUE(orvel::canary::kv_cache_init(kv, r.backend(), 8, 4, D, NL, GGML_TYPE_F16));
    ASSERT_TRUE(orvel::canary::kv_cache_init_batched(batched, r.backend(), 8, 4, D, NL, 2, GGML_TYPE_F16));
    CanaryKvCache too_long;
    // With 64 rows, a prompt of 2 tokens at n_past 40 fits the cache but not the position table,
    // so only the position check can refuse it.
    ASSERT_TRUE(orvel::canary::kv_cache_init(too_long, r.backend(), 64, 4, D, NL, GGML_TYPE_F16)); // > 40 positions
    struct Case {
        const char* what;
        // The graph pointer converts to bool, so a refusal, which returns a null graph, becomes
        // false.
        std::function<bool(ggml_context*)> build; // true when a graph was made
        const char* msg;
    };
    auto& w = r.w();
    auto& hp = r.hp();
    using namespace orvel::canary;
    // Each message fragment carries the offending value, so a refusal for another reason does not
    // pass. For example 3 new tokens after 6 need 9 rows where the cache has 8.
    const Case cases[] = {
        {"prompt: no tokens", [&](ggml_context* c) { return build_decoder_graph_kv(c, w, hp, kv, 0, 0, 4, true, true).graph; },
         "canary decoder_kv: invalid arg (ctx="},
        {"prompt: past the cache", [&](ggml_context* c) { return build_decoder_graph_kv(c, w, hp, kv, 3, 6, 4, true, true).graph; },
         "canary decoder_kv: n_past=6 + n_tokens=3"},
        {"prompt: negative n_past", [&](ggml_context* c) { return build_decoder_graph_kv(c, w, hp, kv, 2, -1, 4, true, true).graph; },
         "n_past=-1"},
        {"prompt: another T_enc", [&](ggml_context* c) { return build_decoder_graph_kv(c, w, hp, kv, 2, 0, 5, true, true).graph; },
         "T_enc=5 do not fit"},
        {"prompt: batched cache", [&](ggml_context* c) { return build_decoder_graph_kv(c, w, hp, batched, 2, 0, 4, true, true).graph; },
         "n_batch=2"},
        {"prompt: cache unallocated", [&](ggml_context* c) { return build_decoder_graph_kv(c, w, hp, unallocated, 1, 0, 4, true, true).graph; },
         "do not fit the cache"},
        {"prompt: past the position table", [&](ggml_context* c) { return build_decoder_graph_kv(c, w, hp, too_long, 2, 40, 4, true, true).graph; },
         "or the 40 positions"},
        {"step: no rows", [&](ggml_context* c) { return build_step_graph(c, w, hp, kv, 0, 4, true).graph; },
         "canary step: invalid arg (max_n_kv=0, T_enc=4)"},
        {"step: beyond n_ctx", [&](ggml_context* c) { return build_step_graph(c, w, hp, kv, 9, 4, true).graph; },
         "canary step: max_n_kv=9 exceeds kv_cache.n_ctx=8"},
        {"step: another T_enc", [&](ggml_context* c) { return build_step_graph(c, w, hp, kv, 8, 3, true).graph; },
         "canary step: T_enc=3"},
        {"step: batched cache", [&](ggml_context* c) { return build_step_graph(c, w, hp, batched, 8, 4, true).graph; },
         "n_batch=2"},
        {"batched: soft-max", [&](ggml_context* c) { return build_step_graph_batched(c, w, hp, batched, 8, 4, 2, false).graph; },
         "canary step(batched): requires flash path"},
        {"batched: L beyond n_ctx", [&](ggml_context* c) { return build_step_graph_batched(c, w, hp, batched, 9, 4, 2, true).graph; },
         "canary step(batched): L=9"},
        {"batched: another B", [&](ggml_context* c) { return build_step_graph_batched(c, w, hp, batched, 8, 4, 3, true).graph; },
         "B=3 do not fit"},
        {"batched: another T_max", [&](ggml_context* c) { return build_step_graph_batched(c, w, hp, batched, 8, 5, 2, true).graph; },
         "T_max=5"},
        {"batched: single cache", [&](ggml_context* c) { return build_step_graph_batched(c, w, hp, kv, 8, 4, 2, true).graph; },
         "n_batch=1"},
        {"cross: no frames", [&](ggml_context* c) { return build_cross_kv_graph(c, w, hp, kv, 0).graph; },
         "canary cross_kv: invalid arg (ctx="},
        {"cross: another T_enc", [&](ggml_context* c) { return build_cross_kv_graph(c, w, hp, kv, 5).graph; },
         "canary cross_kv: T_enc=5 does not fit the cache"},
        {"cross: batched cache", [&](ggml_context* c) { return build_cross_kv_graph(c, w, hp, batched, 4).graph; },
         "does not fit the cache"},
        {"cross batched: another B", [&](ggml_context* c) { return build_cross_kv_graph_batched(c, w, hp, batched, 4, 3).graph; },
         "n_batch=3 do not fit"},
        {"cross batched: another T_max", [&](ggml_context* c) { return build_cross_kv_graph_batched(c, w, hp, batched, 6, 2).graph; },
         "T_max=6"},
        {"encoder: no frames", [&](ggml_context* c) { return build_encoder_graph(c, w, hp, 0, 0, true, "CPU").graph; },
         "canary encoder: invalid arg (ctx="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ctx ctx(orvel::canary::encoder_graph_nodes(hp));
        // A new capture for each case, so the message found belongs to this refusal and not to an
        // earlier one.
        LogCapture log;
        EXPECT_FALSE(c.build(ctx.ctx));
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
    // A null context must give a null graph even when all the other arguments fit the cache.
    LogCapture log;
    EXPECT_EQ(build_decoder_graph_kv(nullptr, w, hp, kv, 1, 0, 4, true, true).graph, nullptr);
    EXPECT_EQ(build_step_graph_batched(nullptr, w, hp, batched, 8, 4, 2, true).graph, nullptr);
    EXPECT_EQ(build_cross_kv_graph_batched(nullptr, w, hp, batched, 4, 2).graph, nullptr);
}

// A decoder deeper than the fixed graph sizes hold still builds (ggml aborts
// on a full graph), and the dump taps stop at 64 layers.
TEST(CanaryDecoder, DeepModelsFitTheirGraphs) {
    CanaryGeometry g;
    // Deep but narrow: 80 decoder layers of width 16 reach the node counts in question while the
    // weights stay small. The graphs here are built and not computed.
    g.dec_layers = 80;
    g.dec_d = 16;
    g.dec_ff = 16;
    g.enc_layers = 40;
    Rig r(g);
    ASSERT_NE(r.sched, nullptr);
    CanaryKvCache kv;
    ASSERT_TRUE(orvel::canary::kv_cache_init(kv, r.backend(), 8, 3, g.dec_d, g.dec_layers, GGML_TYPE_F16));
    {
        // The node count is derived from the loaded hyperparameters, so it grows with the layers;
        // the builders are expected to size their graphs to match.
        Ctx c(orvel::canary::decoder_graph_nodes(r.hp(), false));
        const auto dg = orvel::canary::build_decoder_graph_kv(c.ctx, r.w(), r.hp(), kv, 4, 0, 3, true, true);
        ASSERT_NE(dg.graph, nullptr);
        // Layer 40 is 80 / 2, the middle tap that the reference test also dumps, and it lies below
        // the limit of 64.
        EXPECT_NE(dg.self_attn_out[40], nullptr);
        EXPECT_EQ(dg.self_attn_out[63], nullptr); // layer 79 has no slot
    }
    {
        Ctx c(orvel::canary::encoder_graph_nodes(r.hp()));
        const auto eg = orvel::canary::build_encoder_graph(c.ctx, r.w(), r.hp(), 200, 0, false, "CPU");
        ASSERT_NE(eg.graph, nullptr);
        // The middle of 40 encoder layers is block 20, and this tensor keeps its block name
        // because it has no second role.
        EXPECT_STREQ(ggml_get_name(eg.mid_out), "enc.block.20.out");
        EXPECT_EQ(eg.last_out, eg.native); // one tensor, named by its last role
        EXPECT_STREQ(ggml_get_name(eg.native), "enc.final");
    }
    {
        CanaryKvCache bk;
        // The batched step graph is built differently from the prompt graph, so its size is
        // checked on its own, here with four utterances.
        ASSERT_TRUE(orvel::canary::kv_cache_init_batched(bk, r.backend(), 8, 3, g.dec_d, g.dec_layers, 4, GGML_TYPE_F16));
        Ctx c(orvel::canary::decoder_graph_nodes(r.hp(), true));
        EXPECT_NE(orvel::canary::build_step_graph_batched(c.ctx, r.w(), r.hp(), bk, 8, 3, 4, true).graph, nullptr);
    }
}

} // namespace
