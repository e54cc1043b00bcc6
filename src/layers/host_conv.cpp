#include "layers/host_conv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "layers/host_simd.h"
#include "layers/host_gemm.h"

namespace orvel::host_conv {

namespace {

// Paddings and kernel lengths travel in the operator's user pointer as a
// value, so no state is shared between graphs; this bounds them.
constexpr int kMaxPad = 0xffff;

bool f32_vector(const ggml_tensor* t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

bool rows_contiguous_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

// The kernel's taps as [taps][C] F32, so channels load as vectors.
void taps_by_channel(const ggml_tensor* kernel, int64_t taps, int64_t C, float* out) {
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

void share(int64_t n, int ith, int nth, int64_t& r0, int64_t& r1) {
    const int64_t per = (n + nth - 1) / nth;
    r0 = per * ith;
    r1 = r0 + per < n ? r0 + per : n;
    if (r0 > n) r0 = n;
}

const float* f32_at(const ggml_tensor* t) { return t != nullptr ? static_cast<const float*>(t->data) : nullptr; }

#if ORVEL_HOST_SIMD

using host_simd::exp8;
using host_simd::hsum8;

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
        q8 = _mm256_fmadd_ps(d, d, q8);
    }
    float q = hsum8(q8);
    for (; c < n; ++c) q += (x[c] - mean) * (x[c] - mean);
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
        out[c] = silu ? silu1(v) : v;
    }
}

struct Dw1d {
    const char* x = nullptr;
    size_t x_nb1 = 0, x_nb2 = 0;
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
            const int64_t i = t + k - p.left;
            src[k] = nullptr;
            fac[k] = 1.0f;
            if (i >= 0 && i < p.T) {
                src[k] = reinterpret_cast<const float*>(p.x + b * p.x_nb2 + i * p.x_nb1);
                if (p.mask != nullptr) {
                    fac[k] = *reinterpret_cast<const float*>(static_cast<const char*>(p.mask->data) +
                                                            i * p.mask->nb[0] + b * p.mask->nb[2]);
                    masked = true;
                }
            } else if (i < 0 && p.cache != nullptr) {
                if (lbuf_item != b) {
                    lbuf.resize(static_cast<size_t>(p.left * C));
                    const char* cb = static_cast<const char*>(p.cache->data) + b * p.cache->nb[2];
                    for (int64_t c = 0; c < C; ++c)
                        for (int64_t j = 0; j < p.left; ++j)
                            lbuf[j * C + c] =
                                *reinterpret_cast<const float*>(cb + c * p.cache->nb[1] + j * p.cache->nb[0]);
                    lbuf_item = b;
                }
                src[k] = lbuf.data() + (p.left + i) * C;
            }
        }
        float* out = reinterpret_cast<float*>(p.out + b * p.o_nb2 + t * p.o_nb1);
        int64_t c = 0;
        for (; c + 8 <= C; c += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (int64_t k = 0; k < K; ++k) {
                if (src[k] == nullptr) continue;
                __m256 v = _mm256_loadu_ps(src[k] + c);
                if (masked) v = _mm256_mul_ps(v, _mm256_set1_ps(fac[k]));
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(p.wt + k * C + c), v, acc);
            }
            if (p.bias != nullptr) acc = _mm256_add_ps(acc, _mm256_loadu_ps(p.bias + c));
            if (!p.layer_norm) {
                acc = _mm256_add_ps(_mm256_mul_ps(acc, _mm256_loadu_ps(p.scale + c)), _mm256_loadu_ps(p.shift + c));
                acc = silu8(acc);
            }
            _mm256_storeu_ps(out + c, acc);
        }
        for (; c < C; ++c) {
            float acc = 0.0f;
            for (int64_t k = 0; k < K; ++k) {
                if (src[k] == nullptr) continue;
                float v = src[k][c];
                if (masked) v *= fac[k];
                acc = std::fma(p.wt[k * C + c], v, acc);
            }
            if (p.bias != nullptr) acc += p.bias[c];
            if (!p.layer_norm) acc = silu1(acc * p.scale[c] + p.shift[c]);
            out[c] = acc;
        }
        if (p.layer_norm) norm_row(out, out, C, p.scale, p.shift, true);
    }
}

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
        const int64_t ow = r % p.OW, oh = (r / p.OW) % p.OH, b = r / (p.OW * p.OH);
        for (int64_t kh = 0; kh < 3; ++kh)
            for (int64_t kw = 0; kw < 3; ++kw) {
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
                if (p.relu) v = v > 0.0f ? v : 0.0f;
                if (masked) v *= fac[j];
                acc = std::fma(p.wt[j * C + c], v, acc);
            }
            if (p.bias != nullptr) acc += p.bias[c];
            out[c] = acc;
        }
    }
}

