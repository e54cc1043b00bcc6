#include "layers/host_matvec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/graph.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"
#include "layers/host_simd.h"

namespace orvel::host_matvec {

namespace {

// Rows a thread takes at a time (and the unit the rows are shared out in),
// and columns of one LSTM pass over a block of gate rows.
constexpr int64_t kRowUnit = 8;
constexpr int64_t kLstmCols = 32;

// Gate rows a fused SwiGLU sums per pass (a multiple of eight): the pass's
// sums of every column fit a few kilobytes of stack.
constexpr int64_t kGluRows = 256;

// Values of a step's columns (K times N) a node normalises itself before
// its product, on the stack: larger columns keep the norm's own node.
constexpr int64_t kNormValues = 4096;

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

// How a tile reads eight weights of a row as F32: rows are `stride` bytes
// apart and element k sits k · kBytes bytes into its row; the tail reads
// the n (< 8) values left, zeros past them.
struct F32Load {
    static constexpr size_t kBytes = sizeof(float);
    ORVEL_SIMD_TARGET static __m256 full(const char* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
    ORVEL_SIMD_TARGET static __m256 tail(const char* p, int64_t, __m256i m) {
        return _mm256_maskload_ps(reinterpret_cast<const float*>(p), m);
    }
};

struct F16Load {
    static constexpr size_t kBytes = 2;
    ORVEL_SIMD_TARGET static __m256 full(const char* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // A copy, not a masked load: there is no masked load of 16-bit values.
    ORVEL_SIMD_TARGET static __m256 tail(const char* p, int64_t n, __m256i) {
        alignas(16) uint16_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(t, p, static_cast<size_t>(n) * 2);
        return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
    }
};

// out[r·ors + c·ocs] = w_r · x_c for R rows `stride` bytes apart, read
// through Load, and C columns ldx apart: one accumulator per pair, so the
// tile's shape never changes a sum.
template <class Load, int R, int C>
ORVEL_SIMD_TARGET void tile(const char* w, size_t stride, const float* x, int64_t ldx, int64_t K, float* out,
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
            const __m256 wv = Load::full(w + r * stride + static_cast<size_t>(k) * Load::kBytes);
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
            const __m256 wv = Load::tail(w + r * stride + static_cast<size_t>(K8) * Load::kBytes, K - K8, m);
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
template <class Load, int R, int C>
ORVEL_SIMD_TARGET void tile_rows(const char* w, size_t stride, int64_t rows, const float* x, int64_t ldx, int64_t K,
                                 float* out, int64_t ors, int64_t ocs) {
    int64_t r = 0;
    for (; r + R <= rows; r += R) tile<Load, R, C>(w + r * stride, stride, x, ldx, K, out + r * ors, ors, ocs);
    for (; r < rows; ++r) tile<Load, 1, C>(w + r * stride, stride, x, ldx, K, out + r * ors, ors, ocs);
}

ORVEL_SIMD_TARGET void dots_simd(const float* w, int64_t ldw, int64_t rows, const float* x, int64_t ldx, int64_t N,
                                 int64_t K, float* out, int64_t ors, int64_t ocs) {
    const char* wb = reinterpret_cast<const char*>(w);
    const size_t stride = static_cast<size_t>(ldw) * sizeof(float);
    if (N == 1) {
        tile_rows<F32Load, 8, 1>(wb, stride, rows, x, ldx, K, out, ors, ocs);
        return;
    }
    // Four rows stay in registers' reach while every column runs over them.
    for (int64_t r0 = 0; r0 < rows; r0 += 4) {
        const int64_t nr = std::min<int64_t>(4, rows - r0);
        const char* wr = wb + static_cast<size_t>(r0) * stride;
        float* o = out + r0 * ors;
        // Threes, and twos for what is left (never a lone column after
        // others: it would keep only four sums in flight).
        int64_t n = 0;
        for (; N - n >= 3 && N - n != 4; n += 3)
            tile_rows<F32Load, 4, 3>(wr, stride, nr, x + n * ldx, ldx, K, o + n * ocs, ors, ocs);
        for (; N - n >= 2; n += 2) tile_rows<F32Load, 4, 2>(wr, stride, nr, x + n * ldx, ldx, K, o + n * ocs, ors, ocs);
        if (N - n == 1) tile_rows<F32Load, 4, 1>(wr, stride, nr, x + n * ldx, ldx, K, o + n * ocs, ors, ocs);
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

// ---- decode-step products of F16 and Q8_0 weights -------------------------

constexpr int64_t kQK = 32;    // values of a Q8_0 block
constexpr size_t kWBlock = 34; // a weight block: F16 scale, 32 int8 values
constexpr size_t kXBlock = 36; // a quantized activation block: F32 scale, 32 int8 values

// The columns' quantized blocks as one thread holds them: column c's blocks
// start at q + c·ldq, and its block scales, contiguous, at d + c·nb.
struct QCols {
    const char* q;
    size_t ldq;
    const float* d;
    int64_t nb;
};

inline uint16_t half_at(const char* p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// The vector path's final sum of eight lanes.
inline float tree8(const float* a) {
    const float s0 = a[0] + a[4], s1 = a[1] + a[5], s2 = a[2] + a[6], s3 = a[3] + a[7];
    return (s0 + s2) + (s1 + s3);
}

// One F16 row against one column as the vector path sums it: eight lanes of
// fused multiply-adds, zeros past K.
float dot_f16_portable(const char* w, const float* x, int64_t K) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t k = 0; k < K; k += 8)
        for (int64_t l = 0; l < 8; ++l) {
            const bool in = k + l < K;
            const float wv = in ? ggml_fp16_to_fp32(half_at(w + (k + l) * 2)) : 0.0f;
            acc[l] = std::fma(wv, in ? x[k + l] : 0.0f, acc[l]);
        }
    return tree8(acc);
}

// One Q8_0 row against one quantized column as the vector path sums it, in
// ggml's own order: lane l of block b is the exact integer dot product of
// the block's values 4l .. 4l + 3 (|w| times x carrying w's sign, as ggml's
// AVX2 product takes it), widened and multiplied into lane l's running sum
// with the block's two scales' product; the lanes are added at the end.
float dot_q8_portable(const char* w, const char* xq, const float* xd, int64_t nb) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t b = 0; b < nb; ++b) {
        const char* wb = w + b * kWBlock;
        const float scale = ggml_fp16_to_fp32(half_at(wb)) * xd[b];
        const auto* wv = reinterpret_cast<const int8_t*>(wb + 2);
        const auto* xv = reinterpret_cast<const int8_t*>(xq + b * kXBlock + 4);
        for (int64_t l = 0; l < 8; ++l) {
            int32_t sum = 0;
            for (int64_t i = 4 * l; i < 4 * l + 4; ++i) {
                const int32_t aw = wv[i] < 0 ? -static_cast<int32_t>(wv[i]) : wv[i];
                // x negated where w is negative, wrapping as the byte sign does.
                const int32_t sx = wv[i] < 0 ? static_cast<int8_t>(static_cast<uint8_t>(-static_cast<int32_t>(xv[i])))
                                             : (wv[i] == 0 ? 0 : xv[i]);
                sum += aw * sx;
            }
            acc[l] = std::fma(static_cast<float>(sum), scale, acc[l]);
        }
    }
    return tree8(acc);
}

#if ORVEL_HOST_SIMD

// How far ahead of its reads a row asks for its bytes. One core alone does
// not keep enough of a plain stream's misses in flight behind this much
// arithmetic; asked early, the row comes at the read bandwidth.
constexpr size_t kQ8Prefetch = 2048;

// out[r·ors + c·ocs] = w_r · x_c for R Q8_0 rows of nb blocks `stride`
// bytes apart against C quantized columns, each row streamed once for all
// of them and each column's block read once for all rows. Each (row,
// column) pair keeps one chain of eight F32 lanes in ggml's order (see
// dot_q8_portable), so a sum equals ggml's product of the same operands bit
// for bit whatever R and C are.
template <int R, int C>
ORVEL_SIMD_TARGET void q8_tile(const char* w, size_t stride, int64_t nb, const QCols& x, float* out, int64_t ors,
                               int64_t ocs) {
    __m256 acc[R][C];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
    const __m256i ones = _mm256_set1_epi16(1);
    for (int64_t b = 0; b < nb; ++b) {
        __m256i xq[C];
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c)
            xq[c] = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(x.q + c * x.ldq + static_cast<size_t>(b) * kXBlock + 4));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const char* wb = w + r * stride + static_cast<size_t>(b) * kWBlock;
            _mm_prefetch(wb + kQ8Prefetch, _MM_HINT_T0);
            const __m256i wq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb + 2));
            const __m256i aw = _mm256_sign_epi8(wq, wq);
            const __m256 dw = _mm256_set1_ps(_cvtsh_ss(half_at(wb)));
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(aw, _mm256_sign_epi8(xq[c], wq)), ones);
                const __m256 scale = _mm256_mul_ps(dw, _mm256_broadcast_ss(x.d + c * x.nb + b));
                acc[r][c] = _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(p), acc[r][c]);
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) out[r * ors + c * ocs] = hsum8(acc[r][c]);
}

