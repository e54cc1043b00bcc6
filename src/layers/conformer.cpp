#include "layers/conformer.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "layers/graph.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"
#include "layers/host_ops.h"

namespace orvel::conformer {

using graph::conv_1d_dw_f32;
using graph::conv_1d_f32;
using graph::fused_batch_norm;
using graph::layer_norm;
using graph::mul_mat_acc32;
using graph::named;
using graph::to_f32;

namespace {

// Scores below this count as masked; soft-max then sees a finite floor so a
// row with every key masked cannot turn into NaN.
constexpr float kMaskedFloor = -1e30f;

// Score floats (width x rows x heads x items) one attention table may hold
// before the queries go in blocks of rows (a test may lower it), and the
// fewest rows per block.
constexpr int64_t kRowBlockFloats = int64_t{1} << 24;
std::atomic<int64_t> g_row_block_floats{kRowBlockFloats};
constexpr int64_t kMinBlockRows = 16;
// Graph tensors one row block may make (a generous count), and the context
// bytes of one tensor record with its graph slots.
constexpr int64_t kBlockTensors = 48;
constexpr size_t kTensorRecordBytes = 512;

// At most this many blocks per attention: each block is some 48 graph
// nodes, and a scheduler reserves some 20 KB per node of its graph size, so
// the node count must stay bounded too. Past kMaxRowBlocks blocks (8192
// frames at 8 heads) a block's table grows again, as T^2 / kMaxRowBlocks.
constexpr int64_t kMaxRowBlocks = 64;

// Query rows per block of T_q rows for tables `width` columns wide.
int64_t rows_per_block(int64_t width, int64_t H, int64_t B, int64_t Tq) {
    const int64_t row_floats = std::max<int64_t>(1, width) * H * B;
    const int64_t by_size = g_row_block_floats.load(std::memory_order_relaxed) / row_floats;
    return std::max({kMinBlockRows, by_size, (Tq + kMaxRowBlocks - 1) / kMaxRowBlocks});
}

} // namespace

namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool host) {
    return host_gemm::linear(ctx, w, x, b, host);
}

// A -inf block [n, ne1, ne2, ne3] for widening the position scores.
ggml_tensor* neg_inf_block(ggml_context* ctx, int64_t n, const ggml_tensor* like) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, like->ne[1], like->ne[2], like->ne[3]);
    return ggml_fill_inplace(ctx, t, -INFINITY);
}

// Keeps columns [first, first + n) of dimension 0.
ggml_tensor* cols(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
    return ggml_view_4d(ctx, t, n, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                        static_cast<size_t>(first) * t->nb[0]);
}

// The last `n` frames (dimension 1) of a [C, T, B] tensor copied into `dst`,
// expanded into the cache graph so the copy runs with it.
void copy_last_frames(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* src, int64_t n, ggml_tensor* dst) {
    ggml_tensor* tail = ggml_view_3d(ctx, src, src->ne[0], n, src->ne[2], src->nb[1], src->nb[2],
                                     static_cast<size_t>(src->ne[1] - n) * src->nb[1]);
    ggml_build_forward_expand(gf, ggml_cpy(ctx, tail, dst));
}

// rel_shift's first n columns read in place: query row i starts first_col - i
// columns in (first_col = Tq - 1 for a whole square table), so a row stride
// one element short of the table's walks the diagonals without a copy. Needs
// at least first_col + n columns.
ggml_tensor* skewed_scores(ggml_context* ctx, ggml_tensor* x, int64_t n, int64_t first_col) {
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int64_t Tq = x->ne[1];
    return ggml_view_4d(ctx, x, n, Tq, x->ne[2], x->ne[3], x->nb[1] - x->nb[0], x->nb[2], x->nb[3],
                        static_cast<size_t>(first_col) * x->nb[0]);
}

// Rows [first, first + n) of dimension 1.
ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
    return ggml_view_4d(ctx, t, t->ne[0], n, t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                        static_cast<size_t>(first) * t->nb[1]);
}

void fail(const char* what) { std::fprintf(stderr, "conformer %s\n", what); }

// The chunk of each of T frames (frame j in chunk j / c) as [T] F32, made in
// the graph: whole numbers, so the rule below is exact.
ggml_tensor* chunk_ids(ggml_context* ctx, int64_t T, int64_t c) {
    const int64_t n_chunks = (T + c - 1) / c;
    ggml_tensor* ids = ggml_arange(ctx, 0.0f, static_cast<float>(n_chunks), 1.0f);
    ids = ggml_repeat_4d(ctx, ggml_reshape_2d(ctx, ids, 1, n_chunks), c, n_chunks, 1, 1);
    return ggml_view_1d(ctx, ggml_reshape_1d(ctx, ids, c * n_chunks), T, 0);
}

// The chunk rule's additive mask [T_kv, n] for query frames q0 .. q0 + n of
// a square: 0 where a key's chunk is the query's or one of `left` before it
// (any before when negative), -inf elsewhere (the log of 0).
ggml_tensor* chunk_rule_mask(ggml_context* ctx, ggml_tensor* ids, int64_t q0, int64_t n, int64_t left) {
    const int64_t Tkv = ids->ne[0];
    ggml_tensor* keys = ggml_repeat_4d(ctx, ggml_reshape_2d(ctx, ids, Tkv, 1), Tkv, n, 1, 1);
    ggml_tensor* rows =
        ggml_reshape_2d(ctx, ggml_view_1d(ctx, ids, n, static_cast<size_t>(q0) * sizeof(float)), 1, n);
    ggml_tensor* d = ggml_sub(ctx, keys, rows); // key chunk - query chunk
    ggml_tensor* seen = ggml_step(ctx, ggml_scale_bias(ctx, d, -1.0f, 0.5f));
    if (left >= 0)
        seen = ggml_mul(ctx, seen, ggml_step(ctx, ggml_scale_bias(ctx, d, 1.0f, static_cast<float>(left) + 0.5f)));
    return ggml_log(ctx, seen);
}

