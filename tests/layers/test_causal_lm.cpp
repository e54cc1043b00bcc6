// KV caches, gate/up packing, the builders' refusals and the batched greedy
// step loop of the causal LM layers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../conformer/graph_harness.h"
#include "core/model.h"
#include "layers/causal_lm.h"
#include "lm_scripted_step.h"
#include "support/test_util.h"

namespace {

using namespace orvel::causal_lm;
using orvel::test::GraphRun;
using orvel::test::LmScriptedStep;
using orvel::test::LogCapture;
using orvel::test::TensorSet;

// Owns one CPU backend for a test's lifetime. Tests declare it ahead of the tensor sets and
// weights built on it, and C++ destroys locals and members in reverse order, so the backend is
// freed after the objects that were given its handle.
struct Backend {
    Backend() : be(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(be, 2); }
    ~Backend() { ggml_backend_free(be); }
    ggml_backend_t be;
};

// Copies a tensor's raw storage through the backend call, without decoding it. That works for F16
// and Q8_0 as well as F32, and makes the comparisons built on it exact to the byte instead of
// close in value.
std::vector<uint8_t> bytes_of(ggml_tensor* t) {
    std::vector<uint8_t> b(ggml_nbytes(t));
    ggml_backend_tensor_get(t, b.data(), 0, b.size());
    return b;
}

// ---- caches ------------------------------------------------------------------------

TEST(KvCache, LayoutNamesAndZeroedBuffer) {
    Backend be;
    struct Case { int32_t n_batch; ggml_type type; const char* k_name; const char* v_name; int32_t want_batch; };
    // The first two rows vary only the element type. The third asks for 0 sequences and must come
    // out like 1: the unbatched tensor names and n_batch 1. With 3 sequences the names gain the
    // _batched suffix and the element count triples.
    const Case cases[] = {
        {1, GGML_TYPE_F32, "kv_self_k", "kv_self_v", 1},
        {1, GGML_TYPE_F16, "kv_self_k", "kv_self_v", 1},
        {0, GGML_TYPE_F16, "kv_self_k", "kv_self_v", 1},
        {3, GGML_TYPE_F16, "kv_self_k_batched", "kv_self_v_batched", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.k_name) + " n_batch " + std::to_string(c.n_batch));
        KvCache cache;
        // Leave freed garbage behind for the allocator to hand back.
        {
            // Byte size of one of the two cache tensors. For the F16 row with 3 sequences that is
            // 16 * 2 * 8 * 3 * 3 = 2304 elements of 2 bytes, 4608 bytes. A block of the same size
            // as the coming request gives the allocator a reason to reuse it.
            const size_t n = size_t(16) * 2 * 8 * 3 * c.want_batch * ggml_type_size(c.type);
            ggml_backend_buffer_t dirty = ggml_backend_alloc_buffer(be.be, n);
            ASSERT_NE(dirty, nullptr);
            // Fresh memory from the system is often zero already, which would hide a cache that
            // skips its own clearing. A non-zero pattern in recycled memory makes such a cache
            // fail the byte check further down.
            ggml_backend_buffer_clear(dirty, 0xAB);
            ggml_backend_buffer_free(dirty);
        }
        // The sizes are n_ctx 16, 2 key/value heads, head_dim 8 and 3 layers, the same factors as
        // in the dirty block and in the element count below.
        ASSERT_TRUE(kv_init_batched(cache, be.be, 16, 2, 8, 3, c.n_batch, c.type));
        ASSERT_NE(cache.k, nullptr);
        EXPECT_STREQ(ggml_get_name(cache.k), c.k_name);
        EXPECT_STREQ(ggml_get_name(cache.v), c.v_name);
        EXPECT_EQ(cache.k->type, c.type);
        EXPECT_EQ(ggml_nelements(cache.k), int64_t(16) * 2 * 8 * 3 * c.want_batch);
        EXPECT_EQ(ggml_nelements(cache.v), ggml_nelements(cache.k));
        EXPECT_EQ(cache.n_ctx, 16);
        EXPECT_EQ(cache.n_batch, c.want_batch);
        EXPECT_EQ(cache.n_past, 0);
        EXPECT_EQ(cache.n_past_aux, 0);
        // Both tensors are read in full, so a clear that covered only the keys, or only the first
        // sequence's share, would still be caught.
        for (ggml_tensor* t : {cache.k, cache.v}) {
            const auto b = bytes_of(t);
            EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) << ggml_get_name(t);
        }
        // The counters were 0 after the init, so they are moved off 0 first; otherwise the checks
        // after free() could not tell a reset from a counter left alone.
        cache.n_past = 7, cache.n_past_aux = 3;
        cache.free();
        EXPECT_EQ(cache.k, nullptr);
        EXPECT_EQ(cache.v, nullptr);
        EXPECT_EQ(cache.ctx, nullptr);
        EXPECT_EQ(cache.buffer, nullptr);
        EXPECT_EQ(cache.n_past, 0);
        EXPECT_EQ(cache.n_past_aux, 0);
        // free() drops the tensors and both counters but leaves the dimensions: n_ctx and n_batch
        // still read as they did before it.
        EXPECT_EQ(cache.n_ctx, 16);
        EXPECT_EQ(cache.n_batch, c.want_batch);
        cache.free(); // twice is harmless
    }
}

