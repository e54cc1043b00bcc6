/*
 * Turns an opened file into a ready MedASR model and creates sessions for it. Loading goes in a
 * fixed order: header, hyper-parameters, weight tensors checked against them, batch norms folded
 * from those tensors, and last the mel front-end, built from the window and filterbank read back
 * out of the loaded weights. Each step needs what an earlier one filled in. The model stays in a
 * unique_ptr until the last step succeeds, so an early return destroys whatever was already made.
 */
#include "models/medasr/model.h"

#include <memory>
#include <stdexcept>

#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace orvel::medasr {

namespace {

constexpr const char* kTag = "medasr";

} // namespace

MedAsrModel::MedAsrModel() { arch = &orvel::medasr::arch; }

MedAsrModel::~MedAsrModel() {
    // The weight buffer is memory of one of these backends, so it is freed while they still exist.
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
    frontend.reset();
}

MedAsrSession::~MedAsrSession() {
    sched_backends.release();
    free_compute_ctx();
}

// Also called at the start of every encoder pass. The pointer is cleared so that the destructor
// does not free the same context again.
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
    // A real transform of n_fft points has n_fft / 2 + 1 distinct bins: 512 points give 257.
    const size_t bins = hp.n_fft > 0 ? static_cast<size_t>(hp.n_fft / 2 + 1) : 0;
    // A filterbank of another size leaves the override empty. With 128 bands and 257 bins, band 2
    // of bin 3 moves from 3 * 128 + 2 = 386 to 2 * 257 + 3 = 517.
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
    orvel_status st =
        load_common::read_model_header(loader, kDefaultVariant, apply_family_invariants, *model, model->tok);
    if (st == ORVEL_STATUS_OK) st = read_medasr_hparams(loader.gguf, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    const MedAsrHParams& hp = model->hparams;
    // Set here and not in apply_family_invariants, because it depends on the hop, sample rate and
    // position range just read.
    model->caps.max_audio_ms = medasr_max_audio_ms(hp);

    const auto build = [&](ggml_context* ctx) { return build_medasr_weights(ctx, hp, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    load_common::adopt_primary_backend(*model, model->backends);
    model->weights.host_products = model->backends.backends.size() == 1;

    // Folded on the plan's CPU backend, its last.
    ggml_backend_t cpu = model->backends.backends.empty() ? nullptr : model->backends.backends.back();
    // Must follow load_weights, since the fold reads the raw tensors' data.
    st = fuse_batch_norm(hp, model->weights, cpu, model->bn);
    if (st != ORVEL_STATUS_OK) return st;

    const MelConfig mel = make_mel_config(hp, load_common::read_backend_f32(model->weights.window),
                                          load_common::read_backend_f32(model->weights.mel_filterbank));
    st = MelFrontend::validate(mel, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    // The constructor can still throw after validate has passed; both exceptions handled here
    // become a status.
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
    return load_common::new_session<MedAsrSession>(model, orvel::medasr::arch, params, out);
}

} // namespace orvel::medasr
