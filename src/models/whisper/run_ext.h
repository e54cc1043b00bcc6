// The descriptor's extension hooks: which extension records a Whisper run
// accepts, and their check before the run.
#pragma once

#include <cstdint>

#include "orvel.h"

namespace orvel::whisper {

constexpr uint32_t kRunExtKind = ORVEL_EXT_KIND('W', 'H', 'R', 'N');

bool whisper_accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind);
orvel_status whisper_run_validate(const orvel_session* session, const orvel_run_params* params);

} // namespace orvel::whisper
