#include "layers/step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/host_gemm.h"
#include "layers/host_simd.h"

namespace orvel::step_attention {

namespace {

#if ORVEL_HOST_SIMD

using host_simd::exp8;
using host_simd::hsum8;
using host_simd::lanes_below;

ORVEL_SIMD_TARGET inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
ORVEL_SIMD_TARGET inline __m256 load8(const ggml_fp16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// Values [0, n) of p, 0 < n <= 8, zeros in the lanes past them (nothing
// past them is read).
ORVEL_SIMD_TARGET inline __m256 load_part(const float* p, int64_t n) { return _mm256_maskload_ps(p, lanes_below(n)); }
ORVEL_SIMD_TARGET inline __m256 load_part(const ggml_fp16_t* p, int64_t n) {
    // Whole pairs by a masked load, an odd last value into its lane: a head
    // width such as 36 ends on a part, which a copy through memory slowed.
    const __m128i idx = _mm_setr_epi32(0, 1, 2, 3);
    __m128i h = _mm_maskload_epi32(reinterpret_cast<const int*>(p),
                                   _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(n / 2)), idx));
    if (n & 1) {
        const __m128i lane = _mm_cmpeq_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                                             _mm_set1_epi16(static_cast<short>(n - 1)));
        h = _mm_or_si128(h, _mm_and_si128(lane, _mm_set1_epi16(static_cast<short>(p[n - 1]))));
    }
    return _mm256_cvtph_ps(h);
}
// Values [0, min(n, 8)) of p, zeros past them.
template <class T>
ORVEL_SIMD_TARGET inline __m256 load_upto(const T* p, int64_t n) {
    return n >= 8 ? load8(p) : load_part(p, n);
}

struct Rows {
    const char* base = nullptr;
    size_t nb1 = 0;
    const void* at(int64_t j) const { return base + static_cast<size_t>(j) * nb1; }
};

// Asks for bytes [0, n) of p ahead of their use. A head's slice of a cache
// row is short and the rows are a cache row's width apart, a stride the
// hardware's prefetcher follows poorly, so the kernel asks for the rows it
// reads next itself; addresses past the cache are never asked for.
ORVEL_SIMD_TARGET inline void prefetch(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    for (size_t i = 0; i < n; i += 64) _mm_prefetch(c + i, _MM_HINT_T0);
    _mm_prefetch(c + n - 1, _MM_HINT_T0);
}

// Eight scores in one pass, eight independent sums reduced together into
// one register in lane order: lane u is q_u . r_u; with OneQ every lane's query is q[0]. The sums and
// their reduction are the same for each lane whichever keys or heads the
// other lanes hold, so a head's score does not depend on how it is batched.
template <class T, bool OneQ>
ORVEL_SIMD_TARGET __m256 dot8(const float* const* q, const T* const* r, int64_t D) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    int64_t i = 0;
    for (; i + 8 <= D; i += 8) {
#define ORVEL_Q(u) (OneQ ? x0 : _mm256_loadu_ps(q[u] + i))
        const __m256 x0 = _mm256_loadu_ps(q[0] + i);
        a0 = _mm256_fmadd_ps(x0, load8(r[0] + i), a0);
        a1 = _mm256_fmadd_ps(ORVEL_Q(1), load8(r[1] + i), a1);
        a2 = _mm256_fmadd_ps(ORVEL_Q(2), load8(r[2] + i), a2);
        a3 = _mm256_fmadd_ps(ORVEL_Q(3), load8(r[3] + i), a3);
        a4 = _mm256_fmadd_ps(ORVEL_Q(4), load8(r[4] + i), a4);
        a5 = _mm256_fmadd_ps(ORVEL_Q(5), load8(r[5] + i), a5);
        a6 = _mm256_fmadd_ps(ORVEL_Q(6), load8(r[6] + i), a6);
        a7 = _mm256_fmadd_ps(ORVEL_Q(7), load8(r[7] + i), a7);
#undef ORVEL_Q
    }
    if (i < D) { // the last partial group, zeros past D
        const int64_t n = D - i;
#define ORVEL_Q(u) (OneQ ? x0 : load_part(q[u] + i, n))
        const __m256 x0 = load_part(q[0] + i, n);
        a0 = _mm256_fmadd_ps(x0, load_part(r[0] + i, n), a0);
        a1 = _mm256_fmadd_ps(ORVEL_Q(1), load_part(r[1] + i, n), a1);
        a2 = _mm256_fmadd_ps(ORVEL_Q(2), load_part(r[2] + i, n), a2);
        a3 = _mm256_fmadd_ps(ORVEL_Q(3), load_part(r[3] + i, n), a3);
        a4 = _mm256_fmadd_ps(ORVEL_Q(4), load_part(r[4] + i, n), a4);
        a5 = _mm256_fmadd_ps(ORVEL_Q(5), load_part(r[5] + i, n), a5);
        a6 = _mm256_fmadd_ps(ORVEL_Q(6), load_part(r[6] + i, n), a6);
        a7 = _mm256_fmadd_ps(ORVEL_Q(7), load_part(r[7] + i, n), a7);
#undef ORVEL_Q
    }
    // Pairwise within each half (lanes 0-3 and 4-7), then the halves.
    const __m256 lo = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    const __m256 hi = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
    return _mm256_add_ps(_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31));
}