// The columns of a step as the float tiles read them: column c at
// x + c·ldx, K values each.
struct FloatCols {
    const float* x;
    int64_t ldx;
    int64_t K;
};

// The two kinds of tile the streams below run: rows of F32 or F16 read
// through Load against float columns, and Q8_0 rows against quantized ones.
template <class Load>
struct FloatTile {
    using Cols = FloatCols;
    template <int R, int C>
    ORVEL_SIMD_TARGET static void run(const char* w, size_t stride, const Cols& x, float* out, int64_t ors,
                                      int64_t ocs) {
        tile<Load, R, C>(w, stride, x.x, x.ldx, x.K, out, ors, ocs);
    }
};

struct Q8Tile {
    using Cols = QCols;
    template <int R, int C>
    ORVEL_SIMD_TARGET static void run(const char* w, size_t stride, const Cols& x, float* out, int64_t ors,
                                      int64_t ocs) {
        q8_tile<R, C>(w, stride, x.nb, x, out, ors, ocs);
    }
};

// `rows` rows `ldw` bytes apart against C columns as R streams: tile row j
// runs through the j-th R-th of the rows, on over each row's end into the
// next; the rows left past R whole R-ths one at a time. out[r + c·ldo].
template <class Tile, int R, int C>
ORVEL_SIMD_TARGET void streams(const char* w, size_t ldw, int64_t rows, const typename Tile::Cols& x, float* out,
                               int64_t ldo) {
    const int64_t S = rows / R;
    for (int64_t s = 0; s < S; ++s)
        Tile::template run<R, C>(w + static_cast<size_t>(s) * ldw, ldw * static_cast<size_t>(S), x, out + s, S, ldo);
    for (int64_t r = S * R; r < rows; ++r)
        Tile::template run<1, C>(w + static_cast<size_t>(r) * ldw, ldw, x, out + r, 1, ldo);
}

