// Initialisers of Parakeet's two stream extension records. Their byte layout
// is part of the interface, so it is pinned here.
#include <cstddef>
#include <cstring>

#include "orvel.h"

// Compile-time checks stop the build if a record's size or a checked offset moves, while each
// initialiser prepares a record the caller owns and hands the same pointer back, or null for null.
static_assert(sizeof(orvel_parakeet_buffered_stream_ext) == 32, "PKBS record size");
static_assert(offsetof(orvel_parakeet_buffered_stream_ext, kind) == 8 &&
                  offsetof(orvel_parakeet_buffered_stream_ext, left_ms) == 16 &&
                  offsetof(orvel_parakeet_buffered_stream_ext, chunk_ms) == 20 &&
                  offsetof(orvel_parakeet_buffered_stream_ext, right_ms) == 24 &&
                  offsetof(orvel_parakeet_buffered_stream_ext, reserved1) == 28,
              "PKBS record layout");
static_assert(sizeof(orvel_parakeet_stream_ext) == 24, "PKST record size");
static_assert(offsetof(orvel_parakeet_stream_ext, kind) == 8 &&
                  offsetof(orvel_parakeet_stream_ext, att_context_right) == 16 &&
                  offsetof(orvel_parakeet_stream_ext, reserved1) == 20,
              "PKST record layout");

extern "C" {

ORVEL_API orvel_parakeet_buffered_stream_ext* orvel_parakeet_buffered_stream_ext_init(
    orvel_parakeet_buffered_stream_ext* p) {
    if (p == nullptr) return nullptr;
    // Clears the reserved fields and any padding as well, so it has to run before the assignments
    // below, which it would otherwise wipe out.
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = ORVEL_EXT_KIND('P', 'K', 'B', 'S');
    // The times start at -1 rather than the zero left by memset, so an untouched field can be told
    // from an explicit 0.
    p->left_ms = -1;
    p->chunk_ms = -1;
    p->right_ms = -1;
    return p;
}

ORVEL_API orvel_parakeet_stream_ext* orvel_parakeet_stream_ext_init(orvel_parakeet_stream_ext* p) {
    if (p == nullptr) return nullptr;
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = ORVEL_EXT_KIND('P', 'K', 'S', 'T');
    // As in the other record, -1 keeps an unset context distinct from a context of 0.
    p->att_context_right = -1;
    return p;
}

} // extern "C"
