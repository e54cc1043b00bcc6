/*
 * Builds the ggml nodes of decoder layers that attend over a key/value cache, and drives the
 * greedy decoding of several sequences at once. The public block builders differ only in the
 * Layout they fill in; build_layer checks it against the weights and the cache, then adds
 * attention and feed-forward. Prefill must run before the steps, because steps read the rows it
 * left in the shared cache tensors. The batched loop computes one prebuilt step graph repeatedly,
 * feeding each sequence's last token back in and opening one more mask entry per step. The rest
 * allocates the cache and packs gate and up weights into the single matrix the layers expect.
 */
#include "layers/causal_lm.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/model.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/host_matvec.h"
#include "layers/step_attention.h"

namespace orvel::causal_lm {

namespace {

// Selects the rotation that pairs element i of a head with element i + head_dim / 2. The query and
// key weights must be stored in the order that suits this pairing.
constexpr int kRopeNeox = GGML_ROPE_TYPE_NEOX;

// F16 operands accumulate in F32: half-precision sums drift over hidden-size terms.
using graph::mul_mat_acc32;

// True when the packed product takes w·x (a contiguous batch of columns as
// one run) and they are enough to repay it.
bool packed_columns(const ggml_tensor* w, const ggml_tensor* x, bool host) {
    // The packed product reads the weights through host pointers, so a weight without a buffer, or
    // with one outside host memory, is turned down here and takes the step product in project.
    if (!host || w == nullptr || x == nullptr || w->buffer == nullptr || !ggml_backend_buffer_is_host(w->buffer))
        return false;
    // Each position past the first axis counts as a column: an input of [hidden, 5, 4] has 20
    // columns, whether they come from one sequence or from four.
    const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
    if (cols < kPackedMinCols) return false;
    // F16 weights stay on ggml's F16 product: over a prompt's hundred or so
    // columns it ran level with the packed one at one thread and faster at
    // eight, while F32 and Q8_0 weights gain from the packed forms.
    if (w->type == GGML_TYPE_F16) return false;
    // Batched columns repay the product only as one run.
    if ((x->ne[2] != 1 || x->ne[3] != 1) && !ggml_is_contiguous(x)) return false;
    return host_gemm::takes(w, x);
}

// w holds one factor per element of the first axis and is broadcast over the others. The same
// helper therefore serves the hidden-size norms and the per-head q_norm and k_norm.
ggml_tensor* rms_norm_w(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// x viewed as [ne0, ne1, ne2, ne3]; copied first when it is not contiguous.
ggml_tensor* as_shape(ggml_context* ctx, ggml_tensor* x, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1) {
    // A tensor already in the wanted shape is returned as it is and adds no node. Otherwise the
    // element counts must agree, since ggml_reshape_4d asserts on that.
    if (x->ne[0] == ne0 && x->ne[1] == ne1 && x->ne[2] == ne2 && x->ne[3] == ne3) return x;
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    return ggml_reshape_4d(ctx, x, ne0, ne1, ne2, ne3);
}

// Forgets the handles without freeing them, so it may only follow a free, or a failure after which
// nothing is held any more.
void kv_reset(KvCache& c) { c = KvCache{}; }

// True when the product fits in 64 bits. The operands are taken by value, so out may be the
// variable passed as a, which lets kv_alloc accumulate a product in n.
bool mul_ok(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Releases what the cache held, validates the sizes, then puts two flat tensors into one backend
// buffer. The sizes are stored in the cache only once allocation has succeeded, so after a failure
// it is empty and check_layer refuses it.
bool kv_alloc(const char* fn, KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv,
              int32_t head_dim, int32_t n_layer, int32_t n_batch, ggml_type kv_type, const char* k_name,
              const char* v_name) {
    cache.free();
    kv_reset(cache);
    if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: unsupported kv_type=%d", fn, static_cast<int>(kv_type));
        return false;
    }
    if (backend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: null backend", fn);
        return false;
    }
    if (n_ctx < 1 || n_head_kv < 1 || head_dim < 1 || n_layer < 1 || n_batch < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: invalid sizes (n_ctx=%d n_head_kv=%d head_dim=%d n_layer=%d n_batch=%d)",
                fn, n_ctx, n_head_kv, head_dim, n_layer, n_batch);
        return false;
    }
    // Long contexts overflow 32 bits; the byte count must fit as well.
    int64_t n = n_ctx, bytes = 0;
    // n ends as the elements of one tensor and bytes as the size of both. For n_ctx 4096, 8 KV
    // heads of 128, 32 layers and one sequence, n is 134217728; in F16 that makes 268435456 bytes
    // per tensor and 536870912 for the pair.
    if (!mul_ok(n, n_head_kv, n) || !mul_ok(n, head_dim, n) || !mul_ok(n, n_layer, n) || !mul_ok(n, n_batch, n) ||
        !mul_ok(n, static_cast<int64_t>(ggml_type_size(kv_type)), bytes) || !mul_ok(bytes, 2, bytes)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s: cache size overflows (n_ctx=%d n_head_kv=%d head_dim=%d n_layer=%d n_batch=%d)", fn, n_ctx,
                n_head_kv, head_dim, n_layer, n_batch);
        return false;
    }
    // The context holds the two tensor headers only; the last field is no_alloc, which leaves the
    // data to the backend buffer.
    ggml_init_params ip{2 * ggml_tensor_overhead() + 256, nullptr, true};
    cache.ctx = ggml_init(ip);
    if (cache.ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init failed", fn);
        kv_reset(cache);
        return false;
    }
    ggml_tensor* k = ggml_new_tensor_1d(cache.ctx, kv_type, n);
    ggml_tensor* v = ggml_new_tensor_1d(cache.ctx, kv_type, n);
    ggml_set_name(k, k_name);
    ggml_set_name(v, v_name);
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (cache.buffer == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: buffer alloc failed", fn);
        ggml_free(cache.ctx);
        kv_reset(cache);
        return false;
    }
    // Rows that nothing has written yet then hold zeros instead of whatever the memory contained.
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.k = k;
    cache.v = v;
    cache.n_ctx = n_ctx;
    cache.n_past = 0;
    cache.n_past_aux = 0;
    cache.n_batch = n_batch;
    return true;
}

// ---- layer builders -----------------------------------------------------------

enum class Write { Copy, SetRows };

// How one builder lays out its layer: n new tokens in each of B sequences,
// attention over n_kv rows of each sequence's part of the slot.
struct Layout {
    // Caller's name for the log messages, which is how one shared builder reports which public
    // function was refused.
    const char* fn;
    int32_t il;
    // In a step n is the count of new tokens and n_kv also covers the cached ones; in a prefill
    // both are the prompt length.
    int64_t n, B, n_kv;
    bool batched; // cache slot holds B sequences
    // Copy stores the new rows as one run from the start of the slot. SetRows places them at the
    // indices in the rows tensor, counted from the start of each sequence's part of the slot.
    Write write;
    // Counted in cache rows of n_head_kv * head_dim elements. With n_ctx 100, layer 3 starts at
    // row 300 for a single sequence and at row 600 when the slot holds two.
    int64_t slot_row; // first row of the layer's slot
    bool flash;
    // Attention still covers all n tokens, so their keys and values reach the cache; only the
    // feed-forward and the output shrink to the last token.
    bool last_row_only;
    int out_rank; // 2: [hidden, n * B]; 3: [hidden, n, B]
    // A step's new tokens over the cache (single, several, batched): every
    // step builder attends the same way, so a sequence's tokens do not
    // depend on whether it decodes alone or in a batch.
    bool step = false;
};

// Compares all four axes, so a transposed matrix is refused even though its element count matches.
// One-dimensional weights pass with ne1 = 1.
bool check_weight(const char* fn, int32_t il, const char* name, const ggml_tensor* t, int64_t ne0, int64_t ne1) {
    if (t == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: layer %d weight %s is missing", fn, il, name);
        return false;
    }
    if (t->ne[0] != ne0 || t->ne[1] != ne1 || t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "causal_lm %s: layer %d weight %s is [%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64
                "], want [%" PRId64 ", %" PRId64 "]",
                fn, il, name, t->ne[0], t->ne[1], t->ne[2], t->ne[3], ne0, ne1);
        return false;
    }
    return true;
}

