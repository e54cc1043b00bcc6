// The Canary-Qwen model and session objects, the load with its rewrites of
// the weights, and the entry points the descriptor hands to the core.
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
#include "models/canary_qwen/hparams.h"
#include "models/canary_qwen/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::canary_qwen {

extern const orvel::Arch arch;
constexpr const char* kDefaultVariant = "canary-qwen-2.5b";

// Rows of the chat prompt around the audio, and the tokens a run may write
// (the first one from the prompt pass included).
constexpr int32_t kPromptReserve = 32;
constexpr int32_t kGenReserve = 256;

struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

class CanaryQwenModel : public orvel_model {
public:
    CanaryQwenModel();
    ~CanaryQwenModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    ggml_context* fused_bn_ctx = nullptr;
    ggml_backend_buffer_t fused_bn_buf = nullptr;
    ggml_context* conv_f32_ctx = nullptr;
    ggml_backend_buffer_t conv_f32_buf = nullptr;
    ggml_context* lin_f32_ctx = nullptr;
    ggml_backend_buffer_t lin_f32_buf = nullptr;
    orvel::causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<orvel::MelFrontend> frontend;
    std::vector<int32_t> prompt_prefix;
    std::vector<int32_t> prompt_suffix;
    ChatTokens chat;
};

class CanaryQwenSession : public orvel_session {
public:
    CanaryQwenSession() = default;
    ~CanaryQwenSession() override;

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    orvel::causal_lm::KvCache kv;
    orvel::causal_lm::KvCache kv_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> audio;
    bool enc_flash = false;
    bool dec_flash = true;
};

// The capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

// The longest audio whose encoder rows fit the context beside the prompt and
// generation reserves; 0 when the numbers give none.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hp);

orvel_status resolve_chat_tokens(const orvel::Tokenizer& tok, ChatTokens& chat);
orvel_status build_static_prompt_segments(CanaryQwenModel& model);

// The load-time rewrites: every block's batch norm folded into a scale and a
// shift on the CPU backend; F16 convolution weights copied to F32 on every
// backend; BF16 linear weights copied to F32 when the CPU is the primary
// backend.
orvel_status fuse_batch_norm(CanaryQwenModel& model);
orvel_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& model);
orvel_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& model);

// Replaces the session's compute context by an empty one of mib MiB that
// holds tensor metadata only. 0, or 4 when it cannot be created.
orvel_status reset_ctx(CanaryQwenSession& session, int32_t mib);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::canary_qwen
