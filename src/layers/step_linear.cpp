/*
 * Builds the graph nodes of a decoder step's projections by handing each call to host_matvec's
 * fused step products. Nothing is computed or kept here: one entry carries bias, activation and
 * residual, a second adds a scale, and a third takes several weights over one input.
 */
#include "layers/step_linear.h"

#include "ggml.h"
#include "layers/host_matvec.h"

namespace orvel::step_linear {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    return host_matvec::mul_mat_step_fused(ctx, w, x, b, host_matvec::StepAct::None, nullptr);
}

// A factor of one is no factor: neither form has a scaling step for it.
ggml_tensor* linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, ggml_tensor* residual) {
    // The float argument picks the overload with a scale, so this call does not recurse.
    return linear_residual(ctx, w, x, b, 1.0f, residual);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, host_matvec::StepAct act,
                    ggml_tensor* residual) {
    return host_matvec::mul_mat_step_fused(ctx, w, x, b, act, residual);
}

ggml_tensor* linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, float scale,
                             ggml_tensor* residual) {
    return host_matvec::mul_mat_step_fused_scaled(ctx, w, x, b, host_matvec::StepAct::None, scale, residual);
}

// The node or nodes come back through out, which needs room for count pointers.
void linear_group(ggml_context* ctx, int count, ggml_tensor* const* w, ggml_tensor* const* b, ggml_tensor* x,
                  ggml_tensor** out) {
    host_matvec::mul_mat_step_group(ctx, count, w, b, x, out);
}

} // namespace orvel::step_linear
