#include "layers/host_attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "layers/host_gemm.h"
#include "layers/host_rope.h"
#include "layers/host_simd.h"

namespace orvel::host_attention {

namespace {

// Keys per packed panel (two vectors of a register tile), query rows per
// tile, and query rows per job: a job's scores (kRows x keys) and the head's
// packed keys stay in L2 while its rows are worked.
constexpr int64_t kKP = 16;
constexpr int64_t kNR = 6;
constexpr int64_t kRows = 24;

struct Mask {
    const char* data = nullptr;
    size_t nb1 = 0, nb2 = 0, nb3 = 0;
    int64_t ne1 = 1, ne2 = 1, ne3 = 1;
};

struct Op {
    const char* q = nullptr;
    size_t q_nb1 = 0, q_nb2 = 0;
    const float* bias_u = nullptr;
    const char* k = nullptr;
    size_t k_nb1 = 0, k_nb2 = 0;
    const char* v = nullptr;
    size_t v_nb1 = 0, v_nb2 = 0;
    const char* pos = nullptr;
    size_t pos_nb1 = 0, pos_nb2 = 0, pos_nb3 = 0;
    Mask masks[2];
    int n_masks = 0;
    char* out = nullptr;
    size_t out_nb1 = 0, out_nb2 = 0;
    int64_t Tq = 0, Tkv = 0, H = 0, B = 0, dh = 0;
    float scale = 1.0f;
    // Position scores made here from the projections (pos unused).
    bool own_pos = false;
    const char* proj = nullptr;
    size_t proj_nb1 = 0, proj_nb2 = 0;
    const float* bias_v = nullptr;
    int64_t pos_first = 0;
    // Per query row the keys [lo, hi) it sees (null: every key).
    const float* bounds = nullptr;
    // Rotary table rows (null: no rotation), query row i and key row j at
    // rows i and j.
    const char* rope = nullptr;
    size_t rope_nb1 = 0;
};

int64_t padded_keys(int64_t n) { return (n + kKP - 1) / kKP * kKP; }

// The projection columns a head's query rows read: T_q + T_kv - 1 of them,
// from pos_first - (T_q - 1) on.
int64_t pos_columns(int64_t Tq, int64_t Tkv) { return Tq + Tkv - 1; }

// Query row i's keys [lo, hi), counted from key `origin` and clipped to
// the keys, so a range past them (or a hostile one) masks what it names.
[[maybe_unused]] void key_range(const Op& op, int64_t i, int64_t origin, int64_t& lo, int64_t& hi) {
    const auto whole = [&](float x) {
        const float c = std::min(std::max(x, 0.0f), static_cast<float>(op.Tkv));
        return c == c ? static_cast<int64_t>(c) : 0;
    };
    lo = whole(op.bounds[2 * i]) - origin;
    hi = whole(op.bounds[2 * i + 1]) - origin;
}

// Each compute thread keeps its own scratch between graphs; its size is
// bounded by one pass's bounds (or one tile's), whatever the input's length.
struct Scratch {
    std::vector<float> buf;
    float* get(size_t n) {
        if (buf.size() < n + 8) buf.resize(n + 8);
        const uintptr_t p = reinterpret_cast<uintptr_t>(buf.data());
        return reinterpret_cast<float*>((p + 31) & ~uintptr_t{31});
    }
};

#if ORVEL_HOST_SIMD

using host_simd::hsum8;
using host_simd::lanes_below;
using host_simd::transpose8;

// Row j's lines, dh floats from p, asked for ahead of their use: the rows
// lie a model's width apart, a stride the hardware's prefetch does not
// follow far enough, and a head's packing would wait on each of them.
ORVEL_SIMD_TARGET inline void prefetch_row(const char* p, int64_t dh) {
    for (int64_t d = 0; d < dh; d += 16) _mm_prefetch(p + d * sizeof(float), _MM_HINT_T0);
    _mm_prefetch(p + (dh - 1) * sizeof(float), _MM_HINT_T0);
}

// n rows of dh floats (row j at base + j * nb_row) as panels [dh][16];
// rows past n are zeros.
ORVEL_SIMD_TARGET void pack_panels(const char* base, size_t nb_row, int64_t n, int64_t dh, float* packed) {
    for (int64_t j = 0; j < std::min<int64_t>(n, kKP); ++j) prefetch_row(base + j * nb_row, dh);
    for (int64_t j0 = 0; j0 < n; j0 += kKP) {
        for (int64_t j = j0 + kKP; j < std::min(n, j0 + 2 * kKP); ++j) prefetch_row(base + j * nb_row, dh);
        float* panel = packed + j0 * dh;
        for (int64_t half = 0; half < 2; ++half) {
            const float* rows[8];
            for (int64_t r = 0; r < 8; ++r) {
                const int64_t j = j0 + half * 8 + r;
                rows[r] = j < n ? reinterpret_cast<const float*>(base + j * nb_row) : nullptr;
            }
            float* out = panel + half * 8;
            int64_t d = 0;
            for (; d + 8 <= dh; d += 8) {
                __m256 v[8];
                for (int64_t r = 0; r < 8; ++r) v[r] = rows[r] != nullptr ? _mm256_loadu_ps(rows[r] + d) : _mm256_setzero_ps();
                transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
                for (int64_t c = 0; c < 8; ++c) _mm256_store_ps(out + (d + c) * kKP, v[c]);
            }
            for (; d < dh; ++d)
                for (int64_t r = 0; r < 8; ++r) out[d * kKP + r] = rows[r] != nullptr ? rows[r][d] : 0.0f;
        }
    }
}

const float* rope_row(const Op& op, int64_t i) {
    return reinterpret_cast<const float*>(op.rope + static_cast<size_t>(i) * op.rope_nb1);
}

// Keys k0 .. k0 + n of head h in item b as panels [dh][16], keys past the
// n as zeros; with the rotary table each panel's rows are rotated into
// `rows` (kKP * dh floats) first.
ORVEL_SIMD_TARGET void pack_key_rows(const Op& op, int64_t b, int64_t h, int64_t k0, int64_t n, float* packed,
                                     float* rows) {
    const char* base = op.k + b * op.k_nb2 + static_cast<size_t>(h * op.dh) * sizeof(float) + k0 * op.k_nb1;
    if (op.rope == nullptr) {
        pack_panels(base, op.k_nb1, n, op.dh, packed);
        return;
    }
    for (int64_t j = 0; j < std::min(n, kKP); ++j) prefetch_row(base + j * op.k_nb1, op.dh);
    for (int64_t j0 = 0; j0 < n; j0 += kKP) {
        const int64_t m = std::min(kKP, n - j0);
        // The rows lie a model's width apart: ask for the next panel's while
        // this one is rotated.
        for (int64_t j = j0 + kKP; j < std::min(n, j0 + 2 * kKP); ++j) {
            prefetch_row(base + j * op.k_nb1, op.dh);
            prefetch_row(reinterpret_cast<const char*>(rope_row(op, k0 + j)), op.dh);
        }
        for (int64_t j = 0; j < m; ++j)
            host_rope::rotate_row(reinterpret_cast<const float*>(base + (j0 + j) * op.k_nb1), rows + j * op.dh,
                                  rope_row(op, k0 + j0 + j), op.dh);
        pack_panels(reinterpret_cast<const char*>(rows), static_cast<size_t>(op.dh) * sizeof(float), m, op.dh,
                    packed + j0 * op.dh);
    }
}

// Keys of head h in item b as panels [dh][16]; keys past T_kv are zeros.
ORVEL_SIMD_TARGET void pack_keys(const Op& op, int64_t b, int64_t h, float* packed, float* rows) {
    pack_key_rows(op, b, h, 0, op.Tkv, packed, rows);
}

// Query row i of head h in item b into out (dh floats), rotated by its table
// row where the operator rotates.
ORVEL_SIMD_TARGET void load_query(const Op& op, int64_t b, int64_t h, int64_t i, float* out) {
    const float* qr = reinterpret_cast<const float*>(op.q + b * op.q_nb2 + i * op.q_nb1) + h * op.dh;
    if (op.rope != nullptr) host_rope::rotate_row(qr, out, rope_row(op, i), op.dh);
    else std::copy(qr, qr + op.dh, out);
}

// The projection columns head h's rows read, as panels [dh][16].
ORVEL_SIMD_TARGET void pack_positions(const Op& op, int64_t h, float* packed) {
    const int64_t first = op.pos_first - (op.Tq - 1);
    pack_panels(op.proj + first * op.proj_nb1 + h * op.proj_nb2, op.proj_nb1, pos_columns(op.Tq, op.Tkv), op.dh,
                packed);
}

// lo/hi[r] = sum_d a[r][d] * panel[d][0..15] for r < NR, the sum in d's
// order, so a column's value does not depend on the tile it falls in.
template <int NR>
ORVEL_SIMD_TARGET __attribute__((always_inline)) inline void accumulate_tile(int64_t dh, const float* panel,
                                                                              const float* a, __m256* lo, __m256* hi) {
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
    const float* p = panel;
#pragma GCC unroll 2
    for (int64_t d = 0; d < dh; ++d) {
        const __m256 a0 = _mm256_load_ps(p);
        const __m256 a1 = _mm256_load_ps(p + 8);
        p += kKP;
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) {
            const __m256 q = _mm256_broadcast_ss(a + r * dh + d);
            lo[r] = _mm256_fmadd_ps(a0, q, lo[r]);
            hi[r] = _mm256_fmadd_ps(a1, q, hi[r]);
        }
    }
}

// out[r][0..15] = sum_d a[r][d] * panel[d][0..15] for r < NR.
template <int NR>
ORVEL_SIMD_TARGET void dot_tile(int64_t dh, const float* panel, const float* a, float* out, int64_t ldo) {
    __m256 lo[NR], hi[NR];
    accumulate_tile<NR>(dh, panel, a, lo, hi);
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) {
        _mm256_storeu_ps(out + r * ldo, lo[r]);
        _mm256_storeu_ps(out + r * ldo + 8, hi[r]);
    }
}

