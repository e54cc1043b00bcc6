// The causal LM layer on ggml against an independent PyTorch float64
// reference over the same weights: every builder, flash and soft-max
// attention, F32, F16 and Q8_0 weights, F32 and F16 caches, q/k norms and the
// FFN scale on and off, and the cache rows each builder writes; and a
// prompt on the packed products against the same prompt on ggml's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../conformer/graph_harness.h"
#include "layers/causal_lm.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using namespace orvel::causal_lm;
using orvel::test::close_to;
using orvel::test::FixtureSpec;
using orvel::test::GraphRun;
using orvel::test::read_tensor;
using orvel::test::TempDir;
using orvel::test::TensorSet;

// The head layout keeps the tensors rectangular: keys and values are KW = 2 * 8 = 16 wide, queries
// QW = 4 * 8 = 32. FF = 24 is deliberately no multiple of 32, which matters for the Q8_0 folder.
// NCTX must hold the longest sequence, 5 + 4 = 9 rows, and leaves rows past it that the tests mask
// off.
constexpr int D = 32, H = 4, HKV = 2, HD = 8, KW = HKV * HD, QW = H * HD, FF = 24, NL = 2, NCTX = 16;
constexpr int NSEQ = 3, STEPS = 4;
// Unequal lengths make the batched tests pad, mask and step each sequence at its own position.
constexpr int kPrompt[NSEQ] = {3, 5, 4};
// Both values are passed to the Python reference as the literals "eps=1e-6" and "theta=10000" in
// Reference(), so a change here has to be made there as well.
constexpr float kEps = 1e-6f, kTheta = 10000.0f;
constexpr int kSeq = 1; // the sequence the single-sequence builders run

// Prompt and stepped tokens together: 7, 9 and 8 for sequences 0, 1 and 2. The reference runs over
// this full length, and the tests cut their prefill and step parts out of it.
int seq_len(int b) { return kPrompt[b] + STEPS; }

