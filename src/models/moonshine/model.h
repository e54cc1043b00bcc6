// The Moonshine model and session objects, the session's KV cache, and the
// entry points the descriptor hands to the core.
#pragma once

#include <cstdint>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/moonshine/hparams.h"
#include "models/moonshine/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::cohere {
void apply_family_invariants(orvel_model& model);
}

namespace orvel::moonshine {

extern const orvel::Arch arch;

// Scheduler capacity, enough for the largest graph of the family.
constexpr size_t kSchedGraphNodes = 16384;

class MoonshineModel : public orvel_model {
public:
    MoonshineModel();
    ~MoonshineModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    MoonshineHParams hparams;
    MoonshineWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
};

// Self-attention K/V (n_ctx rows of d values per layer, and per utterance in
// a batched cache) and the cross-attention K/V of the current encoder output.
struct MoonshineKvCache {
    ggml_tensor* self_k = nullptr;
    ggml_tensor* self_v = nullptr;
    ggml_tensor* cross_k = nullptr;
    ggml_tensor* cross_v = nullptr;
    ggml_context* ctx = nullptr;       // the self part
    ggml_backend_buffer_t buf = nullptr;
    ggml_context* cross_ctx = nullptr; // the cross part, remade alone when its length changes
    ggml_backend_buffer_t cross_buf = nullptr;
    int32_t n_ctx = 0;
    int32_t n_past_self = 0;
    int32_t n_past = 0;
    int32_t n_cross = 0;
    int32_t n_batch = 1;
    bool cross_ready = false;

    bool ready() const { return self_k != nullptr; }
    void free();
};

// 1 on success, 0 on failure (logged, the messages led by `tag`). type is 0
// (F32) or 1 (F16). Moonshine Streaming keeps its cache in the same record.
int kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                  int32_t n_layers, int32_t type, const char* tag = "moonshine");
int kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                          int32_t n_layers, int32_t batch, int32_t type, const char* tag = "moonshine");
// A single cache whose self part holds n_ctx positions of width d over
// n_layers in `type` gets a new, zeroed cross part of n_cross frames, the
// self part kept (a decode reads only the self positions it wrote). 1 done;
// 0 when the cache does not match (nothing changed) or the allocation fails
// (the cache then freed, logged).
int kv_cache_renew_cross(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                         int32_t n_layers, int32_t type, const char* tag = "moonshine");

class MoonshineSession : public orvel_session {
public:
    MoonshineSession() = default;
    ~MoonshineSession() override;

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    std::vector<float> enc_out_host;
    int32_t T_enc = 0;
    MoonshineKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;
};

// Capabilities that do not depend on the file: 16 kHz, no translation (a
// translation request would otherwise come back transcribed with status 0),
// no timestamps, feature bit 3 and no punctuation control: the Cohere
// family's, applied by its operation.
using orvel::cohere::apply_family_invariants;

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

// The KV element type a session's precision asks for: F16 (1) for 2, else F32 (0).
int32_t kv_type_for(int32_t precision);

// Frees the session's compute context and makes a new no-allocation one of
// `bytes`; Moonshine Streaming's sessions hold theirs the same way.
template <class Session> bool ensure_compute_ctx(Session& s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = new_graph_ctx(bytes);
    return s.compute_ctx != nullptr;
}

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n_utterances,
                       const orvel_run_params* params);

} // namespace orvel::moonshine