ORVEL_SIMD_TARGET void dot_tile_n(int64_t nr, int64_t dh, const float* panel, const float* a, float* out,
                                  int64_t ldo) {
    switch (nr) {
    case 6: dot_tile<6>(dh, panel, a, out, ldo); break;
    case 5: dot_tile<5>(dh, panel, a, out, ldo); break;
    case 4: dot_tile<4>(dh, panel, a, out, ldo); break;
    case 3: dot_tile<3>(dh, panel, a, out, ldo); break;
    case 2: dot_tile<2>(dh, panel, a, out, ldo); break;
    default: dot_tile<1>(dh, panel, a, out, ldo); break;
    }
}

// What a job's score tiles add before storing: per query row, its position
// scores and masks (at key 0), and the running maximum of its stored scores.
struct RowTerms {
    const float* pos[kRows];
    const float* mask[2][kRows];
    int n_masks = 0;
    int64_t Tkv = 0;
    float scale = 1.0f;
    // Without position scores (plain attention) nothing is read for them.
    bool has_pos = true;
    // Per row the lanes' running maxima over the tiles stored so far, and
    // their maximum once the row's tiles are done (finish_max).
    __m256 vmax[kRows];
    float max[kRows];
    // Keys each row sees, counted from the tile's first key, when bounded.
    bool bounded = false;
    int64_t lo[kRows], hi[kRows];
};

// Values j0 .. j0 + n of head h in item b as blocks of 16 lanes, each
// [T_pad][16] and contiguous in keys (rows of the model's width would share a
// handful of L1 sets); lanes past d_head are zeros.
ORVEL_SIMD_TARGET void pack_value_rows(const Op& op, int64_t b, int64_t h, int64_t j0, int64_t n, int64_t T_pad,
                                       float* packed) {
    const int64_t dh = op.dh;
    constexpr int64_t kAhead = 8;
    const char* first = op.v + b * op.v_nb2 + j0 * op.v_nb1 + static_cast<size_t>(h * dh) * sizeof(float);
    for (int64_t j = 0; j < std::min(n, kAhead); ++j) prefetch_row(first + j * op.v_nb1, dh);
    for (int64_t j = 0; j < n; ++j) {
        if (j + kAhead < n) prefetch_row(first + (j + kAhead) * op.v_nb1, dh);
        const float* row = reinterpret_cast<const float*>(op.v + b * op.v_nb2 + (j0 + j) * op.v_nb1) + h * dh;
        for (int64_t d0 = 0; d0 < dh; d0 += 16) {
            float* out = packed + (d0 / 16) * T_pad * 16 + j * 16;
            if (d0 + 16 <= dh) {
                _mm256_store_ps(out, _mm256_loadu_ps(row + d0));
                _mm256_store_ps(out + 8, _mm256_loadu_ps(row + d0 + 8));
            } else {
                for (int64_t l = 0; l < 16; ++l) out[l] = d0 + l < dh ? row[d0 + l] : 0.0f;
            }
        }
    }
}

