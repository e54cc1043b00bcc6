// The Moonshine Streaming model and session objects, the session's KV cache
// (Moonshine's record, the width being the decoder's) and the entry points
// the descriptor hands to the core.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/moonshine/model.h"
#include "models/moonshine_streaming/hparams.h"
#include "models/moonshine_streaming/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::moonshine_streaming {

extern const orvel::Arch arch;

// Scheduler capacity, enough for the largest graph of the family.
constexpr size_t kSchedGraphNodes = 16384;

class MoonshineStreamingModel : public orvel_model {
public:
    MoonshineStreamingModel();
    ~MoonshineStreamingModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    MoonshineStreamingHParams hparams;
    MoonshineStreamingWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
};

using MoonshineStreamingKvCache = moonshine::MoonshineKvCache;

// 1 on success, 0 on failure (logged). type is 0 (F32) or 1 (F16).
int kv_cache_init(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                  int32_t n_layers, int32_t type);
int kv_cache_init_batched(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                          int32_t d, int32_t n_layers, int32_t batch, int32_t type);

class MoonshineStreamingSession : public orvel_session {
public:
    MoonshineStreamingSession() = default;
    ~MoonshineStreamingSession() override;

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    int32_t T_enc = 0;
    MoonshineStreamingKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;

    // Live-stream state.
    std::vector<float> pcm;                 // received samples not yet discarded
    int64_t pcm_base = 0;                   // absolute index of pcm[0], a multiple of samples_per_frame
    std::vector<std::vector<float>> host_k; // per decoder layer: D floats per committed frame
    std::vector<std::vector<float>> host_v;
    int32_t committed_frames = 0; // C: frames encoded, adapted and projected
    int32_t decoded_frames = 0;   // F: C at the last partial decode
    std::deque<std::vector<int32_t>> history;
    int32_t left_sum = 0;  // L
    int32_t right_sum = 0; // R
    int32_t look_back = 0;
    int32_t samples_per_frame = 0; // S = 4 x frame_len
    int32_t decode_interval = 0;   // I, encoder frames

    // Self-attention windows the last batched decode built its step graph
    // for, in order.
    std::vector<int32_t> batch_windows;
};

// Capabilities that do not depend on the file: 16 kHz, no translation,
// streaming, no timestamps, feature bit 3.
void apply_family_invariants(orvel_model& model);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

using moonshine::kv_type_for;

using moonshine::ensure_compute_ctx;

orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n_utterances,
                       const orvel_run_params* params);

} // namespace orvel::moonshine_streaming
