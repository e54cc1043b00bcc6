// The Canary model and session objects, the decoder's KV cache, and the
// entry points the descriptor hands to the core.
#pragma once

#include <cstdint>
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

class CanaryModel : public orvel_model {
public:
    CanaryModel();
    ~CanaryModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    CanaryHParams hparams;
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

class CanarySession : public orvel_session {
public:
    CanarySession() = default;
    ~CanarySession() override;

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

// Scheduler graph size of the session (the floor; larger models ask for more).
constexpr size_t kSchedGraphNodes = 16384;

// The KV storage type of a session precision: F32 only when asked for.
ggml_type kv_type_for(int32_t precision);

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::canary
