/*
 * Turns stored batch norm vectors into one multiply and one add per channel. All slots are checked
 * first; only then are the output tensors created in one context, allocated together in one
 * backend buffer, and filled from values computed in host memory. A refused slot therefore leaves
 * no context behind, while a later failure can leave one in ctx_out.
 */
#include "layers/batch_norm.h"

#include <cmath>

#include "core/log.h"
#include "ggml-alloc.h"

namespace orvel::batch_norm {

orvel_status fold(ggml_backend_t backend, const std::vector<FoldSlot>& slots, float eps, const char* tag,
                  ggml_context** ctx_out, ggml_backend_buffer_t* buf_out) {
    // An empty list succeeds without touching ctx_out or buf_out, so both keep whatever the caller
    // put there.
    if (slots.empty()) return ORVEL_STATUS_OK;
    if (backend == nullptr || ctx_out == nullptr || buf_out == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
    for (const FoldSlot& s : slots) {
        const ggml_tensor* v[4] = {s.gamma, s.beta, s.mean, s.var};
        for (const ggml_tensor* t : v) {
            if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != ggml_nelements(s.gamma) ||
                t->buffer == nullptr) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: batch norm vectors must be F32 of one length", tag);
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
        }
        if (s.scale_out == nullptr || s.shift_out == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
    }

    ggml_init_params ip{};
    // Room for the headers of two tensors per slot; with no_alloc the data lives in the backend
    // buffer instead.
    ip.mem_size = 2 * slots.size() * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    *ctx_out = ggml_init(ip);
    if (*ctx_out == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
    for (const FoldSlot& s : slots) {
        *s.scale_out = ggml_new_tensor_1d(*ctx_out, GGML_TYPE_F32, ggml_nelements(s.gamma));
        *s.shift_out = ggml_new_tensor_1d(*ctx_out, GGML_TYPE_F32, ggml_nelements(s.gamma));
        if (*s.scale_out == nullptr || *s.shift_out == nullptr) return ORVEL_STATUS_BACKEND_ERROR;
        // Named here: a graph names the unnamed leaves it meets, and these are
        // read by every session of the model.
        ggml_format_name(*s.scale_out, "%s.fused_scale", ggml_get_name(s.gamma));
        ggml_format_name(*s.shift_out, "%s.fused_shift", ggml_get_name(s.gamma));
    }
    *buf_out = ggml_backend_alloc_ctx_tensors(*ctx_out, backend);
    if (*buf_out == nullptr) return ORVEL_STATUS_BACKEND_ERROR;

    std::vector<float> gamma, beta, mean, var, scale, shift;
    for (const FoldSlot& s : slots) {
        const size_t n = static_cast<size_t>(ggml_nelements(s.gamma));
        const size_t bytes = n * sizeof(float);
        gamma.resize(n);
        beta.resize(n);
        mean.resize(n);
        var.resize(n);
        scale.resize(n);
        shift.resize(n);
        ggml_backend_tensor_get(s.gamma, gamma.data(), 0, bytes);
        ggml_backend_tensor_get(s.beta, beta.data(), 0, bytes);
        ggml_backend_tensor_get(s.mean, mean.data(), 0, bytes);
        ggml_backend_tensor_get(s.var, var.data(), 0, bytes);
        for (size_t c = 0; c < n; ++c) {
            // With gamma 2, var 4, mean 3, beta 5 and a negligible eps, scale is 2 / 2 = 1 and
            // shift is 5 - 3 * 1 = 2. An input of 4 then gives 6, as 2 * (4 - 3) / 2 + 5 does.
            scale[c] = gamma[c] / std::sqrt(var[c] + eps);
            // The fused multiply-add rounds once, so the product loses no bits before beta is
            // added.
            shift[c] = std::fma(-mean[c], scale[c], beta[c]);
        }
        ggml_backend_tensor_set(*s.scale_out, scale.data(), 0, bytes);
        ggml_backend_tensor_set(*s.shift_out, shift.data(), 0, bytes);
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::batch_norm
