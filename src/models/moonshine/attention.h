// Attention pieces both Moonshine stacks share: rotary positions, head
// padding and the soft-max or flash attention itself.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "models/moonshine/hparams.h"

namespace orvel::moonshine {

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

} // namespace orvel::moonshine
