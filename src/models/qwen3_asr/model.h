// The Qwen3-ASR model and session objects, and the entry points the
// descriptor hands to the core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/family_setup.h"
#include "core/model.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/causal_lm.h"
#include "models/qwen3_asr/hparams.h"
#include "models/qwen3_asr/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::qwen3_asr {

extern const orvel::Arch arch;
constexpr const char* k_default_variant = "qwen3-asr";

// Rows of the chat prompt around the audio, and the tokens a run may write:
// the decoder context a run needs beyond its audio rows.
constexpr int32_t k_prompt_reserve = 48;
constexpr int32_t k_gen_reserve = 256;

using ChatTokens = load_common::ChatMlTokens;

class QwenAsrModel : public orvel_model {
public:
    QwenAsrModel();
    ~QwenAsrModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    QwenAsrHParams hparams;
    QwenAsrWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    orvel::causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<orvel::MelFrontend> frontend;
    std::string chat_template;
    ChatTokens chat;
};

class QwenAsrSession : public orvel_session {
public:
    QwenAsrSession() = default;
    ~QwenAsrSession() override;

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    orvel::causal_lm::KvCache kv;
    orvel::causal_lm::KvCache kv_batched;
    std::vector<float> mel;
    std::vector<float> enc_out;
    bool enc_flash = false;
    bool dec_flash = true;
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

// Replaces the session's compute context by an empty one of mib MiB that
// holds tensor metadata only. 0, or 4 when it cannot be created.
orvel_status reset_compute_ctx(QwenAsrSession& session, int32_t mib);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::qwen3_asr