// The same rule as key ranges [2, n] for the host operator: query frame i
// of chunk q sees keys [max(0, (q - left) c), min((q + 1) c, T_kv)).
ggml_tensor* chunk_rule_bounds(ggml_context* ctx, ggml_tensor* ids, int64_t q0, int64_t n, int64_t c,
                               int64_t left) {
    const float T = static_cast<float>(ids->ne[0]), cf = static_cast<float>(c);
    ggml_tensor* q = ggml_view_1d(ctx, ids, n, static_cast<size_t>(q0) * sizeof(float));
    ggml_tensor* lo = left >= 0 ? ggml_clamp(ctx, ggml_scale_bias(ctx, q, cf, -static_cast<float>(left) * cf), 0.0f, T)
                                : ggml_scale(ctx, q, 0.0f);
    ggml_tensor* hi = ggml_clamp(ctx, ggml_scale_bias(ctx, q, cf, cf), 0.0f, T);
    return ggml_concat(ctx, ggml_reshape_2d(ctx, lo, 1, n), ggml_reshape_2d(ctx, hi, 1, n), 0);
}

// Caches are [d_model, T_cache] or [d_model, T_cache, B]; a mismatch would trip
// ggml's own shape asserts, which abort the process.
bool cache_fits(const ggml_tensor* in, const ggml_tensor* out, const ggml_tensor* x) {
    if (in->ne[0] != x->ne[0] || in->ne[2] != x->ne[2] || in->ne[3] != 1 || in->type != x->type) return false;
    return out == nullptr || ggml_nelements(out) == ggml_nelements(in);
}

} // namespace

ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, bool host) {
    ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b, host);
    return host_gemm::feed_forward_residual(ctx, w1, b1, host_gemm::Act::Silu, w2, b2, h, 0.5f, x, host);
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* x) {
    const int64_t P = x->ne[0], Tq = x->ne[1], H = x->ne[2], B = x->ne[3];
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    // A zero column in front, then reading the rows one step skewed shifts
    // each query row left by its distance from the last query.
    ggml_tensor* padded = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0); // [P + 1, Tq, H, B]
    ggml_tensor* r = ggml_reshape_4d(ctx, padded, Tq, P + 1, H, B);
    r = ggml_view_4d(ctx, r, Tq, P, H, B, r->nb[1], r->nb[2], r->nb[3], r->nb[1]);
    r = ggml_cont(ctx, r);
    return ggml_reshape_4d(ctx, r, P, Tq, H, B);
}

bool resolve_conv_direct(const char* on_var, const char* off_var, bool def) {
    if (env::flag(on_var)) return true;
    if (env::flag(off_var)) return false;
    return def;
}

