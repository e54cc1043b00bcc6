#include "core/arch.h"

#include "models/gigaam/model.h"
#include "models/gigaam/run.h"

namespace orvel::gigaam {

const orvel::Arch arch = {
    "gigaam",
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

} // namespace orvel::gigaam
