/*
 * Fills the parakeet function table; the entries are positional, so their order must follow the
 * members of Arch, with null for the unused hook.
 */
#include "core/arch.h"

#include "models/parakeet/model.h"
#include "models/parakeet/run_batch.h"
#include "models/parakeet/stream.h"
#include "models/parakeet/transcript.h"

namespace orvel::parakeet {

const orvel::Arch arch = {
    "parakeet",
    &load,
    &init_context,
    &run,
    &run_batch,
    &stream_validate,
    &stream_begin,
    &stream_feed,
    &stream_finalize,
    &stream_reset,
    &accepts_ext_kind,
    nullptr, // run_validate
};

} // namespace orvel::parakeet
