#include "layers/step_linear.h"

#include "ggml.h"
#include "layers/host_matvec.h"

namespace orvel::step_linear {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    ggml_tensor* y = host_matvec::mul_mat_step(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

} // namespace orvel::step_linear
