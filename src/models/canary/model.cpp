/*
 * Builds a model from a loaded file, opens sessions on it, and manages the decoder's key/value
 * cache. load() reads the metadata first, then the front-end, then the weights, and hands the
 * model out only when each stage has succeeded. load_frontend() and load_tensors() take the base
 * class, so a caller with another hyper-parameter record can use them. init_context() checks the
 * arch pointer that the CanaryModel constructor sets, then fills a session through init_session().
 * Both cache initialisers meet in kv_cache_init_tagged(), which allocates through make_cache().
 * Teardown frees buffers before it releases backends.
 */
#include "models/canary/model.h"

#include <memory>

#include "core/env.h"
#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace orvel::canary {

namespace {

constexpr const char* kTag = "canary";

// n_layers x d x n_batch x n_ctx elements, or -1 when the product leaves the
// range a ggml tensor (and its byte size) can describe.
int64_t cache_elements(int32_t n_layers, int32_t d, int32_t n_batch, int32_t n) {
    // Zero and negative factors are refused here, so the division below never divides by zero;
    // make_cache() reads -1 as an invalid size.
    if (n_layers < 1 || d < 1 || n_batch < 1 || n < 1) return -1;
    // An eighth of the int64 range leaves room for elements of up to 8 bytes, wider than F32 or
    // F16. Testing against limit / f before multiplying keeps e itself from overflowing: 24
    // layers, d 1024, batch 1 and context 1024 give 25165824.
    const int64_t limit = INT64_MAX / 8;
    int64_t e = n_layers;
    for (int64_t f : {static_cast<int64_t>(d), static_cast<int64_t>(n_batch), static_cast<int64_t>(n)}) {
        if (e > limit / f) return -1;
        e *= f;
    }
    return e;
}

// Reads the optional filterbank and window of the file into the front-end
// configuration; the counts are computed only from a configuration already
// known to be sane.
orvel_status read_frontend_overrides(const orvel::Loader& loader, MelConfig& cfg, const char* tag) {
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, so n_fft 512 with 128 mels expects 128 *
    // 257 = 32896 filterbank values.
    const size_t n_bins = static_cast<size_t>(cfg.n_fft) / 2 + 1;
    const size_t fb_count = static_cast<size_t>(cfg.n_mels) * n_bins;
    uint32_t r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                                      fb_count, tag, cfg.filterbank_override);
    if (r != 0 && r != 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                             static_cast<size_t>(cfg.win_length), tag, cfg.window_override);
    if (r != 0 && r != 1) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    return ORVEL_STATUS_OK;
}

} // namespace

// init_context() compares this pointer before it casts, so a model without it would be refused.
CanaryModel::CanaryModel() { arch = &orvel::canary::arch; }

EncDecModel::~EncDecModel() {
    // The buffers go first, while the backends still exist. primary_backend only borrows an object
    // of the plan, so it is cleared after release(), not freed.
    load_common::free_ctx_and_buffer(fused_bn_ctx, fused_bn_buf);
    load_common::free_ctx_and_buffer(promoted_ctx, promoted_buf);
    load_common::free_ctx_and_buffer(weight_ctx, weight_buf);
    backends.release();
    primary_backend = nullptr;
    frontend.reset();
}

void CanaryKvCache::free() {
    // At session teardown this runs twice, from ~EncDecSession and again from ~CanaryKvCache, so
    // it has to leave nothing behind for the second call to release.
    load_common::free_ctx_and_buffer(ctx, buf);
    self_k = self_v = cross_k = cross_v = nullptr;
    filled = filled_copy = 0;
    n_batch = 1;
    cross_ready = false;
}