void dw1d_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* kernel = dst->src[1];
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    Dw1d p;
    p.x = static_cast<const char*>(x->data);
    p.x_nb1 = x->nb[1];
    p.x_nb2 = x->nb[2];
    p.C = x->ne[0];
    p.T = x->ne[1];
    p.B = x->ne[2];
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
    int64_t r0 = 0, r1 = 0;
    share(p.T * p.B, ith, nth, r0, r1);
    if (r0 >= r1) return;
    std::vector<float> wt(static_cast<size_t>(p.K * p.C));
    taps_by_channel(kernel, p.K, p.C, wt.data());
    p.wt = wt.data();
    dw1d_rows(p, r0, r1);
}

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
    share(p.OW * p.OH * dst->ne[3], ith, nth, r0, r1);
    if (r0 >= r1) return;
    std::vector<float> wt(static_cast<size_t>(9 * p.C));
    taps_by_channel(dst->src[1], 9, p.C, wt.data());
    p.wt = wt.data();
    dw2d_rows(p, r0, r1);
}

void flatten_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* mask = dst->src[1];
    const int64_t C = x->ne[0], F = x->ne[1], T = x->ne[2];
    int64_t r0 = 0, r1 = 0;
    share(T * x->ne[3], ith, nth, r0, r1);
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
                out[c * F + f] = v;
            }
    }
}

// The epsilon travels in the user pointer as float bits, flagged above them
// (no flag: 1e-5).
constexpr uintptr_t kEpsFlag = uintptr_t{1} << 32;

float norm_eps(const void* word) {
    const uintptr_t w = reinterpret_cast<uintptr_t>(word);
    if ((w & kEpsFlag) == 0) return 1e-5f;
    const uint32_t bits = static_cast<uint32_t>(w & 0xffffffffu);
    float eps;
    std::memcpy(&eps, &bits, sizeof eps);
    return eps;
}

void norm_op(ggml_tensor* dst, int ith, int nth, void* word) {
    const float eps = norm_eps(word);
    const ggml_tensor* x = dst->src[0];
    const float* w = f32_at(dst->src[1]);
    const float* b = f32_at(dst->src[2]);
    const int64_t n0 = x->ne[0], n1 = x->ne[1], n2 = x->ne[2];
    int64_t r0 = 0, r1 = 0;
    share(ggml_nrows(x), ith, nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i3 = r / (n2 * n1), i2 = (r / n1) % n2, i1 = r % n1;
        const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                        i2 * x->nb[2] + i3 * x->nb[3]);
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                             i3 * dst->nb[3]);
        norm_row(in, out, n0, w, b, false, eps);
    }
}

#endif

} // namespace

bool available() {
#if ORVEL_HOST_SIMD
    // The same processor features as the packed product.
    return host_gemm::available();
#else
    return false;
#endif
}

bool takes_1d(int64_t C, int64_t T, int64_t B, const ggml_tensor* kernel, const ggml_tensor* bias,
              const DwNorm& norm, const ggml_tensor* cache, const ggml_tensor* mask, int left, int right) {
    if (!available() || kernel == nullptr || norm.scale == nullptr || C < 1 || T < 1 || B < 1) return false;
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return false;
    if (!ggml_is_contiguous(kernel) || kernel->ne[1] != 1 || kernel->ne[2] != C || kernel->ne[3] != 1) return false;
    if (left < 0 || right < 0 || left > kMaxPad || right > kMaxPad || left + right + 1 != kernel->ne[0]) return false;
    if (bias != nullptr && !f32_vector(bias, C)) return false;
    if (!f32_vector(norm.scale, C)) return false;
    if (!norm.layer_norm && norm.shift == nullptr) return false;
    if (norm.shift != nullptr && !f32_vector(norm.shift, C)) return false;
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
    if (!rows_contiguous_f32(x) || !ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    (void)right; // implied by the kernel length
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
    return pad >= 0 && pad <= 2 && out_w >= 1 && out_h >= 1;
}

ggml_tensor* depthwise_2d_s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                             ggml_tensor* mask, bool relu, int pad, int64_t out_w, int64_t out_h) {
#if ORVEL_HOST_SIMD
    ggml_tensor* args[4] = {x, kernel, bias, mask};
    const uintptr_t word = static_cast<uintptr_t>(pad) | (relu ? uintptr_t{1} << 8 : 0);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], out_w, out_h, x->ne[3], args, 4, dw2d_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(word));
#else
    (void)ctx, (void)x, (void)kernel, (void)bias, (void)mask, (void)relu, (void)pad, (void)out_w, (void)out_h;
    return nullptr;
#endif
}

bool takes_flatten(const ggml_tensor* x, const ggml_tensor* mask) {
    if (!available() || x == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] < 1) return false;
    return mask == nullptr || (mask->type == GGML_TYPE_F32 && mask->ne[0] == 1 && mask->ne[1] == x->ne[2] &&
                               mask->ne[2] == 1 && mask->ne[3] == x->ne[3]);
}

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

bool takes_norm(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
    if (!available() || x == nullptr || !rows_contiguous_f32(x) || x->ne[0] < 1) return false;
    if (w != nullptr && !f32_vector(w, x->ne[0])) return false;
    return b == nullptr || f32_vector(b, x->ne[0]);
}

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

ggml_tensor* layer_norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
#if ORVEL_HOST_SIMD
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof bits);
    ggml_tensor* args[3] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, norm_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits) | kEpsFlag));
#else
    (void)ctx, (void)x, (void)w, (void)b, (void)eps;
    return nullptr;
#endif
}

} // namespace orvel::host_conv
