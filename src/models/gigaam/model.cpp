/*
 * Loads a GigaAM model and manages the lifetime of its model and session objects. Loading goes
 * from header to hyper-parameters to weight tensors, and then derives the host copies, the RNN-T
 * matrices and the front-end tables from those tensors. Each stage reads what the previous ones
 * stored in the model, so the order is fixed.
 */
#include "models/gigaam/model.h"

#include <memory>

#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace orvel::gigaam {

namespace {

constexpr const char* kTag = "gigaam";

} // namespace

GigaamModel::GigaamModel() { arch = &orvel::gigaam::arch; }

GigaamModel::~GigaamModel() {
    // The weights go before the backends. The primary backend was taken from that plan, so its
    // pointer is cleared once the plan is released.
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
}

GigaamSession::~GigaamSession() {
    rnnt_steps.release();
    sched_backends.release();
    free_compute_ctx();
}

void GigaamSession::free_compute_ctx() {
    // Clearing the pointer makes a second call do nothing, so the destructor can follow an earlier
    // explicit call.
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
    // Owned here until the end, so every early return destroys the half-built model and leaves
    // *out null.
    auto model = std::make_unique<GigaamModel>();
    orvel_status st =
        load_common::read_model_header(loader, kDefaultVariant, apply_family_invariants, *model, model->tok);
    if (st == ORVEL_STATUS_OK) st = read_gigaam_hparams(loader.gguf, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    // 25 seconds, which is 400000 samples at 16000 Hz.
    model->caps.max_audio_ms = 25000;

    // Tensor shapes come from the hyper-parameters, so these must be read and checked before this
    // runs.
    const auto build = [&](ggml_context* ctx) { return build_gigaam_weights(ctx, model->hparams, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    load_common::adopt_primary_backend(*model, model->backends);
    model->weights.host_products = model->backends.backends.size() == 1;

    // Reads tensor data back, so it has to follow load_weights; the RNN-T matrices below are built
    // from this copy.
    st = build_host_decoder_weights(model->weights, model->hparams, model->host);
    if (st != ORVEL_STATUS_OK) return st;
    const GigaamHParams& hp = model->hparams;
    // A head that cannot be copied here is copied by each decode instead,
    // which reports why it cannot.
    if (!hp.head_is_ctc && !build_rnnt_weights(model->rnnt, model->host, hp.d_model, hp.pred_hidden, hp.joint_hidden,
                                               hp.joint_num_classes))
        log_msg(ORVEL_LOG_LEVEL_WARN, "gigaam: RNN-T head not copied for its step graphs at load");
    model->frontend.init(model->hparams, model->weights);

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    return load_common::new_session<GigaamSession>(model, orvel::gigaam::arch, params, out);
}

} // namespace orvel::gigaam