// All of head h's values, blocks padded_keys(T_kv) long.
ORVEL_SIMD_TARGET void pack_values(const Op& op, int64_t b, int64_t h, float* packed) {
    pack_value_rows(op, b, h, 0, op.Tkv, padded_keys(op.Tkv), packed);
}

// s[r][0..15] = scale * (sum_d qu[r][d] * panel[d][0..15] + pos + masks) for
// r < NR and the 16 keys from j0, keys past T_kv as -inf. The sum runs in d's
// order whatever the tile, so a score never depends on its neighbours.
template <int NR>
ORVEL_SIMD_TARGET void score_tile(int64_t dh, const float* panel, const float* qu, float* s, int64_t lds,
                                  RowTerms& rt, int64_t r0, int64_t j0) {
    __m256 lo[NR], hi[NR];
    accumulate_tile<NR>(dh, panel, qu, lo, hi);
    const int64_t n = rt.Tkv - j0;
    const __m256 scale = _mm256_set1_ps(rt.scale);
    const __m256 neg_inf = _mm256_set1_ps(-INFINITY);
    const __m256i m_lo = lanes_below(n), m_hi = lanes_below(n - 8);
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) {
        const float* pr = rt.has_pos ? rt.pos[r0 + r] + j0 : nullptr;
        // The position scores stream from memory, one line per row and
        // panel: ask for the lines two panels on while this one is worked.
        if (rt.has_pos) _mm_prefetch(reinterpret_cast<const char*>(pr + 2 * kKP), _MM_HINT_T0);
        __m256 t0 = _mm256_setzero_ps(), t1 = _mm256_setzero_ps();
        if (n >= kKP) {
            if (rt.has_pos) {
                t0 = _mm256_loadu_ps(pr);
                t1 = _mm256_loadu_ps(pr + 8);
            }
            for (int m = 0; m < rt.n_masks; ++m) {
                t0 = _mm256_add_ps(t0, _mm256_loadu_ps(rt.mask[m][r0 + r] + j0));
                t1 = _mm256_add_ps(t1, _mm256_loadu_ps(rt.mask[m][r0 + r] + j0 + 8));
            }
        } else {
            if (rt.has_pos) {
                t0 = _mm256_maskload_ps(pr, m_lo);
                t1 = _mm256_maskload_ps(pr + 8, m_hi);
            }
            for (int m = 0; m < rt.n_masks; ++m) {
                t0 = _mm256_add_ps(t0, _mm256_maskload_ps(rt.mask[m][r0 + r] + j0, m_lo));
                t1 = _mm256_add_ps(t1, _mm256_maskload_ps(rt.mask[m][r0 + r] + j0 + 8, m_hi));
            }
        }
        __m256 x0 = _mm256_mul_ps(_mm256_add_ps(lo[r], t0), scale);
        __m256 x1 = _mm256_mul_ps(_mm256_add_ps(hi[r], t1), scale);
        if (n < kKP) {
            x0 = _mm256_blendv_ps(neg_inf, x0, _mm256_castsi256_ps(m_lo));
            x1 = _mm256_blendv_ps(neg_inf, x1, _mm256_castsi256_ps(m_hi));
        }
        if (rt.bounded) {
            // Outside the row's range as an additive -inf would leave it.
            const int64_t a = rt.lo[r0 + r] - j0, e = rt.hi[r0 + r] - j0;
            const __m256i in0 = _mm256_andnot_si256(lanes_below(a), lanes_below(e));
            const __m256i in1 = _mm256_andnot_si256(lanes_below(a - 8), lanes_below(e - 8));
            x0 = _mm256_blendv_ps(neg_inf, x0, _mm256_castsi256_ps(in0));
            x1 = _mm256_blendv_ps(neg_inf, x1, _mm256_castsi256_ps(in1));
        }
        _mm256_store_ps(s + r * lds, x0);
        _mm256_store_ps(s + r * lds + 8, x1);
        rt.vmax[r0 + r] = _mm256_max_ps(rt.vmax[r0 + r], _mm256_max_ps(x0, x1));
    }
}

// Rows 0 .. rows of rt: max from the lanes' maxima, which start again at -inf.
ORVEL_SIMD_TARGET void finish_max(RowTerms& rt, int64_t rows) {
    for (int64_t r = 0; r < rows; ++r) {
        const __m256 mx = rt.vmax[r];
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_shuffle_ps(m4, m4, 1));
        rt.max[r] = _mm_cvtss_f32(m4);
        rt.vmax[r] = _mm256_set1_ps(-INFINITY);
    }
}

ORVEL_SIMD_TARGET void score_tile_n(int64_t nr, int64_t dh, const float* panel, const float* qu, float* s,
                                    int64_t lds, RowTerms& rt, int64_t r0, int64_t j0) {
    switch (nr) {
    case 6: score_tile<6>(dh, panel, qu, s, lds, rt, r0, j0); break;
    case 5: score_tile<5>(dh, panel, qu, s, lds, rt, r0, j0); break;
    case 4: score_tile<4>(dh, panel, qu, s, lds, rt, r0, j0); break;
    case 3: score_tile<3>(dh, panel, qu, s, lds, rt, r0, j0); break;
    case 2: score_tile<2>(dh, panel, qu, s, lds, rt, r0, j0); break;
    default: score_tile<1>(dh, panel, qu, s, lds, rt, r0, j0); break;
    }
}

