#include "core/arch.h"

#include "models/granite_nar/model.h"
#include "models/granite_nar/run.h"

namespace orvel::granite_nar {

const orvel::Arch arch = {
    "granite_speech_nar",
    &load,
    &init_context,
    &run,
    nullptr, // run_batch: the core's per-utterance loop
    nullptr, // stream_validate
    nullptr, // stream_begin
    nullptr, // stream_feed
    nullptr, // stream_finalize
    nullptr, // stream_reset
    nullptr, // accepts_ext_kind
    nullptr, // run_validate
};

} // namespace orvel::granite_nar
