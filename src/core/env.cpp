/*
 * Reads switches from the process environment afresh at each call, and lets two of them override a
 * pair of on/off choices the caller has already made.
 */
#include "core/env.h"

#include <cstdlib>

namespace orvel {

const char* env::str(const char* name) {
    if (name == nullptr) return nullptr;
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

bool env::flag(const char* name) {
    const char* v = str(name);
    return v != nullptr && v[0] != '0';
}

void flash::apply_env_overrides(bool& first, bool& second) {
    if (env::flag("ORVEL_NO_FLASH")) first = second = false;
    if (env::flag("ORVEL_FORCE_FLASH")) first = second = true;
}

} // namespace orvel
