#include "core/arch.h"

#include "models/qwen3_asr/model.h"
#include "models/qwen3_asr/run.h"

namespace orvel::qwen3_asr {

const orvel::Arch arch = {
    "qwen3_asr",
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

} // namespace orvel::qwen3_asr
