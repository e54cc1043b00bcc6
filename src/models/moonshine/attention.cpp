#include "models/moonshine/attention.h"

#include <cmath>

namespace orvel::moonshine {

namespace {

// Zero-pads the head dimension to p. ggml's CPU pad takes F32 only, so a
// cache view of another type is cast first (which also makes it contiguous).
ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, const HeadGeom& g, bool need_contiguous) {
    if (g.p > g.h) {
        x = x->type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, GGML_TYPE_F32);
        return ggml_pad(ctx, x, g.p - g.h, 0, 0, 0);
    }
    return need_contiguous && !ggml_is_contiguous(x) ? ggml_cont(ctx, x) : x;
}

} // namespace

HeadGeom head_geom(const MoonshineHParams& hp, int32_t d, int32_t n_heads) {
    HeadGeom g;
    g.d = d;
    g.H = n_heads;
    g.h = n_heads > 0 ? d / n_heads : 0;
    g.p = padded_head_dim(g.h, hp.pad_head_dim_to_multiple_of);
    g.n_rot = rotary_dims(g.h, hp.partial_rotary_factor);
    g.scale = g.h > 0 ? 1.0f / std::sqrt(static_cast<float>(g.h)) : 1.0f;
    return g;
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const HeadGeom& g, float theta) {
    return ggml_rope_ext(ctx, x, pos, nullptr, g.n_rot, 0, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HeadGeom& g, bool flash) {
    const int64_t Tq = q->ne[1], B = q->ne[3];
    ggml_tensor* heads = nullptr; // [p, H, Tq, B]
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
        kq = ggml_soft_max_ext(ctx, kq, mask, g.scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v)); // [n_kv, p, H, B]
        ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);             // [p, Tq, H, B]
        heads = ggml_permute(ctx, kqv, 0, 2, 1, 3);
    }
    if (g.p > g.h) {
        heads = ggml_view_4d(ctx, heads, g.h, heads->ne[1], heads->ne[2], heads->ne[3], heads->nb[1], heads->nb[2],
                             heads->nb[3], 0);
    }
    heads = ggml_cont(ctx, heads);
    return ggml_reshape_2d(ctx, heads, g.d, Tq * B);
}

} // namespace orvel::moonshine
