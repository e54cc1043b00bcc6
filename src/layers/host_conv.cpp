/*
 * Builds ggml custom nodes for convolution, gating, unfolding, flattening and normalisation on the
 * CPU, with channels innermost in memory so eight of them load as one vector. A caller first asks
 * the matching takes function, then calls the builder, which does not repeat those tests; it
 * stores the operands in fixed source slots and packs small settings into the user word. When the
 * graph runs, ggml calls the node's op function on every thread; it decodes slots and word, takes
 * its run of rows from share_rows and writes only those. The one-group norm is the exception in
 * shape: a statistics node feeds a second node that applies them.
 */
#include "layers/host_conv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "layers/host_simd.h"
#include "layers/host_gemm.h"
#include "layers/threads.h"

namespace orvel::host_conv {

namespace {

// Paddings and kernel lengths travel in the operator's user pointer as a
// value, so no state is shared between graphs; this bounds them.
constexpr int kMaxPad = 0xffff;

// Only the element count is compared, not the shape, so a [1, 1, n] tensor passes as well as a
// plain [n] one; contiguity lets the kernels index it as a flat array.
bool f32_vector(const ggml_tensor* t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// Looks at the stride within a row and nothing else: rows themselves may lie apart, so an operator
// that relies on this test alone has to step by nb[1], nb[2] and nb[3].
bool rows_contiguous_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

// The kernel's taps as [taps][C] F32, so channels load as vectors.
void taps_by_channel(const ggml_tensor* kernel, int64_t taps, int64_t C, float* out) {
    // The kernel tensor stores all taps of channel 0, then all of channel 1, and so on; the copy
    // transposes that. With 3 taps and 8 channels, tap 2 of channel 5 moves from index 17 to index
    // 21. Half-precision taps are widened here, so the inner loops see F32 only.
    if (kernel->type == GGML_TYPE_F16) {
        const auto* k = static_cast<const ggml_fp16_t*>(kernel->data);
        for (int64_t c = 0; c < C; ++c)
            for (int64_t j = 0; j < taps; ++j) out[j * C + c] = ggml_fp16_to_fp32(k[c * taps + j]);
    } else {
        const auto* k = static_cast<const float*>(kernel->data);
        for (int64_t c = 0; c < C; ++c)
            for (int64_t j = 0; j < taps; ++j) out[j * C + c] = k[c * taps + j];
    }
}

// An absent optional operand sits in its source slot as null, and this carries the null through to
// the kernels, which test for it before loading.
const float* f32_at(const ggml_tensor* t) { return t != nullptr ? static_cast<const float*>(t->data) : nullptr; }

#if ORVEL_HOST_SIMD

using host_simd::exp8;
using host_simd::hsum8;

// v * sigmoid(v), computed as v / (1 + exp(-v)) with one exponential and one division. For v = 2
// that is 2 / 1.135, about 1.76.
ORVEL_SIMD_TARGET inline __m256 silu8(__m256 v) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), v));
    return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// The scalar tail runs the same steps through one lane, so a channel's
// result does not depend on whether it falls in a full vector.
ORVEL_SIMD_TARGET inline float silu1(float v) { return _mm256_cvtss_f32(silu8(_mm256_set1_ps(v))); }

// (x - mean) / sqrt(var + eps) * w + b over one row of n values, in place
// or into `out`; the statistics are summed eight lanes wide.
ORVEL_SIMD_TARGET void norm_row(const float* x, float* out, int64_t n, const float* w, const float* b, bool silu,
                                float eps = 1e-5f) {
    // First pass: the mean has to be final before the squared deviations can be summed. Both
    // passes finish before anything is stored, which is what allows out to be the same array as x.
    __m256 s8 = _mm256_setzero_ps();
    int64_t c = 0;
    for (; c + 8 <= n; c += 8) s8 = _mm256_add_ps(s8, _mm256_loadu_ps(x + c));
    float s = hsum8(s8);
    for (; c < n; ++c) s += x[c];
    const float mean = s / static_cast<float>(n);
    const __m256 m8 = _mm256_set1_ps(mean);
    __m256 q8 = _mm256_setzero_ps();
    for (c = 0; c + 8 <= n; c += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + c), m8);
        // Deviations are taken from the finished mean rather than by subtracting mean * mean from
        // a sum of squares, which would lose digits when the row has a large offset.
        q8 = _mm256_fmadd_ps(d, d, q8);
    }
    float q = hsum8(q8);
    for (; c < n; ++c) q += (x[c] - mean) * (x[c] - mean);
    // The variance divides by n, not n - 1, and eps sits inside the root, so a constant row still
    // gets a finite factor. For the row 1, 2, 3, 4 the mean is 2.5, q is 5, the variance 1.25 and
    // rstd about 0.894, making the first value about -1.34 before w and b.
    const float rstd = 1.0f / std::sqrt(q / static_cast<float>(n) + eps);
    const __m256 r8 = _mm256_set1_ps(rstd);
    for (c = 0; c + 8 <= n; c += 8) {
        __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + c), m8), r8);
        if (w != nullptr) v = _mm256_mul_ps(v, _mm256_loadu_ps(w + c));
        if (b != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(b + c));
        if (silu) v = silu8(v);
        _mm256_storeu_ps(out + c, v);
    }
    for (; c < n; ++c) {
        float v = (x[c] - mean) * rstd;
        if (w != nullptr) v *= w[c];
        if (b != nullptr) v += b[c];
        // silu1 goes through the vector routine, so the activation in the tail uses the same
        // exponential approximation as the full vectors above; std::exp here could differ in the
        // last bits.
        out[c] = silu ? silu1(v) : v;
    }
}

// The taps' sums of one output frame over channels [c, c + 8 * V), V
// vectors at a time: their sums are independent, so the taps' additions do
// not wait on each other. Each channel's sum still runs over the taps in
// order, the same steps whatever V, so a channel's result does not depend
// on the block it falls in. src[k] is null where tap k reads no frame.
template <int V>
ORVEL_SIMD_TARGET inline void tap_sums(const float* const* src, const float* fac, bool masked, const float* wt,
                                       int64_t C, int64_t K, int64_t c, __m256* acc) {
    // acc is written from zero on each call, so the caller may leave it uninitialised and reuse it
    // from block to block.
    for (int j = 0; j < V; ++j) acc[j] = _mm256_setzero_ps();
    for (int64_t k = 0; k < K; ++k) {
        // A tap that reads outside the item contributes nothing, which equals zero padding without
        // needing a row of zeros to point at.
        if (src[k] == nullptr) continue;
        const float* w = wt + k * C + c;
        const __m256 f = _mm256_set1_ps(fac[k]);
        for (int j = 0; j < V; ++j) {
            __m256 v = _mm256_loadu_ps(src[k] + c + 8 * j);
            // fac[k] holds one mask value for the whole frame, so it is broadcast over the
            // channels. Without a mask the multiplication is skipped altogether.
            if (masked) v = _mm256_mul_ps(v, f);
            acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(w + 8 * j), v, acc[j]);
        }
    }
}

// Everything dw1d_rows needs for a 1-D depthwise pass. It owns no memory: wt points into a vector
// held by the op function, and x may point into a temporary gated buffer. T is the full item
// length even then, because the edge tests are made against the item and not against the stretch
// in the buffer.
struct Dw1d {
    const char* x = nullptr;
    size_t x_nb1 = 0, x_nb2 = 0;
    int64_t x_first = 0; // the frame x points at (a gated stretch starts past 0)
    int64_t C = 0, T = 0, B = 0, K = 0, left = 0;
    const float* wt = nullptr; // [K][C]
    const float* bias = nullptr;
    const float* scale = nullptr;
    const float* shift = nullptr;
    bool layer_norm = false;
    const ggml_tensor* cache = nullptr; // [left, C, B]
    const ggml_tensor* mask = nullptr;  // [T, 1, B]
    char* out = nullptr;
    size_t o_nb1 = 0, o_nb2 = 0;
};

