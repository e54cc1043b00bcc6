#include "layers/host_matvec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ggml.h"
#include "layers/host_gemm.h"
#include "layers/host_simd.h"

namespace orvel::host_matvec {

namespace {

// Rows a thread takes at a time (and the unit the rows are shared out in),
// and columns of one LSTM pass over a block of gate rows.
constexpr int64_t kRowUnit = 8;
constexpr int64_t kLstmCols = 32;

// Thread ith's share [begin, end) of `units` units.
inline void share(int64_t units, int ith, int nth, int64_t& begin, int64_t& end) {
    begin = units * ith / nth;
    end = units * (ith + 1) / nth;
}

// The same sum on processors without the vector unit: eight partial sums,
// each over every eighth term with a fused multiply-add, zeros past K, then
// the lanes added in the vector path's order. The two give the same bits.
float dot_portable(const float* w, const float* x, int64_t K) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t k = 0; k < K; k += 8)
        for (int64_t l = 0; l < 8; ++l) {
            const bool in = k + l < K;
            acc[l] = std::fma(in ? w[k + l] : 0.0f, in ? x[k + l] : 0.0f, acc[l]);
        }
    const float s0 = acc[0] + acc[4], s1 = acc[1] + acc[5], s2 = acc[2] + acc[6], s3 = acc[3] + acc[7];
    return (s0 + s2) + (s1 + s3);
}

float sigmoid_portable(float v) { return 1.0f / (1.0f + std::exp(-v)); }

float act_portable(Act act, float v) {
    switch (act) {
    case Act::Relu: return v > 0.0f ? v : 0.0f;
    case Act::Sigmoid: return sigmoid_portable(v);
    case Act::Tanh: return std::tanh(v);
    }
    return v;
}

#if ORVEL_HOST_SIMD

using host_simd::hsum8;
using host_simd::lanes_below;

// out[r·ors + c·ocs] = w_r · x_c for R rows ldw apart and C columns ldx
// apart: one accumulator per pair, so the tile's shape never changes a sum.
template <int R, int C>
ORVEL_SIMD_TARGET void tile(const float* w, int64_t ldw, const float* x, int64_t ldx, int64_t K, float* out,
                            int64_t ors, int64_t ocs) {
    __m256 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
    const int64_t K8 = K & ~int64_t{7};
    for (int64_t k = 0; k < K8; k += 8) {
        __m256 xv[C];
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) xv[c] = _mm256_loadu_ps(x + c * ldx + k);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 wv = _mm256_loadu_ps(w + r * ldw + k);
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(wv, xv[c], acc[r][c]);
        }
    }
    if (K8 < K) {
        const __m256i m = lanes_below(K - K8);
        __m256 xv[C];
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) xv[c] = _mm256_maskload_ps(x + c * ldx + K8, m);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 wv = _mm256_maskload_ps(w + r * ldw + K8, m);
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(wv, xv[c], acc[r][c]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) out[r * ors + c * ocs] = hsum8(acc[r][c]);
}

// `rows` rows of C columns: blocks of R rows, the last few one at a time.
template <int R, int C>
ORVEL_SIMD_TARGET void tile_rows(const float* w, int64_t ldw, int64_t rows, const float* x, int64_t ldx, int64_t K,
                                 float* out, int64_t ors, int64_t ocs) {
    int64_t r = 0;
    for (; r + R <= rows; r += R) tile<R, C>(w + r * ldw, ldw, x, ldx, K, out + r * ors, ors, ocs);
    for (; r < rows; ++r) tile<1, C>(w + r * ldw, ldw, x, ldx, K, out + r * ors, ors, ocs);
}

