/*
 * Turns an architecture name into its family's descriptor by scanning a constant table. The
 * descriptors are defined with their families and only declared here, so the table holds plain
 * addresses and needs no registration step at start-up. Legacy Whisper files bypass the table and
 * go through a loader whose address is handed out separately.
 */
#include "core/registry.h"

#include <cstring>

namespace orvel::parakeet {
// Without extern, a const at namespace scope would be a new object private to this file instead of
// a reference to the family's own.
extern const Arch arch;
}
namespace orvel::canary {
extern const Arch arch;
}
namespace orvel::qwen3_asr {
extern const Arch arch;
}
namespace orvel::whisper {
extern const Arch arch;
orvel_status load_from_bin(const char* path, const orvel_model_load_params* params, orvel_model** out);
}
namespace orvel::moonshine {
extern const Arch arch;
}
namespace orvel::sensevoice {
extern const Arch arch;
}
namespace orvel::gigaam {
extern const Arch arch;
}
namespace orvel::medasr {
extern const Arch arch;
}
namespace orvel::cohere {
extern const Arch arch;
}
namespace orvel::moonshine_streaming {
extern const Arch arch;
}
namespace orvel::granite_nar {
extern const Arch arch;
}

namespace orvel {

namespace {

struct Entry {
    const char* name;
    const Arch* arch;
};

// A family plugs in by replacing its null with the address of its `arch`
// (and declaring it above this table). Names without a descriptor load as
// "unsupported architecture".
const Entry kArchs[] = {
    {"parakeet", &parakeet::arch},
    {"cohere_asr", &cohere::arch},
    {"canary", &canary::arch},
    {"qwen3_asr", &qwen3_asr::arch},
    {"voxtral", nullptr},
    {"voxtral_realtime", nullptr},
    {"canary_qwen", nullptr},
    {"whisper", &whisper::arch},
    {"moonshine", &moonshine::arch},
    {"moonshine_streaming", &moonshine_streaming::arch},
    {"sensevoice", &sensevoice::arch},
    {"funasr_nano", nullptr},
    {"gigaam", &gigaam::arch},
    {"granite_speech", nullptr},
    {"granite_speech_nar", &granite_nar::arch},
    {"medasr", &medasr::arch},
};

} // namespace

const Arch* find_arch(const char* name) {
    if (name == nullptr) return nullptr;
    // A listed name with a null descriptor, such as "voxtral", gives the same null as a name that
    // is not in the table.
    for (const Entry& e : kArchs) {
        if (std::strcmp(e.name, name) == 0) return e.arch;
    }
    return nullptr;
}

LegacyLoadFn legacy_whisper_loader() { return &whisper::load_from_bin; }

} // namespace orvel
