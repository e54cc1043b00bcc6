// The descriptor through which a model family plugs into the core: a name and
// its entry points, each null when the family does not provide it.
#pragma once

#include "orvel.h"

namespace orvel {

class Loader;

// A plain aggregate, so a positional initialiser depends on the member order, and trailing members
// it leaves out become null. Test an optional entry for null before calling it.
struct Arch {
    const char* name;
    // The family object comes back through `out`, leaving the return value free for the status.
    orvel_status (*load)(Loader& loader, const orvel_model_load_params* params, orvel_model** out);
    orvel_status (*init_context)(orvel_model* model, const orvel_session_params* params, orvel_session** out);
    orvel_status (*run)(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);
    // `samples` and `n_samples` are parallel arrays, with `n_utterances` giving their common
    // length.
    orvel_status (*run_batch)(orvel_session* session, const float* const* samples, const int* n_samples,
                              int n_utterances, const orvel_run_params* params);
    // The session is const here, unlike in stream_begin, which receives the same two parameter
    // blocks.
    orvel_status (*stream_validate)(const orvel_session* session, const orvel_run_params* run_params,
                                    const orvel_stream_params* stream_params);
    orvel_status (*stream_begin)(orvel_session* session, const orvel_run_params* run_params,
                                 const orvel_stream_params* stream_params);
    orvel_status (*stream_feed)(orvel_session* session, const float* samples, int n_samples,
                                orvel_stream_update* update);
    orvel_status (*stream_finalize)(orvel_session* session, orvel_stream_update* update);
    // Returns nothing, so a caller cannot learn of a failure.
    void (*stream_reset)(orvel_session* session);
    bool (*accepts_ext_kind)(const orvel_model* model, orvel_ext_slot slot, uint32_t kind);
    orvel_status (*run_validate)(const orvel_session* session, const orvel_run_params* params);
};

} // namespace orvel
