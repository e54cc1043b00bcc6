/*
 * Turns an opened GGUF file into a CohereModel and opens sessions on it. load reads metadata,
 * tokenizer and hyper-parameters first, then the front-end and tensors, and finally adapts the
 * loaded weights, with each stage relying on the ones before it. The model is handed to the caller
 * only when every stage has succeeded. The cache functions wrap Canary's allocator with this
 * family's log tag and type note.
 */
#include "models/cohere/model.h"

#include <memory>
#include <string>

#include "core/kv.h"
#include "core/loader.h"
#include "core/log.h"

namespace orvel::cohere {

namespace {

constexpr const char* kTag = "cohere";
constexpr const char* kTypeNote = " (only F16/F32)";

} // namespace

// init_context compares this pointer before casting to CohereModel, so it must be set on every
// instance.
CohereModel::CohereModel() { arch = &orvel::cohere::arch; }

// The single-utterance cache is the batched one with a batch size of 1.
bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
    return canary::kv_cache_init_tagged(cache, backend, n_ctx, T_enc, d_model, n_layers, 1, type, kTag, kTypeNote);
}

bool kv_cache_init_batched(CohereKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type) {
    return canary::kv_cache_init_tagged(cache, backend, n_ctx, T_enc, d_model, n_layers, n_batch, type, kTag,
                                        kTypeNote);
}

// Runs before the metadata is read, so these are starting values that read_capability_kv receives
// in caps. The feature bit is or-ed in, which keeps bits already set.
void apply_family_invariants(orvel_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.max_timestamp_kind = 0;
    model.features |= 1ull << 3;
}

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    // The unique_ptr owns the model until release() at the end, so each early return frees it and
    // leaves *out null.
    auto model = std::make_unique<CohereModel>();
    model->variant = loader.variant.empty() ? std::string(kDefaultVariant) : loader.variant;
    model->backend_name.clear();

    cohere::apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st == ORVEL_STATUS_OK) st = read_cohere_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    CohereHParams& hp = model->hparams;

    model->caps.max_audio_ms = cohere_max_audio_ms(hp);
    if (hp.max_position > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
        model->limits.ctx_limited = true;
        model->limits.fixed_max_audio = true;
        model->limits.max_ctx = hp.max_position;
        model->limits.prompt_reserve = 10;
        model->limits.gen_reserve = 512;
        // Audio time covered by one encoder frame: factor 8, hop 160 and 16000 Hz give 8 * 160 *
        // 1000 / 16000 = 80 ms. The cast comes first so that the product is computed in double and
        // cannot overflow an int.
        model->limits.ms_per_token = static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 /
                                     static_cast<double>(hp.sample_rate);
        // The 2 counts a key and a value for each layer: width 1024 with 8 layers takes 16384
        // elements per position.
        model->limits.kv_elems_per_pos = 2 * static_cast<int64_t>(hp.dec_d_model) * hp.dec_n_layers;
    }

    // The tokenizer, not a metadata key, supplies these three. They must be in hp before
    // load_tensors, whose callback passes hp to build_cohere_weights.
    hp.vocab_size = static_cast<int32_t>(model->tok.n_tokens());
    hp.bos = model->tok.bos_id;
    hp.eos = model->tok.eos_id;
    if (hp.eos < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    st = canary::load_frontend(loader, hp, kTag, *model);
    if (st != ORVEL_STATUS_OK) return st;
    st = canary::load_tensors(loader, params, kTag,
                              [&](ggml_context* ctx) { return build_cohere_weights(ctx, hp, model->weights); },
                              *model);
    if (st != ORVEL_STATUS_OK) return st;
    // The eos is compared with device argmax ids and fed back as a token: an
    // id past the embedding could never end a decode, and would abort the
    // row lookup.
    st = check_kv_range(kTag, "tokenizer.ggml.eos_token_id", hp.eos, 0, model->weights.tok_emb->ne[1] - 1);
    if (st != ORVEL_STATUS_OK) return st;

    // These steps work on the loaded weights, so they must follow load_tensors. The q-bias step
    // returns no status, while a failure in either of the other two abandons the load.
    st = cohere::fuse_batch_norm(*model);
    if (st != ORVEL_STATUS_OK) return st;
    cohere::fuse_encoder_q_bias(*model);
    st = cohere::promote_conv_pw_to_f32_on_cpu(*model);
    if (st != ORVEL_STATUS_OK) return st;

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out) {
    // The arch comparison is what makes the static_cast below valid: a model of another family is
    // refused here. On this path *out is left untouched.
    if (model == nullptr || out == nullptr || model->arch != &orvel::cohere::arch)
        return ORVEL_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<CohereSession>();
    canary::init_session(*session, model, *static_cast<CohereModel*>(model), params);
    *out = session.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::cohere
