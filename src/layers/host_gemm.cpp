#include "layers/host_gemm.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ggml.h"
#include "layers/host_simd.h"
#include "layers/graph.h"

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
    // residual + scale * (a b + bias), the residual shaped like c
    const float* resid = nullptr;
    int64_t ld_resid = 0;
    size_t r_nb2 = 0, r_nb3 = 0;
    float scale = 1.0f;
    // Shared by the product's threads, zeroed by the node before it: jobs
    // are taken from it one at a time (none: a fixed share per thread).
    uint64_t* jobs = nullptr;
};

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
// bias (16 values), apply SiLU or the exact GELU, or store residual +
// scale * sum.
struct Epilogue {
    const float* bias = nullptr;
    bool silu = false;
    bool gelu = false;
    bool tanh = false;
    const float* resid = nullptr; // at this tile's first row and column
    int64_t ld_resid = 0;
    float scale = 1.0f;
};

using host_simd::exp8;

ORVEL_SIMD_TARGET inline __m256 finish(__m256 v, const Epilogue* ep, int half, const float* resid_col) {
    if (ep->bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(ep->bias + half * 8));
    if (ep->silu) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), v));
        v = _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
    }
    if (ep->gelu) v = host_simd::gelu8(v);
    if (ep->tanh) v = host_simd::tanh8(v);
    if (resid_col != nullptr)
        v = _mm256_fmadd_ps(v, _mm256_set1_ps(ep->scale), _mm256_loadu_ps(resid_col + half * 8));
    return v;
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
// bits.
template <int NR>
ORVEL_SIMD_TARGET void tile_n(int64_t kc, const float* panel, const float* strip, int64_t ldb, float* c,
                              int64_t ldc, bool accumulate, int64_t mrows, const Epilogue* ep) {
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
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) {
            float* cj = c + j * ldc;
            if (accumulate) {
                lo[j] = _mm256_add_ps(lo[j], _mm256_loadu_ps(cj));
                hi[j] = _mm256_add_ps(hi[j], _mm256_loadu_ps(cj + 8));
            }
            if (ep != nullptr) {
                const float* rj = ep->resid != nullptr ? ep->resid + j * ep->ld_resid : nullptr;
                lo[j] = finish(lo[j], ep, 0, rj);
                hi[j] = finish(hi[j], ep, 1, rj);
            }
            _mm256_storeu_ps(cj, lo[j]);
            _mm256_storeu_ps(cj + 8, hi[j]);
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
                            int64_t ldc, bool accumulate, int64_t mrows, int64_t ncols, const Epilogue* ep) {
    static_assert(kNR == 6, "one tile per width");
    switch (ncols) {
    case 6: tile_n<6>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep); break;
    case 5: tile_n<5>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep); break;
    case 4: tile_n<4>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep); break;
    case 3: tile_n<3>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep); break;
    case 2: tile_n<2>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep); break;
    default: tile_n<1>(kc, panel, strip, ldb, c, ldc, accumulate, mrows, ep); break;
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
    const bool direct = p1 - p0 < kPackBPanels;
    // Read in place, the columns come from L2 while one panel stays in L1.
    if (direct) mb_panels = 1;
    thread_local Scratch a_scratch, b_scratch;
    float* apack = a_scratch.get(static_cast<size_t>(mb_panels * kc_max * kMR));
    float* bpack = direct ? nullptr : b_scratch.get(static_cast<size_t>(nc_max * kc_max));
    // Without memory for the blocks, one panel and one strip on the stack
    // give the same sums, only slower.
    alignas(64) float panel_1[kKWhole * kMR];
    alignas(64) float strip_1[kKWhole * kNR];
    if (apack == nullptr || (!direct && bpack == nullptr)) {
        mb_panels = 1;
        nc_max = kNR;
        apack = panel_1;
        if (!direct) bpack = strip_1;
    }

    const char* a = op.a + (i2 / op.r2) * op.a_nb2 + (i3 / op.r3) * op.a_nb3;
    const float* b = reinterpret_cast<const float*>(reinterpret_cast<const char*>(op.b) + i2 * op.b_nb2 +
                                                    i3 * op.b_nb3);
    float* c = reinterpret_cast<float*>(reinterpret_cast<char*>(op.c) + i2 * op.c_nb2 + i3 * op.c_nb3);
    const float* resid = op.resid == nullptr ? nullptr
                                             : reinterpret_cast<const float*>(reinterpret_cast<const char*>(op.resid) +
                                                                              i2 * op.r_nb2 + i3 * op.r_nb3);
    const size_t esz = op.a_f16 ? 2 : 4;
    const size_t row_bytes = static_cast<size_t>(op.lda) * esz;
    // The weight rows of the block packed after (k0, nb0, pb0), if any.
    const auto next_block = [&](int64_t k0, int64_t nb0, int64_t pb0) {
        int64_t pn = pb0 + mb_panels, kn = k0;
        if (pn >= p1) {
            pn = p0;
            if (nb0 + nc_max >= n_end) kn += kc_max;
        }
        if (kn >= op.K) return after != nullptr ? *after : Prefetch();
        const int64_t mn = pn * kMR, mn_end = std::min(op.M, std::min(p1, pn + mb_panels) * kMR);
        return Prefetch(a, row_bytes, mn, mn_end, static_cast<size_t>(kn) * esz,
                        static_cast<size_t>(std::min(kc_max, op.K - kn)) * esz);
    };
    for (int64_t k0 = 0; k0 < op.K; k0 += kc_max) {
        const int64_t kc = std::min(kc_max, op.K - k0);
        // The last inner block finishes the sums.
        const bool finishing = k0 + kc == op.K && (op.bias != nullptr || op.silu || op.gelu || op.tanh || op.resid != nullptr);
        for (int64_t nb0 = n_begin; nb0 < n_end; nb0 += nc_max) {
            const int64_t nb = std::min(nc_max, n_end - nb0);
            const int64_t strips = (nb + kNR - 1) / kNR;
            if (!direct) pack_b(b, op.ldb, nb0, nb, k0, kc, bpack);
            for (int64_t pb0 = p0; pb0 < p1; pb0 += mb_panels) {
                const int64_t pb1 = std::min(p1, pb0 + mb_panels);
                for (int64_t p = pb0; p < pb1; ++p)
                    pack_panel(a, op.a_f16, op.lda, op.M, p * kMR, k0, kc, apack + (p - pb0) * kc * kMR);
                Prefetch ahead = next_block(k0, nb0, pb0);
                const size_t per_strip = (ahead.total() + static_cast<size_t>(strips) - 1) / static_cast<size_t>(strips);
                for (int64_t s = 0; s < strips; ++s) {
                    ahead.step(per_strip);
                    const int64_t n = nb0 + s * kNR;
                    const int64_t cols = std::min(kNR, nb - s * kNR);
                    // Read in place, a strip takes only its own columns.
                    const float* strip = direct ? b + n * op.ldb + k0 : bpack + s * kc * kNR;
                    const int64_t ldb = direct ? op.ldb : 0;
                    for (int64_t p = pb0; p < pb1; ++p) {
                        const int64_t m0 = p * kMR;
                        const int64_t mrows = std::min(kMR, op.M - m0);
                        Epilogue ep;
                        alignas(32) float bias_tail[kMR] = {};
                        if (finishing && op.bias != nullptr) {
                            ep.bias = op.bias + m0;
                            if (mrows < kMR) {
                                std::copy(ep.bias, ep.bias + mrows, bias_tail);
                                ep.bias = bias_tail;
                            }
                        }
                        ep.silu = op.silu;
                        ep.gelu = op.gelu;
                        ep.tanh = op.tanh;
                        ep.scale = op.scale;
                        ep.ld_resid = op.ld_resid;
                        ep.resid = resid != nullptr ? resid + n * op.ld_resid + m0 : nullptr;
                        tile(kc, apack + (p - pb0) * kc * kMR, strip, ldb, c + n * op.ldc + m0, op.ldc, k0 > 0,
                             mrows, cols, finishing ? &ep : nullptr);
                    }
                }
            }
        }
    }
}