// Every refusal leaves an empty record, even over a cache that was ready.
TEST(KvCache, Refusals) {
    Backend be;
    struct Case {
        const char* what;
        ggml_backend_t backend; // null: the test backend
        // Decides what the loop passes as backend: null when set, the test's own backend
        // otherwise.
        bool null_backend;
        int32_t n_ctx, n_head_kv, head_dim, n_layer, n_batch;
        // Kept as a plain int and cast at the call, so that a row can hold a number the cache must
        // turn down, such as 42, next to the named ggml types.
        int type;
        const char* msg;
    };
    // The loop sends each row through kv_init_batched, yet the expected prefix depends on n_batch:
    // rows with 1 report as kv_init, rows with more as kv_init_batched. The overflow rows use
    // powers of two: 2^30 * 2^20 * 2^20 * 2^10 is 2^80 elements, and the batched one is 2^82, both
    // far beyond a signed 64-bit count. They must be refused by arithmetic, before an allocation
    // is tried.
    const Case cases[] = {
        {"type 2", nullptr, false, 16, 2, 8, 2, 1, 2, "causal_lm kv_init: unsupported kv_type=2"},
        {"type 42 (Q2_0, not automatic)", nullptr, false, 16, 2, 8, 2, 1, 42, "causal_lm kv_init: unsupported kv_type=42"},
        {"batched type 2", nullptr, false, 16, 2, 8, 2, 4, 2, "causal_lm kv_init_batched: unsupported kv_type=2"},
        {"Q8_0", nullptr, false, 16, 2, 8, 2, 1, GGML_TYPE_Q8_0, "unsupported kv_type=8"},
        {"null backend", nullptr, true, 16, 2, 8, 2, 1, 1, "causal_lm kv_init: null backend"},
        {"n_ctx 0", nullptr, false, 0, 2, 8, 2, 1, 1, "causal_lm kv_init: invalid sizes (n_ctx=0"},
        {"n_layer 0", nullptr, false, 16, 2, 8, 0, 1, 1, "invalid sizes"},
        {"head_dim negative", nullptr, false, 16, 2, -8, 2, 3, 0, "causal_lm kv_init_batched: invalid sizes"},
        {"n_head_kv 0", nullptr, false, 16, 0, 8, 2, 1, 0, "invalid sizes"},
        {"elements overflow 64 bits", nullptr, false, 1 << 30, 1 << 20, 1 << 20, 1 << 10, 1, 1,
         "causal_lm kv_init: cache size overflows"},
        {"batched elements overflow 64 bits", nullptr, false, 1 << 30, 1 << 16, 1 << 16, 1 << 10, 1 << 10, 0,
         "causal_lm kv_init_batched: cache size overflows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvCache cache;
        ASSERT_TRUE(kv_init(cache, be.be, 8, 2, 8, 1, GGML_TYPE_F32)); // a ready cache the refusal replaces
        // Created after the ready cache is built, so the captured text belongs to the refused call
        // and not to the setup.
        LogCapture log;
        EXPECT_FALSE(kv_init_batched(cache, c.null_backend ? nullptr : be.be, c.n_ctx, c.n_head_kv, c.head_dim,
                                     c.n_layer, c.n_batch, static_cast<ggml_type>(c.type)));
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // The cache held live tensors a moment ago, so null here shows that the refusal emptied
        // the record. A caller that ignores the return value therefore can't go on with a cache of
        // the old sizes.
        EXPECT_EQ(cache.k, nullptr);
        EXPECT_EQ(cache.v, nullptr);
        EXPECT_EQ(cache.ctx, nullptr);
        EXPECT_EQ(cache.buffer, nullptr);
    }
}

// ---- packing -----------------------------------------------------------------------

constexpr int PH = 32, PI = 8; // hidden, intermediate (Q8_0 rows hold 32 values)

// Values in [-1, 1) from a generator seeded per call: the same seed gives the same values again
// within a build, and different seeds give tensors that can be told apart.
std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Two layers' gate and up weights of one type, with seeded values.
struct GateUpWeights {
    // The tensors are declared first, then set.upload() runs, and only then are they filled,
    // because ggml_backend_tensor_set writes into memory the tensor must already have.
    GateUpWeights(ggml_backend_t be, ggml_type type, int n_layers = 2) : set(be) {
        for (int il = 0; il < n_layers; ++il) {
            gate.push_back(set.add("gate" + std::to_string(il), {PH, PI}, {}, type));
            up.push_back(set.add("up" + std::to_string(il), {PH, PI}, {}, type));
        }
        set.upload();
        // The seed runs on across both lists. With two layers gate0, gate1, up0 and up1 get 1, 2,
        // 3 and 4, so no two tensors hold the same data, and a pack that swaps gate with up or
        // mixes layers changes the bytes.
        uint32_t seed = 1;
        for (ggml_tensor* t : gate) fill(t, seed++);
        for (ggml_tensor* t : up) fill(t, seed++);
    }
    // Converts float values into the tensor's own type and stores them. ggml_quantize_chunk takes
    // rows and then values per row, hence ne[1] before ne[0]. A Q8_0 row of 32 values is one block
    // of 34 bytes, so the 8 rows take 272 bytes; for F32 and F16 the same call copies or converts.
    static void fill(ggml_tensor* t, uint32_t seed) {
        const auto v = uniform(static_cast<size_t>(ggml_nelements(t)), seed);
        std::vector<uint8_t> q(ggml_nbytes(t));
        ggml_quantize_chunk(t->type, v.data(), q.data(), 0, t->ne[1], t->ne[0], nullptr);
        ggml_backend_tensor_set(t, q.data(), 0, q.size());
    }
    TensorSet set;
    std::vector<ggml_tensor*> gate, up;
};

class PackGateUp : public ::testing::TestWithParam<ggml_type> {};

// Packs two layers in one call and compares each result with gate followed by up. ggml stores
// ne[0] contiguously, so joining along ne[1] is a plain append of bytes, even for Q8_0, whose rows
// here are whole blocks: 272 gate bytes and then 272 up bytes make a tensor of 32 by 16.
TEST_P(PackGateUp, GateBytesThenUpBytes) {
    Backend be;
    GateUpWeights w(be.be, GetParam());
    ggml_tensor* packed[2] = {nullptr, nullptr};
    PackedGateUpHandles h;
    // Each entry names its gate, its up and the address of the pointer that receives the packed
    // tensor. The handles own the context and buffer behind those pointers, so h.free() comes
    // after the last read of packed.
    ASSERT_TRUE(pack_gate_up(be.be, PH, PI, {{w.gate[0], w.up[0], &packed[0]}, {w.gate[1], w.up[1], &packed[1]}}, h,
                             "test"));
    ASSERT_NE(h.ctx, nullptr);
    ASSERT_NE(h.buffer, nullptr);
    // The usage mark matters to ggml's backend scheduler, which takes the placement of weight
    // buffers into account when it assigns operations to backends.
    EXPECT_EQ(ggml_backend_buffer_get_usage(h.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (int il = 0; il < 2; ++il) {
        ASSERT_NE(packed[il], nullptr);
        EXPECT_EQ(packed[il]->type, GetParam());
        EXPECT_EQ(packed[il]->ne[0], PH);
        EXPECT_EQ(packed[il]->ne[1], 2 * PI);
        // Named at packing: a graph would otherwise write a name into a
        // tensor every session of the model shares.
        EXPECT_EQ(std::string(ggml_get_name(packed[il])), "blk." + std::to_string(il) + ".ffn_gate_up");
        // The expected bytes come from the source tensors as stored, not from the floats they were
        // made from, so packing must neither decode nor requantise.
        auto want = bytes_of(w.gate[il]);
        const auto u = bytes_of(w.up[il]);
        want.insert(want.end(), u.begin(), u.end());
        EXPECT_EQ(bytes_of(packed[il]), want) << "layer " << il;
    }
    h.free();
    EXPECT_EQ(h.ctx, nullptr);
    EXPECT_EQ(h.buffer, nullptr);
}

// SwiGLU over the packed product is SiLU(gate x) * (up x).
TEST_P(PackGateUp, PackedSwigluEqualsSeparateProducts) {
    Backend be;
    // One layer is enough here, so gate and up get seeds 1 and 2, and the input below uses 9 to
    // stay unlike both.
    GateUpWeights w(be.be, GetParam(), 1);
    ggml_tensor* packed = nullptr;
    PackedGateUpHandles h;
    ASSERT_TRUE(pack_gate_up(be.be, PH, PI, {{w.gate[0], w.up[0], &packed}}, h, "test"));
    TensorSet in(be.be);
    ggml_tensor* x = in.add("x", {PH, 3}, uniform(PH * 3, 9));
    in.upload();
    GraphRun g;
    // The packed product is 16 by 3. ggml_swiglu splits ne[0] in half, applies SiLU to the first
    // half and multiplies by the second, so the gate rows must come first in the pack; the other
    // order would give SiLU(up x) * (gate x).
    ggml_tensor* a = g.output(ggml_swiglu(g.ctx, ggml_mul_mat(g.ctx, packed, x)));
    // The reference path multiplies by the two unpacked weights in the same graph and from the
    // same input, leaving the packing as the only difference between a and b.
    ggml_tensor* b = g.output(
        ggml_mul(g.ctx, ggml_silu(g.ctx, ggml_mul_mat(g.ctx, w.gate[0], x)), ggml_mul_mat(g.ctx, w.up[0], x)));
    ASSERT_TRUE(g.allocate(be.be));
    ASSERT_TRUE(g.compute(be.be));
    // The split halves the packed width: 2 * 8 = 16 rows go in and 8 come out.
    EXPECT_EQ(a->ne[0], PI);
    EXPECT_TRUE(orvel::test::close_to(orvel::test::read_tensor(a), orvel::test::read_tensor(b), 1e-5f));
    h.free();
}

// The type names f32, f16 and q8_0 serve as test suffixes; googletest accepts only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(Types, PackGateUp, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0),
                         [](const ::testing::TestParamInfo<ggml_type>& i) { return std::string(ggml_type_name(i.param)); });

TEST(PackGateUpRefusals, Table) {
    Backend be;
    // Two sets that differ only in type, so that a row can mix a gate from one with an up from the
    // other and keep the shapes equal.
    GateUpWeights f16(be.be, GGML_TYPE_F16), q8(be.be, GGML_TYPE_Q8_0);
    TensorSet odd(be.be);
    ggml_tensor* transposed = odd.add("transposed", {PI, PH}, {}, GGML_TYPE_F16); // same bytes, other layout
    ggml_tensor* square = odd.add("square", {16, 16}, {}, GGML_TYPE_F16);         // same bytes again
    odd.upload();
    // The third field sets no_alloc, so the context holds tensor headers only. The tensor made in
    // it has the right type and shape but a null data pointer, which isolates the check for
    // missing data. The context is freed after the loop because the table points into it.
    ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* meta = ggml_init(ip);
    ggml_tensor* no_data = ggml_new_tensor_2d(meta, GGML_TYPE_F16, PH, PI);

    ggml_tensor* out0 = nullptr;
    ggml_tensor* out1 = nullptr;
    struct Case {
        const char* what;
        ggml_backend_t backend;
        int32_t hidden, intermediate;
        std::vector<GateUpEntry> entries;
        const char* msg;
    };
    // The wrong shapes all hold 256 values: 32 by 8, 8 by 32, 16 by 16, and the 64 by 4 asked for
    // near the end. Comparing sizes in bytes would accept each of them, so the check has to look
    // at the dimensions. In the type messages 1 is F16 and 8 is Q8_0. The row with a bad second
    // entry shows that a sound first entry does not save the call.
    const Case cases[] = {
        {"F16 against Q8_0", be.be, PH, PI, {{f16.gate[0], q8.up[0], &out0}},
         "t: pack_gate_up entry 0 gate/up type mismatch (1 vs 8)"},
        {"mismatch in the second entry", be.be, PH, PI,
         {{f16.gate[0], f16.up[0], &out0}, {q8.gate[1], f16.up[1], &out1}},
         "t: pack_gate_up entry 1 gate/up type mismatch (8 vs 1)"},
        {"null gate", be.be, PH, PI, {{nullptr, f16.up[0], &out0}}, "t: pack_gate_up entry 0 has null member"},
        {"null up", be.be, PH, PI, {{f16.gate[0], nullptr, &out0}}, "t: pack_gate_up entry 0 has null member"},
        {"null destination", be.be, PH, PI, {{f16.gate[0], f16.up[0], nullptr}},
         "t: pack_gate_up entry 0 has null member"},
        {"null backend", nullptr, PH, PI, {{f16.gate[0], f16.up[0], &out0}},
         "t: pack_gate_up invalid args (hidden=32 intermediate=8 n=1)"},
        {"hidden 0", be.be, 0, PI, {{f16.gate[0], f16.up[0], &out0}},
         "t: pack_gate_up invalid args (hidden=0 intermediate=8 n=1)"},
        {"intermediate negative", be.be, PH, -1, {{f16.gate[0], f16.up[0], &out0}},
         "t: pack_gate_up invalid args (hidden=32 intermediate=-1 n=1)"},
        {"no entries", be.be, PH, PI, {}, "t: pack_gate_up invalid args (hidden=32 intermediate=8 n=0)"},
        {"gate transposed", be.be, PH, PI, {{transposed, f16.up[0], &out0}},
         "t: pack_gate_up entry 0 gate is [8, 32, 1, 1], want [32, 8]"},
        {"up of another shape with equal bytes", be.be, PH, PI, {{f16.gate[0], square, &out0}},
         "t: pack_gate_up entry 0 up is [16, 16, 1, 1], want [32, 8]"},
        {"hidden differs from the weights", be.be, 64, 4, {{f16.gate[0], f16.up[0], &out0}},
         "t: pack_gate_up entry 0 gate is [32, 8, 1, 1], want [64, 4]"},
        {"gate without data", be.be, PH, PI, {{no_data, f16.up[0], &out0}},
         "t: pack_gate_up entry 0 gate has no data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        PackedGateUpHandles h;
        EXPECT_FALSE(pack_gate_up(c.backend, c.hidden, c.intermediate, c.entries, h, "t"));
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // A refused call must hand back no buffer, also when an earlier entry was in order.
        EXPECT_EQ(h.buffer, nullptr);
        // free() is called on handles that a refusal left without a buffer, so it has to accept
        // that state.
        h.free();
    }
    ggml_free(meta);
}

// ---- builder refusals ------------------------------------------------------------------

constexpr int D = 32, H = 4, HKV = 2, HD = 8, FF = 16, NCTX = 8;

// One sound set of weights, caches, inputs, positions, rows and masks from which each refusal case
// departs in some argument. The single cache has 8 rows for each of 2 layers, 16 in all; the
// batched one has 8 * 3 = 24 rows a layer, 48 in all. Those totals reappear in the expected
// messages.
struct RefusalFixture {
    RefusalFixture() : w(be.be, 64), in(be.be, 64) {
        auto add = [&](const char* n, std::vector<int64_t> ne) { return w.add(n, std::move(ne)); };
        view.attn_norm = add("attn_norm", {D});
        view.ffn_norm = add("ffn_norm", {D});
        view.wq = add("wq", {D, H * HD});
        // Keys and values have fewer heads than queries: wq is 4 * 8 = 32 wide, while wk and wv
        // are 2 * 8 = 16 wide.
        view.wk = add("wk", {D, HKV * HD});
        view.wv = add("wv", {D, HKV * HD});
        view.wo = add("wo", {H * HD, D});
        // The feed-forward gate and up weights come as one tensor of 2 * 16 rows, the layout that
        // pack_gate_up produces.
        view.gate_up = add("gate_up", {D, 2 * FF});
        view.down = add("down", {FF, D});
        bad_wq = add("bad_wq", {D, H * HD + 8});
        w.upload();
        params.n_head = H, params.n_head_kv = HKV, params.head_dim = HD, params.n_ctx_orig = 512;
        // These are EXPECT and not ASSERT because googletest's fatal assertions return from the
        // function, which a constructor does not allow.
        EXPECT_TRUE(kv_init(single, be.be, NCTX, HKV, HD, 2, GGML_TYPE_F16));
        EXPECT_TRUE(kv_init_batched(batched, be.be, NCTX, HKV, HD, 2, 3, GGML_TYPE_F16));
        x1 = in.add("x1", {D, 1});
        x3 = in.add("x3", {D, 3});
        x9 = in.add("x9", {D, 9});
        x_b = in.add("x_b", {D, 3});
        // Batched prefill input is hidden by n by B, here 2 tokens for each of 3 sequences. The
        // batched step takes one token per sequence, so its x_b needs only hidden by B.
        x_nb = in.add("x_nb", {D, 2, 3});
        pos1 = in.add("pos1", {1}, {}, GGML_TYPE_I32);
        pos2 = in.add("pos2", {2}, {}, GGML_TYPE_I32);
        pos3 = in.add("pos3", {3}, {}, GGML_TYPE_I32);
        pos9 = in.add("pos9", {9}, {}, GGML_TYPE_I32);
        pos6 = in.add("pos6", {6}, {}, GGML_TYPE_I32);
        pos_f32 = in.add("pos_f32", {3});
        row1 = in.add("row1", {1}, {}, GGML_TYPE_I64);
        rows2 = in.add("rows2", {2}, {}, GGML_TYPE_I64);
        rows3 = in.add("rows3", {3}, {}, GGML_TYPE_I64);
        mask_1 = in.add("mask_1", {NCTX, 1}, {}, GGML_TYPE_F16);
        mask_3 = in.add("mask_3", {3, 3}, {}, GGML_TYPE_F16);
        mask_3f32 = in.add("mask_3f32", {3, 3});
        // The batched masks carry the sequence in the fourth dimension: keys, queries, 1, B. A
        // step has one query over all 8 cache rows, and the prefill mask below it has 2 queries
        // over 2 keys.
        mask_b = in.add("mask_b", {NCTX, 1, 1, 3}, {}, GGML_TYPE_F16);
        mask_nb = in.add("mask_nb", {2, 2, 1, 3}, {}, GGML_TYPE_F16);
        in.upload();
    }
    // The caches were allocated on the backend, so they are released in the destructor's body,
    // which runs before the members, and with them the backend, are destroyed.
    ~RefusalFixture() {
        single.free();
        batched.free();
    }
    // Stays the first member: members are initialised in declaration order, and both tensor sets
    // take its handle in the constructor's initialiser list.
    Backend be;
    TensorSet w, in;
    BlockView view;
    BlockParams params;
    KvCache single, batched;
    ggml_tensor* bad_wq;
    ggml_tensor *x1, *x3, *x9, *x_b, *x_nb, *pos1, *pos2, *pos3, *pos9, *pos6, *pos_f32, *row1, *rows2, *rows3;
    ggml_tensor *mask_1, *mask_3, *mask_3f32, *mask_b, *mask_nb;
};

TEST(CausalLmBuilders, RefuseWithoutTouchingGgml) {
    RefusalFixture f;
    using Build = std::function<ggml_tensor*(ggml_context*, ggml_cgraph*, RefusalFixture&)>;
    // Each case is a builder call kept for later, since it needs the context and graph that the
    // loop creates for it. The fixture comes in as a parameter, so the lambdas capture nothing.
    struct Case { const char* what; Build build; const char* msg; };
    const Case cases[] = {
        {"prefill longer than n_ctx",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // The input and the positions both have 9 entries to match n, so the limit of 8 rows
             // is the only reason to refuse.
             return block_prefill(c, g, f.x9, f.view, f.params, f.single, 0, 9, nullptr, f.pos9, BlockOpts{});
         },
         "causal_lm block_prefill: n=9 is outside 1 .. n_ctx=8"},
        {"prefill of zero tokens",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             return block_prefill(c, g, f.x1, f.view, f.params, f.single, 0, 0, nullptr, f.pos1, BlockOpts{});
         },
         "n=0 is outside"},
        {"step attending past n_ctx",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // The 9 here is n_kv, the number of cache rows attended to, and not the number of
             // tokens, which is 1. Reading 9 rows from an 8-row layer would run into the next
             // layer's rows.
             return block_step(c, g, f.x1, f.view, f.params, f.single, 0, 9, nullptr, f.pos1, f.row1, false);
         },
         "causal_lm block_step: n_kv=9 is outside 1 .. n_ctx=8"},
        {"step attending no row",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             return block_step(c, g, f.x1, f.view, f.params, f.single, 0, 0, nullptr, f.pos1, f.row1, true);
         },
         "n_kv=0 is outside"},
        {"layer past the cache",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // Layers are numbered from 0 and take 8 rows each, so layer 2 would begin at row 2 *
             // 8 = 16, the first row behind a 16-row cache.
             return block_step(c, g, f.x1, f.view, f.params, f.single, 2, 4, nullptr, f.pos1, f.row1, false);
         },
         "causal_lm block_step: layer 2 slot at row 16 is outside the cache (16 rows)"},
        {"negative layer",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             return block_step_n(c, g, f.x3, f.view, f.params, f.single, -1, 3, 4, nullptr, f.pos3, f.rows3, false);
         },
         "causal_lm block_step_n: layer -1 slot"},
        {"slot base and stride past the cache",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             BlockOpts o;
             // The slot need not be the layer number: with slot_base 2 even layer 0 starts at row
             // 2 * 8 = 16, so the bound has to be checked on the slot and not on the layer.
             o.slot_base = 2, o.slot_stride = 3;
             return block_prefill(c, g, f.x3, f.view, f.params, f.single, 0, 3, nullptr, f.pos3, o);
         },
         "causal_lm block_prefill: layer 0 slot at row 16 is outside the cache"},
        {"batched step with B other than the cache's",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // The cache passed is the single one, which holds one sequence, while input,
             // positions and rows are sized for three.
             return block_step_batched(c, g, f.x_b, f.view, f.params, f.single, 0, 4, 3, nullptr, f.pos3, f.rows3,
                                       true);
         },
         "causal_lm block_step_batched: B=3 but the cache holds 1 sequences"},
        {"batched layer past the cache",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // In the batched cache a layer spans 8 * 3 = 24 rows, so layer 2 would start at 48.
             return block_step_batched(c, g, f.x_b, f.view, f.params, f.batched, 2, 4, 3, f.mask_b, f.pos3, f.rows3,
                                       true);
         },
         "causal_lm block_step_batched: layer 2 slot at row 48 is outside the cache (48 rows)"},
        {"n_head not a multiple of n_head_kv",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // The parameters are copied before the change, so the fixture stays sound for the
             // cases that follow. Each key/value head serves a whole group of query heads, and 3
             // heads cannot be split over 2.
             BlockParams p = f.params;
             p.n_head = 3;
             return block_step(c, g, f.x1, f.view, p, f.single, 0, 4, nullptr, f.pos1, f.row1, true);
         },
         "causal_lm block_step: n_head=3 must be a positive multiple of n_head_kv=2"},
        {"two positions for three sequences",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // A step takes either one position per sequence or a single one shared by all. Two
             // entries for three sequences fit neither reading.
             return block_step_batched(c, g, f.x_b, f.view, f.params, f.batched, 0, NCTX, 3, f.mask_b, f.pos2,
                                       f.rows3, true);
         },
         "causal_lm block_step_batched: positions must be I32 of 3 (or 1 shared) entries, got 2"},
        {"batched prefill with three positions for n 2, B 3",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // For n 2 and B 3 the accepted counts are 2 * 3 = 6, or 2 shared by the sequences.
             // Three entries would match B alone and must not be taken for either.
             return block_prefill_batched(c, g, f.x_nb, f.view, f.params, f.batched, 0, 2, 3, f.mask_nb, f.pos3,
                                          f.rows2, true);
         },
         "causal_lm block_prefill_batched: positions must be I32 of 6 (or 2 shared) entries, got 3"},
        {"F32 positions",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // The count of 3 is right here, which leaves the element type as the fault to be
             // found.
             return block_step_n(c, g, f.x3, f.view, f.params, f.single, 0, 3, 4, nullptr, f.pos_f32, f.rows3, true);
         },
         "positions must be I32"},
        {"rows of the wrong count",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             return block_step_n(c, g, f.x3, f.view, f.params, f.single, 0, 3, 4, nullptr, f.pos3, f.rows2, true);
         },
         "causal_lm block_step_n: cache rows must be I64 or I32 of 3"},
        {"F32 mask for flash",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // The mask has the right shape, 3 by 3 for 3 tokens, so the refusal rests on its type
             // alone: type 0 is F32, and the masks the fixture builds for the flash path are F16.
             BlockOpts o;
             o.flash = true;
             return block_prefill(c, g, f.x3, f.view, f.params, f.single, 0, 3, f.mask_3f32, f.pos3, o);
         },
         "causal_lm block_prefill: mask [3, 3, 1, 1] of type 0 does not fit"},
        {"soft-max mask narrower than the keys",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // Flash is off, so this is the soft-max path. The mask has 8 columns while only 4
             // keys are attended to, and the two widths have to agree.
             return block_step(c, g, f.x1, f.view, f.params, f.single, 0, 4, f.mask_1, f.pos1, f.row1, false);
         },
         "causal_lm block_step: mask [8, 1, 1, 1] of type 1 does not fit 4 keys"},
        {"wq of the wrong width",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // The view is copied for the same reason as the parameters above. The replacement is
             // 32 + 8 = 40 wide, and the call uses layer 1 so that the message can be seen to name
             // the layer it was given.
             BlockView v = f.view;
             v.wq = f.bad_wq;
             return block_step(c, g, f.x1, v, f.params, f.single, 1, 4, nullptr, f.pos1, f.row1, true);
         },
         "causal_lm block_step: layer 1 weight wq is [32, 40, 1, 1], want [32, 32]"},
        {"missing down projection",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             BlockView v = f.view;
             v.down = nullptr;
             return block_step(c, g, f.x1, v, f.params, f.single, 0, 4, nullptr, f.pos1, f.row1, true);
         },
         "causal_lm block_step: layer 0 weight down is missing"},
        {"uninitialised cache",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // A default-constructed cache has never been through kv_init, so the builder has to
             // notice that before it derives a view from the tensors.
             KvCache empty;
             return block_step(c, g, f.x1, f.view, f.params, empty, 0, 4, nullptr, f.pos1, f.row1, true);
         },
         "causal_lm block_step: the KV cache is not initialised"},
        {"input of the wrong token count",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             return block_step_n(c, g, f.x1, f.view, f.params, f.single, 0, 3, 4, nullptr, f.pos3, f.rows3, true);
         },
         "causal_lm block_step_n: input must be F32 [hidden, 3, 1]"},
        {"non-flash batched step",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             // The arguments fit the batched cache except for the last one: the batched builders
             // support only the flash path and must say so instead of quietly building something
             // else.
             return block_step_batched(c, g, f.x_b, f.view, f.params, f.batched, 0, NCTX, 3, f.mask_b, f.pos3,
                                       f.rows3, false);
         },
         "causal_lm block_step_batched: non-flash path unsupported"},
        {"non-flash batched prefill",
         [](ggml_context* c, ggml_cgraph* g, RefusalFixture& f) {
             return block_prefill_batched(c, g, f.x_nb, f.view, f.params, f.batched, 0, 2, 3, f.mask_nb, f.pos2,
                                          f.rows2, false);
         },
         "causal_lm block_prefill_batched: non-flash unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // A new context and graph per case, so the node count below starts from 0 and can't be
        // raised by an earlier case.
        GraphRun g;
        EXPECT_EQ(c.build(g.ctx, g.graph, f), nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // The builders write to the cache through graph nodes. A check that came after such a node
        // was added would leave the graph non-empty, and a caller computing it would alter the
        // cache despite the null result.
        EXPECT_EQ(ggml_graph_n_nodes(g.graph), 0); // nothing written anywhere
    }
    // The same fixture builds when the arguments are sound.
    GraphRun g;
    // This guards the table itself: if the fixture were unsound, the cases could be refused for a
    // reason other than the one they set up. Layer 1 is the last that fits, covering rows 24 to
    // 47, and the prefill after it uses the shared form of 2 positions.
    EXPECT_NE(block_step_batched(g.ctx, g.graph, f.x_b, f.view, f.params, f.batched, 1, NCTX, 3, f.mask_b, f.pos3,
                                 f.rows3, true),
              nullptr);
    EXPECT_NE(block_prefill_batched(g.ctx, g.graph, f.x_nb, f.view, f.params, f.batched, 1, 2, 3, f.mask_nb, f.pos2,
                                    f.rows2, true),
              nullptr);
}

