// Tensor dumps for comparing intermediate values with a reference: switched
// on for the whole process by ORVEL_DUMP_DIR (read once, at the first init).
// Each dump is <dir>/<prefix><name>.f32 (raw float32) and a .json sidecar.
// Every notice and warning goes to standard error, prefixed "orvel-debug: ".
#pragma once

#include <cstdint>

struct ggml_tensor;

namespace orvel::debug {

bool init();
bool enabled();
const char* dump_dir(); // null when dumping is off

// The name prefix stack is per thread: sessions on different threads keep
// their own prefixes. Only the top entry is used.
void push_name_prefix(const char* prefix);
void pop_name_prefix();

// Keeps a graph tensor's data after compute (marks it a graph output).
void mark_tensor_for_dump(ggml_tensor* t);
void dump_tensor(const char* name, const ggml_tensor* t, const char* stage = nullptr);
// dump_tensor for a tap a graph may not have (a null tensor is skipped).
void dump_if(const char* name, const ggml_tensor* t, const char* stage = nullptr);
void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int32_t rank,
                   const char* stage = nullptr);

void warn(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace orvel::debug