// Rows per pass by column count: as many sums in flight as the sixteen
// registers hold beside the columns (with four columns, three rows' twelve
// sums, the columns read from memory by the multiply-adds). The rows of a
// pass are a share's R-ths apart, not neighbours: with rows of a kilobyte
// or less, R neighbouring rows are R streams that end every few cache
// lines, and the hardware prefetcher, which learns a stream anew each time,
// then fetches them at three quarters of the rate ggml's one-row-at-a-time
// walk gets. R streams each running through a share's R-th of the rows read
// at the full rate at any row length. F32 and F16 rows run the same tiles.
template <class Load>
void float_simd(const char* w, size_t ldw, int64_t rows, const float* x, int64_t ldx, int64_t N, int64_t K, float* out,
                int64_t ldo) {
    using T = FloatTile<Load>;
    const FloatCols cols{x, ldx, K};
    switch (N) {
    case 1: streams<T, 8, 1>(w, ldw, rows, cols, out, ldo); break;
    case 2: streams<T, 4, 2>(w, ldw, rows, cols, out, ldo); break;
    case 3: streams<T, 4, 3>(w, ldw, rows, cols, out, ldo); break;
    default: streams<T, 3, 4>(w, ldw, rows, cols, out, ldo); break;
    }
}

// Several rows per pass, each a long stream through its R-th of the share
// (see float_simd): a short row alone pays the horizontal sum and the loop's
// start every few hundred bytes and leaves one stream for the prefetchers;
// R streams keep R rows' misses in flight. Four rows for one or two
// columns; two for more, whose integer products bound them anyway.
void q8_simd(const char* w, size_t ldw, int64_t rows, const QCols& x, int64_t N, float* out, int64_t ldo) {
    switch (N) {
    case 1: streams<Q8Tile, 4, 1>(w, ldw, rows, x, out, ldo); break;
    case 2: streams<Q8Tile, 4, 2>(w, ldw, rows, x, out, ldo); break;
    case 3: streams<Q8Tile, 2, 3>(w, ldw, rows, x, out, ldo); break;
    default: streams<Q8Tile, 2, 4>(w, ldw, rows, x, out, ldo); break;
    }
}

#endif

// The step's columns as the row kernels read them: N columns of K floats
// ldx apart, and for Q8_0 weights their quantized blocks.
struct StepCols {
    const float* x;
    int64_t ldx, K, N;
    QCols q;
};

// Quantized blocks of all a step's columns held on a node's stack (8 KB);
// more go on the heap.
constexpr int64_t kStackBlocks = 200;

// A node's quantized columns: on the stack where they fit.
struct QuantCols {
    alignas(32) char q[kStackBlocks * kXBlock];
    float d[kStackBlocks];
    std::vector<char> qh;
    std::vector<float> dh;
};

// Every thread quantizes the few columns itself, once per node: cheaper
// than a node and the barrier after it, next to the rows it streams.
void quantize_cols(const float* x, int64_t ldx, int64_t K, int64_t N, bool portable, QuantCols& buf, QCols& cols) {
    const int64_t nb = K / kQK;
    const size_t ldq = static_cast<size_t>(nb) * kXBlock;
    char* q = buf.q;
    float* d = buf.d;
    if (nb * N > kStackBlocks) {
        buf.qh.resize(ldq * static_cast<size_t>(N));
        buf.dh.resize(static_cast<size_t>(nb * N));
        q = buf.qh.data();
        d = buf.dh.data();
    }
    for (int64_t n = 0; n < N; ++n) {
        char* qn = q + n * ldq;
        host_gemm::quantize_q8_blocks(x + n * ldx, static_cast<int>(nb), qn, portable);
        for (int64_t b = 0; b < nb; ++b) std::memcpy(d + n * nb + b, qn + b * kXBlock, sizeof(float));
    }
    cols = QCols{q, ldq, d, nb};
}

// The product of `rows` rows ldw bytes apart (wr the first of them) with
// the columns into y (column stride ldy).
void product_rows(ggml_type type, bool portable, const char* wr, size_t ldw, int64_t rows, const StepCols& x,
                  float* y, int64_t ldy) {
    const int64_t K = x.K, N = x.N, ldx = x.ldx;
    if (type == GGML_TYPE_F16) {
#if ORVEL_HOST_SIMD
        if (!portable) {
            float_simd<F16Load>(wr, ldw, rows, x.x, ldx, N, K, y, ldy);
            return;
        }
#endif
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t n = 0; n < N; ++n) y[r + n * ldy] = dot_f16_portable(wr + r * ldw, x.x + n * ldx, K);
        return;
    }
    if (type == GGML_TYPE_F32) {
#if ORVEL_HOST_SIMD
        if (!portable) {
            float_simd<F32Load>(wr, ldw, rows, x.x, ldx, N, K, y, ldy);
            return;
        }
#endif
        dots(false, reinterpret_cast<const float*>(wr), static_cast<int64_t>(ldw / sizeof(float)), rows, x.x, ldx, N,
             K, y, 1, ldy);
        return;
    }
    const QCols& cols = x.q;
#if ORVEL_HOST_SIMD
    if (!portable) {
        q8_simd(wr, ldw, rows, cols, N, y, ldy);
        return;
    }
#endif
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t n = 0; n < N; ++n)
            y[r + n * ldy] = dot_q8_portable(wr + r * ldw, cols.q + n * cols.ldq, cols.d + n * cols.nb, cols.nb);
}

// What a step node does besides its product, in the word it carries as a
// value (no state shared between graphs): the low 32 bits the factor's
// float bits (the norm's epsilon when the columns are normalised, which
// then has no factor), then the plain C++ kernels, a bias source, a
// residual source, a factor other than one, the activation (two bits), the
// columns normalised first, the norm's gain source, its shift source.
static_assert(sizeof(uintptr_t) >= 8, "the step node's word holds the factor and the flags");
constexpr int kFlagShift = 32;
constexpr uintptr_t kPortable = uintptr_t{1} << kFlagShift, kHasBias = uintptr_t{2} << kFlagShift,
                    kHasResidual = uintptr_t{4} << kFlagShift, kScaled = uintptr_t{8} << kFlagShift;