// The first weight block of panel p of batch matrix (i2, i3).
Prefetch first_block(const Operands& op, int64_t i2, int64_t i3, int64_t p) {
    const size_t esz = op.a_f16 ? 2 : 4;
    const char* a = op.a + (i2 / op.r2) * op.a_nb2 + (i3 / op.r3) * op.a_nb3;
    return Prefetch(a, static_cast<size_t>(op.lda) * esz, p * kMR, std::min(op.M, (p + 1) * kMR), 0,
                    static_cast<size_t>(kc_for(op.K)) * esz);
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
    // Enough jobs for an even share when panels alone are few; where the
    // columns are many (the pre-encoder's thousands), enough that threads
    // taking jobs from the counter end together, each job still long
    // enough (96 columns and up) to repay packing its panel.
    int64_t chunks = 1;
    if (P * batches < 4 * nth) chunks = std::min((4 * nth + P * batches - 1) / (P * batches), (op.N + 23) / 24);
    if (P * batches < 8 * nth)
        chunks = std::max(chunks, std::min((8 * nth + P * batches - 1) / (P * batches), op.N / 96));
    chunks = std::max<int64_t>(chunks, 1);
    const int64_t chunk_cols = ((op.N + chunks - 1) / chunks + kNR - 1) / kNR * kNR;
    const int64_t jobs = batches * chunks * P;
    if (op.jobs != nullptr && nth > 1 && jobs < kPackBPanels * nth) {
        const auto take = [&] { return static_cast<int64_t>(__atomic_fetch_add(op.jobs, 1, __ATOMIC_RELAXED)); };
        for (int64_t j = take(); j < jobs;) {
            const int64_t next = take();
            const int64_t p = j % P, rest = j / P;
            const int64_t chunk = rest % chunks, batch = rest / chunks;
            const int64_t n_begin = chunk * chunk_cols, n_end = std::min(op.N, n_begin + chunk_cols);
            Prefetch after;
            if (next < jobs) {
                const int64_t b_next = next / P / chunks;
                after = first_block(op, b_next % op.B2, b_next / op.B2, next % P);
            }
            if (n_begin < n_end) run_range(op, batch % op.B2, batch / op.B2, p, p + 1, n_begin, n_end, &after);
            j = next;
        }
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
bool cpu_ok() { return false; }

#endif

// The finishing step and the job counter's slot travel in the operator's
// user pointer as a value (low 32 bits: the residual's scale as float bits;
// bit 32: SiLU; bit 33: GELU; bit 34: tanh; bits 40 up: the slot + 1, 0 for
// none), so no state is shared between graphs.
static_assert(sizeof(uintptr_t) >= 8, "the user word holds 56 bits");
constexpr int kSlotShift = 40;

void* finish_word(bool silu, float scale, int64_t slot, bool gelu = false, bool tanh = false) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(bits) | (silu ? (uintptr_t{1} << 32) : 0) |
                                   (gelu ? (uintptr_t{1} << 33) : 0) | (tanh ? (uintptr_t{1} << 34) : 0) |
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
    op.gelu = ((w >> 33) & 1) != 0;
    op.tanh = ((w >> 34) & 1) != 0;
    const int64_t slot = static_cast<int64_t>(w >> kSlotShift) - 1;
    if (slot >= 0 && dst->src[4] != nullptr && slot < ggml_nelements(dst->src[4]))
        op.jobs = static_cast<uint64_t*>(dst->src[4]->data) + slot;
    const uint32_t bits = static_cast<uint32_t>(w & 0xffffffffu);
    std::memcpy(&op.scale, &bits, sizeof bits);
    run_share(op, ith, nth);
}

bool rows_ok(const ggml_tensor* t) {
    return t->nb[0] == ggml_type_size(t->type) && t->nb[1] % t->nb[0] == 0 && t->nb[1] >= t->ne[0] * t->nb[0];
}

} // namespace

