// Run-parameter checks shared by offline runs, batch runs and stream begin.
#pragma once

#include "core/model.h"
#include "orvel.h"

namespace orvel {

// The all-defaults record that stands in for a null orvel_run_params.
const orvel_run_params& default_run_params();

// Task, timestamp granularity, toggles, language, translation target and
// pair against the session's model. Returns 0 or the refusing status; logs
// nothing (these are argument checks).
orvel_status validate_run_params_common(const orvel_session* session, const orvel_run_params* params);

// Warns, without refusing anything, when pnc or itn is requested from a model
// that does not honour it. Nothing for a null model or null params.
void warn_unsupported_advisory(const orvel_model* model, const orvel_run_params* params);

} // namespace orvel