// Keys per pass. The scores of a task's heads past its eights take one
// group of eight keys for every head before the next group (the eights go
// through each key together), so rows that hold all heads side by side are
// streamed from memory once, not once per head; the values take longer
// chunks, which every head reads while they are cached, to keep their sums
// in registers across more keys.
constexpr int64_t kScoreChunk = 8;
constexpr int64_t kValueChunk = 64;
// Rows ahead that the heads-together passes ask for: the hardware's own
// prefetch alone left a step's cross-attention well below the bandwidth.
constexpr int64_t kRowsAhead = 8;
// Keys past which the chunks are shared out among the threads, in two
// nodes: below it, a second node costs more than it saves.
constexpr int64_t kSplitKeys = 4 * kKeyChunk;

// out[c0 .. c0 + 32) += sum_j p[j] * v_j[c0 ..] over keys [j0, j1), the 32
// sums in registers across the chunk (in memory between chunks, which keeps
// every bit); columns past DV are left alone.
template <class T>
ORVEL_SIMD_TARGET void value_block(const float* p, Rows v, int64_t j0, int64_t j1, int64_t c0, int64_t DV,
                                   float* out) {
    const int64_t n = DV - c0 < 32 ? DV - c0 : 32;
    if (n == 32) {
        __m256 a0 = _mm256_loadu_ps(out + c0), a1 = _mm256_loadu_ps(out + c0 + 8);
        __m256 a2 = _mm256_loadu_ps(out + c0 + 16), a3 = _mm256_loadu_ps(out + c0 + 24);
        for (int64_t j = j0; j < j1; ++j) {
            if (p[j] == 0.0f) continue;
            const __m256 w = _mm256_set1_ps(p[j]);
            const T* r = static_cast<const T*>(v.at(j)) + c0;
            a0 = _mm256_fmadd_ps(w, load8(r), a0);
            a1 = _mm256_fmadd_ps(w, load8(r + 8), a1);
            a2 = _mm256_fmadd_ps(w, load8(r + 16), a2);
            a3 = _mm256_fmadd_ps(w, load8(r + 24), a3);
        }
        _mm256_storeu_ps(out + c0, a0);
        _mm256_storeu_ps(out + c0 + 8, a1);
        _mm256_storeu_ps(out + c0 + 16, a2);
        _mm256_storeu_ps(out + c0 + 24, a3);
        return;
    }
    // Fewer than 32 columns: whole groups of eight, then a partial one.
    const int64_t groups = (n + 7) / 8;
    __m256 acc[4];
    for (int64_t u = 0; u < groups; ++u) acc[u] = load_upto(out + c0 + 8 * u, n - 8 * u);
    for (int64_t j = j0; j < j1; ++j) {
        if (p[j] == 0.0f) continue;
        const __m256 w = _mm256_set1_ps(p[j]);
        const T* r = static_cast<const T*>(v.at(j)) + c0;
        for (int64_t u = 0; u < groups; ++u)
            acc[u] = _mm256_fmadd_ps(w, load_upto(r + 8 * u, n - 8 * u), acc[u]);
    }
    for (int64_t u = 0; u < groups; ++u)
        _mm256_maskstore_ps(out + c0 + 8 * u, lanes_below(n - 8 * u), acc[u]);
}

