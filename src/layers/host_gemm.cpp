#include "layers/host_gemm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ggml.h"
#include "layers/host_simd.h"
#include "layers/graph.h"
#include "layers/host_conv.h"
#include "layers/host_ops.h"

#if ORVEL_HOST_SIMD
#include <cpuid.h>
#endif

namespace orvel::host_gemm {

namespace {

// Rows of a packed weight panel, and columns of the register tile.
constexpr int64_t kMR = 16;
constexpr int64_t kNR = 6;
// Inner-dimension block, from K alone (never from the columns or the
// threads, so a column's sums are the same in any batch or split): all of K
// while a strip of activations (K x 6 floats) stays in L1 beside the panels
// streaming through it, else blocks of kKC.
constexpr int64_t kKWhole = 512;
constexpr int64_t kKC = 256;
inline int64_t kc_for(int64_t K) { return K <= kKWhole ? K : kKC; }
// Packed weight rows kept in L2 while every strip of activations runs over
// them, and the packed activations' block (L2 / L3).
constexpr int64_t kABlockFloats = 48 * 1024;
constexpr int64_t kBBlockFloats = 256 * 1024;
// Shorter activations (a few frames) are left to ggml, whose kernels are
// made for them.
constexpr int64_t kMinN = 8;
// A thread with fewer weight panels than this reads the activations where
// they lie instead of packing them: packing costs the same for one panel as
// for all, and with several threads every thread would pack all of b for
// its few panels.
constexpr int64_t kPackBPanels = 32;
// Unless the activations are too many to stay in L2 between the panels
// (a convolution's thousands of frames over a long inner dimension): then
// reading them in place streams them from L3 or memory once per panel, and
// a range of a few panels packs them once for all of its panels instead.
constexpr int64_t kDirectBytes = 256 * 1024;
constexpr int64_t kMinPackPanels = 3;
inline bool pack_columns(int64_t panels, int64_t cols, int64_t K) {
    return panels >= kPackBPanels ||
           (panels >= kMinPackPanels && cols * K * static_cast<int64_t>(sizeof(float)) > kDirectBytes);
}
// Columns per job where jobs group panels to pack their columns (above):
// a job's packed strips serve all of its panels from L2.
constexpr int64_t kGroupCols = 96;
// Where the columns are packed before the product: jobs per thread wanted
// of small jobs, the fewest panels of a large one, large jobs per thread,
// and panels of a job at most.
constexpr int64_t kJobsPerThread = 6;
constexpr int64_t kBigGroup = 6;
constexpr int64_t kBigJobsPerThread = 4;
constexpr int64_t kMaxGroup = 24;
// Packed columns of more than this come from memory again for every job
// that reads them (measured with a 32 MB last-level cache: 8 and 12 MB of
// columns stayed there between the jobs, 16 and 30 MB did not; the cache
// sizes the system reports here are the host's, not this machine's share),
// so the fewest jobs per thread then, for groups as large as that leaves.
constexpr long long kCachedColumnsBytes = 12LL << 20;
constexpr int64_t kStreamJobsPerThread = 3;
std::atomic<long long> g_cached_columns_bytes{0};

// The benchmark's probe (testing::set_probe): absolute clock readings per
// thread of the last node run, read and cleared by probe_last.
std::atomic<bool> g_probe{false};
testing::ThreadTimes g_probe_times[testing::kProbeThreads];
std::atomic<int> g_probe_nth{0};
thread_local long long t_pack_ns = 0;
thread_local int t_jobs = 0;
inline long long probe_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Operands as plain arrays: element strides inside a matrix, byte strides
// between the batch matrices.
struct Operands {
    const char* a = nullptr;
    bool a_f16 = false;
    int64_t lda = 0;
    size_t a_nb2 = 0, a_nb3 = 0;
    const float* b = nullptr;
    int64_t ldb = 0;
    size_t b_nb2 = 0, b_nb3 = 0;
    float* c = nullptr;
    int64_t ldc = 0;
    size_t c_nb2 = 0, c_nb3 = 0;
    int64_t M = 0, N = 0, K = 0;
    int64_t B2 = 1, B3 = 1; // batch of b and c
    int64_t r2 = 1, r3 = 1; // b's batch matrices per a's
    const float* bias = nullptr; // M values added to every column, or none
    bool silu = false;
    bool gelu = false;
    bool tanh = false;
    bool relu = false;
    // residual + scale * (a b + bias), the residual shaped like c
    const float* resid = nullptr;
    int64_t ld_resid = 0;
    size_t r_nb2 = 0, r_nb3 = 0;
    float scale = 1.0f;
    // Shared by the product's threads, zeroed by the node before it: jobs
    // are taken from it one at a time (none: a fixed share per thread).
    uint64_t* jobs = nullptr;
    // b already packed by the node before the product (see packed_floats),
    // each batch matrix bp_nb2 / bp_nb3 bytes apart; none: b as it lies.
    const float* bp = nullptr;
    size_t bp_nb2 = 0, bp_nb3 = 0;
    // Where the finished sums are packed too, as packed_floats lays out the
    // columns of a product whose inner dimension is M (one batch matrix).
    float* pack_out = nullptr;
    // Whole tiles of sums go to pack_out alone, not to c: no node reads c
    // (the tiles at the edges, which pack_sums packs from c, still store it).
    bool pack_only = false;
};

// The activations of a batch matrix packed whole, for all of a product's
// threads at once: inner block k0 (of kc_for(K)), strip s of kNR columns
// at k0 * strips * kNR + s * kc * kNR, strip[k][kNR], columns past N zeros:
// each strip as run_range packs it for itself.
inline int64_t packed_floats(int64_t N, int64_t K) { return (N + kNR - 1) / kNR * kNR * K; }

#if ORVEL_HOST_SIMD

using host_simd::transpose8;

ORVEL_SIMD_TARGET inline __m256 load8(const char* row, bool f16, int64_t k) {
    if (f16) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k * 2)));
    return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + k);
}

ORVEL_SIMD_TARGET inline float load1(const char* row, bool f16, int64_t k) {
    if (f16) {
        uint16_t h;
        std::memcpy(&h, row + k * 2, sizeof h);
        return _cvtsh_ss(h);
    }
    return reinterpret_cast<const float*>(row)[k];
}

// Rows m0 .. m0+15 of a, inner positions k0 .. k0+kc, into panel[k][16];
// rows past M are zeros.
ORVEL_SIMD_TARGET void pack_panel(const char* a, bool f16, int64_t lda, int64_t M, int64_t m0, int64_t k0,
                                  int64_t kc, float* panel) {
    const size_t esz = f16 ? 2 : 4;
    for (int64_t half = 0; half < 2; ++half) {
        const char* rows[8];
        int64_t valid = 0;
        for (int64_t r = 0; r < 8; ++r) {
            const int64_t m = m0 + half * 8 + r;
            rows[r] = m < M ? a + static_cast<size_t>(m) * lda * esz : nullptr;
            if (m < M) valid = r + 1;
        }
        float* out = panel + half * 8;
        int64_t k = 0;
        for (; k + 8 <= kc; k += 8) {
            __m256 v[8];
            for (int64_t r = 0; r < 8; ++r)
                v[r] = r < valid ? load8(rows[r], f16, k0 + k) : _mm256_setzero_ps();
            transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
            for (int64_t j = 0; j < 8; ++j) _mm256_store_ps(out + (k + j) * kMR, v[j]);
        }
        for (; k < kc; ++k)
            for (int64_t r = 0; r < 8; ++r) out[k * kMR + r] = r < valid ? load1(rows[r], f16, k0 + k) : 0.0f;
    }
}

// What the last inner block does to its sums before storing them: add the
// bias (16 values), apply SiLU, the exact GELU, tanh or ReLU, or store
// residual + scale * sum.
struct Epilogue {
    const float* bias = nullptr;
    bool silu = false;
    bool gelu = false;
    bool tanh = false;
    bool relu = false;
    const float* resid = nullptr; // at this tile's first row and column
    int64_t ld_resid = 0;
    float scale = 1.0f;
};

// The finishing steps an operation asks for (either product's operands),
// with no bias or residual yet: those are placed per tile.
template <class Op>
Epilogue finish_of(const Op& op) {
    Epilogue ep;
    ep.silu = op.silu;
    ep.gelu = op.gelu;
    ep.tanh = op.tanh;
    ep.relu = op.relu;
    ep.scale = op.scale;
    ep.ld_resid = op.ld_resid;
    return ep;
}

using host_simd::exp8;

ORVEL_SIMD_TARGET inline __m256 silu8(__m256 v) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), v));
    return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// The second operand is what max returns for a NaN or two zeros, so this is
// x > 0 ? x : 0 as ggml's ReLU has it.
ORVEL_SIMD_TARGET inline __m256 relu8(__m256 v) { return _mm256_max_ps(v, _mm256_setzero_ps()); }

ORVEL_SIMD_TARGET inline __m256 finish(__m256 v, const Epilogue* ep, int half, const float* resid_col) {
    if (ep->bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(ep->bias + half * 8));
    if (ep->silu) v = silu8(v);
    if (ep->gelu) v = host_simd::gelu8(v);
    if (ep->tanh) v = host_simd::tanh8(v);
    if (ep->relu) v = relu8(v);
    if (resid_col != nullptr)
        v = _mm256_fmadd_ps(v, _mm256_set1_ps(ep->scale), _mm256_loadu_ps(resid_col + half * 8));
    return v;
}

// finish over a whole tile's sums (rows lo 0-7, hi 8-15 of NR columns),
// each step over all of them before the next: the same operations on each
// value as finish, but the tile's SiLU (an exponential and a division
// each, long chains of dependent steps) run side by side, where a call per
// column ran them nearly one after another and cost the first product of a
// feed-forward a tenth of its time.
// Not inlined: inside the tile's function its code took the registers of
// the tile's loop.
template <int NR>
ORVEL_SIMD_TARGET __attribute__((noinline)) void finish_tile(__m256 (&lo)[NR], __m256 (&hi)[NR],
                                                             const Epilogue* ep) {
    if (ep->bias != nullptr) {
        const __m256 b0 = _mm256_loadu_ps(ep->bias), b1 = _mm256_loadu_ps(ep->bias + 8);
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) lo[j] = _mm256_add_ps(lo[j], b0), hi[j] = _mm256_add_ps(hi[j], b1);
    }
    if (ep->silu) {
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) lo[j] = silu8(lo[j]), hi[j] = silu8(hi[j]);
    }
    if (ep->gelu) {
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) lo[j] = host_simd::gelu8(lo[j]), hi[j] = host_simd::gelu8(hi[j]);
    }
    if (ep->tanh) {
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) lo[j] = host_simd::tanh8(lo[j]), hi[j] = host_simd::tanh8(hi[j]);
    }
    if (ep->relu) {
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) lo[j] = relu8(lo[j]), hi[j] = relu8(hi[j]);
    }
    if (ep->resid != nullptr) {
        const __m256 s = _mm256_set1_ps(ep->scale);
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) {
            const float* rj = ep->resid + j * ep->ld_resid;
            lo[j] = _mm256_fmadd_ps(lo[j], s, _mm256_loadu_ps(rj));
            hi[j] = _mm256_fmadd_ps(hi[j], s, _mm256_loadu_ps(rj + 8));
        }
    }
}

// A whole tile's 16 rows of 6 columns into out[16][6], as pack_b lays out
// a strip of 6 columns whose inner positions are these rows. Each row is
// stored as eight floats, its last two spilling into the next row's first
// two, which that row's store then writes over; the last row stores its six
// alone.
ORVEL_SIMD_TARGET inline void pack_tile(const __m256 (&lo)[kNR], const __m256 (&hi)[kNR], float* out) {
    for (int half = 0; half < 2; ++half) {
        const __m256* h = half == 0 ? lo : hi;
        __m256 v[8] = {h[0], h[1], h[2], h[3], h[4], h[5], _mm256_setzero_ps(), _mm256_setzero_ps()};
        transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        float* o = out + half * 8 * kNR;
        for (int i = 0; i < 7; ++i) _mm256_storeu_ps(o + i * kNR, v[i]);
        if (half == 0) {
            _mm256_storeu_ps(o + 7 * kNR, v[7]);
        } else {
            _mm_storeu_ps(o + 7 * kNR, _mm256_castps256_ps128(v[7]));
            _mm_storel_pi(reinterpret_cast<__m64*>(o + 7 * kNR + 4), _mm256_extractf128_ps(v[7], 1));
        }
    }
}

