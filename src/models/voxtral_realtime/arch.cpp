#include "core/arch.h"

#include "models/voxtral_realtime/model.h"
#include "models/voxtral_realtime/run.h"

namespace orvel::voxtral_realtime {

const orvel::Arch arch = {
    "voxtral_realtime",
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

} // namespace orvel::voxtral_realtime
