/*
 * Loads a Parakeet model, creates sessions on it and frees what both own. Loading runs from
 * metadata to front-end to weights, so bad metadata is refused before tensors are read. The
 * weights are then adapted, and the host decoder's copy is built last. The model owns its weight
 * contexts, buffers and backends, while a session owns its compute graph, streaming caches and
 * position projections.
 */
#include "models/parakeet/model.h"

#include <memory>

#include "core/family_setup.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace orvel::parakeet {

namespace {

constexpr const char* kTag = "parakeet";

} // namespace

ParakeetModel::ParakeetModel() { arch = &orvel::parakeet::arch; }

// Buffers are freed before the backends they were allocated on are released. primary_backend is a
// borrowed pointer into that set, so it is cleared and not freed.
ParakeetModel::~ParakeetModel() {
    load_common::free_ctx_and_buffer(fused_bn_ctx, fused_bn_buf);
    load_common::free_ctx_and_buffer(promoted_ctx, promoted_buf);
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
    host.joint.release();
    host.predictor.release();
    frontend.reset();
}

// The scheduler goes first, then the graph, then the caches. Both cache and projection tensors
// live in their contexts, so the vectors hold dangling pointers once those are freed and are
// emptied.
ParakeetSession::~ParakeetSession() {
    sched_backends.release();
    free_compute_ctx();
    if (cache_buf != nullptr) ggml_backend_buffer_free(cache_buf);
    cache_buf = nullptr;
    if (cache_ctx != nullptr) ggml_free(cache_ctx);
    cache_ctx = nullptr;
    if (pos_proj_buf != nullptr) ggml_backend_buffer_free(pos_proj_buf);
    pos_proj_buf = nullptr;
    if (pos_proj_ctx != nullptr) ggml_free(pos_proj_ctx);
    pos_proj_ctx = nullptr;
    pos_proj.clear();
    pos_proj_len = -1;
    cache_last_channel.clear();
    cache_last_time.clear();
    cache_last_k.clear();
    cache_last_v.clear();
    caches_allocated = false;
}

// Can be called with no context present; the null test covers that.
void ParakeetSession::free_compute_ctx() {
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
    enc_out = nullptr;
    // The count is now at least 1 and buf_graph_gen becomes 0, so they can't match until a new
    // graph records the current count.
    ++compute_gen;
    buf_graph = EncoderBuild{};
    buf_graph_gen = 0;
}

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.max_timestamp_kind = 4; // token
    model.features |= 1ull << 3;
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    // The output is nulled before work starts, so a failed load never leaves a stale pointer with
    // the caller.
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    // Held by unique_ptr so that an early return runs the destructor on whatever has been loaded
    // by then.
    auto model = std::make_unique<ParakeetModel>();
    model->variant = loader.variant.empty() ? std::string(kDefaultVariant) : loader.variant;
    model->backend_name.clear();

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    // A failed step skips the remaining ones, and its status is returned once below.
    // read_capability_kv must precede the streaming decision, which uses the file's flag as its
    // fallback.
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st == ORVEL_STATUS_OK) st = read_parakeet_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    const ParakeetHParams& hp = model->hparams;

    model->caps.streaming = streaming_capability(hp, model->caps.streaming);

    const MelConfig mel = make_mel_config(hp);
    // The configuration is validated before the constructor sees it.
    st = MelFrontend::validate(mel, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    model->frontend = std::make_unique<MelFrontend>(mel);

    // The loader calls this back to declare the tensors. Capturing by reference works because the
    // call ends before this function does.
    const auto build = [&](ggml_context* ctx) { return build_parakeet_weights(ctx, model->hparams, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, kTag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);
    // Set only when the plan holds exactly one backend.
    model->weights.host_products = model->backends.backends.size() == 1;

    // Layer-norm models have no batch norm to fold, so this step is skipped for them.
    if (hp.conv_norm_type == CONV_NORM_BATCH) {
        st = fuse_batch_norm(*model);
        if (st != ORVEL_STATUS_OK) return st;
    }
    st = promote_conv_pw_to_f32_on_cpu(*model);
    if (st != ORVEL_STATUS_OK) return st;
    st = build_host_decoder_weights(*model, model->host);
    if (st != ORVEL_STATUS_OK) return st;
    weights::name_unnamed(model->host.predictor.ctx, "host.pred");
    weights::name_unnamed(model->host.joint.ctx, "host.joint");

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    return load_common::new_session<ParakeetSession>(model, orvel::parakeet::arch, params, out);
}

} // namespace orvel::parakeet
