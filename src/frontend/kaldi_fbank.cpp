/*
 * Computes log mel filterbank features from raw samples, optionally shifted and scaled per
 * dimension. The constructor checks the parameters and builds the window, the triangular
 * filterbank and each band's non-zero span; compute is const and reads them without changing them.
 * It cuts the input into overlapping frames, transforms these in parallel into one row of log
 * energies each, and then stacks neighbouring rows into the output. Both validate and the
 * constructor rely on the same parameter check, the first logging a problem and the second
 * throwing it.
 */
#include "frontend/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "layers/threads.h"

namespace orvel {

namespace {

constexpr double kPi = 3.14159265358979323846264338327950288;
// A power of two itself, so the FFT length, which doubles until it reaches the frame length, also
// stops at 65536.
constexpr int32_t kMaxFrameLength = 1 << 16;
constexpr int32_t kMaxShift = 1 << 24;
constexpr int32_t kMaxMels = 4096;
constexpr int32_t kMaxSampleRate = 1 << 22;
constexpr int32_t kMaxLfr = 1024;
// The band edges start at 20 Hz, so the Nyquist frequency must lie above it.
constexpr int32_t kMinSampleRate = 41;
// Frames per work item of the transform: a thread is started only for
// whole items, tens of microseconds of work each, so short input stays on
// the calling thread.
constexpr int32_t kFramesPerItem = 64;

std::string range_problem(const char* field, long long v, long long lo, long long hi) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s = %lld is out of range [%lld, %lld]", field, v, lo, hi);
    return buf;
}

// Returns the first problem found, or an empty string when the parameters are usable. The
// constructor and compute divide, allocate and index by these values without testing most of them
// again.
std::string params_problem(const KaldiFbankParams& p) {
    if (p.n_mels < 1 || p.n_mels > kMaxMels) return range_problem("n_mels", p.n_mels, 1, kMaxMels);
    if (p.sample_rate < kMinSampleRate || p.sample_rate > kMaxSampleRate)
        return range_problem("sample_rate", p.sample_rate, kMinSampleRate, kMaxSampleRate);
    // Bounded before the FFT length doubles up to it.
    if (p.frame_length < 1 || p.frame_length > kMaxFrameLength)
        return range_problem("frame_length", p.frame_length, 1, kMaxFrameLength);
    if (p.frame_shift < 1 || p.frame_shift > kMaxShift)
        return range_problem("frame_shift", p.frame_shift, 1, kMaxShift);
    if (p.lfr_m < 1 || p.lfr_m > kMaxLfr) return range_problem("lfr_m", p.lfr_m, 1, kMaxLfr);
    if (p.lfr_n < 1 || p.lfr_n > kMaxLfr) return range_problem("lfr_n", p.lfr_n, 1, kMaxLfr);
    char buf[200];
    const long long want = static_cast<long long>(p.n_mels) * p.lfr_m;
    if (p.feat_dim != want) {
        std::snprintf(buf, sizeof buf, "feat_dim = %d does not equal n_mels x lfr_m = %d x %d", p.feat_dim, p.n_mels,
                      p.lfr_m);
        return buf;
    }
    // compute indexes both vectors up to feat_dim, so their sizes must match it exactly. When the
    // step is switched off they are not looked at and may be empty.
    if (p.apply_cmvn) {
        const std::pair<const char*, size_t> vecs[] = {{"cmvn_shift", p.cmvn_shift.size()},
                                                       {"cmvn_scale", p.cmvn_scale.size()}};
        for (const auto& [name, size] : vecs)
            if (size != static_cast<size_t>(p.feat_dim)) {
                std::snprintf(buf, sizeof buf, "%s holds %zu values, expected feat_dim = %d", name, size, p.feat_dim);
                return buf;
            }
    }
    return {};
}

// Hertz to mel; the edge loop in the constructor applies the inverse, 700 (exp(m / 1127) - 1).
// 1000 Hz maps to about 1000.
double mel_scale(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

} // namespace

orvel_status KaldiFbankFrontend::validate(const KaldiFbankParams& p, const char* tag) {
    const std::string problem = params_problem(p);
    if (problem.empty()) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s", tag, problem.c_str());
    return ORVEL_STATUS_GGUF_LOAD_ERROR;
}

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams p) : params(std::move(p)) {
    // Checks the member, because p has already been moved from.
    const std::string problem = params_problem(params);
    if (!problem.empty()) throw std::invalid_argument("fbank front-end: " + problem);

    // The smallest power of two that holds a frame: 400 gives 512 and 257 bins, and a frame length
    // of 1 gives 1 and a single bin.
    fft_size = 1;
    while (fft_size < params.frame_length) fft_size *= 2;
    const int32_t n_bins = fft_size / 2 + 1;
    const size_t nb = static_cast<size_t>(n_bins);
    const size_t nm = static_cast<size_t>(params.n_mels);

    const double mel_lo = 31.748578341466644; // mel(20 Hz)
    const double mel_hi = mel_scale(static_cast<double>(static_cast<float>(params.sample_rate) / 2.0f));
    // n_mels triangles share n_mels + 2 edges, which leaves n_mels + 1 equal steps in mel: 80
    // bands have 82 edges and 81 steps.
    const double step = (mel_hi - mel_lo) / static_cast<double>(params.n_mels + 1);
    std::vector<double> edge(nm + 2);
    for (size_t j = 0; j < nm + 2; ++j)
        edge[j] = 700.0 * (std::exp((mel_lo + static_cast<double>(j) * step) / 1127.0) - 1.0);

    // Triangles linear in hertz between mel-spaced edges.
    filterbank.assign(nm * nb, 0.0f);
    for (size_t b = 0; b < nm; ++b) {
        const double L = edge[b], C = edge[b + 1], R = edge[b + 2];
        for (size_t k = 0; k < nb; ++k) {
            // Bin k in hertz; at 16000 Hz and 512 points the bins lie 31.25 Hz apart. The weight
            // is 0 at L and R and 1 at C, so neighbouring triangles cross over between their
            // centres.
            const double f = static_cast<double>(k) * params.sample_rate / fft_size;
            double w = 0.0;
            if (f > L && f <= C)
                w = (f - L) / (C - L);
            else if (f > C && f < R)
                w = (R - f) / (R - C);
            filterbank[b * nb + k] = static_cast<float>(std::max(0.0, w));
        }
    }
    band_lo_.assign(nm, 0);
    band_hi_.assign(nm, 0);
    // Finds the span that compute sums over. A triangle so narrow that it falls between two bins
    // has an all-zero row: lo runs to n_bins, hi stays there, and the band's energy is 0.
    for (size_t b = 0; b < nm; ++b) {
        const float* row = filterbank.data() + b * nb;
        int32_t lo = 0, hi = n_bins;
        while (lo < hi && row[lo] == 0.0f) ++lo;
        while (hi > lo && row[hi - 1] == 0.0f) --hi;
        band_lo_[b] = lo;
        band_hi_[b] = hi;
    }

    const int32_t fl = params.frame_length;
    window.resize(static_cast<size_t>(fl));
    // A Hamming window over the frame length, not the FFT length. A single sample gets weight 1,
    // since fl - 1 would divide by zero.
    for (int32_t k = 0; k < fl; ++k)
        window[static_cast<size_t>(k)] =
            fl == 1 ? 1.0f : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * kPi * k / (fl - 1)));
}

