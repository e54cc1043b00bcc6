/*
 * Manages the lifetime of the model, the session and the KV cache, and plugs the family's readers
 * and builder into the shared load sequence. Cache setup checks its arguments first, then takes
 * each key/value pair from one allocator, so once the old contents are dropped a cache ends up
 * either complete or empty. The model owns the weights and the backends planned for them, while
 * each session owns its cache, compute context and scheduler backends. In both destructors, what
 * lives on a backend goes before the backend itself.
 */
#include "models/moonshine/model.h"

#include <memory>

#include "core/env.h"
#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"
#include "models/moonshine/load.h"

namespace orvel::moonshine {

namespace {

constexpr const char* kTag = "moonshine";

// Any value other than 1 maps to F32, so the cache functions refuse types other than 0 and 1
// before they get here.
ggml_type kv_ggml_type(int32_t type) { return type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// A context and a zeroed buffer holding two tensors of `elems` each.
int alloc_pair(ggml_context*& ctx, ggml_backend_buffer_t& buf, ggml_tensor*& k, ggml_tensor*& v, ggml_backend_t backend,
               int64_t elems, ggml_type t, const char* k_name, const char* v_name, bool quiet, const char* tag) {
    ggml_init_params ip{};
    // Room for two tensor records and some slack, not for their data: no_alloc leaves the data to
    // the backend buffer made below.
    ip.mem_size = 2 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    if (ctx == nullptr) {
        if (!quiet) log_msg(ORVEL_LOG_LEVEL_ERROR, "%s kv_cache: ggml_init failed", tag);
        return 0;
    }
    k = ggml_new_tensor_1d(ctx, t, elems);
    v = ggml_new_tensor_1d(ctx, t, elems);
    ggml_set_name(k, k_name);
    ggml_set_name(v, v_name);
    buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
        if (!quiet) log_msg(ORVEL_LOG_LEVEL_ERROR, "%s kv_cache: buffer alloc failed", tag);
        // The tensors live inside ctx, so their pointers are cleared along with it; a stale self_k
        // would make ready() report a cache that is gone.
        ggml_free(ctx);
        ctx = nullptr;
        k = v = nullptr;
        return 0;
    }
    ggml_backend_buffer_clear(buf, 0);
    return 1;
}

// The self and the cross part each in a context and a zeroed buffer of
// their own, so the cross part can be remade without the (larger) self part.
int kv_alloc(MoonshineKvCache& c, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems, int32_t type,
             bool quiet, const char* tag) {
    const ggml_type t = kv_ggml_type(type);
    if (!alloc_pair(c.ctx, c.buf, c.self_k, c.self_v, backend, self_elems, t, "kv_self_k", "kv_self_v", quiet, tag))
        return 0;
    if (!alloc_pair(c.cross_ctx, c.cross_buf, c.cross_k, c.cross_v, backend, cross_elems, t, "kv_cross_k",
                    "kv_cross_v", quiet, tag)) {
        // A cache with only its self part must not survive, since ready() looks at self_k alone
        // and would accept it.
        load_common::free_ctx_and_buffer(c.ctx, c.buf);
        c.self_k = c.self_v = nullptr;
        return 0;
    }
    return 1;
}

} // namespace

MoonshineModel::MoonshineModel() { arch = &orvel::moonshine::arch; }

MoonshineModel::~MoonshineModel() {
    // The weight buffer was allocated on the model's backends, so it is released before them.
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
}

// Also returns every counter to its default, so both init functions can start from it whatever the
// cache held before.
void MoonshineKvCache::free() {
    load_common::free_ctx_and_buffer(ctx, buf);
    load_common::free_ctx_and_buffer(cross_ctx, cross_buf);
    self_k = self_v = cross_k = cross_v = nullptr;
    n_past_self = n_past = 0;
    n_cross = 0;
    n_ctx = 0;
    n_batch = 1;
    cross_ready = false;
}

MoonshineSession::~MoonshineSession() {
    // The cache buffers sit on the session's own primary backend and have to go before
    // sched_backends is released.
    kv.free();
    sched_backends.release();
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

int kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                  int32_t n_layers, int32_t type, const char* tag) {
    if (type != 0 && type != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", tag, type);
        return 0;
    }
    if (backend == nullptr || n_ctx < 1 || n_cross < 1 || d < 1 || n_layers < 1) return 0;
    cache.free();
    // Widened before multiplying: a width of 8192, 64 layers and 4096 cross frames give 2^31
    // elements, one more than int32_t can hold.
    const int64_t per_layer = static_cast<int64_t>(d);
    if (!kv_alloc(cache, backend, per_layer * n_ctx * n_layers, per_layer * n_cross * n_layers, type, false, tag))
        return 0;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    cache.n_past_self = cache.n_past = 0;
    cache.n_batch = 1;
    cache.cross_ready = false;
    return 1;
}

int kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                          int32_t n_layers, int32_t batch, int32_t type, const char* tag) {
    if (batch <= 1) return kv_cache_init(cache, backend, n_ctx, n_cross, d, n_layers, type, tag);
    if (type != 0 && type != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s kv_cache(batched): unsupported kv_type", tag);
        return 0;
    }
    if (backend == nullptr || n_ctx < 1 || n_cross < 1 || d < 1 || n_layers < 1) return 0;
    cache.free();
    // Elements per position over all layers and utterances: d = 288, 6 layers and a batch of 4
    // give 6912, and 194 positions then need 1340928 elements in each self tensor.
    const int64_t per = static_cast<int64_t>(d) * n_layers * batch;
    if (!kv_alloc(cache, backend, per * n_ctx, per * n_cross, type, true, tag)) return 0;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    cache.n_past_self = cache.n_past = 0;
    cache.n_batch = batch;
    cache.cross_ready = false;
    return 1;
}