// ---- the step loop ---------------------------------------------------------------------

constexpr int32_t EOS = 2;
constexpr int LCTX = 16, VOCAB = 32;

// Counts down through the user pointer and asks for the abort once the count is used up. Starting
// from 2, the polls see 2, 1 and 0, so the third one returns true. The count goes on below 0, so
// later polls keep returning true.
bool abort_after(void* user) {
    auto* left = static_cast<int*>(user);
    return (*left)-- <= 0;
}

// One run of the loop: its vectors have one entry per sequence, and the loop's results are
// compared with the want fields.
struct LoopCase {
    const char* what;
    std::vector<uint8_t> active;
    // The token fed in a sequence's first computation and the cache position it is fed at. That
    // token counts as already known, so the loop does not add it to the list.
    std::vector<int32_t> first, start;
    std::vector<std::vector<int32_t>> script; // per sequence, the argmax at each computation
    // The length limit applies to the whole list, so with the prefill's token already listed
    // max_new 2 leaves room for one more.
    int32_t max_new;
    bool prefilled; // the lists start holding the first token
    std::vector<std::vector<int32_t>> want;  // the lists afterwards
    // Marks active sequences that stopped without an eos, whether by the budget, the end of the
    // cache or a start outside it. Inactive sequences stay 0.
    std::vector<uint8_t> want_truncated;
    // Counts computations of the whole batch, so it follows the sequence that runs longest.
    int32_t want_steps;
};
// googletest finds this overload by name and prints the case's description on failure instead of a
// dump of the struct's bytes.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.what; }