// Tests here what ggml would otherwise assert on while the graph is built, which would end the
// process; a refusal only logs and makes the builder return null. The order matters: head counts
// are proven positive before they divide, and the cache tensors non-null before their sizes are
// read.
bool check_layer(const Layout& L, ggml_tensor* x, const BlockView& w, const BlockParams& p, const KvCache& c,
                 ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows) {
    const char* fn = L.fn;
    if (p.n_head < 1 || p.n_head_kv < 1 || p.head_dim < 1 || p.n_head % p.n_head_kv != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "causal_lm %s: n_head=%d must be a positive multiple of n_head_kv=%d (head_dim=%d)", fn, p.n_head,
                p.n_head_kv, p.head_dim);
        return false;
    }
    if (c.k == nullptr || c.v == nullptr || c.k->type != c.v->type ||
        (c.k->type != GGML_TYPE_F32 && c.k->type != GGML_TYPE_F16) || ggml_nelements(c.k) != ggml_nelements(c.v) ||
        c.n_ctx < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: the KV cache is not initialised", fn);
        return false;
    }
    // Width of one cache row: the keys, or the values, of all KV heads for one token.
    const int64_t I = static_cast<int64_t>(p.n_head_kv) * p.head_dim;
    const int64_t total_rows = ggml_nelements(c.k) / I;
    if (ggml_nelements(c.k) % I != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: cache of %" PRId64 " elements is not made of rows of %" PRId64,
                fn, ggml_nelements(c.k), I);
        return false;
    }
    if (L.n < 1 || L.n > c.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: n=%" PRId64 " is outside 1 .. n_ctx=%d", fn, L.n, c.n_ctx);
        return false;
    }
    if (L.n_kv < 1 || L.n_kv > c.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: n_kv=%" PRId64 " is outside 1 .. n_ctx=%d", fn, L.n_kv, c.n_ctx);
        return false;
    }
    // The batch size enters both the slot's first row and the rows it spans. A graph built for
    // another B than the cache was made with would place its layers at different offsets.
    if (L.batched && L.B != c.n_batch) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: B=%" PRId64 " but the cache holds %d sequences", fn, L.B,
                c.n_batch);
        return false;
    }
    const int64_t slot_rows = static_cast<int64_t>(c.n_ctx) * (L.batched ? L.B : 1);
    // The whole slot has to fit, not just its first row. With two layers of 100 rows there are 200
    // in total: layer 1 starts at 100, which equals 200 - 100 and passes, while layer 2 starts at
    // 200 and is refused.
    if (L.il < 0 || L.slot_row < 0 || L.slot_row > total_rows - slot_rows) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "causal_lm %s: layer %d slot at row %" PRId64 " is outside the cache (%" PRId64 " rows)", fn, L.il,
                L.slot_row, total_rows);
        return false;
    }
    // Only the first axis and the element count are tested, so [hidden, n * B] and [hidden, n, B]
    // are both accepted; build_layer reshapes to the latter.
    if (x == nullptr || x->type != GGML_TYPE_F32 || ggml_nelements(x) != x->ne[0] * L.n * L.B) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: input must be F32 [hidden, %" PRId64 ", %" PRId64 "]", fn, L.n,
                L.B);
        return false;
    }
    const int64_t hidden = x->ne[0];
    const int64_t qw = static_cast<int64_t>(p.n_head) * p.head_dim;
    if (!check_weight(fn, L.il, "attn_norm", w.attn_norm, hidden, 1) ||
        !check_weight(fn, L.il, "ffn_norm", w.ffn_norm, hidden, 1) || !check_weight(fn, L.il, "wq", w.wq, hidden, qw) ||
        !check_weight(fn, L.il, "wk", w.wk, hidden, I) || !check_weight(fn, L.il, "wv", w.wv, hidden, I) ||
        !check_weight(fn, L.il, "wo", w.wo, qw, hidden) ||
        (w.q_norm != nullptr && !check_weight(fn, L.il, "q_norm", w.q_norm, p.head_dim, 1)) ||
        (w.k_norm != nullptr && !check_weight(fn, L.il, "k_norm", w.k_norm, p.head_dim, 1)) ||
        (w.ffn_scale != nullptr && !check_weight(fn, L.il, "ffn_scale", w.ffn_scale, hidden, 1)))
        return false;
    // The matrix stacks gate and up rows, so the feed-forward width is half its second axis: 8192
    // rows mean ff = 4096. An odd count could not be split.
    if (w.gate_up != nullptr && w.gate_up->ne[1] % 2 != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: layer %d gate_up has an odd width %" PRId64, fn, L.il,
                w.gate_up->ne[1]);
        return false;
    }
    // A missing gate_up gives 0 here only to avoid reading a null pointer; the check_weight call
    // below then reports it as missing.
    const int64_t ff = w.gate_up != nullptr ? w.gate_up->ne[1] / 2 : 0;
    if (!check_weight(fn, L.il, "gate_up", w.gate_up, hidden, 2 * ff) ||
        !check_weight(fn, L.il, "down", w.down, ff, hidden))
        return false;
    // One position per token, or (several sequences) n shared by all of them.
    if (positions == nullptr || positions->type != GGML_TYPE_I32 || !ggml_is_contiguous(positions) ||
        (ggml_nelements(positions) != L.n * L.B && !(L.B > 1 && ggml_nelements(positions) == L.n))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "causal_lm %s: positions must be I32 of %" PRId64 " (or %" PRId64 " shared) entries, got %" PRId64, fn,
                L.n * L.B, L.n, positions != nullptr ? ggml_nelements(positions) : 0);
        return false;
    }
    if (L.write == Write::SetRows &&
        (rows == nullptr || (rows->type != GGML_TYPE_I64 && rows->type != GGML_TYPE_I32) || !ggml_is_contiguous(rows) ||
         (ggml_nelements(rows) != L.n * L.B && !(L.B > 1 && ggml_nelements(rows) == L.n)))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "causal_lm %s: cache rows must be I64 or I32 of %" PRId64 " (or %" PRId64
                " shared) entries, got %" PRId64,
                fn, L.n * L.B, L.n, rows != nullptr ? ggml_nelements(rows) : 0);
        return false;
    }
    if (mask != nullptr) {
        // Flash attention takes an F16 mask only, and the mask may be wider than n_kv. The
        // soft-max path takes F16 or F32, but its width must equal the n_kv scores it is added to.
        // Axes 2 and 3 may be 1 or any divisor, which ggml broadcasts over heads and sequences. A
        // null mask skips these tests, and every key is then visible.
        const bool type_ok =
            L.flash ? mask->type == GGML_TYPE_F16 : (mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32);
        const bool width_ok = L.flash ? mask->ne[0] >= L.n_kv : mask->ne[0] == L.n_kv;
        if (!type_ok || !ggml_is_contiguous(mask) || !width_ok || mask->ne[1] < L.n || p.n_head % mask->ne[2] != 0 ||
            L.B % mask->ne[3] != 0) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "causal_lm %s: mask [%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64
                    "] of type %d does not fit %" PRId64 " keys, %" PRId64 " queries, %" PRId64 " sequences",
                    fn, mask->ne[0], mask->ne[1], mask->ne[2], mask->ne[3], static_cast<int>(mask->type), L.n_kv, L.n,
                    L.B);
            return false;
        }
    }
    return true;
}