// Channels [c, c + 8) of a frame's taps' sums finished and stored.
ORVEL_SIMD_TARGET inline void dw1d_store(const Dw1d& p, __m256 acc, float* out, int64_t c) {
    if (p.bias != nullptr) acc = _mm256_add_ps(acc, _mm256_loadu_ps(p.bias + c));
    // In layer-norm mode the raw sum is stored here and finished later by norm_row, since the mean
    // and variance need every channel of the frame. Otherwise scale and shift apply channel by
    // channel, and both pointers must be non-null, as takes_1d requires.
    if (!p.layer_norm) {
        acc = _mm256_add_ps(_mm256_mul_ps(acc, _mm256_loadu_ps(p.scale + c)), _mm256_loadu_ps(p.shift + c));
        acc = silu8(acc);
    }
    _mm256_storeu_ps(out + c, acc);
}

// Computes output frames [r0, r1) of the B * T frames counted item by item. For each frame it
// first resolves where every tap reads, then runs the channels in blocks over those pointers, so
// edge, cache and mask decisions are made once per tap instead of once per channel.
ORVEL_SIMD_TARGET void dw1d_rows(const Dw1d& p, int64_t r0, int64_t r1) {
    const int64_t C = p.C, K = p.K;
    std::vector<const float*> src(static_cast<size_t>(K));
    std::vector<float> fac(static_cast<size_t>(K));
    std::vector<float> lbuf; // the cache's frames of one item, [left][C]
    int64_t lbuf_item = -1;
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t b = r / p.T, t = r % p.T;
        bool masked = false;
        for (int64_t k = 0; k < K; ++k) {
            // Tap k reads frame t + k - left. With left = 2, five taps and t = 1, the frames are
            // -1, 0, 1, 2 and 3. A frame before 0 comes from the cache if there is one; a missing
            // frame on either side leaves src[k] null.
            const int64_t i = t + k - p.left;
            src[k] = nullptr;
            fac[k] = 1.0f;
            if (i >= 0 && i < p.T) {
                // x_first is subtracted because x may start at a later frame of the item: a gated
                // stretch beginning at frame 49 holds frame 50 in its second row.
                src[k] = reinterpret_cast<const float*>(p.x + b * p.x_nb2 + (i - p.x_first) * p.x_nb1);
                if (p.mask != nullptr) {
                    // The mask is [T, 1, B], so time advances by nb[0] and the item by nb[2].
                    // Cached frames never come through here and keep the factor 1.
                    fac[k] = *reinterpret_cast<const float*>(static_cast<const char*>(p.mask->data) +
                                                            i * p.mask->nb[0] + b * p.mask->nb[2]);
                    masked = true;
                }
            } else if (i < 0 && p.cache != nullptr) {
                // The cache is stored time-first and has to be turned to channels-first before its
                // frames can load as vectors. Rows arrive item by item, so remembering the last
                // item means one transposition per item within a call, and none for rows that do
                // not reach back before frame 0.
                if (lbuf_item != b) {
                    lbuf.resize(static_cast<size_t>(p.left * C));
                    const char* cb = static_cast<const char*>(p.cache->data) + b * p.cache->nb[2];
                    for (int64_t c = 0; c < C; ++c)
                        for (int64_t j = 0; j < p.left; ++j)
                            lbuf[j * C + c] =
                                *reinterpret_cast<const float*>(cb + c * p.cache->nb[1] + j * p.cache->nb[0]);
                    lbuf_item = b;
                }
                // Cache row left - 1 is the frame just before the item and row 0 the oldest. With
                // left = 2, i = -1 gives row 1 and i = -2 gives row 0.
                src[k] = lbuf.data() + (p.left + i) * C;
            }
        }
        float* out = reinterpret_cast<float*>(p.out + b * p.o_nb2 + t * p.o_nb1);
        int64_t c = 0;
        __m256 acc[4];
        // Channels go in blocks of 32, then 8, then singly: 44 channels make one block of 32, one
        // of 8 and a tail of 4.
        for (; c + 32 <= C; c += 32) {
            tap_sums<4>(src.data(), fac.data(), masked, p.wt, C, K, c, acc);
            for (int j = 0; j < 4; ++j) dw1d_store(p, acc[j], out, c + 8 * j);
        }
        for (; c + 8 <= C; c += 8) {
            tap_sums<1>(src.data(), fac.data(), masked, p.wt, C, K, c, acc);
            dw1d_store(p, acc[0], out, c);
        }
        for (; c < C; ++c) {
            float acc = 0.0f;
            for (int64_t k = 0; k < K; ++k) {
                if (src[k] == nullptr) continue;
                float v = src[k][c];
                if (masked) v *= fac[k];
                // std::fma rounds once, like the vector fmadd, so a tail channel's sum takes the
                // same rounding steps as a channel inside a vector.
                acc = std::fma(p.wt[k * C + c], v, acc);
            }
            if (p.bias != nullptr) acc += p.bias[c];
            if (!p.layer_norm) acc = silu1(acc * p.scale[c] + p.shift[c]);
            out[c] = acc;
        }
        // Runs in place over the finished frame, after the tail loop, because the statistics must
        // cover all C channels. Here scale and shift serve as the norm's own weight and bias, and
        // shift may be null.
        if (p.layer_norm) norm_row(out, out, C, p.scale, p.shift, true);
    }
}

// Operands of the 3 x 3, stride 2 depthwise pass. Input and output are indexed as flat arrays
// without strides, so both must be contiguous; the mask carries one factor per input row of each
// item and is read through its strides.
struct Dw2d {
    const float* x = nullptr; // [C, W, H, B] contiguous
    int64_t C = 0, W = 0, H = 0, OW = 0, OH = 0, pad = 0;
    const float* wt = nullptr; // [9][C]
    const float* bias = nullptr;
    bool relu = false;
    const ggml_tensor* mask = nullptr; // [1, H, 1, B]
    float* out = nullptr; // [C, OW, OH, B] contiguous
};

ORVEL_SIMD_TARGET void dw2d_rows(const Dw2d& p, int64_t r0, int64_t r1) {
    const int64_t C = p.C;
    const float* src[9];
    float fac[9];
    const bool masked = p.mask != nullptr;
    const __m256 zero = _mm256_setzero_ps();
    for (int64_t r = r0; r < r1; ++r) {
        // r counts output pixels with the width running fastest, then height, then item. With OW =
        // 20 and OH = 50, r = 1043 is item 1, row 2, column 3.
        const int64_t ow = r % p.OW, oh = (r / p.OW) % p.OH, b = r / (p.OW * p.OH);
        for (int64_t kh = 0; kh < 3; ++kh)
            for (int64_t kw = 0; kw < 3; ++kw) {
                // Stride 2 with padding pad: at pad = 1, output column 0 reads input columns -1, 0
                // and 1, of which -1 is outside, and output column 3 reads 5, 6 and 7.
                const int64_t ih = 2 * oh + kh - p.pad, iw = 2 * ow + kw - p.pad;
                const bool in = ih >= 0 && ih < p.H && iw >= 0 && iw < p.W;
                src[kh * 3 + kw] = in ? p.x + ((b * p.H + ih) * p.W + iw) * C : nullptr;
                fac[kh * 3 + kw] = in && masked ? *reinterpret_cast<const float*>(static_cast<const char*>(p.mask->data) +
                                                                                 ih * p.mask->nb[1] + b * p.mask->nb[3])
                                                : 1.0f;
            }
        float* out = p.out + r * C;
        int64_t c = 0;
        for (; c + 8 <= C; c += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (int j = 0; j < 9; ++j) {
                if (src[j] == nullptr) continue;
                __m256 v = _mm256_loadu_ps(src[j] + c);
                // max(v, 0) gives +0 for -0 and for NaN, as the ReLU node does.
                if (p.relu) v = _mm256_max_ps(v, zero);
                if (masked) v = _mm256_mul_ps(v, _mm256_set1_ps(fac[j]));
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(p.wt + j * C + c), v, acc);
            }
            if (p.bias != nullptr) acc = _mm256_add_ps(acc, _mm256_loadu_ps(p.bias + c));
            _mm256_storeu_ps(out + c, acc);
        }
        for (; c < C; ++c) {
            float acc = 0.0f;
            for (int j = 0; j < 9; ++j) {
                if (src[j] == nullptr) continue;
                float v = src[j][c];
                // The comparison is false for NaN and for -0, so both become +0, matching the
                // vector branch above.
                if (p.relu) v = v > 0.0f ? v : 0.0f;
                if (masked) v *= fac[j];
                acc = std::fma(p.wt[j * C + c], v, acc);
            }
            if (p.bias != nullptr) acc += p.bias[c];
            out[c] = acc;
        }
    }
}