bool detect_direct_pw(const char* backend_name) {
    if (env::flag("ORVEL_CONV_DIRECT_PW")) return true;
    if (env::flag("ORVEL_CONV_NO_DIRECT_PW")) return false;
    return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

namespace {

// The depthwise kernel [K, 1, C] in the channel-fastest order ggml's
// channel-last depthwise kernel reads, viewed back as [K, 1, 1, C].
ggml_tensor* dw_kernel_channels_last(ggml_context* ctx, ggml_tensor* kernel) {
    const int64_t K = kernel->ne[0], C = kernel->ne[2];
    ggml_tensor* k = ggml_reshape_4d(ctx, to_f32(ctx, kernel), K, 1, 1, C);
    k = ggml_cont(ctx, ggml_permute(ctx, k, 2, 3, 1, 0)); // [C, 1, K, 1]
    return ggml_permute(ctx, k, 3, 2, 0, 1);              // [K, 1, 1, C], channels fastest in memory
}

// The convolution module with every step in the block's own [D, T, B]
// layout: the depthwise convolution reads channels as vectors and the
// biases and norm broadcast along rows, so nothing is transposed.
ggml_tensor* conv_module_channels_last(ggml_context* ctx, ggml_tensor* x, const BlockView& view,
                                       const BlockParams& params, int pad) {
    const int64_t D = params.d_model;
    const int64_t T = x->ne[1], B = x->ne[2];
    ggml_tensor* y = linear(ctx, x, ggml_reshape_2d(ctx, view.pw1_w, D, 2 * D), view.pw1_b, params.host_products); // [2D, T, B]
    ggml_tensor* a = ggml_view_3d(ctx, y, D, T, B, y->nb[1], y->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, y, D, T, B, y->nb[1], y->nb[2], static_cast<size_t>(D) * y->nb[0]);
    ggml_tensor* h = host_ops::sigmoid_gate(ctx, a, g, params.host_kernels); // [D, T, B]
    if (params.conv_pad_mask != nullptr)
        h = ggml_mul(ctx, h, ggml_reshape_3d(ctx, params.conv_pad_mask, 1, T, B));
    if (!ggml_is_contiguous(h)) h = ggml_cont(ctx, h);
    ggml_tensor* in = ggml_permute(ctx, ggml_reshape_4d(ctx, h, D, T, 1, B), 2, 0, 1, 3); // [T, 1, D, B]
    ggml_tensor* c = ggml_conv_2d_dw_direct(ctx, dw_kernel_channels_last(ctx, view.dw_w), in, 1, 1, pad, 0, 1, 1);
    // The result keeps the input's channel-fastest memory: [D, T, B].
    c = ggml_reshape_3d(ctx, ggml_permute(ctx, c, 1, 2, 0, 3), D, T, B);
    if (view.dw_b != nullptr) c = ggml_add(ctx, c, ggml_reshape_1d(ctx, view.dw_b, D));
    if (params.conv_norm_is_ln) {
        c = layer_norm(ctx, c, view.conv_ln_w, view.conv_ln_b);
    } else {
        c = ggml_add(ctx, ggml_mul(ctx, c, ggml_reshape_1d(ctx, view.bn_scale, D)), ggml_reshape_1d(ctx, view.bn_shift, D));
    }
    c = ggml_silu(ctx, c);
    return linear(ctx, c, ggml_reshape_2d(ctx, view.pw2_w, D, D), view.pw2_b, params.host_products);
}

// The convolution module on the CPU backend's host kernels: the depthwise
// convolution reads the gated activations in the block's [D, T, B] layout,
// with the padding mask, the cached left frames or zero padding, and
// finishes bias, norm and SiLU as it stores. Null when the kernels do not
// take these operands; the caller then builds ggml's nodes.
ggml_tensor* conv_module_host(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                              int L, int R, ggml_tensor* residual, float residual_scale, int64_t out_first,
                              int64_t out_count) {
    const int64_t D = params.d_model;
    const int64_t T = x->ne[1], B = x->ne[2];
    host_conv::DwNorm norm;
    norm.layer_norm = params.conv_norm_is_ln;
    norm.scale = params.conv_norm_is_ln ? view.conv_ln_w : view.bn_scale;
    norm.shift = params.conv_norm_is_ln ? view.conv_ln_b : view.bn_shift;
    ggml_tensor* cache = L != R && L > 0 ? params.conv_cache_in : nullptr;
    ggml_tensor* mask = params.conv_pad_mask;
    if (mask != nullptr && ggml_nelements(mask) == T * B && ggml_is_contiguous(mask))
        mask = ggml_reshape_3d(ctx, mask, T, 1, B);
    // A cache that does not fit is left to the graph form, which refuses it.
    if (!host_conv::takes_1d(D, T, B, view.dw_w, view.dw_b, norm, cache, mask, L, R)) return nullptr;
    if (cache != nullptr && params.conv_cache_out != nullptr &&
        ggml_nelements(params.conv_cache_out) != ggml_nelements(cache))
        return nullptr;

    ggml_tensor* y = linear(ctx, x, ggml_reshape_2d(ctx, view.pw1_w, D, 2 * D), view.pw1_b, params.host_products); // [2D, T, B]

    if (cache != nullptr && params.conv_cache_out != nullptr && params.cache_graph != nullptr) {
        // The cache keeps the last L frames of [cache | h] in its own
        // time-fastest layout; the new frames are masked as the kernel reads
        // them, and gated as the kernel gates them.
        const int64_t from_h = T < L ? T : L;
        ggml_tensor* h = host_conv::glu(ctx, ggml_view_3d(ctx, y, 2 * D, from_h, B, y->nb[1], y->nb[2],
                                                          static_cast<size_t>(T - from_h) * y->nb[1]));
        ggml_tensor* hm = h;
        if (mask != nullptr) {
            ggml_tensor* m = ggml_view_3d(ctx, mask, from_h, 1, B, mask->nb[1], mask->nb[2],
                                          static_cast<size_t>(T - from_h) * mask->nb[0]);
            hm = ggml_mul(ctx, h, ggml_reshape_3d(ctx, ggml_cont(ctx, m), 1, from_h, B));
        }
        ggml_tensor* tail = hm;
        ggml_tensor* src = ggml_transpose(ctx, tail); // [from_h, D, B]
        if (from_h < L) {
            ggml_tensor* kept = ggml_view_3d(ctx, cache, L - from_h, D, B, cache->nb[1], cache->nb[2],
                                             static_cast<size_t>(from_h) * cache->nb[0]);
            src = ggml_concat(ctx, kept, src, 0);
        }
        ggml_build_forward_expand(params.cache_graph, ggml_cpy(ctx, src, params.conv_cache_out));
    }
    ggml_tensor* c = host_conv::glu_depthwise_1d(ctx, y, view.dw_w, view.dw_b, norm, cache, mask, L, R);
    if (out_count > 0) {
        c = rows_of(ctx, c, out_first, out_count);
        if (residual != nullptr) residual = rows_of(ctx, residual, out_first, out_count);
    }
    ggml_tensor* w2 = ggml_reshape_2d(ctx, view.pw2_w, D, D);
    // The block's residual add rides on the product's store.
    if (residual != nullptr)
        return host_gemm::linear_residual(ctx, w2, c, view.pw2_b, residual_scale, residual, params.host_products);
    return linear(ctx, c, w2, view.pw2_b, params.host_products);
}

} // namespace

namespace {

// conv_module(x), plus `residual` when given (the block's x2 + conv(LN(x2))).
// With out_count > 0 only output rows [out_first, out_first + out_count)
// are kept (residual holds every row of x): the frames of x beyond the
// kernel's reach of those rows must be the input's real edges, where the
// padding is what it is for the whole input.
ggml_tensor* conv_module_impl(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                              ggml_tensor* residual, int64_t out_first = 0, int64_t out_count = 0,
                              float residual_scale = 1.0f);

} // namespace

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params) {
    return conv_module_impl(ctx, x, view, params, nullptr);
}

ggml_tensor* conv_module_residual(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                                  ggml_tensor* residual, float scale) {
    if (residual == nullptr || !ggml_are_same_shape(residual, x)) {
        fail("conv_module: the residual is not shaped like the input");
        return nullptr;
    }
    return conv_module_impl(ctx, x, view, params, residual, 0, 0, scale);
}

