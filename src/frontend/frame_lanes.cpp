#include "frontend/frame_lanes.h"

#include <atomic>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVEL_LANES 1
#include <immintrin.h>
// Enables AVX2 and FMA for single functions while the rest of the file compiles for the baseline
// CPU. A new helper that uses these intrinsics needs the attribute too.
#define ORVEL_LANES_TARGET __attribute__((target("avx2,fma")))
#else
#define ORVEL_LANES 0
#endif

namespace orvel::lanes {

namespace {
std::atomic<bool> g_disabled{false};
} // namespace

void disable_for_testing(bool off) { g_disabled.store(off, std::memory_order_relaxed); }

namespace {

constexpr int32_t kMaxLeaf = 255;
// The constructor pads the leaf tables to a multiple of this and mel reads them in groups of it.
// Four outputs keep eight accumulators live, which fits in the sixteen AVX2 registers.
constexpr int32_t kKBlock = 4; // leaf outputs accumulated together

// Mirrors the low bits of v, so reverse_bits(1, 4) is 8. With bits = 0 the result is 0, which is
// what an odd length with its single block needs.
int32_t reverse_bits(int32_t v, int32_t bits) {
    int32_t r = 0;
    for (int32_t b = 0; b < bits; ++b)
        if (v & (1 << b)) r |= 1 << (bits - 1 - b);
    return r;
}

} // namespace

// Strips the factors of two and tests the odd rest: 400 leaves 25 and passes, 512 leaves 1 and 514
// leaves 257, and both are refused. The early return also keeps 0 out of the loop, which would
// never end on it.
bool TablePlan::supports(int32_t n_fft) {
    if (n_fft < 3) return false;
    int32_t leaf = n_fft;
    while ((leaf & 1) == 0) leaf /= 2;
    return leaf >= 3 && leaf <= kMaxLeaf;
}

// Expects a length that supports accepts; the two tables are read here and not kept. For 400 the
// loop gives leaf_ = 25 and levels = 4, hence blocks_ = 16 and half_leaf_ = 12.
TablePlan::TablePlan(int32_t n_fft, const float* cos_table, const float* sin_table) : n_(n_fft) {
    leaf_ = n_fft;
    int32_t levels = 0;
    while ((leaf_ & 1) == 0) {
        leaf_ /= 2;
        ++levels;
    }
    blocks_ = n_fft / leaf_;
    half_leaf_ = (leaf_ - 1) / 2;
    // Rounds the row count up to a whole group: 7 rows become 8, 12 stay 12. The extra rows stay
    // zero and let mel read full groups without leaving the arrays.
    k_pad_ = (half_leaf_ + kKBlock - 1) / kKBlock * kKBlock;
    residue_.resize(static_cast<size_t>(blocks_));
    // The in-place butterflies in mel rely on the blocks lying in bit-reversed order. For 400,
    // block 1 starts at sample 8 and takes 8, 24, 40 and so on.
    for (int32_t p = 0; p < blocks_; ++p) residue_[static_cast<size_t>(p)] = reverse_bits(p, levels);
    // The leaf's terms are the table entries the direct DFT looks up:
    // index (j k s) mod n_fft with s = n_fft / leaf.
    const size_t H = static_cast<size_t>(half_leaf_);
    pc_.assign(static_cast<size_t>(k_pad_) * H, 0.0f);
    ps_.assign(pc_.size(), 0.0f);
    for (int64_t k = 1; k <= half_leaf_; ++k)
        for (int64_t j = 1; j <= half_leaf_; ++j) {
            // The product runs past the table, so it is reduced modulo n_fft: for n_fft = 400, j =
            // k = 12 gives 144 * 16 = 2304, which becomes 304.
            const size_t idx = static_cast<size_t>((j * k * blocks_) % n_fft);
            const size_t at = static_cast<size_t>(k - 1) * H + static_cast<size_t>(j - 1);
            pc_[at] = cos_table[idx];
            ps_[at] = sin_table[idx];
        }
    // Appends m / 2 twiddles per level, smallest level first, the order in which mel steps through
    // them. For 400 that is 25 + 50 + 100 + 200 = 375 entries; an odd length adds none.
    for (int32_t m = 2 * leaf_; m <= n_fft; m *= 2) {
        const int32_t s = n_fft / m;
        for (int32_t k = 0; k < m / 2; ++k) {
            tw_c_.push_back(cos_table[static_cast<size_t>(k) * s]);
            tw_s_.push_back(sin_table[static_cast<size_t>(k) * s]);
        }
    }
    zeros_.assign(static_cast<size_t>(n_fft), 0.0f);
}

// Must match the way mel carves up scratch: three arrays of n rows, two of half_leaf_ rows and the
// power rows. For 400 that is 8 * (1200 + 24 + 201) = 11400 floats.
size_t TablePlan::scratch_floats() const {
    const size_t n = static_cast<size_t>(n_);
    return static_cast<size_t>(kLanes) * (3 * n + 2 * static_cast<size_t>(half_leaf_) + n / 2 + 1);
}

bool Pow2Plan::supports(int32_t n_fft) { return n_fft >= 8 && (n_fft & (n_fft - 1)) == 0; }

Pow2Plan::Pow2Plan(int32_t n_fft) : half_(n_fft / 2), tab_(n_fft) {
    zeros_.assign(static_cast<size_t>(n_fft), 0.0);
}

// The power rows are float, so half_ / 2 + 1 doubles per lane hold their half_ + 1 values: for
// half_ = 256, 129 doubles cover 257 floats.
size_t Pow2Plan::scratch_doubles() const {
    // re and im of the half-length transform, then the float power rows.
    return static_cast<size_t>(kLanes) * (2 * static_cast<size_t>(half_) + static_cast<size_t>(half_ / 2 + 1));
}

#if ORVEL_LANES

namespace {

// ln of four positive doubles: x = m 2^e with m in [sqrt(1/2), sqrt(2)),
// ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.1716, summed as the odd
// series 2 (s + s^3/3 + ... + s^19/19), whose remainder lies below 1e-17.
ORVEL_LANES_TARGET inline __m256d log4(__m256d x) {
    const __m256d tiny = _mm256_set1_pd(2.2250738585072014e-308);
    // Subnormal input: scale into the normal range first.
    const __m256d sub =
        _mm256_and_pd(_mm256_cmp_pd(x, tiny, _CMP_LT_OQ), _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ));
    // The factor 2^52 lifts even the smallest subnormal, 2^-1074, to the normal 2^-1022, so its
    // exponent field can be read. The 52 is taken off e again below.
    const __m256d xs = _mm256_blendv_pd(x, _mm256_mul_pd(x, _mm256_set1_pd(4503599627370496.0)), sub);
    const __m256i bits = _mm256_castpd_si256(xs);
    const __m256i mant_mask = _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL);
    const __m256i one_bits = _mm256_set1_epi64x(0x3FF0000000000000LL);
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, mant_mask), one_bits));
    // Biased exponent as a double: the top word of each lane, shifted down.
    const __m256i eb = _mm256_srli_epi64(bits, 52);
    // Gathers the low half of each 64-bit lane, because AVX2 converts 32-bit but not 64-bit
    // integers to double. A negative x leaves its sign bit in here; the NaN blend at the end
    // covers that lane.
    const __m128i e32 =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(eb, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
    __m256d e = _mm256_sub_pd(_mm256_cvtepi32_pd(e32), _mm256_set1_pd(1023.0));
    e = _mm256_sub_pd(e, _mm256_and_pd(sub, _mm256_set1_pd(52.0)));
    // Halving mantissas above sqrt(2) keeps s small. For x = 3, m = 1.5 and e = 1 become 0.75 and
    // 2, so s = -0.25 / 1.75 = -0.1429 and the result is 2 ln 2 + ln 0.75 = 1.0986.
    const __m256d big = _mm256_cmp_pd(m, _mm256_set1_pd(1.4142135623730951), _CMP_GT_OQ);
    m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), big);
    e = _mm256_add_pd(e, _mm256_and_pd(big, _mm256_set1_pd(1.0)));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
    const __m256d z = _mm256_mul_pd(s, s);
    __m256d p = _mm256_set1_pd(1.0 / 19.0);
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(1.0 / 17.0));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(1.0 / 15.0));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(1.0 / 13.0));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(1.0 / 11.0));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(1.0 / 9.0));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(1.0 / 7.0));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(1.0 / 5.0));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(1.0 / 3.0));
    const __m256d s2 = _mm256_add_pd(s, s);
    const __m256d lnm = _mm256_fmadd_pd(_mm256_mul_pd(s2, z), p, s2);
    // e ln 2 in two parts: the high part has trailing zero bits, so its
    // product with an exponent below 2^11 is exact.
    __m256d r = _mm256_fmadd_pd(e, _mm256_set1_pd(1.9082149292705877e-10), lnm);
    r = _mm256_fmadd_pd(e, _mm256_set1_pd(0.69314718036912382), r);
    // Special values, as std::log gives them.
    r = _mm256_blendv_pd(r, _mm256_set1_pd(-HUGE_VAL), _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_EQ_OQ));
    r = _mm256_blendv_pd(r, _mm256_set1_pd(HUGE_VAL), _mm256_cmp_pd(x, _mm256_set1_pd(HUGE_VAL), _CMP_EQ_OQ));
    r = _mm256_blendv_pd(r, _mm256_set1_pd(std::nan("")), _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_NGE_UQ));
    return r;
}