// The depthwise node's operands as both of its operators read them (C, T, B
// from dst; the input rows are the caller's), and this thread's rows
// [r0, r1); false when it has none. wt holds the taps by channel.
bool dw1d_params(ggml_tensor* dst, const ggml_tensor* kernel, void* word, int ith, int nth, Dw1d& p, int64_t& r0,
                 int64_t& r1, std::vector<float>& wt) {
    // The user word is a packed value and is never dereferenced: bits 0 to 15 hold the left
    // padding and bit 32 the layer-norm switch, as depthwise_1d and glu_depthwise_1d write them.
    // The slot numbers below likewise have to follow the order of their args arrays.
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    p.C = dst->ne[0];
    p.T = dst->ne[1];
    p.B = dst->ne[2];
    p.K = kernel->ne[0];
    p.left = static_cast<int64_t>(w & 0xffffu);
    p.bias = f32_at(dst->src[2]);
    p.scale = f32_at(dst->src[3]);
    p.shift = f32_at(dst->src[4]);
    p.cache = dst->src[5];
    p.mask = dst->src[6];
    p.layer_norm = ((w >> 32) & 1) != 0;
    p.out = static_cast<char*>(dst->data);
    p.o_nb1 = dst->nb[1];
    p.o_nb2 = dst->nb[2];
    share_rows(p.T * p.B, ith, nth, r0, r1);
    // A thread without rows leaves before the kernel is converted. x and its strides are still
    // unset at this point, because the two callers read their input differently.
    if (r0 >= r1) return false;
    wt.resize(static_cast<size_t>(p.K * p.C));
    taps_by_channel(kernel, p.K, p.C, wt.data());
    // p now points into the caller's vector, so wt has to outlive every use of p and must not be
    // resized afterwards. Each thread converts the taps into its own copy.
    p.wt = wt.data();
    return true;
}

// Runs the plain depthwise node: the input is read in place through its strides, and x_first stays
// 0 because x points at frame 0.
void dw1d_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* x = dst->src[0];
    Dw1d p;
    int64_t r0 = 0, r1 = 0;
    std::vector<float> wt;
    if (!dw1d_params(dst, dst->src[1], word, ith, nth, p, r0, r1, wt)) return;
    p.x = static_cast<const char*>(x->data);
    p.x_nb1 = x->nb[1];
    p.x_nb2 = x->nb[2];
    dw1d_rows(p, r0, r1);
}

// a * sigmoid(g), eight lanes; the channel tail takes the same steps one
// lane at a time, so a value does not depend on where its channel falls.
ORVEL_SIMD_TARGET inline __m256 glu8(__m256 a, __m256 g) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), g));
    return _mm256_mul_ps(a, _mm256_div_ps(one, _mm256_add_ps(one, e)));
}

// Frames [f0, f1) of item b of y [2C, T, B] gated into out, [f1 - f0][C].
ORVEL_SIMD_TARGET void glu_frames(const char* y, size_t nb1, size_t nb2, int64_t C, int64_t b, int64_t f0,
                                  int64_t f1, float* out, size_t out_nb1) {
    for (int64_t t = f0; t < f1; ++t) {
        // One frame of y holds C values followed by their C gates, so the gate of channel c lies C
        // floats further on.
        const float* a = reinterpret_cast<const float*>(y + b * nb2 + t * nb1);
        const float* g = a + C;
        // out_nb1 is in bytes, which lets the same routine fill a packed buffer or a destination
        // tensor with spaced rows. Frame f0 lands in row 0 of out.
        float* o = reinterpret_cast<float*>(reinterpret_cast<char*>(out) + (t - f0) * out_nb1);
        int64_t c = 0;
        for (; c + 8 <= C; c += 8) _mm256_storeu_ps(o + c, glu8(_mm256_loadu_ps(a + c), _mm256_loadu_ps(g + c)));
        for (; c < C; ++c) o[c] = _mm256_cvtss_f32(glu8(_mm256_set1_ps(a[c]), _mm256_set1_ps(g[c])));
    }
}

// Output frames per gated stretch: the stretch (these plus the kernel's
// reach) stays in cache between its gating and the convolution, and the
// reach is gated again per stretch only.
constexpr int64_t kGluRows = 64;

// dw1d_op over the gated half of y [2C, T, B]: each thread gates the frames
// its rows read, a stretch at a time, into its own buffer.
void glu_dw1d_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* y = dst->src[0];
    Dw1d p;
    int64_t r0 = 0, r1 = 0;
    std::vector<float> wt;
    if (!dw1d_params(dst, dst->src[1], word, ith, nth, p, r0, r1, wt)) return;
    const int64_t right = p.K - 1 - p.left;
    // Sized for the longest stretch plus the frames its first and last rows reach beyond it. With
    // 31 taps that is 64 + 30 = 94 frames.
    std::vector<float> gated(static_cast<size_t>((kGluRows + p.K - 1) * p.C));
    const char* yd = static_cast<const char*>(y->data);
    for (int64_t r = r0; r < r1;) {
        const int64_t b = r / p.T, t0 = r % p.T;
        // A stretch ends at the item's end, after kGluRows frames or at the thread's last row,
        // whichever comes first. For T = 100 and rows 0 to 150 the stretches are frames 0 to 64
        // and 64 to 100 of item 0, then 0 to 50 of item 1.
        const int64_t t1 = std::min({p.T, t0 + kGluRows, t0 + (r1 - r)});
        // The input frames this stretch can touch, cut to the item. With 31 taps, left = 15 and a
        // long item, output frames 64 to 128 need input frames 49 to 143, which is the full 94 of
        // the buffer. Frames cut off at the edges are resolved by dw1d_rows as cache or zeros.
        const int64_t f0 = std::max<int64_t>(0, t0 - p.left), f1 = std::min(p.T, t1 + right);
        glu_frames(yd, y->nb[1], y->nb[2], p.C, b, f0, f1, gated.data(), static_cast<size_t>(p.C) * sizeof(float));
        p.x = reinterpret_cast<const char*>(gated.data());
        p.x_nb1 = static_cast<size_t>(p.C) * sizeof(float);
        // The buffer holds a single item, so the item stride is zero and b drops out of the
        // address, while b itself still selects the right mask, cache and output rows.
        p.x_nb2 = 0;
        p.x_first = f0;
        // Must run before the next stretch is gated, as that overwrites the buffer.
        dw1d_rows(p, r, r + (t1 - t0));
        r += t1 - t0;
    }
}

// Gating alone, written straight to the destination. glu_frames handles one item per call, so the
// thread's run is cut at item borders: with T = 100, rows 80 to 130 become frames 80 to 100 of
// item 0 and 0 to 30 of item 1.
void glu_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* y = dst->src[0];
    const int64_t C = dst->ne[0], T = dst->ne[1];
    int64_t r0 = 0, r1 = 0;
    share_rows(T * dst->ne[2], ith, nth, r0, r1);
    for (int64_t r = r0; r < r1;) {
        const int64_t b = r / T, t0 = r % T, t1 = std::min(T, t0 + (r1 - r));
        glu_frames(static_cast<const char*>(y->data), y->nb[1], y->nb[2], C, b, t0, t1,
                   reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[2] + t0 * dst->nb[1]),
                   dst->nb[1]);
        r += t1 - t0;
    }
}

// The split is over output pixels, not rows, so even an output with few rows spreads over many
// threads. The padding is read from the low 8 bits of the word and the rectifier switch from bit
// 8, as depthwise_2d_s2 packs them.
void dw2d_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* x = dst->src[0];
    Dw2d p;
    p.x = static_cast<const float*>(x->data);
    p.C = x->ne[0];
    p.W = x->ne[1];
    p.H = x->ne[2];
    p.OW = dst->ne[1];
    p.OH = dst->ne[2];
    p.pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(word) & 0xffu);
    p.relu = ((reinterpret_cast<uintptr_t>(word) >> 8) & 1) != 0;
    p.bias = f32_at(dst->src[2]);
    p.mask = dst->src[3];
    p.out = static_cast<float*>(dst->data);
    int64_t r0 = 0, r1 = 0;
    share_rows(p.OW * p.OH * dst->ne[3], ith, nth, r0, r1);
    if (r0 >= r1) return;
    std::vector<float> wt(static_cast<size_t>(9 * p.C));
    taps_by_channel(dst->src[1], 9, p.C, wt.data());
    p.wt = wt.data();
    dw2d_rows(p, r0, r1);
}

