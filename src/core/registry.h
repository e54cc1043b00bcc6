// The architecture registry: the sixteen names a model file may carry in
// general.architecture, each bound to its family's constant descriptor.
#pragma once

#include "core/arch.h"

namespace orvel {

// The descriptor named `name` (byte-wise equal); null for a null or unknown
// name and for a family that is not part of this build yet.
const Arch* find_arch(const char* name);

// The loader of legacy Whisper files (magic 0x67676d6c), which carry no
// architecture name.
using LegacyLoadFn = orvel_status (*)(const char* path, const orvel_model_load_params* params, orvel_model** out);
LegacyLoadFn legacy_whisper_loader();

} // namespace orvel
