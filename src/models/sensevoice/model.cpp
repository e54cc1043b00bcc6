/*
 * Turns a model file into a ready model and manages the lifetime of its weights, backends and
 * front end. load works as a chain: header and tokenizer, hyper-parameters, a check of the
 * front-end settings, weights, and last the front end itself, which needs CMVN vectors stored
 * among the weights. A failing step returns its status and leaves the caller's output null.
 * Sessions are created separately and hold their own compute context and backends.
 */
#include "models/sensevoice/model.h"

#include <memory>

#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "gguf.h"
#include "layers/host_ops.h"

namespace orvel::sensevoice {

namespace {

constexpr const char* kTag = "sensevoice";

} // namespace

SenseVoiceModel::SenseVoiceModel() { arch = &orvel::sensevoice::arch; }

SenseVoiceModel::~SenseVoiceModel() {
    // The weight buffer was allocated on one of the backends, so it has to be freed before they
    // are released.
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
    frontend.reset();
}

SenseVoiceSession::~SenseVoiceSession() {
    // The scheduler goes first, while the context that holds the graph's tensors still exists.
    sched_backends.release();
    free_compute_ctx();
}

// Tensor pointers taken from the context die here. Clearing the member makes a second call do
// nothing, so runs and the destructor can both call it.
void SenseVoiceSession::free_compute_ctx() {
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.max_timestamp_kind = 0;
    // The bits are or-ed in, so feature flags set earlier survive, unlike the capability fields
    // above, which are overwritten.
    model.features |= (1ull << 3) | (1ull << 5);
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    // Until the release at the end, each early return destroys the partly loaded model through its
    // destructor.
    auto model = std::make_unique<SenseVoiceModel>();
    orvel_status st =
        load_common::read_model_header(loader, k_default_variant, apply_family_invariants, *model, model->tok);
    if (st == ORVEL_STATUS_OK) st = read_sensevoice_hparams(loader.gguf, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    SenseVoiceHParams& hp = model->hparams;
    // Set before the weights are built, because the build callback sees hp by reference; the runs
    // later use it as the row width of the log-probabilities.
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
    // The real vectors are not loaded yet, so a shift of zero and a scale of one with the right
    // length let the other settings be checked first.
    fb.cmvn_shift.assign(static_cast<size_t>(hp.d_input), 0.0f);
    fb.cmvn_scale.assign(static_cast<size_t>(hp.d_input), 1.0f);
    st = KaldiFbankFrontend::validate(fb, kTag);
    if (st != ORVEL_STATUS_OK) return st;

    const auto build = [&](ggml_context* ctx) { return build_sensevoice_weights(ctx, hp, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    load_common::adopt_primary_backend(*model, model->backends);
    // The SAN-M stack's host operators, where ggml's CPU backend runs alone.
    model->weights.host = model->backends.backends.size() == 1 &&
                          host_ops::runs_on_host(ggml_backend_name(model->backends.primary));

    // The vectors are copied out of backend memory into host floats, because the front end
    // computes on the host.
    fb.cmvn_shift = load_common::read_backend_f32(model->weights.cmvn_shift);
    fb.cmvn_scale = load_common::read_backend_f32(model->weights.cmvn_scale);
    model->frontend = std::make_unique<KaldiFbankFrontend>(std::move(fb));

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    return load_common::new_session<SenseVoiceSession>(model, orvel::sensevoice::arch, params, out);
}

} // namespace orvel::sensevoice