constexpr int kActShift = kFlagShift + 4;
constexpr uintptr_t kActMask = uintptr_t{3} << kActShift;
constexpr uintptr_t kNormed = uintptr_t{1} << (kActShift + 2), kNormGain = uintptr_t{2} << (kActShift + 2),
                    kNormShift = uintptr_t{4} << (kActShift + 2), kNormRms = uintptr_t{8} << (kActShift + 2),
                    kNormGgml = uintptr_t{16} << (kActShift + 2);

// A norm a step node applies to its columns before its product: host_conv's
// layer norm (gain and shift optional), ggml's RMS norm times a gain, or
// ggml's layer norm times a gain.
enum class NormKind { Host, Rms, Ggml };
struct ColumnNorm {
    ggml_tensor* x = nullptr; // the norm's input
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    float eps = 0.0f;
    NormKind kind = NormKind::Host;
};

// x · gain / sqrt(mean(x²) + eps) over n values with the roundings of
// ggml's RMS norm and the product by its gain after it (fused by ggml's CPU
// backend or not): squares summed in double in order, the mean and the
// factor in float, then (x · factor) · gain.
void rms_row_as_ggml(const float* x, float* out, int64_t n, const float* w, float eps) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i] * x[i]);
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    const float scale = 1.0f / std::sqrt(mean + eps);
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * scale * w[i];
}

#if ORVEL_HOST_SIMD
// ((x - mean) / sqrt(var + eps)) · gain over n values with the roundings of
// ggml's layer norm in its AVX2 build and the product by the gain after it:
// the values summed in double in order, the mean in float; the squared
// deviations eight at a time, each eight added in ggml's tree and the eights
// summed in double, the rest one by one; then ((x - mean) · factor) · gain.
ORVEL_SIMD_TARGET void norm_row_as_ggml(const float* x, float* out, int64_t n, const float* w, float eps) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += static_cast<double>(x[i]);
    const float mean = static_cast<float>(s) / static_cast<float>(n);
    const __m256 m8 = _mm256_set1_ps(mean);
    double q = 0.0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), m8);
        v = _mm256_mul_ps(v, v);
        __m128 h = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        h = _mm_add_ss(h, _mm_movehdup_ps(h));
        q += static_cast<double>(_mm_cvtss_f32(h));
    }
    for (; i < n; ++i) {
        float v = x[i] - mean;
        v *= v;
        q += static_cast<double>(v);
    }
    const auto variance = static_cast<float>(q / static_cast<double>(n));
    const float scale = 1.0f / std::sqrt(variance + eps);
    for (i = 0; i < n; ++i) out[i] = (x[i] - mean) * scale * w[i];
}
#endif

// N columns of K values (ldx apart) normalised into out (K apart) to the
// bits of the norm node of `kind` they stand for.
void normalise_cols(NormKind kind, const float* x, int64_t ldx, int64_t K, int64_t N, const ggml_tensor* gain,
                    const ggml_tensor* shift, float eps, float* out) {
    for (int64_t n = 0; n < N; ++n) {
        if (kind == NormKind::Rms)
            rms_row_as_ggml(x + n * ldx, out + n * K, K, fdata(gain), eps);
#if ORVEL_HOST_SIMD
        else if (kind == NormKind::Ggml)
            norm_row_as_ggml(x + n * ldx, out + n * K, K, fdata(gain), eps);
#endif
        else
            host_conv::norm_row_as_node(x + n * ldx, out + n * K, K, gain != nullptr ? fdata(gain) : nullptr,
                                        shift != nullptr ? fdata(shift) : nullptr, eps);
    }
}

#if ORVEL_HOST_SIMD

// ggml's own eight-lane exp(x) of its AVX2 build, operation for operation
// (each lane apart from the others), so that the SwiGLU below rounds as
// ggml's node does.
ORVEL_SIMD_TARGET inline __m256 ggml_exp8(__m256 x) {
    const __m256 r = _mm256_set1_ps(0x1.8p23f);
    const __m256 z = _mm256_fmadd_ps(x, _mm256_set1_ps(0x1.715476p+0f), r);
    const __m256 n = _mm256_sub_ps(z, r);
    const __m256 b =
        _mm256_fnmadd_ps(n, _mm256_set1_ps(0x1.7f7d1cp-20f), _mm256_fnmadd_ps(n, _mm256_set1_ps(0x1.62e4p-1f), x));
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_castps_si256(_mm256_set1_ps(1))));
    const __m256i c =
        _mm256_castps_si256(_mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.f), n), _mm256_set1_ps(126), _CMP_GT_OQ));
    const __m256 u = _mm256_mul_ps(b, b);
    const __m256 j = _mm256_fmadd_ps(
        _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(0x1.0e4020p-7f), b, _mm256_set1_ps(0x1.573e2ep-5f)), u,
                        _mm256_fmadd_ps(_mm256_set1_ps(0x1.555e66p-3f), b, _mm256_set1_ps(0x1.fffdb6p-2f))),
        u, _mm256_mul_ps(_mm256_set1_ps(0x1.ffffecp-1f), b));
    if (!_mm256_movemask_ps(_mm256_castsi256_ps(c))) return _mm256_fmadd_ps(j, k, k);
    const __m256i g = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                       _mm256_set1_epi32(static_cast<int>(0x82000000u)));
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(g, _mm256_set1_epi32(0x7f000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, g));
    const __m256i d =
        _mm256_castps_si256(_mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.f), n), _mm256_set1_ps(192), _CMP_GT_OQ));
    const __m256 wide = _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1);
    const __m256 scaled = _mm256_or_ps(_mm256_and_ps(_mm256_castsi256_ps(c), wide),
                                       _mm256_andnot_ps(_mm256_castsi256_ps(c), _mm256_fmadd_ps(k, j, k)));
    return _mm256_or_ps(_mm256_and_ps(_mm256_castsi256_ps(d), _mm256_mul_ps(s1, s1)),
                        _mm256_andnot_ps(_mm256_castsi256_ps(d), scaled));
}