// RoPE over [hd, heads, n, B]: per-token positions rotate the tokens of all
// sequences as one run of n * B, shared ones are reused for every sequence.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const BlockParams& p, int64_t n,
                  int64_t B) {
    // ggml_rope_ext wants one position per entry of the third axis. With n = 3 and B = 2, six
    // positions need the tensor viewed as [hd, heads, 6], while three shared ones fit [hd, heads,
    // 3, 2] directly and rotate both sequences alike.
    ggml_tensor* pos =
        ggml_is_vector(positions) ? positions : ggml_reshape_1d(ctx, positions, ggml_nelements(positions));
    const int64_t hd = t->ne[0], heads = t->ne[1];
    ggml_tensor* a = ggml_nelements(pos) == n * B ? ggml_reshape_3d(ctx, t, hd, heads, n * B) : t;
    ggml_tensor* r = ggml_rope_ext(ctx, a, pos, nullptr, p.head_dim, kRopeNeox, p.n_ctx_orig, p.rope_theta, 1.0f, 0.0f,
                                   1.0f, 32.0f, 1.0f);
    return ggml_reshape_4d(ctx, r, hd, heads, n, B);
}

// [hd, n_kv, Hkv] contiguous -> [hd, n_kv, H]: query head i reads KV head i / G.
ggml_tensor* repeat_kv(ggml_context* ctx, ggml_tensor* t, const BlockParams& p, int64_t n_kv) {
    // With 8 query heads and 2 KV heads, G is 4: [hd, n_kv, 2] becomes [hd, n_kv, 1, 2], is
    // repeated to [hd, n_kv, 4, 2] and flattened to 8 heads. The inserted axis keeps the copies of
    // one KV head adjacent, so query heads 0 to 3 read head 0 and 4 to 7 read head 1.
    const int64_t G = p.n_head / p.n_head_kv;
    if (G == 1) return t;
    ggml_tensor* r = ggml_reshape_4d(ctx, t, p.head_dim, n_kv, 1, p.n_head_kv);
    r = ggml_repeat_4d(ctx, r, p.head_dim, n_kv, G, p.n_head_kv);
    return ggml_reshape_3d(ctx, r, p.head_dim, n_kv, p.n_head);
}

