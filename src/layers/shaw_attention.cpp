#include "layers/shaw_attention.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"

namespace orvel::granite_conformer {

namespace {

using graph::mul_mat_acc32;

constexpr const char* kTag = "granite_conformer::shaw_block_attn";

// Scores are floored here before the soft-max, so a query row with every key
// masked is uniform over the floor instead of NaN, and is then zeroed.
constexpr float kMaskedFloor = -1e30f;

ggml_tensor* fail(const char* why) {
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s", kTag, why);
    return nullptr;
}

bool is_mat(const ggml_tensor* t, int64_t in, int64_t out) {
    return t != nullptr && t->ne[0] == in && t->ne[1] == out && t->ne[2] == 1 && t->ne[3] == 1;
}

bool is_vec(const ggml_tensor* t, int64_t n) { return t != nullptr && t->ne[0] == n && ggml_nelements(t) == n; }

// The host attention adds (q + bias_v) . proj[pos_first - i + j] to the
// score of query i and key j; a block's pair needs table row max_pos + i - j.
// So head h's P = 2C - 1 columns hold, at column m, the row of dist_idx's
// entry for distance (C - 1) - m (query C - 1 - m and key 0 for m < C, query
// 0 and key m - (C - 1) after), with pos_first = C - 1. The H rows after the
// heads' columns are zeros: the operator's biases, which this attention has
// not. An index outside the table gives a zero row (the graph's gather would
// abort instead).
void positions_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* table = dst->src[0];
    const int32_t* dist = static_cast<const int32_t*>(dst->src[1]->data);
    const int64_t C = static_cast<int64_t>(reinterpret_cast<uintptr_t>(word)), P = 2 * C - 1;
    const int64_t hd = dst->ne[0], rows = dst->ne[1], H = rows / (P + 1);
    const ggml_to_float_t to_float = ggml_get_type_traits(table->type)->to_float;
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; ++r) {
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]);
        const int64_t m = r % P;
        const int64_t idx = r >= P * H ? -1 : m < C ? dist[(C - 1 - m) * C] : dist[m - (C - 1)];
        if (idx < 0 || idx >= table->ne[1]) {
            std::memset(out, 0, static_cast<size_t>(hd) * sizeof(float));
            continue;
        }
        const char* row = static_cast<const char*>(table->data) + idx * table->nb[1];
        if (table->type == GGML_TYPE_F32)
            std::memcpy(out, row, static_cast<size_t>(hd) * sizeof(float));
        else
            to_float(row, out, hd);
    }
}

// Whether the host operator can read this position table at all.
bool host_table(const ggml_tensor* table) {
    if (!host_attention::available()) return false;
    if (table->type == GGML_TYPE_F32) return true;
    const ggml_type_traits* tt = ggml_get_type_traits(table->type);
    return tt != nullptr && tt->to_float != nullptr && tt->blck_size == 1;
}

// Every head's 2C - 1 position rows and the zero biases (positions_op).
ggml_tensor* host_positions(ggml_context* ctx, ggml_tensor* table, ggml_tensor* dist_idx, int64_t H, int64_t hd,
                            int64_t C) {
    ggml_tensor* src[2] = {table, dist_idx};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, hd, (2 * C - 1) * H + H, 1, 1, src, 2, positions_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(C)));
}

// `items` blocks of `len` frames each, from frame `frame0` of q [inner, T]
// and kv [2 inner, T] (keys first), through the host operator with `mask`
// ([len, len, 1, items]) on their scores; the result is [inner, len, items].
// Null when the operator does not take these inputs.
ggml_tensor* host_items(ggml_context* ctx, ggml_tensor* q, ggml_tensor* kv, ggml_tensor* pos, ggml_tensor* mask,
                        int64_t frame0, int64_t items, int64_t len, int64_t H, int64_t hd, int64_t C) {
    const int64_t inner = H * hd, P = 2 * C - 1;
    const size_t f = sizeof(float);
    // Frame rows keep their stride; an item is a block of `len` of them.
    const auto as_items = [&](ggml_tensor* t, size_t offset) {
        return ggml_view_3d(ctx, t, inner, len, items, t->nb[1], static_cast<size_t>(len) * t->nb[1],
                            static_cast<size_t>(frame0) * t->nb[1] + offset);
    };
    const size_t row = static_cast<size_t>(hd) * f;
    host_attention::Inputs in;
    in.q = as_items(q, 0);
    in.k = as_items(kv, 0);
    in.v = as_items(kv, static_cast<size_t>(inner) * f);
    in.pos_proj = ggml_view_3d(ctx, pos, hd, P, H, row, static_cast<size_t>(P) * row, 0);
    in.bias_u = in.bias_v = ggml_view_2d(ctx, pos, hd, H, row, static_cast<size_t>(P * H) * row);
    in.pos_first = C - 1;
    in.chunk_mask = mask;
    in.scale = 1.0f / std::sqrt(static_cast<float>(hd));
    return host_attention::takes(in) ? host_attention::attend(ctx, in) : nullptr;
}