bool available() { return cpu_ok(); }

bool takes(const ggml_tensor* a, const ggml_tensor* b) {
    if (!cpu_ok() || a == nullptr || b == nullptr) return false;
    if ((a->type != GGML_TYPE_F32 && a->type != GGML_TYPE_F16) || b->type != GGML_TYPE_F32) return false;
    if (!rows_ok(a) || !rows_ok(b) || a->ne[0] != b->ne[0] || a->ne[0] < 1) return false;
    if (a->ne[2] < 1 || a->ne[3] < 1 || b->ne[2] % a->ne[2] != 0 || b->ne[3] % a->ne[3] != 0) return false;
    return b->ne[1] >= kMinN;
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
// context's products have used them all.
ggml_tensor* job_slot(ggml_context* ctx, int64_t& slot) {
    ggml_tensor* jobs = ggml_get_tensor(ctx, kJobsName);
    ggml_tensor* slots = ggml_get_tensor(ctx, kSlotsName);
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

ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* residual,
                     bool silu, float scale, bool gelu = false, bool tanh = false) {
    int64_t slot = -1;
    ggml_tensor* jobs = available() ? job_slot(ctx, slot) : nullptr;
    ggml_tensor* args[5] = {w, x, bias, residual, jobs};
    const int n_args = jobs != nullptr ? 5 : residual != nullptr ? 4 : bias != nullptr ? 3 : 2;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, n_args, gemm_op,
                          GGML_N_TASKS_MAX, finish_word(silu, scale, jobs != nullptr ? slot : -1, gelu, tanh));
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
        default: return y;
        }
    }
    return product(ctx, w, x, bias, nullptr, act == Act::Silu, 1.0f, act == Act::Gelu, act == Act::Tanh);
}

ggml_tensor* linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, float scale,
                             ggml_tensor* residual, bool host) {
    const bool residual_fits = residual->type == GGML_TYPE_F32 && residual->nb[0] == sizeof(float) &&
                               residual->ne[0] == w->ne[1] && residual->ne[1] == x->ne[1] &&
                               residual->ne[2] == x->ne[2] && residual->ne[3] == x->ne[3];
    if (!host || !takes(w, x) || !bias_fits(bias, w) || !residual_fits) {
        ggml_tensor* y = plain_linear(ctx, w, x, bias, host);
        return ggml_add(ctx, residual, scale != 1.0f ? ggml_scale(ctx, y, scale) : y);
    }
    return product(ctx, w, x, bias, residual, false, scale);
}

} // namespace orvel::host_gemm
