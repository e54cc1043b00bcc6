// Frame-parallel kernels of the log-mel front-end for CPUs with AVX2 and
// FMA: several frames travel through one transform together, one frame per
// vector lane. Every lane runs the same instruction sequence, so a frame's
// values never depend on which frames share its group, on the group's fill
// or on the thread count. Built once per front-end, shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frontend/spectral.h"

namespace orvel::lanes {

// True when the kernels below are compiled in, the CPU runs them and they
// have not been switched off.
bool available();
// Front-ends built afterwards take the scalar code, as on a CPU without the
// vector kernels; tests use it so both code paths stay checked on any machine.
void disable_for_testing(bool off);

// What the logarithm of a mel value x is.
enum class LogRule {
    Log10,   // log10(max(x, 1e-10)), in double
    LnFloor, // ln(max(x, floor)), x a float
    LnEps,   // ln(x + 2^-24), x a float and the sum in float
    LnEpsD,  // ln(x + 2^-24), x and the sum in double
};

// Natural logarithm of n doubles (n any count) through the vector kernel the
// front-end uses: within a few units in the last place of std::log, with
// log(0) = -inf, log(+inf) = +inf and NaN for negative or NaN input.
void log_f64(const double* x, double* y, size_t n);

// The filterbank as the kernels read it: row m of n_bins weights and its
// non-zero span [lo, hi).
struct Bands {
    const float* weights;
    const int32_t* lo;
    const int32_t* hi;
    int32_t n_mels;
    int32_t n_bins;
};

// Table path: the decimation-in-time transform over the float tables, eight
// frames at a time. n_fft = leaf * 2^levels with an odd leaf of 3 ... 255,
// whose real-input DFT uses the symmetry of its terms.
class TablePlan {
public:
    static constexpr int32_t kLanes = 8;
    static bool supports(int32_t n_fft);
    TablePlan() = default;
    TablePlan(int32_t n_fft, const float* cos_table, const float* sin_table);

    size_t scratch_floats() const;
    // frames[l] is frame l's first sample, or null for an unused lane.
    // mel_out receives n_mels rows of kLanes values (the logarithms).
    void mel(const float* const* frames, const float* window, const Bands& bands, LogRule rule, float* scratch,
             float* mel_out) const;

private:
    int32_t n_ = 0, leaf_ = 0, half_leaf_ = 0, k_pad_ = 0, blocks_ = 0;
    std::vector<int32_t> residue_; // leaf block p takes samples residue_[p] + blocks_ * j
    std::vector<float> pc_, ps_;   // [k][j] leaf terms, k = 1 ... k_pad_, j = 1 ... half_leaf_
    std::vector<float> tw_c_, tw_s_; // every radix-2 level's twiddles, level after level
    std::vector<float> zeros_;
};

// Power-of-two path: the real transform in double as a half-length complex
// one plus the split, four frames at a time; the power rows are float and
// the filterbank product is single precision. n_fft from 8 up.
class Pow2Plan {
public:
    static constexpr int32_t kLanes = 4;
    static bool supports(int32_t n_fft);
    Pow2Plan() = default;
    explicit Pow2Plan(int32_t n_fft);

    size_t scratch_doubles() const;
    void mel(const double* const* frames, const double* window, const Bands& bands, LogRule rule, float log_floor,
             double* scratch, float* mel_out) const;

private:
    int32_t half_ = 0;
    spectral::HalfComplexTables tab_;
    std::vector<double> zeros_;
};

} // namespace orvel::lanes