// The seed fixes the values, so a caller can regenerate the same input; callers vary the seed to
// get different data.
std::vector<float> uniform(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Dimensions are in ggml order: ne0 is the contiguous one, the input width of a matrix, and ne1
// its output width.
struct WeightShape {
    const char* name;
    int64_t ne0, ne1; // ne1 0: a vector
};
const WeightShape kWeights[] = {
    {"attn_norm", D, 0}, {"ffn_norm", D, 0}, {"wq", D, QW},   {"wk", D, KW}, {"wv", D, KW},   {"wo", QW, D},
    {"q_norm", HD, 0},   {"k_norm", HD, 0},  {"gate", D, FF}, {"up", D, FF}, {"down", FF, D}, {"ffn_scale", D, 0},
};

// Weights (three folders: F32, F16 and Q8_0 matrices; Q8_0 rows hold 32
// values, so the Q8_0 folder's down projection, FF wide, stays F32), inputs
// and the reference outputs, made once per test binary.
struct Reference {
    TempDir dir;
    bool ok = false;
    std::string python_out;

    // A failed write returns early with `ok` still false and `python_out` empty. Tests have to
    // check `ok` before they read any reference array.
    Reference() {
        for (auto [folder, type] :
             {std::pair{"f32", GGML_TYPE_F32}, std::pair{"f16", GGML_TYPE_F16}, std::pair{"q8", GGML_TYPE_Q8_0}}) {
            FixtureSpec f("causal-lm-test");
            for (int il = 0; il < NL; ++il)
                for (const auto& w : kWeights) {
                    const std::string name = "blk." + std::to_string(il) + "." + w.name;
                    if (w.ne1 == 0) {
                        // Vectors stay F32 in all three folders; only the matrices follow the
                        // folder's type.
                        f.add_tensor(name, {w.ne0}, GGML_TYPE_F32, 0.4f);
                        auto v = f.tensor(name).values;
                        for (auto& x : v) x += 1.0f; // gains near one
                        f.set_tensor_values(name, v);
                    } else {
                        // A ggml row must be a whole number of blocks. Among the matrices only
                        // "down" has ne0 = 24, and 24 % 32 = 24, so it alone falls back to F32;
                        // the others have ne0 = 32, exactly one block per row.
                        const bool q8_down = type == GGML_TYPE_Q8_0 && w.ne0 % 32 != 0;
                        f.add_tensor(name, {w.ne0, w.ne1}, q8_down ? GGML_TYPE_F32 : type, 0.3f);
                    }
                }
            std::filesystem::create_directories(dir / folder);
            // The same weights go out twice, as GGUF for the ggml model and as .npy for the Python
            // reference, so both sides compute from one set of values.
            if (!f.write(dir / folder / "model.gguf") || !f.write_npy(dir / folder)) return;
        }
        for (int b = 0; b < NSEQ; ++b) {
            // One seed per sequence, so a batched graph that mixed up its sequences could not pass
            // by having equal inputs.
            auto x = uniform(static_cast<size_t>(seq_len(b)) * D, 100 + b);
            // The .npy shape is {columns, D}, slowest dimension first, while the ggml tensors are
            // {D, columns}. The flat data is the same in both, so no transpose is needed when it
            // is read back.
            if (!orvel::test::write_npy(dir / ("x_seq" + std::to_string(b) + ".npy"), x.data(), {seq_len(b), D}))
                return;
        }
        // Runs last, since the script needs every weight and input file in place. The reference
        // counts as good only on exit code 0; the script's output is kept for the assertion
        // message in SetUp().
        ok = orvel::test::run_python("layers/causal_lm_ref.py",
                                     {dir.path().string(), "n_layer=" + std::to_string(NL),
                                      "n_head=" + std::to_string(H), "n_head_kv=" + std::to_string(HKV),
                                      "head_dim=" + std::to_string(HD), "eps=1e-6", "theta=10000",
                                      "n_seq=" + std::to_string(NSEQ)},
                                     &python_out) == 0;
    }
    // A failed read is recorded as a test failure but does not stop the caller, which goes on with
    // whatever `v` holds. The path is relative to the temporary folder.
    std::vector<float> npy(const std::string& rel) const {
        std::vector<float> v;
        std::vector<int64_t> shape;
        EXPECT_TRUE(orvel::test::read_npy(dir / rel, v, shape)) << rel;
        return v;
    }
};

// Built on first use and kept until the program exits, so the Python run happens once however many
// configurations run, and the temporary folder outlives every test that reads from it.
const Reference& reference() {
    static Reference r;
    return r;
}

struct Backend {
    Backend() : be(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(be, 2); }
    ~Backend() { ggml_backend_free(be); }
    ggml_backend_t be;
};

// Inputs of one graph: floats through TensorSet, other types written after upload.
struct Inputs {
    explicit Inputs(ggml_backend_t be) : set(be) {}
    ggml_tensor* f32(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& v) {
        return set.add(name, std::move(ne), v);
    }
    ggml_tensor* i32(const std::string& name, std::vector<int64_t> ne, const std::vector<int32_t>& v) {
        return raw_of(name, std::move(ne), GGML_TYPE_I32, v.data(), v.size() * 4);
    }
    ggml_tensor* i64(const std::string& name, std::vector<int64_t> ne, const std::vector<int64_t>& v) {
        return raw_of(name, std::move(ne), GGML_TYPE_I64, v.data(), v.size() * 8);
    }
    // The CPU kernel of ggml's flash attention reads its mask as F16, the soft-max path adds an
    // F32 one. Both values used here, 0 and minus infinity, convert to F16 exactly.
    ggml_tensor* mask(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& v, bool f16) {
        if (!f16) return f32(name, std::move(ne), v);
        std::vector<ggml_fp16_t> h(v.size());
        for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
        return raw_of(name, std::move(ne), GGML_TYPE_F16, h.data(), h.size() * 2);
    }
    // Storage comes first: the raw tensors can be written only after set.upload() has run. The
    // size check compares the bytes given with the tensor's own size, so an index list of the
    // wrong length fails here instead of writing out of bounds. ASSERT_EQ leaves only this
    // function, not the calling test.
    void upload() {
        set.upload();
        for (auto& [t, bytes] : raw) {
            ASSERT_EQ(bytes.size(), ggml_nbytes(t)) << ggml_get_name(t);
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }
    TensorSet set;

private:
    // The bytes are copied because upload() runs later, when the caller's buffer, such as the
    // converted mask `h`, is already gone. The tensor is added with an empty value list and filled
    // in upload().
    ggml_tensor* raw_of(const std::string& name, std::vector<int64_t> ne, ggml_type type, const void* data, size_t n) {
        ggml_tensor* t = set.add(name, std::move(ne), {}, type);
        raw.push_back(
            {t, std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n)});
        return t;
    }
    std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> raw;
};

// One test configuration. `what` doubles as the gtest name of the instance, so in kConfigs it has
// to be unique and made of letters, digits and underscores. `rtol` is the tolerance for outputs
// and cache rows alike.
struct Config {
    const char* what;
    const char* wt; // weight folder
    ggml_type cache_type;
    bool qk, scale, flash;
    float rtol;
    bool host = false; // prompts of kPackedMinCols columns and more on the packed products
};
// gtest finds this overload by argument-dependent lookup and prints the name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const Config& c, std::ostream* os) { *os << c.what; }

// One fixture's weights with each layer's gate and up packed.
struct Model {
    // Loads and uploads the weights, points the layer views at them, then packs gate and up.
    // Packing comes after the upload because it needs the weight values. The load is checked with
    // EXPECT_TRUE since gtest's ASSERT macros cannot return from a constructor.
    explicit Model(const Config& c) : w(be.be) {
        const Reference& r = reference();
        EXPECT_TRUE(w.load_gguf(r.dir / c.wt / "model.gguf"));
        w.upload();
        std::vector<GateUpEntry> entries;
        for (int il = 0; il < NL; ++il) {
            auto g = [&](const char* n) { return w["blk." + std::to_string(il) + "." + n]; };
            // A reference, so the assignments fill the Model's own array and the address of
            // `gate_up` stored in `entries` below stays valid for the packing call.
            BlockView& v = views[il];
            v.attn_norm = g("attn_norm"), v.ffn_norm = g("ffn_norm");
            v.wq = g("wq"), v.wk = g("wk"), v.wv = g("wv"), v.wo = g("wo");
            // A null norm or scale pointer is how a configuration turns that step off. The weight
            // is in the file in every case, so one folder serves all combinations of `qk` and
            // `scale`.
            v.q_norm = c.qk ? g("q_norm") : nullptr, v.k_norm = c.qk ? g("k_norm") : nullptr;
            v.down = g("down"), v.ffn_scale = c.scale ? g("ffn_scale") : nullptr;
            // Gate and up do not enter the view as plain tensors: pack_gate_up() receives both
            // sources and the address of the view's `gate_up`.
            entries.push_back({g("gate"), g("up"), &v.gate_up});
        }
        packed_ok = pack_gate_up(be.be, D, FF, entries, packed, "test");
        params.n_head = H, params.n_head_kv = HKV, params.head_dim = HD, params.n_ctx_orig = 4096;
        params.rms_eps = kEps, params.rope_theta = kTheta;
        params.host_products = c.host;
    }
    // Runs before the members are destroyed, so the packed weights are released while the backend
    // still exists.
    ~Model() { packed.free(); }

    // Must stay declared before `w`: members are built in declaration order and `w` takes this
    // backend in the initializer list. Destruction runs in reverse, so the backend goes last.
    Backend be;
    TensorSet w;
    PackedGateUpHandles packed;
    bool packed_ok = false;
    BlockView views[NL];
    BlockParams params;
};

using LayerFn = std::function<ggml_tensor*(ggml_context*, ggml_cgraph*, ggml_tensor*, int)>;

// Runs both layers in one graph; empty on failure. `custom` counts the
// graph's custom nodes (the packed products' among them).
std::vector<float> run_layers(Model& m, Inputs& in, ggml_tensor* x, const LayerFn& fn, int* custom = nullptr) {
    in.upload();
    GraphRun g;
    ggml_tensor* cur = x;
    for (int il = 0; il < NL && cur != nullptr; ++il) cur = fn(g.ctx, g.graph, cur, il);
    EXPECT_NE(cur, nullptr);
    if (cur == nullptr) return {};
    g.output(cur);
    // Counted once the graph is complete. If building failed, the caller's initial value stays,
    // which is how AgreesWithGgmlProducts can tell "none" from "never counted".
    if (custom != nullptr) *custom = g.count(GGML_OP_CUSTOM);
    EXPECT_TRUE(g.allocate(m.be.be));
    EXPECT_TRUE(g.compute(m.be.be));
    return read_tensor(cur);
}

// `first` and `count` are in values, not rows or bytes; callers multiply cache rows by KW. A type
// other than F32 is read as F16, the two cache types used here.
std::vector<float> read_any(ggml_tensor* t, int64_t first, int64_t count) {
    std::vector<float> out(static_cast<size_t>(count));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), first * 4, count * 4);
    } else {
        std::vector<ggml_fp16_t> h(static_cast<size_t>(count));
        ggml_backend_tensor_get(t, h.data(), first * 2, count * 2);
        for (size_t i = 0; i < h.size(); ++i) out[i] = ggml_fp16_to_fp32(h[i]);
    }
    return out;
}