// Eight values of silu(gate) · value as ggml's AVX2 SwiGLU computes them.
ORVEL_SIMD_TARGET inline void swiglu8(const float* value, const float* gate, float* out) {
    const __m256 x = _mm256_loadu_ps(gate);
    const __m256 e = ggml_exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
    const __m256 silu = _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1), e));
    _mm256_storeu_ps(out, _mm256_mul_ps(silu, _mm256_loadu_ps(value)));
}

#endif

// silu(gate) · value for a share's `rows` output rows, the share starting
// at a multiple of eight and ending at one or at G: ggml's SwiGLU runs
// eight at a time from the row's start and the last G mod 8 one by one with
// the C library's expf, so the share's whole eights and its short end take
// the forms ggml gives those places.
void swiglu_rows(const float* value, const float* gate, int64_t rows, float* out) {
    int64_t r = 0;
#if ORVEL_HOST_SIMD
    if (simd())
        for (; r + 8 <= rows; r += 8) swiglu8(value + r, gate + r, out + r);
#endif
    for (; r < rows; ++r) {
        const float x = gate[r];
        out[r] = x / (1.0f + std::exp(-x)) * value[r];
    }
}

// The product's rows [m0, m0 + rows) of N columns in y (column stride ldy),
// finished as the separate nodes would: + bias, the activation, times the
// factor, then residual + that, each a single rounding in this order.
void finish_rows(float* y, int64_t ldy, int64_t rows, int64_t N, const float* bias, StepAct act, bool scaled,
                 float scale, const float* residual, int64_t ldr) {
    for (int64_t n = 0; n < N; ++n) {
        float* yn = y + n * ldy;
        if (bias != nullptr)
            for (int64_t r = 0; r < rows; ++r) yn[r] = yn[r] + bias[r];
        if (act == StepAct::GeluErf)
            for (int64_t r = 0; r < rows; ++r) {
                const float v = yn[r];
                // ggml's own expression and rounding steps for its exact GELU.
                yn[r] = 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752440084436210484f));
            }
        // Rounded before the residual is added, as ggml_scale's node is.
        if (scaled)
            for (int64_t r = 0; r < rows; ++r) yn[r] = yn[r] * scale;
        if (residual != nullptr) {
            const float* rn = residual + n * ldr;
            for (int64_t r = 0; r < rows; ++r) yn[r] = rn[r] + yn[r];
        }
    }
}

// src: w, x, then the norm's gain and shift, the bias and the residual the
// word names.
void step_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const auto flags = reinterpret_cast<uintptr_t>(word);
    const bool portable = (flags & kPortable) != 0 || !simd();
    int src = 2;
    const bool normed = (flags & kNormed) != 0;
    const ggml_tensor* gain = (flags & kNormGain) != 0 ? dst->src[src++] : nullptr;
    const ggml_tensor* shift = (flags & kNormShift) != 0 ? dst->src[src++] : nullptr;
    const ggml_tensor* bias = (flags & kHasBias) != 0 ? dst->src[src++] : nullptr;
    const ggml_tensor* res = (flags & kHasResidual) != 0 ? dst->src[src++] : nullptr;
    const auto act = static_cast<StepAct>((flags & kActMask) >> kActShift);
    const NormKind kind =
        (flags & kNormRms) != 0 ? NormKind::Rms : ((flags & kNormGgml) != 0 ? NormKind::Ggml : NormKind::Host);
    const bool scaled = (flags & kScaled) != 0;
    const auto bits = static_cast<uint32_t>(flags & 0xffffffffu);
    float scale = 1.0f;
    std::memcpy(&scale, &bits, sizeof scale);
    const int64_t K = w->ne[0], N = x->ne[1];
    // The SwiGLU's output rows each read the product's row and the one G on;
    // the swapped form's gate is the second half, the plain form's the first.
    const bool glu = act == StepAct::SwigluSwapped || act == StepAct::Swiglu;
    const int64_t M = dst->ne[0];
    const size_t ldw = w->nb[1];
    const int64_t ldx = ld(x), ldy = ld(dst);
    int64_t u0 = 0, u1 = 0;
    share((M + kRowUnit - 1) / kRowUnit, ith, nth, u0, u1);
    const int64_t m0 = std::min(M, u0 * kRowUnit), m1 = std::min(M, u1 * kRowUnit);
    if (m0 >= m1) return;
    const char* wr = static_cast<const char*>(w->data) + static_cast<size_t>(m0) * ldw;
    float* y = static_cast<float*>(dst->data) + m0;
    const int64_t rows = m1 - m0;
    StepCols cols{fdata(x), ldx, K, N, QCols{nullptr, 0, nullptr, 0}};
    // Every thread normalises the few columns itself, to the norm node's
    // bits: cheaper than that node and the pause after it.
    float normalised[kNormValues];
    if (normed) {
        normalise_cols(kind, cols.x, ldx, K, N, gain, shift, scale, normalised);
        cols.x = normalised;
        cols.ldx = K;
    }
    QuantCols quant;
    if (w->type == GGML_TYPE_Q8_0) quantize_cols(cols.x, cols.ldx, K, N, portable, quant, cols.q);
    if (glu) {
        // The value half's sums go straight into this share's output rows;
        // the gate half's come a pass of kGluRows at a time into a buffer on
        // the stack, and each pass finishes its rows in place as fc1's bias
        // add and ggml's SwiGLU after it would. Passes start at multiples of
        // eight, so each of ggml's eights stays whole.
        const size_t half = static_cast<size_t>(M) * ldw;
        const size_t value_at = act == StepAct::Swiglu ? half : 0, gate_at = act == StepAct::Swiglu ? 0 : half;
        const int64_t value_bias = act == StepAct::Swiglu ? M : 0, gate_bias = act == StepAct::Swiglu ? 0 : M;
        product_rows(w->type, portable, wr + value_at, ldw, rows, cols, y, ldy);
        float gate[kGluRows * kStepCols];
        for (int64_t p0 = 0; p0 < rows; p0 += kGluRows) {
            const int64_t n = std::min(kGluRows, rows - p0);
            product_rows(w->type, portable, wr + gate_at + static_cast<size_t>(p0) * ldw, ldw, n, cols, gate, n);
            for (int64_t c = 0; c < N; ++c) {
                float* vn = y + c * ldy + p0;
                float* gn = gate + c * n;
                if (bias != nullptr) {
                    const float* bv = fdata(bias) + m0 + p0;
                    for (int64_t r = 0; r < n; ++r) vn[r] = vn[r] + bv[value_bias + r];
                    for (int64_t r = 0; r < n; ++r) gn[r] = gn[r] + bv[gate_bias + r];
                }
                swiglu_rows(vn, gn, n, vn);
            }
        }
        if (res != nullptr || scaled)
            finish_rows(y, ldy, rows, N, nullptr, StepAct::None, scaled, scale,
                        res != nullptr ? fdata(res) + m0 : nullptr, res != nullptr ? res->ne[0] : 0);
        return;
    }
    product_rows(w->type, portable, wr, ldw, rows, cols, y, ldy);
    if (bias != nullptr || res != nullptr || act != StepAct::None || scaled)
        finish_rows(y, ldy, rows, N, bias != nullptr ? fdata(bias) + m0 : nullptr, act, scaled, scale,
                    res != nullptr ? fdata(res) + m0 : nullptr, res != nullptr ? res->ne[0] : 0);
}