// Returns the number of output rows and fills out with feat_dim values for each. Null input or
// input shorter than one frame clears out and returns 0.
int32_t KaldiFbankFrontend::compute(const float* samples, uint64_t n, std::vector<float>& out,
                                    int32_t n_threads) const {
    const int32_t fl = params.frame_length;
    if (samples == nullptr || n < static_cast<uint64_t>(fl)) {
        out.clear();
        return 0;
    }
    // Counts whole frames only, so leftover samples at the end are dropped. With n = 16000, length
    // 400 and shift 160, 15600 / 160 gives q = 97 and T = 98.
    const uint64_t q = params.frame_shift > 0 ? (n - static_cast<uint64_t>(fl)) / static_cast<uint64_t>(params.frame_shift) : 0;
    // Leaves room for the + 1 below, so that T still fits in int32_t.
    if (q > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) - 1) {
        out.clear();
        return 0;
    }
    const int32_t T = static_cast<int32_t>(q) + 1;
    const int32_t nm = params.n_mels;
    const int32_t N = fft_size;
    const int32_t n_bins = N / 2 + 1;

    // Bit-reversal permutation and, per span, the twiddles as the butterflies
    // generate them: repeated multiplication by e^(-2 pi i / span) from 1.
    std::vector<int32_t> rev(static_cast<size_t>(N), 0);
    // Adds 1 to j from the top bit down, carrying towards lower bits, which counts in bit-reversed
    // order: for N = 8, i = 1, 2, 3 gives 4, 2, 6.
    for (int32_t i = 1, j = 0; i < N; ++i) {
        int32_t bit = N >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        rev[static_cast<size_t>(i)] = j;
    }
    // The spans need 1 + 2 + ... + N / 2 = N - 1 twiddles in all, and a span's entries start at
    // span / 2 - 1: for N = 8, at 0, 1 and 3.
    std::vector<double> tw_re(static_cast<size_t>(N > 1 ? N - 1 : 0));
    std::vector<double> tw_im(tw_re.size());
    for (int32_t span = 2; span <= N; span *= 2) {
        const double a = -2.0 * kPi / span;
        const double wr = std::cos(a), wi = std::sin(a);
        double cr = 1.0, ci = 0.0;
        for (int32_t j = 0; j < span / 2; ++j) {
            tw_re[static_cast<size_t>(span / 2 - 1 + j)] = cr;
            tw_im[static_cast<size_t>(span / 2 - 1 + j)] = ci;
            // Kept in a temporary because the next line still needs the old cr.
            const double nr = cr * wr - ci * wi;
            ci = cr * wi + ci * wr;
            cr = nr;
        }
    }

    std::vector<float> feats(static_cast<size_t>(T) * static_cast<size_t>(nm));
    const float scale = params.upscale_samples ? 32768.0f : 1.0f;
    // Frames [t0, t1): each item has its own scratch and writes only its rows.
    auto transform = [&](int32_t t0, int32_t t1) {
        std::vector<float> x(static_cast<size_t>(fl));
        std::vector<double> re(static_cast<size_t>(N)), im(static_cast<size_t>(N));
        std::vector<float> power(static_cast<size_t>(n_bins));
        for (int32_t t = t0; t < t1; ++t) {
            const float* s = samples + static_cast<size_t>(t) * static_cast<size_t>(params.frame_shift);
            double sum = 0.0;
            for (int32_t k = 0; k < fl; ++k) {
                x[static_cast<size_t>(k)] = params.upscale_samples ? s[k] * scale : s[k];
                sum += x[static_cast<size_t>(k)];
            }
            const float mean = static_cast<float>(sum / fl);
            for (float& v : x) v -= mean;
            // Runs from the end so that x[k - 1] still holds its unfiltered value. The first
            // sample is scaled afterwards, by 1 - 0.97 in float, as if it were its own
            // predecessor; x[1] needs it unscaled.
            for (int32_t k = fl - 1; k >= 1; --k)
                x[static_cast<size_t>(k)] = std::fma(-0.97f, x[static_cast<size_t>(k - 1)], x[static_cast<size_t>(k)]);
            x[0] *= 0.029999971f;

            // The buffers still hold the previous frame's spectrum. The zeros also pad the frame:
            // with 400 samples and N = 512, 112 inputs stay 0.
            std::fill(re.begin(), re.end(), 0.0);
            std::fill(im.begin(), im.end(), 0.0);
            for (int32_t k = 0; k < fl; ++k)
                re[static_cast<size_t>(rev[static_cast<size_t>(k)])] =
                    x[static_cast<size_t>(k)] * window[static_cast<size_t>(k)];
            for (int32_t span = 2; span <= N; span *= 2) {
                const int32_t half = span / 2;
                const double* wr = tw_re.data() + (half - 1);
                const double* wi = tw_im.data() + (half - 1);
                for (int32_t base = 0; base < N; base += span)
                    for (int32_t j = 0; j < half; ++j) {
                        const size_t a = static_cast<size_t>(base + j), b = a + static_cast<size_t>(half);
                        const double tr = re[b] * wr[j] - im[b] * wi[j];
                        const double ti = re[b] * wi[j] + im[b] * wr[j];
                        // b is written first, while re[a] and im[a] still hold their old values;
                        // only then is a updated in place.
                        re[b] = re[a] - tr;
                        im[b] = im[a] - ti;
                        re[a] += tr;
                        im[a] += ti;
                    }
            }
            for (int32_t k = 0; k < n_bins; ++k) {
                const size_t i = static_cast<size_t>(k);
                power[i] = static_cast<float>(re[i] * re[i] + im[i] * im[i]);
            }
            float* row = feats.data() + static_cast<size_t>(t) * static_cast<size_t>(nm);
            for (int32_t b = 0; b < nm; ++b) {
                const float* w = filterbank.data() + static_cast<size_t>(b) * static_cast<size_t>(n_bins);
                float e = 0.0f;
                for (int32_t k = band_lo_[static_cast<size_t>(b)]; k < band_hi_[static_cast<size_t>(b)]; ++k)
                    e += w[k] * power[static_cast<size_t>(k)];
                // The floor is 2^-23, so silence or an empty band gives about -15.94 instead of
                // -inf.
                row[b] = std::log(std::max(e, 1.1920929e-7f));
            }
        }
    };
    // Rounds up, so 98 frames make two items of 64 and 34. The thread count is capped at the
    // number of items, and a non-positive n_threads takes the default.
    const int32_t items = (T + kFramesPerItem - 1) / kFramesPerItem;
    const int32_t threads = std::min(items, n_threads > 0 ? n_threads : default_n_threads(8));
    if (threads <= 1) {
        transform(0, T);
    } else {
        parallel_for_all(items, threads, [&](int32_t i) {
            transform(i * kFramesPerItem, std::min(T, (i + 1) * kFramesPerItem));
            return true;
        });
    }

    const int32_t lfr_m = params.lfr_m, lfr_n = params.lfr_n, dim = params.feat_dim;
    // One output row per lfr_n frames, rounded up: T = 98 and lfr_n = 6 give 17 rows.
    const int32_t U = (T + lfr_n - 1) / lfr_n;
    out.assign(static_cast<size_t>(U) * static_cast<size_t>(dim), 0.0f);
    const int32_t h = (lfr_m - 1) / 2;
    for (int32_t f = 0; f < U; ++f) {
        float* dst = out.data() + static_cast<size_t>(f) * static_cast<size_t>(dim);
        for (int32_t i = 0; i < lfr_m; ++i) {
            // Centres the stack on frame f * lfr_n and repeats the first or last frame past the
            // ends. With lfr_m = 7, row 0 takes frames 0, 0, 0, 0, 1, 2, 3.
            const int64_t src = std::clamp<int64_t>(static_cast<int64_t>(f) * lfr_n + i - h, 0, T - 1);
            std::copy_n(feats.data() + static_cast<size_t>(src) * static_cast<size_t>(nm), nm,
                        dst + static_cast<size_t>(i) * static_cast<size_t>(nm));
        }
        // The shift is added before scaling, so a mean to be removed has to be stored negated.
        if (params.apply_cmvn)
            for (int32_t d = 0; d < dim; ++d)
                dst[d] = (dst[d] + params.cmvn_shift[static_cast<size_t>(d)]) * params.cmvn_scale[static_cast<size_t>(d)];
    }
    return U;
}

} // namespace orvel
