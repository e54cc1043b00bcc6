// The Voxtral Realtime model and session objects, and the entry points the
// descriptor hands to the core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/causal_lm.h"
#include "models/voxtral_realtime/hparams.h"
#include "models/voxtral_realtime/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::voxtral_realtime {

extern const orvel::Arch arch;
constexpr const char* k_default_variant = "voxtral-mini-4b-realtime-2602";
// Decoder positions a new session's cache holds.
constexpr int32_t k_initial_kv_ctx = 2048;

struct SpecialIds {
    int32_t bos = -1;
    int32_t streaming_pad = -1;
    int32_t eos = -1;
    int32_t n_left_pad_tokens = kLeftPadTokens;
};

class Model : public orvel_model {
public:
    Model();
    ~Model() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    HParams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    orvel::causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<orvel::MelFrontend> frontend;
    SpecialIds specials;
};

class Session : public orvel_session {
public:
    Session() = default;
    ~Session() override;

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;

    orvel::causal_lm::KvCache kv;
    orvel::causal_lm::KvCache kv_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;

    std::vector<float> mel;       // [n_mels][n_frames]
    std::vector<float> audio_emb; // [audio tokens][hidden]

    // Delay conditioning: each decoder layer's FFN norm weight scaled for the
    // delay the scales were computed for (-1: none).
    ggml_context* ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buf = nullptr;
    ggml_tensor* ada_scales = nullptr; // "ada.scale_all", F32 [hidden, n_layers]
    int32_t ada_delay = -1;

    bool enc_flash = true;
    bool dec_flash = true;

    // Live stream (idle between streams).
    std::vector<float> stream_pcm;
    int32_t stream_delay = -1;
    int32_t stream_interval_ms = -1;
    int64_t stream_samples_at_last_pass = 0;
    orvel::causal_lm::KvCache enc_ring;
    int32_t ring_fill = 0;
    int32_t ring_base_pos = 0;
    int32_t enc_next_pos = 0;
    std::vector<float> conv0_cache; // 2 x num_mel_bins
    std::vector<float> conv1_cache; // d_model
    int32_t mel_frames_consumed = 0;
    int64_t pcm_dropped = 0;
    int32_t audio_tokens_dropped = 0;
    std::vector<float> stream_audio_emb;
    int32_t audio_tokens_produced = 0;
    bool dec_prefilled = false;
    int32_t dec_next_pos = 0;
    int32_t last_token = -1;
    bool stream_eos = false;
    std::vector<int32_t> generated;
    int32_t final_audio_tokens = -1;
    std::vector<float> dump_logits_a;
    std::vector<float> dump_logits_b;
    int64_t t_mel_us = 0;
    int64_t t_embed_us = 0;
    int64_t t_enc_us = 0;
    int64_t t_enc_compute_us = 0;
    int64_t t_dec_us = 0;

    void free_ada();
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

// Replaces the session's compute context by an empty one of mib MiB that
// holds tensor metadata only. 0, or 4 when it cannot be created.
orvel_status reset_compute_ctx(Session& session, int32_t mib);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::voxtral_realtime
