#include "core/arch.h"

#include "models/whisper/model.h"
#include "models/whisper/run_ext.h"

namespace orvel::whisper {

const orvel::Arch arch = {
    "whisper",
    &whisper_load,
    &whisper_init_context,
    nullptr, // run
    nullptr, // run_batch
    nullptr, // stream_validate
    nullptr, // stream_begin
    nullptr, // stream_feed
    nullptr, // stream_finalize
    nullptr, // stream_reset
    &whisper_accepts_ext_kind,
    &whisper_run_validate,
};

} // namespace orvel::whisper
