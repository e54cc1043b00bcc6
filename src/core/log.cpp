/*
 * Sends the library's own messages and those of ggml to one process-wide destination. Formatted
 * text from log_msg and bridged text from ggml meet in log_dispatch, which picks stderr, silence
 * or the installed callback. The callback pointer has three states: null until orvel_log_set is
 * first called, the disabled function after a null callback, or the user's function.
 */
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<orvel_log_callback> g_callback{nullptr};
// Written just before the callback; which user data a concurrent message sees
// is not ordered, only the callback pointer itself is.
void* g_user_data = nullptr;

constexpr size_t kMessageBytes = 1024;

orvel_log_level map_ggml_level(int level) {
    switch (level) {
    case GGML_LOG_LEVEL_NONE: return ORVEL_LOG_LEVEL_NONE;
    case GGML_LOG_LEVEL_DEBUG: return ORVEL_LOG_LEVEL_DEBUG;
    case GGML_LOG_LEVEL_INFO: return ORVEL_LOG_LEVEL_INFO;
    case GGML_LOG_LEVEL_WARN: return ORVEL_LOG_LEVEL_WARN;
    case GGML_LOG_LEVEL_ERROR: return ORVEL_LOG_LEVEL_ERROR;
    case GGML_LOG_LEVEL_CONT: return ORVEL_LOG_LEVEL_CONT;
    // An unknown ggml level is still shown, as information.
    default: return ORVEL_LOG_LEVEL_INFO;
    }
}

} // namespace

extern "C" void orvel_log_cb_disabled(orvel_log_level, const char*, void*) {}

namespace orvel {

void log_dispatch(orvel_log_level level, const char* text) {
    orvel_log_callback cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (cb == &orvel_log_cb_disabled) return;
    cb(level, text, g_user_data);
}

// Differs from log_dispatch in the null state, where it stays silent instead of writing to stderr.
void log_callback_only(orvel_log_level level, const char* text) {
    orvel_log_callback cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr || cb == &orvel_log_cb_disabled) return;
    cb(level, text, g_user_data);
}

void log_msg(orvel_log_level level, const char* fmt, ...) {
    char buf[kMessageBytes];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_dispatch(level, buf);
}

} // namespace orvel

extern "C" void orvel_ggml_log_bridge(enum ggml_log_level ggml_level, const char* text, void*) {
    if (text == nullptr) return;
    char buf[kMessageBytes];
    std::snprintf(buf, sizeof buf, "%s", text);
    size_t n = 0;
    while (n < sizeof buf && buf[n] != '\0') ++n;
    // One trailing newline is dropped, as log_dispatch adds its own on stderr: "abc\n" has n = 4,
    // so buf[3] becomes the terminator.
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    orvel::log_dispatch(map_ggml_level(ggml_level), buf);
}

extern "C" ORVEL_API void orvel_log_set(orvel_log_callback callback, void* user_data) {
    g_user_data = user_data;
    // Storing the disabled function for null keeps a null pointer meaning "not set yet", so
    // passing null silences output instead of bringing stderr back.
    g_callback.store(callback != nullptr ? callback : &orvel_log_cb_disabled, std::memory_order_release);
    ggml_log_set(orvel_ggml_log_bridge, nullptr);
}
