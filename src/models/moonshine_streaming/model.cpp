#include "models/moonshine_streaming/model.h"

#include <memory>

#include "core/env.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace orvel::moonshine_streaming {

namespace {

constexpr const char* kTag = "moonshine_streaming";

} // namespace

MoonshineStreamingModel::MoonshineStreamingModel() { arch = &orvel::moonshine_streaming::arch; }

MoonshineStreamingModel::~MoonshineStreamingModel() {
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
}

MoonshineStreamingSession::~MoonshineStreamingSession() {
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

int32_t kv_type_for(int32_t precision) { return precision == ORVEL_PRECISION_F16 ? 1 : 0; }

bool ensure_compute_ctx(MoonshineStreamingSession& s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    ggml_init_params ip{};
    ip.mem_size = bytes;
    ip.no_alloc = true;
    s.compute_ctx = ggml_init(ip);
    return s.compute_ctx != nullptr;
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.max_timestamp_kind = 0;
    model.features |= 1ull << 3;
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<MoonshineStreamingModel>();
    model->variant = loader.variant.empty() ? std::string("moonshine-streaming") : loader.variant;

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st == ORVEL_STATUS_OK) st = read_moonshine_streaming_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    // The runs never translate: a file claiming otherwise would have a
    // translation request transcribed and reported as done.
    model->caps.translate = false;
    model->caps.max_audio_ms = moonshine_streaming_max_audio_ms(model->hparams);

    const auto build = [&](ggml_context* ctx) {
        return build_moonshine_streaming_weights(ctx, model->hparams, model->weights);
    };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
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
    flash::apply_env_overrides(session->enc_flash, session->dec_flash);
    *out = session.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::moonshine_streaming