ORVEL_SIMD_TARGET void dots_simd(const float* w, int64_t ldw, int64_t rows, const float* x, int64_t ldx, int64_t N,
                                 int64_t K, float* out, int64_t ors, int64_t ocs) {
    if (N == 1) {
        tile_rows<8, 1>(w, ldw, rows, x, ldx, K, out, ors, ocs);
        return;
    }
    // Four rows stay in registers' reach while every column runs over them.
    for (int64_t r0 = 0; r0 < rows; r0 += 4) {
        const int64_t nr = std::min<int64_t>(4, rows - r0);
        const float* wr = w + r0 * ldw;
        float* o = out + r0 * ors;
        // Threes, and twos for what is left (never a lone column after
        // others: it would keep only four sums in flight).
        int64_t n = 0;
        for (; N - n >= 3 && N - n != 4; n += 3) tile_rows<4, 3>(wr, ldw, nr, x + n * ldx, ldx, K, o + n * ocs, ors, ocs);
        for (; N - n >= 2; n += 2) tile_rows<4, 2>(wr, ldw, nr, x + n * ldx, ldx, K, o + n * ocs, ors, ocs);
        if (N - n == 1) tile_rows<4, 1>(wr, ldw, nr, x + n * ldx, ldx, K, o + n * ocs, ors, ocs);
    }
}

using host_simd::exp8;

ORVEL_SIMD_TARGET inline __m256 sigmoid8(__m256 v) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), v))));
}

// tanh to within a few ulp: an odd polynomial below 0.625, else
// 1 − 2 / (exp(2|v|) + 1) with v's sign.
ORVEL_SIMD_TARGET inline __m256 tanh8(__m256 v) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_andnot_ps(sign, v);
    const __m256 z = _mm256_mul_ps(v, v);
    __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
    const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), v, v);
    const __m256 e = exp8(_mm256_add_ps(a, a));
    const __m256 big = _mm256_sub_ps(_mm256_set1_ps(1.0f),
                                     _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f))));
    const __m256 big_signed = _mm256_or_ps(big, _mm256_and_ps(sign, v));
    return _mm256_blendv_ps(big_signed, small, _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ));
}

ORVEL_SIMD_TARGET inline __m256 act8(Act act, __m256 v) {
    switch (act) {
    case Act::Relu: return _mm256_max_ps(v, _mm256_setzero_ps());
    case Act::Sigmoid: return sigmoid8(v);
    case Act::Tanh: return tanh8(v);
    }
    return v;
}

// Eight (or, at the end, fewer) values through act(a + b).
ORVEL_SIMD_TARGET void act_sum_simd(Act act, const float* a, const float* b, int64_t n, float* y) {
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, act8(act, _mm256_add_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k))));
    if (k < n) {
        const __m256i m = lanes_below(n - k);
        _mm256_maskstore_ps(y + k, m, act8(act, _mm256_add_ps(_mm256_maskload_ps(a + k, m), _mm256_maskload_ps(b + k, m))));
    }
}

// One column's cell update for `n` (<= 8) hidden units: gates[q][0..8) are
// the four gates' sums, c_prev and the outputs hold n values.
ORVEL_SIMD_TARGET void lstm_cell_simd(const float* gates, int64_t n, const float* c_prev, float* h_out, float* c_out) {
    const __m256i m = lanes_below(n);
    const __m256 i = sigmoid8(_mm256_load_ps(gates + 0));
    const __m256 f = sigmoid8(_mm256_load_ps(gates + 8));
    const __m256 g = tanh8(_mm256_load_ps(gates + 16));
    const __m256 o = sigmoid8(_mm256_load_ps(gates + 24));
    const __m256 c = _mm256_add_ps(_mm256_mul_ps(f, _mm256_maskload_ps(c_prev, m)), _mm256_mul_ps(i, g));
    const __m256 h = _mm256_mul_ps(o, tanh8(c));
    _mm256_maskstore_ps(c_out, m, c);
    _mm256_maskstore_ps(h_out, m, h);
}

#endif

bool simd() {
#if ORVEL_HOST_SIMD
    return host_gemm::available();
#else
    return false;
#endif
}

// out[r·ors + n·ocs] = w_r · x_n for `rows` rows ldw apart and N columns ldx apart.
void dots(bool vec, const float* w, int64_t ldw, int64_t rows, const float* x, int64_t ldx, int64_t N, int64_t K,
          float* out, int64_t ors, int64_t ocs) {
#if ORVEL_HOST_SIMD
    if (vec) {
        dots_simd(w, ldw, rows, x, ldx, N, K, out, ors, ocs);
        return;
    }
#else
    (void)vec;
#endif
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t n = 0; n < N; ++n) out[r * ors + n * ocs] = dot_portable(w + r * ldw, x + n * ldx, K);
}

