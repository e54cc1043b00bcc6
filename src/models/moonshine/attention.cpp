/*
 * Builds the ggml graph nodes for decoder self-attention over a key/value cache, along with the
 * head geometry, rotary step and attention core that cross-attention also uses. The two
 * self-attention builders project the normed input to Q, K and V, rotate Q and K, write K and V
 * into the cache, view it split into heads, and pass the views to attend. Those views have no
 * graph edge to the writes, so the writes are expanded into the graph first and run before the
 * reads. Cache offsets are counted in elements and scaled to bytes when a view is made.
 */
#include "models/moonshine/attention.h"

#include <cmath>

#include "layers/graph.h"
#include "layers/step_attention.h"
#include "layers/step_linear.h"

namespace orvel::moonshine {

namespace {

// Query rows up to which the step kernel takes the flash path's attention.
constexpr int64_t kStepAttentionRows = 16;

// Zero-pads the head dimension to p. ggml's CPU pad takes F32 only, so a
// cache view of another type is cast first (which also makes it contiguous).
ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, const HeadGeom& g, bool need_contiguous) {
    // The added zeros leave every query-key dot product unchanged. With h 36 and p 40, each head
    // vector gains four trailing zeros.
    if (g.p > g.h) {
        x = x->type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, GGML_TYPE_F32);
        return ggml_pad(ctx, x, g.p - g.h, 0, 0, 0);
    }
    // Without padding, the flash path keeps reading strided cache views in place; the soft-max
    // path asks for a dense copy.
    return need_contiguous && !ggml_is_contiguous(x) ? ggml_cont(ctx, x) : x;
}

} // namespace

ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) { return graph::layer_norm(ctx, x, w, nullptr); }

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3,
                   const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* flip(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

HeadGeom head_geom(const MoonshineHParams& hp, int32_t d, int32_t n_heads) {
    HeadGeom g;
    g.d = d;
    g.H = n_heads;
    // Zero heads give h 0 and, below, scale 1, so neither division is by zero. d must be a
    // multiple of n_heads, or the reshapes to [h, H, ..] fail on the element count.
    g.h = n_heads > 0 ? d / n_heads : 0;
    g.p = padded_head_dim(g.h, hp.pad_head_dim_to_multiple_of);
    g.n_rot = rotary_dims(g.h, hp.partial_rotary_factor);
    // The scale follows the real head size, not the padded one: d 288 over 8 heads gives h 36 and
    // scale 1/6.
    g.scale = g.h > 0 ? 1.0f / std::sqrt(static_cast<float>(g.h)) : 1.0f;
    return g;
}

// pos needs one entry per index of x's third dimension, so callers rotate [h, H, T] before
// swapping heads and rows. The extension factor is 0, which leaves the 32 and 1 at the end without
// effect.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const HeadGeom& g, float theta) {
    return ggml_rope_ext(ctx, x, pos, nullptr, g.n_rot, 0, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HeadGeom& g, bool flash) {
    const int64_t Tq = q->ne[1], B = q->ne[3];
    ggml_tensor* heads = nullptr; // [p, H, Tq, B]
    // A decoder step's rows over the caches: the step kernel takes the heads
    // unpadded and reads the cache at memory speed.
    if (flash && Tq <= kStepAttentionRows)
        if (ggml_tensor* r = step_attention::attend(ctx, q, k, v, mask, g.scale))
            return ggml_reshape_2d(ctx, r, g.d, Tq * B);
    // Reached with flash when there are more than 16 query rows or the step kernel returned null.
    // The flash operator already yields [p, H, Tq, B], so no permute follows.
    if (flash) {
        q = pad_heads(ctx, q, g, false);
        k = pad_heads(ctx, k, g, false);
        v = pad_heads(ctx, v, g, false);
        heads = ggml_flash_attn_ext(ctx, q, k, v, mask, g.scale, 0.0f, 0.0f);
    } else {
        q = pad_heads(ctx, q, g, true);
        k = pad_heads(ctx, k, g, true);
        v = pad_heads(ctx, v, g, true);
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q); // [n_kv, Tq, H, B]
        // The scale is applied before the mask is added, so a mask entry of minus infinity gives a
        // weight of exactly zero.
        kq = ggml_soft_max_ext(ctx, kq, mask, g.scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v)); // [n_kv, p, H, B]
        ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);             // [p, Tq, H, B]
        heads = ggml_permute(ctx, kqv, 0, 2, 1, 3);
    }
    // Padded values were zero, so the tail of each output head is zero too. The view drops it but
    // keeps the old strides.
    if (g.p > g.h) {
        heads = ggml_view_4d(ctx, heads, g.h, heads->ne[1], heads->ne[2], heads->ne[3], heads->nb[1], heads->nb[2],
                             heads->nb[3], 0);
    }
    // The heads of a row must lie end to end before they can merge into one column of d; the copy
    // closes the gaps left by the view or permute.
    heads = ggml_cont(ctx, heads);
    return ggml_reshape_2d(ctx, heads, g.d, Tq * B);
}

ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const HeadGeom& g, int64_t n, int64_t B,
                         int64_t rows_per_utt, int64_t layer_off_elems) {
    // A cache row holds its heads side by side, so stepping a row costs d elements and stepping a
    // head costs h. With d 8 and h 4, head 1 of row 3 starts at element 3 * 8 + 4 = 28.
    const size_t es = ggml_element_size(cache);
    return ggml_view_4d(ctx, cache, g.h, n, g.H, B, static_cast<size_t>(g.d) * es, static_cast<size_t>(g.h) * es,
                        static_cast<size_t>(g.d * rows_per_utt) * es, static_cast<size_t>(layer_off_elems) * es);
}