// Copies whole columns: slice(y, 8, 1) gives values 256 to 287 at the default width D. Cache rows
// are cut with width KW. There is no bounds check, so the range must lie inside `v`.
std::vector<float> slice(const std::vector<float>& v, int64_t first_col, int64_t cols, int64_t width = D) {
    return std::vector<float>(v.begin() + first_col * width, v.begin() + (first_col + cols) * width);
}

// Additive mask over n_kv keys for n queries at positions p0 ..: key j is seen by query i when j <= p0 + i.
std::vector<float> causal(int n_kv, int n, int p0, int valid = 1 << 30) {
    std::vector<float> m(static_cast<size_t>(n_kv) * n, -INFINITY);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n_kv; ++j)
            if (j <= p0 + i && j < valid) m[static_cast<size_t>(i) * n_kv + j] = 0.0f;
    return m;
}

// Positions are I32 and cache row indices I64 in these graphs, hence the two versions. iota32(4,
// 5) is 5, 6, 7, 8.
std::vector<int32_t> iota32(int n, int from = 0) {
    std::vector<int32_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = from + i;
    return v;
}
std::vector<int64_t> iota64(int n, int from = 0) {
    std::vector<int64_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

class LmBlock : public ::testing::TestWithParam<Config> {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a good
    // reference and packed weights. Every test gets a fresh Model.
    void SetUp() override {
        const Reference& r = reference();
        ASSERT_TRUE(r.ok) << r.python_out;
        const Config& c = GetParam();
        // For F32 weights with norms and scale this is "out/f32_q1s1_seq", and ref(1, "y") then
        // reads "out/f32_q1s1_seq1_y.npy". Attention path and cache type are not part of the name:
        // they must not change the result, so such configurations share one reference.
        stem_ = std::string("out/") + c.wt + "_q" + (c.qk ? "1" : "0") + "s" + (c.scale ? "1" : "0") + "_seq";
        m_ = std::make_unique<Model>(c);
        ASSERT_TRUE(m_->packed_ok);
    }
    std::vector<float> ref(int b, const std::string& what) const {
        return reference().npy(stem_ + std::to_string(b) + "_" + what + ".npy");
    }
    std::vector<float> x_of(int b) const { return reference().npy("x_seq" + std::to_string(b) + ".npy"); }
    // Rows [0, n) of layer il's keys and values, starting at cache row `start`, against the reference.
    void expect_cache(const KvCache& cache, int b, int64_t start, int n, const char* where) const {
        const float rtol = GetParam().rtol;
        for (int il = 0; il < NL; ++il) {
            SCOPED_TRACE(std::string(where) + " layer " + std::to_string(il));
            // With no stride set the layers lie back to back, NCTX rows each. `s` is a row number
            // and becomes a value offset through the factor KW.
            const int64_t s = start + static_cast<int64_t>(il) * (start_stride_ > 0 ? start_stride_ : NCTX);
            EXPECT_TRUE(close_to(read_any(cache.k, s * KW, int64_t(n) * KW),
                                 slice(ref(b, "k" + std::to_string(il)), 0, n, KW), rtol));
            EXPECT_TRUE(close_to(read_any(cache.v, s * KW, int64_t(n) * KW),
                                 slice(ref(b, "v" + std::to_string(il)), 0, n, KW), rtol));
        }
    }
    std::string stem_;
    std::unique_ptr<Model> m_;
    int64_t start_stride_ = 0; // rows between the layers' slots; 0: n_ctx
};

// The whole sequence in one pass is the base case: all output columns and the cache rows of both
// layers are compared, without any step builder involved.
TEST_P(LmBlock, PrefillMatchesReference) {
    const Config& c = GetParam();
    const int N = seq_len(kSeq);
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, m_->be.be, NCTX, HKV, HD, NL, c.cache_type));
    Inputs in(m_->be.be);
    ggml_tensor* x = in.f32("x", {D, N}, x_of(kSeq));
    ggml_tensor* pos = in.i32("pos", {N}, iota32(N));
    // The prompt attends only to itself, so the mask is N by N and not NCTX wide.
    ggml_tensor* mask = in.mask("mask", {N, N}, causal(N, N, 0), c.flash);
    BlockOpts o;
    o.flash = c.flash;
    auto y = run_layers(*m_, in, x, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
        return block_prefill(ctx, gf, cur, m_->views[il], m_->params, cache, il, N, mask, pos, o);
    });
    EXPECT_TRUE(close_to(y, ref(kSeq, "y"), c.rtol));
    expect_cache(cache, kSeq, 0, N, "prefill");
    cache.free();
}