namespace {

// Sizes and allocates the four tensors. The sizes are judged before cache.free(), so an invalid
// request leaves the old cache as it was, while a later failure leaves it empty. `verbose` governs
// only the ggml_init and buffer messages; a bad size is logged either way.
bool make_cache(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                int32_t n_layers, int32_t n_batch, ggml_type type, bool verbose, const char* tag) {
    const char* who = n_batch > 1 ? "kv_cache(batched)" : "kv_cache";
    const int64_t n_self = cache_elements(n_layers, d_model, n_batch, n_ctx);
    const int64_t n_cross = cache_elements(n_layers, d_model, n_batch, T_enc);
    if (backend == nullptr || n_self < 0 || n_cross < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s %s: invalid size (n_ctx=%d, T_enc=%d, d_model=%d, n_layers=%d, n_batch=%d)", tag, who, n_ctx,
                T_enc, d_model, n_layers, n_batch);
        return false;
    }
    cache.free();
    ggml_init_params ip{};
    // The context holds only the four tensor descriptors; with no_alloc their data goes into the
    // backend buffer allocated below.
    ip.mem_size = 4 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    cache.ctx = ggml_init(ip);
    if (cache.ctx == nullptr) {
        if (verbose) log_msg(ORVEL_LOG_LEVEL_ERROR, "%s kv_cache: ggml_init failed", tag);
        return false;
    }
    cache.self_k = ggml_new_tensor_1d(cache.ctx, type, n_self);
    cache.self_v = ggml_new_tensor_1d(cache.ctx, type, n_self);
    cache.cross_k = ggml_new_tensor_1d(cache.ctx, type, n_cross);
    cache.cross_v = ggml_new_tensor_1d(cache.ctx, type, n_cross);
    ggml_set_name(cache.self_k, "kv_self_k");
    ggml_set_name(cache.self_v, "kv_self_v");
    ggml_set_name(cache.cross_k, "kv_cross_k");
    ggml_set_name(cache.cross_v, "kv_cross_v");
    cache.buf = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (cache.buf == nullptr) {
        if (verbose) log_msg(ORVEL_LOG_LEVEL_ERROR, "%s kv_cache: buffer alloc failed", tag);
        cache.free();
        return false;
    }
    ggml_backend_buffer_clear(cache.buf, 0);
    cache.filled = cache.filled_copy = 0;
    cache.T_enc = T_enc;
    cache.n_ctx = n_ctx;
    cache.n_batch = n_batch;
    cache.cross_ready = false;
    return true;
}

} // namespace

bool kv_cache_init_tagged(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                          int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type, const char* tag,
                          const char* type_note) {
    const bool typed = type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
    // The type is refused before make_cache() runs, so the cache keeps its contents on this error.
    // A batch count of 1 or less takes the second path, which passes 1 on.
    if (n_batch > 1) {
        if (!typed) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s kv_cache(batched): unsupported kv_type", tag);
            return false;
        }
        return make_cache(cache, backend, n_ctx, T_enc, d_model, n_layers, n_batch, type, false, tag);
    }
    if (!typed) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s kv_cache: unsupported kv_type=%d%s", tag, static_cast<int>(type),
                type_note);
        return false;
    }
    if (!make_cache(cache, backend, n_ctx, T_enc, d_model, n_layers, 1, type, true, tag)) return false;
    // Worked size: F16, 24 layers, d 1024, 1024 positions and 375 frames take 48 MB for each self
    // tensor and 17.6 MB for each cross tensor, logged as 131.2 MB.
    const double mb = static_cast<double>(ggml_nbytes(cache.self_k) + ggml_nbytes(cache.self_v) +
                                          ggml_nbytes(cache.cross_k) + ggml_nbytes(cache.cross_v)) /
                      (1024.0 * 1024.0);
    log_msg(ORVEL_LOG_LEVEL_INFO,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", tag, mb,
            ggml_type_name(type), n_ctx, n_layers, T_enc, n_layers);
    return true;
}

bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
    return kv_cache_init_tagged(cache, backend, n_ctx, T_enc, d_model, n_layers, 1, type, kTag, "");
}

bool kv_cache_init_batched(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type) {
    return kv_cache_init_tagged(cache, backend, n_ctx, T_enc, d_model, n_layers, n_batch, type, kTag, "");
}

EncDecSession::~EncDecSession() {
    // The cache's buffer was allocated on a backend of sched_backends, so it has to go first; left
    // to its own destructor it would outlive them.
    kv.free();
    sched_backends.release();
    free_compute_ctx();
}

void EncDecSession::free_compute_ctx() {
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
    enc_out = nullptr;
}