inline int64_t ld(const ggml_tensor* t) { return static_cast<int64_t>(t->nb[1] / sizeof(float)); }
inline const float* fdata(const ggml_tensor* t) { return static_cast<const float*>(t->data); }

void linear_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const float* bias = dst->src[2] != nullptr ? fdata(dst->src[2]) : nullptr;
    const int64_t K = w->ne[0], M = w->ne[1], N = x->ne[1];
    const int64_t ldw = ld(w), ldx = ld(x), ldy = ld(dst);
    float* y = static_cast<float*>(dst->data);
    int64_t u0 = 0, u1 = 0;
    share((M + kRowUnit - 1) / kRowUnit, ith, nth, u0, u1);
    const bool vec = simd();
    for (int64_t m = u0 * kRowUnit; m < std::min(M, u1 * kRowUnit); m += kRowUnit) {
        const int64_t rows = std::min(kRowUnit, M - m);
        dots(vec, fdata(w) + m * ldw, ldw, rows, fdata(x), ldx, N, K, y + m, 1, ldy);
        if (bias != nullptr)
            for (int64_t n = 0; n < N; ++n)
                for (int64_t r = 0; r < rows; ++r) y[n * ldy + m + r] += bias[m + r];
    }
}

void act_sum_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    const Act act = static_cast<Act>(reinterpret_cast<uintptr_t>(word));
    const int64_t K = a->ne[0], N = a->ne[1];
    int64_t n0 = 0, n1 = 0;
    // Columns are shared out when there are enough, else the rows of one.
    const bool by_cols = N >= nth;
    share(by_cols ? N : (K + kRowUnit - 1) / kRowUnit, ith, nth, n0, n1);
    const bool vec = simd();
    for (int64_t n = by_cols ? n0 : 0; n < (by_cols ? n1 : N); ++n) {
        const int64_t k0 = by_cols ? 0 : std::min(K, n0 * kRowUnit);
        const int64_t k1 = by_cols ? K : std::min(K, n1 * kRowUnit);
        const float* pa = fdata(a) + n * ld(a) + k0;
        const float* pb = fdata(b) + n * ld(b) + k0;
        float* py = static_cast<float*>(dst->data) + n * ld(dst) + k0;
#if ORVEL_HOST_SIMD
        if (vec) {
            act_sum_simd(act, pa, pb, k1 - k0, py);
            continue;
        }
#else
        (void)vec;
#endif
        for (int64_t k = 0; k < k1 - k0; ++k) py[k] = act_portable(act, pa[k] + pb[k]);
    }
}

