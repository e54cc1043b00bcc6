// Writing test values into graph tensors.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace orvel::test {

// v into t, rounded to F16 when t is F16 (an optional operand: nothing when null).
inline void set_values(ggml_tensor* t, const std::vector<float>& v) {
    if (t == nullptr) return;
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

} // namespace orvel::test
