// Kaldi-style log mel filterbank features with low-frame-rate stacking and
// an optional per-dimension shift and scale (CMVN), as the filterbank-based
// families consume them.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel.h"

namespace orvel {

struct KaldiFbankParams {
    int32_t n_mels = 0;
    int32_t sample_rate = 0;
    int32_t frame_length = 0;  // samples per frame
    int32_t frame_shift = 0;   // samples between frame starts
    int32_t lfr_m = 1;         // frames stacked into one output frame
    int32_t lfr_n = 1;         // step in frames between output frames
    int32_t feat_dim = 0;      // n_mels x lfr_m
    bool upscale_samples = false; // float PCM to the 16-bit range
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift; // feat_dim values, added first
    std::vector<float> cmvn_scale; // feat_dim values, multiplied after
};

class KaldiFbankFrontend {
public:
    // Throws std::invalid_argument for parameters validate() refuses.
    explicit KaldiFbankFrontend(KaldiFbankParams p);

    // 0 when a front-end can be built from p; otherwise logs
    // "<tag>: <field> ..." naming the bad value and returns 4.
    static orvel_status validate(const KaldiFbankParams& p, const char* tag);

    // Stacked features, one row of feat_dim values per output frame; returns
    // the number of rows. Null or shorter-than-one-frame input: out emptied, 0.
    // The frames are transformed on up to n_threads threads (<= 0: the
    // hardware's count, at most 8), each by the same steps whatever the
    // thread count, so the values never depend on it.
    int32_t compute(const float* samples, uint64_t n, std::vector<float>& out, int32_t n_threads = 1) const;

    KaldiFbankParams params;
    int32_t fft_size = 1;          // smallest power of two >= frame_length
    std::vector<float> filterbank; // n_mels rows of fft_size / 2 + 1 weights
    std::vector<float> window;     // frame_length Hamming weights

private:
    std::vector<int32_t> band_lo_; // non-zero span [lo, hi) of each band
    std::vector<int32_t> band_hi_;
};

} // namespace orvel
