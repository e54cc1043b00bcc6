// The MedASR model and session objects, and the entry points the descriptor
// hands to the core.
#pragma once

#include <memory>
#include <vector>

#include "core/backends.h"
#include "core/model.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "models/medasr/hparams.h"
#include "models/medasr/weights.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel {
class Loader;
}

namespace orvel::medasr {

extern const orvel::Arch arch;

class MedAsrModel : public orvel_model {
public:
    MedAsrModel();
    ~MedAsrModel() override;

    const orvel::Tokenizer* tokenizer() const override { return &tok; }

    orvel::Tokenizer tok;
    MedAsrHParams hparams;
    MedAsrWeights weights;
    FoldedBatchNorm bn; // per block: the folded scale and shift
    ggml_context* weight_ctx = nullptr;
    orvel::BackendPlan backends;
    ggml_backend_buffer_t weight_buf = nullptr;
    std::unique_ptr<orvel::MelFrontend> frontend;
};

class MedAsrSession : public orvel_session {
public:
    MedAsrSession() = default;
    ~MedAsrSession() override;

    void free_compute_ctx();

    ggml_context* compute_ctx = nullptr;
    // Backends and scheduler of this session alone, made by its first run.
    orvel::SessionBackends sched_backends;
    std::vector<float> mel;     // frame-major features of the current run
    std::vector<float> dump;    // the normalised encoder output, only while dumping
    std::vector<float> logits;  // CTC logits read back
    std::vector<float> scratch; // band-major features before the transpose
    std::vector<int32_t> positions;
};

// Fixes the capability fields that do not depend on the file.
void apply_family_invariants(orvel_model& model);

orvel_status load(orvel::Loader& loader, const orvel_model_load_params* params, orvel_model** out);
orvel_status init_context(orvel_model* model, const orvel_session_params* params, orvel_session** out);

// The front-end the hyper-parameters and the file's window and filterbank
// describe (the filterbank turned band-major).
MelConfig make_mel_config(const MedAsrHParams& hp, const std::vector<float>& window,
                          const std::vector<float>& filterbank_bin_major);

} // namespace orvel::medasr
