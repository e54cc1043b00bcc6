/*
 * Adds graph nodes for a sigmoid gate, ReLU and log-softmax that spread their rows over the
 * compute threads. The builders at the end only choose: a custom node when the caller passes host
 * and the operands pass usable(), otherwise ggml's own nodes. When the graph runs, ggml calls the
 * callback once per thread with its index and the thread count, and for_rows hands that thread its
 * block of rows. The blocks don't overlap and the callbacks keep no state, so they need no lock.
 */
#include "layers/host_ops.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ggml.h"
#include "layers/host_reduce.h"

namespace orvel::host_ops {

namespace {

// Rows [r0, r1) of this thread's share of a tensor's rows.
void row_range(const ggml_tensor* t, int ith, int nth, int64_t& r0, int64_t& r1) {
    const int64_t nr = ggml_nrows(t);
    // Rounded up so that no row is left over: 5 rows on 4 threads give blocks of 2, so threads 0
    // to 2 take 2, 2 and 1 rows and thread 3 gets r0 = 6, r1 = 5, an empty range.
    const int64_t per = (nr + nth - 1) / nth;
    r0 = per * ith;
    r1 = r0 + per < nr ? r0 + per : nr;
}

template <typename Fn>
void for_rows(const ggml_tensor* t, int ith, int nth, Fn&& fn) {
    int64_t r0 = 0, r1 = 0;
    row_range(t, ith, nth, r0, r1);
    const int64_t n1 = t->ne[1], n2 = t->ne[2];
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i3 = r / (n2 * n1), i2 = (r / n1) % n2, i1 = r % n1;
        fn(i1, i2, i3);
    }
}

// Steps by the byte strides, so views with gaps between their rows work.
const float* row_of(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

float* row_of(ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<float*>(static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

void sigmoid_gate_op(ggml_tensor* dst, const ggml_tensor* a, const ggml_tensor* g, int ith, int nth, void*) {
    const int64_t n0 = dst->ne[0];
    for_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float* pa = row_of(a, i1, i2, i3);
        const float* pg = row_of(g, i1, i2, i3);
        float* out = row_of(dst, i1, i2, i3);
        // The same expression as ggml's sigmoid followed by its multiply.
        for (int64_t k = 0; k < n0; ++k) out[k] = pa[k] * (1.0f / (1.0f + std::exp(-pg[k])));
    });
}

void relu_op(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void*) {
    const int64_t n0 = dst->ne[0];
    for_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float* px = row_of(x, i1, i2, i3);
        float* out = row_of(dst, i1, i2, i3);
        for (int64_t k = 0; k < n0; ++k) out[k] = px[k] > 0.0f ? px[k] : 0.0f;
    });
}

// Below this log-probability ggml's soft-max rounds to a denormal or zero;
// there the value follows its rounded probability.
constexpr float kLogSoftmaxTail = -80.0f;

void log_softmax_op(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void*) {
    const int64_t n0 = dst->ne[0];
    for_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float* px = row_of(x, i1, i2, i3);
        float* out = row_of(dst, i1, i2, i3);
        float m = 0.0f;
        if (!host_reduce::max_finite(px, static_cast<size_t>(n0), m)) {
            // No finite logit: ggml's soft-max divides zero by zero.
            for (int64_t k = 0; k < n0; ++k) out[k] = std::numeric_limits<float>::quiet_NaN();
            // Leaves the lambda only: the thread goes on with its next row.
            return;
        }
        const double s = host_reduce::sum_exp_finite(px, static_cast<size_t>(n0), m);
        const float ln_s = static_cast<float>(std::log(s));
        const float inv_s = static_cast<float>(1.0 / s);
        // Two passes, so the first vectorises; the tail is rare.
        for (int64_t k = 0; k < n0; ++k) out[k] = (px[k] - m) - ln_s;
        // The negated test also catches NaN, which stays NaN. A logit of -inf gives exp = 0 and so
        // -inf again. This pass reads px a second time, so out must not overlap it.
        for (int64_t k = 0; k < n0; ++k)
            if (!(out[k] >= kLogSoftmaxTail)) out[k] = std::log(std::exp(px[k] - m) * inv_s);
    });
}

// Only the step within a row is checked, as the loops index rows as plain float arrays; row_of
// handles the other strides.
bool usable(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

} // namespace

bool runs_on_host(const char* backend_name) {
    return backend_name != nullptr && std::strcmp(backend_name, "CPU") == 0;
}

ggml_tensor* sigmoid_gate(ggml_context* ctx, ggml_tensor* a, ggml_tensor* g, bool host) {
    // The callback reads g at a's indices, so unequal shapes must go to ggml_mul, which can
    // broadcast.
    if (host && usable(a) && usable(g) && ggml_are_same_shape(a, g))
        return ggml_map_custom2(ctx, a, g, sigmoid_gate_op, GGML_N_TASKS_MAX, nullptr);
    return ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
}

ggml_tensor* relu(ggml_context* ctx, ggml_tensor* x, bool host) {
    if (host && usable(x)) return ggml_map_custom1(ctx, x, relu_op, GGML_N_TASKS_MAX, nullptr);
    return ggml_relu(ctx, x);
}

ggml_tensor* log_softmax(ggml_context* ctx, ggml_tensor* x, bool host) {
    if (host && usable(x)) return ggml_map_custom1(ctx, x, log_softmax_op, GGML_N_TASKS_MAX, nullptr);
    return ggml_log(ctx, ggml_soft_max(ctx, x));
}

} // namespace orvel::host_ops