namespace {

ggml_tensor* conv_module_plain(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params);

ggml_tensor* conv_module_impl(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                              ggml_tensor* residual, int64_t out_first, int64_t out_count, float residual_scale) {
    if (params.host_kernels && params.d_model > 0 && x->ne[0] == params.d_model && x->ne[3] == 1 &&
        x->type == GGML_TYPE_F32 && view.pw1_w != nullptr && view.dw_w != nullptr && view.pw2_w != nullptr &&
        (residual == nullptr || ggml_are_same_shape(residual, x))) {
        int L = params.conv_context_left, R = params.conv_context_right;
        if (L < 0 || R < 0) L = R = (params.conv_kernel - 1) / 2;
        const bool direct_pw = params.direct_pw || x->ne[2] > 1;
        // Anything the kernel does not take (including parameters the graph
        // form refuses) goes on to the graph form and its checks.
        if (direct_pw && L + R + 1 == view.dw_w->ne[0] && ggml_nelements(view.dw_w) == view.dw_w->ne[0] * x->ne[0] &&
            params.conv_kernel == view.dw_w->ne[0] &&
            (params.conv_norm_is_ln ? view.conv_ln_w != nullptr : (view.bn_scale != nullptr && view.bn_shift != nullptr)))
            if (ggml_tensor* r =
                    conv_module_host(ctx, x, view, params, L, R, residual, residual_scale, out_first, out_count))
                return r;
    }
    ggml_tensor* c = conv_module_plain(ctx, x, view, params);
    if (c != nullptr && out_count > 0) {
        c = rows_of(ctx, c, out_first, out_count);
        if (residual != nullptr) residual = rows_of(ctx, residual, out_first, out_count);
    }
    if (c == nullptr || residual == nullptr) return c;
    return ggml_add(ctx, residual, residual_scale != 1.0f ? ggml_scale(ctx, c, residual_scale) : c);
}

ggml_tensor* conv_module_plain(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params) {
    const int64_t D = params.d_model;
    const int64_t T = x->ne[1], B = x->ne[2];
    if (D <= 0 || x->ne[0] != D || x->ne[3] != 1 || params.conv_kernel <= 0 || view.pw1_w == nullptr ||
        view.dw_w == nullptr || view.pw2_w == nullptr ||
        (params.conv_norm_is_ln ? view.conv_ln_w == nullptr : (view.bn_scale == nullptr || view.bn_shift == nullptr))) {
        fail("conv_module: incomplete weights or parameters");
        return nullptr;
    }
    // The depthwise convolution must give back T frames for the residual add:
    // its padding (either side, or cache frames on the left) has to add up
    // to the weight's kernel length minus one. Any other combination from a
    // model file would reach ggml with mismatched lengths, which aborts.
    {
        const int64_t kernel = view.dw_w->ne[0];
        int64_t l = params.conv_context_left, r = params.conv_context_right;
        if (l < 0 || r < 0) l = r = (params.conv_kernel - 1) / 2;
        if (ggml_nelements(view.dw_w) != kernel * D || l + r + 1 != kernel) {
            fail("conv_module: depthwise padding does not keep the frame count (left + right + 1 != kernel)");
            return nullptr;
        }
    }
    // The convolution form's product is laid out for one item only.
    const bool direct_pw = params.direct_pw || B > 1;
    {
        int L = params.conv_context_left, R = params.conv_context_right;
        if (L < 0 || R < 0) L = R = (params.conv_kernel - 1) / 2;
        // One frame makes the channel-last view plainly contiguous too, and
        // ggml's CPU kernel would then read it, and the kernel, as WHCN.
        if (direct_pw && params.direct_dw && L == R && T > 1)
            return conv_module_channels_last(ctx, x, view, params, L);
    }

    // 1. pointwise 1 and GLU, ending [T, D, B]
    ggml_tensor* h = nullptr;
    if (direct_pw) {
        ggml_tensor* y = linear(ctx, x, ggml_reshape_2d(ctx, view.pw1_w, D, 2 * D), view.pw1_b, params.host_products); // [2D, T, B]
        ggml_tensor* a = ggml_view_3d(ctx, y, D, T, B, y->nb[1], y->nb[2], 0);
        ggml_tensor* g = ggml_view_3d(ctx, y, D, T, B, y->nb[1], y->nb[2], static_cast<size_t>(D) * y->nb[0]);
        h = host_ops::sigmoid_gate(ctx, a, g, params.host_kernels);
        h = ggml_permute(ctx, h, 1, 0, 2, 3);
    } else {
        ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x)); // [T, D, 1]
        ggml_tensor* y = conv_1d_f32(ctx, view.pw1_w, xt, 1, 0, 1); // [T, 2D, 1]
        if (view.pw1_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.pw1_b, 1, 2 * D));
        ggml_tensor* a = ggml_view_3d(ctx, y, T, D, 1, y->nb[1], y->nb[2], 0);
        ggml_tensor* g = ggml_view_3d(ctx, y, T, D, 1, y->nb[1], y->nb[2], static_cast<size_t>(D) * y->nb[1]);
        h = host_ops::sigmoid_gate(ctx, a, g, params.host_kernels);
    }
    h = ggml_cont(ctx, h);

    // 2. padded frames enter the depthwise convolution as zeros
    if (params.conv_pad_mask != nullptr) h = ggml_mul(ctx, h, params.conv_pad_mask);

    // 3. padding
    int L = params.conv_context_left, R = params.conv_context_right;
    if (L < 0 || R < 0) L = R = (params.conv_kernel - 1) / 2;
    int pad = 0;
    if (L != R) {
        if (params.conv_cache_in != nullptr && L > 0) {
            const ggml_tensor* c = params.conv_cache_in;
            if (c->ne[0] != L || c->ne[1] != D || c->ne[2] != B || c->type != h->type ||
                (params.conv_cache_out != nullptr && ggml_nelements(params.conv_cache_out) != ggml_nelements(c))) {
                fail("conv_module: conv cache does not match [conv_context_left, d_model, B]");
                return nullptr;
            }
            h = ggml_concat(ctx, params.conv_cache_in, h, 0);
            if (params.conv_cache_out != nullptr && params.cache_graph != nullptr) {
                ggml_tensor* tail = ggml_view_3d(ctx, h, L, D, B, h->nb[1], h->nb[2],
                                                 static_cast<size_t>(h->ne[0] - L) * h->nb[0]);
                ggml_build_forward_expand(params.cache_graph, ggml_cpy(ctx, tail, params.conv_cache_out));
            }
        } else if (L > 0) {
            h = ggml_pad_ext(ctx, h, L, 0, 0, 0, 0, 0, 0, 0);
        }
        if (R > 0) h = ggml_pad_ext(ctx, h, 0, R, 0, 0, 0, 0, 0, 0);
    } else {
        pad = L;
    }

    // 4. depthwise convolution
    ggml_tensor* y = nullptr;
    if (params.direct_dw) {
        ggml_tensor* k = ggml_reshape_4d(ctx, to_f32(ctx, view.dw_w), view.dw_w->ne[0], 1, 1, D);
        ggml_tensor* in = ggml_reshape_4d(ctx, h, h->ne[0], 1, D, B);
        y = ggml_conv_2d_dw_direct(ctx, k, in, 1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], D, B);
    } else {
        y = conv_1d_dw_f32(ctx, view.dw_w, h, 1, pad, 1);
    }
    if (view.dw_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.dw_b, 1, D));

    // 5. norm, 6. SiLU
    if (params.conv_norm_is_ln) {
        ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, y));
        t = layer_norm(ctx, t, view.conv_ln_w, view.conv_ln_b);
        y = ggml_cont(ctx, ggml_transpose(ctx, t));
    } else {
        y = fused_batch_norm(ctx, y, view.bn_scale, view.bn_shift);
    }
    y = ggml_silu(ctx, y);

    // 7. pointwise 2, back to [D, T, B]
    if (direct_pw) {
        ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, y));
        return linear(ctx, t, ggml_reshape_2d(ctx, view.pw2_w, D, D), view.pw2_b, params.host_products);
    }
    ggml_tensor* o = conv_1d_f32(ctx, view.pw2_w, y, 1, 0, 1); // [T, D, 1]
    if (view.pw2_b != nullptr) o = ggml_add(ctx, o, ggml_reshape_2d(ctx, view.pw2_b, 1, D));
    return ggml_cont(ctx, ggml_permute(ctx, o, 1, 0, 2, 3));
}

} // namespace