// The logarithm rule on four float values (as doubles) or four doubles.
ORVEL_LANES_TARGET inline __m128 log_rule_f(__m128 v, LogRule rule, float log_floor) {
    switch (rule) {
    case LogRule::Log10: {
        // max_pd returns its second operand when either is NaN, so with the value second a NaN
        // reaches log4 instead of becoming the floor. The factor below is 1 / ln 10.
        const __m256d d = _mm256_max_pd(_mm256_set1_pd(1e-10), _mm256_cvtps_pd(v));
        return _mm256_cvtpd_ps(_mm256_mul_pd(log4(d), _mm256_set1_pd(0.43429448190325182765)));
    }
    case LogRule::LnFloor:
        return _mm256_cvtpd_ps(log4(_mm256_cvtps_pd(_mm_max_ps(_mm_set1_ps(log_floor), v))));
    case LogRule::LnEps:
    default:
        // The sum is rounded to float before the logarithm: for v = 1, 1 + 2^-24 is a tie that
        // rounds back to 1, so the result is 0. In double it would be about 5.96e-8.
        return _mm256_cvtpd_ps(log4(_mm256_cvtps_pd(_mm_add_ps(v, _mm_set1_ps(5.9604645e-8f)))));
    }
}

ORVEL_LANES_TARGET inline __m128 log_rule_d(__m256d d, LogRule rule) {
    if (rule == LogRule::Log10)
        return _mm256_cvtpd_ps(
            _mm256_mul_pd(log4(_mm256_max_pd(_mm256_set1_pd(1e-10), d)), _mm256_set1_pd(0.43429448190325182765)));
    return _mm256_cvtpd_ps(log4(_mm256_add_pd(d, _mm256_set1_pd(5.9604644775390625e-8))));
}