// One query row's finished scores s[0 .. T_pad) (keys past T_kv at -inf)
// become exp(x - mx); returns 1 / sum, or 0 (and a zero row) when every key
// is masked. Lane l sums the keys l, l + 8, ... in order, so masked keys past
// a shorter T_kv change nothing: a padded batch's row equals the lone
// utterance's.
ORVEL_SIMD_TARGET float soft_max_row(float* s, int64_t T_pad, float mx) {
    if (!(mx > -INFINITY)) {
        std::fill(s, s + T_pad, 0.0f);
        return 0.0f;
    }
    const __m256 vm = _mm256_set1_ps(mx);
    __m256 vsum = _mm256_setzero_ps();
    for (int64_t j = 0; j < T_pad; j += 8) {
        const __m256 e = host_simd::exp8_soft_max(_mm256_sub_ps(_mm256_load_ps(s + j), vm));
        _mm256_store_ps(s + j, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    return 1.0f / hsum8(vsum);
}

// out[r][0 .. w) = inv[r] * sum_j p[r][j] * v[j][0 .. w) for r < NR, w <= 16
// lanes of the head; the sum runs over the keys in order.
template <int NR, bool kFull>
ORVEL_SIMD_TARGET void value_tile(int64_t Tkv, const float* p, int64_t ldp, const float* v, int64_t w,
                                  const float* inv, char* out, size_t out_nb1) {
    const __m256i m_lo = lanes_below(w), m_hi = lanes_below(w - 8);
    __m256 lo[NR], hi[NR];
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
    for (int64_t j = 0; j < Tkv; ++j) {
        const __m256 v0 = _mm256_load_ps(v + j * 16);
        const __m256 v1 = _mm256_load_ps(v + j * 16 + 8);
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) {
            const __m256 pb = _mm256_broadcast_ss(p + r * ldp + j);
            lo[r] = _mm256_fmadd_ps(v0, pb, lo[r]);
            hi[r] = _mm256_fmadd_ps(v1, pb, hi[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) {
        float* o = reinterpret_cast<float*>(out + r * out_nb1);
        const __m256 s = _mm256_set1_ps(inv[r]);
        if (kFull) {
            _mm256_storeu_ps(o, _mm256_mul_ps(lo[r], s));
            _mm256_storeu_ps(o + 8, _mm256_mul_ps(hi[r], s));
        } else {
            _mm256_maskstore_ps(o, m_lo, _mm256_mul_ps(lo[r], s));
            _mm256_maskstore_ps(o + 8, m_hi, _mm256_mul_ps(hi[r], s));
        }
    }
}

template <bool kFull>
ORVEL_SIMD_TARGET void value_tile_n(int64_t nr, int64_t Tkv, const float* p, int64_t ldp, const float* v,
                                    int64_t w, const float* inv, char* out, size_t out_nb1) {
    switch (nr) {
    case 6: value_tile<6, kFull>(Tkv, p, ldp, v, w, inv, out, out_nb1); break;
    case 5: value_tile<5, kFull>(Tkv, p, ldp, v, w, inv, out, out_nb1); break;
    case 4: value_tile<4, kFull>(Tkv, p, ldp, v, w, inv, out, out_nb1); break;
    case 3: value_tile<3, kFull>(Tkv, p, ldp, v, w, inv, out, out_nb1); break;
    case 2: value_tile<2, kFull>(Tkv, p, ldp, v, w, inv, out, out_nb1); break;
    default: value_tile<1, kFull>(Tkv, p, ldp, v, w, inv, out, out_nb1); break;
    }
}

// [first, last) of the keys a mask row leaves open (not -inf; NaN counts as
// open); first == last when none is.
ORVEL_SIMD_TARGET inline int open_lanes(const float* p) {
    return _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(p), _mm256_set1_ps(-INFINITY), _CMP_NEQ_UQ));
}

ORVEL_SIMD_TARGET void open_span(const float* row, int64_t n, int64_t& first, int64_t& last) {
    first = n;
    int64_t j = 0;
    for (; j + 8 <= n && first == n; j += 8)
        if (const int m = open_lanes(row + j)) first = j + __builtin_ctz(static_cast<unsigned>(m));
    for (; j < n && first == n; ++j)
        if (!(row[j] == -INFINITY)) first = j;
    if (first == n) {
        last = n;
        return;
    }
    last = first + 1;
    int64_t e = n;
    for (; e - 8 >= last && (e % 8) != 0; --e)
        if (!(row[e - 1] == -INFINITY)) {
            last = e;
            return;
        }
    for (; e - 8 >= last; e -= 8)
        if (const int m = open_lanes(row + e - 8)) {
            last = e - 8 + (31 - __builtin_clz(static_cast<unsigned>(m))) + 1;
            return;
        }
    for (; e > last; --e)
        if (!(row[e - 1] == -INFINITY)) {
            last = e;
            return;
        }
}

// Thread ith's share: an equal run of the (item, head, query row) rows in
// that nesting, worked in jobs of at most kRows rows of one head, so a
// thread's run mostly keeps one head's packed keys and every thread gets
// the same number of rows however few heads and rows there are. A row's
// result depends only on the row, so where the runs are cut moves no bit.
ORVEL_SIMD_TARGET void run_share(const Op& op, int ith, int nth) {
    const int64_t total = op.B * op.H * op.Tq;
    const int64_t g0 = total * ith / nth, g1 = total * (ith + 1) / nth;
    if (g0 >= g1) return;
    const int64_t dh = op.dh, T_pad = padded_keys(op.Tkv);
    thread_local Scratch scratch;
    const size_t keys_n = static_cast<size_t>(T_pad * dh);
    const size_t qu_n = static_cast<size_t>((kRows * dh + 7) / 8 * 8);
    const size_t s_n = static_cast<size_t>(kRows * T_pad);
    const size_t vals_n = static_cast<size_t>((dh + 15) / 16 * 16 * T_pad);
    // With own position scores: the head's packed projection columns, the
    // rows' q + bias_v, and their scores over the columns a job's rows read
    // (T_kv + kNR - 1 from a panel boundary per tile of rows).
    const int64_t ld_g = padded_keys(op.Tkv + kNR - 1) + kKP;
    const size_t proj_n = op.own_pos ? static_cast<size_t>(padded_keys(pos_columns(op.Tq, op.Tkv)) * dh) : 0;
    const size_t g_n = op.own_pos ? static_cast<size_t>(kRows * ld_g) : 0;
    const size_t qv_n = op.own_pos ? qu_n : 0;
    const size_t rot_n = op.rope != nullptr ? static_cast<size_t>(kKP * dh) : 0;
    float* keys = scratch.get(keys_n + vals_n + qu_n + s_n + kRows + proj_n + qv_n + g_n + rot_n);
    float* vals = keys + keys_n;
    float* qu = vals + vals_n;
    float* s = qu + qu_n;
    float* inv = s + s_n;
    float* proj = inv + kRows;
    float* qv = proj + proj_n;
    float* g = qv + qv_n;
    float* rot = g + g_n;
    int64_t packed_head = -1;
    RowTerms rt;
    rt.n_masks = op.n_masks;
    rt.Tkv = op.Tkv;
    rt.scale = op.scale;
    rt.bounded = op.bounds != nullptr;
    rt.has_pos = op.own_pos || op.pos != nullptr;
    for (__m256& m : rt.vmax) m = _mm256_set1_ps(-INFINITY);
    int64_t packed = -1;
    for (int64_t row = g0; row < g1;) {
        const int64_t bh = row / op.Tq, i0 = row % op.Tq;
        const int64_t rows = std::min({kRows, op.Tq - i0, g1 - row});
        row += rows;
        const int64_t h = bh % op.H, b = bh / op.H;
        if (bh != packed) {
            pack_keys(op, b, h, keys, rot);
            pack_values(op, b, h, vals);
            packed = bh;
        }
        if (op.own_pos && h != packed_head) {
            pack_positions(op, h, proj);
            packed_head = h;
        }
        const float* bias = op.bias_u != nullptr ? op.bias_u + h * dh : nullptr;
        for (int64_t r = 0; r < rows; ++r) {
            const float* qr = reinterpret_cast<const float*>(op.q + b * op.q_nb2 + (i0 + r) * op.q_nb1) + h * dh;
            // The next job's query rows (and their table rows), a model's
            // width apart, asked for while this job works.
            if (i0 + rows + r < op.Tq) {
                prefetch_row(reinterpret_cast<const char*>(qr) + rows * op.q_nb1, dh);
                if (op.rope != nullptr)
                    prefetch_row(reinterpret_cast<const char*>(rope_row(op, i0 + rows + r)), dh);
            }
            if (bias != nullptr)
                for (int64_t d = 0; d < dh; ++d) qu[r * dh + d] = qr[d] + bias[d];
            else
                load_query(op, b, h, i0 + r, qu + r * dh);
        }
        if (op.own_pos) {
            const float* bv = op.bias_v + h * dh;
            for (int64_t r = 0; r < rows; ++r) {
                const float* qr = reinterpret_cast<const float*>(op.q + b * op.q_nb2 + (i0 + r) * op.q_nb1) + h * dh;
                for (int64_t d = 0; d < dh; ++d) qv[r * dh + d] = qr[d] + bv[d];
            }
            // Row r reads packed columns (T_q - 1) - (i0 + r) + j. A tile of
            // rows r0 .. r0 + nr - 1 makes the scores of the T_kv + nr - 1
            // columns its rows read, from the panel boundary at or before the
            // first of them.
            for (int64_t r0 = 0; r0 < rows; r0 += kNR) {
                const int64_t nr = std::min(kNR, rows - r0);
                const int64_t c0 = op.Tq - i0 - r0 - nr, g0 = c0 / kKP * kKP;
                const int64_t width = c0 - g0 + op.Tkv + nr - 1;
                for (int64_t p0 = 0; p0 < width; p0 += kKP)
                    dot_tile_n(nr, dh, proj + (g0 + p0) * dh, qv + r0 * dh, g + r0 * ld_g + p0, ld_g);
                for (int64_t r = r0; r < r0 + nr; ++r) rt.pos[r] = g + r * ld_g + (c0 - g0) + (r0 + nr - 1 - r);
            }
        }
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t i = i0 + r;
            if (op.pos != nullptr)
                rt.pos[r] = reinterpret_cast<const float*>(op.pos + i * op.pos_nb1 + h * op.pos_nb2 + b * op.pos_nb3);
            for (int m = 0; m < op.n_masks; ++m) {
                const Mask& k = op.masks[m];
                rt.mask[m][r] = reinterpret_cast<const float*>(k.data + (i % k.ne1) * k.nb1 + (h % k.ne2) * k.nb2 +
                                                               (b % k.ne3) * k.nb3);
            }
            if (rt.bounded) key_range(op, i, 0, rt.lo[r], rt.hi[r]);
        }
        // With masks, only the panels from the first to the last key that
        // some row's masks leave open (a window mask's rows see a band):
        // every other key is an exact zero in the soft-max's sums, so
        // leaving it out changes no bit, as the panels keep their lanes.
        int64_t k_lo = 0, k_hi = T_pad;
        if (op.n_masks > 0) {
            k_lo = T_pad, k_hi = 0;
            for (int64_t r = 0; r < rows; ++r) {
                int64_t first = 0, last = op.Tkv;
                for (int m = 0; m < op.n_masks && first < last; ++m) {
                    int64_t f = 0, l = 0;
                    open_span(rt.mask[m][r], op.Tkv, f, l);
                    first = std::max(first, f), last = std::min(last, l);
                }
                if (first < last) k_lo = std::min(k_lo, first), k_hi = std::max(k_hi, last);
            }
            if (k_lo >= k_hi) k_lo = k_hi = 0;
            k_lo = k_lo / kKP * kKP;
            k_hi = std::min(T_pad, padded_keys(k_hi));
        }
        for (int64_t j = k_lo; j < k_hi; j += kKP)
            for (int64_t r0 = 0; r0 < rows; r0 += kNR)
                score_tile_n(std::min(kNR, rows - r0), dh, keys + j * dh, qu + r0 * dh, s + r0 * T_pad + j, T_pad, rt,
                             r0, j);
        finish_max(rt, rows);
        for (int64_t r = 0; r < rows; ++r) inv[r] = soft_max_row(s + r * T_pad + k_lo, k_hi - k_lo, rt.max[r]);
        const int64_t n_open = std::min(k_hi, op.Tkv) - k_lo;
        char* oh = op.out + b * op.out_nb2 + static_cast<size_t>(h * dh) * sizeof(float);
        for (int64_t d0 = 0; d0 < dh; d0 += 16) {
            const int64_t w = std::min<int64_t>(16, dh - d0);
            const size_t dof = static_cast<size_t>(d0) * sizeof(float);
            for (int64_t r0 = 0; r0 < rows; r0 += kNR) {
                const int64_t nr = std::min(kNR, rows - r0);
                char* o = oh + (i0 + r0) * op.out_nb1 + dof;
                const float* vb = vals + (d0 / 16) * T_pad * 16 + k_lo * 16;
                const float* p = s + r0 * T_pad + k_lo;
                if (w == 16)
                    value_tile_n<true>(nr, n_open, p, T_pad, vb, w, inv + r0, o, op.out_nb1);
                else
                    value_tile_n<false>(nr, n_open, p, T_pad, vb, w, inv + r0, o, op.out_nb1);
            }
        }
    }
}

// One key tile's soft-max terms for a row whose scores s[0 .. T_pad) are
// done: exp(x - mx) in place, their sum returned; zeros when mx is -inf.
ORVEL_SIMD_TARGET float exp_row_sum(float* s, int64_t T_pad, float mx) {
    if (!(mx > -INFINITY)) {
        std::fill(s, s + T_pad, 0.0f);
        return 0.0f;
    }
    const __m256 vm = _mm256_set1_ps(mx);
    __m256 vsum = _mm256_setzero_ps();
    for (int64_t j = 0; j < T_pad; j += 8) {
        const __m256 e = host_simd::exp8_soft_max(_mm256_sub_ps(_mm256_load_ps(s + j), vm));
        _mm256_store_ps(s + j, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    return hsum8(vsum);
}

// Query rows per job of the tiled pass: a job walks every key tile once for
// this many rows, so a tile's packing is shared by all of them.
constexpr int64_t kTiledRows = 8 * kRows;

// The pass for inputs past one tile: keys (and the position columns the
// operator makes) in tiles of `tile`, each query row keeping its running
// maximum, sum and weighted values across the tiles, so the scratch stays
// bounded whatever the length.
ORVEL_SIMD_TARGET void run_share_tiled(const Op& op, int64_t tile, int ith, int nth) {
    const int64_t n_blocks = (op.Tq + kTiledRows - 1) / kTiledRows;
    const int64_t jobs = op.B * op.H * n_blocks;
    const int64_t jb0 = jobs * ith / nth, jb1 = jobs * (ith + 1) / nth;
    if (jb0 >= jb1) return;
    const int64_t dh = op.dh, dh16 = (dh + 15) / 16 * 16;
    thread_local Scratch scratch;
    const size_t keys_n = static_cast<size_t>(tile * dh);
    const size_t vals_n = static_cast<size_t>(dh16 * tile);
    const size_t qu_n = static_cast<size_t>(kTiledRows * dh16);
    const size_t s_n = static_cast<size_t>(kRows * tile);
    const size_t acc_n = static_cast<size_t>(kTiledRows * dh16);
    const size_t tmp_n = static_cast<size_t>(kRows * dh16);
    const int64_t ld_g = padded_keys(tile + kNR - 1) + kKP;
    const size_t proj_n = op.own_pos ? static_cast<size_t>(padded_keys(kTiledRows + tile - 1) * dh) : 0;
    const size_t g_n = op.own_pos ? static_cast<size_t>(kRows * ld_g) : 0;
    const size_t qv_n = op.own_pos ? qu_n : 0;
    const size_t rot_n = op.rope != nullptr ? static_cast<size_t>(kKP * dh) : 0;
    float* keys =
        scratch.get(keys_n + vals_n + qu_n + s_n + acc_n + tmp_n + 4 * kTiledRows + proj_n + qv_n + g_n + rot_n);
    float* vals = keys + keys_n;
    float* qu = vals + vals_n;
    float* s = qu + qu_n;
    float* acc = s + s_n;
    float* tmp = acc + acc_n;
    float* run_max = tmp + tmp_n;
    float* run_sum = run_max + kTiledRows;
    float* ones = run_sum + kTiledRows;
    float* alpha = ones + kTiledRows;
    float* proj = alpha + kTiledRows;
    float* qv = proj + proj_n;
    float* g = qv + qv_n;
    float* rot = g + g_n;
    std::fill(ones, ones + kTiledRows, 1.0f);
    RowTerms rt;
    rt.n_masks = op.n_masks;
    rt.scale = op.scale;
    rt.bounded = op.bounds != nullptr;
    rt.has_pos = op.own_pos || op.pos != nullptr;
    for (__m256& m : rt.vmax) m = _mm256_set1_ps(-INFINITY);
    for (int64_t job = jb0; job < jb1; ++job) {
        const int64_t blk = job % n_blocks, bh = job / n_blocks;
        const int64_t h = bh % op.H, b = bh / op.H;
        const int64_t i0 = blk * kTiledRows, R = std::min(kTiledRows, op.Tq - i0);
        const float* bu = op.bias_u != nullptr ? op.bias_u + h * dh : nullptr;
        const float* bv = op.own_pos ? op.bias_v + h * dh : nullptr;
        for (int64_t r = 0; r < R; ++r) {
            const float* qr = reinterpret_cast<const float*>(op.q + b * op.q_nb2 + (i0 + r) * op.q_nb1) + h * dh;
            if (bu != nullptr)
                for (int64_t d = 0; d < dh; ++d) qu[r * dh + d] = qr[d] + bu[d];
            else
                load_query(op, b, h, i0 + r, qu + r * dh);
            if (op.own_pos)
                for (int64_t d = 0; d < dh; ++d) qv[r * dh + d] = qr[d] + bv[d];
        }
        std::fill(acc, acc + R * dh16, 0.0f);
        std::fill(run_max, run_max + R, -INFINITY);
        std::fill(run_sum, run_sum + R, 0.0f);
        for (int64_t k0 = 0; k0 < op.Tkv; k0 += tile) {
            const int64_t n = std::min(tile, op.Tkv - k0), n_pad = padded_keys(n);
            pack_key_rows(op, b, h, k0, n, keys, rot);
            pack_value_rows(op, b, h, k0, n, n_pad, vals);
            // The job's rows read columns pos_first - i + j for this tile's
            // keys: R + n - 1 of them, packed from the last row's first.
            if (op.own_pos) {
                const int64_t c_first = op.pos_first - (i0 + R - 1) + k0;
                pack_panels(op.proj + c_first * op.proj_nb1 + h * op.proj_nb2, op.proj_nb1, R + n - 1, dh, proj);
            }
            rt.Tkv = n;
            for (int64_t rb = 0; rb < R; rb += kRows) {
                const int64_t rows = std::min(kRows, R - rb);
                const float* qub = qu + rb * dh;
                if (op.own_pos) {
                    // Job row li reads packed column (R - 1 - li) + j, as the
                    // one-pass form's row i reads (T_q - 1) - i + j.
                    const float* qvb = qv + rb * dh;
                    for (int64_t r0 = 0; r0 < rows; r0 += kNR) {
                        const int64_t nr = std::min(kNR, rows - r0);
                        const int64_t c0 = R - rb - r0 - nr, g0 = c0 / kKP * kKP;
                        const int64_t width = c0 - g0 + n + nr - 1;
                        for (int64_t p0 = 0; p0 < width; p0 += kKP)
                            dot_tile_n(nr, dh, proj + (g0 + p0) * dh, qvb + r0 * dh, g + r0 * ld_g + p0, ld_g);
                        for (int64_t r = r0; r < r0 + nr; ++r)
                            rt.pos[r] = g + r * ld_g + (c0 - g0) + (r0 + nr - 1 - r);
                    }
                }
                for (int64_t r = 0; r < rows; ++r) {
                    const int64_t i = i0 + rb + r;
                    if (op.pos != nullptr)
                        rt.pos[r] = reinterpret_cast<const float*>(op.pos + i * op.pos_nb1 + h * op.pos_nb2 +
                                                                   b * op.pos_nb3) +
                                    k0;
                    for (int m = 0; m < op.n_masks; ++m) {
                        const Mask& mk = op.masks[m];
                        rt.mask[m][r] = reinterpret_cast<const float*>(mk.data + (i % mk.ne1) * mk.nb1 +
                                                                       (h % mk.ne2) * mk.nb2 + (b % mk.ne3) * mk.nb3) +
                                        k0;
                    }
                    if (rt.bounded) key_range(op, i, k0, rt.lo[r], rt.hi[r]);
                }
                for (int64_t j = 0; j < n; j += kKP)
                    for (int64_t r0 = 0; r0 < rows; r0 += kNR)
                        score_tile_n(std::min(kNR, rows - r0), dh, keys + j * dh, qub + r0 * dh, s + r0 * n_pad + j,
                                     n_pad, rt, r0, j);
                finish_max(rt, rows);
                // The running soft-max: what the earlier tiles gathered is
                // rescaled to the new maximum before this tile's terms add.
                for (int64_t r = 0; r < rows; ++r) {
                    float& mx = run_max[rb + r];
                    const float m_new = std::max(mx, rt.max[r]);
                    const float sum = exp_row_sum(s + r * n_pad, n_pad, m_new);
                    alpha[r] = m_new > -INFINITY ? std::exp(mx - m_new) : 1.0f;
                    run_sum[rb + r] = run_sum[rb + r] * alpha[r] + sum;
                    mx = m_new;
                }
                for (int64_t d0 = 0; d0 < dh; d0 += 16) {
                    const float* vb = vals + (d0 / 16) * n_pad * 16;
                    for (int64_t r0 = 0; r0 < rows; r0 += kNR)
                        value_tile_n<true>(std::min(kNR, rows - r0), n, s + r0 * n_pad, n_pad, vb, 16, ones,
                                           reinterpret_cast<char*>(tmp + r0 * dh16 + d0), dh16 * sizeof(float));
                }
                for (int64_t r = 0; r < rows; ++r) {
                    float* a = acc + (rb + r) * dh16;
                    const float* t = tmp + r * dh16;
                    const __m256 al = _mm256_set1_ps(alpha[r]);
                    for (int64_t d = 0; d < dh16; d += 8)
                        _mm256_store_ps(a + d, _mm256_fmadd_ps(_mm256_load_ps(a + d), al, _mm256_load_ps(t + d)));
                }
            }
        }
        char* oh = op.out + b * op.out_nb2 + static_cast<size_t>(h * dh) * sizeof(float);
        for (int64_t r = 0; r < R; ++r) {
            float* o = reinterpret_cast<float*>(oh + (i0 + r) * op.out_nb1);
            const float inv = run_sum[r] > 0.0f ? 1.0f / run_sum[r] : 0.0f;
            const float* a = acc + r * dh16;
            for (int64_t d = 0; d < dh; ++d) o[d] = a[d] * inv;
        }
    }
}

// The same processor features as the packed product.
bool cpu_ok() { return host_gemm::available(); }

#else

void run_share(const Op&, int, int) {}
void run_share_tiled(const Op&, int64_t, int, int) {}
bool cpu_ok() { return false; }

#endif

// Keys per tile set by a test (0: the one-pass bounds).
std::atomic<long long> g_tile_keys{0};

// The one-pass bounds on keys and on packed key floats, or the test's tile.
void pass_bounds(int64_t dh, int64_t& max_keys, int64_t& key_floats) {
    const long long t = g_tile_keys.load(std::memory_order_relaxed);
    max_keys = t > 0 ? t : kMaxKeys;
    key_floats = t > 0 ? t * dh : kMaxKeyFloats;
}

// True when the whole key range fits the one-pass form's scratch.
bool one_pass(int64_t Tq, int64_t Tkv, int64_t dh, bool own_pos) {
    int64_t max_keys = 0, key_floats = 0;
    pass_bounds(dh, max_keys, key_floats);
    if (Tkv > max_keys || padded_keys(Tkv) * dh > key_floats) return false;
    return !own_pos || (Tq <= max_keys && padded_keys(pos_columns(Tq, Tkv)) * dh <= 2 * key_floats);
}

// Keys per tile of the tiled pass: as many as one pass takes, in panels.
int64_t tile_keys(int64_t dh) {
    int64_t max_keys = 0, key_floats = 0;
    pass_bounds(dh, max_keys, key_floats);
    return std::max<int64_t>(kKP, std::min(max_keys, key_floats / dh) / kKP * kKP);
}

// The scale travels in the operator's user pointer as float bits, the mask
// count above them, then whether the operator makes its position scores and
// their first column, or (the top bit) that there are none and the head
// count in their place, and in the bit below whether key ranges follow the
// sources, so no state is shared between graphs.
constexpr long long kMaxPosFirst = (1ll << 27) - 1;
constexpr uintptr_t kPlainBit = uintptr_t{1} << 63;
constexpr uintptr_t kBoundedBit = uintptr_t{1} << 62;

void* op_word(float scale, int n_masks, bool own_pos, long long pos_first, bool plain, long long heads,
              bool bounded) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    uintptr_t w = static_cast<uintptr_t>(bits) | (static_cast<uintptr_t>(n_masks) << 32);
    if (own_pos) w |= (uintptr_t{1} << 34) | (static_cast<uintptr_t>(pos_first) << 35);
    if (plain) w |= kPlainBit | (static_cast<uintptr_t>(heads) << 35);
    if (bounded) w |= kBoundedBit;
    return reinterpret_cast<void*>(w);
}

void attention_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[2];
    const ggml_tensor* v = dst->src[3];
    const ggml_tensor* pos = dst->src[4];
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    Op op;
    op.q = static_cast<const char*>(q->data);
    op.q_nb1 = q->nb[1], op.q_nb2 = q->nb[2];
    const bool plain = (w & kPlainBit) != 0;
    op.bias_u = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data) : nullptr;
    op.k = static_cast<const char*>(k->data);
    op.k_nb1 = k->nb[1], op.k_nb2 = k->nb[2];
    op.v = static_cast<const char*>(v->data);
    op.v_nb1 = v->nb[1], op.v_nb2 = v->nb[2];
    op.own_pos = ((w >> 34) & 1) != 0;
    if (op.own_pos) {
        op.proj = static_cast<const char*>(pos->data);
        op.proj_nb1 = pos->nb[1], op.proj_nb2 = pos->nb[2];
        op.pos_first = static_cast<int64_t>((w >> 35) & static_cast<uintptr_t>(kMaxPosFirst));
    } else if (!plain) {
        op.pos = static_cast<const char*>(pos->data);
        op.pos_nb1 = pos->nb[1], op.pos_nb2 = pos->nb[2], op.pos_nb3 = pos->nb[3];
    }
    op.out = static_cast<char*>(dst->data);
    op.out_nb1 = dst->nb[1], op.out_nb2 = dst->nb[2];
    op.Tq = q->ne[1], op.Tkv = k->ne[1], op.B = q->ne[2];
    op.H = plain ? static_cast<int64_t>((w >> 35) & static_cast<uintptr_t>(kMaxPosFirst)) : dst->src[1]->ne[1];
    op.dh = q->ne[0] / op.H;
    const uint32_t bits = static_cast<uint32_t>(w & 0xffffffffu);
    std::memcpy(&op.scale, &bits, sizeof bits);
    op.n_masks = static_cast<int>((w >> 32) & 3);
    if (op.own_pos) op.bias_v = static_cast<const float*>(dst->src[5 + op.n_masks]->data);
    const bool bounded = (w & kBoundedBit) != 0;
    if (bounded) op.bounds = static_cast<const float*>(dst->src[5 + op.n_masks + (op.own_pos ? 1 : 0)]->data);
    // A rotary table, where given, is the source after all of the others.
    const int n_src = 5 + op.n_masks + (op.own_pos ? 1 : 0) + (bounded ? 1 : 0);
    if (n_src < GGML_MAX_SRC && dst->src[n_src] != nullptr) {
        op.rope = static_cast<const char*>(dst->src[n_src]->data);
        op.rope_nb1 = dst->src[n_src]->nb[1];
    }
    for (int m = 0; m < op.n_masks; ++m) {
        const ggml_tensor* t = dst->src[5 + m];
        Mask& mk = op.masks[m];
        mk.data = static_cast<const char*>(t->data);
        mk.nb1 = t->nb[1], mk.nb2 = t->nb[2], mk.nb3 = t->nb[3];
        mk.ne1 = t->ne[1], mk.ne2 = t->ne[2], mk.ne3 = t->ne[3];
    }
    if (one_pass(op.Tq, op.Tkv, op.dh, op.own_pos)) run_share(op, ith, nth);
    else run_share_tiled(op, tile_keys(op.dh), ith, nth);
}

