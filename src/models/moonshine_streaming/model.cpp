/*
 * Ties the streaming family to code it shares with Moonshine: loading goes through the common
 * family loader, given this family's reader, audio limit, weight builder and fixed capabilities,
 * and KV caches come from the shared initialisers. A model owns its weights and backends. A
 * session points to its model and owns its own cache, scheduler and compute context, so the model
 * has to outlive every session still in use.
 */
#include "models/moonshine_streaming/model.h"

#include <memory>

#include "core/env.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"
#include "models/moonshine/load.h"

namespace orvel::moonshine_streaming {

namespace {

constexpr const char* kTag = "moonshine_streaming";

} // namespace

MoonshineStreamingModel::MoonshineStreamingModel() { arch = &orvel::moonshine_streaming::arch; }

MoonshineStreamingModel::~MoonshineStreamingModel() {
    // The weight buffer goes before the backends are released, since a buffer must not outlive the
    // backend that allocated it.
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
}

MoonshineStreamingSession::~MoonshineStreamingSession() {
    // The cache is allocated on the primary backend of sched_backends, so it has to be freed
    // before those backends are.
    kv.free();
    sched_backends.release();
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

int kv_cache_init(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                  int32_t n_layers, int32_t type) {
    return moonshine::kv_cache_init(cache, backend, n_ctx, n_cross, d, n_layers, type, kTag);
}

int kv_cache_init_batched(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                          int32_t d, int32_t n_layers, int32_t batch, int32_t type) {
    return moonshine::kv_cache_init_batched(cache, backend, n_ctx, n_cross, d, n_layers, batch, type, kTag);
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.max_timestamp_kind = 0;
    model.features |= 1ull << 3;
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    return moonshine::load_family_model<MoonshineStreamingModel>(
        loader, params, out, kTag, "moonshine-streaming", apply_family_invariants, read_moonshine_streaming_hparams,
        moonshine_streaming_max_audio_ms, build_moonshine_streaming_weights);
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    // Comparing descriptor addresses turns away a model of another family before a session is tied
    // to it.
    if (model == nullptr || out == nullptr || model->arch != &orvel::moonshine_streaming::arch)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<MoonshineStreamingSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    // Unlike Moonshine, decoder flash stays on for Metal too.
    session->enc_flash = true;
    session->dec_flash = true;
    // Runs last so that environment settings win over the defaults just assigned.
    flash::apply_env_overrides(session->enc_flash, session->dec_flash);
    *out = session.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::moonshine_streaming