// The block attention on the host operator: q [inner, T_pad, B] and kv
// [2 inner, T_pad, B] contiguous, the blocks of C frames taken as the
// operator's batch items; the result is [inner, C, NB * B]. Null when the
// operator does not take these inputs.
ggml_tensor* host_block_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* kv, ggml_tensor* dist_idx,
                             ggml_tensor* block_mask, ggml_tensor* table, int64_t H, int64_t hd, int64_t C, int64_t NB,
                             int64_t B) {
    if (!host_table(table) || !ggml_is_contiguous(q) || !ggml_is_contiguous(kv)) return nullptr;
    ggml_tensor* pos = host_positions(ctx, table, dist_idx, H, hd, C);
    return host_items(ctx, q, kv, pos, ggml_reshape_4d(ctx, block_mask, C, C, 1, NB * B), 0, NB * B, C, H, hd, C);
}

// One item whose last block is short, without the padding frames: q
// [inner, T] and kv [2 inner, T] hold only real frames. The full blocks go
// through the operator as before and the last block as an item of its own
// `real` frames (its keys past them are masked in the padded form, so they
// add nothing there either); the result is [inner, T]. The products before
// and the operator then skip the padding's rows, up to C - 1 of them.
ggml_tensor* host_unpadded_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* kv, ggml_tensor* dist_idx,
                                ggml_tensor* block_mask, ggml_tensor* table, int64_t H, int64_t hd, int64_t C,
                                int64_t NB, int64_t T) {
    if (!host_table(table) || !ggml_is_contiguous(q) || !ggml_is_contiguous(kv)) return nullptr;
    const int64_t inner = H * hd, full = NB - 1, real = T - C * full;
    const size_t f = sizeof(float), slice = static_cast<size_t>(C * C) * f;
    ggml_tensor* pos = host_positions(ctx, table, dist_idx, H, hd, C);
    // The last block's mask, its first `real` keys of its first `real` rows.
    ggml_tensor* last_mask = ggml_view_4d(ctx, block_mask, real, real, 1, 1, static_cast<size_t>(C) * f, slice, slice,
                                          static_cast<size_t>(full) * slice);
    ggml_tensor* tail = host_items(ctx, q, kv, pos, last_mask, C * full, 1, real, H, hd, C);
    if (tail == nullptr) return nullptr;
    tail = ggml_reshape_2d(ctx, tail, inner, real);
    if (full == 0) return tail;
    ggml_tensor* mask = ggml_view_4d(ctx, block_mask, C, C, 1, full, static_cast<size_t>(C) * f, slice, slice, 0);
    ggml_tensor* head = host_items(ctx, q, kv, pos, mask, 0, full, C, H, hd, C);
    if (head == nullptr) return nullptr;
    return ggml_concat(ctx, ggml_reshape_2d(ctx, head, inner, C * full), tail, 1);
}