namespace {

// rel_pos_mhsa; with q_rows > 0 (square form only) the queries are rows
// [q_first, q_first + q_rows) of kv_src alone, each reading the position
// scores and masks of its own row of the whole square. `residual`, when
// given and shaped like the result, is added to it.
ggml_tensor* rel_pos_mhsa_impl(ggml_context* ctx, ggml_tensor* kv_src, ggml_tensor* pos_emb, const BlockView& view,
                               const BlockParams& params, ggml_tensor* q_src, ggml_tensor* k_full,
                               ggml_tensor* v_full, int64_t q_first, int64_t q_rows, ggml_tensor* residual) {
    const int64_t D = params.d_model, H = params.n_heads;
    const bool given_kv = k_full != nullptr && v_full != nullptr;
    const bool square = !given_kv && (q_src == nullptr || q_src == kv_src);
    ggml_tensor* pos_src = params.pos_override != nullptr ? params.pos_override : pos_emb;
    if (D <= 0 || H <= 0 || D % H != 0 || kv_src == nullptr || kv_src->ne[0] != D || pos_src == nullptr ||
        view.q_w == nullptr || view.out_w == nullptr || view.pos_bias_u == nullptr || view.pos_bias_v == nullptr ||
        (!given_kv && (view.k_w == nullptr || view.v_w == nullptr)) ||
        (params.pos_override == nullptr && view.linear_pos_w == nullptr) ||
        (params.kv_cast_type != kKvCastAuto && (params.kv_cast_type < 0 || params.kv_cast_type >= GGML_TYPE_COUNT))) {
        fail("rel_pos_mhsa: incomplete weights or parameters");
        return nullptr;
    }
    const int64_t dh = D / H;
    ggml_tensor* query_src = (given_kv || square) ? kv_src : q_src;
    const bool some_rows = q_rows > 0;
    if (some_rows && (!square || q_first < 0 || q_first + q_rows > kv_src->ne[1])) {
        fail("rel_pos_mhsa: query rows outside the square form");
        return nullptr;
    }
    // Query row i of the table's square reads its position scores from
    // column (T - 1) - i on.
    const int64_t first_col = some_rows ? kv_src->ne[1] - 1 - q_first : query_src->ne[1] - 1;
    if (some_rows) query_src = rows_of(ctx, kv_src, q_first, q_rows);
    const int64_t Tq = query_src->ne[1];
    const int64_t Tkv = given_kv ? k_full->ne[1] : kv_src->ne[1];
    const int64_t B = kv_src->ne[2];
    const int64_t P = pos_src->ne[1];
    if (!square && P != Tq + Tkv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(P), static_cast<long long>(Tq + Tkv - 1));
        return nullptr;
    }
    if (query_src->ne[0] != D || query_src->ne[2] != B ||
        (given_kv && (k_full->ne[0] != D || v_full->ne[0] != D || v_full->ne[1] != Tkv || k_full->ne[2] != B ||
                      v_full->ne[2] != B))) {
        fail("rel_pos_mhsa: query, key and value shapes disagree");
        return nullptr;
    }
    const int Lc = params.att_context_left, Rc = params.att_context_right;
    const bool limited = params.att_mask_mode != 1 && Lc >= 0 && Rc >= 0;
    if (some_rows && limited) {
        fail("rel_pos_mhsa: query rows under the limited-context rule");
        return nullptr;
    }

    const bool host = params.host_products;
    ggml_tensor* Q = linear(ctx, query_src, view.q_w, view.q_b, host);
    ggml_tensor* K = given_kv ? k_full : linear(ctx, kv_src, view.k_w, view.k_b, host);
    ggml_tensor* V = given_kv ? v_full : linear(ctx, kv_src, view.v_w, view.v_b, host);

    // The output projection, with the block's residual riding on its store
    // where one is given.
    auto project_out = [&](ggml_tensor* att) {
        if (residual == nullptr) return linear(ctx, att, view.out_w, view.out_b, host);
        return host_gemm::linear_residual(ctx, view.out_w, att, view.out_b, 1.0f, residual, host);
    };

