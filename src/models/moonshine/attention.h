// Attention pieces both Moonshine stacks share: rotary positions, head
// padding and the soft-max or flash attention itself.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "models/moonshine/hparams.h"
#include "models/moonshine/model.h"
#include "models/moonshine/weights.h"

namespace orvel::moonshine {

// Graph helpers of both families' encoders and decoders: layer norm without
// bias, a named graph input, and x [a, b] as a contiguous [b, a].
ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w);
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3,
                   const char* name);
ggml_tensor* flip(ggml_context* ctx, ggml_tensor* x);

struct HeadGeom {
    int32_t d = 0; // model width
    int32_t H = 0; // heads
    int32_t h = 0; // head size
    int32_t p = 0; // padded head size
    int32_t n_rot = 0;
    float scale = 1.0f;
};

HeadGeom head_geom(const MoonshineHParams& hp, int32_t d, int32_t n_heads);

// Rotary positions on x [h, H, T(, B)] in adjacent pairs over the first n_rot dims.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const HeadGeom& g, float theta);

// q [h, Tq, H, B] and k, v [h, n_kv, H, B] (views allowed, F32 or F16);
// the mask F16 [n_kv, Tq, 1|.., B] or null. Returns the heads merged,
// [d, Tq * B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HeadGeom& g, bool flash);

// Keys or values of one layer's first n rows of a cache tensor, [h, n, H, B]
// (utterance stride rows_per_utt rows), starting at element layer_off_elems.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const HeadGeom& g, int64_t n, int64_t B,
                         int64_t rows_per_utt, int64_t layer_off_elems);

// Self-attention of one token per utterance (xn [d, B]) against the layer's
// self cache, the new rotated K and V written at row kv_idx with set_rows;
// returns the output projection [d, B], plus `residual` ([d, B]) when given,
// added in the projection's node. Shared by every one-token step graph of
// both Moonshine families.
ggml_tensor* step_self_attn(ggml_context* ctx, ggml_cgraph* gf, const MoonshineDecBlock& b, float theta,
                            MoonshineKvCache& cache, const HeadGeom& g, ggml_tensor* xn, ggml_tensor* pos,
                            ggml_tensor* kv_idx, ggml_tensor* mask, int32_t il, int32_t n_kv, int32_t B, bool flash,
                            ggml_tensor* residual = nullptr);

// Self-attention of n tokens (xn [d, n]) at positions n_past .. n_past + n - 1
// of one utterance's cache: the rotated K and V copied into the layer's rows
// from n_past on, then attended over the first n_kv rows under `mask` (null
// for a single token); returns the output projection [d, n], plus `residual`
// ([d, n]) when given. The multi-token decoder graphs of both Moonshine
// families.
ggml_tensor* prefix_self_attn(ggml_context* ctx, ggml_cgraph* gf, const MoonshineDecBlock& b, float theta,
                              MoonshineKvCache& cache, const HeadGeom& g, ggml_tensor* xn, ggml_tensor* pos,
                              ggml_tensor* mask, int32_t il, int32_t n_past, int64_t n_kv, int64_t n, bool flash,
                              ggml_tensor* residual = nullptr);

} // namespace orvel::moonshine