// One query row of one head.
struct Head {
    const float* q = nullptr;
    Rows k, v;
    const ggml_fp16_t* mask = nullptr;
    float* out = nullptr;
    float* s = nullptr; // n_kv scores, padded to eight
    float m = 0.0f, sum = 0.0f;
};

// Scores of keys [j0, j1) of the n_kv into h.s, their running maximum into
// h.m; j0 is a multiple of eight and j1 - j0 at most eight (h.s is padded to
// eight). Rows up to n_ahead may be asked for ahead.
template <class TK>
ORVEL_SIMD_TARGET void scores(Head& h, float scale, int64_t D, int64_t n_kv, int64_t n_ahead, int64_t j0,
                              int64_t j1) {
    const __m256 vinf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    const int64_t last = n_kv - 1, n = j1 - j0;
    // The rows two groups ahead, so that memory keeps up with the sums.
    for (int64_t u = j0 + 2 * kScoreChunk; u < j1 + 2 * kScoreChunk && u < n_ahead; ++u)
        prefetch(h.k.at(u), static_cast<size_t>(D) * sizeof(TK));
    // A short last group repeats the last key; only the real ones are kept.
    const TK* r[8];
    for (int64_t u = 0; u < 8; ++u) r[u] = static_cast<const TK*>(h.k.at(j0 + u < last ? j0 + u : last));
    __m256 x = _mm256_mul_ps(dot8<TK, true>(&h.q, r, D), _mm256_set1_ps(scale));
    if (h.mask != nullptr) {
        const __m256 mv = load_upto(h.mask + j0, n);
        // A masked key is -inf whatever its score.
        x = _mm256_blendv_ps(_mm256_add_ps(x, mv), vinf, _mm256_cmp_ps(mv, vinf, _CMP_EQ_OQ));
    }
    x = _mm256_blendv_ps(vinf, x, _mm256_castsi256_ps(lanes_below(n)));
    _mm256_storeu_ps(h.s + j0, x);
    // The group's maximum; a NaN score is passed over, as a comparison does.
    const __m256 xm = _mm256_blendv_ps(x, vinf, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(xm, 1), _mm256_castps256_ps128(xm));
    m4 = _mm_max_ps(_mm_movehl_ps(m4, m4), m4);
    m4 = _mm_max_ss(_mm_movehdup_ps(m4), m4);
    const float m = _mm_cvtss_f32(m4);
    if (m > h.m) h.m = m;
}

// Key j's scores for eight heads at once. When the heads lie side by side
// in a cache row, the row is read in address order, which the hardware's
// prefetcher follows; each head's score is computed as scores() computes it.
template <class TK>
ORVEL_SIMD_TARGET void scores_across(Head* hs, float scale, int64_t D, int64_t j) {
    const __m256 vinf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    const float* q[8];
    const TK* r[8];
    for (int64_t u = 0; u < 8; ++u) q[u] = hs[u].q, r[u] = static_cast<const TK*>(hs[u].k.at(j));
    __m256 x = _mm256_mul_ps(dot8<TK, false>(q, r, D), _mm256_set1_ps(scale));
    if (hs[0].mask != nullptr) {
        alignas(16) ggml_fp16_t m8[8];
        for (int64_t u = 0; u < 8; ++u) m8[u] = hs[u].mask[j];
        const __m256 mv = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(m8)));
        x = _mm256_blendv_ps(_mm256_add_ps(x, mv), vinf, _mm256_cmp_ps(mv, vinf, _CMP_EQ_OQ));
    }
    alignas(32) float x8[8];
    _mm256_store_ps(x8, x);
    for (int64_t u = 0; u < 8; ++u) {
        hs[u].s[j] = x8[u];
        if (x8[u] > hs[u].m) hs[u].m = x8[u];
    }
}

