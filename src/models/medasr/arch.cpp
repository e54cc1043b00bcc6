#include "core/arch.h"

#include "models/medasr/model.h"
#include "models/medasr/run.h"

namespace orvel::medasr {

const orvel::Arch arch = {
    "medasr",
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

} // namespace orvel::medasr
