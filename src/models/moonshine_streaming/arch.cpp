#include "core/arch.h"

#include "models/moonshine_streaming/model.h"

namespace orvel::moonshine_streaming {

// The live-stream entry points come with the stream itself.
const orvel::Arch arch = {
    "moonshine_streaming",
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

} // namespace orvel::moonshine_streaming