TEST_P(LmBlock, LastRowOnlyIsTheLastColumn) {
    const Config& c = GetParam();
    const int N = seq_len(kSeq);
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, m_->be.be, NCTX, HKV, HD, NL, c.cache_type));
    Inputs in(m_->be.be);
    ggml_tensor* x = in.f32("x", {D, N}, x_of(kSeq));
    ggml_tensor* pos = in.i32("pos", {N}, iota32(N));
    ggml_tensor* mask = in.mask("mask", {N, N}, causal(N, N, 0), c.flash);
    // Only the last layer drops to one row: the layer before it must keep all of them.
    auto y = run_layers(*m_, in, x, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
        BlockOpts o;
        o.flash = c.flash;
        // Set per layer, which is why the options are built inside the lambda here and outside it
        // in the other tests.
        o.last_row_only = il == NL - 1;
        ggml_tensor* out = block_prefill(ctx, gf, cur, m_->views[il], m_->params, cache, il, N, mask, pos, o);
        // The null check keeps a failed build from being dereferenced; run_layers() then reports
        // it.
        if (out != nullptr && il == NL - 1) {
            EXPECT_EQ(out->ne[0], D);
            EXPECT_EQ(out->ne[1], 1);
        }
        return out;
    });
    // N = 9, so the single output column is compared with column 8 of the full reference.
    EXPECT_TRUE(close_to(y, slice(ref(kSeq, "y"), N - 1, 1), c.rtol));
    cache.free();
}

// Prefills 5 tokens, then runs positions 5 to 8 one at a time. Each step is a new graph with new
// inputs; the cache is the only state carried over, so a wrong row written by one call shows up in
// the outputs of later ones.
TEST_P(LmBlock, PrefillThenStepsEqualsOnePrefill) {
    const Config& c = GetParam();
    const int P = kPrompt[kSeq], N = seq_len(kSeq);
    const auto x_all = x_of(kSeq), want = ref(kSeq, "y");
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, m_->be.be, NCTX, HKV, HD, NL, c.cache_type));
    {
        Inputs in(m_->be.be);
        ggml_tensor* x = in.f32("x", {D, P}, slice(x_all, 0, P));
        ggml_tensor* pos = in.i32("pos", {P}, iota32(P));
        ggml_tensor* mask = in.mask("mask", {P, P}, causal(P, P, 0), c.flash);
        BlockOpts o;
        o.flash = c.flash;
        auto y = run_layers(*m_, in, x, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
            return block_prefill(ctx, gf, cur, m_->views[il], m_->params, cache, il, P, mask, pos, o);
        });
        EXPECT_TRUE(close_to(y, slice(want, 0, P), c.rtol));
    }
    for (int p = P; p < N; ++p) {
        SCOPED_TRACE("step at " + std::to_string(p));
        Inputs in(m_->be.be);
        // Covers the rows filled so far plus the one this step writes. At p = 5 that is 6 keys,
        // all visible to the query, so the new key and value must be in the cache before attention
        // reads it.
        const int n_kv = p + 1;
        ggml_tensor* x = in.f32("x", {D, 1}, slice(x_all, p, 1));
        ggml_tensor* pos = in.i32("pos", {1}, {p});
        // The same number as `pos` but a different role: `pos` sets the rotary angle, `row` the
        // cache row that is written.
        ggml_tensor* row = in.i64("row", {1}, {p});
        ggml_tensor* mask = in.mask("mask", {n_kv, 1}, causal(n_kv, 1, p), c.flash);
        auto y = run_layers(*m_, in, x, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
            return block_step(ctx, gf, cur, m_->views[il], m_->params, cache, il, n_kv, mask, pos, row, c.flash);
        });
        EXPECT_TRUE(close_to(y, slice(want, p, 1), c.rtol));
    }
    expect_cache(cache, kSeq, 0, N, "after the steps");
    cache.free();
}

