#include "frontend/spectral.h"

#include <cmath>

#if defined(ORVEL_HAVE_CBLAS)
#include <cblas.h>
#endif

namespace orvel::spectral {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
}

HalfComplexTables::HalfComplexTables(int32_t n) {
    const int32_t half = n / 2;
    if (half < 1) return;
    int32_t bits = 0;
    while ((1 << bits) < half) ++bits;
    bitrev.resize(static_cast<size_t>(half));
    for (int32_t i = 0; i < half; ++i) {
        int32_t r = 0;
        for (int32_t b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        bitrev[static_cast<size_t>(i)] = r;
    }
    // Stage with butterflies of half-span m uses e^(-2 pi i j / (2m)),
    // j < m; storing each stage contiguously keeps the inner loop unit-stride.
    stage_re.resize(static_cast<size_t>(half - 1));
    stage_im.resize(stage_re.size());
    for (int32_t m = 1; m < half; m *= 2)
        for (int32_t j = 0; j < m; ++j) {
            const double a = -kTwoPi * j / (2.0 * m);
            stage_re[static_cast<size_t>(m - 1 + j)] = std::cos(a);
            stage_im[static_cast<size_t>(m - 1 + j)] = std::sin(a);
        }
    split_re.resize(static_cast<size_t>(half / 2 + 1));
    split_im.resize(split_re.size());
    for (int32_t k = 0; k <= half / 2; ++k) {
        const double a = -kTwoPi * k / n;
        split_re[static_cast<size_t>(k)] = std::cos(a);
        split_im[static_cast<size_t>(k)] = std::sin(a);
    }
}

RealFftPower::RealFftPower(int32_t n) : n_(n < 1 ? 1 : n), half_(n_ / 2), tab_(n_) {}

void RealFftPower::power(const double* samples, const double* window, double* scratch, float* out) const {
    if (half_ < 1) {
        const double x = samples[0] * window[0];
        out[0] = static_cast<float>(x * x);
        return;
    }
    const int32_t h = half_;
    double* re = scratch;
    double* im = scratch + h;
    // Even samples as real parts, odd ones as imaginary parts of a complex
    // sequence of half the length, stored in bit-reversed order.
    for (int32_t j = 0; j < h; ++j) {
        const int32_t r = tab_.bitrev[static_cast<size_t>(j)];
        re[r] = samples[2 * j] * window[2 * j];
        im[r] = samples[2 * j + 1] * window[2 * j + 1];
    }
    for (int32_t m = 1; m < h; m *= 2) {
        const double* wr = tab_.stage_re.data() + (m - 1);
        const double* wi = tab_.stage_im.data() + (m - 1);
        for (int32_t base = 0; base < h; base += 2 * m) {
            double* ar = re + base;
            double* ai = im + base;
            double* br = ar + m;
            double* bi = ai + m;
            for (int32_t j = 0; j < m; ++j) {
                const double tr = br[j] * wr[j] - bi[j] * wi[j];
                const double ti = br[j] * wi[j] + bi[j] * wr[j];
                br[j] = ar[j] - tr;
                bi[j] = ai[j] - ti;
                ar[j] += tr;
                ai[j] += ti;
            }
        }
    }
    // Split the half-length transform Z into the real transform X:
    // X[k] = (Z[k] + conj Z[h-k]) / 2 - i e^(-2 pi i k / n) (Z[k] - conj Z[h-k]) / 2.
    {
        const double x0 = re[0] + im[0];
        const double xh = re[0] - im[0];
        out[0] = static_cast<float>(x0 * x0);
        out[h] = static_cast<float>(xh * xh);
    }
    for (int32_t k = 1; k <= h / 2; ++k) {
        const int32_t q = h - k;
        const double er = 0.5 * (re[k] + re[q]);
        const double ei = 0.5 * (im[k] - im[q]);
        const double dr = 0.5 * (re[k] - re[q]);
        const double di = 0.5 * (im[k] + im[q]);
        // o = -i * (d): d = (dr + i di) -> (di - i dr); times w.
        const double cr = tab_.split_re[static_cast<size_t>(k)];
        const double ci = tab_.split_im[static_cast<size_t>(k)];
        const double orr = di * cr + dr * ci;
        const double oii = di * ci - dr * cr;
        const double xr = er + orr;
        const double xi = ei + oii;
        out[k] = static_cast<float>(xr * xr + xi * xi);
        if (q != k) {
            // X[h-k] = conj(E[k]) - conj(O[k]) with e^(-2 pi i (h-k)/n) = -conj(w).
            const double yr = er - orr;
            const double yi = -ei + oii;
            out[q] = static_cast<float>(yr * yr + yi * yi);
        }
    }
}

void matmul_nt(int32_t M, int32_t N, int32_t K, const float* A, int32_t lda, const float* B, int32_t ldb, float* C,
               int32_t ldc) {
    if (M <= 0 || N <= 0) return;
#if defined(ORVEL_HAVE_CBLAS)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, A, lda, B, ldb, 0.0f, C, ldc);
#else
    for (int32_t m = 0; m < M; ++m)
        for (int32_t n = 0; n < N; ++n) {
            float acc = 0.0f;
            const float* a = A + static_cast<size_t>(m) * lda;
            const float* b = B + static_cast<size_t>(n) * ldb;
            for (int32_t k = 0; k < K; ++k) acc += a[k] * b[k];
            C[static_cast<size_t>(m) * ldc + n] = acc;
        }
#endif
}

bool matmul_nt_columns_independent() {
#if defined(ORVEL_HAVE_CBLAS)
    return false;
#else
    return true;
#endif
}

} // namespace orvel::spectral