    // With the limited rule the table holds distances Lc .. -Rc; widening it
    // with -inf to every distance a query row can see drops keys out of context.
    int64_t width = P;
    int64_t drop_first = 0, drop_last = 0, add_first = 0, add_last = 0;
    if (limited) {
        const int64_t extra_left = (Tq - 1) - Lc, extra_right = (Tq - 1) - Rc;
        if (extra_left < 0) drop_first = -extra_left;
        else add_first = extra_left;
        if (extra_right < 0) drop_last = -extra_right;
        else add_last = extra_right;
        width = P - drop_first - drop_last > 0 ? P - drop_first - drop_last + add_first + add_last : 0;
    }
    // Fewer columns than distances would make the shifted rows read into
    // their neighbours (or past the tensor).
    if (width < first_col + Tkv) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: pos_emb length %lld leaves %lld distances, T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(P), static_cast<long long>(width), static_cast<long long>(first_col + Tkv));
        return nullptr;
    }

    const bool use_flash = square && params.flash;
    const bool chunk_rule =
        params.att_mask_mode == 1 && params.att_chunk_mask == nullptr && params.att_chunk_frames > 0;
    if (chunk_rule && (!square || Tkv >= (int64_t{1} << 24))) {
        fail("rel_pos_mhsa: the chunk rule needs a square of fewer than 2^24 frames");
        return nullptr;
    }
    // Every frame's chunk, whose rows each block of queries reads.
    ggml_tensor* chunk_of = chunk_rule ? chunk_ids(ctx, Tkv, params.att_chunk_frames) : nullptr;
    const int64_t q_origin = some_rows ? q_first : 0;
    const bool has_chunk = params.att_mask_mode == 1 && (params.att_chunk_mask != nullptr || chunk_rule);
    // The masks' rows of the queries taken.
    ggml_tensor* chunk_mask = has_chunk ? params.att_chunk_mask : nullptr;
    ggml_tensor* pad_mask = params.att_pad_mask;
    if (some_rows) {
        for (ggml_tensor** m : {&chunk_mask, &pad_mask})
            if (*m != nullptr && (*m)->ne[1] > 1) {
                if ((*m)->ne[1] != kv_src->ne[1]) {
                    fail("rel_pos_mhsa: mask rows differ from the query count");
                    return nullptr;
                }
                *m = rows_of(ctx, *m, q_first, q_rows);
            }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));

    // The position projections [dh, P, H]: given, or this graph's product
    // read per head in place.
    ggml_tensor* pos = params.pos_override;
    if (pos == nullptr) {
        pos = host_gemm::mul_mat(ctx, view.linear_pos_w, pos_emb, host); // [D, P]
        pos = ggml_permute(ctx, ggml_reshape_4d(ctx, pos, dh, H, P, 1), 0, 2, 1, 3);
    }
    // Where the products are the host's, the flash form is one host operator
    // that keeps F32 and reads the masks in place; without the limited rule's
    // widened table it also makes the position scores, only those it reads.
    const bool host_att = (use_flash || (square && params.host_attention)) && host && host_attention::available();
    if (host_att && !limited) {
        host_attention::Inputs in;
        in.q = Q, in.bias_u = view.pos_bias_u, in.k = K, in.v = V;
        in.pos_proj = pos, in.bias_v = view.pos_bias_v, in.pos_first = first_col;
        in.chunk_mask = chunk_mask;
        in.pad_mask = pad_mask;
        if (chunk_rule)
            in.key_bounds = chunk_rule_bounds(ctx, chunk_of, q_origin, Tq, params.att_chunk_frames,
                                              params.att_chunk_left);
        in.scale = scale;
        if (ggml_tensor* att = host_attention::attend(ctx, in)) return project_out(att);
    }

    // Zero position rows up to a multiple of 16: the tiled matrix product
    // takes only row counts that divide evenly, and the extra score columns
    // are never read (the skewed view below stops at P).
    const int64_t P_rows = (P + 15) / 16 * 16;
    if (P_rows > P) pos = ggml_pad(ctx, pos, 0, static_cast<int>(P_rows - P), 0, 0);
    else if (!ggml_is_contiguous(pos)) pos = ggml_cont(ctx, pos);

    if (!ggml_is_contiguous(Q)) Q = ggml_cont(ctx, Q);
    ggml_tensor* K4 = nullptr;
    ggml_tensor* V4 = nullptr;
    ggml_tensor* vt = nullptr;
    // Every source of -inf; without one no row can be fully masked.
    const bool may_mask_rows = limited || has_chunk || params.att_pad_mask != nullptr;

    // Attention of query rows [r0, r0 + n) as [D, n, B]: their position
    // scores and score table only, the keys and values shared.
    auto attend_rows = [&](int64_t r0, int64_t n) -> ggml_tensor* {
        const bool whole = r0 == 0 && n == Tq;
        ggml_tensor* Q4 = whole ? ggml_reshape_4d(ctx, Q, dh, H, Tq, B)
                                : ggml_view_4d(ctx, Q, dh, H, n, B, static_cast<size_t>(dh) * sizeof(float), Q->nb[1],
                                               Q->nb[2], static_cast<size_t>(r0) * Q->nb[1]);
        ggml_tensor* cm = chunk_mask;
        ggml_tensor* pm = pad_mask;
        if (!whole)
            for (ggml_tensor** m : {&cm, &pm})
                if (*m != nullptr && (*m)->ne[1] > 1) *m = rows_of(ctx, *m, r0, n);
        if (chunk_rule) cm = chunk_rule_mask(ctx, chunk_of, q_origin + r0, n, params.att_chunk_left);
        ggml_tensor* Qv = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, Q4, view.pos_bias_v), 0, 2, 1, 3));

        ggml_tensor* bd = host_gemm::mul_mat(ctx, pos, Qv, host); // [P_rows, n, H, B]
        if (drop_first > 0 || drop_last > 0 || (limited && P_rows > P))
            bd = cols(ctx, bd, drop_first, P - drop_first - drop_last);
        if (add_first > 0) bd = ggml_concat(ctx, neg_inf_block(ctx, add_first, bd), bd, 0);
        if (add_last > 0) bd = ggml_concat(ctx, bd, neg_inf_block(ctx, add_last, bd), 0);

        // Row r0 + i reads from column first_col - (r0 + i) on.
        bd = skewed_scores(ctx, bd, Tkv, first_col - r0); // [Tkv, n, H, B]
        if (host_att) {
            host_attention::Inputs in;
            in.q = whole ? Q : ggml_view_3d(ctx, Q, D, n, B, Q->nb[1], Q->nb[2], static_cast<size_t>(r0) * Q->nb[1]);
            in.bias_u = view.pos_bias_u, in.k = K, in.v = V, in.pos = bd;
            in.chunk_mask = cm;
            in.pad_mask = pm;
            in.scale = scale;
            if (ggml_tensor* att = host_attention::attend(ctx, in)) return att;
        }

        ggml_tensor* Qu = ggml_permute(ctx, ggml_add(ctx, Q4, view.pos_bias_u), 0, 2, 1, 3);
        if (K4 == nullptr) {
            ggml_tensor* Kc = ggml_is_contiguous(K) ? K : ggml_cont(ctx, K);
            ggml_tensor* Vc = ggml_is_contiguous(V) ? V : ggml_cont(ctx, V);
            K4 = ggml_permute(ctx, ggml_reshape_4d(ctx, Kc, dh, H, Tkv, B), 0, 2, 1, 3); // [dh, Tkv, H, B]
            V4 = ggml_permute(ctx, ggml_reshape_4d(ctx, Vc, dh, H, Tkv, B), 0, 2, 1, 3);
            if (use_flash) {
                int32_t kv_type = params.kv_cast_type;
                if (kv_type == kKvCastAuto)
                    kv_type = view.k_w != nullptr && view.k_w->type != GGML_TYPE_F32 ? GGML_TYPE_F16 : 0;
                if (kv_type != 0) {
                    K4 = ggml_cast(ctx, K4, static_cast<ggml_type>(kv_type));
                    V4 = ggml_cast(ctx, V4, static_cast<ggml_type>(kv_type));
                }
            } else {
                vt = ggml_cont(ctx, ggml_transpose(ctx, V4)); // [Tkv, dh, H, B]
            }
        }
        if (cm != nullptr) bd = ggml_add(ctx, bd, cm);
        if (pm != nullptr) bd = ggml_add(ctx, bd, pm);

        ggml_tensor* out = nullptr;
        if (use_flash) {
            // The flash kernel wants a contiguous mask; adding a mask above already made one.
            if (!ggml_is_contiguous(bd)) bd = ggml_cont(ctx, bd);
            ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
            out = ggml_flash_attn_ext(ctx, Qu, K4, V4, mask, scale, 0.0f, 0.0f); // [dh, H, n, B]
        } else {
            ggml_tensor* s = ggml_add(ctx, host_gemm::mul_mat(ctx, K4, Qu, host), bd); // [Tkv, n, H, B]
            if (may_mask_rows) s = ggml_clamp(ctx, s, kMaskedFloor, FLT_MAX);
            ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
            // A row with every key masked comes out uniform over the floor;
            // zero it, as flash attention does.
            if (may_mask_rows)
                p = ggml_mul(ctx, p, ggml_step(ctx, ggml_scale_bias(ctx, s, 1.0f, -0.5f * kMaskedFloor)));
            out = host_gemm::mul_mat(ctx, vt, p, host);               // [dh, n, H, B]
            out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)); // [dh, H, n, B]
        }
        return ggml_reshape_3d(ctx, out, D, n, B);
    };

    // A whole table per head is [width, T_q] floats: where the caller sized
    // its graph for it, past g_row_block_floats the queries go in blocks of
    // rows, so memory grows with the length and not with its square. The
    // blocks join in a balanced tree of concatenations, each row copied about
    // log2(blocks) times.
    const int64_t table_width = std::max(P_rows, width);
    const bool blocked =
        params.row_blocks && Tq * table_width * H * B > g_row_block_floats.load(std::memory_order_relaxed);
    const int64_t block_rows = blocked ? rows_per_block(table_width, H, B, Tq) : Tq;
    if (block_rows >= Tq) return project_out(attend_rows(0, Tq));
    const int64_t n_blocks = (Tq + block_rows - 1) / block_rows;
    const size_t need = static_cast<size_t>(n_blocks * kBlockTensors) * kTensorRecordBytes;
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < need) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: %lld row blocks of attention do not fit the graph context\n",
                     static_cast<long long>(n_blocks));
        return nullptr;
    }
    std::vector<ggml_tensor*> parts;
    for (int64_t r0 = 0; r0 < Tq; r0 += block_rows) parts.push_back(attend_rows(r0, std::min(block_rows, Tq - r0)));
    while (parts.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 1));
        if (parts.size() % 2 == 1) next.push_back(parts.back());
        parts.swap(next);
    }
    return project_out(parts[0]);
}

} // namespace

