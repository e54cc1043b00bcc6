// The SenseVoice model and session objects, and the entry points the
// descriptor hands to the core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "frontend/kaldi_fbank.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/sensevoice/hparams.h"
#include "models/sensevoice/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::sensevoice {

extern const orvel::Arch arch;

class SenseVoiceModel : public orvel_model {
public:
    SenseVoiceModel();
    ~SenseVoiceModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    std::unique_ptr<orvel::KaldiFbankFrontend> frontend;
};

class SenseVoiceSession : public orvel_session {
public:
    SenseVoiceSession() = default;
    ~SenseVoiceSession() override;

    void free_compute_ctx();

    ggml_context* compute_ctx = nullptr;
    // Sessions compute on backends of their own, never the model's.
    orvel::SessionBackends sched_backends;
    std::vector<float> features;
    std::vector<float> pe;
    std::vector<float> log_probs;
    std::vector<int32_t> ids;
};

void apply_family_invariants(orvel_model& model);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

// Descriptor entries of the offline and batch runs.
orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int count,
                       const orvel_run_params* params);

} // namespace orvel::sensevoice