// Columns n0 .. n0+nc of b, inner positions k0 .. k0+kc, into strips of
// kNR columns, each strip[k][kNR]: the tile then reads one stream. Columns
// past nc are zeros, so every strip runs the whole tile.
ORVEL_SIMD_TARGET void pack_b(const float* b, int64_t ldb, int64_t n0, int64_t nc, int64_t k0, int64_t kc,
                              float* out) {
    for (int64_t s = 0; s * kNR < nc; ++s) {
        float* strip = out + s * kc * kNR;
        const int64_t cols = std::min(kNR, nc - s * kNR);
        const float* src[kNR];
        for (int64_t j = 0; j < kNR; ++j) src[j] = j < cols ? b + (n0 + s * kNR + j) * ldb + k0 : nullptr;
        if (cols == kNR) {
            int64_t k = 0;
            for (; k + 8 <= kc; k += 8) {
                // Six rows of eight into eight rows of six, through a 8x8
                // transpose whose last two rows are left over.
                __m256 v[8];
                for (int64_t j = 0; j < kNR; ++j) v[j] = _mm256_loadu_ps(src[j] + k);
                v[6] = v[7] = _mm256_setzero_ps();
                transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
                float* o = strip + k * kNR;
                for (int64_t i = 0; i < 8; ++i) {
                    // 6 of the 8 lanes: the low four, then two.
                    _mm_storeu_ps(o + i * kNR, _mm256_castps256_ps128(v[i]));
                    _mm_storel_pi(reinterpret_cast<__m64*>(o + i * kNR + 4), _mm256_extractf128_ps(v[i], 1));
                }
            }
            for (; k < kc; ++k)
                for (int64_t j = 0; j < kNR; ++j) strip[k * kNR + j] = src[j][k];
        } else {
            for (int64_t k = 0; k < kc; ++k)
                for (int64_t j = 0; j < kNR; ++j) strip[k * kNR + j] = j < cols ? src[j][k] : 0.0f;
        }
    }
}

// c[j][0..15] (+)= sum_k panel[k][0..15] * strip[k][j] for the first NR
// columns; only the first mrows rows are written. ep, when given, finishes
// the sums (the last inner block). Each column's sums run the same
// operations in the same order whichever strip or panel it falls in, and
// whatever NR: a strip's last columns take a narrower tile, not zeros.
// With `ldb` 0 the strip is packed (strip[k][kNR]); otherwise it is column 0
// of NR whole columns of b, ldb floats apart, read where they lie. Both
// forms run the same multiply-adds in the same order, so they give the same
// bits. `pack`, for a whole tile of 6 columns alone, is where its finished
// sums are packed too (pack_tile), and with `pack_only` only there.
template <int NR>
ORVEL_SIMD_TARGET void tile_n(int64_t kc, const float* panel, const float* strip, int64_t ldb, float* c,
                              int64_t ldc, bool accumulate, int64_t mrows, const Epilogue* ep, float* pack,
                              bool pack_only) {
    __m256 lo[NR], hi[NR];
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) lo[j] = hi[j] = _mm256_setzero_ps();
    const float* p = panel;
    if (ldb == 0) {
        const float* q = strip;
#pragma GCC unroll 4
        for (int64_t k = 0; k < kc; ++k) {
            const __m256 a0 = _mm256_load_ps(p);
            const __m256 a1 = _mm256_load_ps(p + 8);
            p += kMR;
#pragma GCC unroll 8
            for (int j = 0; j < NR; ++j) {
                const __m256 bv = _mm256_broadcast_ss(q + j);
                lo[j] = _mm256_fmadd_ps(a0, bv, lo[j]);
                hi[j] = _mm256_fmadd_ps(a1, bv, hi[j]);
            }
            q += kNR;
        }
    } else {
        const float* q[NR];
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) q[j] = strip + j * ldb;
#pragma GCC unroll 4
        for (int64_t k = 0; k < kc; ++k) {
            const __m256 a0 = _mm256_load_ps(p);
            const __m256 a1 = _mm256_load_ps(p + 8);
            p += kMR;
#pragma GCC unroll 8
            for (int j = 0; j < NR; ++j) {
                const __m256 bv = _mm256_broadcast_ss(q[j] + k);
                lo[j] = _mm256_fmadd_ps(a0, bv, lo[j]);
                hi[j] = _mm256_fmadd_ps(a1, bv, hi[j]);
            }
        }
    }
    if (mrows == kMR) {
        if (accumulate) {
#pragma GCC unroll 8
            for (int j = 0; j < NR; ++j) {
                lo[j] = _mm256_add_ps(lo[j], _mm256_loadu_ps(c + j * ldc));
                hi[j] = _mm256_add_ps(hi[j], _mm256_loadu_ps(c + j * ldc + 8));
            }
        }
        if (ep == nullptr && pack == nullptr) {
#pragma GCC unroll 8
            for (int j = 0; j < NR; ++j) {
                _mm256_storeu_ps(c + j * ldc, lo[j]);
                _mm256_storeu_ps(c + j * ldc + 8, hi[j]);
            }
            return;
        }
        // Through a copy, so the loop's registers never have an address.
        __m256 flo[NR], fhi[NR];
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) flo[j] = lo[j], fhi[j] = hi[j];
        if (ep != nullptr) finish_tile<NR>(flo, fhi, ep);
        if (pack == nullptr || !pack_only) {
#pragma GCC unroll 8
            for (int j = 0; j < NR; ++j) {
                _mm256_storeu_ps(c + j * ldc, flo[j]);
                _mm256_storeu_ps(c + j * ldc + 8, fhi[j]);
            }
        }
        if constexpr (NR == kNR) {
            if (pack != nullptr) pack_tile(flo, fhi, pack);
        }
        return;
    }
    // Rows past M: through a buffer, so nothing outside c is read or written.
    alignas(32) float tmp[kMR];
    alignas(32) float res[kMR];
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) {
        float* cj = c + j * ldc;
        __m256 v0 = lo[j], v1 = hi[j];
        if (accumulate) {
            for (int64_t r = 0; r < kMR; ++r) tmp[r] = r < mrows ? cj[r] : 0.0f;
            v0 = _mm256_add_ps(v0, _mm256_load_ps(tmp));
            v1 = _mm256_add_ps(v1, _mm256_load_ps(tmp + 8));
        }
        if (ep != nullptr) {
            const float* rj = nullptr;
            if (ep->resid != nullptr) {
                for (int64_t r = 0; r < kMR; ++r) res[r] = r < mrows ? ep->resid[j * ep->ld_resid + r] : 0.0f;
                rj = res;
            }
            v0 = finish(v0, ep, 0, rj);
            v1 = finish(v1, ep, 1, rj);
        }
        _mm256_store_ps(tmp, v0);
        _mm256_store_ps(tmp + 8, v1);
        for (int64_t r = 0; r < mrows; ++r) cj[r] = tmp[r];
    }
}

ORVEL_SIMD_TARGET void tile(int64_t kc, const float* panel, const float* strip, int64_t ldb, float* c,
                            int64_t ldc, bool accumulate, int64_t mrows, int64_t ncols, const Epilogue* ep,
                            float* pack, bool pack_only) {
    static_assert(kNR == 6, "one tile per width");
    switch (ncols) {
    case 6: tile_n<6>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep, pack, pack_only); break;
    case 5: tile_n<5>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep, nullptr, false); break;
    case 4: tile_n<4>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep, nullptr, false); break;
    case 3: tile_n<3>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep, nullptr, false); break;
    case 2: tile_n<2>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep, nullptr, false); break;
    default: tile_n<1>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep, nullptr, false); break;
    }
}

// The weight rows of the panel block packed next, fetched a share at a time
// while the tiles of the current block run: the encoder's weights come from
// memory (far more of them than the L3 holds), and the packing loop alone
// keeps too few of their lines in flight to hide that.
class Prefetch {
public:
    Prefetch() = default;
    Prefetch(const char* a, size_t row_bytes, int64_t m_begin, int64_t m_end, size_t offset, size_t bytes)
        : a_(a), row_bytes_(row_bytes), m_begin_(m_begin), lines_per_row_((bytes + 63) / 64), offset_(offset) {
        total_ = m_end > m_begin ? static_cast<size_t>(m_end - m_begin) * lines_per_row_ : 0;
    }
    size_t total() const { return total_; }
    ORVEL_SIMD_TARGET void step(size_t count) {
        for (const size_t end = std::min(total_, next_ + count); next_ < end; ++next_) {
            const size_t row = next_ / lines_per_row_, line = next_ % lines_per_row_;
            const char* at = a_ + (static_cast<size_t>(m_begin_) + row) * row_bytes_ + offset_ + line * 64;
            _mm_prefetch(at, _MM_HINT_T0);
        }
    }

private:
    const char* a_ = nullptr;
    size_t row_bytes_ = 0;
    int64_t m_begin_ = 0;
    size_t lines_per_row_ = 1;
    size_t offset_ = 0;
    size_t total_ = 0, next_ = 0;
};

// A thread's packing buffers, kept between products (ggml's compute threads
// live on), so a product allocates nothing once they have grown.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(p_); }
    float* get(size_t floats) {
        if (floats > n_) {
            std::free(p_);
            const size_t bytes = (floats * sizeof(float) + 63) / 64 * 64;
            p_ = static_cast<float*>(std::aligned_alloc(64, bytes));
            n_ = p_ != nullptr ? floats : 0;
        }
        return p_;
    }

private:
    float* p_ = nullptr;
    size_t n_ = 0;
};

// Rows of panels p0 .. p1 and columns n_begin .. n_end of the finished sums
// c into op.pack_out: the strips and inner blocks a product over these sums
// reads (inner dimension op.M), each strip as pack_b packs it. Column
// chunks start on a strip, so no other range writes these strips' rows.
ORVEL_SIMD_TARGET void pack_sums(const Operands& op, const float* c, int64_t p0, int64_t p1, int64_t n_begin,
                                 int64_t n_end) {
    const int64_t kc_max = kc_for(op.M), width = (op.N + kNR - 1) / kNR * kNR;
    const int64_t m_lo = p0 * kMR, m_hi = std::min(op.M, p1 * kMR);
    for (int64_t k0 = m_lo / kc_max * kc_max; k0 < m_hi; k0 += kc_max) {
        const int64_t kc = std::min(kc_max, op.M - k0), r0 = std::max(m_lo, k0), r1 = std::min(m_hi, k0 + kc);
        for (int64_t n = n_begin; n < n_end; n += kNR)
            pack_b(c, op.ldc, n, std::min(kNR, op.N - n), r0, r1 - r0,
                   op.pack_out + k0 * width + n / kNR * kc * kNR + (r0 - k0) * kNR);
    }
}