int kv_cache_renew_cross(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                         int32_t n_layers, int32_t type, const char* tag) {
    if (type != 0 && type != 1) return 0;
    if (backend == nullptr || n_ctx < 1 || n_cross < 1 || d < 1 || n_layers < 1) return 0;
    const int64_t per_layer = static_cast<int64_t>(d);
    if (!cache.ready() || cache.n_batch != 1 || cache.n_ctx != n_ctx || cache.self_k->type != kv_ggml_type(type) ||
        ggml_nelements(cache.self_k) != per_layer * n_ctx * n_layers)
        return 0;
    // The old cross part goes first, so the two are never held at once. The price is that a failed
    // allocation leaves nothing to fall back on, and the whole cache is freed.
    load_common::free_ctx_and_buffer(cache.cross_ctx, cache.cross_buf);
    cache.cross_k = cache.cross_v = nullptr;
    if (!alloc_pair(cache.cross_ctx, cache.cross_buf, cache.cross_k, cache.cross_v, backend,
                    per_layer * n_cross * n_layers, kv_ggml_type(type), "kv_cross_k", "kv_cross_v", false, tag)) {
        cache.free();
        return 0;
    }
    cache.n_cross = n_cross;
    // The new cross part is only zeros, so cross_ready stays false until a cross-attention graph
    // has filled it.
    cache.n_past_self = cache.n_past = 0;
    cache.cross_ready = false;
    return 1;
}

int32_t kv_type_for(int32_t precision) { return precision == ORVEL_PRECISION_F16 ? 1 : 0; }

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    // Only the model class is named; the hyper-parameter and weight types are deduced from the
    // function pointers.
    return load_family_model<MoonshineModel>(loader, params, out, kTag, "moonshine", apply_family_invariants,
                                             read_moonshine_hparams, moonshine_max_audio_ms, build_moonshine_weights);
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    const auto setup = [model](MoonshineSession& session) {
        session.enc_flash = true;
        // Flash attention starts on for the encoder, and for the decoder on every backend kind but
        // Metal. The environment overrides come last, so they act on these defaults.
        session.dec_flash = family_backend_kind(static_cast<MoonshineModel*>(model)->backends) != BackendKind::Metal;
        flash::apply_env_overrides(session.enc_flash, session.dec_flash);
        return ORVEL_STATUS_OK;
    };
    return load_common::new_session<MoonshineSession>(model, orvel::moonshine::arch, params, out, setup);
}

} // namespace orvel::moonshine
