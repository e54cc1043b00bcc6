#include "core/arch.h"

#include "models/cohere/model.h"
#include "models/cohere/run.h"

namespace orvel::cohere {

const orvel::Arch arch = {
    "cohere_asr",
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

} // namespace orvel::cohere
