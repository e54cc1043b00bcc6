#include "models/sensevoice/model.h"

#include <memory>

#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "gguf.h"

namespace orvel::sensevoice {

namespace {

constexpr const char* kTag = "sensevoice";

std::vector<float> read_vector(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

} // namespace

SenseVoiceModel::SenseVoiceModel() { arch = &orvel::sensevoice::arch; }

SenseVoiceModel::~SenseVoiceModel() {
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
    frontend.reset();
}

SenseVoiceSession::~SenseVoiceSession() {
    sched_backends.release();
    free_compute_ctx();
}

void SenseVoiceSession::free_compute_ctx() {
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.max_timestamp_kind = 0;
    model.features |= (1ull << 3) | (1ull << 5);
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<SenseVoiceModel>();
    model->variant = loader.variant.empty() ? std::string(k_default_variant) : loader.variant;
    model->backend_name.clear();

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st == ORVEL_STATUS_OK) st = read_sensevoice_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    SenseVoiceHParams& hp = model->hparams;
    hp.vocab_size = static_cast<int32_t>(model->tok.n_tokens());
    model->caps.max_audio_ms = k_max_audio_ms;

    // The front-end constructor throws for what validate refuses; checking
    // first keeps a bad file a load error instead of a half-built model.
    KaldiFbankParams fb;
    fb.n_mels = hp.num_mels;
    fb.sample_rate = hp.sample_rate;
    fb.frame_length = hp.win_length;
    fb.frame_shift = hp.hop_length;
    fb.lfr_m = hp.lfr_m;
    fb.lfr_n = hp.lfr_n;
    fb.feat_dim = hp.d_input;
    fb.upscale_samples = hp.upscale_samples;
    fb.apply_cmvn = true;
    fb.cmvn_shift.assign(static_cast<size_t>(hp.d_input), 0.0f);
    fb.cmvn_scale.assign(static_cast<size_t>(hp.d_input), 1.0f);
    st = KaldiFbankFrontend::validate(fb, kTag);
    if (st != ORVEL_STATUS_OK) return st;

    const auto build = [&](ggml_context* ctx) { return build_sensevoice_weights(ctx, hp, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);

    fb.cmvn_shift = read_vector(model->weights.cmvn_shift);
    fb.cmvn_scale = read_vector(model->weights.cmvn_scale);
    model->frontend = std::make_unique<KaldiFbankFrontend>(std::move(fb));

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &orvel::sensevoice::arch)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<SenseVoiceSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    *out = session.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::sensevoice