// A group node's word: the low 32 bits the norm's epsilon, then the weight
// count, which weights have a bias, and the norm as the step node's word
// names it.
constexpr int kGroupCountShift = 32, kGroupBiasShift = 34;

// The products of up to kMaxGroup weights with one node's columns, each
// block [M_i, N] after the ones before it. src: x, the weights, the norm's
// gain and shift, then the biases the word names. The rows of all the
// weights are shared out over the threads together, in units of kRowUnit
// within each weight.
void group_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const auto flags = reinterpret_cast<uintptr_t>(word);
    const int count = static_cast<int>((flags >> kGroupCountShift) & 3);
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w[kMaxGroup] = {nullptr, nullptr, nullptr};
    const ggml_tensor* bias[kMaxGroup] = {nullptr, nullptr, nullptr};
    int src = 1;
    for (int i = 0; i < count; ++i) w[i] = dst->src[src++];
    const bool normed = (flags & kNormed) != 0;
    const ggml_tensor* gain = (flags & kNormGain) != 0 ? dst->src[src++] : nullptr;
    const ggml_tensor* shift = (flags & kNormShift) != 0 ? dst->src[src++] : nullptr;
    for (int i = 0; i < count; ++i)
        if (((flags >> (kGroupBiasShift + i)) & 1) != 0) bias[i] = dst->src[src++];
    const bool portable = !simd();
    const int64_t K = x->ne[0], N = x->ne[1], ldx = ld(x);
    int64_t units = 0;
    bool q8 = false;
    for (int i = 0; i < count; ++i) {
        units += (w[i]->ne[1] + kRowUnit - 1) / kRowUnit;
        q8 = q8 || w[i]->type == GGML_TYPE_Q8_0;
    }
    int64_t u0 = 0, u1 = 0;
    share(units, ith, nth, u0, u1);
    if (u0 >= u1) return;
    const auto bits = static_cast<uint32_t>(flags & 0xffffffffu);
    float eps = 0.0f;
    std::memcpy(&eps, &bits, sizeof eps);
    StepCols cols{fdata(x), ldx, K, N, QCols{nullptr, 0, nullptr, 0}};
    float normalised[kNormValues];
    if (normed) {
        const NormKind kind =
            (flags & kNormRms) != 0 ? NormKind::Rms : ((flags & kNormGgml) != 0 ? NormKind::Ggml : NormKind::Host);
        normalise_cols(kind, cols.x, ldx, K, N, gain, shift, eps, normalised);
        cols.x = normalised;
        cols.ldx = K;
    }
    QuantCols quant;
    if (q8) quantize_cols(cols.x, cols.ldx, K, N, portable, quant, cols.q);
    float* out = static_cast<float*>(dst->data);
    int64_t first = 0; // the weight's first unit
    for (int i = 0; i < count; ++i) {
        const int64_t M = w[i]->ne[1], wunits = (M + kRowUnit - 1) / kRowUnit;
        const int64_t a = std::max(u0, first), b = std::min(u1, first + wunits);
        if (a < b) {
            const int64_t r0 = (a - first) * kRowUnit, r1 = std::min(M, (b - first) * kRowUnit);
            const size_t ldw = w[i]->nb[1];
            product_rows(w[i]->type, portable, static_cast<const char*>(w[i]->data) + static_cast<size_t>(r0) * ldw,
                         ldw, r1 - r0, cols, out + r0, M);
            if (bias[i] != nullptr)
                finish_rows(out + r0, M, r1 - r0, N, fdata(bias[i]) + r0, StepAct::None, false, 1.0f, nullptr, 0);
        }
        first += wunits;
        out += M * N;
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


bool step_takes(const ggml_tensor* w, const ggml_tensor* x) {
    if (w == nullptr || !f32_cols(x) || x->ne[1] > kStepCols) return false;
    const int64_t K = w->ne[0];
    if (K < 1 || w->ne[1] < 1 || w->ne[2] != 1 || w->ne[3] != 1 || x->ne[0] != K) return false;
    if (w->type == GGML_TYPE_F16) return w->nb[0] == sizeof(ggml_fp16_t) && w->nb[1] >= static_cast<size_t>(K) * 2;
    if (w->type == GGML_TYPE_F32)
        return w->nb[0] == sizeof(float) && w->nb[1] % sizeof(float) == 0 &&
               w->nb[1] >= static_cast<size_t>(K) * sizeof(float);
    if (w->type != GGML_TYPE_Q8_0 || K % kQK != 0 || K / kQK > INT32_MAX) return false;
    return w->nb[0] == kWBlock && w->nb[1] >= static_cast<size_t>(K / kQK) * kWBlock;
}

namespace {

// The step node: w·x, then the bias, activation, factor and residual given;
// with `norm`, x is the norm's input, normalised as its nodes would first
// (never together with a factor).
ggml_tensor* step_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, StepAct act, float scale,
                       ggml_tensor* residual, bool portable, const ColumnNorm* norm = nullptr) {
    ggml_tensor* args[6] = {w, x, nullptr, nullptr, nullptr, nullptr};
    int n = 2;
    uint32_t bits = 0;
    std::memcpy(&bits, norm != nullptr ? &norm->eps : &scale, sizeof bits);
    uintptr_t word = static_cast<uintptr_t>(bits) | (portable ? kPortable : 0) | (scale != 1.0f ? kScaled : 0);
    if (norm != nullptr) {
        word |= kNormed | (norm->kind == NormKind::Rms ? kNormRms : 0) | (norm->kind == NormKind::Ggml ? kNormGgml : 0);
        if (norm->w != nullptr) args[n++] = norm->w, word |= kNormGain;
        if (norm->b != nullptr) args[n++] = norm->b, word |= kNormShift;
    }
    if (bias != nullptr) args[n++] = bias, word |= kHasBias;
    if (residual != nullptr) args[n++] = residual, word |= kHasResidual;
    word |= static_cast<uintptr_t>(act) << kActShift;
    const int64_t rows = act == StepAct::SwigluSwapped || act == StepAct::Swiglu ? w->ne[1] / 2 : w->ne[1];
    return ggml_custom_4d(ctx, GGML_TYPE_F32, rows, x->ne[1], 1, 1, args, n, step_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(word));
}

// x as the step product's [K, columns] operand when mul_mat_step would take
// the step product for w and x; else null.
ggml_tensor* step_columns(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    const bool host = w != nullptr && x != nullptr && simd() && w->buffer != nullptr &&
                      ggml_backend_buffer_is_host(w->buffer);
    const bool typed = w != nullptr && (w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_Q8_0 || w->type == GGML_TYPE_F32);
    if (!host || !typed || x->ne[1] * x->ne[2] * x->ne[3] > kStepCols) return nullptr;
    const bool flat = x->ne[2] == 1 && x->ne[3] == 1;
    ggml_tensor* x2 = flat ? x : (ggml_is_contiguous(x) ? ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]) : nullptr);
    return x2 != nullptr && step_takes(w, x2) ? x2 : nullptr;
}