// The front's first two stages: conv0 (one input channel, 3 x 3, stride 2,
// padding 1) with its bias, rectified and masked, then the depthwise stage
// of dw2d_rows over it. conv0's rows are made in a three-row ring as the
// output rows need them (input row 2 oh + kh - 1 for kh = 0 .. 2), so the
// [C, W1, H1] stage is never written out.
struct Front2d {
    // Operands and sizes of the fused two-stage pass: [F, T] features become [W1, H1] after the
    // first convolution and [W2, H2] after the second. The mask applies between the two, so its
    // length is H1 and not T.
    const float* x = nullptr; // [F, T, 1, B] contiguous
    int64_t F = 0, T = 0, C = 0, W1 = 0, H1 = 0, W2 = 0, H2 = 0;
    const float* k0 = nullptr; // [9][C]
    const float* b0 = nullptr;
    const float* k2 = nullptr; // [9][C]
    const float* b2 = nullptr;
    const ggml_tensor* mask = nullptr; // [1, H1, 1, B]
    float* out = nullptr;              // [C, W2, H2, B] contiguous
};

// conv0's row ih of item b, rectified and masked: [W1][C].
ORVEL_SIMD_TARGET void front_conv0_row(const Front2d& p, int64_t b, int64_t ih, float* row) {
    const int64_t C = p.C;
    const float* xb = p.x + b * p.F * p.T;
    // One factor covers the whole row, since the mask varies only with the time row and the item.
    const float fac = p.mask != nullptr ? *reinterpret_cast<const float*>(static_cast<const char*>(p.mask->data) +
                                                                          ih * p.mask->nb[1] + b * p.mask->nb[3])
                                        : 1.0f;
    const __m256 zero = _mm256_setzero_ps(), vfac = _mm256_set1_ps(fac);
    for (int64_t iw = 0; iw < p.W1; ++iw) {
        // The nine taps in the unfolded column's order (ky, then kx), zeros
        // outside the features, as the product over that column sums them.
        float tap[9];
        for (int64_t ky = 0; ky < 3; ++ky)
            for (int64_t kx = 0; kx < 3; ++kx) {
                // Each tap is a single feature value shared by all channels, because this stage
                // has one input channel; it is broadcast against the C weights of that tap below.
                const int64_t t = 2 * ih + ky - 1, f = 2 * iw + kx - 1;
                tap[ky * 3 + kx] = t >= 0 && t < p.T && f >= 0 && f < p.F ? xb[t * p.F + f] : 0.0f;
            }
        float* o = row + iw * C;
        // No tail loop follows: takes_front_2d accepts only channel counts that are multiples of
        // 8, and any other count would read and write past the row here.
        for (int64_t c = 0; c < C; c += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (int j = 0; j < 9; ++j)
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(p.k0 + j * C + c), _mm256_set1_ps(tap[j]), acc);
            if (p.b0 != nullptr) acc = _mm256_add_ps(acc, _mm256_loadu_ps(p.b0 + c));
            // max(v, 0) gives +0 for -0 and for NaN, as the ReLU node does.
            acc = _mm256_max_ps(acc, zero);
            if (p.mask != nullptr) acc = _mm256_mul_ps(acc, vfac);
            _mm256_storeu_ps(o + c, acc);
        }
    }
}

// Output rows [r0, r1) of the B * H2 rows (item-major).
ORVEL_SIMD_TARGET void front2d_rows(const Front2d& p, int64_t r0, int64_t r1, float* ring) {
    const int64_t C = p.C, row_n = p.W1 * C;
    // Records what each ring slot holds. The item is part of the key, so a row left over from the
    // previous item is not mistaken for the same row number of the next.
    int64_t held[3] = {-1, -1, -1}; // b * H1 + ih of the row in each slot
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t b = r / p.H2, oh = r % p.H2;
        const float* rows[3];
        for (int64_t kh = 0; kh < 3; ++kh) {
            const int64_t ih = 2 * oh + kh - 1;
            rows[kh] = nullptr;
            if (ih < 0 || ih >= p.H1) continue;
            // Three consecutive rows have three different remainders by 3, so the rows of one
            // output never evict each other. Output row 1 needs rows 1, 2 and 3 in slots 1, 2 and
            // 0; output row 2 needs 3, 4 and 5, finds row 3 still in slot 0 and computes only the
            // other two.
            const int64_t key = b * p.H1 + ih, slot = ih % 3;
            if (held[slot] != key) {
                front_conv0_row(p, b, ih, ring + slot * row_n);
                held[slot] = key;
            }
            rows[kh] = ring + slot * row_n;
        }
        float* out = p.out + r * p.W2 * C;
        for (int64_t ow = 0; ow < p.W2; ++ow) {
            const float* src[9];
            for (int64_t kh = 0; kh < 3; ++kh)
                for (int64_t kw = 0; kw < 3; ++kw) {
                    const int64_t iw = 2 * ow + kw - 1;
                    // A null row or a column outside [0, W1) makes the tap absent. No mask factor
                    // is needed at this point, as front_conv0_row has already multiplied it in.
                    src[kh * 3 + kw] = rows[kh] != nullptr && iw >= 0 && iw < p.W1 ? rows[kh] + iw * C : nullptr;
                }
            float* o = out + ow * C;
            for (int64_t c = 0; c < C; c += 8) {
                __m256 acc = _mm256_setzero_ps();
                for (int j = 0; j < 9; ++j) {
                    if (src[j] == nullptr) continue;
                    acc = _mm256_fmadd_ps(_mm256_loadu_ps(p.k2 + j * C + c), _mm256_loadu_ps(src[j] + c), acc);
                }
                if (p.b2 != nullptr) acc = _mm256_add_ps(acc, _mm256_loadu_ps(p.b2 + c));
                _mm256_storeu_ps(o + c, acc);
            }
        }
    }
}

// Prepares the fused front for one thread. The ring is private to the thread, so the first output
// row of a run may recompute an intermediate row that a neighbouring thread also makes; that costs
// a little work and changes no value.
void front2d_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    Front2d p;
    p.x = static_cast<const float*>(x->data);
    p.F = x->ne[0];
    p.T = x->ne[1];
    p.C = dst->ne[0];
    // Length after a 3-wide, stride 2, padding 1 stage: 80 features give 79 / 2 + 1 = 40, and a
    // second such stage gives 20.
    p.W1 = (p.F - 1) / 2 + 1;
    p.H1 = (p.T - 1) / 2 + 1;
    p.W2 = dst->ne[1];
    p.H2 = dst->ne[2];
    p.b0 = f32_at(dst->src[2]);
    p.b2 = f32_at(dst->src[4]);
    p.mask = dst->src[5];
    p.out = static_cast<float*>(dst->data);
    int64_t r0 = 0, r1 = 0;
    share_rows(p.H2 * dst->ne[3], ith, nth, r0, r1);
    if (r0 >= r1) return;
    // One allocation in three parts: 9 * C floats for the first kernel, 9 * C for the second, and
    // three rows of W1 * C for the ring.
    std::vector<float> wt(static_cast<size_t>(18 * p.C + 3 * p.W1 * p.C));
    taps_by_channel(dst->src[1], 9, p.C, wt.data());
    taps_by_channel(dst->src[3], 9, p.C, wt.data() + 9 * p.C);
    p.k0 = wt.data();
    p.k2 = wt.data() + 9 * p.C;
    front2d_rows(p, r0, r1, wt.data() + 18 * p.C);
}