// Eight rows of eight floats into eight columns, in registers.
ORVEL_LANES_TARGET inline void transpose8(__m256* r) {
    // Interleaves pairs, then fours, then joins 128-bit halves. u0 holds element 0 of rows 0 to 3
    // in its low half and element 4 in its high half, so selector 0x20 builds columns 0 to 3 and
    // 0x31 columns 4 to 7.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// One decimation-in-time butterfly of eight lanes: E at e, O at o,
// twiddle k; x = E + W O, y = E - W O with W = c - i s.
ORVEL_LANES_TARGET inline __attribute__((always_inline)) void butterfly(const float* re, const float* im,
                                                                       const float* twc, const float* tws, int32_t e,
                                                                       int32_t o, int32_t k, __m256& xr, __m256& xi,
                                                                       __m256& yr, __m256& yi) {
    constexpr size_t V = 8;
    const __m256 c = _mm256_broadcast_ss(twc + k);
    const __m256 s = _mm256_broadcast_ss(tws + k);
    const __m256 orr = _mm256_loadu_ps(re + static_cast<size_t>(o) * V);
    const __m256 oi = _mm256_loadu_ps(im + static_cast<size_t>(o) * V);
    // W O expands to (c orr + s oi) + i (c oi - s orr), so the sine comes in positive and the
    // minus sign lives here. Nothing is stored, which lets the caller write back in place or go
    // straight to the power.
    const __m256 wr = _mm256_fmadd_ps(c, orr, _mm256_mul_ps(s, oi));
    const __m256 wi = _mm256_fmsub_ps(c, oi, _mm256_mul_ps(s, orr));
    const __m256 er = _mm256_loadu_ps(re + static_cast<size_t>(e) * V);
    const __m256 ei = _mm256_loadu_ps(im + static_cast<size_t>(e) * V);
    xr = _mm256_add_ps(er, wr);
    xi = _mm256_add_ps(ei, wi);
    yr = _mm256_sub_ps(er, wr);
    yi = _mm256_sub_ps(ei, wi);
}

// |z|^2 of four doubles, rounded to float.
ORVEL_LANES_TARGET inline __attribute__((always_inline)) __m128 sq(__m256d r, __m256d i) {
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(r, r, _mm256_mul_pd(i, i)));
}

} // namespace