// Panels p0 .. p1 of one batch matrix, columns n_begin .. n_end. The inner
// dimension is cut the same way whatever the columns or the thread, so a
// column's sums do not depend on its neighbours.
// `after`, when given, is the weight block this thread packs next, after
// the range: fetched while the range's last block runs.
ORVEL_SIMD_TARGET void run_range(const Operands& op, int64_t i2, int64_t i3, int64_t p0, int64_t p1,
                                 int64_t n_begin, int64_t n_end, const Prefetch* after = nullptr) {
    const int64_t kc_max = kc_for(op.K);
    int64_t mb_panels = std::min(p1 - p0, std::max<int64_t>(1, kABlockFloats / (kc_max * kMR)));
    int64_t nc_max = std::min(std::max<int64_t>(kNR, kBBlockFloats / kc_max / kNR * kNR),
                              (n_end - n_begin + kNR - 1) / kNR * kNR);
    const bool prepacked = op.bp != nullptr;
    const bool direct = !prepacked && !pack_columns(p1 - p0, n_end - n_begin, op.K);
    // Read in place, the columns come from L2 while one panel stays in L1.
    if (direct) mb_panels = 1;
    thread_local Scratch a_scratch, b_scratch;
    float* apack = a_scratch.get(static_cast<size_t>(mb_panels * kc_max * kMR));
    float* bpack = direct || prepacked ? nullptr : b_scratch.get(static_cast<size_t>(nc_max * kc_max));
    // Without memory for the blocks, one panel and one strip on the stack
    // give the same sums, only slower.
    alignas(64) float panel_1[kKWhole * kMR];
    alignas(64) float strip_1[kKWhole * kNR];
    if (apack == nullptr || (!direct && !prepacked && bpack == nullptr)) {
        mb_panels = 1;
        nc_max = kNR;
        apack = panel_1;
        if (!direct && !prepacked) bpack = strip_1;
    }

    const char* a = op.a + (i2 / op.r2) * op.a_nb2 + (i3 / op.r3) * op.a_nb3;
    const float* b = reinterpret_cast<const float*>(reinterpret_cast<const char*>(op.b) + i2 * op.b_nb2 +
                                                    i3 * op.b_nb3);
    float* c = reinterpret_cast<float*>(reinterpret_cast<char*>(op.c) + i2 * op.c_nb2 + i3 * op.c_nb3);
    const float* bp = prepacked ? reinterpret_cast<const float*>(reinterpret_cast<const char*>(op.bp) +
                                                                 i2 * op.bp_nb2 + i3 * op.bp_nb3)
                                : nullptr;
    const int64_t bp_width = (op.N + kNR - 1) / kNR * kNR;
    const float* resid = op.resid == nullptr ? nullptr
                                             : reinterpret_cast<const float*>(reinterpret_cast<const char*>(op.resid) +
                                                                              i2 * op.r_nb2 + i3 * op.r_nb3);
    const size_t esz = op.a_f16 ? 2 : 4;
    const size_t row_bytes = static_cast<size_t>(op.lda) * esz;
    // Where no thread packs the columns (read in place, or packed before
    // the product), a block of panels runs all of its inner blocks before
    // the next: its sums then stay in L2 from one inner block to the next,
    // where taking every block of panels at each inner block sent the whole
    // output to L3 and back (over few columns and a long inner dimension,
    // a tenth of the product's time). Where the thread packs its columns,
    // an inner block of them serves all of its panels first. Either way each
    // sum adds the same inner blocks in the same order.
    const bool panels_outer = direct || prepacked;
    // The weight rows of the block packed after (k0, nb0, pb0), if any.
    const auto next_block = [&](int64_t k0, int64_t nb0, int64_t pb0) {
        int64_t pn = pb0, kn = k0;
        bool end = false;
        if (panels_outer) {
            kn += kc_max;
            if (kn >= op.K) {
                kn = 0;
                pn += mb_panels;
                if (pn >= p1) pn = p0, end = nb0 + nc_max >= n_end;
            }
        } else {
            pn += mb_panels;
            if (pn >= p1) {
                pn = p0;
                if (nb0 + nc_max >= n_end) kn += kc_max;
            }
            end = kn >= op.K;
        }
        if (end) return after != nullptr ? *after : Prefetch();
        const int64_t mn = pn * kMR, mn_end = std::min(op.M, std::min(p1, pn + mb_panels) * kMR);
        return Prefetch(a, row_bytes, mn, mn_end, static_cast<size_t>(kn) * esz,
                        static_cast<size_t>(std::min(kc_max, op.K - kn)) * esz);
    };
    const bool probing = g_probe.load(std::memory_order_relaxed);
    if (probing) ++t_jobs;
    // The packed sums' inner blocks (their inner dimension is M): a block
    // holds whole panels, so a whole tile's 16 rows lie in one.
    const int64_t sums_kc = kc_for(op.M), sums_width = (op.N + kNR - 1) / kNR * kNR;
    static_assert(kKC % kMR == 0, "inner blocks of whole panels");
    // Inner block k0 of panels pb0 .. over the columns nb0 .., theirs
    // packed in bpack if this thread packs them.
    const auto run_block = [&](int64_t k0, int64_t nb0, int64_t pb0) {
        const int64_t kc = std::min(kc_max, op.K - k0);
        // The last inner block finishes the sums.
        const bool last = k0 + kc == op.K;
        const bool finishing = last && (op.bias != nullptr || op.silu || op.gelu || op.tanh || op.relu ||
                                        op.resid != nullptr);
        const bool packs = last && op.pack_out != nullptr;
        const int64_t nb = std::min(nc_max, n_end - nb0);
        const int64_t strips = (nb + kNR - 1) / kNR;
        const int64_t pb1 = std::min(p1, pb0 + mb_panels);
        const long long pack_t0 = probing ? probe_now() : 0;
        for (int64_t p = pb0; p < pb1; ++p)
            pack_panel(a, op.a_f16, op.lda, op.M, p * kMR, k0, kc, apack + (p - pb0) * kc * kMR);
        if (probing) t_pack_ns += probe_now() - pack_t0;
        Prefetch ahead = next_block(k0, nb0, pb0);
        const size_t per_strip = (ahead.total() + static_cast<size_t>(strips) - 1) / static_cast<size_t>(strips);
        for (int64_t s = 0; s < strips; ++s) {
            ahead.step(per_strip);
            const int64_t n = nb0 + s * kNR;
            const int64_t cols = std::min(kNR, nb - s * kNR);
            // Read in place, a strip takes only its own columns.
            const float* strip = direct      ? b + n * op.ldb + k0
                                 : prepacked ? bp + k0 * bp_width + n / kNR * kc * kNR
                                             : bpack + s * kc * kNR;
            const int64_t ldb = direct ? op.ldb : 0;
            for (int64_t p = pb0; p < pb1; ++p) {
                const int64_t m0 = p * kMR;
                const int64_t mrows = std::min(kMR, op.M - m0);
                Epilogue ep = finish_of(op);
                alignas(32) float bias_tail[kMR] = {};
                if (finishing && op.bias != nullptr) {
                    ep.bias = op.bias + m0;
                    if (mrows < kMR) {
                        std::copy(ep.bias, ep.bias + mrows, bias_tail);
                        ep.bias = bias_tail;
                    }
                }
                ep.resid = resid != nullptr ? resid + n * op.ld_resid + m0 : nullptr;
                // A whole tile packs its sums from its registers.
                float* pack = nullptr;
                if (packs && cols == kNR && mrows == kMR) {
                    const int64_t s0 = m0 / sums_kc * sums_kc, skc = std::min(sums_kc, op.M - s0);
                    pack = op.pack_out + s0 * sums_width + n / kNR * skc * kNR + (m0 - s0) * kNR;
                }
                tile(kc, apack + (p - pb0) * kc * kMR, strip, ldb, c + n * op.ldc + m0, op.ldc, k0 > 0, mrows,
                     cols, finishing ? &ep : nullptr, pack, op.pack_only);
            }
            // The rest packed while the strip's sums are still in L1: at the
            // range's end they had left it (and, for a long range on one
            // thread, L2 too).
            if (packs && cols < kNR) {
                pack_sums(op, c, pb0, pb1, n, n + cols);
            } else if (packs && pb1 * kMR > op.M) {
                pack_sums(op, c, pb1 - 1, pb1, n, n + cols);
            }
        }
    };
    if (panels_outer) {
        for (int64_t nb0 = n_begin; nb0 < n_end; nb0 += nc_max)
            for (int64_t pb0 = p0; pb0 < p1; pb0 += mb_panels)
                for (int64_t k0 = 0; k0 < op.K; k0 += kc_max) run_block(k0, nb0, pb0);
        return;
    }
    for (int64_t k0 = 0; k0 < op.K; k0 += kc_max)
        for (int64_t nb0 = n_begin; nb0 < n_end; nb0 += nc_max) {
            pack_b(b, op.ldb, nb0, std::min(nc_max, n_end - nb0), k0, std::min(kc_max, op.K - k0), bpack);
            for (int64_t pb0 = p0; pb0 < p1; pb0 += mb_panels) run_block(k0, nb0, pb0);
        }
}

// The first weight block of panel p of batch matrix (i2, i3).
Prefetch first_block(const Operands& op, int64_t i2, int64_t i3, int64_t p) {
    const size_t esz = op.a_f16 ? 2 : 4;
    const char* a = op.a + (i2 / op.r2) * op.a_nb2 + (i3 / op.r3) * op.a_nb3;
    return Prefetch(a, static_cast<size_t>(op.lda) * esz, p * kMR, std::min(op.M, (p + 1) * kMR), 0,
                    static_cast<size_t>(kc_for(op.K)) * esz);
}

// Jobs of `group` panels over column chunks of `chunk_cols`, every batch
// matrix's, taken from the product's counter until none is left; each job
// starts the read of the next one's first weight block. With `split_tail`,
// the last nth jobs are taken as two halves each: where every thread has
// only a few large jobs, a thread slowed on one of them (or started late)
// otherwise left the others idle for most of a job at the node's end.
void take_group_jobs(const Operands& op, int64_t P, int64_t group, int64_t chunks, int64_t chunk_cols, int nth,
                     bool split_tail) {
    const int64_t G = (P + group - 1) / group;
    const int64_t whole = op.B2 * op.B3 * chunks * G;
    const int64_t tail = split_tail && whole > nth && group >= 2 ? nth : 0;
    const int64_t n_jobs = whole + tail; // the tail's jobs counted twice
    // Job j as (panel row and column chunk of the group job, first panel,
    // end panel).
    struct Job {
        int64_t rest, p0, p1;
    };
    const auto job_at = [&](int64_t j) {
        int64_t g = j, half = -1;
        // The tail's first halves, then its second halves: the two halves
        // of one job, neighbours, seldom run at once.
        if (j >= whole - tail) {
            g = whole - tail + (j - (whole - tail)) % tail;
            half = (j - (whole - tail)) / tail;
        }
        // A row's even groups first, then its odd ones, so the jobs that
        // run at once are not neighbours: the product's output (and the
        // sums a feed-forward packs) lie 32 bytes off a cache line as often
        // as not (ggml aligns tensors to 32), and then every line at a panel
        // boundary holds rows of both panels; stored by two threads at once
        // it went back and forth between their caches at every inner block.
        const int64_t gi = g % G, evens = (G + 1) / 2, order = gi < evens ? 2 * gi : 2 * (gi - evens) + 1;
        Job job{g / G, order * group, std::min(P, order * group + group)};
        if (half >= 0) {
            const int64_t mid = job.p0 + (job.p1 - job.p0 + 1) / 2;
            if (half == 0) job.p1 = mid; else job.p0 = mid;
        }
        return job;
    };
    const auto take = [&] { return static_cast<int64_t>(__atomic_fetch_add(op.jobs, 1, __ATOMIC_RELAXED)); };
    for (int64_t j = take(); j < n_jobs;) {
        const int64_t next = take();
        const Job job = job_at(j);
        const int64_t chunk = job.rest % chunks, batch = job.rest / chunks;
        const int64_t n_begin = chunk * chunk_cols, n_end = std::min(op.N, n_begin + chunk_cols);
        Prefetch after;
        if (next < n_jobs) {
            const Job nj = job_at(next);
            const int64_t b_next = nj.rest / chunks;
            if (nj.p0 < nj.p1) after = first_block(op, b_next % op.B2, b_next / op.B2, nj.p0);
        }
        if (n_begin < n_end && job.p0 < job.p1)
            run_range(op, batch % op.B2, batch / op.B2, job.p0, job.p1, n_begin, n_end, &after);
        j = next;
    }
}