// The plain graph of the block attention, for any backend: as
// host_block_attn, the result [hd, H, C, NB * B].
ggml_tensor* graph_block_attn(ggml_context* ctx, ggml_tensor* Q, ggml_tensor* KV, ggml_tensor* dist_idx,
                              ggml_tensor* block_mask, ggml_tensor* table, int64_t H, int64_t hd, int64_t C,
                              int64_t NB, int64_t B) {
    const int64_t inner = H * hd, T_pad = C * NB;
    auto kv_part = [&](int i) {
        return ggml_cont(ctx, ggml_view_3d(ctx, KV, inner, T_pad, B, KV->nb[1], KV->nb[2],
                                           static_cast<size_t>(i) * static_cast<size_t>(inner) * KV->nb[0]));
    };
    // Frames split into blocks: [hd, H, C, NB * B].
    ggml_tensor* Qb = ggml_reshape_4d(ctx, Q, hd, H, C, NB * B);
    ggml_tensor* Kb = ggml_reshape_4d(ctx, kv_part(0), hd, H, C, NB * B);
    ggml_tensor* Vb = ggml_reshape_4d(ctx, kv_part(1), hd, H, C, NB * B);
    auto by_head = [&](ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };
    ggml_tensor* Qh = by_head(Qb); // [hd, C, H, NB * B]
    ggml_tensor* Kh = by_head(Kb);
    ggml_tensor* Vh = by_head(Vb);

    // R[:, key, query]: each query position's own row of embeddings per key.
    ggml_tensor* R = ggml_get_rows(ctx, table, ggml_reshape_1d(ctx, dist_idx, C * C));
    R = ggml_reshape_3d(ctx, R, hd, C, C);
    // Per query q: R[:, :, q]^T . Q[:, :, q, block] -> [key, head, query, block].
    ggml_tensor* pos = mul_mat_acc32(ctx, R, Qb);
    pos = ggml_cont(ctx, ggml_permute(ctx, pos, 0, 2, 1, 3)); // [key, query, head, block]
    ggml_tensor* content = mul_mat_acc32(ctx, Kh, Qh);         // [key, query, head, block]

    ggml_tensor* s = ggml_scale(ctx, ggml_add(ctx, content, pos), 1.0f / std::sqrt(static_cast<float>(hd)));
    s = ggml_add(ctx, s, ggml_reshape_4d(ctx, block_mask, C, C, 1, NB * B));
    s = ggml_clamp(ctx, s, kMaskedFloor, FLT_MAX);
    ggml_tensor* p = ggml_soft_max(ctx, s);
    p = ggml_mul(ctx, p, ggml_step(ctx, ggml_scale_bias(ctx, s, 1.0f, -0.5f * kMaskedFloor)));

    ggml_tensor* Vt = ggml_cont(ctx, ggml_transpose(ctx, Vh)); // [C, hd, H, NB * B]
    ggml_tensor* out = mul_mat_acc32(ctx, Vt, p);              // [hd, query, H, NB * B]
    return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)); // [hd, H, C, NB * B]
}

} // namespace

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dist_idx,
                             ggml_tensor* block_mask, const ShawAttnWeights& w, int32_t n_heads, int32_t head_dim,
                             int32_t context_size, int32_t n_blocks, int32_t T_enc, float eps, ggml_tensor* residual,
                             bool host) {
    // Every refusal below stands for a ggml assert (reshape, concat, product,
    // gather) that would end the process on geometry read from a model file.
    if (context_size < 1 || n_blocks < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: context_size %d and n_blocks %d must be at least 1", kTag, context_size,
                n_blocks);
        return nullptr;
    }
    const int64_t C = context_size, NB = n_blocks;
    const int64_t T_pad = C * NB;
    if (T_enc < 1 || T_pad < T_enc) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %d blocks of %d frames do not cover T_enc = %d", kTag, n_blocks, context_size,
                T_enc);
        return nullptr;
    }
    if (x == nullptr || x->type != GGML_TYPE_F32 || x->ne[1] != T_enc || x->ne[3] != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: input holds %lld frames, expected T_enc = %d", kTag,
                static_cast<long long>(x != nullptr ? x->ne[1] : 0), T_enc);
        return nullptr;
    }
    const int64_t D = x->ne[0], B = x->ne[2];
    if (T_pad > T_enc) {
        if (zero_pad == nullptr) return fail("zero_pad is null but T_pad > T_enc");
        if (zero_pad->type != GGML_TYPE_F32 || zero_pad->ne[0] != D || zero_pad->ne[1] != T_pad - T_enc ||
            zero_pad->ne[2] != B || zero_pad->ne[3] != 1) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: zero_pad holds %lld frames, expected T_pad - T_enc = %lld", kTag,
                    static_cast<long long>(zero_pad->ne[1]), static_cast<long long>(T_pad - T_enc));
            return nullptr;
        }
    }
    if (n_heads < 1 || head_dim < 1 || w.q_w == nullptr ||
        static_cast<int64_t>(n_heads) * head_dim != w.q_w->ne[1] || !is_mat(w.q_w, D, w.q_w->ne[1])) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %d heads of %d do not match the query projection [%lld, %lld], d_model %lld",
                kTag, n_heads, head_dim, static_cast<long long>(w.q_w ? w.q_w->ne[0] : 0),
                static_cast<long long>(w.q_w ? w.q_w->ne[1] : 0), static_cast<long long>(D));
        return nullptr;
    }
    const int64_t H = n_heads, hd = head_dim, inner = H * hd;
    if (!is_vec(w.norm_w, D) || (w.norm_b != nullptr && !is_vec(w.norm_b, D)))
        return fail("layer norm does not match d_model");
    if (!is_mat(w.kv_w, D, 2 * inner)) return fail("key/value projection is not [d_model, 2 * inner]");
    if (!is_mat(w.out_w, inner, D) || (w.out_b != nullptr && !is_vec(w.out_b, D)))
        return fail("output projection is not [inner, d_model]");
    if (w.rel_pos_emb == nullptr || w.rel_pos_emb->ne[0] != hd || w.rel_pos_emb->ne[2] != 1 ||
        w.rel_pos_emb->ne[3] != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: relative position table rows hold %lld values, expected head_dim = %d", kTag,
                static_cast<long long>(w.rel_pos_emb ? w.rel_pos_emb->ne[0] : 0), head_dim);
        return nullptr;
    }
    if (dist_idx == nullptr || dist_idx->type != GGML_TYPE_I32 || !ggml_is_contiguous(dist_idx) ||
        ggml_nelements(dist_idx) != C * C)
        return fail("distance indices are not I32 with context_size^2 entries");
    if (block_mask == nullptr || block_mask->type != GGML_TYPE_F32 || !ggml_is_contiguous(block_mask) ||
        ggml_nelements(block_mask) != C * C * NB * B)
        return fail("block mask is not F32 with context_size^2 entries per block and batch item");

    if (residual != nullptr && !ggml_are_same_shape(residual, x))
        return fail("the residual is not shaped like the input");

    ggml_tensor* h = nullptr;
    if (host && host_conv::takes_norm(x, w.norm_w, w.norm_b)) {
        h = host_conv::layer_norm_eps(ctx, x, w.norm_w, w.norm_b, eps);
    } else {
        h = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
        if (w.norm_b != nullptr) h = ggml_add(ctx, h, w.norm_b);
    }
    ggml_tensor* out = nullptr;
    if (host && B == 1 && T_pad > T_enc) {
        // Nodes left behind when the operator refuses are in no graph.
        ggml_tensor* Q = host_gemm::mul_mat(ctx, w.q_w, h, host);   // [inner, T_enc]
        ggml_tensor* KV = host_gemm::mul_mat(ctx, w.kv_w, h, host); // [2 inner, T_enc]
        out = host_unpadded_attn(ctx, Q, KV, dist_idx, block_mask, w.rel_pos_emb, H, hd, C, NB, T_enc);
    }
    if (out == nullptr) {
        if (T_pad > T_enc) h = ggml_concat(ctx, h, zero_pad, 1); // [D, T_pad, B]
        ggml_tensor* Q = host_gemm::mul_mat(ctx, w.q_w, h, host);   // [inner, T_pad, B]
        ggml_tensor* KV = host_gemm::mul_mat(ctx, w.kv_w, h, host); // [2 inner, T_pad, B]
        out = host ? host_block_attn(ctx, Q, KV, dist_idx, block_mask, w.rel_pos_emb, H, hd, C, NB, B) : nullptr;
        if (out == nullptr) out = graph_block_attn(ctx, Q, KV, dist_idx, block_mask, w.rel_pos_emb, H, hd, C, NB, B);
        out = ggml_reshape_3d(ctx, out, inner, T_pad, B);
        if (T_pad > T_enc)
            out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, T_enc, B, out->nb[1], out->nb[2], 0));
    }
    if (residual != nullptr) return host_gemm::linear_residual(ctx, w.out_w, out, w.out_b, 1.0f, residual, host);
    return host_gemm::linear(ctx, w.out_w, out, w.out_b, host);
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const ConvModuleWeights& w, int32_t kernel_size,
                         ggml_tensor* residual, bool host) {
    const int64_t T = x->ne[1];
    const int pad = (kernel_size - 1) / 2;
    ggml_tensor* pw1 = ggml_reshape_2d(ctx, w.pw1_w, w.pw1_w->ne[1], w.pw1_w->ne[2]);
    ggml_tensor* pw2 = ggml_reshape_2d(ctx, w.pw2_w, w.pw2_w->ne[1], w.pw2_w->ne[2]);
    const int64_t X = pw1->ne[1] / 2;
    ggml_tensor* y = graph::layer_norm(ctx, x, w.norm_w, w.norm_b, host);
    y = host_gemm::linear(ctx, pw1, y, w.pw1_b, host); // [2X, T]
    ggml_tensor* a = ggml_view_2d(ctx, y, X, T, y->nb[1], 0);
    ggml_tensor* g = ggml_view_2d(ctx, y, X, T, y->nb[1], static_cast<size_t>(X) * y->nb[0]);
    host_conv::DwNorm norm;
    norm.scale = w.bn_scale;
    norm.shift = w.bn_shift;
    ggml_tensor* c = nullptr;
    if (host && x->ne[2] == 1 && host_conv::takes_glu(y, X) &&
        host_conv::takes_1d(X, T, 1, w.dw_w, nullptr, norm, nullptr, nullptr, pad, pad)) {
        // Gate, convolution, norm and SiLU in one node in the block's [X, T]
        // layout: the gated activations are never stored.
        c = host_conv::glu_depthwise_1d(ctx, y, w.dw_w, nullptr, norm, nullptr, nullptr, pad, pad);
    } else {
        c = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));                           // [X, T]
        c = ggml_cont(ctx, ggml_transpose(ctx, c));                           // [T, X]
        c = graph::conv_1d_dw_f32(ctx, w.dw_w, ggml_reshape_3d(ctx, c, T, X, 1), 1, pad, 1);
        c = graph::fused_batch_norm(ctx, c, w.bn_scale, w.bn_shift);
        c = ggml_silu(ctx, c);
        c = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, c, c->ne[0], c->ne[1]))); // [X, T]
    }
    if (residual != nullptr) return host_gemm::linear_residual(ctx, pw2, c, w.pw2_b, 1.0f, residual, host);
    return host_gemm::linear(ctx, pw2, c, w.pw2_b, host);
}

