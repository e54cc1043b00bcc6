#include "models/medasr/model.h"

#include <memory>
#include <stdexcept>

#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace orvel::medasr {

namespace {

constexpr const char* kTag = "medasr";

struct GgufHandle {
    gguf_context* g = nullptr;
    ~GgufHandle() { close(); }
    void close() {
        if (g != nullptr) gguf_free(g);
        g = nullptr;
    }
};

std::vector<float> read_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

} // namespace

MedAsrModel::MedAsrModel() { arch = &orvel::medasr::arch; }

MedAsrModel::~MedAsrModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    if (weight_buf != nullptr) ggml_backend_buffer_free(weight_buf);
    weight_buf = nullptr;
    backends.release();
    primary_backend = nullptr;
    frontend.reset();
}

MedAsrSession::~MedAsrSession() {
    sched_backends.release();
    free_compute_ctx();
}

void MedAsrSession::free_compute_ctx() {
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = false;
    model.caps.translate = false;
    model.caps.streaming = false;
    model.caps.max_timestamp_kind = 4; // token
    model.features |= 1ull << 3;
}

MelConfig make_mel_config(const MedAsrHParams& hp, const std::vector<float>& window,
                          const std::vector<float>& filterbank_bin_major) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_floor = hp.log_clamp_min;
    c.window_override = window;
    // The file stores bins x bands (band fastest); the front-end wants one
    // row per band.
    const size_t M = hp.num_mels > 0 ? static_cast<size_t>(hp.num_mels) : 0;
    const size_t bins = hp.n_fft > 0 ? static_cast<size_t>(hp.n_fft / 2 + 1) : 0;
    if (M > 0 && bins > 0 && filterbank_bin_major.size() == M * bins) {
        c.filterbank_override.resize(M * bins);
        for (size_t b = 0; b < bins; ++b)
            for (size_t m = 0; m < M; ++m) c.filterbank_override[m * bins + b] = filterbank_bin_major[b * M + m];
    }
    return c;
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<MedAsrModel>();
    model->variant = loader.variant.empty() ? std::string(kDefaultVariant) : loader.variant;
    model->backend_name.clear();

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st == ORVEL_STATUS_OK) st = read_medasr_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    const MedAsrHParams& hp = model->hparams;
    model->caps.max_audio_ms = medasr_max_audio_ms(hp);

    GgufHandle file;
    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = &model->weight_ctx;
    file.g = gguf_init_from_file(loader.path.c_str(), gp);
    if (file.g == nullptr || model->weight_ctx == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    st = build_medasr_weights(model->weight_ctx, hp, model->weights);
    if (st != ORVEL_STATUS_OK) return st;

    st = load_common::init_backends(params != nullptr ? params->backend : 0, params != nullptr ? params->gpu_device : 0,
                                    kTag, model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);

    model->weight_buf = ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->backends.primary);
    if (model->weight_buf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr: ggml_backend_alloc_ctx_tensors failed");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_buffer_set_usage(model->weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    st = load_common::stream_tensor_data(loader.path.c_str(), file.g, model->weight_ctx, kTag);
    if (st != ORVEL_STATUS_OK) return st;

    // Folded on the plan's CPU backend, its last.
    ggml_backend_t cpu = model->backends.backends.empty() ? nullptr : model->backends.backends.back();
    st = fuse_batch_norm(hp, model->weights, cpu, model->bn);
    file.close();
    if (st != ORVEL_STATUS_OK) return st;

    const MelConfig mel = make_mel_config(hp, read_f32(model->weights.window), read_f32(model->weights.mel_filterbank));
    st = MelFrontend::validate(mel, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    try {
        model->frontend = std::make_unique<MelFrontend>(mel);
    } catch (const std::bad_alloc&) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr: out of memory building the mel front-end");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    } catch (const std::invalid_argument& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr: %s", e.what());
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &orvel::medasr::arch) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<MedAsrSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    *out = session.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::medasr
