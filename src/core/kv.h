// Typed readers of GGUF metadata. A key's type is checked before any ggml
// getter is called: ggml asserts on a type mismatch, and an assert ends the
// caller's process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvel.h"

struct gguf_context;
struct orvel_model;

namespace orvel {

enum class KvResult : int { Missing = 0, Ok = 1, WrongType = 2 };

KvResult read_string_kv(const gguf_context* ctx, const char* key, std::string& out);
KvResult read_bool_kv(const gguf_context* ctx, const char* key, bool& out);
KvResult read_uint32_kv(const gguf_context* ctx, const char* key, uint32_t& out);
KvResult read_int32_kv(const gguf_context* ctx, const char* key, int32_t& out);
KvResult read_float32_kv(const gguf_context* ctx, const char* key, float& out);
// int32, or uint32 stored bit for bit.
KvResult read_token_id_kv(const gguf_context* ctx, const char* key, int32_t& out);
KvResult read_string_array_kv(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
KvResult read_int32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// Logging wrappers; tag names the caller in messages. On failure out is unchanged.
orvel_status read_required_u32_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t& out);
orvel_status read_required_f32_kv(const gguf_context* ctx, const char* key, const char* tag, float& out);
orvel_status read_required_string_kv(const gguf_context* ctx, const char* key, const char* tag, std::string& out);
orvel_status read_optional_bool_kv(const gguf_context* ctx, const char* key, const char* tag, bool def, bool& out);
orvel_status read_optional_string_kv(const gguf_context* ctx, const char* key, const char* tag, const char* def,
                                     std::string& out);
orvel_status read_optional_int32_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t def,
                                    int32_t& out);
// An optional UINT32 key that keeps `out` as it is when absent; a key of
// another type logs "<tag>: "<key>" has wrong type" and returns 4.
orvel_status read_optional_u32_keep_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t& out);

orvel_status read_capability_kv(const gguf_context* ctx, orvel_capabilities& caps);
orvel_status read_languages_kv(const gguf_context* ctx, orvel_model& model);

// Values read from a model file are untrusted: every one that sizes an
// allocation, indexes a tensor or reaches ggml is bounded first. Returns 0
// when lo <= value <= hi, else logs "<tag>: <key> = <value> is out of range
// [lo, hi]" and returns 4.
orvel_status check_kv_range(const char* tag, const char* key, int64_t value, int64_t lo, int64_t hi);
// The same for floating-point values; NaN is always out of range.
orvel_status check_kv_range_f(const char* tag, const char* key, double value, double lo, double hi);
// The largest finite float: [-kMaxFiniteF32, kMaxFiniteF32] refuses NaN and
// the infinities only, [kMinPositiveF32, kMaxFiniteF32] also zero and below.
constexpr double kMaxFiniteF32 = 3.4028234663852886e38;
constexpr double kMinPositiveF32 = 1.401298464324817e-45;

// Every frame a front-end makes is encoder work: a hop below 1 ms of the
// 16 kHz input (16 samples) would let a file make a second of audio cost as
// much as ten or more; real front-ends hop 10 ms (160). 0 when hop_length is
// at least kMinHopLength or below 1 (left to the front-end's own check), else
// the range message for "stt.frontend.hop_length" and 4.
constexpr int64_t kMinHopLength = 16;
orvel_status check_min_hop(const char* tag, int64_t hop_length);

// printf-style: logs the text at error level and returns 4, so a reader can
// say `return load_fail(...)` on any check a model file fails.
orvel_status load_fail(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Returns from the enclosing function with expr's status unless it is 0.
#define ORVEL_TRY(expr)                                                                                                \
    do {                                                                                                               \
        const orvel_status st_ = (expr);                                                                               \
        if (st_ != ORVEL_STATUS_OK) return st_;                                                                        \
    } while (0)

} // namespace orvel