// Rectifies, masks and transposes in one step: each [C, F] frame becomes one row of C * F values.
// The input is addressed by frame number alone, so it has to be contiguous, while the output goes
// through its strides.
void flatten_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* mask = dst->src[1];
    const int64_t C = x->ne[0], F = x->ne[1], T = x->ne[2];
    int64_t r0 = 0, r1 = 0;
    share_rows(T * x->ne[3], ith, nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t t = r % T, b = r / T;
        const float* in = static_cast<const float*>(x->data) + r * F * C;
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]);
        const float m = mask != nullptr ? *reinterpret_cast<const float*>(static_cast<const char*>(mask->data) +
                                                                         t * mask->nb[1] + b * mask->nb[3])
                                        : 1.0f;
        for (int64_t f = 0; f < F; ++f)
            for (int64_t c = 0; c < C; ++c) {
                float v = in[f * C + c];
                v = v > 0.0f ? v : 0.0f;
                if (mask != nullptr) v *= m;
                // Channel becomes the slow index and frequency the fast one. With C = 2 and F = 3,
                // the value at f = 1, c = 0 moves from position 2 to position 1, next to the other
                // frequencies of channel 0.
                out[c * F + f] = v;
            }
    }
}

// Output rows (item, output row oy) split over the threads; each output
// pixel's nine taps are runs of C channels copied whole (zeros outside).
void im2col_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t C = x->ne[0], W = x->ne[1], H = x->ne[2];
    const int64_t OW = dst->ne[1], OH = dst->ne[2];
    int64_t r0 = 0, r1 = 0;
    share_rows(OH * dst->ne[3], ith, nth, r0, r1);
    const size_t run = static_cast<size_t>(C) * sizeof(float);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t oy = r % OH, b = r / OH;
        for (int64_t ox = 0; ox < OW; ++ox) {
            char* out = static_cast<char*>(dst->data) + ox * dst->nb[1] + oy * dst->nb[2] + b * dst->nb[3];
            for (int64_t ky = 0; ky < 3; ++ky)
                for (int64_t kx = 0; kx < 3; ++kx) {
                    // Inside a column the taps follow ky first, then kx, each a run of C floats,
                    // so tap (1, 2) begins at 5 * C. A kernel multiplied with these columns has to
                    // be laid out in the same order.
                    char* o = out + static_cast<size_t>(ky * 3 + kx) * run;
                    const int64_t ix = 2 * ox - 1 + kx, iy = 2 * oy - 1 + ky;
                    // Outside taps are written as zeros and not skipped, since the destination
                    // memory is not cleared beforehand.
                    if (ix < 0 || ix >= W || iy < 0 || iy >= H)
                        std::memset(o, 0, run);
                    else
                        std::memcpy(o, static_cast<const char*>(x->data) + ix * x->nb[1] + iy * x->nb[2] + b * x->nb[3],
                                    run);
                }
        }
    }
}

// The 1-D unfolding: column t holds, channel by channel, the K frames
// stride * t - pad + k of x [C, T] (zeros outside), the order of ggml's
// im2col over the transposed [T, C] input.
void im2col_1d_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* x = dst->src[0];
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    // Three 16-bit fields: kernel length, stride and padding from the bottom up. takes_im2col_1d
    // bounds each by kMaxPad, so none can spill into the next.
    const int64_t K = static_cast<int64_t>(w & 0xffffu), stride = static_cast<int64_t>((w >> 16) & 0xffffu),
                  pad = static_cast<int64_t>((w >> 32) & 0xffffu);
    const int64_t C = x->ne[0], T = x->ne[1], T_out = dst->ne[1];
    int64_t r0 = 0, r1 = 0;
    share_rows(T_out, ith, nth, r0, r1);
    const char* xd = static_cast<const char*>(x->data);
    for (int64_t t = r0; t < r1; ++t) {
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
        const int64_t first = stride * t - pad;
        for (int64_t c = 0; c < C; ++c)
            for (int64_t k = 0; k < K; ++k) {
                const int64_t i = first + k;
                // The frames of one channel lie side by side in the column. With K = 3, frame k =
                // 1 of channel 2 goes to index 7.
                out[c * K + k] =
                    i >= 0 && i < T ? reinterpret_cast<const float*>(xd + i * x->nb[1])[c] : 0.0f;
            }
    }
}

// The epsilon travels in the user pointer as float bits, flagged above them
// (no flag: 1e-5).
constexpr uintptr_t kEpsFlag = uintptr_t{1} << 32;

float norm_eps(const void* word) {
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    // The flag separates an epsilon of 0, whose bits are all zero, from no epsilon at all, since
    // layer_norm passes a null word.
    if ((w & kEpsFlag) == 0) return 1e-5f;
    const uint32_t bits = static_cast<uint32_t>(w & 0xffffffffu);
    float eps;
    std::memcpy(&eps, &bits, sizeof eps);
    return eps;
}

// Normalises each row of a tensor of up to four dimensions on its own, without the activation. w
// and b may each be absent, and strides are followed on both sides.
void norm_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const float eps = norm_eps(word);
    const ggml_tensor* x = dst->src[0];
    const float* w = f32_at(dst->src[1]);
    const float* b = f32_at(dst->src[2]);
    const int64_t n0 = x->ne[0], n1 = x->ne[1], n2 = x->ne[2];
    int64_t r0 = 0, r1 = 0;
    share_rows(ggml_nrows(x), ith, nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        // Unfolds the flat row number. With n1 = 4 and n2 = 3, row 17 is i3 = 1, i2 = 1, i1 = 1,
        // as 12 + 4 + 1 = 17.
        const int64_t i3 = r / (n2 * n1), i2 = (r / n1) % n2, i1 = r % n1;
        const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                        i2 * x->nb[2] + i3 * x->nb[3]);
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                             i3 * dst->nb[3]);
        norm_row(in, out, n0, w, b, false, eps);
    }
}

// Operands of the memory block: a depthwise sum over neighbouring frames, to which the frame
// itself and an optional residual are added. As in Dw1d, the pointers are borrowed and wt belongs
// to the op function.
struct Fsmn {
    const char* v = nullptr;
    size_t v_nb1 = 0, v_nb2 = 0;
    int64_t C = 0, T = 0, K = 0;
    const float* wt = nullptr; // [K][C]
    const ggml_tensor* mask = nullptr;  // [1, T, B]
    const ggml_tensor* resid = nullptr; // [C, T, B]
    char* out = nullptr;
    size_t o_nb1 = 0, o_nb2 = 0;
};

// Channels [c, c + 8) of a frame's taps' sums, plus the frame itself and the
// residual, stored.
ORVEL_SIMD_TARGET inline void fsmn_store(__m256 acc, const float* self, const float* res, float* out, int64_t c) {
    acc = _mm256_add_ps(acc, _mm256_loadu_ps(self + c));
    if (res != nullptr) acc = _mm256_add_ps(acc, _mm256_loadu_ps(res + c));
    _mm256_storeu_ps(out + c, acc);
}

// Output frames r0 .. r1 (item-major): the taps' sum over the masked frames
// in tap order, then the frame itself, then the residual; the channel tail
// takes the same steps one lane at a time.
ORVEL_SIMD_TARGET void fsmn_rows(const Fsmn& p, int64_t r0, int64_t r1) {
    // The window is centred, which is why takes_fsmn insists on an odd kernel length: 11 taps
    // reach 5 frames to either side.
    const int64_t C = p.C, K = p.K, pad = (K - 1) / 2;
    std::vector<const float*> src(static_cast<size_t>(K));
    std::vector<float> fac(static_cast<size_t>(K));
    const bool masked = p.mask != nullptr;
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t b = r / p.T, t = r % p.T;
        for (int64_t k = 0; k < K; ++k) {
            const int64_t i = t + k - pad;
            const bool in = i >= 0 && i < p.T;
            src[k] = in ? reinterpret_cast<const float*>(p.v + b * p.v_nb2 + i * p.v_nb1) : nullptr;
            fac[k] = in && masked ? *reinterpret_cast<const float*>(static_cast<const char*>(p.mask->data) +
                                                                   i * p.mask->nb[1] + b * p.mask->nb[2])
                                  : 1.0f;
        }
        // The frame is added as it stands, without its mask factor; the mask touches only the
        // values that enter the taps' sum.
        const float* self = reinterpret_cast<const float*>(p.v + b * p.v_nb2 + t * p.v_nb1);
        const float* res = p.resid != nullptr
                               ? reinterpret_cast<const float*>(static_cast<const char*>(p.resid->data) +
                                                                b * p.resid->nb[2] + t * p.resid->nb[1])
                               : nullptr;
        float* out = reinterpret_cast<float*>(p.out + b * p.o_nb2 + t * p.o_nb1);
        int64_t c = 0;
        __m256 acc[4];
        for (; c + 32 <= C; c += 32) {
            tap_sums<4>(src.data(), fac.data(), masked, p.wt, C, K, c, acc);
            for (int j = 0; j < 4; ++j) fsmn_store(acc[j], self, res, out, c + 8 * j);
        }
        for (; c + 8 <= C; c += 8) {
            tap_sums<1>(src.data(), fac.data(), masked, p.wt, C, K, c, acc);
            fsmn_store(acc[0], self, res, out, c);
        }
        for (; c < C; ++c) {
            float acc = 0.0f;
            for (int64_t k = 0; k < K; ++k) {
                if (src[k] == nullptr) continue;
                float v = src[k][c];
                if (masked) v *= fac[k];
                acc = std::fma(p.wt[k * C + c], v, acc);
            }
            // Keeps the order of fsmn_store: the sum, then the frame, then the residual. Float
            // addition is not associative, so another order could give tail channels other last
            // bits.
            acc += self[c];
            if (res != nullptr) acc += res[c];
            out[c] = acc;
        }
    }
}

