// The initialiser of Voxtral Realtime's stream extension record. Its byte
// layout is part of the interface, so it is pinned here.
#include <cstddef>
#include <cstring>

#include "orvel.h"

static_assert(sizeof(orvel_voxtral_realtime_stream_ext) == 24, "VRST record size");
static_assert(offsetof(orvel_voxtral_realtime_stream_ext, kind) == 8 &&
                  offsetof(orvel_voxtral_realtime_stream_ext, reserved) == 12 &&
                  offsetof(orvel_voxtral_realtime_stream_ext, num_delay_tokens) == 16 &&
                  offsetof(orvel_voxtral_realtime_stream_ext, process_interval_ms) == 20,
              "VRST record layout");

extern "C" {

ORVEL_API orvel_voxtral_realtime_stream_ext* orvel_voxtral_realtime_stream_ext_init(
    orvel_voxtral_realtime_stream_ext* p) {
    if (p == nullptr) return nullptr;
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = ORVEL_EXT_KIND('V', 'R', 'S', 'T');
    p->num_delay_tokens = -1;
    p->process_interval_ms = -1;
    return p;
}

} // extern "C"
