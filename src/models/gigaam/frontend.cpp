/*
 * Turns PCM samples into band-major log-mel energies for the encoder. init() copies the window and
 * filterbank out of the model's tensors, transposes the filterbank and builds the twiddle tables;
 * compute() then only reads those members, so init() has to come first. For each frame the path is
 * window, zero-fill to the FFT length, DFT, squared magnitudes, band sums, clamp and logarithm.
 * Frames are shared out to threads in chunks, and each frame writes its own column of the output.
 */
#include "models/gigaam/frontend.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "frontend/mel.h"
#include "frontend/simd.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/threads.h"
#include "models/gigaam/hparams.h"
#include "models/gigaam/weights.h"

namespace orvel::gigaam {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Angles are formed in double and rounded to float once, so the error does not build up along the
// table. For n = 4 the cosines are 1, 0, -1, 0 and the sines 0, 1, 0, -1, up to rounding.
void twiddles(int n, std::vector<float>& cos_t, std::vector<float>& sin_t) {
    cos_t.resize(static_cast<size_t>(n));
    sin_t.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double a = kTwoPi * i / n;
        cos_t[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
        sin_t[static_cast<size_t>(i)] = static_cast<float>(std::sin(a));
    }
}

// Copies up to `count` floats of an F32 tensor into dst (which holds count zeros).
void copy_table(const ggml_tensor* t, std::vector<float>& dst) {
    // An unusable tensor leaves dst as the caller filled it. A tensor shorter than dst leaves the
    // tail at zero, and a longer one is cut off at dst's size.
    if (t == nullptr || t->type != GGML_TYPE_F32 || t->buffer == nullptr) return;
    const size_t n = std::min(dst.size(), static_cast<size_t>(ggml_nelements(t)));
    if (n > 0) ggml_backend_tensor_get(t, dst.data(), 0, n * sizeof(float));
}

// Band energies of one frame's spectrum (n_bins complex values):
// e[m] = sum over ascending k of fb[m][k] * |X_k|^2.
ORVEL_ALWAYS_INLINE void bands_body(const float* spectrum, const float* fb_t, size_t bins, size_t M, float* power,
                                    float* e) {
    for (size_t k = 0; k < bins; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        power[k] = std::fma(re, re, im * im);
    }
    std::fill(e, e + M, 0.0f);
    // Bins form the outer loop so that the inner one runs over M adjacent weights and sums, which
    // suits vector lanes. Each band still adds its bins in ascending order, and swapping the loops
    // must keep that order or the rounding may change.
    for (size_t k = 0; k < bins; ++k) {
        const float p = power[k];
        const float* row = fb_t + k * M;
        for (size_t m = 0; m < M; ++m) e[m] = std::fma(row[m], p, e[m]);
    }
}

void bands_plain(const float* spectrum, const float* fb_t, size_t bins, size_t M, float* power, float* e) {
    bands_body(spectrum, fb_t, bins, M, power, e);
}

#if ORVEL_FMA_CLONES
ORVEL_TARGET_FMA void bands_fma(const float* spectrum, const float* fb_t, size_t bins, size_t M, float* power,
                                float* e) {
    bands_body(spectrum, fb_t, bins, M, power, e);
}
#endif

void bands(const float* spectrum, const float* fb_t, size_t bins, size_t M, float* power, float* e) {
#if ORVEL_FMA_CLONES
    // Both paths share one body, and std::fma rounds once in either, so the choice is about speed
    // and not about values.
    if (simd::cpu_has_fma()) return bands_fma(spectrum, fb_t, bins, M, power, e);
#endif
    bands_plain(spectrum, fb_t, bins, M, power, e);
}

} // namespace

// Builds its tables on each call, which suits a single transform; compute() calls the kernel
// directly with the tables kept by init().
void mixed_radix_fft(float* io, int n, float* out) {
    if (io == nullptr || out == nullptr || n < 1) return;
    std::vector<float> c, s;
    twiddles(n, c, s);
    mixed_radix_fft_f32(io, n, c.data(), s.data(), n, out);
}

