// GigaAM's own log-mel front-end: the analysis window and the mel filterbank
// are tensors of the model file, copied to the host once at load. Frames are
// left-aligned in the FFT length and the signal is neither centred nor
// padded. compute() is const and uses only local scratch, so a batch may run
// it on several utterances at once.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel.h"

namespace orvel::gigaam {

struct GigaamHParams;
struct GigaamWeights;

// The n-point DFT of n real samples in io (followed by n floats of scratch)
// into out: n complex values, re and im interleaved (8n floats in all).
void mixed_radix_fft(float* io, int n, float* out);

class GigaamMelFrontend {
public:
    // The geometry from the hyper-parameters; the window and filterbank from
    // their backend buffers (zeros where a tensor is absent).
    void init(const GigaamHParams& hp, const GigaamWeights& w);

    // Frames compute() produces for n samples: 0 below one window.
    int n_frames_for(int64_t n) const;

    // Band-major natural-log mel energies, out[m * T + t], clamped to
    // [ln 1e-9, ln 1e9]. 1, with out untouched, for null samples or audio
    // shorter than one window. The frames are transformed on up to n_threads
    // threads (<= 0: the hardware's); the values never depend on the count.
    orvel_status compute(const float* pcm, int64_t n, std::vector<float>& out, int& n_frames,
                         int32_t n_threads = 1) const;

    int32_t n_bins = 0;
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;     // win_length values
    std::vector<float> filterbank; // n_mels x n_bins, row m is band m

private:
    // Twiddles e^(2 pi i k / n_fft), k < n_fft, shared by every frame.
    std::vector<float> cos_table_;
    std::vector<float> sin_table_;
    // The filterbank bin-major (n_bins x n_mels): every band's sum still runs
    // in ascending bins, with the bands side by side in vector lanes.
    std::vector<float> filterbank_t_;
};

} // namespace orvel::gigaam