bool available() {
    // The CPU is queried once, but the flag is read on each call, so a later disable_for_testing
    // still takes effect. A kernel run on a CPU without these extensions would stop on an illegal
    // instruction.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has && !g_disabled.load(std::memory_order_relaxed);
}

ORVEL_LANES_TARGET void log_f64(const double* x, double* y, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(y + i, log4(_mm256_loadu_pd(x + i)));
    if (i < n) {
        // Pads the last one to three values with 1.0 and uses the same kernel, so a value's result
        // does not depend on its position. With n = 6, x[4] and x[5] go in with two ones, whose
        // results are dropped.
        double in[4] = {1.0, 1.0, 1.0, 1.0}, out[4];
        for (size_t k = i; k < n; ++k) in[k - i] = x[k];
        _mm256_storeu_pd(out, log4(_mm256_loadu_pd(in)));
        for (size_t k = i; k < n; ++k) y[k] = out[k - i];
    }
}

ORVEL_LANES_TARGET void TablePlan::mel(const float* const* frames, const float* window, const Bands& bands,
                                       LogRule rule, float* scratch, float* mel_out) const {
    constexpr int32_t V = kLanes;
    const int32_t n = n_, L = leaf_, H = half_leaf_, B = blocks_;
    float* x = scratch;                                // [n][V] windowed samples
    float* re = x + static_cast<size_t>(n) * V;        // [n][V]
    float* im = re + static_cast<size_t>(n) * V;       // [n][V]
    float* a = im + static_cast<size_t>(n) * V;        // [H][V] x[j] + x[L-j]
    float* b = a + static_cast<size_t>(H) * V;         // [H][V] x[j] - x[L-j]
    float* power = b + static_cast<size_t>(H) * V;     // [n/2 + 1][V]

    const float* f[V];
    // An empty lane reads zeros and runs like the others without a branch. Its power is 0, so its
    // output is the rule's value for 0, such as -10 for Log10.
    for (int32_t l = 0; l < V; ++l) f[l] = frames[l] ? frames[l] : zeros_.data();
    int32_t i = 0;
    for (; i + V <= n; i += V) {
        const __m256 w = _mm256_loadu_ps(window + i);
        __m256 r[V];
        // A register first holds eight successive samples of one frame; after the transpose r[q]
        // holds sample i + q of the eight frames.
        for (int32_t l = 0; l < V; ++l) r[l] = _mm256_mul_ps(_mm256_loadu_ps(f[l] + i), w);
        transpose8(r);
        for (int32_t q = 0; q < V; ++q) _mm256_storeu_ps(x + static_cast<size_t>(i + q) * V, r[q]);
    }
    for (; i < n; ++i)
        for (int32_t l = 0; l < V; ++l) x[static_cast<size_t>(i) * V + l] = f[l][i] * window[i];

    // Leaves: real input, so X[L-k] = conj X[k], and terms j and L-j share
    // their cosine and negate their sine.
    for (int32_t p = 0; p < B; ++p) {
        const int32_t c = residue_[static_cast<size_t>(p)];
        const __m256 x0 = _mm256_loadu_ps(x + static_cast<size_t>(c) * V);
        __m256 sum = x0;
        for (int32_t j = 1; j <= H; ++j) {
            // Pairs terms j and L - j of this block. For n = 400 and p = 1, c = 8 and B = 16, so j
            // = 1 takes samples 24 and 392. One multiplication then serves both.
            const __m256 u = _mm256_loadu_ps(x + static_cast<size_t>(c + B * j) * V);
            const __m256 v = _mm256_loadu_ps(x + static_cast<size_t>(c + B * (L - j)) * V);
            const __m256 s = _mm256_add_ps(u, v);
            _mm256_storeu_ps(a + static_cast<size_t>(j - 1) * V, s);
            _mm256_storeu_ps(b + static_cast<size_t>(j - 1) * V, _mm256_sub_ps(u, v));
            sum = _mm256_add_ps(sum, s);
        }
        float* ore = re + static_cast<size_t>(p) * L * V;
        float* oim = im + static_cast<size_t>(p) * L * V;
        _mm256_storeu_ps(ore, sum);
        _mm256_storeu_ps(oim, _mm256_setzero_ps());
        for (int32_t k0 = 1; k0 <= H; k0 += kKBlock) {
            __m256 ar[kKBlock], ai[kKBlock];
            for (int32_t q = 0; q < kKBlock; ++q) {
                ar[q] = x0;
                ai[q] = _mm256_setzero_ps();
            }
            // Four rows are read even when k0 + 3 passes H; the constructor's zero rows back those
            // reads, and the store loop below drops the surplus outputs.
            const float* pc = pc_.data() + static_cast<size_t>(k0 - 1) * H;
            const float* ps = ps_.data() + static_cast<size_t>(k0 - 1) * H;
            for (int32_t j = 0; j < H; ++j) {
                const __m256 av = _mm256_loadu_ps(a + static_cast<size_t>(j) * V);
                const __m256 bv = _mm256_loadu_ps(b + static_cast<size_t>(j) * V);
                for (int32_t q = 0; q < kKBlock; ++q) {
                    ar[q] = _mm256_fmadd_ps(av, _mm256_broadcast_ss(pc + static_cast<size_t>(q) * H + j), ar[q]);
                    ai[q] = _mm256_fnmadd_ps(bv, _mm256_broadcast_ss(ps + static_cast<size_t>(q) * H + j), ai[q]);
                }
            }
            for (int32_t q = 0; q < kKBlock && k0 + q <= H; ++q) {
                const int32_t k = k0 + q;
                _mm256_storeu_ps(ore + static_cast<size_t>(k) * V, ar[q]);
                _mm256_storeu_ps(oim + static_cast<size_t>(k) * V, ai[q]);
                // Fills the upper half of the leaf by conjugate symmetry. Since L is odd, k and L
                // - k never meet: for L = 25, k = 12 mirrors to 13.
                _mm256_storeu_ps(ore + static_cast<size_t>(L - k) * V, ar[q]);
                _mm256_storeu_ps(oim + static_cast<size_t>(L - k) * V, _mm256_sub_ps(_mm256_setzero_ps(), ai[q]));
            }
        }
    }

    // Radix-2 levels in place; the last one is only needed up to n/2 and
    // goes straight into the power rows.
    const float* twc = tw_c_.data();
    const float* tws = tw_s_.data();
    // For n = 400 and L = 25 the loop runs m = 50, 100 and 200 and leaves 400 to the block below.
    // An odd n starts at m = 2 n and skips both.
    int32_t m = 2 * L;
    for (; m < n; m *= 2) {
        const int32_t h = m / 2;
        for (int32_t base = 0; base < n; base += m)
            for (int32_t k = 0; k < h; ++k) {
                __m256 xr, xi, yr, yi;
                butterfly(re, im, twc, tws, base + k, base + h + k, k, xr, xi, yr, yi);
                _mm256_storeu_ps(re + static_cast<size_t>(base + k) * V, xr);
                _mm256_storeu_ps(im + static_cast<size_t>(base + k) * V, xi);
                _mm256_storeu_ps(re + static_cast<size_t>(base + h + k) * V, yr);
                _mm256_storeu_ps(im + static_cast<size_t>(base + h + k) * V, yi);
            }
        // Steps past the m / 2 twiddles the constructor appended for this level, so the final
        // level finds its own at the pointer too.
        twc += h;
        tws += h;
    }
    const int32_t n_bins = n / 2 + 1;
    if (m == n) {
        // At this level y belongs to bin h + k. Bins above n / 2 mirror lower ones for real input,
        // so y is used for k = 0 alone, where it is bin n / 2.
        const int32_t h = n / 2;
        for (int32_t k = 0; k < h; ++k) {
            __m256 xr, xi, yr, yi;
            butterfly(re, im, twc, tws, k, h + k, k, xr, xi, yr, yi);
            _mm256_storeu_ps(power + static_cast<size_t>(k) * V, _mm256_fmadd_ps(xr, xr, _mm256_mul_ps(xi, xi)));
            if (k == 0)
                _mm256_storeu_ps(power + static_cast<size_t>(h) * V, _mm256_fmadd_ps(yr, yr, _mm256_mul_ps(yi, yi)));
        }
    } else {
        // An odd length is its own leaf.
        for (int32_t k = 0; k < n_bins; ++k) {
            const __m256 xr = _mm256_loadu_ps(re + static_cast<size_t>(k) * V);
            const __m256 xi = _mm256_loadu_ps(im + static_cast<size_t>(k) * V);
            _mm256_storeu_ps(power + static_cast<size_t>(k) * V, _mm256_fmadd_ps(xr, xr, _mm256_mul_ps(xi, xi)));
        }
    }

    // Band sums in double: products of two floats are exact in double, so
    // each lane adds the same terms in the same order as a scalar loop.
    for (int32_t mb = 0; mb < bands.n_mels; ++mb) {
        const float* w = bands.weights + static_cast<size_t>(mb) * bands.n_bins;
        // lo sums lanes 0 to 3 and hi lanes 4 to 7, since eight doubles need two registers. A band
        // with an empty span keeps 0 and gets the rule's value for 0. Spans must end within the n
        // / 2 + 1 power rows.
        __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
        for (int32_t k = bands.lo[mb]; k < bands.hi[mb]; ++k) {
            const __m256d wk = _mm256_set1_pd(static_cast<double>(w[k]));
            const __m256 pk = _mm256_loadu_ps(power + static_cast<size_t>(k) * V);
            lo = _mm256_fmadd_pd(wk, _mm256_cvtps_pd(_mm256_castps256_ps128(pk)), lo);
            hi = _mm256_fmadd_pd(wk, _mm256_cvtps_pd(_mm256_extractf128_ps(pk, 1)), hi);
        }
        _mm_storeu_ps(mel_out + static_cast<size_t>(mb) * V, log_rule_d(lo, rule));
        _mm_storeu_ps(mel_out + static_cast<size_t>(mb) * V + 4, log_rule_d(hi, rule));
    }
}

