// Batch norm folded at load into one scale and one shift per channel, so the
// graphs apply y = x * scale + shift instead of four per-channel tensors.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orvel.h"

namespace orvel::batch_norm {

// One norm to fold: its four stored vectors (F32, n channels each) and where
// the folded pair goes.
struct FoldSlot {
    ggml_tensor* gamma = nullptr;
    ggml_tensor* beta = nullptr;
    ggml_tensor* mean = nullptr;
    ggml_tensor* var = nullptr;
    ggml_tensor** scale_out = nullptr;
    ggml_tensor** shift_out = nullptr;
};

// scale = gamma / sqrt(var + eps), shift = beta - mean * scale, computed on
// the host and kept in new F32 tensors on `backend`; the context and buffer
// that hold them are returned through ctx_out and buf_out (the caller frees
// them, also after a failure). 8 when a tensor cannot be made, 4 (logged
// with `tag`) when a slot's vectors are not F32 of one length.
orvel_status fold(ggml_backend_t backend, const std::vector<FoldSlot>& slots, float eps, const char* tag,
                  ggml_context** ctx_out, ggml_backend_buffer_t* buf_out);

} // namespace orvel::batch_norm