class StepLoop : public ::testing::TestWithParam<LoopCase> {};

// Checks the results against the table, then replays the decoding rules in a small model and
// compares what the loop fed to each computation with what the model predicts.
TEST_P(StepLoop, Decodes) {
    const LoopCase& c = GetParam();
    const int B = static_cast<int>(c.active.size());
    LmScriptedStep step(B, LCTX, VOCAB, c.script);
    StepBatchedState st{c.active, c.first, c.start};
    std::vector<std::vector<int32_t>> out(B);
    if (c.prefilled)
        for (int b = 0; b < B; ++b) out[b].push_back(c.first[b]);
    orvel_session session;
    // Both outputs start with values the loop would not produce, and truncated starts with the
    // wrong length as well, so matching results prove that the loop wrote them.
    StepLoopStats stats{-1, -1};
    std::vector<uint8_t> truncated = {9};
    ASSERT_EQ(run_batched_step_loop(&session, step.sched, step.io, B, LCTX, EOS, c.max_new, st, out, &stats,
                                    &truncated),
              ORVEL_STATUS_OK);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(truncated, c.want_truncated);
    EXPECT_EQ(stats.steps, c.want_steps);
    EXPECT_GE(stats.elapsed_us, 0);
    // Fatal on purpose: the replay below walks the recorded inputs and would only add confusing
    // failures if their number were off.
    ASSERT_EQ(static_cast<int>(step.fed.size()), c.want_steps);

    // What each computation was fed: every sequence's last token at its
    // position (never past the cache), the row equal to the position, and a
    // mask open up to the position for active sequences.
    std::vector<int32_t> last = c.first, pos = c.start;
    // The model's list lengths; a token listed by the prefill counts towards max_new from the
    // start.
    std::vector<size_t> got(B, 0);
    for (int b = 0; b < B; ++b) got[b] = c.prefilled ? 1 : 0;
    // Whether the model expects another token for the sequence. It needs to be active, not to have
    // started with eos, to start inside the cache and to have room in its list. max_new is clamped
    // at 0 because a negative value would turn into a huge size_t.
    std::vector<bool> running(B);
    for (int b = 0; b < B; ++b)
        running[b] = c.active[b] && c.first[b] != EOS && c.start[b] >= 0 && c.start[b] < LCTX &&
                     got[b] < static_cast<size_t>(std::max(c.max_new, 0));
    for (size_t k = 0; k < step.fed.size(); ++k) {
        SCOPED_TRACE("computation " + std::to_string(k));
        const auto& f = step.fed[k];
        for (int b = 0; b < B; ++b) {
            // A finished or inactive sequence still occupies its slot in the batch, so it must be
            // fed something in range. A start of 99 is fed at 15 and one of -5 at 0.
            const int32_t p = std::clamp(pos[b], 0, LCTX - 1);
            EXPECT_EQ(f.tok[b], last[b]) << "sequence " << b;
            EXPECT_EQ(f.pos[b], p) << "sequence " << b;
            EXPECT_EQ(f.row[b], p) << "sequence " << b;
            // Columns 0 up to the position are open and the rest are closed: at position 4 of 16
            // that is 5 zeros and 11 times minus infinity. An inactive sequence, or one with a
            // negative start, has the whole row closed.
            if (c.active[b] && c.start[b] >= 0)
                for (int j = 0; j < LCTX; ++j)
                    EXPECT_EQ(f.mask[size_t(b) * LCTX + j], j <= std::min(pos[b], LCTX - 1) ? 0.0f : -INFINITY)
                        << "sequence " << b << " column " << j;
            else
                for (int j = 0; j < LCTX; ++j) EXPECT_EQ(f.mask[size_t(b) * LCTX + j], -INFINITY);
        }
        for (int b = 0; b < B; ++b) {
            // A stopped sequence keeps its last token and position, so the model expects the same
            // input for it in each later computation.
            if (!running[b]) continue;
            const int32_t t = k < c.script[b].size() ? c.script[b][k] : 5;
            last[b] = t;
            ++got[b];
            ++pos[b];
            // The token is counted before the stop conditions are tested, so an eos or the token
            // that uses up the limit is still listed. Starting at 13 of 16, tokens come from
            // positions 13, 14 and 15; the position is then 16 and the sequence stops with three.
            // The budget needs no clamp here, since a running sequence implies a positive max_new.
            running[b] = t != EOS && pos[b] < LCTX && got[b] < static_cast<size_t>(c.max_new);
        }
    }
}

