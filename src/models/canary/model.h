// The Canary model and session objects, the decoder's KV cache, and the
// entry points the descriptor hands to the core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/canary/hparams.h"
#include "models/canary/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::canary {

extern const orvel::Arch arch;

// What a conformer encoder-decoder model owns besides its hyper-parameters
// (each family keeps its own record of those): Canary's and Cohere ASR's
// models are this with their hparams.
class EncDecModel : public orvel_model {
public:
    EncDecModel() = default;
    ~EncDecModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    CanaryWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    ggml_context* fused_bn_ctx = nullptr;
    ggml_backend_buffer_t fused_bn_buf = nullptr;
    ggml_context* promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buf = nullptr;
    std::unique_ptr<orvel::MelFrontend> frontend;
};

class CanaryModel : public EncDecModel {
public:
    CanaryModel();
    ~CanaryModel() override = default;

    CanaryHParams hparams;
};

// Decoder keys and values. Single utterance: self (layer l, position p) at
// element (l*n_ctx + p)*d, cross (l, frame t) at (l*T_enc + t)*d. Batched:
// self (l, b, p) at ((l*n_batch + b)*n_ctx + p)*d, cross (l, b, t) at
// ((l*n_batch + b)*T_enc + t)*d.
struct CanaryKvCache {
    ggml_tensor* self_k = nullptr;
    ggml_tensor* self_v = nullptr;
    ggml_tensor* cross_k = nullptr;
    ggml_tensor* cross_v = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    int32_t n_ctx = 0;
    int32_t filled = 0;
    int32_t filled_copy = 0;
    int32_t T_enc = 0;
    int32_t n_batch = 1;
    bool cross_ready = false;

    CanaryKvCache() = default;
    ~CanaryKvCache() { free(); }
    CanaryKvCache(const CanaryKvCache&) = delete;
    CanaryKvCache& operator=(const CanaryKvCache&) = delete;

    bool allocated() const { return buf != nullptr; }
    // Releases the storage; n_ctx and T_enc keep their values.
    void free();
};

// type: GGML_TYPE_F32 or GGML_TYPE_F16. False after a logged error.
bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type);
// n_batch <= 1 is kv_cache_init.
bool kv_cache_init_batched(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type);

// The two initialisers under a family's tag; `type_note` follows the
// refused type's number in the single-utterance message.
bool kv_cache_init_tagged(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                          int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type, const char* tag,
                          const char* type_note);

// The session of a conformer encoder-decoder family.
class EncDecSession : public orvel_session {
public:
    EncDecSession() = default;
    ~EncDecSession() override;

    // Frees the compute context of the previous graph and clears the handle
    // into it.
    void free_compute_ctx();

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    ggml_tensor* enc_out = nullptr;
    CanaryKvCache kv;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> enc_out_host;
    bool enc_flash = true;
    bool dec_flash = true;
};

class CanarySession : public EncDecSession {};

// Scheduler graph size of the session (the floor; larger models ask for more).
constexpr size_t kSchedGraphNodes = 16384;

// The KV storage type of a session precision: F32 only when asked for.
ggml_type kv_type_for(int32_t precision);

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

// Pieces of a family's load: the front-end the record describes with the
// file's optional filterbank and window, and the weight tensors bound by
// `build`, allocated on the chosen backends and filled from the file.
orvel_status load_frontend(const orvel::Loader& loader, const EncDecHParams& hp, const char* tag, EncDecModel& model);
orvel_status load_tensors(const orvel::Loader& loader, const orvel_model_load_params* params, const char* tag,
                          const std::function<orvel_status(ggml_context*)>& build, EncDecModel& model);

// Fills a new session of `model` from the parameters: thread count,
// precision, context request, the two flash flags with the environment
// overrides.
void init_session(EncDecSession& session, orvel_model* model, const EncDecModel& m,
                  const orvel_session_params* params);

} // namespace orvel::canary
