// The load sequence both Moonshine families follow: capabilities, languages,
// tokenizer and the family's hyper-parameters from the metadata, then the
// weights onto the planned backends.
#pragma once

#include <memory>
#include <string>

#include "core/kv.h"
#include "core/loader.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "layers/host_ops.h"
#include "orvel.h"

namespace orvel::moonshine {

// Model is the family's model class (tok, hparams, weights, weight_ctx,
// weight_buf, backends); the functions are the family's own readers and
// builder, `tag` leads the weight loader's messages.
template <class Model, class HParams, class Weights>
orvel_status load_family_model(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out,
                               const char* tag, const char* default_variant, void (*invariants)(orvel_model&),
                               orvel_status (*read_hparams)(const gguf_context*, HParams&),
                               int64_t (*max_audio_ms)(const HParams&),
                               orvel_status (*build_weights)(ggml_context*, const HParams&, Weights&)) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<Model>();
    model->variant = loader.variant.empty() ? std::string(default_variant) : loader.variant;

    invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model->caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, *model);
    if (st == ORVEL_STATUS_OK) st = model->tok.load(meta);
    if (st == ORVEL_STATUS_OK) st = read_hparams(meta, model->hparams);
    if (st != ORVEL_STATUS_OK) return st;
    // The runs never translate: a file claiming otherwise would have a
    // translation request transcribed and reported as done.
    model->caps.translate = false;
    model->caps.max_audio_ms = max_audio_ms(model->hparams);

    const auto build = [&](ggml_context* ctx) { return build_weights(ctx, model->hparams, model->weights); };
    st = load_common::load_weights(loader.path.c_str(), params, tag, build, &model->weight_ctx, &model->weight_buf,
                                   model->backends);
    if (st != ORVEL_STATUS_OK) return st;
    model->primary_backend = model->backends.primary;
    model->backend_name = ggml_backend_name(model->backends.primary);
    model->weights.host_kernels = model->backends.backends.size() == 1 && host_ops::runs_on_host(model->backend_name.c_str());

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::moonshine
