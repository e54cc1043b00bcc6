// The Cohere ASR model and session objects, its weights and KV cache, and the
// entry points the descriptor hands to the core. The family is Canary's
// conformer encoder and transformer decoder under other keys and names, with
// a head tied to the token embedding: the model, session, cache and weight
// records are Canary's.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"
#include "models/canary/model.h"
#include "models/canary/weights.h"
#include "models/cohere/hparams.h"
#include "orvel.h"

namespace orvel {
class Loader;
}

namespace orvel::cohere {

extern const orvel::Arch arch;

// The 41 handles of an encoder block, the 26 of a decoder layer and the
// whole catalogue; head_w is the token embedding (the head is tied).
using CohereBlock = canary::CanaryBlock;
using CohereDecBlock = canary::CanaryDecBlock;
using CohereWeights = canary::CanaryWeights;
using CohereKvCache = canary::CanaryKvCache;

class CohereModel : public canary::EncDecModel {
public:
    CohereModel();
    ~CohereModel() override = default;

    CohereHParams hparams;
};

class CohereSession : public canary::EncDecSession {};

extern const canary::DecoderTensorNames kCohereTensorNames;

// 1 for a null context, 4 on the first missing or mismatching tensor (logged).
orvel_status build_cohere_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w);

// The load-time rewrites, in the order the load applies them.
orvel_status fuse_batch_norm(CohereModel& model);
// Adds every encoder block's query bias into its two position biases and
// drops the bias: (q + b + u) and (q + b + v) are what the attention forms.
void fuse_encoder_q_bias(CohereModel& model);
orvel_status promote_conv_pw_to_f32_on_cpu(CohereModel& model);

// Fixes the capability fields that do not depend on the file (also
// Moonshine's).
void apply_family_invariants(orvel_model& model);

// type: GGML_TYPE_F32 or GGML_TYPE_F16. False after a logged error.
bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type);
// n_batch <= 1 is kv_cache_init.
bool kv_cache_init_batched(CohereKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::cohere