namespace {

// The self-attention's query, key and value of the normed columns, in one
// node where the step product takes them.
void self_qkv(ggml_context* ctx, const MoonshineDecBlock& b, ggml_tensor* xn, ggml_tensor** qkv) {
    ggml_tensor* w[3] = {b.self_q_w, b.self_k_w, b.self_v_w};
    step_linear::linear_group(ctx, 3, w, nullptr, xn, qkv);
}

} // namespace

ggml_tensor* step_self_attn(ggml_context* ctx, ggml_cgraph* gf, const MoonshineDecBlock& b, float theta,
                            MoonshineKvCache& cache, const HeadGeom& g, ggml_tensor* xn, ggml_tensor* pos,
                            ggml_tensor* kv_idx, ggml_tensor* mask, int32_t il, int32_t n_kv, int32_t B, bool flash,
                            ggml_tensor* residual) {
    const int64_t n_ctx = cache.n_ctx;
    // Layers are spaced by this graph's B, so all graphs working on the same cache contents must
    // use the same B. Layer 2 with B 3, d 8 and n_ctx 64 starts at 2 * 3 * 8 * 64 = 3072.
    const int64_t layer_off = static_cast<int64_t>(il) * B * g.d * n_ctx;
    ggml_tensor* qkv[3];
    self_qkv(ctx, b, xn, qkv);
    ggml_tensor* q = ggml_reshape_3d(ctx, qkv[0], g.h, g.H, B);
    ggml_tensor* k = ggml_reshape_3d(ctx, qkv[1], g.h, g.H, B);
    ggml_tensor* v = qkv[2];
    q = rope(ctx, q, pos, g, theta);
    // Keys are stored already rotated, so later steps read them back without their positions.
    // Values are never rotated.
    k = rope(ctx, k, pos, g, theta);
    const size_t es = ggml_element_size(cache.self_k);
    ggml_tensor* kdst = ggml_view_3d(ctx, cache.self_k, g.d, n_ctx, B, g.d * es, g.d * n_ctx * es, layer_off * es);
    ggml_tensor* vdst = ggml_view_3d(ctx, cache.self_v, g.d, n_ctx, B, g.d * es, g.d * n_ctx * es, layer_off * es);
    // The row is input data, not part of the graph's shape, so one graph can be computed again for
    // the next position.
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, kdst, ggml_reshape_3d(ctx, k, g.d, 1, B), kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, vdst, ggml_reshape_3d(ctx, v, g.d, 1, B), kv_idx));
    // All n_kv rows are viewed whether written or not; the mask has to hide the unwritten ones.
    ggml_tensor* kh = cache_heads(ctx, cache.self_k, g, n_kv, B, n_ctx, layer_off);
    ggml_tensor* vh = cache_heads(ctx, cache.self_v, g, n_kv, B, n_ctx, layer_off);
    q = ggml_permute(ctx, ggml_reshape_4d(ctx, q, g.h, g.H, 1, B), 0, 2, 1, 3); // [h, 1, H, B]
    return step_linear::linear_residual(ctx, b.self_o_w, attend(ctx, q, kh, vh, mask, g, flash), nullptr, residual);
}

ggml_tensor* prefix_self_attn(ggml_context* ctx, ggml_cgraph* gf, const MoonshineDecBlock& b, float theta,
                              MoonshineKvCache& cache, const HeadGeom& g, ggml_tensor* xn, ggml_tensor* pos,
                              ggml_tensor* mask, int32_t il, int32_t n_past, int64_t n_kv, int64_t n, bool flash,
                              ggml_tensor* residual) {
    const int64_t d = g.d, n_ctx = cache.n_ctx;
    // Equals the step layout with B 1, so rows written here can be read by a one-utterance step
    // graph.
    const int64_t layer_off = static_cast<int64_t>(il) * d * n_ctx;
    ggml_tensor* qkv[3];
    self_qkv(ctx, b, xn, qkv);
    ggml_tensor* q = ggml_reshape_3d(ctx, qkv[0], g.h, g.H, n);
    ggml_tensor* k = ggml_reshape_3d(ctx, qkv[1], g.h, g.H, n);
    ggml_tensor* v = qkv[2];
    q = rope(ctx, q, pos, g, theta);
    k = rope(ctx, k, pos, g, theta);
    const size_t es = ggml_element_size(cache.self_k);
    // n_past is fixed into the byte offset, so the graph fits one position. Layer 1 with d 8,
    // n_ctx 64 and n_past 5 writes from element 512 + 40 = 552.
    const size_t off = static_cast<size_t>(layer_off + d * n_past) * es;
    ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, k, d * n),
                                           ggml_view_1d(ctx, cache.self_k, d * n, off)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, v, d * n),
                                           ggml_view_1d(ctx, cache.self_v, d * n, off)));
    ggml_tensor* kh = cache_heads(ctx, cache.self_k, g, n_kv, 1, n_ctx, layer_off);
    ggml_tensor* vh = cache_heads(ctx, cache.self_v, g, n_kv, 1, n_ctx, layer_off);
    q = ggml_permute(ctx, q, 0, 2, 1, 3);
    return step_linear::linear_residual(ctx, b.self_o_w, attend(ctx, q, kh, vh, mask, g, flash), nullptr, residual);
}

} // namespace orvel::moonshine