int64_t row_block_nodes(int64_t T, int64_t n_heads, int64_t B, int64_t n_layers) {
    if (T < 1 || n_heads < 1 || B < 1 || n_layers < 1) return 0;
    // Square tables: 2T - 1 distances, padded to 16; the limited rule's
    // widened table is no wider.
    const int64_t width = (2 * T - 1 + 15) / 16 * 16;
    if (T * width * n_heads * B <= g_row_block_floats.load(std::memory_order_relaxed)) return 0;
    const int64_t rows = rows_per_block(width, n_heads, B, T);
    return n_layers * ((T + rows - 1) / rows) * kBlockTensors;
}

size_t row_block_ctx_bytes(int64_t nodes) {
    return nodes > 0 ? static_cast<size_t>(nodes) * kTensorRecordBytes + (size_t{1} << 20) : 0;
}

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_src, ggml_tensor* pos_emb, const BlockView& view,
                          const BlockParams& params, ggml_tensor* q_src, ggml_tensor* k_full, ggml_tensor* v_full) {
    return rel_pos_mhsa_impl(ctx, kv_src, pos_emb, view, params, q_src, k_full, v_full, 0, 0, nullptr);
}

ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockView& view,
                                   const BlockParams& params, const BlockObserver* observer) {
    auto observe = [&](const char* stage, ggml_tensor* t) {
        if (observer != nullptr && observer->fn != nullptr) observer->fn(observer->user, stage, t);
    };
    const bool kv_mode =
        params.channel_cache_in != nullptr && params.k_cache_in != nullptr && params.v_cache_in != nullptr;
    const bool channel_mode = params.channel_cache_in != nullptr && !kv_mode;

    // Some rows only: the queries from the first of them the convolution
    // reaches back to the last it reaches forward to. Forms that do not take
    // query rows (caches, the limited-context rule, a padded batch) compute
    // every row and keep the asked ones (so does a padding mask of another
    // shape, which the convolution then refuses as it would anyway).
    const int64_t T = x->ne[1];
    int64_t first = 0, count = 0, q_first = 0, q_rows = 0;
    bool trim_whole = false;
    if (params.rows_count > 0) {
        if (params.rows_first < 0 || params.rows_first > T - params.rows_count) {
            fail("block: output rows outside the input");
            return nullptr;
        }
        first = params.rows_first;
        count = params.rows_count;
        int64_t L = params.conv_context_left, R = params.conv_context_right;
        if (L < 0 || R < 0) L = R = (params.conv_kernel - 1) / 2;
        const bool limited = params.att_mask_mode != 1 && params.att_context_left >= 0 && params.att_context_right >= 0;
        const ggml_tensor* m = params.conv_pad_mask;
        const bool mask_fits = m == nullptr || (ggml_nelements(m) == T && ggml_is_contiguous(m));
        if (count < T && !kv_mode && !channel_mode && !limited && x->ne[2] == 1 && L >= 0 && R >= 0 && mask_fits) {
            q_first = std::max<int64_t>(0, first - L);
            q_rows = std::min<int64_t>(T, first + count + R) - q_first;
        } else if (count < T) {
            trim_whole = true;
        }
    }
    const bool trimmed = q_rows > 0;

    ggml_tensor* x1 = macaron_ff_residual(ctx, x, view.ff1_norm_w, view.ff1_norm_b, view.ff1_linear1_w,
                                          view.ff1_linear1_b, view.ff1_linear2_w, view.ff1_linear2_b, params.host_products);
    observe("after_ff1", x1);

    ggml_tensor* xn = layer_norm(ctx, x1, view.attn_norm_w, view.attn_norm_b, params.host_kernels);

    ggml_tensor* a = nullptr;
    // a is x1 plus the attention: the residual rides on its output projection.
    if (trimmed) {
        x1 = rows_of(ctx, x1, q_first, q_rows);
        a = rel_pos_mhsa_impl(ctx, xn, pos_emb, view, params, nullptr, nullptr, nullptr, q_first, q_rows, x1);
    } else if (kv_mode) {
        if (view.k_w == nullptr || view.v_w == nullptr) {
            fail("block: KV-cache mode without key and value weights");
            return nullptr;
        }
        ggml_tensor* K = linear(ctx, xn, view.k_w, view.k_b, params.host_products);
        ggml_tensor* V = linear(ctx, xn, view.v_w, view.v_b, params.host_products);
        const bool write = params.k_cache_out != nullptr && params.v_cache_out != nullptr && params.cache_graph != nullptr;
        if (!cache_fits(params.k_cache_in, write ? params.k_cache_out : nullptr, K) ||
            !cache_fits(params.v_cache_in, write ? params.v_cache_out : nullptr, V) ||
            params.v_cache_in->ne[1] != params.k_cache_in->ne[1]) {
            fail("block: key/value caches do not match [d_model, T_cache]");
            return nullptr;
        }
        ggml_tensor* k_full = ggml_concat(ctx, params.k_cache_in, K, 1);
        ggml_tensor* v_full = ggml_concat(ctx, params.v_cache_in, V, 1);
        if (write) {
            copy_last_frames(ctx, params.cache_graph, k_full, params.k_cache_in->ne[1], params.k_cache_out);
            copy_last_frames(ctx, params.cache_graph, v_full, params.v_cache_in->ne[1], params.v_cache_out);
        }
        a = rel_pos_mhsa_impl(ctx, xn, pos_emb, view, params, nullptr, k_full, v_full, 0, 0, x1);
    } else if (channel_mode) {
        const bool write = params.channel_cache_out != nullptr && params.cache_graph != nullptr;
        if (!cache_fits(params.channel_cache_in, write ? params.channel_cache_out : nullptr, xn)) {
            fail("block: channel cache does not match [d_model, T_cache]");
            return nullptr;
        }
        ggml_tensor* full = ggml_concat(ctx, params.channel_cache_in, xn, 1);
        if (write) copy_last_frames(ctx, params.cache_graph, full, params.channel_cache_in->ne[1], params.channel_cache_out);
        a = rel_pos_mhsa_impl(ctx, full, pos_emb, view, params, xn, nullptr, nullptr, 0, 0, x1);
    } else {
        a = rel_pos_mhsa_impl(ctx, xn, pos_emb, view, params, nullptr, nullptr, nullptr, 0, 0, x1);
    }
    if (a == nullptr) return nullptr;

    ggml_tensor* x2 = a;
    observe("after_attn", x2);
    BlockParams conv_params = params;
    if (trimmed && params.conv_pad_mask != nullptr) {
        // The padding mask's frames of the queries taken (one item's T values).
        ggml_tensor* m = params.conv_pad_mask;
        conv_params.conv_pad_mask =
            ggml_view_1d(ctx, m, q_rows, static_cast<size_t>(q_first) * ggml_element_size(m));
    }
    ggml_tensor* x3 = conv_module_impl(
        ctx, layer_norm(ctx, x2, view.conv_norm_w, view.conv_norm_b, params.host_kernels), view, conv_params, x2,
        trimmed ? first - q_first : 0, trimmed ? count : 0);
    if (x3 == nullptr) return nullptr;
    observe("after_conv", x3);
    ggml_tensor* x4 = macaron_ff_residual(ctx, x3, view.ff2_norm_w, view.ff2_norm_b, view.ff2_linear1_w,
                                          view.ff2_linear1_b, view.ff2_linear2_w, view.ff2_linear2_b, params.host_products);
    observe("after_ff2", x4);
    ggml_tensor* y = layer_norm(ctx, x4, view.out_norm_w, view.out_norm_b, params.host_kernels);
    if (trim_whole) y = ggml_cont(ctx, rows_of(ctx, y, first, count));
    observe("out", y);
    return y;
}

void fill_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int64_t n_pos,
                    int64_t centre) {
    const size_t D = d > 0 ? static_cast<size_t>(d) : 0;
    const size_t P = n_pos > 0 ? static_cast<size_t>(n_pos) : 0;
    const size_t half = D / 2;
    inv_freq.resize(half);
    // −ln(10000) as the single-precision constant the model was trained with.
    const float step = -9.2103405f / static_cast<float>(d);
    for (size_t k = 0; k < half; ++k) inv_freq[k] = std::exp(static_cast<float>(2 * k) * step);
    table.assign(P * D, 0.0f);
    for (size_t i = 0; i < P; ++i) {
        const float p = static_cast<float>(centre - static_cast<int64_t>(i));
        float* row = table.data() + i * D;
        for (size_t k = 0; k < half; ++k) {
            const float a = p * inv_freq[k];
            row[2 * k] = std::sin(a);
            row[2 * k + 1] = std::cos(a);
        }
    }
}

namespace testing {

int64_t set_row_block_floats(int64_t n) { return g_row_block_floats.exchange(n > 0 ? n : kRowBlockFloats); }

} // namespace testing

} // namespace orvel::conformer