// ggml's RMS norm or layer norm of x0 times a gain of x0's width, as x:
// ggml_mul(ggml_rms_norm(x0), gain) or ggml_mul(ggml_norm(x0), gain). The
// layer norm only where its rounding is the one copied here (see
// step_swiglu_fuses).
bool ggml_norm_operands(ggml_tensor* x, ColumnNorm& norm) {
    if (x == nullptr || x->op != GGML_OP_MUL || x->type != GGML_TYPE_F32) return false;
    ggml_tensor* n = x->src[0];
    ggml_tensor* g = x->src[1];
    if (n == nullptr || (n->op != GGML_OP_RMS_NORM && n->op != GGML_OP_NORM) || n->src[0] == nullptr ||
        n->src[0]->type != GGML_TYPE_F32 || !ggml_are_same_shape(n, x) || !vec_of(g, x->ne[0]) ||
        g->ne[0] != x->ne[0])
        return false;
    if (n->op == GGML_OP_NORM && !step_swiglu_fuses()) return false;
    norm.x = n->src[0];
    norm.w = g;
    norm.b = nullptr;
    std::memcpy(&norm.eps, n->op_params, sizeof norm.eps);
    norm.kind = n->op == GGML_OP_RMS_NORM ? NormKind::Rms : NormKind::Ggml;
    return true;
}

// When x is a norm's node (or nodes) that the step node can stand in for:
// host_conv's layer norm, or ggml's RMS or layer norm times a gain. Then the norm's
// input as the step product's columns and the norm's operands in `norm`;
// else null. The norm's nodes drop out of a graph whose readers of them
// all do the same.
ggml_tensor* normed_columns(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ColumnNorm& norm) {
    // A norm already marked as an output (a dump's tap) is read after the
    // graph: it stays a node that its readers read.
    if (x == nullptr || (x->flags & GGML_TENSOR_FLAG_OUTPUT) != 0) return nullptr;
    host_conv::NormOperands layer;
    if (host_conv::norm_operands(x, layer)) {
        norm.x = layer.x;
        norm.w = layer.w;
        norm.b = layer.b;
        norm.eps = layer.eps;
        norm.kind = NormKind::Host;
    } else if (!ggml_norm_operands(x, norm)) {
        return nullptr;
    }
    ggml_tensor* x2 = step_columns(ctx, w, norm.x);
    return x2 != nullptr && x2->ne[0] * x2->ne[1] <= kNormValues ? x2 : nullptr;
}

// The step product's [M, columns] result shaped as ggml_mul_mat's for x.
ggml_tensor* shaped(ggml_context* ctx, ggml_tensor* y, const ggml_tensor* x) {
    return x->ne[2] == 1 && x->ne[3] == 1 ? y : ggml_reshape_4d(ctx, y, y->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

} // namespace

bool step_swiglu_fuses() {
    // ggml's SwiGLU takes its AVX-512 form where it was built for it, and
    // its plain form without AVX2 and FMA: only its AVX2 form is copied here.
    return simd() && ggml_cpu_has_avx2() != 0 && ggml_cpu_has_fma() != 0 && ggml_cpu_has_avx512() == 0;
}

ggml_tensor* step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool portable) {
    return step_node(ctx, w, x, nullptr, StepAct::None, 1.0f, nullptr, portable);
}

