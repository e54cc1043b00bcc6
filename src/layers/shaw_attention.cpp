#include "layers/shaw_attention.h"

#include <cfloat>
#include <cmath>

#include "core/log.h"
#include "layers/conformer.h"
#include "layers/graph.h"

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

} // namespace

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dist_idx,
                             ggml_tensor* block_mask, const ShawAttnWeights& w, int32_t n_heads, int32_t head_dim,
                             int32_t context_size, int32_t n_blocks, int32_t T_enc, float eps) {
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

    ggml_tensor* h = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
    if (w.norm_b != nullptr) h = ggml_add(ctx, h, w.norm_b);
    if (T_pad > T_enc) h = ggml_concat(ctx, h, zero_pad, 1); // [D, T_pad, B]

    ggml_tensor* Q = mul_mat_acc32(ctx, w.q_w, h);   // [inner, T_pad, B]
    ggml_tensor* KV = mul_mat_acc32(ctx, w.kv_w, h); // [2 inner, T_pad, B]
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
    ggml_tensor* R = ggml_get_rows(ctx, w.rel_pos_emb, ggml_reshape_1d(ctx, dist_idx, C * C));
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
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [hd, H, C, NB * B]
    out = ggml_reshape_3d(ctx, out, inner, T_pad, B);
    if (T_pad > T_enc)
        out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, T_enc, B, out->nb[1], out->nb[2], 0));

    out = mul_mat_acc32(ctx, w.out_w, out);
    return w.out_b != nullptr ? ggml_add(ctx, out, w.out_b) : out;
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
