#include "core/arch.h"

#include "models/parakeet/model.h"
#include "models/parakeet/stream.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

// Batch runs arrive with later work; until then their slot is null and the
// core answers "not implemented".
const orvel::Arch arch = {
    "parakeet",
    &load,
    &init_context,
    &run,
    nullptr, // run_batch
    &stream_validate,
    &stream_begin,
    &stream_feed,
    &stream_finalize,
    &stream_reset,
    &accepts_ext_kind,
    nullptr, // run_validate
};

} // namespace orvel::parakeet