// Decodes the slots in the order fsmn fills them and hands this thread's frames to fsmn_rows. The
// word is unused, because the padding follows from the kernel length.
void fsmn_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* v = dst->src[0];
    const ggml_tensor* kernel = dst->src[1];
    Fsmn p;
    p.v = static_cast<const char*>(v->data);
    p.v_nb1 = v->nb[1];
    p.v_nb2 = v->nb[2];
    p.C = v->ne[0];
    p.T = v->ne[1];
    p.K = kernel->ne[0];
    p.mask = dst->src[2];
    p.resid = dst->src[3];
    p.out = static_cast<char*>(dst->data);
    p.o_nb1 = dst->nb[1];
    p.o_nb2 = dst->nb[2];
    int64_t r0 = 0, r1 = 0;
    share_rows(p.T * v->ne[2], ith, nth, r0, r1);
    if (r0 >= r1) return;
    std::vector<float> wt(static_cast<size_t>(p.K * p.C));
    taps_by_channel(kernel, p.K, p.C, wt.data());
    p.wt = wt.data();
    fsmn_rows(p, r0, r1);
}

#endif

} // namespace

namespace {

// Frames per stretch of the group norm's statistics.
constexpr int64_t kStatFrames = 32;

// Rounds up, so a short last stretch counts: 70 frames make three stretches of 32, 32 and 6. The
// node builder and both op functions use this one count, which keeps the statistics tensor and its
// readers in step.
int64_t stat_stretches(int64_t T) { return (T + kStatFrames - 1) / kStatFrames; }

// Adds the eight sums pairwise in a fixed order, so the rounding is the same on each call.
double lane_total(const double* acc) {
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Per stretch of frames, in doubles: its mean and its sum of squared
// deviations from that mean (two passes over a stretch that stays in cache),
// so the combination below keeps its precision whatever the input's offset.
void group_stats_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t C = x->ne[0], T = x->ne[1];
    const auto* xd = static_cast<const float*>(x->data);
    auto* st = static_cast<double*>(dst->data);
    int64_t s0 = 0, s1 = 0;
    share_rows(stat_stretches(T), ith, nth, s0, s1);
    for (int64_t s = s0; s < s1; ++s) {
        // Stretch borders depend on T alone and never on the thread count, so each stretch's
        // figures come out the same however the stretches are shared out.
        const float* p = xd + s * kStatFrames * C;
        const int64_t n = std::min(kStatFrames, T - s * kStatFrames) * C;
        // Eight running sums (element i into sum i % 8), added in one order
        // at the end: independent chains the compiler can keep in vectors.
        double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int64_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (int l = 0; l < 8; ++l) acc[l] += p[i + l];
        // i continues from a multiple of 8, so i % 8 carries on with lanes 0, 1 and so forth.
        for (; i < n; ++i) acc[i % 8] += p[i];
        const double mean = lane_total(acc) / static_cast<double>(n);
        std::fill(acc, acc + 8, 0.0);
        for (i = 0; i + 8 <= n; i += 8)
            for (int l = 0; l < 8; ++l) {
                const double d = p[i + l] - mean;
                acc[l] += d * d;
            }
        for (; i < n; ++i) {
            const double d = p[i] - mean;
            acc[i % 8] += d * d;
        }
        // Each stretch owns two neighbouring doubles, the mean and then the sum of squares;
        // group_norm_op reads them by the same indices.
        st[2 * s] = mean;
        st[2 * s + 1] = lane_total(acc);
    }
}

// Applies one mean and one variance, taken over all C * T values, to every frame, then the
// per-channel weight and bias. The statistics are an operand of this node, so ggml has computed
// them before it runs.
void group_norm_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* x = dst->src[0];
    const auto* st = static_cast<const double*>(dst->src[1]->data);
    const float* w = f32_at(dst->src[2]);
    const float* b = f32_at(dst->src[3]);
    float eps;
    // The word is simply the bits of eps. No flag is needed as in norm_eps, because group_norm_1
    // passes a value in every case.
    const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word));
    std::memcpy(&eps, &bits, sizeof eps);
    const int64_t C = x->ne[0], T = x->ne[1];
    // Every thread combines the stretches in their order (Chan's pairwise
    // update), so all of them hold the same mean and variance.
    double n_all = 0.0, mean = 0.0, m2 = 0.0;
    for (int64_t s = 0; s < stat_stretches(T); ++s) {
        const double n = static_cast<double>(std::min(kStatFrames, T - s * kStatFrames) * C);
        // For the first stretch n_all is 0, so the mean becomes that stretch's own and the cross
        // term vanishes. Joining the values 1, 3 (mean 2, m2 2) with 5, 7 (mean 6, m2 2) gives d =
        // 4, mean 4 and m2 = 2 + 2 + 16 * 1 = 20, the same as over all four at once.
        const double d = st[2 * s] - mean, n_new = n_all + n;
        mean += d * (n / n_new);
        m2 += st[2 * s + 1] + d * d * (n_all * n / n_new);
        n_all = n_new;
    }
    const float mean_f = static_cast<float>(mean);
    const float scale = 1.0f / std::sqrt(static_cast<float>(m2 / n_all) + eps);
    int64_t r0 = 0, r1 = 0;
    share_rows(T, ith, nth, r0, r1);
    for (int64_t t = r0; t < r1; ++t) {
        const float* in = static_cast<const float*>(x->data) + t * C;
        float* out = static_cast<float*>(dst->data) + t * C;
        for (int64_t c = 0; c < C; ++c) {
            float v = (in[c] - mean_f) * scale;
            if (w != nullptr) v *= w[c];
            if (b != nullptr) v += b[c];
            out[c] = v;
        }
    }
}

} // namespace

// Does not ask available(): the two group-norm operators are plain scalar code outside the vector
// guard and work on any processor. x must be one contiguous [C, T] item because both index it
// flat.
bool takes_group_norm_1(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
    if (x == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] < 1 || x->ne[1] < 1 ||
        x->ne[2] != 1 || x->ne[3] != 1)
        return false;
    if (w != nullptr && !f32_vector(w, x->ne[0])) return false;
    return b == nullptr || f32_vector(b, x->ne[0]);
}