// The script fills in filler 5 past its end.
const LoopCase kLoopCases[] = {
    {"first token eos receives nothing; eos after three steps gives three tokens",
     {1, 1}, {EOS, 7}, {4, 4}, {{9, 9, 9, 9}, {8, 9, EOS, 9}}, 256, false,
     {{}, {8, 9, EOS}}, {0, 0}, 3},
    {"the same with the prefill's token listed first",
     {1, 1}, {EOS, 7}, {4, 4}, {{9, 9, 9, 9}, {8, 9, EOS, 9}}, 256, true,
     {{EOS}, {7, 8, 9, EOS}}, {0, 0}, 3},
    {"max_new 1: one token each",
     {1, 1, 1}, {7, 7, EOS}, {3, 5, 5}, {{8}, {EOS}, {9}}, 1, false,
     {{8}, {EOS}, {}}, {1, 0, 0}, 1},
    {"max_new 2 with the prefill's token listed: one more each",
     {1, 1}, {7, 6}, {3, 5}, {{8, 8}, {9, 9}}, 2, true,
     {{7, 8}, {6, 9}}, {1, 1}, 1},
    {"lists already full: nothing computed",
     {1, 1}, {7, EOS}, {3, 5}, {{8}, {9}}, 1, true,
     {{7}, {EOS}}, {1, 0}, 0},
    {"start at n_ctx - 1: one token, truncated unless eos",
     {1, 1, 1}, {7, 7, 7}, {LCTX - 1, LCTX - 1, 2}, {{8, 8, 8}, {EOS, 8, 8}, {8, 8, EOS}}, 256, false,
     {{8}, {EOS}, {8, 8, EOS}}, {1, 0, 0}, 3},
    {"a sequence reaches the cap while another goes on",
     {1, 1}, {7, 7}, {LCTX - 3, 1}, {{8, 9, 10, 11, 12, 13}, {8, 9, 10, 11, 12, EOS}}, 256, false,
     {{8, 9, 10}, {8, 9, 10, 11, 12, EOS}}, {1, 0}, 6},
    {"starts outside the cache are done at once",
     {1, 1, 1, 1}, {7, 7, EOS, 7}, {LCTX, -1, LCTX + 4, 3}, {{8, 8}, {8, 8}, {8, 8}, {8, EOS}}, 256, false,
     {{}, {}, {}, {8, EOS}}, {1, 1, 0, 0}, 2},
    {"inactive sequences receive nothing and are not truncated",
     {0, 1, 0}, {7, 7, 7}, {99, 3, -5}, {{8, 8}, {8, EOS}, {8, 8}}, 256, false,
     {{}, {8, EOS}, {}}, {0, 0, 0}, 2},
    {"nothing to decode",
     {0, 1, 1}, {7, EOS, 7}, {3, 3, LCTX}, {{8}, {8}, {8}}, 256, false,
     {{}, {}, {}}, {0, 0, 1}, 0},
    {"max_new 0 decodes nothing",
     {1}, {7}, {3}, {{8}}, 0, false, {{}}, {1}, 0},
};

