// The initialiser of Moonshine Streaming's stream extension record. Its byte
// layout is part of the interface, so it is pinned here.
#include <cstddef>
#include <cstring>

#include "orvel.h"

static_assert(sizeof(orvel_moonshine_streaming_stream_ext) == 24, "MSST record size");
static_assert(offsetof(orvel_moonshine_streaming_stream_ext, kind) == 8 &&
                  offsetof(orvel_moonshine_streaming_stream_ext, reserved0) == 12 &&
                  offsetof(orvel_moonshine_streaming_stream_ext, decode_interval_ms) == 16 &&
                  offsetof(orvel_moonshine_streaming_stream_ext, reserved1) == 20,
              "MSST record layout");

extern "C" {

ORVEL_API orvel_moonshine_streaming_stream_ext* orvel_moonshine_streaming_stream_ext_init(
    orvel_moonshine_streaming_stream_ext* p) {
    if (p == nullptr) return nullptr;
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = ORVEL_EXT_KIND('M', 'S', 'S', 'T');
    p->decode_interval_ms = -1;
    return p;
}

} // extern "C"