// Same split as the single-step test, but the 4 remaining tokens go through one graph, which
// therefore needs a causal mask among themselves.
TEST_P(LmBlock, StepNEqualsSingleSteps) {
    const Config& c = GetParam();
    const int P = kPrompt[kSeq], N = seq_len(kSeq), K = N - P;
    const auto x_all = x_of(kSeq), want = ref(kSeq, "y");
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, m_->be.be, NCTX, HKV, HD, NL, c.cache_type));
    {
        Inputs in(m_->be.be);
        ggml_tensor* x = in.f32("x", {D, P}, slice(x_all, 0, P));
        ggml_tensor* pos = in.i32("pos", {P}, iota32(P));
        ggml_tensor* mask = in.mask("mask", {P, P}, causal(P, P, 0), c.flash);
        BlockOpts o;
        o.flash = c.flash;
        // The outputs are dropped because this pass is run for the cache rows it leaves behind;
        // run_layers() still records a failure to build or compute.
        run_layers(*m_, in, x, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
            return block_prefill(ctx, gf, cur, m_->views[il], m_->params, cache, il, P, mask, pos, o);
        });
    }
    // The K new tokens at once, attending over the whole context with a causal mask.
    Inputs in(m_->be.be);
    ggml_tensor* x = in.f32("x", {D, K}, slice(x_all, P, K));
    ggml_tensor* pos = in.i32("pos", {K}, iota32(K, P));
    ggml_tensor* rows = in.i64("rows", {K}, iota64(K, P));
    // Query 0 stands at position 5 and sees keys 0 to 5, query 3 sees 0 to 8. Rows 9 to 15 are
    // part of the attended range but hold no token, and only the mask keeps them out.
    ggml_tensor* mask = in.mask("mask", {NCTX, K}, causal(NCTX, K, P), c.flash);
    auto y = run_layers(*m_, in, x, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
        return block_step_n(ctx, gf, cur, m_->views[il], m_->params, cache, il, K, NCTX, mask, pos, rows, c.flash);
    });
    EXPECT_TRUE(close_to(y, slice(want, P, K), c.rtol));
    expect_cache(cache, kSeq, 0, N, "after step_n");
    cache.free();
}

TEST_P(LmBlock, SlotBaseAndStridePlaceTheLayers) {
    const Config& c = GetParam();
    const int N = seq_len(kSeq);
    KvCache cache;
    // More slots than layers, so that some stay unused and can be checked for stray writes.
    ASSERT_TRUE(kv_init(cache, m_->be.be, NCTX, HKV, HD, 6, c.cache_type)); // slots 0 .. 5
    Inputs in(m_->be.be);
    ggml_tensor* x = in.f32("x", {D, N}, x_of(kSeq));
    ggml_tensor* pos = in.i32("pos", {N}, iota32(N));
    ggml_tensor* mask = in.mask("mask", {N, N}, causal(N, N, 0), c.flash);
    BlockOpts o;
    // Layer il goes to slot slot_base + il * slot_stride, that is 2 for layer 0 and 5 for layer 1,
    // the last slot there is.
    o.flash = c.flash, o.slot_base = 2, o.slot_stride = 3;
    auto y = run_layers(*m_, in, x, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
        return block_prefill(ctx, gf, cur, m_->views[il], m_->params, cache, il, N, mask, pos, o);
    });
    EXPECT_TRUE(close_to(y, ref(kSeq, "y"), c.rtol));
    start_stride_ = 3 * NCTX; // layer 0 from row 2 * n_ctx, layer 1 from row 5 * n_ctx
    expect_cache(cache, kSeq, 2 * NCTX, N, "slots 2 and 5");
    // every other row untouched
    const auto all_k = read_any(cache.k, 0, ggml_nelements(cache.k));
    for (int slot : {0, 1, 3, 4})
        for (int64_t e = 0; e < int64_t(NCTX) * KW; ++e)
            ASSERT_EQ(all_k[slot * NCTX * KW + e], 0.0f) << "slot " << slot;
    cache.free();
}

