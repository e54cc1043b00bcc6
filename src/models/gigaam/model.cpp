#include "models/gigaam/model.h"

#include <memory>

#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace orvel::gigaam {

namespace {

constexpr const char* kTag = "gigaam";

// The second parse of the file, released on every path out of load.
struct GgufHandle {
    gguf_context* g = nullptr;
    ~GgufHandle() {
        if (g != nullptr) gguf_free(g);
    }
};

} // namespace

GigaamModel::GigaamModel() { arch = &orvel::gigaam::arch; }

GigaamModel::~GigaamModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    if (weight_buf != nullptr) ggml_backend_buffer_free(weight_buf);
    weight_buf = nullptr;
    backends.release();
    primary_backend = nullptr;
}

GigaamSession::~GigaamSession() {
    sched_backends.release();
    free_compute_ctx();
}

void GigaamSession::free_compute_ctx() {
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.max_timestamp_kind = 4; // token
    model.features |= 1ull << 3;
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<GigaamModel>();
    model->variant = loader.variant.empty() ? std::string(kDefaultVariant) : loader.variant;
    model->backend_name.clear();

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st == ORVEL_STATUS_OK) st = read_gigaam_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    model->caps.max_audio_ms = 25000;

    GgufHandle file;
    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = &model->weight_ctx;
    file.g = gguf_init_from_file(loader.path.c_str(), gp);
    if (file.g == nullptr || model->weight_ctx == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    st = build_gigaam_weights(model->weight_ctx, model->hparams, model->weights);
    if (st != ORVEL_STATUS_OK) return st;

    st = load_common::init_backends(params != nullptr ? params->backend : 0, params != nullptr ? params->gpu_device : 0,
                                    kTag, model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);

    model->weight_buf = ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->backends.primary);
    if (model->weight_buf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam: ggml_backend_alloc_ctx_tensors failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_buffer_set_usage(model->weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    st = load_common::stream_tensor_data(loader.path.c_str(), file.g, model->weight_ctx, kTag);
    gguf_free(file.g);
    file.g = nullptr;
    if (st != ORVEL_STATUS_OK) return st;

    st = build_host_decoder_weights(model->weights, model->hparams, model->host);
    if (st != ORVEL_STATUS_OK) return st;
    model->frontend.init(model->hparams, model->weights);

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &orvel::gigaam::arch) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<GigaamSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    *out = session.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::gigaam