ggml_type kv_type_for(int32_t precision) { return precision == ORVEL_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = true;
    model.caps.max_timestamp_kind = 0;
    model.features |= 1ull << 3;
    model.features |= 1ull << ORVEL_FEATURE_PNC;
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    // Held by unique_ptr until the end, so an early return destroys the partly built model and
    // leaves *out null.
    auto model = std::make_unique<CanaryModel>();
    model->variant = loader.variant.empty() ? std::string(kDefaultVariant) : loader.variant;
    model->backend_name.clear();

    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st == ORVEL_STATUS_OK) st = read_canary_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    CanaryHParams& hp = model->hparams;

    model->caps.max_audio_ms = canary_max_audio_ms(hp);
    if (hp.max_position > 0) {
        model->limits.ctx_limited = true;
        model->limits.fixed_max_audio = true;
        model->limits.max_ctx = hp.max_position;
        model->limits.prompt_reserve = 0;
        model->limits.gen_reserve = 512;
        // One key and one value of dec_d_model in each layer: d 1024 and 24 layers make 2 * 1024 *
        // 24 = 49152 elements per position.
        model->limits.kv_elems_per_pos = 2 * static_cast<int64_t>(hp.dec_d_model) * hp.dec_n_layers;
    }

    const size_t n_tok = model->tok.n_tokens();
    // An empty tokenizer is let through; otherwise its size has to match the decoder's, since the
    // ids the decoder predicts are turned into text with it.
    if (n_tok != 0 && n_tok != static_cast<size_t>(hp.vocab_size)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                static_cast<int>(n_tok), hp.vocab_size);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    hp.bos = model->tok.bos_id;
    hp.eos = model->tok.eos_id;
    // The tokenizer's own eos wins; the endoftext id is used only in its absence.
    if (hp.eos < 0) hp.eos = hp.endoftext;
    if (hp.eos < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary: GGUF tokenizer has no eos_token_id and no "
                                       "stt.canary.special.endoftext_id \xe2\x80\x94 regenerate GGUF");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The eos is compared with device argmax ids and fed back as a token.
    st = check_kv_range(kTag, "eos id", hp.eos, 0, hp.vocab_size - 1);
    if (st != ORVEL_STATUS_OK) return st;

    st = load_frontend(loader, hp, kTag, *model);
    if (st != ORVEL_STATUS_OK) return st;
    st = load_tensors(loader, params, kTag,
                      [&](ggml_context* ctx) { return build_canary_weights(ctx, hp, model->weights); }, *model);
    if (st != ORVEL_STATUS_OK) return st;

    // Both passes take the model after load_tensors() has set its weights and backends, so they
    // cannot move above it.
    st = fuse_batch_norm(*model);
    if (st != ORVEL_STATUS_OK) return st;
    st = promote_conv_pw_to_f32_on_cpu(*model);
    if (st != ORVEL_STATUS_OK) return st;

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status load_frontend(const orvel::Loader& loader, const EncDecHParams& hp, const char* tag, EncDecModel& model) {
    MelConfig mel = make_mel_config(hp);
    {
        // The numbers that size the override tables are checked before any
        // count is computed from them; the band is judged with the tables.
        MelConfig geometry = mel;
        // A fixed band of 0 to 1 stands in for the file's, so this pass judges only the sizes; mel
        // keeps its own band for the second check.
        geometry.f_min = 0.0f;
        geometry.f_max = 1.0f;
        const orvel_status st = MelFrontend::validate(geometry, tag);
        if (st != ORVEL_STATUS_OK) return st;
    }
    orvel_status st = read_frontend_overrides(loader, mel, tag);
    if (st != ORVEL_STATUS_OK) return st;
    st = MelFrontend::validate(mel, tag);
    if (st != ORVEL_STATUS_OK) return st;
    model.frontend = std::make_unique<MelFrontend>(mel);
    return ORVEL_STATUS_OK;
}

orvel_status load_tensors(const orvel::Loader& loader, const orvel_model_load_params* params, const char* tag,
                          const std::function<orvel_status(ggml_context*)>& build, EncDecModel& model) {
    const orvel_status st =
        load_common::load_weights(loader.path.c_str(), params, tag, build, &model.weight_ctx, &model.weight_buf,
                                  model.backends);
    if (st != ORVEL_STATUS_OK) return st;
    model.primary_backend = model.backends.primary;
    model.backend_name = ggml_backend_name(model.backends.primary);
    model.weights.host_products = model.backends.backends.size() == 1;
    return ORVEL_STATUS_OK;
}

void init_session(EncDecSession& session, orvel_model* model, const EncDecModel& m,
                  const orvel_session_params* params) {
    session.model = model;
    session.kv.n_batch = 1;
    if (params != nullptr) {
        session.n_threads = params->n_threads;
        session.precision = params->precision;
        // A caller compiled against a shorter struct has no n_ctx; 0 makes decoder_context() use
        // the full position table.
        session.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    // Encoder flash attention starts off on Metal and on elsewhere; the environment overrides come
    // last, so they win.
    session.enc_flash = family_backend_kind(m.backends) != BackendKind::Metal;
    session.dec_flash = true;
    flash::apply_env_overrides(session.enc_flash, session.dec_flash);
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    // The arch check stands in for a type check: it is what makes the static_cast below valid.
    if (model == nullptr || out == nullptr || model->arch != &orvel::canary::arch)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<CanarySession>();
    init_session(*session, model, *static_cast<CanaryModel*>(model), params);
    *out = session.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::canary
