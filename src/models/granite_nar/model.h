// The Granite Speech NAR model and session objects, and the entry points the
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
#include "models/granite_nar/hparams.h"
#include "models/granite_nar/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::granite_nar {

extern const orvel::Arch arch;
constexpr const char* k_default_variant = "granite-speech-nar";
// Text positions a run keeps free beside the audio rows.
constexpr int64_t k_text_reserve = 256;

class GraniteNarModel : public orvel_model {
public:
    GraniteNarModel();
    ~GraniteNarModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    GraniteNarHParams hparams;
    GraniteNarWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    ggml_context* fused_bn_ctx = nullptr;
    ggml_backend_buffer_t fused_bn_buf = nullptr;
    std::unique_ptr<orvel::MelFrontend> frontend;
};

class GraniteNarSession : public orvel_session {
public:
    GraniteNarSession() = default;
    ~GraniteNarSession() override;

    ggml_context* compute_ctx = nullptr;
    // Per-session backends and their scheduler: sessions of one model never
    // compute on the model's own backend objects.
    orvel::SessionBackends sched_backends;
    std::vector<float> mel;
    std::vector<float> cat_out;
    std::vector<float> ctc_logits;
    std::vector<float> bpe_logits;
    std::vector<float> audio_rows;
    int32_t T = 0;
    int32_t n_audio = 0;
    bool enc_flash = false;
    bool dec_flash = false;
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

// The longest audio whose projector rows leave k_text_reserve positions of
// the text model free; 0 when the geometry gives none.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams& hp);

// Folds every encoder block's batch norm into a scale and a shift kept on
// the plan's last (CPU) backend. 0, 4 for mismatched vectors, 7 when the
// tensors cannot be allocated.
orvel_status fuse_batch_norm(GraniteNarModel& model);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::granite_nar