// Adds two nodes to the graph and returns the second. x is an operand of both, since the first
// only measures it.
ggml_tensor* group_norm_1(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    ggml_tensor* src[1] = {x};
    // Two doubles per stretch, in an F32 tensor of four floats each.
    ggml_tensor* st = ggml_custom_4d(ctx, GGML_TYPE_F32, 4, stat_stretches(x->ne[1]), 1, 1, src, 1, group_stats_op,
                                     GGML_N_TASKS_MAX, nullptr);
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof bits);
    ggml_tensor* args[4] = {x, st, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, 4, group_norm_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

bool available() {
#if ORVEL_HOST_SIMD
    // The same processor features as the packed product.
    return host_gemm::available();
#else
    return false;
#endif
}

// Tests whether dw1d_rows can run these operands. It takes sizes instead of the input tensor, so
// the input's own type and layout are not covered; depthwise_1d copies its input into shape where
// needed, and the gated form has takes_glu for that.
bool takes_1d(int64_t C, int64_t T, int64_t B, const ggml_tensor* kernel, const ggml_tensor* bias,
              const DwNorm& norm, const ggml_tensor* cache, const ggml_tensor* mask, int left, int right) {
    if (!available() || kernel == nullptr || norm.scale == nullptr || C < 1 || T < 1 || B < 1) return false;
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return false;
    if (!ggml_is_contiguous(kernel) || kernel->ne[1] != 1 || kernel->ne[2] != C || kernel->ne[3] != 1) return false;
    // Both paddings together must make the output as long as the input: left + right + 1 equals
    // the kernel length. That is also why the builders can drop right.
    if (left < 0 || right < 0 || left > kMaxPad || right > kMaxPad || left + right + 1 != kernel->ne[0]) return false;
    if (bias != nullptr && !f32_vector(bias, C)) return false;
    if (!f32_vector(norm.scale, C)) return false;
    // The channel-wise path loads shift without a null test, so it is optional only for the layer
    // norm.
    if (!norm.layer_norm && norm.shift == nullptr) return false;
    if (norm.shift != nullptr && !f32_vector(norm.shift, C)) return false;
    // A cache has to supply exactly the left context, and with no left padding there is nothing
    // for it to supply.
    if (cache != nullptr && (cache->type != GGML_TYPE_F32 || cache->ne[0] != left || cache->ne[1] != C ||
                             cache->ne[2] != B || cache->ne[3] != 1 || left == 0))
        return false;
    if (mask != nullptr && (mask->type != GGML_TYPE_F32 || mask->ne[0] != T || mask->ne[1] != 1 ||
                            mask->ne[2] != B || mask->ne[3] != 1))
        return false;
    return true;
}

ggml_tensor* depthwise_1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                          const DwNorm& norm, ggml_tensor* cache, ggml_tensor* mask, int left, int right) {
#if ORVEL_HOST_SIMD
    // Strided input, such as a transposed view, is copied first, because the kernel loads eight
    // neighbouring channels at once.
    if (!rows_contiguous_f32(x) || !ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    (void)right; // implied by the kernel length
    // dw1d_params reads these by position, so the order is a contract. Absent operands stay in
    // place as null instead of being left out, which would shift the later ones.
    ggml_tensor* args[7] = {x, kernel, bias, norm.scale, norm.shift, cache, mask};
    const uintptr_t word =
        static_cast<uintptr_t>(left) | (norm.layer_norm ? (uintptr_t{1} << 32) : 0);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 7, dw1d_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(word));
#else
    (void)ctx, (void)x, (void)kernel, (void)bias, (void)norm, (void)cache, (void)mask, (void)left, (void)right;
    return nullptr;
#endif
}

bool takes_2d(const ggml_tensor* x, const ggml_tensor* kernel, const ggml_tensor* bias, const ggml_tensor* mask,
              int pad, int64_t out_w, int64_t out_h) {
    if (!available() || x == nullptr || kernel == nullptr) return false;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] < 1) return false;
    const int64_t C = x->ne[0];
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return false;
    if (!ggml_is_contiguous(kernel) || kernel->ne[0] != 3 || kernel->ne[1] != 3 || kernel->ne[2] != 1 ||
        kernel->ne[3] != C)
        return false;
    if (bias != nullptr && !f32_vector(bias, C)) return false;
    if (mask != nullptr && (mask->type != GGML_TYPE_F32 || mask->ne[0] != 1 || mask->ne[1] != x->ne[2] ||
                            mask->ne[2] != 1 || mask->ne[3] != x->ne[3]))
        return false;
    // With pad at most 2, the last tap of output row or column 0 still lands on input 0. The
    // output size is the caller's choice; taps past the far edge count as zeros.
    return pad >= 0 && pad <= 2 && out_w >= 1 && out_h >= 1;
}

// Covers only the gated input, including that its width is exactly twice C; kernel, norm, cache
// and mask still need takes_1d. Spaced rows are fine, as glu_frames follows the strides.
bool takes_glu(const ggml_tensor* y, int64_t C) {
    return available() && y != nullptr && rows_contiguous_f32(y) && C >= 1 && y->ne[0] == 2 * C && y->ne[3] == 1;
}

// Gives the result of glu followed by depthwise_1d without a graph tensor for the gated frames.
// The slots and the word match depthwise_1d, since dw1d_params decodes both nodes.
ggml_tensor* glu_depthwise_1d(ggml_context* ctx, ggml_tensor* y, ggml_tensor* kernel, ggml_tensor* bias,
                              const DwNorm& norm, ggml_tensor* cache, ggml_tensor* mask, int left, int right) {
#if ORVEL_HOST_SIMD
    (void)right; // implied by the kernel length
    ggml_tensor* args[7] = {y, kernel, bias, norm.scale, norm.shift, cache, mask};
    const uintptr_t word =
        static_cast<uintptr_t>(left) | (norm.layer_norm ? (uintptr_t{1} << 32) : 0);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0] / 2, y->ne[1], y->ne[2], 1, args, 7, glu_dw1d_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void*>(word));
#else
    (void)ctx, (void)y, (void)kernel, (void)bias, (void)norm, (void)cache, (void)mask, (void)left, (void)right;
    return nullptr;
#endif
}

ggml_tensor* glu(ggml_context* ctx, ggml_tensor* y) {
#if ORVEL_HOST_SIMD
    ggml_tensor* args[1] = {y};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0] / 2, y->ne[1], y->ne[2], 1, args, 1, glu_op,
                          GGML_N_TASKS_MAX, nullptr);
#else
    (void)ctx, (void)y;
    return nullptr;
#endif
}

ggml_tensor* depthwise_2d_s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                             ggml_tensor* mask, bool relu, int pad, int64_t out_w, int64_t out_h) {
#if ORVEL_HOST_SIMD
    ggml_tensor* args[4] = {x, kernel, bias, mask};
    // The padding fits in 8 bits because takes_2d allows at most 2, leaving bit 8 free for the
    // rectifier.
    const uintptr_t word = static_cast<uintptr_t>(pad) | (relu ? uintptr_t{1} << 8 : 0);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], out_w, out_h, x->ne[3], args, 4, dw2d_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(word));
#else
    (void)ctx, (void)x, (void)kernel, (void)bias, (void)mask, (void)relu, (void)pad, (void)out_w, (void)out_h;
    return nullptr;
#endif
}

bool takes_front_2d(const ggml_tensor* x, const ggml_tensor* k0, const ggml_tensor* b0, const ggml_tensor* mask,
                    const ggml_tensor* k2, const ggml_tensor* b2) {
    if (!available() || x == nullptr || k0 == nullptr || k2 == nullptr) return false;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] < 1 || x->ne[1] < 1 || x->ne[2] != 1)
        return false;
    const int64_t C = k0->ne[3];
    // Whole vectors of channels only; the front's widths are multiples of 8.
    if (C < 8 || C % 8 != 0) return false;
    for (const ggml_tensor* k : {k0, k2})
        if ((k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16) || !ggml_is_contiguous(k) || k->ne[0] != 3 ||
            k->ne[1] != 3 || k->ne[2] != 1 || k->ne[3] != C)
            return false;
    if (b0 != nullptr && !f32_vector(b0, C)) return false;
    if (b2 != nullptr && !f32_vector(b2, C)) return false;
    // The mask is checked against the row count after the first stride: 100 input frames need a
    // mask of 99 / 2 + 1 = 50.
    const int64_t H1 = (x->ne[1] - 1) / 2 + 1;
    return mask == nullptr || (mask->type == GGML_TYPE_F32 && mask->ne[0] == 1 && mask->ne[1] == H1 &&
                               mask->ne[2] == 1 && mask->ne[3] == x->ne[3]);
}

ggml_tensor* conv0_relu_depthwise_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* k0, ggml_tensor* b0,
                                     ggml_tensor* mask, ggml_tensor* k2, ggml_tensor* b2) {
#if ORVEL_HOST_SIMD
    const int64_t W1 = (x->ne[0] - 1) / 2 + 1, H1 = (x->ne[1] - 1) / 2 + 1;
    // The slot order differs from the parameter order: the mask comes last here, and front2d_op
    // reads it from slot 5.
    ggml_tensor* args[6] = {x, k0, b0, k2, b2, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, k0->ne[3], (W1 - 1) / 2 + 1, (H1 - 1) / 2 + 1, x->ne[3], args, 6,
                          front2d_op, GGML_N_TASKS_MAX, nullptr);
#else
    (void)ctx, (void)x, (void)k0, (void)b0, (void)mask, (void)k2, (void)b2;
    return nullptr;
#endif
}

