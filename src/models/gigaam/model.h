// The GigaAM model and session objects, and the entry points the descriptor
// hands to the core.
#pragma once

#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/gigaam/frontend.h"
#include "models/gigaam/hparams.h"
#include "models/gigaam/host_decoder.h"
#include "models/gigaam/rnnt_steps.h"
#include "models/gigaam/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::gigaam {

extern const orvel::Arch arch;

class GigaamModel : public orvel_model {
public:
    GigaamModel();
    ~GigaamModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    GigaamHParams hparams;
    GigaamWeights weights;
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    GigaamMelFrontend frontend;
    HostDecoderWeights host;
    // The RNN-T head's matrices for its step graphs (not built for CTC).
    RnntWeights rnnt;
};

class GigaamSession : public orvel_session {
public:
    GigaamSession() = default;
    ~GigaamSession() override;

    // Frees the previous run's graph with its context.
    void free_compute_ctx();

    ggml_context* compute_ctx = nullptr;
    // Backends of the session's own and their scheduler (created by the
    // first run): two sessions of one model never compute on one backend.
    orvel::SessionBackends sched_backends;
    std::vector<float> mel;
    std::vector<float> enc_out;
    // The RNN-T decoder's backend and graphs, kept from run to run.
    RnntSteps rnnt_steps;
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

} // namespace orvel::gigaam
