// The Whisper model and session objects, the session's device-resident state
// (persistent encoder output, self/cross key-value cache), and the entry
// points the descriptor hands to the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/whisper/hparams.h"
#include "models/whisper/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::whisper {

extern const orvel::Arch arch;

// The end-of-text id every Whisper vocabulary has, for a tokenizer without one.
constexpr int32_t kDefaultEot = 50257;
// The last id that can be segment text, whatever the end-of-text id is.
constexpr int32_t kLastTextToken = 50256;

class WhisperModel : public orvel_model {
public:
    WhisperModel();
    ~WhisperModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    WhisperHParams hparams;
    WhisperWeights weights;
    ggml_context* weights_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    std::vector<std::string> language_codes;
    std::vector<int32_t> language_token_ids;
    std::optional<orvel::MelFrontend> mel;
};

// The tokenizer's end-of-sequence id, 50257 when it has none; checked against
// the vocabulary at load.
int32_t eot_id(const WhisperModel& m);
// The previous-text token: the file's id, else the tokenizer's
// "<|startofprev|>" when it is a row of the token table; -1 when absent.
int32_t prev_sot_id(const WhisperModel& m);

struct WhisperEncOut {
    ggml_tensor* tensor = nullptr; // "enc_out" F32 [n_state, n_ctx]
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_state = 0;
    int32_t n_ctx = 0;

    void free();
};

struct WhisperKvCache {
    ggml_tensor* k_self = nullptr;
    ggml_tensor* v_self = nullptr;
    ggml_tensor* k_cross = nullptr;
    ggml_tensor* v_cross = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_batch = 1;
    int32_t n_used = 0;
    int32_t head = 0;
    int32_t n_cross = 0;
    int32_t n_cross_alloc = 0;
    bool cross_valid = false;

    void free();
};

// One phase's debug timing: microseconds and events.
struct PhaseTime {
    int64_t us = 0;
    int32_t n = 0;
    void add(int64_t dt) {
        us += dt;
        ++n;
    }
};

struct WhisperTimings {
    PhaseTime enc_build, enc_alloc, enc_compute, enc_tget;
    PhaseTime cross_build, cross_alloc, cross_compute;
    PhaseTime prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
    PhaseTime step_build, step_alloc, step_compute, step_tget, step_cpu;
    int32_t n_windows = 0;
};

class WhisperSession : public orvel_session {
public:
    WhisperSession() = default;
    ~WhisperSession() override;

    ggml_context* compute_ctx = nullptr;
    size_t compute_ctx_size = 0;
    // The session's own backends and scheduler: sessions of one model never
    // compute on the model's backend objects, so two may run at once. The
    // encoder output and the cache live on its primary backend.
    orvel::SessionBackends sched_backends;
    WhisperEncOut enc_out;
    std::vector<float> enc_out_host;
    int32_t n_enc_frames = 0;
    std::vector<float> mel_features;
    WhisperKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;
    std::vector<orvel_whisper_chunk_trace> chunk_traces;
    WhisperTimings timings;
    std::vector<double> sample_scratch;
};

// Scheduler graph capacity of every Whisper graph.
constexpr size_t kSchedGraphNodes = 16384;

orvel_status whisper_load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status whisper_init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

// Capabilities and feature bits every Whisper model has, whatever the file.
void apply_family_invariants(orvel_model& model);

// (Re)builds the front-end from the hyper-parameters and the two tables
// (moved in); 4 for an unknown normalisation or a configuration the
// front-end refuses, the front-end then untouched.
orvel_status install_mel_from_buffers(const WhisperHParams& hp, std::vector<float> filterbank,
                                      std::vector<float> window, std::optional<orvel::MelFrontend>& mel);

bool enc_out_init(WhisperEncOut& eo, ggml_backend_t backend, int n_state, int n_ctx);

// The self-attention padding granule: 32 for Metal with flash attention.
int kv_pad_self_attn(orvel::BackendKind kind, bool flash);

// Cross rows per layer of a single cache: the encoder length rounded up to 256.
int64_t cross_alloc_rows(int n_cross);

bool kv_cache_init(WhisperKvCache& kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type);
bool kv_cache_init_batched(WhisperKvCache& kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, ggml_type type);
// The cache element type of a session precision (0 auto, 1 F32, 2 F16).
ggml_type kv_cache_type(int32_t precision, const WhisperModel& m);

} // namespace orvel::whisper
