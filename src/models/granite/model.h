// The Granite Speech model and session objects, and the entry points the
// descriptor hands to the core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/causal_lm.h"
#include "models/granite/hparams.h"
#include "models/granite/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::granite {

extern const orvel::Arch arch;
constexpr const char* k_default_variant = "granite-speech";

// Rows of the chat prompt around the audio, and the tokens a run may write.
constexpr int32_t k_prompt_reserve = 64;
constexpr int32_t k_gen_reserve = 256;
// Decoder positions the audio limit leaves for the prompt and the output.
constexpr int64_t k_audio_limit_reserve = 320;

struct ChatTokens {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1;
    int32_t end_of_role = -1;
};

class GraniteModel : public orvel_model {
public:
    GraniteModel();
    ~GraniteModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    GraniteHParams hparams;
    GraniteWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buf = nullptr;
    orvel::causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<orvel::MelFrontend> frontend;
    std::string chat_template;
    ChatTokens chat;
};

class GraniteSession : public orvel_session {
public:
    GraniteSession() = default;
    ~GraniteSession() override;

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    std::vector<float> mel;        // stacked rows, 2 * num_mels values each
    std::vector<float> audio_rows; // the projector's output, decoder width each
    int32_t n_audio = 0;
    bool enc_flash = false;
    bool dec_flash = true;
    orvel::causal_lm::KvCache kv;
    orvel::causal_lm::KvCache kv_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

// Looks the five chat pieces up; 4 after a logged error when the audio,
// end-of-text or pad piece is missing (the role pieces may be).
orvel_status resolve_chat_tokens(const orvel::Tokenizer& tok, ChatTokens& chat);

// Projector queries per window as the limits count them: window_size /
// downsample_rate, 3 when downsample_rate < 1; -1 when undefined.
int32_t limit_queries_per_window(const GraniteHParams& hp);

// The longest input in milliseconds whose audio rows fit the decoder
// context beside the prompt and the output; 0 when it cannot be stated.
int64_t granite_max_audio_ms(const GraniteHParams& hp);

// The context limits orvel_session_get_limits reports; left empty when the
// geometry does not define them.
void set_context_limits(const GraniteHParams& hp, orvel_model::ContextLimits& limits);

// Folds every encoder block's batch norm into a scale and a shift on the
// CPU backend. 0, or 7 after a logged error.
orvel_status fuse_batch_norm(GraniteModel& model);

// Replaces the session's compute context by an empty one of mib MiB that
// holds tensor metadata only. 0, or 4 when it cannot be created.
orvel_status reset_ctx_g(GraniteSession& session, int32_t mib);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::granite
