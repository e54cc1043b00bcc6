// Exceptions never cross the C interface: every exported function that can
// allocate or call into code that throws runs its body through one of these.
#pragma once

#include <exception>
#include <new>

#include "core/log.h"
#include "orvel.h"

namespace orvel {

// Runs a body returning orvel_status; bad_alloc becomes "out of memory",
// anything else is logged under `where` and becomes `on_other`.
template <typename Fn>
orvel_status guard_status(const char* where, Fn&& fn, orvel_status on_other = ORVEL_STATUS_INVALID_ARGUMENT) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: out of memory", where);
        return ORVEL_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s", where, e.what());
        return on_other;
    } catch (...) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: unknown exception", where);
        return on_other;
    }
}

// Runs a body returning a value; any exception yields `fallback`.
template <typename T, typename Fn>
T guard_value(T fallback, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return fallback;
    }
}

} // namespace orvel
