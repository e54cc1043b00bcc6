/*
 * Fills the table of entry points for this model family; entries are positional, so their order
 * must follow the fields of orvel::Arch.
 */
#include "core/arch.h"

#include "models/voxtral_realtime/model.h"
#include "models/voxtral_realtime/run.h"
#include "models/voxtral_realtime/stream.h"

namespace orvel::voxtral_realtime {

const orvel::Arch arch = {
    "voxtral_realtime",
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

} // namespace orvel::voxtral_realtime
