// The Voxtral model and session objects, and the entry points the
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
#include "models/voxtral/hparams.h"
#include "models/voxtral/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::voxtral {

extern const orvel::Arch arch;
constexpr const char* k_default_variant = "voxtral-mini-3b-2507";

// Rows of the instruction prompt around the audio, and the tokens a run may
// write: the decoder context a run needs beyond its audio rows.
constexpr int32_t k_prompt_overhead = 16;
constexpr int32_t k_gen_reserve = 448;
// Positions of the decoder cache a session starts with.
constexpr int32_t k_initial_kv = 4096;

struct PromptSpecials {
    int32_t bos = -1;
    int32_t inst = -1;        // "[INST]"
    int32_t begin_audio = -1; // "[BEGIN_AUDIO]"
    int32_t inst_end = -1;    // "[/INST]"
    int32_t task_token = -1;  // "[TRANSCRIBE]"
    int32_t eos = -1;
};

class VoxtralModel : public orvel_model {
public:
    VoxtralModel();
    ~VoxtralModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    VoxtralHParams hparams;
    VoxtralWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    orvel::causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<orvel::MelFrontend> frontend;
    PromptSpecials specials;
};

class VoxtralSession : public orvel_session {
public:
    VoxtralSession() = default;
    ~VoxtralSession() override;

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    orvel::causal_lm::KvCache kv;
    orvel::causal_lm::KvCache kv_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> mel;
    std::vector<float> enc_out;
    bool enc_flash = true;
    bool dec_flash = true;
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

// The prompt's control ids, from the tokenizer alone. 0, or 4 after a
// logged error naming the first piece or id that is missing.
orvel_status resolve_specials(const orvel::Tokenizer& tok, const VoxtralHParams& hp, PromptSpecials& out);

// The longest audio, in whole chunks, whose rows fit the decoder context
// beside the prompt overhead and the generation reserve; 0 when the
// geometry gives none.
int64_t voxtral_max_audio_ms(const VoxtralHParams& hp);

// Replaces the session's compute context by an empty one of mib MiB that
// holds tensor metadata only. 0, or 4 when it cannot be created.
orvel_status reset_compute_ctx(VoxtralSession& session, int32_t mib);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::voxtral