// The soft-max's numerators in place of the scores and their sum; masked
// keys (and the padding) weigh exactly 0.
ORVEL_SIMD_TARGET void exps(Head& h, int64_t n_kv) {
    const __m256 vm = _mm256_set1_ps(h.m), vinf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 vsum = _mm256_setzero_ps();
    for (int64_t j = 0; j < n_kv; j += 8) {
        const __m256i lanes = lanes_below(n_kv - j);
        const __m256 x = _mm256_maskload_ps(h.s + j, lanes);
        const __m256 keep = _mm256_and_ps(_mm256_castsi256_ps(lanes), _mm256_cmp_ps(x, vinf, _CMP_NEQ_OQ));
        const __m256 p = _mm256_and_ps(exp8(_mm256_sub_ps(x, vm)), keep);
        _mm256_maskstore_ps(h.s + j, lanes, p);
        vsum = _mm256_add_ps(vsum, p);
    }
    h.sum = hsum8(vsum);
}

// The soft-max's unnormalised value sums of the heads of one task over
// keys [0, n_kv) of their rows into out, with each head's maximum score in
// m and its sum of exponentials in sum (out zeros and sum 0 when every key
// is masked); rows up to n_ahead (>= n_kv) may be asked for ahead. Each
// head's operations and their order are the same whatever the heads beside
// it, so results do not depend on how the heads are grouped into tasks.
template <class TK, class TV>
ORVEL_SIMD_TARGET void heads_fn(Head* hs, int64_t G, float scale, int64_t D, int64_t DV, int64_t n_kv,
                                int64_t n_ahead) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int64_t g = 0; g < G; ++g) hs[g].m = neg_inf, hs[g].sum = 0.0f;
    // Heads by eights, key by key; the rest eight keys at a time.
    // Their value rows are asked for along with the keys, so that the value
    // sums below, head by head, read them from the cache.
    const int64_t G8 = G / 8 * 8;
    const size_t key_bytes = static_cast<size_t>(D) * sizeof(TK), value_bytes = static_cast<size_t>(DV) * sizeof(TV);
    for (int64_t g0 = 0; g0 < G8; g0 += 8) {
        for (int64_t j = 0; j < kRowsAhead && j < n_kv; ++j)
            for (int64_t u = 0; u < 8; ++u) prefetch(hs[g0 + u].v.at(j), value_bytes);
        for (int64_t j = 0; j < n_kv; ++j) {
            if (j + kRowsAhead < n_ahead)
                for (int64_t u = 0; u < 8; ++u) {
                    prefetch(hs[g0 + u].k.at(j + kRowsAhead), key_bytes);
                    if (j + kRowsAhead < n_kv) prefetch(hs[g0 + u].v.at(j + kRowsAhead), value_bytes);
                }
            scores_across<TK>(hs + g0, scale, D, j);
        }
    }
    for (int64_t j0 = 0; j0 < n_kv; j0 += kScoreChunk) {
        const int64_t j1 = j0 + kScoreChunk < n_kv ? j0 + kScoreChunk : n_kv;
        for (int64_t g = G8; g < G; ++g) scores<TK>(hs[g], scale, D, n_kv, n_ahead, j0, j1);
    }
    for (int64_t g = 0; g < G; ++g) {
        for (int64_t i = 0; i < DV; ++i) hs[g].out[i] = 0.0f;
        if (hs[g].m != neg_inf) exps(hs[g], n_kv);
    }
    // Head by head, the sums in registers: key by key across the heads kept
    // them in memory, a load and a store per eight values, which cost more
    // than the rows take to read.
    for (int64_t j0 = 0; j0 < n_kv; j0 += kValueChunk) {
        const int64_t j1 = j0 + kValueChunk < n_kv ? j0 + kValueChunk : n_kv;
        for (int64_t g = 0; g < G; ++g) {
            if (hs[g].m == neg_inf) continue; // every key masked: zeros
            if (g >= G8)
                for (int64_t j = j1; j < j1 + kValueChunk && j < n_ahead; ++j) prefetch(hs[g].v.at(j), value_bytes);
            for (int64_t c0 = 0; c0 < DV; c0 += 32)
                value_block<TV>(hs[g].s, hs[g].v, j0, j1, c0, DV, hs[g].out);
        }
    }
}