std::vector<float> stack_frame_pairs(const float* mel, int32_t n_mels, int64_t stride, int32_t n_frames,
                                     int32_t* rows) {
    const int32_t T = n_frames > 0 ? n_frames / 2 : 0;
    if (rows != nullptr) *rows = T;
    if (mel == nullptr || n_mels < 1 || T < 1) return {};
    const int64_t M = n_mels, W = 2 * M;
    std::vector<float> out(static_cast<size_t>(T) * static_cast<size_t>(W));
    for (int64_t i = 0; i < T; ++i)
        for (int64_t half = 0; half < 2; ++half)
            for (int64_t m = 0; m < M; ++m)
                out[static_cast<size_t>(i * W + half * M + m)] = mel[static_cast<size_t>(m * stride + 2 * i + half)];
    return out;
}

std::vector<int32_t> attention_distances(int32_t context_size, int32_t max_pos_emb) {
    if (context_size < 1) return {};
    const int64_t C = context_size;
    std::vector<int32_t> d(static_cast<size_t>(C * C));
    for (int64_t i = 0; i < C; ++i)
        for (int64_t j = 0; j < C; ++j) d[static_cast<size_t>(i * C + j)] = static_cast<int32_t>(max_pos_emb + i - j);
    return d;
}

std::vector<float> last_block_mask(int32_t context_size, int32_t real) {
    if (context_size < 1) return {};
    const int64_t C = context_size;
    std::vector<float> m(static_cast<size_t>(C * C), 0.0f);
    if (real <= 0 || real >= context_size) return m;
    for (int64_t i = 0; i < C; ++i)
        for (int64_t j = real; j < C; ++j) m[static_cast<size_t>(i * C + j)] = -INFINITY;
    return m;
}

} // namespace orvel::granite_conformer