ggml_tensor* step_product_fused(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, StepAct act,
                                ggml_tensor* residual, bool portable) {
    return step_node(ctx, w, x, bias, act, 1.0f, residual, portable);
}

ggml_tensor* step_product_fused_scaled(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                       StepAct act, float scale, ggml_tensor* residual, bool portable) {
    return step_node(ctx, w, x, bias, act, scale, residual, portable);
}

ggml_tensor* mul_mat_step(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ColumnNorm norm;
    if (ggml_tensor* xn = normed_columns(ctx, w, x, norm))
        return shaped(ctx, step_node(ctx, w, xn, nullptr, StepAct::None, 1.0f, nullptr, false, &norm), x);
    if (ggml_tensor* x2 = step_columns(ctx, w, x)) return shaped(ctx, step_product(ctx, w, x2), x);
    return graph::mul_mat_acc32(ctx, w, x);
}

ggml_tensor* mul_mat_step_fused(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, StepAct act,
                                ggml_tensor* residual) {
    return mul_mat_step_fused_scaled(ctx, w, x, bias, act, 1.0f, residual);
}

ggml_tensor* mul_mat_step_fused_scaled(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                       StepAct act, float scale, ggml_tensor* residual) {
    const bool glu = act == StepAct::SwigluSwapped || act == StepAct::Swiglu;
    const bool fusable = !glu || step_swiglu_fuses();
    ColumnNorm norm;
    ggml_tensor* xn = fusable && scale == 1.0f ? normed_columns(ctx, w, x, norm) : nullptr;
    ggml_tensor* x2 = xn != nullptr ? xn : (fusable ? step_columns(ctx, w, x) : nullptr);
    const int64_t M = w != nullptr ? w->ne[1] : 0;
    const int64_t rows = glu ? M / 2 : M;
    const bool bias_ok = bias == nullptr || vec_of(bias, M);
    const bool res_ok = residual == nullptr ||
                        (x2 != nullptr && residual->type == GGML_TYPE_F32 && ggml_is_contiguous(residual) &&
                         residual->ne[0] == rows && ggml_nelements(residual) == rows * x2->ne[1]);
    if (x2 != nullptr && bias_ok && res_ok && (!glu || M % 2 == 0))
        return shaped(ctx, step_node(ctx, w, x2, bias, act, scale, residual, false, xn != nullptr ? &norm : nullptr), x);
    ggml_tensor* y = mul_mat_step(ctx, w, x);
    if (bias != nullptr) y = ggml_add(ctx, y, bias);
    if (act == StepAct::GeluErf) y = ggml_gelu_erf(ctx, y);
    if (act == StepAct::SwigluSwapped) y = ggml_swiglu_swapped(ctx, y);
    if (act == StepAct::Swiglu) y = ggml_swiglu(ctx, y);
    if (scale != 1.0f) y = ggml_scale(ctx, y, scale);
    return residual != nullptr ? ggml_add(ctx, residual, y) : y;
}

void mul_mat_step_group(ggml_context* ctx, int count, ggml_tensor* const* w, ggml_tensor* const* bias, ggml_tensor* x,
                        ggml_tensor** out) {
    ColumnNorm norm;
    ggml_tensor* xn = count >= 1 && count <= kMaxGroup ? normed_columns(ctx, w[0], x, norm) : nullptr;
    ggml_tensor* x2 = xn != nullptr ? xn : (count >= 1 && count <= kMaxGroup ? step_columns(ctx, w[0], x) : nullptr);
    bool one = x2 != nullptr;
    for (int i = 0; one && i < count; ++i)
        one = step_columns(ctx, w[i], xn != nullptr ? norm.x : x) != nullptr &&
              (bias == nullptr || bias[i] == nullptr || vec_of(bias[i], w[i]->ne[1]));
    if (!one) {
        for (int i = 0; i < count; ++i)
            out[i] = mul_mat_step_fused(ctx, w[i], x, bias != nullptr ? bias[i] : nullptr, StepAct::None, nullptr);
        return;
    }
    ggml_tensor* args[2 * kMaxGroup + 3] = {};
    int n = 0;
    args[n++] = x2;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) args[n++] = w[i], total += w[i]->ne[1];
    uint32_t bits = 0;
    if (xn != nullptr) std::memcpy(&bits, &norm.eps, sizeof bits);
    uintptr_t word = static_cast<uintptr_t>(bits) | (static_cast<uintptr_t>(count) << kGroupCountShift);
    if (xn != nullptr) {
        word |= kNormed | (norm.kind == NormKind::Rms ? kNormRms : 0) | (norm.kind == NormKind::Ggml ? kNormGgml : 0);
        if (norm.w != nullptr) args[n++] = norm.w, word |= kNormGain;
        if (norm.b != nullptr) args[n++] = norm.b, word |= kNormShift;
    }
    for (int i = 0; i < count; ++i)
        if (bias != nullptr && bias[i] != nullptr) args[n++] = bias[i], word |= uintptr_t{1} << (kGroupBiasShift + i);
    const int64_t N = x2->ne[1];
    ggml_tensor* node =
        ggml_custom_4d(ctx, GGML_TYPE_F32, total * N, 1, 1, 1, args, n, group_op, GGML_N_TASKS_MAX,
                       reinterpret_cast<void*>(word));
    size_t off = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t M = w[i]->ne[1];
        out[i] = shaped(ctx, ggml_view_2d(ctx, node, M, N, static_cast<size_t>(M) * sizeof(float), off), x);
        off += static_cast<size_t>(M * N) * sizeof(float);
    }
}

} // namespace orvel::host_matvec