using HeadsFn = void (*)(Head*, int64_t, float, int64_t, int64_t, int64_t, int64_t);

HeadsFn heads_fn_for(ggml_type tk, ggml_type tv) {
    if (tk == GGML_TYPE_F16)
        return tv == GGML_TYPE_F16 ? heads_fn<ggml_fp16_t, ggml_fp16_t> : heads_fn<ggml_fp16_t, float>;
    return tv == GGML_TYPE_F16 ? heads_fn<float, ggml_fp16_t> : heads_fn<float, float>;
}

// The operator's operands and the part of the work every task shares.
struct Operands {
    const ggml_tensor *q, *k, *v, *mask;
    int64_t D, n_q, H, B, n_kv, DV, rk2, rk3, rv2, rv3;
    float scale;
    HeadsFn fn;

    Operands(const ggml_tensor* dst_or_partials, void* userdata) {
        q = dst_or_partials->src[0], k = dst_or_partials->src[1], v = dst_or_partials->src[2];
        mask = dst_or_partials->src[3];
        const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
        std::memcpy(&scale, &bits, sizeof scale);
        D = q->ne[0], n_q = q->ne[1], H = q->ne[2], B = q->ne[3];
        n_kv = k->ne[1], DV = v->ne[0];
        rk2 = H / k->ne[2], rk3 = B / k->ne[3], rv2 = H / v->ne[2], rv3 = B / v->ne[3];
        fn = heads_fn_for(k->type, v->type);
    }

    // Head h of query row i of batch item b, its keys from j0 on.
    void head(Head& e, int64_t h, int64_t i, int64_t b, int64_t j0) const {
        e.q = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + i * q->nb[1] + h * q->nb[2] +
                                             b * q->nb[3]);
        e.k = Rows{static_cast<const char*>(k->data) + (h / rk2) * k->nb[2] + (b / rk3) * k->nb[3] +
                       static_cast<size_t>(j0) * k->nb[1],
                   k->nb[1]};
        e.v = Rows{static_cast<const char*>(v->data) + (h / rv2) * v->nb[2] + (b / rv3) * v->nb[3] +
                       static_cast<size_t>(j0) * v->nb[1],
                   v->nb[1]};
        e.mask = nullptr;
        if (mask != nullptr)
            e.mask = reinterpret_cast<const ggml_fp16_t*>(static_cast<const char*>(mask->data) + i * mask->nb[1] +
                                                          (h % mask->ne[2]) * mask->nb[2] +
                                                          (b % mask->ne[3]) * mask->nb[3]) +
                     j0;
    }
};

// As many heads together as still leave every thread a task, out of
// `units` tasks of all H heads.
int64_t heads_per_task(int64_t H, int64_t units, int nth) {
    return std::max<int64_t>(1, std::min<int64_t>(H, units * H / nth));
}

// True when mask values [0, n) are all -inf.
bool all_masked(const ggml_fp16_t* m, int64_t n) {
    for (int64_t j = 0; j < n; ++j)
        if (ggml_fp16_to_fp32(m[j]) != -std::numeric_limits<float>::infinity()) return false;
    return true;
}

// Chunk c of heads [h0, h1) of query row i of batch item b: each head's
// unnormalised value sums in its out (G * DV floats of acc), its maximum
// score in m and its sum of exponentials in sum; s holds G * kKeyChunk
// scores. A chunk masked for all the heads, as the unwritten end of a cache
// that a step graph spans whole, is not read.
void chunk(const Operands& o, Head* hs, float* s, float* acc, int64_t h0, int64_t h1, int64_t i, int64_t b,
           int64_t c) {
    const int64_t j0 = c * kKeyChunk, n = std::min<int64_t>(kKeyChunk, o.n_kv - j0);
    bool masked = o.mask != nullptr;
    for (int64_t h = h0; h < h1; ++h) {
        Head& e = hs[h - h0];
        o.head(e, h, i, b, j0);
        e.out = acc + (h - h0) * o.DV;
        e.s = s + (h - h0) * kKeyChunk;
        masked = masked && all_masked(e.mask, n);
    }
    if (!masked) {
        o.fn(hs, h1 - h0, o.scale, o.D, o.DV, n, o.n_kv - j0);
        return;
    }
    for (int64_t h = h0; h < h1; ++h) {
        Head& e = hs[h - h0];
        std::fill(e.out, e.out + o.DV, 0.0f);
        e.m = -std::numeric_limits<float>::infinity(), e.sum = 0.0f;
    }
}

