#include "models/parakeet/model.h"

#include "core/loader.h"

namespace orvel::parakeet {

ParakeetModel::ParakeetModel() { arch = &orvel::parakeet::arch; }

ParakeetModel::~ParakeetModel() {}

ParakeetSession::~ParakeetSession() {}

void ParakeetSession::free_compute_ctx() {}

void apply_family_invariants(orvel_model&) {}

orvel_status load(orvel::Loader&, const orvel_model_load_params*, orvel_model**) {
    return ORVEL_STATUS_NOT_IMPLEMENTED;
}

orvel_status init_context(orvel_model*, const orvel_session_params*, orvel_session**) {
    return ORVEL_STATUS_NOT_IMPLEMENTED;
}

} // namespace orvel::parakeet