// Columns packed for all threads but too many to stay in the cache: each
// job streams its chunk of them from memory, so the product reads them as
// often as it has groups of panels, and each weight panel once per chunk.
// Groups and chunks that read the least of both, with at least
// kStreamJobsPerThread jobs per thread, as many for every thread where a
// few more chunks allow it. False (nothing run) where the columns fit.
bool stream_columns(const Operands& op, int64_t P, int64_t batches, int nth) {
    const double cols_bytes = static_cast<double>(op.N) * static_cast<double>(op.K) * sizeof(float);
    const long long cached = g_cached_columns_bytes.load(std::memory_order_relaxed);
    if (cols_bytes <= static_cast<double>(cached > 0 ? cached : kCachedColumnsBytes)) return false;
    const double weight_bytes = static_cast<double>(op.M) * static_cast<double>(op.K) * (op.a_f16 ? 2 : 4);
    const int64_t want = kStreamJobsPerThread * nth, max_chunks = std::max<int64_t>(1, op.N / kGroupCols);
    int64_t best_group = 0, best_chunks = 0;
    double best = 0.0;
    for (int64_t group = 1; group <= std::min(kMaxGroup, P); ++group) {
        const int64_t groups = batches * ((P + group - 1) / group);
        int64_t chunks = std::min(max_chunks, (want + groups - 1) / groups);
        for (int64_t c = chunks; c <= std::min(max_chunks, chunks + chunks / 2); ++c)
            if (groups * c % nth == 0) {
                chunks = c;
                break;
            }
        const double bytes = static_cast<double>(groups) * cols_bytes + static_cast<double>(chunks) * weight_bytes;
        if (best_group == 0 || bytes < best) best = bytes, best_group = group, best_chunks = chunks;
    }
    const int64_t chunk_cols = ((op.N + best_chunks - 1) / best_chunks + kNR - 1) / kNR * kNR;
    take_group_jobs(op, P, best_group, (op.N + chunk_cols - 1) / chunk_cols, chunk_cols, nth, false);
    return true;
}

// Thread ith's share: the product is cut into jobs of one panel by one
// column chunk. With a job counter and few panels per thread, threads take
// jobs one at a time, so one slowed thread (another process on its core,
// a slower path to memory) holds the node back by one job at most, not by
// its whole share; otherwise each thread takes a contiguous run of jobs.
// Which thread computes a job never changes its sums.
void run_share(const Operands& op, int ith, int nth) {
    const int64_t P = (op.M + kMR - 1) / kMR;
    const int64_t batches = op.B2 * op.B3;
    if (op.bp != nullptr && op.jobs != nullptr && nth > 1) {
        // The columns were packed once for all threads, so a job is a group
        // of panels over all of them, each weight panel packed once as on
        // one thread; cut across the columns only where the panels are too
        // few for every thread to take several jobs (each cut packs the
        // panels again).
        if (stream_columns(op, P, batches, nth)) return;
        const int64_t want = kJobsPerThread * nth;
        int64_t chunks = 1;
        if (P * batches < want)
            chunks = std::min((want + P * batches - 1) / (P * batches), std::max<int64_t>(1, op.N / kGroupCols));
        const int64_t chunk_cols = ((op.N + chunks - 1) / chunks + kNR - 1) / kNR * kNR;
        chunks = (op.N + chunk_cols - 1) / chunk_cols;
        // Jobs of six panels and more where the panels leave every thread
        // four of them: each strip of columns then serves the whole group
        // from L1, and the job streams the shared packed columns once for
        // all of its panels (at eight threads, jobs of one or two panels
        // over a large weight spent a third more in the tiles than one
        // thread does). Four, not two, and the last round taken in halves
        // (take_group_jobs): with two of a dozen panels, a thread slowed
        // on one of them left the others idle for up to a fifth of the node.
        // Else many small jobs, so the threads end together. Then a group
        // down to half the size whose rounds of nth jobs come out more even:
        // the node lasts as many rounds as its busiest thread takes.
        const int64_t rows = batches * chunks;
        int64_t group = rows * P / (kBigJobsPerThread * nth);
        const bool big = group >= kBigGroup;
        if (!big) group = rows * P / want;
        group = std::min(kMaxGroup, std::max<int64_t>(1, group));
        const auto spread = [&](int64_t g) {
            const int64_t jobs_g = rows * ((P + g - 1) / g);
            return static_cast<double>(rows * P) / static_cast<double>(((jobs_g + nth - 1) / nth) * nth * g);
        };
        for (int64_t g = group - 1, top = group; g >= std::max<int64_t>(1, top / 2); --g)
            if (spread(g) > spread(group) + 0.03) group = g;
        take_group_jobs(op, P, group, chunks, chunk_cols, nth, big);
        return;
    }
    // Enough jobs for an even share when panels alone are few; where the
    // columns are many (the pre-encoder's thousands), enough that threads
    // taking jobs from the counter end together, each job still long
    // enough (96 columns and up) to repay packing its panel.
    int64_t chunks = 1;
    if (P * batches < 4 * nth) chunks = std::min((4 * nth + P * batches - 1) / (P * batches), (op.N + 23) / 24);
    if (P * batches < 8 * nth)
        chunks = std::max(chunks, std::min((8 * nth + P * batches - 1) / (P * batches), op.N / 96));
    chunks = std::max<int64_t>(chunks, 1);
    int64_t chunk_cols = ((op.N + chunks - 1) / chunks + kNR - 1) / kNR * kNR;
    const int64_t jobs = batches * chunks * P;
    if (op.jobs != nullptr && nth > 1 && jobs < kPackBPanels * nth) {
        // One panel a job reads its columns in place; where they are too
        // many for L2, jobs take a group of panels over fewer columns and
        // pack them once for the group, still several jobs per thread.
        int64_t group = 1;
        if (P >= kMinPackPanels && chunk_cols * op.K * static_cast<int64_t>(sizeof(float)) > kDirectBytes) {
            chunks = std::max(chunks, (op.N + kGroupCols - 1) / kGroupCols);
            chunk_cols = ((op.N + chunks - 1) / chunks + kNR - 1) / kNR * kNR;
            chunks = (op.N + chunk_cols - 1) / chunk_cols;
            group = std::min(P, std::max(kMinPackPanels, P * batches * chunks / (4 * nth)));
        }
        take_group_jobs(op, P, group, chunks, chunk_cols, nth, false);
        return;
    }
    const int64_t j0 = jobs * ith / nth, j1 = jobs * (ith + 1) / nth;
    for (int64_t j = j0; j < j1;) {
        const int64_t p = j % P;
        const int64_t rest = j / P;
        const int64_t chunk = rest % chunks, batch = rest / chunks;
        const int64_t p_end = std::min(P, p + (j1 - j));
        const int64_t n_begin = chunk * chunk_cols, n_end = std::min(op.N, n_begin + chunk_cols);
        if (n_begin < n_end) run_range(op, batch % op.B2, batch / op.B2, p, p_end, n_begin, n_end);
        j += p_end - p;
    }
}

// The node before a product that packs its activations (src[0]) for all
// of its threads, in strips of columns by inner blocks (packed_floats).
void pack_op(ggml_tensor* dst, int ith, int nth, void* flat) {
    const ggml_tensor* b = dst->src[0];
    // Folded (flat), b's batch is one matrix of its columns.
    const int64_t K = b->ne[0], N = flat != nullptr ? ggml_nrows(b) : b->ne[1], B2 = flat != nullptr ? 1 : b->ne[2];
    const int64_t kc_max = kc_for(K), blocks = (K + kc_max - 1) / kc_max, strips = (N + kNR - 1) / kNR;
    const int64_t width = strips * kNR, ldb = static_cast<int64_t>(b->nb[1] / sizeof(float));
    const int64_t units = B2 * (flat != nullptr ? 1 : b->ne[3]) * blocks * strips;
    for (int64_t j = units * ith / nth; j < units * (ith + 1) / nth; ++j) {
        const int64_t s = j % strips, kb = j / strips % blocks, batch = j / strips / blocks;
        const int64_t i2 = batch % B2, i3 = batch / B2, k0 = kb * kc_max, kc = std::min(kc_max, K - k0);
        const float* src = reinterpret_cast<const float*>(static_cast<const char*>(b->data) + i2 * b->nb[2] +
                                                          i3 * b->nb[3]);
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3]);
        pack_b(src, ldb, s * kNR, std::min(kNR, N - s * kNR), k0, kc, out + k0 * width + s * kc * kNR);
    }
}

// Inner dimensions up to this are normalised on the stack before packing.
constexpr int64_t kMaxNormPackK = 2048;

// pack_op over the rows a layer-norm node would give (src[0] its input,
// src[1] and src[2] its gain and bias): each strip's columns normalised as
// that node normalises them, then packed, so the normalised rows are never
// stored apart. The user word: bit 0 folded, the epsilon's bits from bit 32.
void pack_norm_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* b = dst->src[0];
    const float* gain = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data) : nullptr;
    const float* shift = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    const bool flat = (w & 1) != 0;
    const uint32_t bits = static_cast<uint32_t>(w >> 32);
    float eps;
    std::memcpy(&eps, &bits, sizeof eps);
    const int64_t K = b->ne[0], N = flat ? ggml_nrows(b) : b->ne[1], B2 = flat ? 1 : b->ne[2];
    if (K > kMaxNormPackK) return;
    const int64_t kc_max = kc_for(K), strips = (N + kNR - 1) / kNR;
    const int64_t width = strips * kNR, ldb = static_cast<int64_t>(b->nb[1] / sizeof(float));
    const int64_t units = B2 * (flat ? 1 : b->ne[3]) * strips;
    alignas(64) float rows[kNR * kMaxNormPackK];
    for (int64_t j = units * ith / nth; j < units * (ith + 1) / nth; ++j) {
        const int64_t s = j % strips, batch = j / strips, i2 = batch % B2, i3 = batch / B2;
        const float* src = reinterpret_cast<const float*>(static_cast<const char*>(b->data) + i2 * b->nb[2] +
                                                          i3 * b->nb[3]);
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const int64_t cols = std::min(kNR, N - s * kNR);
        for (int64_t c = 0; c < cols; ++c)
            host_conv::norm_row_as_node(src + (s * kNR + c) * ldb, rows + c * K, K, gain, shift, eps);
        for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
            const int64_t kc = std::min(kc_max, K - k0);
            pack_b(rows, K, 0, cols, k0, kc, out + k0 * width + s * kc * kNR);
        }
    }
}

// From cpuid itself: clang's __builtin_cpu_supports knows no "f16c".
bool cpu_has_avx2_fma_f16c() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool fma = (c & (1u << 12)) != 0, osxsave = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0,
               f16c = (c & (1u << 29)) != 0;
    if (!fma || !osxsave || !avx || !f16c) return false;
    // The operating system must save the YMM registers.
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6u) != 0x6u) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
}

bool cpu_ok() {
    static const bool ok = cpu_has_avx2_fma_f16c();
    return ok;
}

#else

void run_share(const Operands&, int, int) {}
void pack_op(ggml_tensor*, int, int, void*) {}
void pack_norm_op(ggml_tensor*, int, int, void*) {}
constexpr int64_t kMaxNormPackK = 0;
bool cpu_ok() { return false; }

#endif

// A 2-D weight over a contiguous batch of activations (and residual) takes
// the batch's columns as one run: a column's sums never depend on its batch
// matrix, and each weight panel then serves all of them, not one matrix's
// few.
bool folds(const ggml_tensor* a, const ggml_tensor* b, const ggml_tensor* resid = nullptr) {
    return a->ne[2] == 1 && a->ne[3] == 1 && (b->ne[2] > 1 || b->ne[3] > 1) && ggml_is_contiguous(b) &&
           (resid == nullptr || ggml_is_contiguous(resid));
}

// The columns of one batch matrix as the product runs them.
int64_t run_columns(const ggml_tensor* a, const ggml_tensor* b) {
    return folds(a, b) ? b->ne[1] * b->ne[2] * b->ne[3] : b->ne[1];
}