// A chunk's record: its DV value sums, then its maximum and sum.
void put_record(const Head& e, int64_t DV, float* rec) {
    std::memcpy(rec, e.out, static_cast<size_t>(DV) * sizeof(float));
    rec[DV] = e.m;
    rec[DV + 1] = e.sum;
}

// One head's result from its chunks' records (chunk c's at rec0 + c *
// stride bytes), combined in chunk order; w holds the chunk count rounded
// up to eight. A chunk whose every key is masked adds nothing, so keys
// masked past a shorter cache's end leave its rows' bits as they were, and
// a single chunk gives its sums over their sum.
ORVEL_SIMD_TARGET void combine_head(const char* rec0, size_t stride, int64_t chunks, int64_t DV, float* w,
                                    float* out) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    auto rec = [&](int64_t c) { return reinterpret_cast<const float*>(rec0 + static_cast<size_t>(c) * stride); };
    float m = neg_inf;
    for (int64_t c = 0; c < chunks; ++c) m = std::max(m, rec(c)[DV]);
    for (int64_t e = 0; e < DV; ++e) out[e] = 0.0f;
    if (m == neg_inf) return; // every key masked: zeros
    // Each chunk's weight exp(m_c - m), eight at a time; the chunk that holds
    // the maximum is taken as it stands, a masked one weighs 0.
    const __m256 vm = _mm256_set1_ps(m);
    for (int64_t c0 = 0; c0 < chunks; c0 += 8) {
        alignas(32) float mc[8];
        for (int64_t u = 0; u < 8; ++u) mc[u] = c0 + u < chunks ? rec(c0 + u)[DV] : neg_inf;
        const __m256 x = _mm256_load_ps(mc);
        const __m256 e = host_simd::exp8_soft_max(_mm256_sub_ps(x, vm));
        _mm256_storeu_ps(w + c0, _mm256_blendv_ps(e, _mm256_set1_ps(1.0f), _mm256_cmp_ps(x, vm, _CMP_EQ_OQ)));
    }
    float sum = 0.0f;
    const int64_t whole = DV / 8 * 8;
    for (int64_t c = 0; c < chunks; ++c) {
        const float wc = w[c];
        if (wc == 0.0f) continue;
        const float* x = rec(c);
        sum += wc * x[DV + 1];
        const __m256 vw = _mm256_set1_ps(wc);
        for (int64_t e = 0; e < whole; e += 8)
            _mm256_storeu_ps(out + e, _mm256_fmadd_ps(vw, _mm256_loadu_ps(x + e), _mm256_loadu_ps(out + e)));
        if (whole < DV) {
            const __m256i lanes = lanes_below(DV - whole);
            _mm256_maskstore_ps(
                out + whole, lanes,
                _mm256_fmadd_ps(vw, _mm256_maskload_ps(x + whole, lanes), _mm256_maskload_ps(out + whole, lanes)));
        }
    }
    const float inv = 1.0f / sum;
    for (int64_t e = 0; e < DV; ++e) out[e] *= inv;
}

int64_t chunks_of(int64_t n_kv) { return (n_kv + kKeyChunk - 1) / kKeyChunk; }