// Adds one pre-norm layer: attention with its residual, then the feed-forward with its own.
// Everything is checked before the first node is made, so a refused layer leaves the graph as it
// was. Only the cache writes are expanded into gf here; the returned tensor still has to be used
// or expanded by the caller.
ggml_tensor* build_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x_in, const BlockView& w,
                         const BlockParams& p, const KvCache& c, ggml_tensor* mask, ggml_tensor* positions,
                         ggml_tensor* rows, const Layout& L) {
    if (ctx == nullptr || gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm %s: null context or graph", L.fn);
        return nullptr;
    }
    if (!check_layer(L, x_in, w, p, c, mask, positions, rows)) return nullptr;

    const int64_t hidden = x_in->ne[0];
    const int64_t hd = p.head_dim, H = p.n_head, Hkv = p.n_head_kv, I = Hkv * hd;
    const int64_t n = L.n, B = L.B, n_kv = L.n_kv;
    const size_t es = ggml_element_size(c.k);
    const size_t row_bytes = static_cast<size_t>(I) * es;
    // Byte offset of the layer's slot. The key and value tensors share one type and layout, so the
    // same offset serves both.
    const size_t slot_off = static_cast<size_t>(L.slot_row) * row_bytes;

    ggml_tensor* x = as_shape(ctx, x_in, hidden, n, B);
    const bool host = p.host_products;

    // attention
    ggml_tensor* h = rms_norm_w(ctx, x, w.attn_norm, p.rms_eps);
    // A step's three projections in one node; a prompt's each its own.
    ggml_tensor* qkv[3] = {nullptr, nullptr, nullptr};
    // One projection that qualifies for the packed product is enough to split the three. project
    // then decides again for each, so a mixed set of weight types still gets a suitable product
    // per weight.
    if (packed_columns(w.wq, h, host) || packed_columns(w.wk, h, host) || packed_columns(w.wv, h, host)) {
        qkv[0] = project(ctx, w.wq, h, host);
        qkv[1] = project(ctx, w.wk, h, host);
        qkv[2] = project(ctx, w.wv, h, host);
    } else {
        ggml_tensor* ws[3] = {w.wq, w.wk, w.wv};
        host_matvec::mul_mat_step_group(ctx, 3, ws, nullptr, h, qkv);
    }
    ggml_tensor* q = ggml_reshape_4d(ctx, qkv[0], hd, H, n, B);
    ggml_tensor* k = ggml_reshape_4d(ctx, qkv[1], hd, Hkv, n, B);
    // Values are neither normalised nor rotated, so they stay as flat cache rows, while queries
    // and keys are split into heads for the norms and RoPE.
    ggml_tensor* v = qkv[2]; // [I, n, B]
    if (w.q_norm != nullptr) q = rms_norm_w(ctx, q, w.q_norm, p.rms_eps);
    if (w.k_norm != nullptr) k = rms_norm_w(ctx, k, w.k_norm, p.rms_eps);
    q = rope(ctx, q, positions, p, n, B);
    // Keys are normalised and rotated before they are stored, so later steps use cached rows
    // unchanged. The position given with a token therefore has to be its final one; the cache
    // cannot be re-based by changing positions later.
    k = rope(ctx, k, positions, p, n, B);

    // The cache writes go into the graph ahead of anything that reads the cache.
    if (L.write == Write::Copy) {
        // The run starts at the slot's first row, so a prefill replaces what the slot held from
        // row 0 on. ggml_cpy also converts the F32 keys and values to the cache's type.
        ggml_tensor* kd = ggml_view_1d(ctx, c.k, n * I, slot_off);
        ggml_tensor* vd = ggml_view_1d(ctx, c.v, n * I, slot_off);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, vd));
    } else {
        // Viewing the slot as [row, n_ctx, B] makes the indices relative to each sequence's own
        // part, so the same row number can be used in every layer and sequence. Shared indices
        // keep a second axis of 1, which ggml_set_rows broadcasts over B.
        ggml_tensor* kd = ggml_view_3d(ctx, c.k, I, c.n_ctx, B, row_bytes, row_bytes * c.n_ctx, slot_off);
        ggml_tensor* vd = ggml_view_3d(ctx, c.v, I, c.n_ctx, B, row_bytes, row_bytes * c.n_ctx, slot_off);
        ggml_tensor* idx = ggml_nelements(rows) == n * B ? as_shape(ctx, rows, n, B) : as_shape(ctx, rows, n, 1);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, ggml_reshape_3d(ctx, k, I, n, B), idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, v, idx));
    }

    // Reads the slot with rows as axis 1 and heads as axis 2, without copying. With hd 64, 8 KV
    // heads and F16, a row is 1024 bytes and a head 128, so head 3 of row 5 starts 5 * 1024 + 3 *
    // 128 = 5504 bytes into the slot. The views come from the cache tensors, not from the write
    // nodes, so no graph edge ties them to the writes; only the earlier expansion orders the two.
    ggml_tensor* kv_k = ggml_view_4d(ctx, c.k, hd, n_kv, Hkv, B, row_bytes, hd * es, row_bytes * c.n_ctx, slot_off);
    ggml_tensor* kv_v = ggml_view_4d(ctx, c.v, hd, n_kv, Hkv, B, row_bytes, hd * es, row_bytes * c.n_ctx, slot_off);
    // Zero or a negative attn_scale selects the usual 1 / sqrt(head_dim), for example 0.125 for
    // heads of 64.
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* attn = nullptr; // [H * hd, n, B]
    if (L.flash) {
        ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3); // [hd, n, H, B]
        // A step's rows read the caches once on the host, in F32; ggml's
        // flash kernel spends more per cached row than the row takes to read.
        ggml_tensor* fa = L.step ? step_attention::attend_or_flash(ctx, qp, kv_k, kv_v, mask, scale)
                                 : ggml_flash_attn_ext(ctx, qp, kv_k, kv_v, mask, scale, 0.0f, 0.0f);
        attn = ggml_reshape_3d(ctx, fa, H * hd, n, B); // fa: [hd, H, n, B]
    } else {
        // single sequence: B == 1
        ggml_tensor* kc = repeat_kv(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, kv_k), hd, n_kv, Hkv), p, n_kv);
        // The cache view is strided, as the heads of one row lie side by side, so it is copied to
        // contiguous memory before it can be reshaped.
        ggml_tensor* vc = repeat_kv(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, kv_v), hd, n_kv, Hkv), p, n_kv);
        ggml_tensor* qp = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, H, n), 0, 2, 1, 3); // [hd, n, H]
        ggml_tensor* scores = mul_mat_acc32(ctx, kc, qp);                                   // [n_kv, n, H]
        // The scores are multiplied by scale first and the mask is added after that, so the mask
        // entries are not scaled.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        // ggml_mul_mat sums over the first axis of both operands, so the values are turned to have
        // the n_kv keys first, like the probabilities.
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, vc)); // [n_kv, hd, H]
        ggml_tensor* o = mul_mat_acc32(ctx, vt, probs);            // [hd, n, H]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));      // [hd, H, n]
        attn = ggml_reshape_3d(ctx, o, H * hd, n, 1);
    }
    // The residual is x from before the norm; the normalised h feeds only the projections.
    ggml_tensor* y = project_residual(ctx, w.wo, attn, p.residual_scale, x, host); // [hidden, n, B]

    int64_t n_out = n;
    if (L.last_row_only) {
        // The offset skips n - 1 rows: with five tokens the view starts four rows in. It spans one
        // row in total, which fits because only block_prefill, with a single sequence, can set
        // last_row_only. The copy makes that row a tensor of its own for the products that follow.
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, hidden, 1, y->nb[1], static_cast<size_t>(n - 1) * y->nb[1]));
        n_out = 1;
    }

    // feed-forward
    ggml_tensor* f = rms_norm_w(ctx, y, w.ffn_norm, p.rms_eps);
    // An optional per-channel factor on the normalised input only; the residual below is still the
    // unscaled y.
    if (w.ffn_scale != nullptr) f = ggml_mul(ctx, f, w.ffn_scale);
    // A step's SwiGLU finishes in the product's node; a prompt's is ggml's.
    ggml_tensor* s = packed_columns(w.gate_up, f, host)
                         ? ggml_swiglu(ctx, project(ctx, w.gate_up, f, host))
                         : host_matvec::mul_mat_step_fused(ctx, w.gate_up, f, nullptr, host_matvec::StepAct::Swiglu,
                                                           nullptr);
    // The second residual is the attention output y, already cut to one row when only the last is
    // wanted, so both sides have the same number of columns.
    y = project_residual(ctx, w.down, s, p.residual_scale, y, host);

    // The values are identical for both ranks; rank 2 merely strings the sequences' tokens
    // together along one axis.
    return L.out_rank == 3 ? ggml_reshape_3d(ctx, y, hidden, n_out, B) : ggml_reshape_2d(ctx, y, hidden, n_out * B);
}

} // namespace