// The finishing step and the job counter's slot travel in the operator's
// user pointer as a value (low 32 bits: the residual's scale as float bits;
// bit 32: SiLU; bit 33: the int8 product's portable form; bit 35: GELU;
// bit 36: tanh; bit 37: ReLU; bit 38 below; bits 40 up: the slot + 1, 0 for none), so no
// state is shared between graphs.
static_assert(sizeof(uintptr_t) >= 8, "the user word holds 56 bits");
constexpr int kSlotShift = 40;
// Bit 38: the sums are packed into src[6] too, for the product that reads them.
constexpr int kPackSumsBit = 38;
// Bit 39: and only there, where they are whole tiles (Operands::pack_only).
constexpr int kPackOnlyBit = 39;

void* finish_word(bool silu, float scale, int64_t slot, bool gelu = false, bool tanh = false, bool relu = false) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(bits) | (silu ? (uintptr_t{1} << 32) : 0) |
                                   (gelu ? (uintptr_t{1} << 35) : 0) | (tanh ? (uintptr_t{1} << 36) : 0) |
                                   (relu ? (uintptr_t{1} << 37) : 0) |
                                   (static_cast<uintptr_t>(slot + 1) << kSlotShift));
}

void gemm_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    Operands op;
    op.a = static_cast<const char*>(a->data);
    op.a_f16 = a->type == GGML_TYPE_F16;
    op.lda = static_cast<int64_t>(a->nb[1] / a->nb[0]);
    op.a_nb2 = a->nb[2];
    op.a_nb3 = a->nb[3];
    op.b = static_cast<const float*>(b->data);
    op.ldb = static_cast<int64_t>(b->nb[1] / sizeof(float));
    op.b_nb2 = b->nb[2];
    op.b_nb3 = b->nb[3];
    op.c = static_cast<float*>(dst->data);
    op.ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    op.c_nb2 = dst->nb[2];
    op.c_nb3 = dst->nb[3];
    op.M = a->ne[1];
    op.N = b->ne[1];
    op.K = a->ne[0];
    op.B2 = b->ne[2];
    op.B3 = b->ne[3];
    op.r2 = b->ne[2] / a->ne[2];
    op.r3 = b->ne[3] / a->ne[3];
    if (dst->src[2] != nullptr) op.bias = static_cast<const float*>(dst->src[2]->data);
    if (const ggml_tensor* r = dst->src[3]) {
        op.resid = static_cast<const float*>(r->data);
        op.ld_resid = static_cast<int64_t>(r->nb[1] / sizeof(float));
        op.r_nb2 = r->nb[2];
        op.r_nb3 = r->nb[3];
    }
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    op.silu = ((w >> 32) & 1) != 0;
    op.gelu = ((w >> 35) & 1) != 0;
    op.tanh = ((w >> 36) & 1) != 0;
    op.relu = ((w >> 37) & 1) != 0;
    const int64_t slot = static_cast<int64_t>(w >> kSlotShift) - 1;
    if (slot >= 0 && dst->src[4] != nullptr && slot < ggml_nelements(dst->src[4]))
        op.jobs = static_cast<uint64_t*>(dst->src[4]->data) + slot;
    if (const ggml_tensor* packed = dst->src[5]) {
        op.bp = static_cast<const float*>(packed->data);
        op.bp_nb2 = packed->nb[2];
        op.bp_nb3 = packed->nb[3];
    }
    if (folds(a, b, dst->src[3])) {
        op.N *= op.B2 * op.B3;
        op.B2 = op.B3 = op.r2 = op.r3 = 1;
    }
    // Built only over one matrix of columns (feed_forward_residual).
    if (((w >> kPackSumsBit) & 1) != 0 && dst->src[6] != nullptr && op.B2 * op.B3 == 1 &&
        ggml_nelements(dst->src[6]) >= packed_floats(op.N, op.M))
        op.pack_out = static_cast<float*>(dst->src[6]->data), op.pack_only = ((w >> kPackOnlyBit) & 1) != 0;
    const uint32_t bits = static_cast<uint32_t>(w & 0xffffffffu);
    std::memcpy(&op.scale, &bits, sizeof bits);
    if (!g_probe.load(std::memory_order_relaxed) || ith >= testing::kProbeThreads) {
        run_share(op, ith, nth);
        return;
    }
    t_pack_ns = 0;
    t_jobs = 0;
    testing::ThreadTimes& t = g_probe_times[ith];
    t.start_ns = probe_now();
    run_share(op, ith, nth);
    t.end_ns = probe_now();
    t.pack_ns = t_pack_ns;
    t.jobs = t_jobs;
    if (ith == 0) g_probe_nth.store(nth, std::memory_order_relaxed);
}

bool rows_ok(const ggml_tensor* t) {
    return t->nb[0] == ggml_type_size(t->type) && t->nb[1] % t->nb[0] == 0 && t->nb[1] >= t->ne[0] * t->nb[0];
}

// The int8 product of Q8_0 weights. The activations are quantized first, in
// a node of their own, per block of 32 values as ggml's CPU backend does
// (scale max|x| / 127 rounded to F16, values x * 127 / max|x| rounded to
// the nearest integer, ties to even), so the product means what ggml's own
// Q8_0 product means: per block, the exact integer sum of the 32 products
// times the two scales, summed over the blocks in F32.
// Both operands' values are widened to int16 before the product (the
// activations by their quantizer, the weights as they are packed), so one
// multiply-add of 16-bit pairs gives exact 32-bit sums. On AVX2 without
// VNNI (Zen 3 measured) that ran about a tenth faster than the int8 sign
// trick (|w| times x carrying w's sign, then a second multiply to widen),
// and it has no saturating step.
constexpr int64_t kQK = 32;      // values of a block
constexpr size_t kWBlock = 34;   // a Q8_0 weight block: F16 scale, 32 values
constexpr size_t kXBlock = 68;   // an activation block: F32 scale, 32 int16 values
constexpr int64_t kQMR = 16;     // rows of an int8 panel, two registers of 8 lanes
constexpr int64_t kQNR = 4;      // columns of its register tile
constexpr int64_t kQKB = 32;     // weight blocks packed at a time
constexpr int64_t kQG = kQK / 2; // pairs of a block
constexpr int64_t kQGroup = 4;   // panels of a job at most
// Columns of a job at most where a packed chunk's activations over all the
// columns outgrow L2: the panel groups of one column chunk, consecutive
// jobs, then find its activations there.
constexpr int64_t kQChunkCols = 192;
constexpr size_t kQL2Bytes = 256 * 1024;
// A packed block: the 16 rows' scales, then 16 groups of a pair of int16
// values of rows 0-7, then of rows 8-15: each activation value read (one
// broadcast) feeds both registers, as loads of it, not multiplies, would
// otherwise bound the tile.
constexpr size_t kPanelBlock = kQMR * sizeof(float) + kQMR * kQK * sizeof(int16_t);
constexpr uintptr_t kPortableBit = uintptr_t{1} << 33;

// One value as ggml's AVX2 quantizer rounds it: to nearest, ties to even,
// then saturated to int8; NaN and values past int32 become -128, as the
// conversion's "integer indefinite" does.
int8_t q8_round(float v) {
    const float r = std::nearbyint(v);
    if (!(r > -2147483648.0f && r < 2147483648.0f)) return -128;
    return static_cast<int8_t>(std::min(127.0f, std::max(-128.0f, r)));
}

void quantize_block_portable(const float* x, char* out) {
    float amax = 0.0f;
    for (int64_t i = 0; i < kQK; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float d = amax / 127.0f;
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    const float scale = ggml_fp16_to_fp32(ggml_fp32_to_fp16(d));
    std::memcpy(out, &scale, sizeof scale);
    for (int64_t i = 0; i < kQK; ++i) {
        const int16_t v = q8_round(x[i] * id);
        std::memcpy(out + 4 + 2 * i, &v, sizeof v);
    }
}

#if ORVEL_HOST_SIMD

ORVEL_SIMD_TARGET void quantize_block_simd(const float* x, char* out) {
    __m256 v0 = _mm256_loadu_ps(x), v1 = _mm256_loadu_ps(x + 8);
    __m256 v2 = _mm256_loadu_ps(x + 16), v3 = _mm256_loadu_ps(x + 24);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_andnot_ps(sign, v0);
    m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v1));
    m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v2));
    m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v3));
    __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(m, 1), _mm256_castps256_ps128(m));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    const float d = amax / 127.0f;
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    const float scale = _cvtsh_ss(_cvtss_sh(d, 0));
    std::memcpy(out, &scale, sizeof scale);
    const __m256 mul = _mm256_set1_ps(id);
    const int round = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    __m256i i0 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v0, mul), round));
    __m256i i1 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v1, mul), round));
    __m256i i2 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v2, mul), round));
    __m256i i3 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v3, mul), round));
    // The packs work per 128-bit half; the permutation puts the values back
    // in order.
    i0 = _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3));
    i0 = _mm256_permutevar8x32_epi32(i0, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4),
                        _mm256_cvtepi8_epi16(_mm256_castsi256_si128(i0)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 36),
                        _mm256_cvtepi8_epi16(_mm256_extracti128_si256(i0, 1)));
}

// Weight blocks b0 .. b0+nblk of rows m0 .. m0+15 into packed blocks, the
// values widened to int16; rows past M are zeros (scale and values).
ORVEL_SIMD_TARGET void pack_q8_panel(const char* a, size_t lda, int64_t M, int64_t m0, int64_t b0, int64_t nblk,
                                     char* panel) {
    for (int64_t b = 0; b < nblk; ++b)
        for (int64_t half = 0; half < 2; ++half) {
        char* out = panel + b * kPanelBlock;
        float* scales = reinterpret_cast<float*>(out) + half * 8;
        __m256 lo[8], hi[8];
        for (int64_t r = 0; r < 8; ++r) {
            const int64_t m = m0 + half * 8 + r;
            if (m < M) {
                const char* blk = a + static_cast<size_t>(m) * lda + static_cast<size_t>(b0 + b) * kWBlock;
                uint16_t h;
                std::memcpy(&h, blk, sizeof h);
                scales[r] = _cvtsh_ss(h);
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
                lo[r] = _mm256_castsi256_ps(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(v)));
                hi[r] = _mm256_castsi256_ps(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(v, 1)));
            } else {
                scales[r] = 0.0f;
                lo[r] = hi[r] = _mm256_setzero_ps();
            }
        }
        // As 32-bit lanes (a pair each): pair g of row r becomes lane r of
        // group g.
        transpose8(lo[0], lo[1], lo[2], lo[3], lo[4], lo[5], lo[6], lo[7]);
        transpose8(hi[0], hi[1], hi[2], hi[3], hi[4], hi[5], hi[6], hi[7]);
        char* groups = out + kQMR * sizeof(float) + half * 32;
        for (int64_t g = 0; g < 8; ++g) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(groups + g * 64), _mm256_castps_si256(lo[g]));
            _mm256_store_si256(reinterpret_cast<__m256i*>(groups + (g + 8) * 64), _mm256_castps_si256(hi[g]));
        }
        }
}

// c[j][0..7] (+)= the sums of nblk packed blocks against NR activation
// columns (x: column 0 at the first block, ldx bytes apart). Per block and
// column: pairs of int16 products summed exactly in int32, then over the
// block; the block's sum times the two scales is added in F32. A column's
// sums run the same operations whatever NR or the rows beside it.
// Not inlined: in the loops around it the compiler would give its integer
// sums' registers to their counters and pointers.
template <int NR>
ORVEL_SIMD_TARGET __attribute__((noinline)) void q8_tile_n(int64_t nblk, const char* panel, const char* x, size_t ldx, float* c,
                                 int64_t ldc, bool accumulate, int64_t mrows, const Epilogue* ep) {
    // The F32 sums stay in memory: the integer sums take the registers, and
    // each F32 sum is touched once a block.
    alignas(32) float acc[NR][kQMR];
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j) {
        if (accumulate && mrows == kQMR) {
            _mm256_store_ps(acc[j], _mm256_loadu_ps(c + j * ldc));
            _mm256_store_ps(acc[j] + 8, _mm256_loadu_ps(c + j * ldc + 8));
        } else {
            for (int64_t r = 0; r < kQMR; ++r) acc[j][r] = accumulate && r < mrows ? c[j * ldc + r] : 0.0f;
        }
    }
    for (int64_t b = 0; b < nblk; ++b) {
        const char* pb = panel + b * kPanelBlock;
        const char* xb = x + b * kXBlock;
        __m256i lo[NR], hi[NR];
#pragma GCC unroll 4
        for (int j = 0; j < NR; ++j) lo[j] = hi[j] = _mm256_setzero_si256();
#pragma GCC unroll 16
        for (int64_t g = 0; g < kQG; ++g) {
            const char* pg = pb + kQMR * sizeof(float) + g * 64;
            const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(pg));
            const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(pg + 32));