// The descriptions contain spaces, which test names may not, so cases are named by index and the
// description is shown through PrintTo.
INSTANTIATE_TEST_SUITE_P(Cases, StepLoop, ::testing::ValuesIn(kLoopCases),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return "case" + std::to_string(i.index); });

TEST(StepLoopStatus, AbortKeepsTokens) {
    LmScriptedStep step(2, LCTX, VOCAB, {{8, 9, 10, 11}, {8, 9, 10, 11}});
    StepBatchedState st{{1, 1}, {7, 7}, {2, 4}};
    std::vector<std::vector<int32_t>> out(2);
    orvel_session session;
    // With abort_after the first two polls let the loop go on and the third stops it. Two
    // computations at the end fit one poll ahead of each computation.
    int polls_left = 2; // two computations, then the abort
    session.abort_callback = abort_after;
    session.abort_user_data = &polls_left;
    StepLoopStats stats{-1, -1};
    std::vector<uint8_t> truncated = {9};
    EXPECT_EQ(run_batched_step_loop(&session, step.sched, step.io, 2, LCTX, EOS, 256, st, out, &stats, &truncated),
              ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(session.aborted);
    // An abort keeps what was decoded so far: both sequences have the tokens of the two finished
    // computations.
    EXPECT_EQ(out, (std::vector<std::vector<int32_t>>{{8, 9}, {8, 9}}));
    EXPECT_EQ(step.fed.size(), 2u);
    EXPECT_EQ(stats.steps, -1); // written only when the loop ends normally
    EXPECT_EQ(truncated, std::vector<uint8_t>{9});
}

TEST(StepLoopStatus, SessionTokenCap) {
    struct Case {
        const char* what;
        int32_t session_cap, max_new;
        bool prefilled;
        std::vector<std::vector<int32_t>> want;
        std::vector<uint8_t> want_truncated;
        int32_t want_steps;
    };
    // The smaller of the session's cap and max_new wins, and a cap of 0 means none. Like max_new,
    // the cap limits the whole list: cap 3 with the prefill's 7 already there allows 8 and 9, two
    // computations. In the row with eos, sequence 1 stops at its second token while sequence 0
    // runs on to 4.
    const Case cases[] = {
        {"the session's cap under the budget ends the loop", 3, 256, false, {{8, 9, 10}, {8, 9, 10}}, {1, 1}, 3},
        {"the cap counts the prefill's listed token", 3, 256, true, {{7, 8, 9}, {7, 8, 9}}, {1, 1}, 2},
        {"a cap over the budget leaves the budget", 5, 2, false, {{8, 9}, {8, 9}}, {1, 1}, 2},
        {"eos before the cap still ends a sequence", 4, 256, false, {{8, 9, 10, 11}, {8, EOS}}, {1, 0}, 4},
        {"no cap: the budget alone", 0, 3, false, {{8, 9, 10}, {8, EOS}}, {1, 0}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script is derived from the expected result: if the second list should end in eos,
        // sequence 1 is given eos as its second token, otherwise 9.
        const bool eos_script = c.want[1].back() == EOS;
        LmScriptedStep step(2, LCTX, VOCAB, {{8, 9, 10, 11, 12}, {8, eos_script ? EOS : 9, 10, 11, 12}});
        StepBatchedState st{{1, 1}, {7, 7}, {2, 4}};
        std::vector<std::vector<int32_t>> out(2);
        // The listed token is the same 7 that is fed first, as it would be after a prefill.
        if (c.prefilled)
            for (auto& o : out) o.push_back(7);
        orvel_session session;
        session.max_new_tokens = c.session_cap;
        StepLoopStats stats{-1, -1};
        std::vector<uint8_t> truncated;
        ASSERT_EQ(run_batched_step_loop(&session, step.sched, step.io, 2, LCTX, EOS, c.max_new, st, out, &stats,
                                        &truncated),
                  ORVEL_STATUS_OK);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(truncated, c.want_truncated);
        EXPECT_EQ(stats.steps, c.want_steps);
    }
}

TEST(StepLoopStatus, ComputeFailureIsFour) {
    LmScriptedStep step(2, LCTX, VOCAB, {{8, 9, 10, 11}, {8, 9, 10, 11}});
    // Computations count from 0, so the first one succeeds and the second one fails.
    step.fail_at(1);
    StepBatchedState st{{1, 1}, {7, 7}, {2, 4}};
    std::vector<std::vector<int32_t>> out(2);
    orvel_session session;
    StepLoopStats stats{-1, -1};
    // The truncation output is left out here, which the signature allows.
    EXPECT_EQ(run_batched_step_loop(&session, step.sched, step.io, 2, LCTX, EOS, 256, st, out, &stats),
              ORVEL_STATUS_GGUF_LOAD_ERROR);
    // A failed computation must not look like an abort requested by the user: the flag stays clear
    // and only the status reports it.
    EXPECT_FALSE(session.aborted);
    // The tokens from the computation before the failure stay in the lists, as they do on an
    // abort, and the statistics stay unwritten.
    EXPECT_EQ(out, (std::vector<std::vector<int32_t>>{{8}, {8}}));
    EXPECT_EQ(stats.steps, -1);
}

TEST(StepLoopStatus, Refusals) {
    LmScriptedStep step(3, LCTX, VOCAB, {{8}, {8}, {8}});
    struct Case {
        const char* what;
        // Receives references to the local copies of the loop's arguments, so that a row changes
        // only what it is about.
        std::function<void(StepBatchedIO&, StepBatchedState&, std::vector<std::vector<int32_t>>&, int32_t&,
                           int32_t&, bool&)>
            mutate;
        orvel_status want;
        const char* msg;
    };
    using IO = StepBatchedIO;
    using St = StepBatchedState;
    using Lists = std::vector<std::vector<int32_t>>;
    // Two kinds of refusal are told apart by status. Bad call arguments give INVALID_ARGUMENT; a
    // step graph whose tensors are missing or don't fit the call gives GGUF_LOAD_ERROR. In the
    // messages 26 is I32 and 27 is I64. The mask must hold B * n_ctx elements, 3 * 16 = 48, so
    // n_ctx 8 wants 24.
    const Case cases[] = {
        {"B 0", [](IO&, St&, Lists&, int32_t& B, int32_t&, bool&) { B = 0; }, ORVEL_STATUS_INVALID_ARGUMENT,
         "invalid arguments (B=0"},
        {"n_ctx 0", [](IO&, St&, Lists&, int32_t&, int32_t& n_ctx, bool&) { n_ctx = 0; },
         ORVEL_STATUS_INVALID_ARGUMENT, "n_ctx=0"},
        {"active shorter than B", [](IO&, St& s, Lists&, int32_t&, int32_t&, bool&) { s.active.pop_back(); },
         ORVEL_STATUS_INVALID_ARGUMENT, "active=2"},
        {"first tokens shorter than B", [](IO&, St& s, Lists&, int32_t&, int32_t&, bool&) { s.first_tokens.clear(); },
         ORVEL_STATUS_INVALID_ARGUMENT, "first_tokens=0"},
        {"start positions shorter than B",
         [](IO&, St& s, Lists&, int32_t&, int32_t&, bool&) { s.start_positions.resize(1); },
         ORVEL_STATUS_INVALID_ARGUMENT, "start_positions=1"},
        {"fewer lists than B", [](IO&, St&, Lists& l, int32_t&, int32_t&, bool&) { l.resize(2); },
         ORVEL_STATUS_INVALID_ARGUMENT, "lists=2"},
        {"no session", [](IO&, St&, Lists&, int32_t&, int32_t&, bool& no_session) { no_session = true; },
         ORVEL_STATUS_INVALID_ARGUMENT, "invalid arguments"},
        {"no token tensor", [](IO& io, St&, Lists&, int32_t&, int32_t&, bool&) { io.tok = nullptr; },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "causal_lm run_batched_step_loop: step graph has no tok tensor"},
        {"positions of 64 bits", [](IO& io, St&, Lists&, int32_t&, int32_t&, bool&) { io.pos = io.pos64; },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "step tensor pos has type 27, want 26"},
        {"rows of 32 bits", [](IO& io, St&, Lists&, int32_t&, int32_t&, bool&) { io.pos64 = io.pos; },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "step tensor pos64 has type 26, want 27"},
        {"no mask tensor", [](IO& io, St&, Lists&, int32_t&, int32_t&, bool&) { io.mask = nullptr; },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "step graph has no mask tensor"},
        {"B larger than the graph's", [](IO&, St& s, Lists& l, int32_t& B, int32_t&, bool&) {
             B = 4;
             // The state and the lists grow together with B. Otherwise the argument checks would
             // refuse the call first, and the size of the graph's token tensor would not be
             // reached.
             s.active.push_back(1), s.first_tokens.push_back(7), s.start_positions.push_back(1);
             l.resize(4);
         },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "step tensor tok holds 3 elements, want 4"},
        {"n_ctx other than the mask's", [](IO&, St&, Lists&, int32_t&, int32_t& n_ctx, bool&) { n_ctx = LCTX / 2; },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "step tensor mask holds 48 elements, want 24"},
        {"no graph", [](IO& io, St&, Lists&, int32_t&, int32_t&, bool&) { io.graph = nullptr; },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "step graph missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The scripted step is shared by the whole table, so its tensor pointers are copied before
        // a case replaces one of them.
        StepBatchedIO io = step.io;
        StepBatchedState st{{1, 1, 1}, {7, 7, 7}, {1, 2, 3}};
        Lists out(3);
        int32_t B = 3, n_ctx = LCTX;
        bool no_session = false;
        c.mutate(io, st, out, B, n_ctx, no_session);
        orvel_session session;
        LogCapture log;
        EXPECT_EQ(run_batched_step_loop(no_session ? nullptr : &session, step.sched, io, B, n_ctx, EOS, 256, st, out),
                  c.want);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        // The record belongs to the shared step and would keep entries from earlier cases too, so
        // an empty one shows that no refused call so far has reached a computation.
        EXPECT_TRUE(step.fed.empty());
    }
    // The wrong-typed and wrong-sized stand-ins the harness keeps.
    for (auto [what, swap, msg] :
         {std::tuple{"F32 mask", 0, "step tensor mask has type 0, want 1"},
          std::tuple{"argmax of B + 1", 1, "step tensor argmax holds 4 elements, want 3"}}) {
        SCOPED_TRACE(what);
        StepBatchedIO io = step.io;
        // The replacement mask differs in type, F32 where F16 is wanted. The argmax in the other
        // branch has the right type but one element more than the 3 sequences, which shows that a
        // tensor too large is refused just like one too small.
        if (swap == 0) io.mask = step.wrong_f32_mask();
        else io.argmax = step.wide_i32();
        StepBatchedState st{{1, 1, 1}, {7, 7, 7}, {1, 2, 3}};
        Lists out(3);
        orvel_session session;
        LogCapture log;
        EXPECT_EQ(run_batched_step_loop(&session, step.sched, io, 3, LCTX, EOS, 256, st, out),
                  ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(msg)) << log.joined();
    }
}

} // namespace