// ---- products -------------------------------------------------------------------

ggml_tensor* project(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool host) {
    // Chooses the kernel by the shape and placement of its operands: many columns over host
    // weights go to the packed product, and the rest to the step product.
    if (packed_columns(w, x, host)) return host_gemm::mul_mat(ctx, w, x, true);
    return host_matvec::mul_mat_step(ctx, w, x);
}

// Yields scale * (w x) + residual in the shape of the residual. Both branches compute the same
// expression; they differ in the kernel and in where the factor and the sum are applied.
ggml_tensor* project_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, float scale, ggml_tensor* residual,
                              bool host) {
    const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
    // The packed product adds the residual in place of a separate node, so that must be plain F32
    // with exactly one contiguous column of w->ne[1] values per input column. Anything else falls
    // through to the step product.
    if (packed_columns(w, x, host) && residual->type == GGML_TYPE_F32 && ggml_is_contiguous(residual) &&
        residual->ne[0] == w->ne[1] && ggml_nelements(residual) == w->ne[1] * cols) {
        // The product stores the sum in the layout of its columns; a
        // residual held in another (the same values) is viewed in it.
        const bool same = residual->ne[1] == x->ne[1] && residual->ne[2] == x->ne[2] && residual->ne[3] == x->ne[3];
        // For example, an input of [ff, 3, 2] with a residual of [hidden, 6] has six columns on
        // both sides; the residual is viewed as [hidden, 3, 2] and the sum is viewed back as
        // [hidden, 6].
        ggml_tensor* r2 = same ? residual : ggml_reshape_4d(ctx, residual, w->ne[1], x->ne[1], x->ne[2], x->ne[3]);
        ggml_tensor* y = host_gemm::linear_residual(ctx, w, x, nullptr, scale, r2, true);
        return same ? y : ggml_reshape(ctx, y, residual);
    }
    // A step's few columns: the factor and the residual added in the step
    // product's node, rounded as the ggml_scale and ggml_add nodes it
    // stands for round (and are, off the step product; a unit factor adds
    // no node). The result is held as the residual is.
    ggml_tensor* y = host_matvec::mul_mat_step_fused_scaled(ctx, w, x, nullptr, host_matvec::StepAct::None, scale,
                                                           residual);
    return ggml_are_same_shape(y, residual) ? y : ggml_reshape(ctx, y, residual);
}

