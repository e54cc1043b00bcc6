// How much of a stream's current text is stable enough to publish as
// committed: the family says so through its committed counts, or successive
// texts have to agree. The committed text only ever grows by appending.
#pragma once

#include <cstddef>
#include <string>

#include "core/model.h"

namespace orvel {

struct StreamTextDelta {
    bool committed_changed = false;
    bool tentative_changed = false;
};

// The stable-prefix kind of an architecture: 0 agreement of recent texts,
// 1 and 2 the family's committed counts, anything else nothing before
// finalize. A null or unknown name is 0.
int stream_stable_prefix_impl_for_arch(const char* name);

// Moves p back to the start of the UTF-8 character it falls in; p at or past
// the end gives the length.
size_t utf8_cut(const std::string& x, size_t p);

// Splits the session's current text into committed and tentative text after
// a successful feed (final false) or finalize (final true).
StreamTextDelta apply_stream_text_policy(orvel_session* session, bool final);

} // namespace orvel