ORVEL_LANES_TARGET void Pow2Plan::mel(const double* const* frames, const double* window, const Bands& bands,
                                      LogRule rule, float log_floor, double* scratch, float* mel_out) const {
    constexpr int32_t V = kLanes;
    const int32_t h = half_;
    double* re = scratch;                                                  // [h][V]
    double* im = re + static_cast<size_t>(h) * V;                          // [h][V]
    float* power = reinterpret_cast<float*>(im + static_cast<size_t>(h) * V); // [h + 1][V]

    const double* f[V];
    for (int32_t l = 0; l < V; ++l) f[l] = frames[l] ? frames[l] : zeros_.data();
    // Even samples as real parts, odd ones as imaginary parts, placed in
    // bit-reversed order; four samples of four frames per step.
    for (int32_t j = 0; j < h; j += 2) {
        // Samples 2j to 2j + 3 become complex points j and j + 1. t0 and t2 hold samples 2j and 2j
        // + 2 of the four frames, t1 and t3 the odd ones, and the permutes join the frame pairs.
        const __m256d w = _mm256_loadu_pd(window + 2 * j);
        const __m256d v0 = _mm256_mul_pd(_mm256_loadu_pd(f[0] + 2 * j), w);
        const __m256d v1 = _mm256_mul_pd(_mm256_loadu_pd(f[1] + 2 * j), w);
        const __m256d v2 = _mm256_mul_pd(_mm256_loadu_pd(f[2] + 2 * j), w);
        const __m256d v3 = _mm256_mul_pd(_mm256_loadu_pd(f[3] + 2 * j), w);
        const __m256d t0 = _mm256_unpacklo_pd(v0, v1), t1 = _mm256_unpackhi_pd(v0, v1);
        const __m256d t2 = _mm256_unpacklo_pd(v2, v3), t3 = _mm256_unpackhi_pd(v2, v3);
        const size_t r0 = static_cast<size_t>(tab_.bitrev[static_cast<size_t>(j)]) * V;
        const size_t r1 = static_cast<size_t>(tab_.bitrev[static_cast<size_t>(j + 1)]) * V;
        _mm256_storeu_pd(re + r0, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(im + r0, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(re + r1, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(im + r1, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    // Half-span 1: the twiddle is 1.
    for (int32_t base = 0; base < h; base += 2) {
        double* ar = re + static_cast<size_t>(base) * V;
        double* ai = im + static_cast<size_t>(base) * V;
        const __m256d xr = _mm256_loadu_pd(ar), xi = _mm256_loadu_pd(ai);
        const __m256d yr = _mm256_loadu_pd(ar + V), yi = _mm256_loadu_pd(ai + V);
        _mm256_storeu_pd(ar, _mm256_add_pd(xr, yr));
        _mm256_storeu_pd(ai, _mm256_add_pd(xi, yi));
        _mm256_storeu_pd(ar + V, _mm256_sub_pd(xr, yr));
        _mm256_storeu_pd(ai + V, _mm256_sub_pd(xi, yi));
    }
    for (int32_t m = 2; m < h; m *= 2) {
        // Here m is the half-span. The stages are read back to back, with 1 + 2 + ... + m / 2 = m
        // - 1 entries before this one, so m = 4 starts at index 3.
        const double* wr = tab_.stage_re.data() + (m - 1);
        const double* wi = tab_.stage_im.data() + (m - 1);
        for (int32_t base = 0; base < h; base += 2 * m)
            for (int32_t j = 0; j < m; ++j) {
                double* ar = re + static_cast<size_t>(base + j) * V;
                double* ai = im + static_cast<size_t>(base + j) * V;
                double* br = ar + static_cast<size_t>(m) * V;
                double* bi = ai + static_cast<size_t>(m) * V;
                const __m256d c = _mm256_set1_pd(wr[j]);
                const __m256d s = _mm256_set1_pd(wi[j]);
                const __m256d xr = _mm256_loadu_pd(br), xi = _mm256_loadu_pd(bi);
                // Multiplies by c + i s: the table's imaginary part already carries its sign,
                // unlike the sine passed to butterfly.
                const __m256d tr = _mm256_fmsub_pd(xr, c, _mm256_mul_pd(xi, s));
                const __m256d ti = _mm256_fmadd_pd(xr, s, _mm256_mul_pd(xi, c));
                const __m256d er = _mm256_loadu_pd(ar), ei = _mm256_loadu_pd(ai);
                _mm256_storeu_pd(br, _mm256_sub_pd(er, tr));
                _mm256_storeu_pd(bi, _mm256_sub_pd(ei, ti));
                _mm256_storeu_pd(ar, _mm256_add_pd(er, tr));
                _mm256_storeu_pd(ai, _mm256_add_pd(ei, ti));
            }
    }
    // Split the half-length transform Z into the real one X:
    // X[k] = (Z[k] + conj Z[h-k]) / 2 - i e^(-2 pi i k / n) (Z[k] - conj Z[h-k]) / 2.
    {
        // Bin 0 is Re Z[0] + Im Z[0] and bin h their difference, both real. The loop below cannot
        // produce them, because its partner index h - k would be h, one row past the arrays.
        const __m256d z0r = _mm256_loadu_pd(re), z0i = _mm256_loadu_pd(im);
        const __m256d x0 = _mm256_add_pd(z0r, z0i), xh = _mm256_sub_pd(z0r, z0i);
        _mm_storeu_ps(power, _mm256_cvtpd_ps(_mm256_mul_pd(x0, x0)));
        _mm_storeu_ps(power + static_cast<size_t>(h) * V, _mm256_cvtpd_ps(_mm256_mul_pd(xh, xh)));
    }
    const __m256d half = _mm256_set1_pd(0.5);
    // Each step yields bins k and h - k from the same two inputs. For h = 256, k = 1 to 128 covers
    // bins 1 to 255; at k = 128 both are the same bin.
    for (int32_t k = 1; k <= h / 2; ++k) {
        const int32_t q = h - k;
        const __m256d kr = _mm256_loadu_pd(re + static_cast<size_t>(k) * V);
        const __m256d ki = _mm256_loadu_pd(im + static_cast<size_t>(k) * V);
        const __m256d qr = _mm256_loadu_pd(re + static_cast<size_t>(q) * V);
        const __m256d qi = _mm256_loadu_pd(im + static_cast<size_t>(q) * V);
        const __m256d er = _mm256_mul_pd(half, _mm256_add_pd(kr, qr));
        const __m256d ei = _mm256_mul_pd(half, _mm256_sub_pd(ki, qi));
        const __m256d dr = _mm256_mul_pd(half, _mm256_sub_pd(kr, qr));
        const __m256d di = _mm256_mul_pd(half, _mm256_add_pd(ki, qi));
        const __m256d cr = _mm256_set1_pd(tab_.split_re[static_cast<size_t>(k)]);
        const __m256d ci = _mm256_set1_pd(tab_.split_im[static_cast<size_t>(k)]);
        // orr + i oii is -i W D, with W the table entry and D = dr + i di. Bin k is E plus this
        // term and bin h - k the conjugate of E minus it, hence oii - ei below.
        const __m256d orr = _mm256_fmadd_pd(di, cr, _mm256_mul_pd(dr, ci));
        const __m256d oii = _mm256_fmsub_pd(di, ci, _mm256_mul_pd(dr, cr));
        _mm_storeu_ps(power + static_cast<size_t>(k) * V, sq(_mm256_add_pd(er, orr), _mm256_add_pd(ei, oii)));
        if (q != k)
            _mm_storeu_ps(power + static_cast<size_t>(q) * V, sq(_mm256_sub_pd(er, orr), _mm256_sub_pd(oii, ei)));
    }

    // The filterbank product in single precision, one frame per lane.
    for (int32_t mb = 0; mb < bands.n_mels; ++mb) {
        const float* w = bands.weights + static_cast<size_t>(mb) * bands.n_bins;
        // Accumulates in float with one rounding per fused step, unlike the double sums of the
        // table path, so the order of k affects the last bits.
        __m128 acc = _mm_setzero_ps();
        for (int32_t k = bands.lo[mb]; k < bands.hi[mb]; ++k)
            acc = _mm_fmadd_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(power + static_cast<size_t>(k) * V), acc);
        _mm_storeu_ps(mel_out + static_cast<size_t>(mb) * V, log_rule_f(acc, rule, log_floor));
    }
}

#else // no vector kernels on this target

bool available() { return false; }
void log_f64(const double* x, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = std::log(x[i]);
}
// These bodies do nothing and leave mel_out untouched; available is false on this target, so
// callers must take their scalar route.
void TablePlan::mel(const float* const*, const float*, const Bands&, LogRule, float*, float*) const {}
void Pow2Plan::mel(const double* const*, const double*, const Bands&, LogRule, float, double*, float*) const {}

#endif

} // namespace orvel::lanes