// ---- caches --------------------------------------------------------------------

void KvCache::free() {
    // Clearing the pointers makes a second call harmless and lets check_layer refuse the cache
    // until it is initialised again. Graphs that view k or v must not be computed after this.
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    k = nullptr;
    v = nullptr;
    n_past = 0;
    n_past_aux = 0;
}

bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layer, ggml_type kv_type) {
    return kv_alloc("causal_lm kv_init", cache, backend, n_ctx, n_head_kv, head_dim, n_layer, 1, kv_type, "kv_self_k",
                    "kv_self_v");
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                     int32_t n_layer, int32_t n_batch, ggml_type kv_type) {
    // Any count of 1 or below, zero and negatives included, becomes a cache for one sequence, so
    // this call does not refuse such a count.
    if (n_batch <= 1) return kv_init(cache, backend, n_ctx, n_head_kv, head_dim, n_layer, kv_type);
    return kv_alloc("causal_lm kv_init_batched", cache, backend, n_ctx, n_head_kv, head_dim, n_layer, n_batch, kv_type,
                    "kv_self_k_batched", "kv_self_v_batched");
}

// ---- builders ------------------------------------------------------------------

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int32_t il, int32_t n, ggml_tensor* mask,
                           ggml_tensor* positions, const BlockOpts& opts) {
    // Lets several caches interleave in one allocation: with slot_base 1 and slot_stride 2, layer
    // 3 uses slot 1 + 2 * 3 = 7, starting at row 7 * n_ctx. The widening to 64 bits comes before
    // the multiplication.
    const int64_t slot = static_cast<int64_t>(opts.slot_base) + static_cast<int64_t>(opts.slot_stride) * il;
    // n is given again as n_kv because a prompt attends only to the rows it writes itself, from
    // row 0 of the slot.
    Layout L{"block_prefill", il, n, 1, n, false, Write::Copy, slot * cache.n_ctx, opts.flash, opts.last_row_only, 2};
    return build_layer(ctx, gf, x, view, params, cache, mask, positions, nullptr, L);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int32_t il, int32_t n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* row, bool flash) {
    // The slot is simply il here, without the base and stride of block_prefill, so it reads a
    // prefill's rows when that used base 0 and stride 1. The row tensor says where in the slot the
    // token goes, and n_kv must reach past that row for the token to see itself.
    Layout L{"block_step", il,    1, 1, n_kv, false, Write::SetRows, static_cast<int64_t>(il) * cache.n_ctx,
             flash,        false, 2,     true};
    return build_layer(ctx, gf, x, view, params, cache, mask, positions, row, L);
}

ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int32_t il, int32_t n, int32_t n_kv,
                          ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
    // As block_step, but with n tokens at once. Their rows are all written before attention reads
    // the cache, so the mask has to hide later tokens from earlier ones.
    Layout L{"block_step_n", il,    n, 1, n_kv, false, Write::SetRows, static_cast<int64_t>(il) * cache.n_ctx,
             flash,          false, 2,     true};
    return build_layer(ctx, gf, x, view, params, cache, mask, positions, rows, L);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                const BlockParams& params, const KvCache& cache, int32_t il, int32_t n_kv, int32_t B,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
    // The soft-max path in build_layer reshapes to a single sequence, so batched layers are built
    // with flash attention only.
    if (!flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    if (B < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm block_step_batched: B=%d", B);
        return nullptr;
    }
    // A batched slot is B * n_ctx rows: with B = 4 and n_ctx 100, layer 2 starts at row 800 and
    // its sequence 3 at row 1100. Each sequence adds one token, written to its own row index, so
    // the sequences may stand at different lengths.
    Layout L{"block_step_batched",
             il,
             1,
             B,
             n_kv,
             true,
             Write::SetRows,
             static_cast<int64_t>(il) * B * cache.n_ctx,
             true,
             false,
             2,
             true};
    return build_layer(ctx, gf, x, view, params, cache, mask, positions, rows, L);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                   const BlockParams& params, const KvCache& cache, int32_t il, int32_t n, int32_t B,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
    if (!flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    if (B < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "causal_lm block_prefill_batched: B=%d", B);
        return nullptr;
    }
    // Each sequence writes its n tokens through rows into its own part of the slot. Shorter
    // prompts have to be padded to n, with the padding hidden by the mask. The result keeps the
    // sequences on a separate axis, which a caller needs to pick a different last token from each.
    Layout L{"block_prefill_batched",
             il,
             n,
             B,
             n,
             true,
             Write::SetRows,
             static_cast<int64_t>(il) * B * cache.n_ctx,
             true,
             false,
             3};
    return build_layer(ctx, gf, x, view, params, cache, mask, positions, rows, L);
}

// ---- gate/up packing -----------------------------------------------------------

