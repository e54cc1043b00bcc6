// Process-wide logging: one sink for the library's messages and, once a
// caller has installed a callback, for ggml's own messages too.
#pragma once

#include "ggml.h"
#include "orvel.h"

namespace orvel {

// printf-style; formatted into 1024 bytes (longer text is cut to 1023).
void log_msg(orvel_log_level level, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Sends an already formatted text to the sink with the same dispatch as
// log_msg: standard error plus a newline when no callback was ever set,
// nothing for the silenced sink, the callback otherwise.
void log_dispatch(orvel_log_level level, const char* text);

// Sends a text only to a callback the caller installed: never to standard
// error, and nothing while the library is silenced.
void log_callback_only(orvel_log_level level, const char* text);

} // namespace orvel

extern "C" {
// The silent sink installed by orvel_log_set(nullptr, ...).
void orvel_log_cb_disabled(orvel_log_level level, const char* text, void* user_data);
// ggml's log callback once orvel_log_set has been called.
void orvel_ggml_log_bridge(enum ggml_log_level level, const char* text, void* user_data);
}
