/*
 * Gathers the family's load, run, batch and stream functions into one constant table, filled by
 * position, so the order must match Arch's fields.
 */
#include "core/arch.h"

#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/stream.h"

namespace orvel::moonshine_streaming {

const orvel::Arch arch = {
    "moonshine_streaming",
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

} // namespace orvel::moonshine_streaming
