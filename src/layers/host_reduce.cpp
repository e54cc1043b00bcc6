/*
 * Reduces a row of floats to its largest finite value, its sum of exp(x - m) or the place of its
 * maximum. The public functions at the end pick the AVX2 kernel where it is compiled in and
 * host_gemm::available() agrees, else the scalar loop. For a log-softmax, max_finite runs first
 * and its m goes into sum_exp_finite, which keeps the exponents at or below zero so that they
 * can't overflow. Those two skip infinities and NaN, while argmax_first lets an infinity win.
 */
#include "layers/host_reduce.h"

#include <cmath>

#include "layers/host_gemm.h"
#include "layers/host_simd.h"

namespace orvel::host_reduce {

namespace {

// Also finishes the vector kernel's tail, going on from i with the any and m found so far. While
// any is false, m is not read, and it stays unwritten if no finite value turns up.
bool max_finite_scalar(const float* x, size_t i, size_t n, bool any, float& m) {
    for (; i < n; ++i)
        if (std::isfinite(x[i]) && (!any || x[i] > m)) {
            m = x[i];
            any = true;
        }
    return any;
}

double sum_exp_scalar(const float* x, size_t i, size_t n, float m) {
    double sum = 0.0;
    for (; i < n; ++i)
        if (std::isfinite(x[i])) sum += static_cast<double>(std::exp(x[i] - m));
    return sum;
}

// The strict comparison keeps the first of equal values. A NaN at x[0] is never beaten, so the
// result is 0; a later NaN never wins.
size_t argmax_first_scalar(const float* x, size_t n) {
    size_t best = 0;
    for (size_t i = 1; i < n; ++i)
        if (x[i] > x[best]) best = i;
    return best;
}

#if ORVEL_HOST_SIMD
// Lanes holding a finite value: |x| below infinity (NaN compares false).
ORVEL_SIMD_TARGET inline __m256 finite_lanes(__m256 v) {
    const __m256 mag = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    return _mm256_cmp_ps(mag, _mm256_set1_ps(INFINITY), _CMP_LT_OQ);
}

ORVEL_SIMD_TARGET bool max_finite_avx2(const float* x, size_t n, float& m) {
    __m256 best = _mm256_set1_ps(-INFINITY);
    __m256 seen = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 ok = finite_lanes(v);
        // Lanes that aren't finite become -inf and can't raise the maximum; seen records whether a
        // real value was met.
        best = _mm256_max_ps(best, _mm256_blendv_ps(_mm256_set1_ps(-INFINITY), v, ok));
        seen = _mm256_or_ps(seen, ok);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, best);
    bool any = _mm256_movemask_ps(seen) != 0;
    if (any) {
        m = lanes[0];
        for (int l = 1; l < 8; ++l) m = lanes[l] > m ? lanes[l] : m;
    }
    return max_finite_scalar(x, i, n, any, m);
}

ORVEL_SIMD_TARGET double sum_exp_avx2(const float* x, size_t n, float m) {
    const __m256 mv = _mm256_set1_ps(m);
    __m256d acc_lo = _mm256_setzero_pd(), acc_hi = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // The mask zeroes the terms of lanes that aren't finite, whatever exp8 returns for them.
        const __m256 e = _mm256_and_ps(host_simd::exp8(_mm256_sub_ps(v, mv)), finite_lanes(v));
        acc_lo = _mm256_add_pd(acc_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        acc_hi = _mm256_add_pd(acc_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(acc_lo, acc_hi));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + sum_exp_scalar(x, i, n, m);
}

// The largest value first (a NaN load leaves the running maximum, which
// starts from x[0] and so is never NaN), then its first place.
ORVEL_SIMD_TARGET size_t argmax_first_avx2(const float* x, size_t n) {
    if (n == 0 || std::isnan(x[0])) return 0;
    __m256 best = _mm256_set1_ps(x[0]);
    size_t i = 0;
    // The operand order matters: _mm256_max_ps returns its second operand when either is NaN, so
    // best must come second.
    for (; i + 8 <= n; i += 8) best = _mm256_max_ps(_mm256_loadu_ps(x + i), best);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, best);
    float m = lanes[0];
    for (int l = 1; l < 8; ++l) m = lanes[l] > m ? lanes[l] : m;
    for (; i < n; ++i) m = x[i] > m ? x[i] : m;
    const __m256 mv = _mm256_set1_ps(m);
    for (i = 0; i + 8 <= n; i += 8) {
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), mv, _CMP_EQ_OQ));
        // The lowest set bit is the earliest lane: at i = 8, a mask of binary 00100100 gives 8 + 2
        // = 10.
        if (hit != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
    }
    for (; i < n; ++i)
        if (x[i] == m) return i;
    return 0;
}
#endif

} // namespace

bool max_finite(const float* x, size_t n, float& m) {
#if ORVEL_HOST_SIMD
    if (host_gemm::available()) return max_finite_avx2(x, n, m);
#endif
    return max_finite_scalar(x, 0, n, false, m);
}

double sum_exp_finite(const float* x, size_t n, float m) {
#if ORVEL_HOST_SIMD
    if (host_gemm::available()) return sum_exp_avx2(x, n, m);
#endif
    return sum_exp_scalar(x, 0, n, m);
}

size_t argmax_first(const float* x, size_t n) {
#if ORVEL_HOST_SIMD
    if (host_gemm::available()) return argmax_first_avx2(x, n);
#endif
    return argmax_first_scalar(x, n);
}

} // namespace orvel::host_reduce
