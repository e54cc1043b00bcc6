#include "frontend/mel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "frontend/simd.h"
#include "frontend/spectral.h"
#include "layers/threads.h"

namespace orvel {

namespace {

constexpr double kPi = 3.14159265358979323846264338327950288;
// Limits of what a model file may ask for: far above every real front-end,
// low enough that the tables they size stay small.
constexpr int32_t kMaxFft = 1 << 16;
constexpr int32_t kMaxMels = 4096;
constexpr int32_t kMaxSampleRate = 1 << 22;
constexpr int32_t kMaxHop = 1 << 24;
// The table path's odd-length leaf transform is precomputed as a matrix up
// to this length; longer ones (rare: n_fft with a large odd factor) index
// the tables directly.
constexpr int32_t kMaxLeafMatrix = 255;
constexpr int32_t kLeafBlock = 32;

bool is_pow2(int32_t n) { return n >= 1 && (n & (n - 1)) == 0; }

std::string range_problem(const char* field, long long v, long long lo, long long hi) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s = %lld is out of range [%lld, %lld]", field, v, lo, hi);
    return buf;
}

// Empty when cfg is usable; else the message naming the bad value.
std::string config_problem(const MelConfig& c) {
    if (c.n_fft < 1 || c.n_fft > kMaxFft) return range_problem("n_fft", c.n_fft, 1, kMaxFft);
    if (c.win_length < 1 || c.win_length > c.n_fft) return range_problem("win_length", c.win_length, 1, c.n_fft);
    if (c.hop_length < 1 || c.hop_length > kMaxHop) return range_problem("hop_length", c.hop_length, 1, kMaxHop);
    if (c.n_mels < 1 || c.n_mels > kMaxMels) return range_problem("n_mels", c.n_mels, 1, kMaxMels);
    if (c.sample_rate < 1 || c.sample_rate > kMaxSampleRate)
        return range_problem("sample_rate", c.sample_rate, 1, kMaxSampleRate);
    if (!std::isfinite(c.pre_emphasis)) return "pre_emphasis is not finite";
    char buf[200];
    const size_t n_bins = static_cast<size_t>(c.n_fft / 2 + 1);
    if (!c.filterbank_override.empty()) {
        const size_t want = static_cast<size_t>(c.n_mels) * n_bins;
        if (c.filterbank_override.size() != want) {
            std::snprintf(buf, sizeof buf, "filterbank_override holds %zu values, expected n_mels x n_bins = %d x %zu",
                          c.filterbank_override.size(), c.n_mels, n_bins);
            return buf;
        }
    } else if (!(std::isfinite(c.f_min) && std::isfinite(c.f_max) && c.f_min >= 0.0f && c.f_min < c.f_max)) {
        std::snprintf(buf, sizeof buf, "band f_min = %g, f_max = %g is not 0 <= f_min < f_max", c.f_min, c.f_max);
        return buf;
    }
    return {};
}

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
double hz_to_mel(double f) {
    if (static_cast<float>(f) < 1000.0f) return f / 66.66666666666667;
    return 14.999999999999998 + std::log(f / 1000.0) / 0.06875177742094912;
}

double mel_to_hz(double m) {
    if (m < 14.999999999999998) return m * 66.66666666666667;
    return 1000.0 * std::exp((m - 14.999999999999998) * 0.06875177742094912);
}

// ---- the table path's FFT --------------------------------------------------

struct FftTables {
    const float* cos_table;
    const float* sin_table;
    int32_t table_len;
    // Odd leaf of length leaf_n as matrices [j][k] of the same table values
    // the direct DFT would look up; null when not precomputed.
    int32_t leaf_n;
    int32_t leaf_stride; // row length of the leaf matrices, a whole number of blocks
    const float* leaf_cos;
    const float* leaf_sin;
};

using FftFn = void (*)(const FftTables&, float*, int32_t, float*);

// One level of the decimation-in-time transform. Rec is the function this
// level recurses into, so that each compiled copy stays within itself.
template <FftFn Rec>
ORVEL_ALWAYS_INLINE void fft_level(const FftTables& t, float* x, int32_t n, float* out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    const int32_t L = t.table_len;
    if (n & 1) {
        if (n == t.leaf_n && t.leaf_cos != nullptr) {
            // Same sums as below, one k per lane: every X[k] still adds its
            // terms in increasing j with one fused multiply-add each. Rows
            // are padded to whole blocks, so a block's accumulators stay in
            // registers across the j loop.
            const int32_t stride = t.leaf_stride;
            for (int32_t k0 = 0; k0 < n; k0 += kLeafBlock) {
                float re[kLeafBlock] = {};
                float im[kLeafBlock] = {};
                for (int32_t j = 0; j < n; ++j) {
                    const float xj = x[j];
                    const float nxj = -xj;
                    const float* c = t.leaf_cos + static_cast<size_t>(j) * stride + k0;
                    const float* s = t.leaf_sin + static_cast<size_t>(j) * stride + k0;
                    for (int32_t b = 0; b < kLeafBlock; ++b) {
                        re[b] = std::fma(xj, c[b], re[b]);
                        im[b] = std::fma(nxj, s[b], im[b]);
                    }
                }
                const int32_t kn = std::min(kLeafBlock, n - k0);
                for (int32_t b = 0; b < kn; ++b) {
                    out[2 * (k0 + b)] = re[b];
                    out[2 * (k0 + b) + 1] = im[b];
                }
            }
            return;
        }
        const int64_t s = L / n;
        for (int32_t k = 0; k < n; ++k) {
            const int64_t step = (static_cast<int64_t>(k) * s) % L;
            int64_t idx = 0;
            float re = 0.0f;
            float im = 0.0f;
            for (int32_t j = 0; j < n; ++j) {
                re = std::fma(x[j], t.cos_table[idx], re);
                im = std::fma(-x[j], t.sin_table[idx], im);
                idx += step;
                if (idx >= L) idx -= L;
            }
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
        return;
    }
    const int32_t half = n / 2;
    float* scratch = x + n;
    for (int32_t i = 0; i < half; ++i) scratch[i] = x[2 * i];
    Rec(t, scratch, half, out + 2 * n);
    for (int32_t i = 0; i < half; ++i) scratch[i] = x[2 * i + 1];
    Rec(t, scratch, half, out + 3 * n);
    const float* E = out + 2 * n;
    const float* O = out + 3 * n;
    const int32_t s = L / n;
    for (int32_t k = 0; k < half; ++k) {
        const float c = t.cos_table[k * s];
        const float sn = t.sin_table[k * s];
        const float or_ = O[2 * k];
        const float oi = O[2 * k + 1];
        // W * O with W = c - i sn.
        const float wr = c * or_ + sn * oi;
        const float wi = c * oi - sn * or_;
        const float er = E[2 * k];
        const float ei = E[2 * k + 1];
        out[2 * k] = er + wr;
        out[2 * k + 1] = ei + wi;
        out[2 * (k + half)] = er - wr;
        out[2 * (k + half) + 1] = ei - wi;
    }
}

void fft_plain(const FftTables& t, float* x, int32_t n, float* out) { fft_level<fft_plain>(t, x, n, out); }

#if ORVEL_FMA_CLONES
ORVEL_TARGET_FMA void fft_fma(const FftTables& t, float* x, int32_t n, float* out) {
    fft_level<fft_fma>(t, x, n, out);
}
#endif

// ---- per-frame work of the two paths ----------------------------------------

struct TableJob {
    const float* padded;
    const float* window;
    const float* filterbank;
    const int32_t* band_lo;
    const int32_t* band_hi;
    FftTables tables;
    int32_t n_fft, n_bins, n_mels, hop, n_frames;
    bool log10_rule;
    float* mel; // [n_mels][ld], frame t in column t
    size_t ld;
};

// Frames first, first + step, ... of the table path, into columns of mel.
ORVEL_ALWAYS_INLINE void table_frames_body(const TableJob& j, int32_t first, int32_t step, float* in, float* fft_out,
                                           float* power, FftFn fft) {
    for (int32_t t = first; t < j.n_frames; t += step) {
        const float* frame = j.padded + static_cast<size_t>(t) * j.hop;
        for (int32_t i = 0; i < j.n_fft; ++i) in[i] = frame[i] * j.window[i];
        fft(j.tables, in, j.n_fft, fft_out);
        for (int32_t k = 0; k < j.n_bins; ++k) {
            const float re = fft_out[2 * k];
            const float im = fft_out[2 * k + 1];
            power[k] = std::fma(re, re, im * im);
        }
        for (int32_t m = 0; m < j.n_mels; ++m) {
            const float* w = j.filterbank + static_cast<size_t>(m) * j.n_bins;
            double acc = 0.0;
            for (int32_t k = j.band_lo[m]; k < j.band_hi[m]; ++k)
                acc += static_cast<double>(w[k]) * static_cast<double>(power[k]);
            const double v = j.log10_rule ? std::log10(std::max(acc, 1e-10)) : std::log(acc + 5.9604644775390625e-8);
            j.mel[static_cast<size_t>(m) * j.ld + static_cast<size_t>(t)] = static_cast<float>(v);
        }
    }
}

void table_frames_plain(const TableJob& j, int32_t first, int32_t step, float* in, float* out, float* power) {
    table_frames_body(j, first, step, in, out, power, fft_plain);
}

#if ORVEL_FMA_CLONES
ORVEL_TARGET_FMA void table_frames_fma(const TableJob& j, int32_t first, int32_t step, float* in, float* out,
                                       float* power) {
    table_frames_body(j, first, step, in, out, power, fft_fma);
}
#endif

// Pre-emphasis of samples [i0, i1) of x into dst[0, i1 - i0): y[0] = x[0],
// y[i] = x[i] - a * x[i-1] as one fused multiply-add, in T's precision. Each
// value is that one exactly rounded operation, so any range of it equals
// the same stretch of the whole signal's.
template <typename T>
ORVEL_ALWAYS_INLINE void pre_emphasis_body(const float* x, uint64_t i0, uint64_t i1, float a, T* dst) {
    if (a == 0.0f) {
        for (uint64_t i = i0; i < i1; ++i) dst[i - i0] = static_cast<T>(x[i]);
        return;
    }
    const T na = -static_cast<T>(a);
    uint64_t i = i0;
    if (i == 0 && i < i1) {
        dst[0] = static_cast<T>(x[0]);
        ++i;
    }
    for (; i < i1; ++i) dst[i - i0] = std::fma(na, static_cast<T>(x[i - 1]), static_cast<T>(x[i]));
}

template <typename T>
void pre_emphasis_plain(const float* x, uint64_t i0, uint64_t i1, float a, T* dst) {
    pre_emphasis_body(x, i0, i1, a, dst);
}

#if ORVEL_FMA_CLONES
template <typename T>
ORVEL_TARGET_FMA void pre_emphasis_fma(const float* x, uint64_t i0, uint64_t i1, float a, T* dst) {
    pre_emphasis_body(x, i0, i1, a, dst);
}
#endif

template <typename T>
void pre_emphasis(const float* x, uint64_t i0, uint64_t i1, float a, T* dst) {
#if ORVEL_FMA_CLONES
    if (simd::cpu_has_fma()) return pre_emphasis_fma(x, i0, i1, a, dst);
#endif
    pre_emphasis_plain(x, i0, i1, a, dst);
}

enum class Pad { None, Constant, Reflect };

// Positions [p0, p0 + len) of the pre-emphasised signal with its padding,
// in T's precision; positions past the padding proper are 0. Reflect
// padding mirrors without repeating the edge sample: y[h] ... y[1] before
// the signal, y[n-2] ... y[n-1-h] after it.
template <typename T>
void build_padded(const float* pcm, uint64_t n, float a, Pad pad, int32_t h, size_t p0, size_t len,
                  std::unique_ptr<T[]>& buf) {
    // Every position is written once below: no fill of the whole buffer first.
    buf.reset(new T[len]);
    T* d = buf.get();
    const size_t off = pad == Pad::None ? 0 : static_cast<size_t>(h);
    const size_t p1 = p0 + len;
    const size_t sig_end = off + static_cast<size_t>(n);
    const size_t mirror_end = pad == Pad::Reflect ? sig_end + static_cast<size_t>(h) : sig_end;
    auto y_at = [&](size_t i) {
        T v;
        pre_emphasis(pcm, i, i + 1, a, &v);
        return v;
    };
    size_t p = p0;
    for (; p < p1 && p < off; ++p) d[p - p0] = pad == Pad::Reflect ? y_at(off - p) : T(0);
    if (p < p1 && p < sig_end) {
        const size_t e = std::min(p1, sig_end);
        pre_emphasis(pcm, p - off, e - off, a, d + (p - p0));
        p = e;
    }
    for (; p < p1 && p < mirror_end; ++p) d[p - p0] = y_at(static_cast<size_t>(n) - 2 - (p - sig_end));
    if (p < p1) std::fill(d + (p - p0), d + len, T(0));
}

// Starts worker w = 1 ... T-1 on threads and runs worker 0 here. A thread
// that cannot be started, or a worker that throws, surfaces as the first
// exception once every started thread has been joined.
template <typename Fn>
void run_workers(int32_t T, Fn&& fn) {
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(T));
    auto guarded = [&](int32_t w) {
        try {
            fn(w);
        } catch (...) {
            errors[static_cast<size_t>(w)] = std::current_exception();
        }
    };
    std::exception_ptr start_error;
    try {
        threads.reserve(static_cast<size_t>(T > 0 ? T - 1 : 0));
        for (int32_t w = 1; w < T; ++w) threads.emplace_back(guarded, w);
    } catch (...) {
        start_error = std::current_exception();
    }
    if (!start_error) guarded(0);
    for (auto& t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// Workers over groups of V frames for a lane kernel: worker w takes its
// frames w, w + T, w + 2T, ... V at a time, one per lane, and scatters the
// kernel's [n_mels][V] block into the mel columns (rows ld apart). Unused
// lanes of a last group get no frame.
template <int32_t V, typename S, typename Kernel>
void run_lane_workers(int32_t T, int32_t F, size_t scratch_n, size_t nm, const S* padded, uint64_t hop, float* mel,
                      size_t ld, Kernel&& kernel) {
    const std::unique_ptr<S[]> scratch(new S[scratch_n * static_cast<size_t>(T)]);
    const std::unique_ptr<float[]> blocks(new float[nm * V * static_cast<size_t>(T)]);
    run_workers(T, [&](int32_t w) {
        S* s = scratch.get() + static_cast<size_t>(w) * scratch_n;
        float* block = blocks.get() + static_cast<size_t>(w) * nm * V;
        const int64_t step = static_cast<int64_t>(T) * V;
        for (int64_t t0 = w; t0 < F; t0 += step) {
            const S* frames[V];
            int64_t t[V];
            for (int32_t l = 0; l < V; ++l) {
                t[l] = t0 + static_cast<int64_t>(l) * T;
                frames[l] = t[l] < F ? padded + static_cast<size_t>(t[l]) * hop : nullptr;
            }
            kernel(frames, s, block);
            int32_t used = 0;
            while (used < V && t[used] < F) ++used;
            for (size_t m = 0; m < nm; ++m) {
                float* row = mel + m * ld;
                const float* b = block + m * V;
                if (T == 1 && used == V) {
                    std::copy(b, b + V, row + t0); // consecutive frames
                } else {
                    for (int32_t l = 0; l < used; ++l) row[t[l]] = b[l];
                }
            }
        }
    });
}

// Sums of a row in double over four interleaved partial sums, always
// combined in the same order: the value depends on the row alone, and the
// adds no longer wait on each other. squares: sum of (x - centre)^2.
double row_sum(const float* x, size_t n, double centre, bool squares) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    size_t t = 0;
    for (; t + 4 <= n; t += 4)
        for (size_t q = 0; q < 4; ++q) {
            const double d = static_cast<double>(x[t + q]) - centre;
            s[q] += squares ? d * d : d;
        }
    for (; t < n; ++t) {
        const double d = static_cast<double>(x[t]) - centre;
        s[t & 3] += squares ? d * d : d;
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Largest value of a row (NaN ignored, as std::max(M, x) ignores it), from
// minus infinity.
double row_max(const float* x, size_t n) {
    float m[4] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    size_t t = 0;
    for (; t + 4 <= n; t += 4)
        for (size_t q = 0; q < 4; ++q) m[q] = std::max(m[q], x[t + q]);
    for (; t < n; ++t) m[t & 3] = std::max(m[t & 3], x[t]);
    return static_cast<double>(std::max(std::max(m[0], m[1]), std::max(m[2], m[3])));
}

} // namespace

void mixed_radix_fft_f32(float* x, int32_t n, const float* cos_table, const float* sin_table, int32_t table_len,
                         float* out) {
    const FftTables t{cos_table, sin_table, table_len, 0, 0, nullptr, nullptr};
#if ORVEL_FMA_CLONES
    if (simd::cpu_has_fma()) return fft_fma(t, x, n, out);
#endif
    fft_plain(t, x, n, out);
}

orvel_status MelFrontend::validate(const MelConfig& cfg, const char* tag) {
    const std::string problem = config_problem(cfg);
    if (problem.empty()) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s", tag, problem.c_str());
    return ORVEL_STATUS_GGUF_LOAD_ERROR;
}

MelFrontend::MelFrontend(const MelConfig& cfg) : config(cfg) {
    const std::string problem = config_problem(cfg);
    if (!problem.empty()) throw std::invalid_argument("mel front-end: " + problem);

    const int32_t n_fft = config.n_fft;
    const int32_t W = config.win_length;
    n_bins = n_fft / 2 + 1;
    const bool pad_none = config.pad_mode == "none";

    window.assign(static_cast<size_t>(n_fft), 0.0);
    const size_t centre = static_cast<size_t>((n_fft - W) / 2);
    if (config.window_override.empty()) {
        const bool periodic = config.window == "hann_periodic";
        const double D = periodic ? W : W - 1;
        for (int32_t i = 0; i < W; ++i)
            // A symmetric window of one sample is the single value 1.
            window[centre + static_cast<size_t>(i)] = D > 0 ? 0.5 - 0.5 * std::cos(2.0 * kPi * i / D) : 1.0;
    } else {
        const size_t off = pad_none ? 0 : centre;
        const size_t count = std::min(static_cast<size_t>(W), config.window_override.size());
        for (size_t i = 0; i < count; ++i) window[off + i] = static_cast<double>(config.window_override[i]);
    }

    const size_t nb = static_cast<size_t>(n_bins);
    const size_t nm = static_cast<size_t>(config.n_mels);
    if (!config.filterbank_override.empty()) {
        filterbank = config.filterbank_override;
    } else {
        filterbank.assign(nm * nb, 0.0f);
        std::vector<double> freq(nb);
        for (size_t k = 0; k < nb; ++k)
            freq[k] = static_cast<double>(config.sample_rate) * static_cast<double>(k) / n_fft;
        const double m_lo = hz_to_mel(config.f_min);
        const double m_hi = hz_to_mel(config.f_max);
        std::vector<double> f(nm + 2);
        for (size_t i = 0; i < nm + 2; ++i)
            f[i] = mel_to_hz(m_lo + (m_hi - m_lo) * static_cast<double>(i) / static_cast<double>(nm + 1));
        for (size_t m = 0; m < nm; ++m) {
            const double d0 = f[m + 1] - f[m];
            const double d1 = f[m + 2] - f[m + 1];
            const double enorm = 2.0 / (f[m + 2] - f[m]);
            for (size_t k = 0; k < nb; ++k) {
                const double lower = (freq[k] - f[m]) / d0;
                const double upper = (f[m + 2] - freq[k]) / d1;
                filterbank[m * nb + k] = static_cast<float>(enorm * std::max(0.0, std::min(lower, upper)));
            }
        }
    }
    band_lo_.assign(nm, 0);
    band_hi_.assign(nm, 0);
    for (size_t m = 0; m < nm; ++m) {
        const float* row = filterbank.data() + m * nb;
        int32_t lo = 0;
        int32_t hi = n_bins;
        while (lo < hi && row[lo] == 0.0f) ++lo;
        while (hi > lo && row[hi - 1] == 0.0f) --hi;
        band_lo_[m] = lo;
        band_hi_[m] = hi;
    }

    if (!is_pow2(n_fft)) {
        cos_table.resize(static_cast<size_t>(n_fft));
        sin_table.resize(static_cast<size_t>(n_fft));
        for (int32_t i = 0; i < n_fft; ++i) {
            const double a = 2.0 * kPi * i / n_fft;
            cos_table[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
            sin_table[static_cast<size_t>(i)] = static_cast<float>(std::sin(a));
        }
        int32_t leaf = n_fft;
        while ((leaf & 1) == 0) leaf /= 2;
        if (leaf > 1 && leaf <= kMaxLeafMatrix) {
            leaf_n_ = leaf;
            leaf_stride_ = (leaf + kLeafBlock - 1) / kLeafBlock * kLeafBlock;
            const size_t ln = static_cast<size_t>(leaf), ls = static_cast<size_t>(leaf_stride_);
            leaf_cos_.assign(ln * ls, 0.0f);
            leaf_sin_.assign(ln * ls, 0.0f);
            const int64_t s = n_fft / leaf;
            for (int64_t j = 0; j < leaf; ++j)
                for (int64_t k = 0; k < leaf; ++k) {
                    const size_t idx = static_cast<size_t>((j * k * s) % n_fft);
                    leaf_cos_[static_cast<size_t>(j) * ls + static_cast<size_t>(k)] = cos_table[idx];
                    leaf_sin_[static_cast<size_t>(j) * ls + static_cast<size_t>(k)] = sin_table[idx];
                }
        }
    }
    if (lanes::available()) {
        if (lanes::Pow2Plan::supports(n_fft)) {
            pow2_plan_ = lanes::Pow2Plan(n_fft);
            pow2_lanes_ = true;
        } else if (!is_pow2(n_fft) && lanes::TablePlan::supports(n_fft)) {
            table_plan_ = lanes::TablePlan(n_fft, cos_table.data(), sin_table.data());
            table_lanes_ = true;
        }
    }
}

int32_t MelFrontend::n_frames_for(uint64_t n_samples) const {
    const uint64_t hop = config.hop_length > 0 ? static_cast<uint64_t>(config.hop_length) : 0;
    if (config.pad_mode == "none") {
        if (static_cast<int32_t>(n_samples) < config.win_length) return 0;
        const uint64_t q = hop ? (n_samples - static_cast<uint64_t>(config.win_length)) / hop : 0;
        return static_cast<int32_t>(static_cast<uint32_t>(q)) + 1;
    }
    const uint64_t q = hop ? n_samples / hop : 0;
    return static_cast<int32_t>(static_cast<uint32_t>(q)) + 1;
}

int32_t MelFrontend::frame_count(const float* pcm, uint64_t n, int32_t& F) const {
    constexpr int32_t kRefused = ORVEL_STATUS_INVALID_ARGUMENT;
    if (pcm == nullptr) return kRefused;
    const MelConfig& c = config;
    const uint64_t hop = static_cast<uint64_t>(c.hop_length);
    const int32_t h = c.n_fft / 2;
    constexpr uint64_t kMaxQuotient = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) - 1;

    uint64_t q = 0;
    if (c.pad_mode == "none") {
        if (static_cast<int32_t>(n) < c.win_length) return kRefused;
        q = (n - static_cast<uint64_t>(c.win_length)) / hop;
        if (q > kMaxQuotient) return kRefused;
    } else {
        q = n / hop;
        if (q < 1 || q > kMaxQuotient) return kRefused;
        if (c.pad_mode != "constant" && n < static_cast<uint64_t>(h) + 1) return kRefused;
    }
    F = static_cast<int32_t>(q) + 1;
    if ((c.normalize == "per_utterance" || c.normalize == "global") && F < 2) return kRefused;
    return ORVEL_STATUS_OK;
}

bool MelFrontend::frames_are_local() const {
    // The scalar power-of-two path applies the filterbank to all its frames
    // in one matrix product, whose rounding may depend on the product's size.
    return pow2_lanes_ || table_lanes_ || !is_pow2(config.n_fft) || spectral::matmul_nt_columns_independent();
}

void MelFrontend::raw_frames(const float* pcm, uint64_t n, int32_t f0, int32_t f1, float* mel_base, size_t ld,
                             int32_t T) const {
    if (f1 <= f0) return;
    const MelConfig& c = config;
    const Pad pad = c.pad_mode == "none" ? Pad::None : c.pad_mode == "constant" ? Pad::Constant : Pad::Reflect;
    const uint64_t hop = static_cast<uint64_t>(c.hop_length);
    const int32_t n_fft = c.n_fft;
    const int32_t h = n_fft / 2;
    const bool log10_rule = c.normalize == "per_utterance" || c.normalize == "global";
    const int32_t F = f1 - f0;
    T = std::max(1, std::min(T, F));
    // The padded signal from frame f0's first sample to frame f1 - 1's last;
    // frame f0 + t starts t hops in.
    const size_t p0 = static_cast<size_t>(f0) * hop;
    const size_t len = static_cast<size_t>(F - 1) * hop + static_cast<size_t>(n_fft);
    float* mel = mel_base + f0;
    const size_t nm = static_cast<size_t>(c.n_mels);
    const size_t nb = static_cast<size_t>(n_bins);
    const size_t nf = static_cast<size_t>(F);

    const lanes::Bands bands{filterbank.data(), band_lo_.data(), band_hi_.data(), c.n_mels, n_bins};
    if (pow2_lanes_) {
        std::unique_ptr<double[]> padded;
        build_padded(pcm, n, c.pre_emphasis, pad, h, p0, len, padded);
        const lanes::LogRule rule = log10_rule         ? lanes::LogRule::Log10
                                    : c.log_floor > 0.0f ? lanes::LogRule::LnFloor
                                                         : lanes::LogRule::LnEps;
        run_lane_workers<lanes::Pow2Plan::kLanes>(
            T, F, pow2_plan_.scratch_doubles(), nm, padded.get(), hop, mel, ld,
            [&](const double* const* frames, double* scratch, float* mel_out) {
                pow2_plan_.mel(frames, window.data(), bands, rule, c.log_floor, scratch, mel_out);
            });
    } else if (table_lanes_) {
        std::unique_ptr<float[]> padded;
        build_padded(pcm, n, c.pre_emphasis, pad, h, p0, len, padded);
        const std::vector<float> win_f(window.begin(), window.end());
        const lanes::LogRule rule = log10_rule ? lanes::LogRule::Log10 : lanes::LogRule::LnEpsD;
        run_lane_workers<lanes::TablePlan::kLanes>(
            T, F, table_plan_.scratch_floats(), nm, padded.get(), hop, mel, ld,
            [&](const float* const* frames, float* scratch, float* mel_out) {
                table_plan_.mel(frames, win_f.data(), bands, rule, scratch, mel_out);
            });
    } else if (is_pow2(n_fft)) {
        std::unique_ptr<double[]> padded;
        build_padded(pcm, n, c.pre_emphasis, pad, h, p0, len, padded);
        const spectral::RealFftPower fft(n_fft);
        // Every row is written by a worker: no zero fill of a matrix this size.
        const std::unique_ptr<float[]> power(new float[nf * nb]);
        const size_t scratch_n = fft.scratch_size();
        std::vector<double> scratch(scratch_n * static_cast<size_t>(T));
        run_workers(T, [&](int32_t w) {
            double* s = scratch.data() + static_cast<size_t>(w) * scratch_n;
            for (int32_t t = w; t < F; t += T)
                fft.power(padded.get() + static_cast<size_t>(t) * hop, window.data(), s,
                          power.get() + static_cast<size_t>(t) * nb);
        });
        spectral::matmul_nt(c.n_mels, F, n_bins, filterbank.data(), n_bins, power.get(), n_bins, mel,
                            static_cast<int32_t>(ld));
        for (size_t m = 0; m < nm; ++m) {
            float* row = mel + m * ld;
            if (log10_rule) {
                for (size_t t = 0; t < nf; ++t)
                    row[t] = static_cast<float>(std::log10(std::max(static_cast<double>(row[t]), 1e-10)));
            } else if (c.log_floor > 0.0f) {
                for (size_t t = 0; t < nf; ++t) row[t] = std::log(std::max(row[t], c.log_floor));
            } else {
                for (size_t t = 0; t < nf; ++t) row[t] = std::log(row[t] + 5.9604645e-8f);
            }
        }
    } else {
        std::unique_ptr<float[]> padded;
        build_padded(pcm, n, c.pre_emphasis, pad, h, p0, len, padded);
        std::vector<float> win_f(window.begin(), window.end());
        const size_t per_worker = 2 * static_cast<size_t>(n_fft) + 8 * static_cast<size_t>(n_fft) + nb;
        std::vector<float> scratch(per_worker * static_cast<size_t>(T));
        const TableJob job{padded.get(), win_f.data(), filterbank.data(), band_lo_.data(), band_hi_.data(),
                           FftTables{cos_table.data(), sin_table.data(), n_fft, leaf_n_, leaf_stride_,
                                     leaf_n_ ? leaf_cos_.data() : nullptr, leaf_n_ ? leaf_sin_.data() : nullptr},
                           n_fft, n_bins, c.n_mels, static_cast<int32_t>(hop), F, log10_rule, mel, ld};
        run_workers(T, [&](int32_t w) {
            float* in = scratch.data() + static_cast<size_t>(w) * per_worker;
            float* fft_out = in + 2 * static_cast<size_t>(n_fft);
            float* power = fft_out + 8 * static_cast<size_t>(n_fft);
#if ORVEL_FMA_CLONES
            if (simd::cpu_has_fma()) return table_frames_fma(job, w, T, in, fft_out, power);
#endif
            table_frames_plain(job, w, T, in, fft_out, power);
        });
    }
}

int32_t MelFrontend::normalize(std::vector<float>& mel, int32_t F, uint64_t n) const {
    const MelConfig& c = config;
    const Pad pad = c.pad_mode == "none" ? Pad::None : c.pad_mode == "constant" ? Pad::Constant : Pad::Reflect;
    const uint64_t hop = static_cast<uint64_t>(c.hop_length);
    const bool per_utterance = c.normalize == "per_utterance";
    const size_t nm = static_cast<size_t>(c.n_mels);
    const size_t nf = static_cast<size_t>(F);
    if (c.normalize == "none") {
        if (pad != Pad::None) {
            // The frame centred past the last full hop sees mostly padding.
            const size_t from = static_cast<size_t>(static_cast<int32_t>(n / hop));
            for (size_t m = 0; m < nm; ++m)
                for (size_t t = from; t < nf; ++t) mel[m * nf + t] = 0.0f;
        }
        return F;
    }
    if (per_utterance || c.normalize == "global") {
        const size_t kept = nf - 1;
        double M = -std::numeric_limits<double>::infinity();
        if (per_utterance) {
            for (size_t m = 0; m < nm; ++m)
                M = std::max(M, row_max(mel.data() + m * nf, kept));
        } else {
            M = static_cast<double>(c.global_log_mel_max);
        }
        const double floor = M - 8.0;
        // Rows move down in place: row m's destination never passes its source.
        for (size_t m = 0; m < nm; ++m)
            for (size_t t = 0; t < kept; ++t) {
                const double x = mel[m * nf + t];
                mel[m * kept + t] = static_cast<float>((std::max(x, floor) + 4.0) * 0.25);
            }
        mel.resize(nm * kept);
        return F - 1;
    }
    const size_t L = pad == Pad::Constant ? nf - 1 : nf;
    const double inv_eps = 9.999999747378752e-6;
    for (size_t m = 0; m < nm; ++m) {
        float* row = mel.data() + m * nf;
        const double mean = row_sum(row, L, 0.0, false) / static_cast<double>(L);
        const double ss = row_sum(row, L, mean, true);
        // One frame has no spread: its band is all zero.
        const double sd = L > 1 ? std::sqrt(ss / static_cast<double>(L - 1)) : 0.0;
        const double scale = 1.0 / (sd + inv_eps);
        for (size_t t = 0; t < L; ++t) row[t] = L > 1 ? static_cast<float>((row[t] - mean) * scale) : 0.0f;
        if (pad == Pad::Constant) row[L] = 0.0f;
    }
    return F;
}

int32_t MelFrontend::compute(const float* pcm, uint64_t n, std::vector<float>& out, int32_t& n_mels_out,
                             int32_t& n_frames_out, int32_t n_threads) const {
    int32_t F = 0;
    const int32_t st = frame_count(pcm, n, F);
    if (st != ORVEL_STATUS_OK) return st;
    const size_t nf = static_cast<size_t>(F);
    std::vector<float> mel(static_cast<size_t>(config.n_mels) * nf);
    raw_frames(pcm, n, 0, F, mel.data(), nf, n_threads > 0 ? n_threads : default_n_threads(8));
    const int32_t frames_out = normalize(mel, F, n);
    out = std::move(mel);
    n_mels_out = config.n_mels;
    n_frames_out = frames_out;
    return ORVEL_STATUS_OK;
}

int32_t MelFrontend::compute_window(const float* pcm, uint64_t n, int64_t origin, MelWindowCache& cache,
                                    std::vector<float>& out, int32_t& n_mels_out, int32_t& n_frames_out,
                                    int32_t n_threads) const {
    int32_t F = 0;
    const int32_t st = frame_count(pcm, n, F);
    if (st != ORVEL_STATUS_OK) return st;
    const MelConfig& c = config;
    const int64_t hop = c.hop_length;
    const int64_t off = c.pad_mode == "none" ? 0 : c.n_fft / 2;
    const size_t nm = static_cast<size_t>(c.n_mels);
    const size_t nf = static_cast<size_t>(F);
    const int32_t T = n_threads > 0 ? n_threads : default_n_threads(8);

    // Frames [r0, r1) are copied from the cached window, frame t from its
    // frame t + shift. Frame t reads samples [t*hop - off, t*hop - off +
    // n_fft) of its window; it is copied only when that span lies inside
    // [1, n) here and inside [1, cache.n) there: no padding, and not the
    // first sample, which pre-emphasis leaves unfiltered.
    int64_t r0 = 0, r1 = 0, shift = 0;
    if (cache.owner == this && cache.n > 0 && frames_are_local() && origin >= cache.origin &&
        (origin - cache.origin) % hop == 0) {
        shift = (origin - cache.origin) / hop;
        r0 = (off + 1 + hop - 1) / hop;
        const int64_t room = std::min<int64_t>(static_cast<int64_t>(n),
                                               static_cast<int64_t>(cache.n) - (origin - cache.origin));
        const int64_t last = room + off - c.n_fft; // the last frame's start may reach this
        r1 = last >= 0 ? last / hop + 1 : 0;
        r1 = std::min<int64_t>({r1, static_cast<int64_t>(F), static_cast<int64_t>(cache.frames) - shift});
        if (r1 <= r0) r0 = r1 = 0;
    }

    std::vector<float>& raw = cache.next;
    raw.resize(nm * nf);
    if (r1 > r0) {
        const size_t cf = static_cast<size_t>(cache.frames);
        for (size_t m = 0; m < nm; ++m)
            std::copy(cache.raw.begin() + static_cast<std::ptrdiff_t>(m * cf + static_cast<size_t>(r0 + shift)),
                      cache.raw.begin() + static_cast<std::ptrdiff_t>(m * cf + static_cast<size_t>(r1 + shift)),
                      raw.begin() + static_cast<std::ptrdiff_t>(m * nf + static_cast<size_t>(r0)));
        // A few frames are left to transform, microseconds of work each: a
        // thread is worth starting only for a few dozen of them (on a busy
        // machine a started thread may wait far longer for a core).
        auto part = [&](int32_t f0, int32_t f1) {
            raw_frames(pcm, n, f0, f1, raw.data(), nf, std::max(1, std::min(T, (f1 - f0) / 64)));
        };
        part(0, static_cast<int32_t>(r0));
        part(static_cast<int32_t>(r1), F);
    } else {
        raw_frames(pcm, n, 0, F, raw.data(), nf, T);
    }
    out.assign(raw.begin(), raw.end());
    const int32_t frames_out = normalize(out, F, n);

    cache.raw.swap(cache.next);
    cache.owner = this;
    cache.origin = origin;
    cache.n = n;
    cache.frames = F;
    cache.reused = static_cast<int32_t>(r1 - r0);
    n_mels_out = c.n_mels;
    n_frames_out = frames_out;
    return ORVEL_STATUS_OK;
}

} // namespace orvel