// Three prompts of different lengths prefilled together, then stepped
// together at their own positions, equal each sequence run alone.
TEST_P(LmBlock, BatchedEqualsEachAlone) {
    const Config& c = GetParam();
    KvCache cache;
    ASSERT_TRUE(kv_init_batched(cache, m_->be.be, NCTX, HKV, HD, NL, NSEQ, c.cache_type));
    ASSERT_EQ(cache.n_batch, NSEQ);
    const int T = 5; // the longest prompt; shorter ones are padded and masked
    std::vector<std::vector<float>> xs, want;
    for (int b = 0; b < NSEQ; ++b) xs.push_back(x_of(b)), want.push_back(ref(b, "y"));

    // The batched builders support flash attention only. In a soft-max configuration the test
    // instead checks that each returns null and logs why. The inputs have the shapes of a real
    // call, so the `false` flag is what gets refused, and zeros will do since no graph is
    // computed.
    if (!c.flash) {
        orvel::test::LogCapture log;
        Inputs in(m_->be.be);
        ggml_tensor* x = in.f32("x", {D, T, NSEQ}, std::vector<float>(size_t(D) * T * NSEQ));
        ggml_tensor* pos = in.i32("pos", {T}, iota32(T));
        ggml_tensor* rows = in.i64("rows", {T}, iota64(T));
        ggml_tensor* mask = in.mask("mask", {T, T, 1, NSEQ}, std::vector<float>(size_t(T) * T * NSEQ), true);
        ggml_tensor* xs1 = in.f32("x1", {D, NSEQ}, std::vector<float>(size_t(D) * NSEQ));
        ggml_tensor* pos1 = in.i32("pos1", {NSEQ}, iota32(NSEQ));
        ggml_tensor* rows1 = in.i64("rows1", {NSEQ}, iota64(NSEQ));
        ggml_tensor* mask1 = in.mask("mask1", {NCTX, 1, 1, NSEQ}, std::vector<float>(size_t(NCTX) * NSEQ), true);
        in.upload();
        GraphRun g;
        EXPECT_EQ(block_prefill_batched(g.ctx, g.graph, x, m_->views[0], m_->params, cache, 0, T, NSEQ, mask, pos, rows,
                                        false),
                  nullptr);
        EXPECT_TRUE(log.contains("causal_lm block_prefill_batched: non-flash unsupported")) << log.joined();
        EXPECT_EQ(block_step_batched(g.ctx, g.graph, xs1, m_->views[0], m_->params, cache, 0, NCTX, NSEQ, mask1, pos1,
                                     rows1, false),
                  nullptr);
        EXPECT_TRUE(log.contains("causal_lm block_step_batched: non-flash path unsupported")) << log.joined();
        cache.free();
        return;
    }

    // prefill: positions shared by the sequences, one row index list per sequence
    {
        Inputs in(m_->be.be);
        // Padding columns keep 0.25 rather than zero, so padding that leaked past the mask would
        // move the compared outputs.
        std::vector<float> x(size_t(D) * T * NSEQ, 0.25f), mask;
        std::vector<int64_t> rows;
        for (int b = 0; b < NSEQ; ++b) {
            // Only the prompt is copied, not the tokens stepped later. Sequence b starts at value
            // b * T * D, so sequence 1 starts at 160.
            std::copy_n(xs[b].begin(), size_t(D) * kPrompt[b], x.begin() + size_t(b) * T * D);
            auto m = causal(T, T, 0, kPrompt[b]);
            mask.insert(mask.end(), m.begin(), m.end());
            // Padding gets cache rows too: after the prefill, rows 3 and 4 of sequence 0 hold
            // padding. That does no harm, since the steps overwrite row 3 and then row 4 in the
            // same graph that first unmasks it.
            for (int i = 0; i < T; ++i) rows.push_back(i);
        }
        ggml_tensor* xt = in.f32("x", {D, T, NSEQ}, x);
        ggml_tensor* pos = in.i32("pos", {T}, iota32(T));
        ggml_tensor* rt = in.i64("rows", {T, NSEQ}, rows);
        ggml_tensor* mt = in.mask("mask", {T, T, 1, NSEQ}, mask, true);
        auto y = run_layers(*m_, in, xt, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
            return block_prefill_batched(ctx, gf, cur, m_->views[il], m_->params, cache, il, T, NSEQ, mt, pos, rt,
                                         true);
        });
        // Has to be fatal: slice() on the empty vector of a failed run would read out of bounds.
        ASSERT_EQ(y.size(), size_t(D) * T * NSEQ);
        for (int b = 0; b < NSEQ; ++b) {
            SCOPED_TRACE("prefill of sequence " + std::to_string(b));
            // Padded columns are left out, as the reference has nothing to compare them with.
            EXPECT_TRUE(close_to(slice(y, size_t(b) * T, kPrompt[b]), slice(want[b], 0, kPrompt[b]), c.rtol));
        }
    }
    // steps: one position and one row per sequence
    for (int s = 0; s < STEPS; ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        Inputs in(m_->be.be);
        std::vector<float> x, mask;
        std::vector<int32_t> pos;
        std::vector<int64_t> rows;
        for (int b = 0; b < NSEQ; ++b) {
            // Each sequence continues from its own prompt length: the first step runs at positions
            // 3, 5 and 4, the last at 6, 8 and 7.
            const int p = kPrompt[b] + s;
            auto col = slice(xs[b], p, 1);
            x.insert(x.end(), col.begin(), col.end());
            // One mask row per sequence over the whole context. At p = 3 keys 0 to 3 are open, and
            // key 4, still padding in sequence 0, stays hidden.
            auto m = causal(NCTX, 1, p);
            mask.insert(mask.end(), m.begin(), m.end());
            pos.push_back(p), rows.push_back(p);
        }
        ggml_tensor* xt = in.f32("x", {D, NSEQ}, x);
        ggml_tensor* pt = in.i32("pos", {NSEQ}, pos);
        ggml_tensor* rt = in.i64("rows", {NSEQ}, rows);
        ggml_tensor* mt = in.mask("mask", {NCTX, 1, 1, NSEQ}, mask, true);
        auto y = run_layers(*m_, in, xt, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
            return block_step_batched(ctx, gf, cur, m_->views[il], m_->params, cache, il, NCTX, NSEQ, mt, pt, rt, true);
        });
        ASSERT_EQ(y.size(), size_t(D) * NSEQ);
        for (int b = 0; b < NSEQ; ++b) {
            SCOPED_TRACE("sequence " + std::to_string(b));
            // A step yields one column per sequence, so column b of `y` belongs to sequence b.
            EXPECT_TRUE(close_to(slice(y, b, 1), slice(want[b], kPrompt[b] + s, 1), c.rtol));
        }
    }
    // sequence b of layer il from row (il * B + b) * n_ctx
    for (int b = 0; b < NSEQ; ++b) {
        SCOPED_TRACE("cache of sequence " + std::to_string(b));
        // The layers of one sequence are NSEQ * NCTX = 48 rows apart, because the slots of all
        // sequences for layer 0 come before those for layer 1.
        start_stride_ = int64_t(NSEQ) * NCTX;
        expect_cache(cache, b, int64_t(b) * NCTX, seq_len(b), "batched");
    }
    cache.free();
}