void GigaamMelFrontend::init(const GigaamHParams& hp, const GigaamWeights& w) {
    // A real signal's spectrum is mirrored, so n_fft / 2 + 1 bins carry all of it: 320 points give
    // 161 bins.
    n_bins = hp.n_fft / 2 + 1;
    n_mels = hp.num_mels;
    n_fft = hp.n_fft;
    win_length = hp.win_length;
    hop_length = hp.hop_length;
    // Negative sizes are raised to 0 before the cast, since a negative int would become a huge
    // size_t.
    window.assign(static_cast<size_t>(std::max(win_length, 0)), 0.0f);
    copy_table(w.window, window);
    filterbank.assign(static_cast<size_t>(std::max(n_bins, 0)) * static_cast<size_t>(std::max(n_mels, 0)), 0.0f);
    copy_table(w.mel_filterbank, filterbank);
    const size_t bins = static_cast<size_t>(std::max(n_bins, 0)), M = static_cast<size_t>(std::max(n_mels, 0));
    filterbank_t_.assign(bins * M, 0.0f);
    // With 161 bins and 64 bands, the weight of band 2 at bin 5 moves from index 2 * 161 + 5 = 327
    // to 5 * 64 + 2 = 322.
    for (size_t m = 0; m < M; ++m)
        for (size_t k = 0; k < bins; ++k) filterbank_t_[k * M + m] = filterbank[m * bins + k];
    if (n_fft >= 1) twiddles(n_fft, cos_table_, sin_table_);
}

int GigaamMelFrontend::n_frames_for(int64_t n) const {
    const int32_t count = static_cast<int32_t>(n);
    if (count < win_length || hop_length < 1) return 0;
    // The check above keeps the difference from going negative and the divisor from being 0. With
    // a window of 320 and a hop of 160, 16000 samples give 15680 / 160 + 1 = 99 frames; samples
    // left over after the last full window are not used.
    const uint64_t frames = static_cast<uint64_t>(count - win_length) / static_cast<uint64_t>(hop_length) + 1;
    return frames > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? 0 : static_cast<int>(frames);
}

orvel_status GigaamMelFrontend::compute(const float* pcm, int64_t n, std::vector<float>& out, int& n_frames,
                                        int32_t n_threads) const {
    if (pcm == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // A front-end that init() has not configured from a checked model.
    if (n_fft < 1 || win_length < 1 || win_length > n_fft || hop_length < 1 || n_mels < 1 ||
        cos_table_.size() != static_cast<size_t>(n_fft) ||
        filterbank_t_.size() != static_cast<size_t>(n_bins) * static_cast<size_t>(n_mels))
        return ORVEL_STATUS_INVALID_ARGUMENT;
    const int T = n_frames_for(n);
    if (T < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    n_frames = T;

    const size_t N = static_cast<size_t>(n_fft), W = static_cast<size_t>(win_length);
    const size_t bins = static_cast<size_t>(n_bins), M = static_cast<size_t>(n_mels);
    const size_t nT = static_cast<size_t>(T);
    // Sized before the threads start and not resized after that. Frame t writes only the elements
    // m * nT + t, so the threads need no lock.
    out.assign(M * nT, 0.0f);
    const float lo = 1e-9f, hi = 1e9f;
    // Frames in chunks of kChunk, each chunk on one thread with its own
    // scratch: every frame runs the same kernel whichever thread takes it, so
    // the thread count never changes a value. A thread is started only for
    // a few chunks of work (a frame is microseconds).
    constexpr int32_t kChunk = 64;
    // Rounded up, so 99 frames make 2 chunks and run on one worker, while 1000 frames make 16
    // chunks and allow at most 8.
    const int32_t chunks = (T + kChunk - 1) / kChunk;
    const int32_t workers = std::max(1, std::min(default_n_threads(n_threads), chunks / 2));
    // No chunk fails; an exception (memory) reaches the caller as before.
    parallel_for_all(chunks, workers, [&](int32_t c) {
        std::vector<float> frame(2 * N), spectrum(8 * N), power(bins), energy(M);
        // The last chunk stops at the real frame count: with 99 frames, chunk 1 covers frames 64
        // to 98.
        const size_t t1 = std::min(nT, static_cast<size_t>(c + 1) * kChunk);
        for (size_t t = static_cast<size_t>(c) * kChunk; t < t1; ++t) {
            const float* x = pcm + t * static_cast<size_t>(hop_length);
            // The buffer is reused from frame to frame, so the part past the window has to be
            // zeroed again each time. The second N floats are the transform's scratch and need no
            // reset.
            std::fill(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(N), 0.0f);
            for (size_t j = 0; j < W; ++j) frame[j] = x[j] * window[j];
            mixed_radix_fft_f32(frame.data(), n_fft, cos_table_.data(), sin_table_.data(), n_fft, spectrum.data());
            bands(spectrum.data(), filterbank_t_.data(), bins, M, power.data(), energy.data());
            // The lower clamp comes before the logarithm, so digital silence gives ln 1e-9, about
            // -20.72, and not minus infinity.
            for (size_t m = 0; m < M; ++m) out[m * nT + t] = std::log(std::min(std::max(energy[m], lo), hi));
        }
        return true;
    });
    return ORVEL_STATUS_OK;
}

} // namespace orvel::gigaam
