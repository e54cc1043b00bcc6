/*
 * Rotates the first n_dims floats of each row of a tensor by angles that depend on the row's
 * position. table() adds one custom node that computes the cosines and sines per position, and
 * neox() adds a rotation node that reads it, or ggml's own rope node when the table is absent or
 * the tensor does not fit. When the graph runs, the table is a source of each such rotation, so
 * table_op finishes before neox_op starts; both split their rows between threads.
 */
#include "layers/host_rope.h"

#include <cmath>
#include <cstring>

#include "ggml.h"
#include "layers/host_gemm.h"
#include "layers/host_simd.h"
#include "layers/threads.h"

namespace orvel::host_rope {

namespace {

// n_dims and the base's bits in the custom node's user word.
void* pack(int n_dims, float base) {
    // The value travels inside the pointer itself, so no memory has to outlive graph building. For
    // example n_dims 64 with base 10000.0f (bits 0x461C4000) packs to 0x461C400000000040; the
    // layout needs a 64-bit uintptr_t.
    uint32_t bits = 0;
    std::memcpy(&bits, &base, sizeof bits);
    return reinterpret_cast<void*>((static_cast<uintptr_t>(bits) << 32) | static_cast<uint32_t>(n_dims));
}

void unpack(const void* word, int& n_dims, float& base) {
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    n_dims = static_cast<int>(static_cast<uint32_t>(w));
    const uint32_t bits = static_cast<uint32_t>(w >> 32);
    std::memcpy(&base, &bits, sizeof base);
}

// Row p of the table: cos of the half's angles, then their sines, each angle
// as ggml's rope cache takes it.
void table_op(ggml_tensor* dst, int ith, int nth, void* word) {
    int n_dims = 0;
    float base = 0.0f;
    unpack(word, n_dims, base);
    const int64_t half = n_dims / 2, T = dst->ne[1];
    const int32_t* pos = static_cast<const int32_t*>(dst->src[0]->data);
    // With n_dims 4 and base 10000 the scale is 0.01, so position 3 gets the angles 3 and 0.03.
    const float theta_scale = powf(base, -2.0f / n_dims);
    int64_t t0 = 0, t1 = 0;
    share_rows(T, ith, nth, t0, t1);
    for (int64_t t = t0; t < t1; ++t) {
        float* c = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
        float* s = c + half;
        // Each row starts afresh from its own position, so the split between threads cannot change
        // a value.
        float theta = static_cast<float>(static_cast<int64_t>(pos[t]));
        for (int64_t i = 0; i < half; ++i) {
            c[i] = cosf(theta);
            s[i] = sinf(theta);
            theta *= theta_scale;
        }
    }
}

// x0 * c - x1 * s and x0 * s + x1 * c, rounded as ggml's CPU rope rounds
// them: its build contracts each to one fused multiply-add, with the second
// product rounded first.
#if defined(ORVEL_HOST_SIMD)
ORVEL_SIMD_TARGET void rotate_simd(const float* x, float* y, const float* c, const float* s, int64_t half) {
    const float* x1 = x + half;
    float* y1 = y + half;
    int64_t i = 0;
    for (; i + 8 <= half; i += 8) {
        const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x1 + i);
        const __m256 vc = _mm256_loadu_ps(c + i), vs = _mm256_loadu_ps(s + i);
        _mm256_storeu_ps(y + i, _mm256_fmsub_ps(a, vc, _mm256_mul_ps(b, vs)));
        _mm256_storeu_ps(y1 + i, _mm256_fmadd_ps(a, vs, _mm256_mul_ps(b, vc)));
    }
    // The last half % 8 pairs: with half 20 the vectors cover 0 to 15 and this loop 16 to 19. y[i]
    // is stored before x[i] is read again, so x and y must be separate buffers.
    for (; i < half; ++i) {
        y[i] = std::fma(x[i], c[i], -(x1[i] * s[i]));
        y1[i] = std::fma(x[i], s[i], x1[i] * c[i]);
    }
}
#endif

void rotate_plain(const float* x, float* y, const float* c, const float* s, int64_t half) {
    const float* x1 = x + half;
    float* y1 = y + half;
    for (int64_t i = 0; i < half; ++i) {
        const float a = x[i], b = x1[i];
        y[i] = std::fma(a, c[i], -(b * s[i]));
        y1[i] = std::fma(a, s[i], b * c[i]);
    }
}

void neox_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* tab = dst->src[1];
    // The rotated width is read back from the table, so this node needs no user word.
    const int64_t n_dims = tab->ne[0], half = n_dims / 2, ne0 = dst->ne[0];
    const int64_t n1 = dst->ne[1], n2 = dst->ne[2];
#if defined(ORVEL_HOST_SIMD)
    const bool simd = host_gemm::available();
#endif
    int64_t r0 = 0, r1 = 0;
    share_rows(ggml_nrows(dst), ith, nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        // Unflattens the row number: with 4 heads and 10 positions, row 57 is batch 1, position 4,
        // head 1.
        const int64_t i3 = r / (n2 * n1), i2 = (r / n1) % n2, i1 = r % n1;
        const float* src = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                          i2 * x->nb[2] + i3 * x->nb[3]);
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                              i3 * dst->nb[3]);
        // Only the position picks the table row; heads and batches share it.
        const float* c = reinterpret_cast<const float*>(static_cast<const char*>(tab->data) + i2 * tab->nb[1]);
