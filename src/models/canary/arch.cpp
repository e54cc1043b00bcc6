#include "core/arch.h"

#include "models/canary/model.h"

namespace orvel::canary {

const orvel::Arch arch = {
    "canary",
    &load,
    &init_context,
    nullptr, // run
    nullptr, // run_batch
    nullptr, // stream_validate
    nullptr, // stream_begin
    nullptr, // stream_feed
    nullptr, // stream_finalize
    nullptr, // stream_reset
    nullptr, // accepts_ext_kind
    nullptr, // run_validate
};

} // namespace orvel::canary