// src: wh, h_prev, c_prev, bias, x, and wx when the input product is done here.
void lstm_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* wh = dst->src[0];
    const ggml_tensor* hp = dst->src[1];
    const ggml_tensor* cp = dst->src[2];
    const float* bias = fdata(dst->src[3]);
    const ggml_tensor* x = dst->src[4];
    const ggml_tensor* wx = dst->src[5];
    const int64_t H = wh->ne[0], N = hp->ne[1];
    const int64_t Kx = wx != nullptr ? wx->ne[0] : 0;
    const int64_t ldh = ld(hp), ldc = ld(cp), ldx = ld(x), ldwh = ld(wh), ldwx = wx != nullptr ? ld(wx) : 0;
    float* h_out = static_cast<float*>(dst->data);
    const int64_t ldo = ld(dst);
    float* c_out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + dst->nb[2]);
    const bool vec = simd();
    int64_t u0 = 0, u1 = 0;
    share((H + kRowUnit - 1) / kRowUnit, ith, nth, u0, u1);
    // Sums of one block: [column][gate][unit], eight units a gate.
    alignas(32) float sx[kLstmCols * 32];
    alignas(32) float sh[kLstmCols * 32];
    alignas(32) float gates[32];
    for (int64_t j = u0 * kRowUnit; j < std::min(H, u1 * kRowUnit); j += kRowUnit) {
        const int64_t nj = std::min(kRowUnit, H - j);
        for (int64_t n0 = 0; n0 < N; n0 += kLstmCols) {
            const int64_t nc = std::min(kLstmCols, N - n0);
            for (int64_t q = 0; q < 4; ++q) {
                const int64_t m = q * H + j;
                dots(vec, fdata(wh) + m * ldwh, ldwh, nj, fdata(hp) + n0 * ldh, ldh, nc, H, sh + q * 8, 1, 32);
                if (wx != nullptr)
                    dots(vec, fdata(wx) + m * ldwx, ldwx, nj, fdata(x) + n0 * ldx, ldx, nc, Kx, sx + q * 8, 1, 32);
                else
                    for (int64_t n = 0; n < nc; ++n)
                        std::memcpy(sx + n * 32 + q * 8, fdata(x) + (n0 + n) * ldx + m, static_cast<size_t>(nj) * sizeof(float));
            }
            for (int64_t n = 0; n < nc; ++n) {
                for (int64_t q = 0; q < 4; ++q)
                    for (int64_t r = 0; r < 8; ++r)
                        gates[q * 8 + r] = r < nj ? (sx[n * 32 + q * 8 + r] + sh[n * 32 + q * 8 + r]) + bias[q * H + j + r] : 0.0f;
                const float* cpn = fdata(cp) + (n0 + n) * ldc + j;
                float* ho = h_out + (n0 + n) * ldo + j;
                float* co = c_out + (n0 + n) * ldo + j;
#if ORVEL_HOST_SIMD
                if (vec) {
                    lstm_cell_simd(gates, nj, cpn, ho, co);
                    continue;
                }
#endif
                for (int64_t r = 0; r < nj; ++r) {
                    const float i = sigmoid_portable(gates[r]), f = sigmoid_portable(gates[8 + r]);
                    const float g = std::tanh(gates[16 + r]), o = sigmoid_portable(gates[24 + r]);
                    const float fc = f * cpn[r], ig = i * g;
                    const float c = fc + ig;
                    co[r] = c;
                    ho[r] = o * std::tanh(c);
                }
            }
        }
    }
}

bool f32_cols(const ggml_tensor* t) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
           t->nb[1] >= static_cast<size_t>(t->ne[0]) * sizeof(float) && t->ne[2] == 1 && t->ne[3] == 1 &&
           t->ne[0] >= 1 && t->ne[1] >= 1;
}

bool vec_of(const ggml_tensor* t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

} // namespace

bool takes(const ggml_tensor* w, const ggml_tensor* x) {
    return f32_cols(w) && f32_cols(x) && w->ne[0] == x->ne[0];
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
    ggml_tensor* args[3] = {w, x, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, bias != nullptr ? 3 : 2, linear_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* act_sum(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, Act act) {
    ggml_tensor* args[2] = {a, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], 1, 1, args, 2, act_sum_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(act)));
}

bool lstm_takes(const ggml_tensor* wx, const ggml_tensor* x, const ggml_tensor* wh, const ggml_tensor* h_prev,
                const ggml_tensor* c_prev, const ggml_tensor* bias) {
    if (!f32_cols(wh) || !f32_cols(h_prev) || !f32_cols(c_prev) || !f32_cols(x)) return false;
    const int64_t H = wh->ne[0], N = h_prev->ne[1];
    if (wh->ne[1] != 4 * H || h_prev->ne[0] != H || c_prev->ne[0] != H || c_prev->ne[1] != N || x->ne[1] != N ||
        !vec_of(bias, 4 * H))
        return false;
    if (wx == nullptr) return x->ne[0] == 4 * H;
    return f32_cols(wx) && wx->ne[1] == 4 * H && wx->ne[0] == x->ne[0];
}

ggml_tensor* lstm_step(ggml_context* ctx, ggml_tensor* wx, ggml_tensor* x, ggml_tensor* wh, ggml_tensor* h_prev,
                       ggml_tensor* c_prev, ggml_tensor* bias) {
    ggml_tensor* args[6] = {wh, h_prev, c_prev, bias, x, wx};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, wh->ne[0], h_prev->ne[1], 2, 1, args, wx != nullptr ? 6 : 5, lstm_op,
                          GGML_N_TASKS_MAX, nullptr);
}

} // namespace orvel::host_matvec
