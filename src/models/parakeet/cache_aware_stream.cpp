// Cache-aware streaming: a placeholder until the streaming encoder with its
// per-layer caches lands; a stream on a chunked_limited model then fails at
// begin with "not implemented".
#include "models/parakeet/model.h"
#include "models/parakeet/stream.h"

namespace orvel::parakeet {

orvel_status cache_aware_stream_begin(ParakeetSession*, ParakeetModel*) { return ORVEL_STATUS_NOT_IMPLEMENTED; }
orvel_status cache_aware_stream_feed(ParakeetSession*, ParakeetModel*) { return ORVEL_STATUS_NOT_IMPLEMENTED; }
orvel_status cache_aware_stream_finalize(ParakeetSession*, ParakeetModel*) { return ORVEL_STATUS_NOT_IMPLEMENTED; }

} // namespace orvel::parakeet
