// The teardown an audio-LLM family's model and session share, and the reset
// of a session's graph context. Templates over the family's own types: they
// need only the members named here.
#pragma once

#include <cstddef>

#include "core/backends.h"
#include "core/weights.h"
#include "ggml.h"
#include "orvel.h"

namespace orvel::lm_session {

// Frees `ctx` and makes a new graph context of `bytes` in its place: 0, or 3
// when bytes is 0 or the context cannot be made.
inline orvel_status reset_graph_ctx(ggml_context*& ctx, size_t bytes) {
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    if (bytes == 0) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ctx = new_graph_ctx(bytes);
    return ctx != nullptr ? ORVEL_STATUS_OK : ORVEL_STATUS_GGUF_LOAD_ERROR;
}

// A model's weights, packed gate/up tensors, backends and front end.
template <class Model>
void release_model(Model& m) {
    load_common::free_ctx_and_buffer(m.weight_ctx, m.weight_buf);
    m.packed.free();
    m.backends.release();
    m.primary_backend = nullptr;
    m.frontend.reset();
}

// A session's caches, schedulers and graph context.
template <class Session>
void release_session(Session& s) {
    s.kv.free();
    s.kv_batched.free();
    s.sched_backends.release();
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
}

} // namespace orvel::lm_session