// Positions given per token in a batched prefill rotate the same as shared ones.
TEST_P(LmBlock, BatchedPrefillTakesPerTokenPositions) {
    const Config& c = GetParam();
    if (!c.flash) GTEST_SKIP() << "flash only";
    KvCache cache;
    ASSERT_TRUE(kv_init_batched(cache, m_->be.be, NCTX, HKV, HD, NL, NSEQ, c.cache_type));
    // The shortest prompt has 3 tokens, so no sequence needs padding and the plain causal mask
    // fits all three.
    const int T = 3; // every prompt's first three tokens
    Inputs in(m_->be.be);
    std::vector<float> x, mask;
    std::vector<int32_t> pos;
    for (int b = 0; b < NSEQ; ++b) {
        auto xb = slice(x_of(b), 0, T);
        x.insert(x.end(), xb.begin(), xb.end());
        auto m = causal(T, T, 0);
        mask.insert(mask.end(), m.begin(), m.end());
        // The list runs 0, 1, 2, 0, 1, 2, 0, 1, 2: T * NSEQ = 9 entries instead of the T shared
        // ones in BatchedEqualsEachAlone, with each sequence counting from zero again.
        for (int i = 0; i < T; ++i) pos.push_back(i);
    }
    ggml_tensor* xt = in.f32("x", {D, T, NSEQ}, x);
    ggml_tensor* pt = in.i32("pos", {T * NSEQ}, pos);
    ggml_tensor* rt = in.i64("rows", {T}, iota64(T)); // shared by the sequences
    ggml_tensor* mt = in.mask("mask", {T, T, 1, NSEQ}, mask, true);
    auto y = run_layers(*m_, in, xt, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
        return block_prefill_batched(ctx, gf, cur, m_->views[il], m_->params, cache, il, T, NSEQ, mt, pt, rt, true);
    });
    ASSERT_EQ(y.size(), size_t(D) * T * NSEQ);
    // Causal attention: the first T outputs of a longer sequence are those of its first T tokens.
    for (int b = 0; b < NSEQ; ++b)
        EXPECT_TRUE(close_to(slice(y, size_t(b) * T, T), slice(ref(b, "y"), 0, T), c.rtol)) << "sequence " << b;
    cache.free();
}