// A task's working memory: on the stack up to N values (every usual step's
// shapes fit), on the heap past that, zeroed as a vector would be, so a
// step's nodes do not allocate on every call and thread.
template <class T, size_t N>
class Scratch {
public:
    explicit Scratch(int64_t n) {
        const size_t count = static_cast<size_t>(std::max<int64_t>(n, 0));
        if (count > N) {
            heap_.resize(count);
            p_ = heap_.data();
        } else {
            std::fill(local_, local_ + count, T{});
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* data() { return p_; }

private:
    alignas(32) T local_[N];
    std::vector<T> heap_;
    T* p_ = local_;
};

// A shorter cache: the attention in one node, a task being a query row's
// group of G heads (a step has one row, so its heads are all the work there
// is), which goes through every chunk and combines them itself.
void attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Operands o(dst, userdata);
    const int64_t rows = o.n_q * o.B, chunks = chunks_of(o.n_kv);
    const int64_t G = heads_per_task(o.H, rows, nth);
    const int64_t groups = (o.H + G - 1) / G, tasks = rows * groups;
    if (ith >= tasks) return;
    // Per call, so two sessions' graphs share nothing. The sums stay in the
    // task's own memory until they are done: written key by key into the
    // result, they shared cache lines with another thread's heads.
    const int64_t rec_len = o.DV + 2;
    Scratch<float, 1024> s(G * kKeyChunk), acc(G * o.DV);
    Scratch<float, 4096> recs(G * chunks * rec_len);
    Scratch<float, 64> w((chunks + 7) / 8 * 8);
    Scratch<Head, 64> hs(G);
    for (int64_t t = ith; t < tasks; t += nth) {
        const int64_t r = t / groups, h0 = (t % groups) * G, h1 = std::min(o.H, h0 + G);
        const int64_t i = r % o.n_q, b = r / o.n_q;
        for (int64_t c = 0; c < chunks; ++c) {
            chunk(o, hs.data(), s.data(), acc.data(), h0, h1, i, b, c);
            for (int64_t h = h0; h < h1; ++h)
                put_record(hs.data()[h - h0], o.DV, recs.data() + ((h - h0) * chunks + c) * rec_len);
        }
        for (int64_t h = h0; h < h1; ++h) {
            float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + i * dst->nb[2] +
                                                  b * dst->nb[3]);
            combine_head(reinterpret_cast<const char*>(recs.data() + (h - h0) * chunks * rec_len),
                         static_cast<size_t>(rec_len) * sizeof(float), chunks, o.DV, w.data(), out);
        }
    }
}

// A longer cache, first node: the chunks' records per query row and head
// ([DV + 2, chunks, H, n_q * B]). Tasks are chunks of groups of heads, so
// that one row's few heads still spread over every thread, and each reads
// whole cache rows in address order.
void partials_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Operands o(dst, userdata);
    const int64_t rows = o.n_q * o.B, chunks = dst->ne[1];
    const int64_t G = heads_per_task(o.H, rows * chunks, nth);
    const int64_t groups = (o.H + G - 1) / G, tasks = rows * groups * chunks;
    // A thread takes consecutive chunks, so the rows it asks for ahead are
    // mostly its own.
    const int64_t t0 = tasks * ith / nth, t1 = tasks * (ith + 1) / nth;
    if (t0 == t1) return;
    Scratch<float, 1024> s(G * kKeyChunk), acc(G * o.DV);
    Scratch<Head, 64> hs(G);
    for (int64_t t = t0; t < t1; ++t) {
        const int64_t c = t % chunks, g = t / chunks % groups, r = t / chunks / groups;
        const int64_t h0 = g * G, h1 = std::min(o.H, h0 + G), i = r % o.n_q, b = r / o.n_q;
        chunk(o, hs.data(), s.data(), acc.data(), h0, h1, i, b, c);
        for (int64_t h = h0; h < h1; ++h)
            put_record(hs.data()[h - h0], o.DV,
                       reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[1] + h * dst->nb[2] +
                                                r * dst->nb[3]));
    }
}

// Second node: each query row and head from its chunks' records, whatever
// thread made them, in the one-node path's arithmetic.
void combine_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* p = dst->src[0];
    const int64_t DV = dst->ne[0], H = dst->ne[1], n_q = dst->ne[2], B = dst->ne[3], chunks = p->ne[1];
    const int64_t tasks = n_q * B * H;
    if (ith >= tasks) return;
    Scratch<float, 256> w((chunks + 7) / 8 * 8);
    for (int64_t t = ith; t < tasks; t += nth) {
        const int64_t h = t % H, r = t / H, i = r % n_q, b = r / n_q;
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + i * dst->nb[2] +
                                              b * dst->nb[3]);
        combine_head(static_cast<const char*>(p->data) + h * p->nb[2] + r * p->nb[3], p->nb[1], chunks, DV, w.data(),
                     out);
    }
}

