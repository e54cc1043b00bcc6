// The Fun-ASR-Nano model and session objects, and the entry points the
// descriptor hands to the core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/family_setup.h"
#include "core/model.h"
#include "frontend/kaldi_fbank.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/causal_lm.h"
#include "models/funasr_nano/hparams.h"
#include "models/funasr_nano/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::funasr_nano {

extern const orvel::Arch arch;

// Positions of the first decoder cache a session makes.
constexpr int32_t k_initial_cache_positions = 2048;

using ChatTokens = load_common::ChatMlTokens;

class FunAsrNanoModel : public orvel_model {
public:
    FunAsrNanoModel();
    ~FunAsrNanoModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    FunAsrNanoHParams hparams;
    FunAsrNanoWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    orvel::causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<orvel::KaldiFbankFrontend> frontend;
    std::string chat_template; // kept, not used
    ChatTokens chat;
};

class FunAsrNanoSession : public orvel_session {
public:
    FunAsrNanoSession() = default;
    ~FunAsrNanoSession() override;

    ggml_context* compute_ctx = nullptr;
    // Sessions compute on backends of their own, never the model's.
    orvel::SessionBackends sched_backends;
    orvel::causal_lm::KvCache kv;
    orvel::causal_lm::KvCache kv_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> features;
    std::vector<float> pe;
    std::vector<float> enc_out;
    std::vector<float> adaptor_out;
    bool enc_flash = true; // no effect: the encoder and adaptor always use flash attention
    bool dec_flash = true;
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

// Replaces the session's compute context by an empty one of `bytes` that
// holds tensor metadata only. 0, or 4 when it cannot be created.
orvel_status reset_compute_ctx(FunAsrNanoSession& session, size_t bytes);

// Bytes of tensor metadata a compute context needs for a graph of `nodes`.
size_t graph_ctx_bytes(size_t nodes);

// The session's scheduler, its backends created on first use, sized for the
// largest graph of the family; null on failure.
ggml_backend_sched_t session_sched(FunAsrNanoSession& session, const FunAsrNanoModel& model, const char* tag);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::funasr_nano
