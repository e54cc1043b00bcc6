#include "core/arch.h"

#include "models/granite/model.h"
#include "models/granite/run.h"

namespace orvel::granite {

const orvel::Arch arch = {
    "granite_speech",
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

} // namespace orvel::granite
