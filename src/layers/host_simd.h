// Vector pieces shared by the host kernels (the packed product, the
// depthwise convolutions and the attention operator), for processors with
// AVX2, FMA and F16C; `orvel::host_gemm::available()` says whether this one
// has them.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVEL_HOST_SIMD 1
#include <immintrin.h>
#define ORVEL_SIMD_TARGET __attribute__((target("avx2,fma,f16c")))

namespace orvel::host_simd {

// exp(x) to within a few ulp (Cephes' single-precision form), x clamped to
// the range where the result is a finite normal.
ORVEL_SIMD_TARGET inline __m256 exp8(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-88.3762626647949f)), _mm256_set1_ps(88.3762626647949f));
    __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
    fx = _mm256_floor_ps(fx);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

} // namespace orvel::host_simd

#else
#define ORVEL_HOST_SIMD 0
#endif
