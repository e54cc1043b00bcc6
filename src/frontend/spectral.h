// The numeric layer under the log-mel front-end's power-of-two path: the
// power spectrum of a windowed real frame in double, and the single-precision
// matrix product that applies the filterbank. Kept this narrow so that a
// platform library (a vendor real FFT, another BLAS) can stand behind it
// without the front-end changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::spectral {

// Tables of a real n-point FFT computed as an n/2-point complex FFT followed
// by a split step (n a power of two, at least 2): shared by every kernel that
// takes that route so they all use the very same twiddles.
struct HalfComplexTables {
    HalfComplexTables() = default;
    explicit HalfComplexTables(int32_t n);

    std::vector<int32_t> bitrev;   // n / 2 entries
    std::vector<double> stage_re;  // per-stage twiddles, half-span m at offset m - 1
    std::vector<double> stage_im;
    std::vector<double> split_re;  // e^(-2 pi i k / n), k = 0 ... n / 4
    std::vector<double> split_im;
};

// Power spectra of real frames of n samples, n a power of two. Built once
// per call of the front-end and shared read-only by its workers.
class RealFftPower {
public:
    // n must be a power of two (1 included).
    explicit RealFftPower(int32_t n);

    int32_t size() const { return n_; }
    // Doubles of per-worker scratch that power() needs.
    size_t scratch_size() const { return 2 * static_cast<size_t>(half_ > 0 ? half_ : 1); }

    // power[k] = |X[k]|^2 for k = 0 ... n/2, where X is the plain DFT
    // (no scaling) of samples[j] * window[j], computed in double.
    void power(const double* samples, const double* window, double* scratch, float* power) const;

private:
    int32_t n_ = 1;
    int32_t half_ = 0;                 // n / 2: the complex transform's length
    HalfComplexTables tab_;
};

// C[M][N] = A[M][K] * B[N][K]^T, all row-major single precision
// (alpha 1, beta 0).
void matmul_nt(int32_t M, int32_t N, int32_t K, const float* A, int32_t lda, const float* B, int32_t ldb, float* C,
               int32_t ldc);

// True when column n of matmul_nt's C depends on row n of B alone, not on N
// or on the column's place: false behind a BLAS, whose blocking may round a
// column differently with the size of the product.
bool matmul_nt_columns_independent();

} // namespace orvel::spectral
