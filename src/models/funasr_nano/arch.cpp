#include "core/arch.h"

#include "models/funasr_nano/model.h"
#include "models/funasr_nano/run.h"

namespace orvel::funasr_nano {

const orvel::Arch arch = {
    "funasr_nano",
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

} // namespace orvel::funasr_nano
