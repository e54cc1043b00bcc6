#include "core/arch.h"

#include "models/parakeet/model.h"
#include "models/parakeet/run_batch.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

// Runs and streams arrive with later work; until then their slots are null
// and the core answers "not implemented".
const orvel::Arch arch = {
    "parakeet",
    &load,
    &init_context,
    &run,
    &run_batch,
    nullptr, // stream_validate
    nullptr, // stream_begin
    nullptr, // stream_feed
    nullptr, // stream_finalize
    nullptr, // stream_reset
    nullptr, // accepts_ext_kind
    nullptr, // run_validate
};

} // namespace orvel::parakeet