bool f32_rows(const ggml_tensor* t) { return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

} // namespace

bool available() { return cpu_ok(); }

bool takes(const Inputs& in) {
    const bool own_pos = in.pos_proj != nullptr;
    const bool plain = !own_pos && in.pos == nullptr;
    if (!cpu_ok() || !f32_rows(in.q) || !f32_rows(in.k) || !f32_rows(in.v)) return false;
    if (plain ? in.bias_u != nullptr || in.n_heads < 1 || in.n_heads > kMaxPosFirst
              : !f32_rows(own_pos ? in.pos_proj : in.pos) || !f32_rows(in.bias_u) || !ggml_is_contiguous(in.bias_u))
        return false;
    const int64_t D = in.q->ne[0], Tq = in.q->ne[1], B = in.q->ne[2];
    const int64_t H = plain ? in.n_heads : in.bias_u->ne[1];
    const int64_t dh = plain ? D / H : in.bias_u->ne[0];
    const int64_t Tkv = in.k->ne[1];
    if (Tq < 1 || B < 1 || in.q->ne[3] != 1 || dh < 1 || H < 1 ||
        (!plain && (in.bias_u->ne[2] != 1 || in.bias_u->ne[3] != 1)))
        return false;
    if (dh > kMaxHeadDim || H > D || D != dh * H) return false;
    if (Tkv < 1) return false;
    for (const ggml_tensor* t : {in.k, in.v})
        if (t->ne[0] != D || t->ne[1] != Tkv || t->ne[2] != B || t->ne[3] != 1) return false;
    if (own_pos) {
        const ggml_tensor* p = in.pos_proj;
        if (!f32_rows(in.bias_v) || !ggml_is_contiguous(in.bias_v) || in.bias_v->ne[0] != dh ||
            in.bias_v->ne[1] != H || in.bias_v->ne[2] != 1 || in.bias_v->ne[3] != 1)
            return false;
        if (p->ne[0] != dh || p->ne[2] != H || p->ne[3] != 1) return false;
        if (in.pos_first < Tq - 1 || in.pos_first > kMaxPosFirst || in.pos_first > p->ne[1] - Tkv) return false;
    } else if (!plain &&
               (in.pos->ne[0] != Tkv || in.pos->ne[1] != Tq || in.pos->ne[2] != H || in.pos->ne[3] != B)) {
        return false;
    }
    for (const ggml_tensor* m : {in.chunk_mask, in.pad_mask}) {
        if (m == nullptr) continue;
        if (!f32_rows(m) || m->ne[0] != Tkv || m->ne[1] < 1 || m->ne[2] < 1 || m->ne[3] < 1 || Tq % m->ne[1] != 0 ||
            H % m->ne[2] != 0 || B % m->ne[3] != 0)
            return false;
    }
    if (const ggml_tensor* r = in.rope) {
        if (!plain || r->type != GGML_TYPE_F32 || !ggml_is_contiguous(r) || r->ne[0] != dh || dh % 2 != 0 ||
            r->ne[1] != Tq || Tq != Tkv || r->ne[2] != 1 || r->ne[3] != 1)
            return false;
    }
    if (const ggml_tensor* kb = in.key_bounds) {
        if (kb->type != GGML_TYPE_F32 || !ggml_is_contiguous(kb) || kb->ne[0] != 2 || kb->ne[1] != Tq ||
            kb->ne[2] != 1 || kb->ne[3] != 1)
            return false;
    }
    return true;
}