void PackedGateUpHandles::free() {
    // The packed tensors live in this context and buffer, so pointers handed out through
    // GateUpEntry::out are dead afterwards. Calling it again does nothing.
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

// Creates the headers of all packed tensors, allocates them in one buffer, and then copies each
// pair through host memory. handles should be empty on entry, because its members are overwritten
// without being freed. After a failure it keeps what was made so far, and some out pointers may
// already refer into it; the caller releases both together with handles.free().
bool pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate, const std::vector<GateUpEntry>& entries,
                  PackedGateUpHandles& handles, const char* tag) {
    if (tag == nullptr) tag = "causal_lm";
    if (backend == nullptr || hidden < 1 || intermediate < 1 || entries.empty()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", tag, hidden,
                intermediate, entries.size());
        return false;
    }
    ggml_init_params ip{entries.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    handles.ctx = ggml_init(ip);
    if (handles.ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: pack_gate_up ggml_init failed", tag);
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.out == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: pack_gate_up entry %zu has null member", tag, i);
            return false;
        }
        if (e.gate->type != e.up->type) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", tag, i,
                    static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return false;
        }
        // Equal byte sizes are not equal layouts: both must be [hidden, intermediate].
        for (const ggml_tensor* t : {e.gate, e.up}) {
            if (t->ne[0] != hidden || t->ne[1] != intermediate || t->ne[2] != 1 || t->ne[3] != 1 ||
                !ggml_is_contiguous(t)) {
                log_msg(ORVEL_LOG_LEVEL_ERROR,
                        "%s: pack_gate_up entry %zu %s is [%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64
                        "], want [%d, %d]",
                        tag, i, t == e.gate ? "gate" : "up", t->ne[0], t->ne[1], t->ne[2], t->ne[3], hidden,
                        intermediate);
                return false;
            }
            // A view carries no buffer of its own, so the tensor it looks into is asked as well.
            if (t->buffer == nullptr && (t->view_src == nullptr || t->view_src->buffer == nullptr)) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: pack_gate_up entry %zu %s has no data", tag, i,
                        t == e.gate ? "gate" : "up");
                return false;
            }
        }
        ggml_tensor* packed =
            ggml_new_tensor_2d(handles.ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
        if (packed == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", tag, i);
            return false;
        }
        // Named here, once: a graph built over an unnamed weight names it,
        // and two sessions of one model build graphs at the same time.
        ggml_format_name(packed, "blk.%zu.ffn_gate_up", i);
        *e.out = packed;
    }
    handles.buffer = ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
    if (handles.buffer == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: pack_gate_up backend buffer alloc failed", tag);
        return false;
    }
    // Marks the buffer as weights, which the ggml scheduler uses when it picks the backend that
    // runs an operation on them.
    ggml_backend_buffer_set_usage(handles.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    size_t staging_size = 0;
    for (const GateUpEntry& e : entries)
        staging_size = std::max({staging_size, ggml_nbytes(e.gate), ggml_nbytes(e.up)});
    // One staging block, sized for the largest single tensor, serves all the copies, since gate
    // and up pass through it one after the other.
    std::vector<uint8_t> staging(staging_size);
    for (const GateUpEntry& e : entries) {
        ggml_tensor* packed = *e.out;
        const size_t gb = ggml_nbytes(e.gate), ub = ggml_nbytes(e.up), pb = ggml_nbytes(packed);
        // Appending bytes is only right when the packed size is exactly the sum. For F16 with
        // hidden 1024 and intermediate 4096, each half has 8388608 bytes and the packed tensor
        // 16777216.
        if (pb != gb + ub) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", tag, pb, gb, ub);
            return false;
        }
        // Gate rows go first and up rows right behind them. The product then has the gate values
        // in the first half of each column, the half ggml_swiglu applies SiLU to before
        // multiplying by the second.
        ggml_backend_tensor_get(e.gate, staging.data(), 0, gb);
        ggml_backend_tensor_set(packed, staging.data(), 0, gb);
        ggml_backend_tensor_get(e.up, staging.data(), 0, ub);
        ggml_backend_tensor_set(packed, staging.data(), gb, ub);
    }
    return true;
}

// ---- batched step loop -----------------------------------------------------------

namespace {

// Confirms that a tensor of the step graph can take or give exactly n elements in one transfer.
// The loop copies by byte count from its own vectors, so type and size must match before the first
// step.
bool check_io_tensor(const char* what, const ggml_tensor* t, ggml_type type, int64_t n) {
    const char* fn = "causal_lm run_batched_step_loop";
    if (t == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step graph has no %s tensor", fn, what);
        return false;
    }
    if (t->type != type) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step tensor %s has type %d, want %d", fn, what, static_cast<int>(t->type),
                static_cast<int>(type));
        return false;
    }
    if (ggml_nelements(t) != n || !ggml_is_contiguous(t)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step tensor %s holds %" PRId64 " elements, want %" PRId64 " contiguous", fn,
                what, ggml_nelements(t), n);
        return false;
    }
    // For a view the buffer to test is that of its source; the data pointer must be set in either
    // case.
    const ggml_tensor* owner = t->view_src != nullptr ? t->view_src : t;
    if (owner->buffer == nullptr || t->data == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step tensor %s is not allocated", fn, what);
        return false;
    }
    return true;
}

} // namespace