#pragma GCC unroll 4
            for (int j = 0; j < NR; ++j) {
                // The float broadcast: the integer one from memory issues
                // slower on some processors, and the bits are the same.
                const __m256i xv = _mm256_castps_si256(
                    _mm256_broadcast_ss(reinterpret_cast<const float*>(xb + j * ldx + 4 + g * 4)));
                lo[j] = _mm256_add_epi32(lo[j], _mm256_madd_epi16(w0, xv));
                hi[j] = _mm256_add_epi32(hi[j], _mm256_madd_epi16(w1, xv));
                // One add chain per sum: left free, the compiler sums the
                // block's products as a tree and spills its leaves.
                __asm__("" : "+x"(lo[j]), "+x"(hi[j]));
            }
        }
        const __m256 da0 = _mm256_load_ps(reinterpret_cast<const float*>(pb));
        const __m256 da1 = _mm256_load_ps(reinterpret_cast<const float*>(pb) + 8);
#pragma GCC unroll 4
        for (int j = 0; j < NR; ++j) {
            const __m256 dx = _mm256_broadcast_ss(reinterpret_cast<const float*>(xb + j * ldx));
            _mm256_store_ps(acc[j], _mm256_fmadd_ps(_mm256_cvtepi32_ps(lo[j]), _mm256_mul_ps(da0, dx),
                                                    _mm256_load_ps(acc[j])));
            _mm256_store_ps(acc[j] + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(hi[j]), _mm256_mul_ps(da1, dx),
                                                        _mm256_load_ps(acc[j] + 8)));
        }
    }
    alignas(32) float res[kQMR];
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j) {
        float* cj = c + j * ldc;
        __m256 v0 = _mm256_load_ps(acc[j]), v1 = _mm256_load_ps(acc[j] + 8);
        if (ep != nullptr) {
            const float* rj = nullptr;
            if (ep->resid != nullptr) {
                rj = ep->resid + j * ep->ld_resid;
                if (mrows < kQMR) {
                    for (int64_t r = 0; r < kQMR; ++r) res[r] = r < mrows ? rj[r] : 0.0f;
                    rj = res;
                }
            }
            v0 = finish(v0, ep, 0, rj);
            v1 = finish(v1, ep, 1, rj);
        }
        if (mrows == kQMR) {
            _mm256_storeu_ps(cj, v0);
            _mm256_storeu_ps(cj + 8, v1);
        } else {
            _mm256_store_ps(acc[j], v0);
            _mm256_store_ps(acc[j] + 8, v1);
            for (int64_t r = 0; r < mrows; ++r) cj[r] = acc[j][r];
        }
    }
}

ORVEL_SIMD_TARGET void q8_tile(int64_t nblk, const char* panel, const char* x, size_t ldx, float* c, int64_t ldc,
                               bool accumulate, int64_t mrows, int64_t ncols, const Epilogue* ep) {
    static_assert(kQNR == 4, "one tile per width");
    switch (ncols) {
    case 4: q8_tile_n<4>(nblk, panel, x, ldx, c, ldc, accumulate, mrows, ep); break;
    case 3: q8_tile_n<3>(nblk, panel, x, ldx, c, ldc, accumulate, mrows, ep); break;
    case 2: q8_tile_n<2>(nblk, panel, x, ldx, c, ldc, accumulate, mrows, ep); break;
    default: q8_tile_n<1>(nblk, panel, x, ldx, c, ldc, accumulate, mrows, ep); break;
    }
}

#endif

// Operands of the int8 product: the weight's rows and the quantized
// activation columns in bytes, the rest as for the packed product.
struct Q8Operands {
    const char* a = nullptr;
    size_t lda = 0, a_nb2 = 0, a_nb3 = 0;
    const char* x = nullptr;
    size_t ldx = 0, x_nb2 = 0, x_nb3 = 0;
    float* c = nullptr;
    int64_t ldc = 0;
    size_t c_nb2 = 0, c_nb3 = 0;
    int64_t M = 0, N = 0, blocks = 0;
    int64_t B2 = 1, B3 = 1, r2 = 1, r3 = 1;
    const float* bias = nullptr;
    bool silu = false;
    bool gelu = false; // the AVX2 kernels' store only
    bool tanh = false;
    bool relu = false;
    const float* resid = nullptr;
    int64_t ld_resid = 0;
    size_t r_nb2 = 0, r_nb3 = 0;
    float scale = 1.0f;
    uint64_t* jobs = nullptr;
    bool portable = false;
};

struct Q8Matrix {
    const char* a;
    const char* x;
    float* c;
    const float* resid;
};

Q8Matrix q8_matrix(const Q8Operands& op, int64_t i2, int64_t i3) {
    Q8Matrix m;
    m.a = op.a + (i2 / op.r2) * op.a_nb2 + (i3 / op.r3) * op.a_nb3;
    m.x = op.x + i2 * op.x_nb2 + i3 * op.x_nb3;
    m.c = reinterpret_cast<float*>(reinterpret_cast<char*>(op.c) + i2 * op.c_nb2 + i3 * op.c_nb3);
    m.resid = op.resid == nullptr ? nullptr
                                  : reinterpret_cast<const float*>(reinterpret_cast<const char*>(op.resid) +
                                                                   i2 * op.r_nb2 + i3 * op.r_nb3);
    return m;
}

// Panel p (rows 16p .. 16p+15) of one batch matrix against columns n_begin ..
// n_end, in plain C++: the same sums in the same order, without FMA.
void q8_range_portable(const Q8Operands& op, int64_t i2, int64_t i3, int64_t p, int64_t n_begin, int64_t n_end) {
    const Q8Matrix mx = q8_matrix(op, i2, i3);
    const int64_t m_end = std::min(op.M, (p + 1) * kQMR);
    for (int64_t n = n_begin; n < n_end; ++n) {
        const char* xc = mx.x + static_cast<size_t>(n) * op.ldx;
        for (int64_t m = p * kQMR; m < m_end; ++m) {
            const char* row = mx.a + static_cast<size_t>(m) * op.lda;
            float acc = 0.0f;
            for (int64_t b = 0; b < op.blocks; ++b) {
                const char* wb = row + static_cast<size_t>(b) * kWBlock;
                const char* xb = xc + static_cast<size_t>(b) * kXBlock;
                int32_t sum = 0;
                for (int64_t i = 0; i < kQK; ++i) {
                    int16_t xv;
                    std::memcpy(&xv, xb + 4 + 2 * i, sizeof xv);
                    sum += static_cast<int32_t>(static_cast<int8_t>(wb[2 + i])) * xv;
                }
                uint16_t h;
                float dx;
                std::memcpy(&h, wb, sizeof h);
                std::memcpy(&dx, xb, sizeof dx);
                const float d = ggml_fp16_to_fp32(h) * dx;
                acc += static_cast<float>(sum) * d;
            }
            if (op.bias != nullptr) acc += op.bias[m];
            if (op.silu) acc = acc / (1.0f + std::exp(-acc));
            if (op.relu) acc = acc > 0.0f ? acc : 0.0f;
            if (mx.resid != nullptr) acc = mx.resid[n * op.ld_resid + m] + op.scale * acc;
            mx.c[n * op.ldc + m] = acc;
        }
    }
}

#if ORVEL_HOST_SIMD

// Panels p0 .. p1 of one batch matrix against columns n_begin .. n_end:
// per inner block, the range's panels are packed together (into L2), and
// each tile's activations stay in L1 while every panel runs over them. The
// blocks' sums go through c in order, so the cuts change no bit.
ORVEL_SIMD_TARGET void q8_range(const Q8Operands& op, int64_t i2, int64_t i3, int64_t p0, int64_t p1,
                                int64_t n_begin, int64_t n_end) {
    const Q8Matrix mx = q8_matrix(op, i2, i3);
    thread_local Scratch scratch;
    constexpr size_t kPanelBytes = kQKB * kPanelBlock;
    int64_t group = p1 - p0;
    char* panels = reinterpret_cast<char*>(scratch.get(static_cast<size_t>(group) * kPanelBytes / sizeof(float)));
    // Without memory for them, one panel at a time on the stack: the same
    // sums, only slower.
    alignas(64) char panel_1[kPanelBytes];
    if (panels == nullptr) {
        group = 1;
        panels = panel_1;
    }
    const bool finishes = op.bias != nullptr || op.silu || op.gelu || op.tanh || op.relu || op.resid != nullptr;
    for (int64_t g0 = p0; g0 < p1; g0 += group) {
        const int64_t g1 = std::min(p1, g0 + group);
        for (int64_t b0 = 0; b0 < op.blocks; b0 += kQKB) {
            const int64_t nblk = std::min(kQKB, op.blocks - b0);
            const bool last = b0 + nblk == op.blocks;
            for (int64_t p = g0; p < g1; ++p)
                pack_q8_panel(mx.a, op.lda, op.M, p * kQMR, b0, nblk, panels + (p - g0) * kPanelBytes);
            for (int64_t n = n_begin; n < n_end; n += kQNR) {
                const int64_t cols = std::min(kQNR, n_end - n);
                const char* xn = mx.x + static_cast<size_t>(n) * op.ldx + static_cast<size_t>(b0) * kXBlock;
                for (int64_t p = g0; p < g1; ++p) {
                    const int64_t m0 = p * kQMR, mrows = std::min(kQMR, op.M - m0);
                    alignas(32) float bias_tail[kQMR] = {};
                    const float* bias = op.bias != nullptr ? op.bias + m0 : nullptr;
                    if (bias != nullptr && mrows < kQMR) {
                        std::copy(bias, bias + mrows, bias_tail);
                        bias = bias_tail;
                    }
                    Epilogue ep = finish_of(op);
                    ep.bias = bias;
                    ep.resid = mx.resid != nullptr ? mx.resid + n * op.ld_resid + m0 : nullptr;
                    q8_tile(nblk, panels + (p - g0) * kPanelBytes, xn, op.ldx, mx.c + n * op.ldc + m0, op.ldc,
                            b0 > 0, mrows, cols, last && finishes ? &ep : nullptr);
                }
            }
        }
    }
}

#endif