ggml_tensor* attend(ggml_context* ctx, const Inputs& in) {
    if (!takes(in)) return nullptr;
    const bool own_pos = in.pos_proj != nullptr;
    const bool plain = !own_pos && in.pos == nullptr;
    ggml_tensor* args[10] = {in.q,    in.bias_u, in.k,    in.v,    own_pos ? in.pos_proj : in.pos,
                             nullptr, nullptr,   nullptr, nullptr, nullptr};
    int n = 5, n_masks = 0;
    for (ggml_tensor* m : {in.chunk_mask, in.pad_mask})
        if (m != nullptr) args[n++] = m, ++n_masks;
    if (own_pos) args[n++] = in.bias_v;
    if (in.key_bounds != nullptr) args[n++] = in.key_bounds;
    if (in.rope != nullptr) args[n++] = in.rope;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, in.q->ne[0], in.q->ne[1], in.q->ne[2], 1, args, n, attention_op,
                          GGML_N_TASKS_MAX,
                          op_word(in.scale, n_masks, own_pos, in.pos_first, plain, in.n_heads,
                                  in.key_bounds != nullptr));
}

namespace testing {

long long set_tile_keys(long long n) {
    return g_tile_keys.exchange(n > 0 ? (n + kKP - 1) / kKP * kKP : 0);
}

} // namespace testing

} // namespace orvel::host_attention
