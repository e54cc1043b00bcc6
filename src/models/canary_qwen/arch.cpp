#include "core/arch.h"

#include "models/canary_qwen/model.h"
#include "models/canary_qwen/run.h"

namespace orvel::canary_qwen {

const orvel::Arch arch = {
    "canary_qwen",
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

} // namespace orvel::canary_qwen
