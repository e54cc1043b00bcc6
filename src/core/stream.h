// What the live-stream families share of the core's stream handling.
#pragma once

#include "core/model.h"
#include "orvel.h"

namespace orvel {

// The caller's update record (when given) filled from the session: the
// changed flag as given, the stream's revision, the audio received and
// processed so far and what lies between, in milliseconds.
void fill_stream_update(const orvel_session& s, orvel_stream_update* update, bool changed);

} // namespace orvel