// Thread ith's share of the int8 product, in jobs of a few panels by one
// column chunk: as many panels to a job as leave every thread several jobs,
// so each activation tile a job reads serves several panels. Which thread computes a
// job never changes its sums.
void q8_share(const Q8Operands& op, int ith, int nth) {
    const int64_t P = (op.M + kQMR - 1) / kQMR;
    const int64_t batches = op.B2 * op.B3;
    int64_t chunks = 1;
    if (P * batches < 8 * nth) chunks = std::min((8 * nth + P * batches - 1) / (P * batches), (op.N + 23) / 24);
    chunks = std::max<int64_t>(chunks, 1);
    if (static_cast<size_t>(op.N) * static_cast<size_t>(std::min(op.blocks, kQKB)) * kXBlock > kQL2Bytes)
        chunks = std::max(chunks, (op.N + kQChunkCols - 1) / kQChunkCols);
    const int64_t chunk_cols = ((op.N + chunks - 1) / chunks + kQNR - 1) / kQNR * kQNR;
    const int64_t group = std::max<int64_t>(1, std::min(kQGroup, P * batches * chunks / (4 * nth)));
    const int64_t G = (P + group - 1) / group; // panel groups of a batch matrix
    const int64_t jobs = batches * chunks * G;
    const auto run = [&](int64_t j) {
        const int64_t p0 = j % G * group, p1 = std::min(P, p0 + group), rest = j / G;
        const int64_t chunk = rest % chunks, batch = rest / chunks;
        const int64_t n_begin = chunk * chunk_cols, n_end = std::min(op.N, n_begin + chunk_cols);
        if (n_begin >= n_end) return;
#if ORVEL_HOST_SIMD
        if (!op.portable) {
            q8_range(op, batch % op.B2, batch / op.B2, p0, p1, n_begin, n_end);
            return;
        }
#endif
        for (int64_t p = p0; p < p1; ++p) q8_range_portable(op, batch % op.B2, batch / op.B2, p, n_begin, n_end);
    };
    if (op.jobs != nullptr && nth > 1) {
        const auto take = [&] { return static_cast<int64_t>(__atomic_fetch_add(op.jobs, 1, __ATOMIC_RELAXED)); };
        for (int64_t j = take(); j < jobs; j = take()) run(j);
        return;
    }
    for (int64_t j = jobs * ith / nth; j < jobs * (ith + 1) / nth; ++j) run(j);
}

// The activations' blocks, a column at a time: dst [blocks * 68, N, B2, B3]
// bytes from src [K, N, B2, B3] F32.
void quantize_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* x = dst->src[0];
    const bool portable = word != nullptr;
    const int64_t blocks = x->ne[0] / kQK, N = x->ne[1], B2 = x->ne[2];
    const int64_t cols = N * B2 * x->ne[3];
    for (int64_t j = cols * ith / nth; j < cols * (ith + 1) / nth; ++j) {
        const int64_t n = j % N, i2 = (j / N) % B2, i3 = j / N / B2;
        const float* src = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + n * x->nb[1] +
                                                          i2 * x->nb[2] + i3 * x->nb[3]);
        char* out = static_cast<char*>(dst->data) + n * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        for (int64_t b = 0; b < blocks; ++b) {
#if ORVEL_HOST_SIMD
            if (!portable) {
                quantize_block_simd(src + b * kQK, out + b * kXBlock);
                continue;
            }
#endif
            quantize_block_portable(src + b * kQK, out + b * kXBlock);
        }
    }
}

void gemm_q8_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    Q8Operands op;
    op.a = static_cast<const char*>(a->data);
    op.lda = a->nb[1];
    op.a_nb2 = a->nb[2];
    op.a_nb3 = a->nb[3];
    op.x = static_cast<const char*>(x->data);
    op.ldx = x->nb[1];
    op.x_nb2 = x->nb[2];
    op.x_nb3 = x->nb[3];
    op.c = static_cast<float*>(dst->data);
    op.ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    op.c_nb2 = dst->nb[2];
    op.c_nb3 = dst->nb[3];
    op.M = a->ne[1];
    op.N = x->ne[1];
    op.blocks = a->ne[0] / kQK;
    op.B2 = x->ne[2];
    op.B3 = x->ne[3];
    op.r2 = x->ne[2] / a->ne[2];
    op.r3 = x->ne[3] / a->ne[3];
    if (dst->src[2] != nullptr) op.bias = static_cast<const float*>(dst->src[2]->data);
    if (const ggml_tensor* r = dst->src[3]) {
        op.resid = static_cast<const float*>(r->data);
        op.ld_resid = static_cast<int64_t>(r->nb[1] / sizeof(float));
        op.r_nb2 = r->nb[2];
        op.r_nb3 = r->nb[3];
    }
    // Only batch matrices of few columns run as one: over a batch of wide
    // ones (an encoder's blocks of 200 frames) the int8 product measured
    // about a tenth slower folded than matrix by matrix.
    if (op.N < kQChunkCols && folds(a, x, dst->src[3])) {
        op.N *= op.B2 * op.B3;
        op.B2 = op.B3 = op.r2 = op.r3 = 1;
    }
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    op.silu = ((w >> 32) & 1) != 0;
    op.portable = (w & kPortableBit) != 0;
    op.gelu = !op.portable && ((w >> 35) & 1) != 0;
    op.tanh = !op.portable && ((w >> 36) & 1) != 0;
    op.relu = ((w >> 37) & 1) != 0;
    const int64_t slot = static_cast<int64_t>(w >> kSlotShift) - 1;
    if (slot >= 0 && dst->src[4] != nullptr && slot < ggml_nelements(dst->src[4]))
        op.jobs = static_cast<uint64_t*>(dst->src[4]->data) + slot;
    const uint32_t bits = static_cast<uint32_t>(w & 0xffffffffu);
    std::memcpy(&op.scale, &bits, sizeof bits);
    q8_share(op, ith, nth);
}

// Q8_0 weight rows whole blocks apart, F32 activations.
bool q8_takes(const ggml_tensor* a, const ggml_tensor* b) {
    if (a->type != GGML_TYPE_Q8_0 || b->type != GGML_TYPE_F32) return false;
    const int64_t K = a->ne[0];
    if (K < kQK || K % kQK != 0 || b->ne[0] != K || !rows_ok(b)) return false;
    if (a->nb[0] != kWBlock || a->nb[1] < static_cast<size_t>(K / kQK) * kWBlock) return false;
    if (a->ne[2] < 1 || a->ne[3] < 1 || b->ne[2] % a->ne[2] != 0 || b->ne[3] % a->ne[3] != 0) return false;
    return run_columns(a, b) >= kMinN;
}

} // namespace

bool available() { return cpu_ok(); }

bool takes(const ggml_tensor* a, const ggml_tensor* b) {
    if (a == nullptr || b == nullptr) return false;
    if (a->type == GGML_TYPE_Q8_0) return q8_takes(a, b);
    if (!cpu_ok()) return false;
    if ((a->type != GGML_TYPE_F32 && a->type != GGML_TYPE_F16) || b->type != GGML_TYPE_F32) return false;
    if (!rows_ok(a) || !rows_ok(b) || a->ne[0] != b->ne[0] || a->ne[0] < 1) return false;
    if (a->ne[2] < 1 || a->ne[3] < 1 || b->ne[2] % a->ne[2] != 0 || b->ne[3] % a->ne[3] != 0) return false;
    return run_columns(a, b) >= kMinN;
}

namespace {

// Job counters: one node per context zeroes them at the start of each
// compute (before any product of that graph), and each product takes one
// slot of its own, so its threads share a counter without a barrier of
// their own. The next free slot is kept in a leaf of the context that no
// graph reads.
constexpr int64_t kJobSlots = 1024;
constexpr const char* kJobsName = "orvel.host_gemm.jobs";
constexpr const char* kSlotsName = "orvel.host_gemm.slots";

void zero_jobs(ggml_tensor* dst, int ith, int, void*) {
    if (ith == 0) std::memset(dst->data, 0, ggml_nbytes(dst));
}

// The counters' node and this product's slot; no slot (null) once a
// context's products have used them all. A context may hold a graph that
// has already been allocated and then gain another: the first graph's
// counters live in that graph's memory, which the allocator lends to the
// next graph's tensors (or frees), so a later graph starts counters of its
// own and the spent ones are renamed out of the way.
ggml_tensor* job_slot(ggml_context* ctx, int64_t& slot) {
    ggml_tensor* jobs = ggml_get_tensor(ctx, kJobsName);
    ggml_tensor* slots = ggml_get_tensor(ctx, kSlotsName);
    if (jobs != nullptr && slots != nullptr && (jobs->data != nullptr || jobs->buffer != nullptr)) {
        ggml_set_name(jobs, "orvel.host_gemm.jobs.spent");
        ggml_set_name(slots, "orvel.host_gemm.slots.spent");
        jobs = slots = nullptr;
    }
    if (jobs == nullptr || slots == nullptr) {
        jobs = ggml_custom_4d(ctx, GGML_TYPE_I64, kJobSlots, 1, 1, 1, nullptr, 0, zero_jobs, 1, nullptr);
        slots = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        if (jobs == nullptr || slots == nullptr) return nullptr;
        ggml_set_name(jobs, kJobsName);
        ggml_set_name(slots, kSlotsName);
        slots->op_params[0] = 0;
    }
    if (slots->op_params[0] >= kJobSlots) return nullptr;
    slot = slots->op_params[0]++;
    return jobs;
}

// The activations' blocks, a node of their own: every thread of the product
// reads all of them. Products that read one activation (an attention's
// query, key and value) share its node, found by a name that holds the
// activation's address. As with the job counters, a node already given
// memory belongs to a graph allocated before, so a later graph quantizes
// anew.
ggml_tensor* quantized_activations(ggml_context* ctx, ggml_tensor* x, bool portable) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, "orvel.host_gemm.q8x.%c.%p", portable ? 'p' : 's', static_cast<void*>(x));
    ggml_tensor* q = ggml_get_tensor(ctx, name);
    if (q != nullptr && q->src[0] == x && q->data == nullptr && q->buffer == nullptr) return q;
    if (q != nullptr) ggml_set_name(q, "orvel.host_gemm.q8x.spent");
    q = ggml_custom_4d(ctx, GGML_TYPE_I8, x->ne[0] / kQK * static_cast<int64_t>(kXBlock), x->ne[1], x->ne[2],
                       x->ne[3], &x, 1, quantize_op, GGML_N_TASKS_MAX,
                       portable ? reinterpret_cast<void*>(kPortableBit) : nullptr);
    ggml_set_name(q, name);
    return q;
}