#if defined(ORVEL_HOST_SIMD)
        if (simd)
            rotate_simd(src, out, c, c + half, half);
        else
#endif
            rotate_plain(src, out, c, c + half, half);
        if (ne0 > n_dims) std::memcpy(out + n_dims, src + n_dims, static_cast<size_t>(ne0 - n_dims) * sizeof(float));
    }
}

// table_op reads the positions as a plain int32 array and fills two halves of n_dims / 2, so an
// odd n_dims would leave the last column unwritten.
bool takes_positions(const ggml_tensor* p, int n_dims) {
    return p != nullptr && p->type == GGML_TYPE_I32 && ggml_is_contiguous(p) && p->ne[0] >= 1 && p->ne[1] == 1 &&
           p->ne[2] == 1 && p->ne[3] == 1 && n_dims >= 2 && n_dims % 2 == 0;
}

} // namespace

void rotate_row(const float* x, float* y, const float* row, int64_t n_dims) {
    const int64_t half = n_dims / 2;
#if defined(ORVEL_HOST_SIMD)
    if (host_gemm::available()) {
        rotate_simd(x, y, row, row + half, half);
        return;
    }
#endif
    rotate_plain(x, y, row, row + half, half);
}

Table table(ggml_context* ctx, ggml_tensor* positions, int n_dims, float freq_base, int n_ctx_orig, bool host) {
    Table t;
    t.positions = positions;
    t.n_dims = n_dims;
    t.freq_base = freq_base;
    t.n_ctx_orig = n_ctx_orig;
    // When a test fails, angles stays null, which sends neox() to ggml's node; the fields above
    // are set regardless because that node needs them.
    if (host && takes_positions(positions, n_dims) && std::isfinite(freq_base)) {
        ggml_tensor* args[1] = {positions};
        t.angles = ggml_custom_4d(ctx, GGML_TYPE_F32, n_dims, positions->ne[0], 1, 1, args, 1, table_op,
                                  GGML_N_TASKS_MAX, pack(n_dims, freq_base));
    }
    return t;
}

ggml_tensor* neox(ggml_context* ctx, ggml_tensor* x, const Table& t) {
    // neox_op treats a row as adjacent floats and indexes the table by x's third dimension, so
    // gaps between elements or a different position count must take ggml's node.
    const bool host = t.angles != nullptr && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) &&
                      x->ne[0] >= t.n_dims && x->ne[2] == t.angles->ne[1];
    if (!host)
        return ggml_rope_ext(ctx, x, t.positions, nullptr, t.n_dims, GGML_ROPE_TYPE_NEOX, t.n_ctx_orig, t.freq_base,
                             1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    ggml_tensor* args[2] = {x, t.angles};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2, neox_op,
                          GGML_N_TASKS_MAX, nullptr);
}

} // namespace orvel::host_rope