#endif

bool rows_ok(const ggml_tensor* t) {
    return t != nullptr && (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) &&
           t->nb[0] == ggml_type_size(t->type);
}

bool on_cpu(const ggml_tensor* t) {
    const ggml_tensor* base = t->view_src != nullptr ? t->view_src : t;
    // Not yet allocated (a graph allocator places it): the caller's backend
    // decides, and a step graph's caches are always allocated beforehand.
    if (base->buffer == nullptr) return false;
    return ggml_backend_buffer_get_type(base->buffer) == ggml_backend_cpu_buffer_type();
}

} // namespace

bool available() { return ORVEL_HOST_SIMD && host_gemm::available(); }

bool takes(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask) {
    if (!available() || q == nullptr || k == nullptr || v == nullptr) return false;
    if (q->type != GGML_TYPE_F32 || q->nb[0] != sizeof(float) || !rows_ok(k) || !rows_ok(v)) return false;
    const int64_t D = q->ne[0], n_q = q->ne[1], H = q->ne[2], B = q->ne[3];
    if (D < 1 || D > kMaxHeadDim || v->ne[0] < 1 || v->ne[0] > kMaxHeadDim || n_q < 1) return false;
    if (k->ne[0] != D || k->ne[1] < 1 || v->ne[1] != k->ne[1] || k->ne[2] < 1 || k->ne[3] < 1 ||
        v->ne[2] != k->ne[2] || v->ne[3] != k->ne[3] || H % k->ne[2] != 0 || B % k->ne[3] != 0)
        return false;
    if (!on_cpu(k) || !on_cpu(v)) return false;
    if (mask != nullptr) {
        if (mask->type != GGML_TYPE_F16 || mask->nb[0] != sizeof(ggml_fp16_t) || mask->ne[0] != k->ne[1] ||
            mask->ne[1] < n_q || mask->ne[2] < 1 || mask->ne[3] < 1 || H % mask->ne[2] != 0 ||
            B % mask->ne[3] != 0)
            return false;
    }
    return true;
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    float scale) {
#if ORVEL_HOST_SIMD
    if (!takes(q, k, v, mask)) return nullptr;
    ggml_tensor* args[4] = {q, k, v, mask};
    uint32_t bits = 0;
    std::memcpy(&bits, &scale, sizeof bits);
    // The scale travels in the user pointer as float bits: no state outlives the graph.
    void* ud = reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
    const int n_args = mask != nullptr ? 4 : 3;
    const int64_t n_kv = k->ne[1], DV = v->ne[0];
    // Both forms compute the same chunks and combine them alike, so which
    // one a graph takes changes no bit.
    if (n_kv <= kSplitKeys)
        return ggml_custom_4d(ctx, GGML_TYPE_F32, DV, q->ne[2], q->ne[1], q->ne[3], args, n_args, attention_op,
                              GGML_N_TASKS_MAX, ud);
    const int64_t chunks = chunks_of(n_kv);
    ggml_tensor* parts = ggml_custom_4d(ctx, GGML_TYPE_F32, DV + 2, chunks, q->ne[2], q->ne[1] * q->ne[3], args,
                                        n_args, partials_op, GGML_N_TASKS_MAX, ud);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, DV, q->ne[2], q->ne[1], q->ne[3], &parts, 1, combine_op,
                          GGML_N_TASKS_MAX, nullptr);
#else
    (void)ctx, (void)q, (void)k, (void)v, (void)mask, (void)scale;
    return nullptr;
#endif
}

ggml_tensor* attend_or_flash(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale) {
    if (ggml_tensor* r = attend(ctx, q, k, v, mask, scale)) return r;
    return ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
}

} // namespace orvel::step_attention
