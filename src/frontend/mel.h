// Log-mel spectrogram front-end: built once per model from its configuration,
// then shared read-only by every run (and by several utterances at once).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/frame_lanes.h"
#include "orvel.h"

namespace orvel {

struct MelConfig {
    int32_t sample_rate = 16000;
    int32_t n_mels = 128;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;        // 0 disables it
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";  // "none", "constant", anything else reflect
    std::string window = "hann_symmetric"; // "hann_periodic", anything else symmetric
    std::string normalize = "per_feature"; // "none", "per_utterance", "global", anything else per-feature
    float global_log_mel_max = 1.5f;
    std::vector<float> filterbank_override; // n_mels x n_bins, used as given
    float log_floor = 0.0f;            // > 0: floor of the natural log (power-of-two path)
    std::vector<float> window_override;
};

// The front end of a family whose hyper-parameters carry the usual mel keys
// under these names (num_mels for n_mels); the rest keep their defaults.
template <class HParams>
MelConfig mel_config_of(const HParams& hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// The n-point forward DFT of real x into out (n interleaved complex values),
// twiddles from tables of table_len entries (every sub-length divides it).
// x must have n floats of scratch after it, out 8n floats in all.
void mixed_radix_fft_f32(float* x, int32_t n, const float* cos_table, const float* sin_table, int32_t table_len,
                         float* out);

class MelFrontend;

// The raw log-mel frames (before normalisation) of the last window that
// MelFrontend::compute_window took from one signal, so that the next window
// over the same signal copies the frames both cover instead of transforming
// them again. Belongs to one signal: clear() it whenever the signal changes.
struct MelWindowCache {
    void clear() {
        owner = nullptr;
        n = 0;
        frames = 0;
        reused = 0;
    }

    const MelFrontend* owner = nullptr; // the front-end that filled it; null when empty
    int64_t origin = 0;                 // first sample of the window in the signal
    uint64_t n = 0;                     // samples of the window
    int32_t frames = 0;                 // frames of raw
    int32_t reused = 0;                 // frames the last window copied from the one before
    std::vector<float> raw;             // n_mels rows of frames values
    std::vector<float> next;            // the window being built; swapped with raw
};

class MelFrontend {
public:
    // Throws std::invalid_argument for a configuration validate() refuses.
    explicit MelFrontend(const MelConfig& cfg);

    // 0 when the front-end can be built from cfg; otherwise logs
    // "<tag>: <field> = <value> ..." naming the bad value and returns 4.
    static orvel_status validate(const MelConfig& cfg, const char* tag);

    // Frames compute() yields for n_samples before normalisation drops one.
    int32_t n_frames_for(uint64_t n_samples) const;

    // Mel-major log-mel features: out holds n_mels rows of n_frames values.
    // 0 on success; 1, with nothing written, for null or too short input.
    // n_threads <= 0 asks for the default worker count.
    int32_t compute(const float* pcm, uint64_t n, std::vector<float>& out, int32_t& n_mels_out,
                    int32_t& n_frames_out, int32_t n_threads) const;

    // compute() of the window pcm[0, n), which holds samples origin ...
    // origin + n - 1 of a signal whose samples never change, with the same
    // values compute() gives. A frame whose whole FFT span lay inside both
    // this window and the cached one, clear of the padding and of the
    // unfiltered first sample, saw the same samples there and is copied;
    // the rest are transformed. The cache then holds this window. A refusal
    // leaves out and the cache untouched.
    int32_t compute_window(const float* pcm, uint64_t n, int64_t origin, MelWindowCache& cache,
                           std::vector<float>& out, int32_t& n_mels_out, int32_t& n_frames_out,
                           int32_t n_threads) const;

    // True when every frame's values depend on that frame's samples alone,
    // so that compute_window() can copy frames; otherwise it transforms
    // every frame.
    bool frames_are_local() const;

    MelConfig config;
    int32_t n_bins = 0;
    std::vector<double> window;     // n_fft values, the analysis window inside the FFT length
    std::vector<float> filterbank;  // n_mels x n_bins, row-major
    std::vector<float> cos_table;   // n_fft entries unless n_fft is a power of two
    std::vector<float> sin_table;

private:
    // 0 and the frame count before normalisation, or compute()'s refusal.
    int32_t frame_count(const float* pcm, uint64_t n, int32_t& F) const;
    // Raw log-mel of frames [f0, f1) of the n samples into columns f0 ...
    // f1 - 1 of mel, whose rows are ld floats apart; T workers at most.
    void raw_frames(const float* pcm, uint64_t n, int32_t f0, int32_t f1, float* mel, size_t ld, int32_t T) const;
    // Normalises F raw frames of n samples in place; the frames it keeps.
    int32_t normalize(std::vector<float>& mel, int32_t F, uint64_t n) const;

    // Non-zero span of each filterbank row, [lo, hi): the table path skips
    // the bins a band gives no weight.
    std::vector<int32_t> band_lo_;
    std::vector<int32_t> band_hi_;
    // The odd-length leaf of the table path's FFT as [j][k] matrices of the
    // same table values, so that its sums run one k per vector lane.
    int32_t leaf_n_ = 0;
    int32_t leaf_stride_ = 0;
    std::vector<float> leaf_cos_;
    std::vector<float> leaf_sin_;
    // Frame-parallel kernels, used where the CPU runs them; each path picks
    // one kernel for every frame, so the thread count never changes a value.
    bool pow2_lanes_ = false;
    bool table_lanes_ = false;
    lanes::Pow2Plan pow2_plan_;
    lanes::TablePlan table_plan_;
};

} // namespace orvel