// The node that packs x's columns for the products that read them, `flat`
// when their batch folds into one matrix of columns: one node for every
// product of x in a graph (an attention's query, key and value), found by a
// name that holds x's address, as the quantized activations are. Where x is
// a layer-norm node the packing node normalises the columns itself, from
// the norm's input (the products then read that input's shape alone). As
// with the job counters, a node already given memory belongs to a graph
// allocated before, so a later graph packs anew. Null where the context has
// no room for the node and the product.
ggml_tensor* packed_activations(ggml_context* ctx, ggml_tensor* x, bool flat, int64_t cols) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, "orvel.host_gemm.pack.%c.%p", flat ? 'f' : 'm', static_cast<void*>(x));
    host_conv::NormOperands norm;
    const bool fused = host_conv::norm_operands(x, norm) && x->ne[0] <= kMaxNormPackK &&
                       ggml_is_contiguous(norm.x) && ggml_are_same_shape(norm.x, x) && ggml_is_contiguous(x);
    ggml_tensor* src = fused ? norm.x : x;
    const int64_t b2 = flat ? 1 : x->ne[2], b3 = flat ? 1 : x->ne[3];
    const int64_t floats = packed_floats(cols, x->ne[0]);
    ggml_tensor* p = ggml_get_tensor(ctx, name);
    if (p != nullptr && p->src[0] == src && p->data == nullptr && p->buffer == nullptr && p->ne[0] == floats &&
        p->ne[2] == b2 && p->ne[3] == b3) {
        if (ggml_used_mem(ctx) + ggml_tensor_overhead() > ggml_get_mem_size(ctx)) return nullptr;
        return p;
    }
    // The node and the product itself.
    const size_t bytes = static_cast<size_t>(floats * b2 * b3) * sizeof(float);
    const size_t need = 2 * ggml_tensor_overhead() + (ggml_get_no_alloc(ctx) ? 0 : bytes + 64);
    if (ggml_used_mem(ctx) + need > ggml_get_mem_size(ctx)) return nullptr;
    if (p != nullptr) ggml_set_name(p, "orvel.host_gemm.pack.spent");
    if (fused) {
        uint32_t eps_bits;
        std::memcpy(&eps_bits, &norm.eps, sizeof eps_bits);
        ggml_tensor* args[3] = {norm.x, norm.w, norm.b};
        p = ggml_custom_4d(ctx, GGML_TYPE_F32, floats, 1, b2, b3, args, 3, pack_norm_op, GGML_N_TASKS_MAX,
                           reinterpret_cast<void*>((static_cast<uintptr_t>(eps_bits) << 32) | (flat ? 1u : 0u)));
    } else {
        p = ggml_custom_4d(ctx, GGML_TYPE_F32, floats, 1, b2, b3, &x, 1, pack_op, GGML_N_TASKS_MAX,
                           flat ? reinterpret_cast<void*>(uintptr_t{1}) : nullptr);
    }
    if (p != nullptr) ggml_set_name(p, name);
    return p;
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* residual,
                     bool silu, float scale, bool portable = false, bool gelu = false, bool tanh = false,
                     bool relu = false, ggml_tensor* pack_into = nullptr, ggml_tensor* prepacked = nullptr,
                     bool pack_only = false) {
    const bool q8 = w->type == GGML_TYPE_Q8_0;
    portable = q8 && (portable || !available());
    if (q8) {
        x = quantized_activations(ctx, x, portable);
    }
    int64_t slot = -1;
    ggml_tensor* jobs = available() ? job_slot(ctx, slot) : nullptr;
    // Activations the product packs are packed once, by a node of their
    // own, not by every thread for its share of the weight's panels: that
    // repeated packing (and the repacking of panels it forced, to keep it
    // bounded) is what the product lost from one thread to several. Only
    // for activations past L2 under a weight of many panels: fewer columns
    // are read where they lie without a node's barrier, and few panels take
    // jobs over column chunks, each chunk packed about once anyway. Left
    // out where the context has no room for the node: the product packs for
    // itself then, to the same sums.
    ggml_tensor* packed = nullptr;
    const bool flat = folds(w, x, residual);
    const int64_t cols = flat ? x->ne[1] * x->ne[2] * x->ne[3] : x->ne[1];
    if (prepacked != nullptr) {
        packed = prepacked;
    } else if (!q8 && jobs != nullptr && (w->ne[1] + kMR - 1) / kMR >= kPackBPanels &&
               cols * x->ne[0] * static_cast<int64_t>(sizeof(float)) > kDirectBytes) {
        // Folded, the batch is one matrix of columns, packed as one.
        packed = packed_activations(ctx, x, flat, cols);
        // Packed from a norm's input, the product reads the input's shape
        // (the same as x's, and as contiguous) in x's place.
        if (packed != nullptr) x = packed->src[0];
    }
    ggml_tensor* args[7] = {w, x, bias, residual, jobs, packed, pack_into};
    const int n_args = pack_into != nullptr ? 7
                       : packed != nullptr  ? 6
                       : jobs != nullptr    ? 5
                       : residual != nullptr ? 4
                       : bias != nullptr    ? 3
                                            : 2;
    void* word = finish_word(silu, scale, jobs != nullptr ? slot : -1, gelu, tanh, relu);
    if (pack_into != nullptr)
        word = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(word) | (uintptr_t{1} << kPackSumsBit) |
                                       (pack_only ? (uintptr_t{1} << kPackOnlyBit) : 0));
    if (portable) word = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(word) | kPortableBit);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, n_args,
                          q8 ? gemm_q8_op : gemm_op, GGML_N_TASKS_MAX, word);
}

} // namespace

ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, bool host) {
    if (!host || !takes(a, b)) return graph::mul_mat_acc32(ctx, a, b);
    return product(ctx, a, b, nullptr, nullptr, false, 1.0f);
}

namespace {

bool bias_fits(const ggml_tensor* bias, const ggml_tensor* w) {
    return bias == nullptr ||
           (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == w->ne[1]);
}

ggml_tensor* plain_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, bool host) {
    ggml_tensor* y = mul_mat(ctx, w, x, host);
    return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

} // namespace

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, bool host, Act act) {
    if (!host || !takes(w, x) || !bias_fits(bias, w)) {
        ggml_tensor* y = plain_linear(ctx, w, x, bias, host);
        switch (act) {
        case Act::Silu: return ggml_silu(ctx, y);
        case Act::Gelu: return ggml_gelu_erf(ctx, y);
        case Act::Tanh: return ggml_tanh(ctx, y);
        case Act::Relu: return host_ops::relu(ctx, y, host);
        default: return y;
        }
    }
    // The int8 product's plain C++ store knows SiLU and ReLU alone: there
    // GELU and tanh are nodes of their own.
    if (w->type == GGML_TYPE_Q8_0 && !available() && (act == Act::Gelu || act == Act::Tanh)) {
        ggml_tensor* y = product(ctx, w, x, bias, nullptr, false, 1.0f);
        return act == Act::Gelu ? ggml_gelu_erf(ctx, y) : ggml_tanh(ctx, y);
    }
    return product(ctx, w, x, bias, nullptr, act == Act::Silu, 1.0f, false, act == Act::Gelu, act == Act::Tanh,
                   act == Act::Relu);
}

ggml_tensor* linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, float scale,
                             ggml_tensor* residual, bool host) {
    const bool residual_fits = residual->type == GGML_TYPE_F32 && residual->nb[0] == sizeof(float) &&
                               residual->ne[0] == w->ne[1] && residual->ne[1] == x->ne[1] &&
                               residual->ne[2] == x->ne[2] && residual->ne[3] == x->ne[3];
    // A residual laid out apart from its rows keeps the batch unfolded.
    const bool runs = !folds(w, x) || folds(w, x, residual) || x->ne[1] >= kMinN;
    if (!host || !takes(w, x) || !bias_fits(bias, w) || !residual_fits || !runs) {
        ggml_tensor* y = plain_linear(ctx, w, x, bias, host);
        return ggml_add(ctx, residual, scale != 1.0f ? ggml_scale(ctx, y, scale) : y);
    }
    return product(ctx, w, x, bias, residual, false, scale);
}

namespace {

// The node that holds the first product's packed sums for the second: it
// computes nothing (the first product writes it), it only gives the buffer
// a place in the graph's memory from before the first product to the end
// of the second.
void packed_sums_op(ggml_tensor*, int, int, void*) {}

} // namespace

ggml_tensor* feed_forward_residual(ggml_context* ctx, ggml_tensor* w1, ggml_tensor* b1, Act act, ggml_tensor* w2,
                                   ggml_tensor* b2, ggml_tensor* x, float scale, ggml_tensor* residual, bool host) {
    const auto pair = [&] {
        return linear_residual(ctx, w2, linear(ctx, w1, x, b1, host, act), b2, scale, residual, host);
    };
    // The first product's sums are one matrix of columns, as the second
    // product (over a contiguous residual) reads them, and numerous enough
    // that the second would pack them in a node of its own.
    const bool is_2d = w1->ne[2] == 1 && w1->ne[3] == 1 && w2->ne[2] == 1 && w2->ne[3] == 1;
    const bool one_matrix = (x->ne[2] == 1 && x->ne[3] == 1) || (folds(w1, x) && ggml_is_contiguous(residual));
    const int64_t M = w1->ne[1], cols = x->ne[1] * x->ne[2] * x->ne[3];
    if (!host || !available() || !is_2d || !one_matrix || w1->type == GGML_TYPE_Q8_0 ||
        w2->type == GGML_TYPE_Q8_0 || !takes(w1, x) || !bias_fits(b1, w1) || w2->ne[0] != M ||
        residual->type != GGML_TYPE_F32 || residual->nb[0] != sizeof(float) || residual->ne[0] != w2->ne[1] ||
        residual->ne[1] != x->ne[1] || residual->ne[2] != x->ne[2] || residual->ne[3] != x->ne[3] ||
        (w2->ne[1] + kMR - 1) / kMR < kPackBPanels ||
        cols * M * static_cast<int64_t>(sizeof(float)) <= kDirectBytes)
        return pair();
    // Room for the buffer's node, both products, their counters and the
    // first one's own packing node.
    const size_t bytes = static_cast<size_t>(packed_floats(cols, M)) * sizeof(float);
    const size_t need = 8 * ggml_tensor_overhead() + (ggml_get_no_alloc(ctx) ? 0 : 3 * bytes + 256);
    if (ggml_used_mem(ctx) + need > ggml_get_mem_size(ctx)) return pair();
    ggml_tensor* sums = ggml_custom_4d(ctx, GGML_TYPE_F32, packed_floats(cols, M), 1, 1, 1, nullptr, 0,
                                       packed_sums_op, 1, nullptr);
    // Whether the second product takes the packed sums: takes(w2, h) and
    // bias_fits, h being F32 rows of M (= w2's inner dimension) over these
    // columns, one matrix of them. Then nothing reads the first product's
    // own output, so its whole tiles are not stored there: 4 MB a
    // feed-forward at 500 columns, a few hundredths of the first product's
    // time.
    const bool second_packed = (w2->type == GGML_TYPE_F32 || w2->type == GGML_TYPE_F16) && rows_ok(w2) &&
                               cols >= kMinN && bias_fits(b2, w2);
    ggml_tensor* h = product(ctx, w1, x, b1, nullptr, act == Act::Silu, 1.0f, false, act == Act::Gelu,
                             act == Act::Tanh, act == Act::Relu, sums, nullptr, second_packed);
    // Past here the sums are built; a second product that cannot read them
    // packed reads them as they lie.
    if (!second_packed) return linear_residual(ctx, w2, h, b2, scale, residual, host);
    return product(ctx, w2, h, b2, residual, false, scale, false, false, false, false, nullptr, sums);
}

ggml_tensor* linear_q8_portable(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, Act act,
                                float scale, ggml_tensor* residual) {
    if (w == nullptr || !q8_takes(w, x) || !bias_fits(bias, w) || act == Act::Gelu || act == Act::Tanh) return nullptr;
    if (residual != nullptr && !(residual->type == GGML_TYPE_F32 && residual->nb[0] == sizeof(float) &&
                                 residual->ne[0] == w->ne[1] && residual->ne[1] == x->ne[1] &&
                                 residual->ne[2] == x->ne[2] && residual->ne[3] == x->ne[3]))
        return nullptr;
    if (residual != nullptr && folds(w, x) && !folds(w, x, residual) && x->ne[1] < kMinN) return nullptr;
    return product(ctx, w, x, bias, residual, act == Act::Silu, residual != nullptr ? scale : 1.0f, true, false, false,
                   act == Act::Relu);
}

void quantize_q8_blocks(const float* x, int blocks, char* out, bool portable) {
    // The product's own blocks hold int16 values (widened for its multiply-
    // add); callers of this one take the int8 form, so each block is narrowed.
    constexpr size_t kNarrowBlock = sizeof(float) + kQK;
    alignas(32) char wide[kXBlock];
    for (int64_t b = 0; b < static_cast<int64_t>(blocks); ++b) {
#if ORVEL_HOST_SIMD
        if (!portable && cpu_ok())
            quantize_block_simd(x + b * kQK, wide);
        else
#endif
            quantize_block_portable(x + b * kQK, wide);
        char* dst = out + static_cast<size_t>(b) * kNarrowBlock;
        std::memcpy(dst, wide, sizeof(float));
        for (int64_t i = 0; i < kQK; ++i) {
            int16_t v;
            std::memcpy(&v, wide + sizeof(float) + 2 * i, sizeof v);
            dst[sizeof(float) + i] = static_cast<char>(static_cast<int8_t>(v));
        }
    }
}

namespace testing {

long long set_cached_columns_bytes(long long bytes) { return g_cached_columns_bytes.exchange(bytes > 0 ? bytes : 0); }

void set_probe(bool on) { g_probe.store(on); }

int probe_last(ThreadTimes* out) {
    const int nth = std::min(g_probe_nth.exchange(0), kProbeThreads);
    long long t0 = 0;
    for (int i = 0; i < nth; ++i)
        if (i == 0 || g_probe_times[i].start_ns < t0) t0 = g_probe_times[i].start_ns;
    for (int i = 0; i < nth; ++i) {
        out[i] = g_probe_times[i];
        out[i].start_ns -= t0;
        out[i].end_ns -= t0;
        g_probe_times[i] = ThreadTimes();
    }
    return nth;
}

} // namespace testing

} // namespace orvel::host_gemm