// A prompt on the packed products against the same prompt on ggml's, alone
// and batched: F32 and Q8_0 weights mean the same sums on both (Q8_0
// activations quantized per block alike), so they agree to float rounding;
// with residual factors too, which the packed product applies as it stores.
// The packed graphs hold the products as custom nodes; ggml's none, nor does
// a prompt of fewer columns than the packed product takes, nor one over F16
// weights (which keep ggml's F16 product).
TEST(LmBlockPacked, AgreesWithGgmlProducts) {
    ASSERT_TRUE(reference().ok) << reference().python_out;
    // Large enough for the longest prompt in the cases, 40 columns.
    constexpr int kCtx = 48;
    struct Case {
        const char* what;
        const char* wt;
        bool flash;
        // For a batch the columns of all prompts count together: four prompts of 8 give 32 and are
        // expected on the packed product, though 8 columns alone would be too few.
        int n, B; // B > 1: the batched prompt pass
        bool packed;
        float rtol;
        float residual_scale = 1.0f; // the packed product's store applies it
    };
    const Case cases[] = {
        {"f32, soft-max, odd prompt", "f32", false, 33, 1, true, 2e-5f},
        {"f16, flash, odd prompt: ggml's F16 product", "f16", true, 33, 1, false, 1e-2f},
        {"q8, flash, odd prompt", "q8", true, 33, 1, true, 2e-4f},
        {"q8, soft-max, scaled residuals", "q8", false, 40, 1, true, 2e-4f, 0.7f},
        {"q8, flash, a batch of three", "q8", true, 13, 3, true, 2e-4f},
        {"f32, flash, four prompts too short alone, enough together", "f32", true, 8, 4, true, 2e-5f},
        {"f32, flash, a batch of two, scaled residuals", "f32", true, 16, 2, true, 2e-5f, 1.5f},
        {"f32, one column short of the packed product", "f32", true, int(kPackedMinCols) - 1, 1, false, 2e-5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drawn once per case and used for both runs, so the two differ only in which products
        // compute them.
        const auto x = uniform(size_t(D) * c.n * c.B, 500 + c.n);
        std::vector<float> y[2];
        // Stays -1 when a graph could not be built, which fails both the "none" and the "some"
        // checks below.
        int custom[2] = {-1, -1};
        for (int host = 0; host < 2; ++host) {
            // Both runs load the same weight file with norms and scale on; only the last field
            // differs. The tolerance is 0 because Model does not use it; the comparison takes the
            // one of the case.
            Config cfg{c.what, c.wt, GGML_TYPE_F32, true, true, c.flash, 0.0f, host == 1};
            Model m(cfg);
            ASSERT_TRUE(m.packed_ok);
            // The builders read the parameters when they build the graph, so setting the factor
            // after the weights are packed is early enough.
            m.params.residual_scale = c.residual_scale;
            KvCache cache;
            Inputs in(m.be.be);
            ggml_tensor* pos = in.i32("pos", {c.n}, iota32(c.n));
            if (c.B == 1) {
                ASSERT_TRUE(kv_init(cache, m.be.be, kCtx, HKV, HD, NL, GGML_TYPE_F32));
                ggml_tensor* xt = in.f32("x", {D, c.n}, x);
                ggml_tensor* mask = in.mask("mask", {c.n, c.n}, causal(c.n, c.n, 0), c.flash);
                BlockOpts o;
                o.flash = c.flash;
                y[host] = run_layers(
                    m, in, xt,
                    [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
                        return block_prefill(ctx, gf, cur, m.views[il], m.params, cache, il, c.n, mask, pos, o);
                    },
                    &custom[host]);
            } else {
                ASSERT_TRUE(kv_init_batched(cache, m.be.be, kCtx, HKV, HD, NL, c.B, GGML_TYPE_F32));
                std::vector<float> mask;
                // All prompts in a batch have the full length n, so there is no padding and each
                // gets the same mask.
                for (int b = 0; b < c.B; ++b) {
                    auto mb = causal(c.n, c.n, 0);
                    mask.insert(mask.end(), mb.begin(), mb.end());
                }
                ggml_tensor* xt = in.f32("x", {D, c.n, c.B}, x);
                ggml_tensor* rows = in.i64("rows", {c.n}, iota64(c.n));
                ggml_tensor* mt = in.mask("mask", {c.n, c.n, 1, c.B}, mask, true);
                y[host] = run_layers(
                    m, in, xt,
                    [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int il) {
                        return block_prefill_batched(ctx, gf, cur, m.views[il], m.params, cache, il, c.n, c.B, mt,
                                                     pos, rows, true);
                    },
                    &custom[host]);
            }
            cache.free();
        }
        // Without this check the comparison could pass with both runs on the same products. Index
        // 0 is the ggml run, index 1 the one with packed products allowed.
        EXPECT_EQ(custom[0], 0);
        if (c.packed)
            EXPECT_GT(custom[1], 0);
        else
            EXPECT_EQ(custom[1], 0);
        // Makes sure the baseline holds real output before it is compared, as two failed runs
        // would give two equal, empty vectors.
        ASSERT_EQ(y[0].size(), size_t(D) * c.n * c.B);
        EXPECT_TRUE(close_to(y[1], y[0], c.rtol));
    }
}

// The tolerance follows the least precise type in use: 2e-4 when weights and cache are all F32,
// 1e-2 once either is F16, 3e-2 with Q8_0 weights. A new entry needs no new reference as long as
// its folder exists, since the script's outputs are picked by folder, `qk` and `scale`.
const Config kConfigs[] = {
    {"f32_flash_norms_scale", "f32", GGML_TYPE_F32, true, true, true, 2e-4f},
    {"f32_softmax_norms_scale", "f32", GGML_TYPE_F32, true, true, false, 2e-4f},
    {"f32_flash_plain", "f32", GGML_TYPE_F32, false, false, true, 2e-4f},
    {"f32_softmax_plain", "f32", GGML_TYPE_F32, false, false, false, 2e-4f},
    {"f16_flash_norms_scale_f16cache", "f16", GGML_TYPE_F16, true, true, true, 1e-2f},
    {"f16_softmax_norms_f16cache", "f16", GGML_TYPE_F16, true, false, false, 1e-2f},
    {"f32_flash_scale_f16cache", "f32", GGML_TYPE_F16, false, true, true, 1e-2f},
    {"f16_softmax_scale_f32cache", "f16", GGML_TYPE_F32, false, true, false, 1e-2f},
    {"q8_flash_norms_scale_f16cache", "q8", GGML_TYPE_F16, true, true, true, 3e-2f},
    {"q8_softmax_plain", "q8", GGML_TYPE_F32, false, false, false, 3e-2f},
};

// The name generator puts the configuration's name in place of gtest's running index, so a failing
// case or a test filter can be read without counting entries in kConfigs.
INSTANTIATE_TEST_SUITE_P(Configs, LmBlock, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.what); });

} // namespace