bool takes_flatten(const ggml_tensor* x, const ggml_tensor* mask) {
    if (!available() || x == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] < 1) return false;
    return mask == nullptr || (mask->type == GGML_TYPE_F32 && mask->ne[0] == 1 && mask->ne[1] == x->ne[2] &&
                               mask->ne[2] == 1 && mask->ne[3] == x->ne[3]);
}

// The output row length is C * F, ready for a linear projection, with time and item moving down to
// the second and third dimensions.
ggml_tensor* relu_mask_flatten(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask) {
#if ORVEL_HOST_SIMD
    ggml_tensor* args[2] = {x, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0] * x->ne[1], x->ne[2], x->ne[3], 1, args, 2, flatten_op,
                          GGML_N_TASKS_MAX, nullptr);
#else
    (void)ctx, (void)x, (void)mask;
    return nullptr;
#endif
}

bool takes_im2col(const ggml_tensor* x) {
    return available() && x != nullptr && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] >= 1 &&
           x->ne[1] >= 1 && x->ne[2] >= 1;
}

// The unfolding for a 3 x 3 kernel at stride 2 and padding 1: each column is 9 * C long, and a
// width of 5 gives 3 columns, the last reading inputs 3, 4 and 5, where 5 is outside and zero.
ggml_tensor* im2col_3x3_s2(ggml_context* ctx, ggml_tensor* x) {
#if ORVEL_HOST_SIMD
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, 9 * x->ne[0], (x->ne[1] - 1) / 2 + 1, (x->ne[2] - 1) / 2 + 1, x->ne[3],
                          args, 1, im2col_op, GGML_N_TASKS_MAX, nullptr);
#else
    (void)ctx, (void)x;
    return nullptr;
#endif
}

bool takes_im2col_1d(const ggml_tensor* x, int64_t K, int stride, int pad) {
    if (!available() || x == nullptr || !rows_contiguous_f32(x) || x->ne[2] != 1 || x->ne[3] != 1) return false;
    if (K < 1 || K > kMaxPad || stride < 1 || stride > kMaxPad || pad < 0 || pad > kMaxPad) return false;
    // Ensures the padded input holds at least one full window, so the output length computed in
    // im2col_1d is at least 1.
    return x->ne[0] >= 1 && x->ne[1] + 2 * pad >= K;
}

ggml_tensor* im2col_1d(ggml_context* ctx, ggml_tensor* x, int64_t K, int stride, int pad) {
#if ORVEL_HOST_SIMD
    // Counts the windows that fit entirely. For 10 frames, K = 3, stride 2 and pad 1, it is 9 / 2
    // + 1 = 5; they start at -1, 1, 3, 5 and 7, and the last one ends on frame 9.
    const int64_t T_out = (x->ne[1] + 2 * pad - K) / stride + 1;
    ggml_tensor* args[1] = {x};
    const uintptr_t word = static_cast<uintptr_t>(K) | (static_cast<uintptr_t>(stride) << 16) |
                           (static_cast<uintptr_t>(pad) << 32);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0] * K, T_out, 1, 1, args, 1, im2col_1d_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(word));
#else
    (void)ctx, (void)x, (void)K, (void)stride, (void)pad;
    return nullptr;
#endif
}

bool takes_norm(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
    if (!available() || x == nullptr || !rows_contiguous_f32(x) || x->ne[0] < 1) return false;
    if (w != nullptr && !f32_vector(w, x->ne[0])) return false;
    return b == nullptr || f32_vector(b, x->ne[0]);
}

// Passes a null word, which norm_eps reads as the default epsilon; layer_norm_eps builds the same
// node with a chosen one.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
#if ORVEL_HOST_SIMD
    ggml_tensor* args[3] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, norm_op,
                          GGML_N_TASKS_MAX, nullptr);
#else
    (void)ctx, (void)x, (void)w, (void)b;
    return nullptr;
#endif
}

// Recovers the operands of a node built by layer_norm or layer_norm_eps, so a caller can do its
// work row by row through norm_row_as_node. out is left untouched when the result is false.
bool norm_operands(const ggml_tensor* t, NormOperands& out) {
#if ORVEL_HOST_SIMD
    // ggml keeps a custom node's function and user word in its operator
    // parameters, laid out as its ggml_custom_op_params.
    struct CustomParams {
        ggml_custom_op_t fun;
        int n_tasks;
        void* userdata;
    };
    static_assert(sizeof(CustomParams) <= sizeof(t->op_params), "custom parameters fit the operator's");
    if (t == nullptr || t->op != GGML_OP_CUSTOM) return false;
    CustomParams cp;
    std::memcpy(&cp, t->op_params, sizeof cp);
    // The function pointer identifies the node: other custom nodes, the group norm among them,
    // carry a different one. The epsilon goes through norm_eps, so both builders' words are
    // understood.
    if (cp.fun != norm_op || t->src[0] == nullptr) return false;
    out.x = t->src[0];
    out.w = t->src[1];
    out.b = t->src[2];
    out.eps = norm_eps(cp.userdata);
    return true;
#else
    (void)t, (void)out;
    return false;
#endif
}

// Calls the routine norm_op uses, with the activation off, so a row comes out with the node's own
// bits when given the operands and eps from norm_operands. Without vector support it writes
// nothing, and norm_operands returns false there.
void norm_row_as_node(const float* x, float* out, int64_t n, const float* w, const float* b, float eps) {
#if ORVEL_HOST_SIMD
    norm_row(x, out, n, w, b, false, eps);
#else
    (void)x, (void)out, (void)n, (void)w, (void)b, (void)eps;
#endif
}

ggml_tensor* layer_norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
#if ORVEL_HOST_SIMD
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof bits);
    ggml_tensor* args[3] = {x, w, b};
    // Float bits fill the lower 32 bits of the word and the flag sits just above, so any epsilon,
    // including 0, survives the trip.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, norm_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits) | kEpsFlag));
#else
    (void)ctx, (void)x, (void)w, (void)b, (void)eps;
    return nullptr;
#endif
}

bool takes_fsmn(const ggml_tensor* v, const ggml_tensor* kernel, const ggml_tensor* mask,
                const ggml_tensor* residual) {
    if (!available() || v == nullptr || kernel == nullptr || !rows_contiguous_f32(v) || v->ne[3] != 1) return false;
    const int64_t C = v->ne[0], T = v->ne[1], B = v->ne[2];
    if (C < 1 || T < 1 || B < 1) return false;
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return false;
    // An even kernel has no centre frame and is refused. The upper limit keeps the reach to one
    // side, (K - 1) / 2, within kMaxPad.
    if (!ggml_is_contiguous(kernel) || kernel->ne[0] < 1 || kernel->ne[0] % 2 == 0 || kernel->ne[0] > 2 * kMaxPad + 1 ||
        kernel->ne[1] != 1 || kernel->ne[2] != C || kernel->ne[3] != 1)
        return false;
    if (mask != nullptr && (mask->type != GGML_TYPE_F32 || mask->ne[0] != 1 || mask->ne[1] != T ||
                            mask->ne[2] != B || mask->ne[3] != 1))
        return false;
    // The residual must match v in size, but its rows may be spaced differently, as fsmn_rows
    // steps through each with its own strides.
    return residual == nullptr || (rows_contiguous_f32(residual) && residual->ne[0] == C && residual->ne[1] == T &&
                                   residual->ne[2] == B && residual->ne[3] == 1);
}

// Output and input have the same shape. The kernel may be F16 or F32, since fsmn_op widens it on
// each thread before use.
ggml_tensor* fsmn(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, ggml_tensor* mask, ggml_tensor* residual) {
#if ORVEL_HOST_SIMD
    ggml_tensor* args[4] = {v, kernel, mask, residual};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], v->ne[1], v->ne[2], 1, args, 4, fsmn_op, GGML_N_TASKS_MAX,
                          nullptr);
#else
    (void)ctx, (void)v, (void)kernel, (void)mask, (void)residual;
    return nullptr;
#endif
}

} // namespace orvel::host_conv