// Greedy decoding of B sequences in lockstep: each pass uploads last tokens, positions and mask,
// computes the graph, and appends one argmax to the list of each unfinished sequence. Finished
// sequences stay in the batch, because the graph has a fixed width, but their outputs are ignored.
// The loop ends when no sequence is left. The end token itself is appended too.
orvel_status run_batched_step_loop(orvel_session* session, ggml_backend_sched_t sched, const StepBatchedIO& io,
                                   int32_t B, int32_t n_ctx, int32_t eos, int32_t max_new,
                                   const StepBatchedState& state, std::vector<std::vector<int32_t>>& out,
                                   StepLoopStats* stats, std::vector<uint8_t>* truncated) {
    const char* fn = "causal_lm run_batched_step_loop";
    // A negative B would turn into a huge unsigned size, so it becomes 0 here and is refused by
    // the test on B below.
    const size_t nb = B > 0 ? static_cast<size_t>(B) : 0;
    if (session == nullptr || sched == nullptr || B < 1 || n_ctx < 1 || state.active.size() < nb ||
        state.first_tokens.size() < nb || state.start_positions.size() < nb || out.size() < nb) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s: invalid arguments (B=%d n_ctx=%d active=%zu first_tokens=%zu start_positions=%zu lists=%zu)", fn,
                B, n_ctx, state.active.size(), state.first_tokens.size(), state.start_positions.size(), out.size());
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    const int64_t mask_n = static_cast<int64_t>(B) * n_ctx;

    std::vector<int32_t> last(nb), pos(nb), fed_pos(nb), argmax(nb);
    std::vector<int64_t> fed_row(nb);
    std::vector<uint8_t> done(nb);
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-INFINITY), zero = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(mask_n), neg_inf);
    // The lists count what they already hold (callers put the prefill's token there).
    const int32_t limit = session->max_new_tokens > 0 ? std::min(max_new, session->max_new_tokens) : max_new;
    // The smaller limit wins when the session sets one: max_new 200 with a session limit of 50
    // gives 50. A session value of 0 leaves max_new in force, and a negative max_new gives a cap
    // of 0, so nothing is decoded.
    const size_t cap = static_cast<size_t>(std::max(limit, 0));
    bool any = false;
    for (size_t i = 0; i < nb; ++i) {
        last[i] = state.first_tokens[i];
        pos[i] = state.start_positions[i];
        const bool active = state.active[i] != 0;
        // A start outside the cache cannot be fed: such a sequence is done at once.
        const bool in_range = pos[i] >= 0 && pos[i] < n_ctx;
        // A sequence can be finished before the first step, for example when its prefill token is
        // already eos or its list has reached the cap.
        done[i] = !active || last[i] == eos || !in_range || out[i].size() >= cap;
        // Opens rows 0 to pos inclusive, because the first step writes its token at row pos and
        // must see it. With n_ctx 8 and pos 3 the first four entries become 0 and the other four
        // stay at -inf. A start at or past n_ctx is limited to the sequence's own n_ctx entries.
        if (active && pos[i] >= 0)
            std::fill_n(mask.begin() + static_cast<int64_t>(i) * n_ctx, std::min(pos[i], n_ctx - 1) + 1, zero);
        any = any || !done[i];
    }

    int32_t steps = 0;
    // The step tensors are examined only when a step will run, so a batch that is finished from
    // the start succeeds even without a graph.
    if (any) {
        if (!check_io_tensor("tok", io.tok, GGML_TYPE_I32, B) || !check_io_tensor("pos", io.pos, GGML_TYPE_I32, B) ||
            !check_io_tensor("pos64", io.pos64, GGML_TYPE_I64, B) ||
            !check_io_tensor("mask", io.mask, GGML_TYPE_F16, mask_n) ||
            !check_io_tensor("argmax", io.argmax, GGML_TYPE_I32, B))
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        if (io.graph == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step graph missing", fn);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
    }
    while (any) {
        // Polled once before each step, so a running compute is not interrupted. Tokens appended
        // so far stay in out, while stats and truncated are left unwritten.
        if (state.poll_abort && session->abort_callback != nullptr &&
            session->abort_callback(session->abort_user_data)) {
            session->aborted = true;
            return ORVEL_STATUS_ABORTED;
        }
        // Positions past the cache never reach ggml_set_rows: done sequences
        // sit at the last row.
        for (size_t i = 0; i < nb; ++i) {
            // With n_ctx 8, a sequence that ended with pos 8 is fed at row 7. The 32-bit copy goes
            // to the pos tensor and the 64-bit one to pos64, so both always name the same row.
            fed_pos[i] = std::clamp(pos[i], 0, n_ctx - 1);
            fed_row[i] = fed_pos[i];
        }
        ggml_backend_tensor_set(io.tok, last.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.pos, fed_pos.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.pos64, fed_row.data(), 0, nb * sizeof(int64_t));
        // The whole mask is uploaded each time, although a step opens at most one entry per
        // sequence.
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step graph compute failed", fn);
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_get(io.argmax, argmax.data(), 0, nb * sizeof(int32_t));
        ++steps;
        any = false;
        for (size_t i = 0; i < nb; ++i) {
            if (done[i]) continue;
            const int32_t t = argmax[i];
            // Kept even when the token is eos, since the truncation report at the end looks at the
            // last token of each sequence.
            last[i] = t;
            out[i].push_back(t);
            const int32_t next = pos[i] + 1;
            pos[i] = next;
            // Opens the row the next step will write, so that token can attend to itself. With
            // n_ctx 8 and pos 6, entry 7 is opened; one step later next is 8, which lies outside
            // the sequence's entries, so nothing is opened and the sequence ends.
            if (next < n_ctx) mask[i * static_cast<size_t>(n_ctx) + static_cast<size_t>(next)] = zero;
            // The token is stored before the tests, so the one that fills the cap or uses the last
            // cache row still counts as output.
            const bool goes_on = t != eos && next < n_ctx && out[i].size() < cap;
            done[i] = !goes_on;
            any = any || goes_on;
        }
    }
    if (stats != nullptr) {
        // Counts graph runs, not tokens: three sequences that yield 5, 2 and 4 new tokens take 5
        // steps.
        stats->steps = steps;
        stats->elapsed_us = ggml_time_us() - t0;
    }
    if (truncated != nullptr) {
        truncated->assign(nb, 0);
        // Marks an active sequence that stopped for any reason other than eos: the cap, the end of
        // the cache, or a start position that could not be fed. Inactive sequences report 0.
        for (size_t i = 0; i < nb; ++i) (*truncated)[i] = state.active[i] != 0 && last[i] != eos ? 1 : 0;
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::causal_lm
