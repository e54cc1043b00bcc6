/*
 * Looks up keys in a GGUF metadata handle and copies their values out, reporting absence and a
 * type mismatch as separate results. The readers get an index from find_typed or find_array_of,
 * return classify's verdict when it is negative, and call the ggml getter only afterwards. The
 * required and optional wrappers sit on top: they turn a KvResult into a status, fill in defaults
 * and log failures. The range checks take values already read, so a loader reads first and bounds
 * second. Nothing is kept between calls.
 */
#include "core/kv.h"

#include <cmath>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "core/log.h"
#include "core/model.h"
#include "gguf.h"

namespace orvel {

namespace {

// Index of key when present with the given type; -1 when absent; -2 otherwise.
int64_t find_typed(const gguf_context* ctx, const char* key, gguf_type type) {
    // A null context or key counts as absent, so the readers report Missing for it instead of
    // handing null to gguf.
    if (ctx == nullptr || key == nullptr) return -1;
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return -1;
    // The type must match exactly, with no conversion: a UINT32 key asked for as INT32 gives -2
    // even when its value would fit.
    return gguf_get_kv_type(ctx, id) == type ? id : -2;
}

// Meant for a negative index only: a valid one such as 0 would come out as WrongType, which is why
// callers test id < 0 first.
KvResult classify(int64_t id) {
    return id == -1 ? KvResult::Missing : KvResult::WrongType;
}

// Checks in two steps, because gguf_get_arr_type may only be asked about a key that is an array.
// The -1 or -2 from find_typed passes through, and an array of another element type becomes -2 as
// well.
int64_t find_array_of(const gguf_context* ctx, const char* key, gguf_type elem) {
    const int64_t id = find_typed(ctx, key, GGUF_TYPE_ARRAY);
    if (id < 0) return id;
    return gguf_get_arr_type(ctx, id) == elem ? id : -2;
}

void log_required(const char* tag, const char* key) {
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: required KV \"%s\" missing or wrong type", tag, key);
}

void log_optional(const char* tag, const char* key) {
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: optional KV \"%s\" has wrong type", tag, key);
}

} // namespace

KvResult read_string_kv(const gguf_context* ctx, const char* key, std::string& out) {
    const int64_t id = find_typed(ctx, key, GGUF_TYPE_STRING);
    if (id < 0) return classify(id);
    const char* v = gguf_get_val_str(ctx, id);
    if (v == nullptr) return KvResult::WrongType;
    // Assigned last, so out keeps its old value on Missing and WrongType.
    out = v;
    return KvResult::Ok;
}

KvResult read_bool_kv(const gguf_context* ctx, const char* key, bool& out) {
    const int64_t id = find_typed(ctx, key, GGUF_TYPE_BOOL);
    if (id < 0) return classify(id);
    out = gguf_get_val_bool(ctx, id);
    return KvResult::Ok;
}

KvResult read_uint32_kv(const gguf_context* ctx, const char* key, uint32_t& out) {
    const int64_t id = find_typed(ctx, key, GGUF_TYPE_UINT32);
    if (id < 0) return classify(id);
    out = gguf_get_val_u32(ctx, id);
    return KvResult::Ok;
}

KvResult read_int32_kv(const gguf_context* ctx, const char* key, int32_t& out) {
    const int64_t id = find_typed(ctx, key, GGUF_TYPE_INT32);
    if (id < 0) return classify(id);
    out = gguf_get_val_i32(ctx, id);
    return KvResult::Ok;
}

KvResult read_float32_kv(const gguf_context* ctx, const char* key, float& out) {
    const int64_t id = find_typed(ctx, key, GGUF_TYPE_FLOAT32);
    if (id < 0) return classify(id);
    out = gguf_get_val_f32(ctx, id);
    return KvResult::Ok;
}

// Falls back to UINT32 only on WrongType, so an absent key returns Missing without a second
// lookup. A stored 4294967295 becomes -1; a key of a third type ends as WrongType from the second
// read.
KvResult read_token_id_kv(const gguf_context* ctx, const char* key, int32_t& out) {
    KvResult r = read_int32_kv(ctx, key, out);
    if (r != KvResult::WrongType) return r;
    uint32_t u = 0;
    r = read_uint32_kv(ctx, key, u);
    if (r == KvResult::Ok) out = static_cast<int32_t>(u);
    return r;
}

KvResult read_string_array_kv(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    const int64_t id = find_array_of(ctx, key, GGUF_TYPE_STRING);
    if (id < 0) return classify(id);
    const size_t n = gguf_get_arr_n(ctx, id);
    // Strings gather in a local list so that a null element halfway through leaves out untouched.
    std::vector<std::string> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* s = gguf_get_arr_str(ctx, id, i);
        if (s == nullptr) return KvResult::WrongType;
        list.emplace_back(s);
    }
    out = std::move(list);
    return KvResult::Ok;
}

KvResult read_int32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    const int64_t id = find_array_of(ctx, key, GGUF_TYPE_INT32);
    if (id < 0) return classify(id);
    const size_t n = gguf_get_arr_n(ctx, id);
    // An empty array is settled before the data pointer is fetched, since a null pointer for zero
    // elements would otherwise be reported as WrongType.
    if (n == 0) {
        out.clear();
        return KvResult::Ok;
    }
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
    if (data == nullptr) return KvResult::WrongType;
    out.assign(data, data + n);
    return KvResult::Ok;
}

// Missing and WrongType share one message here. The value goes from unsigned to signed, so
// 2147483648 arrives as -2147483648; a caller that needs a positive number can follow up with
// check_kv_range.
orvel_status read_required_u32_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t& out) {
    uint32_t v = 0;
    if (read_uint32_kv(ctx, key, v) != KvResult::Ok) {
        log_required(tag, key);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    out = static_cast<int32_t>(v);
    return ORVEL_STATUS_OK;
}

orvel_status read_required_f32_kv(const gguf_context* ctx, const char* key, const char* tag, float& out) {
    if (read_float32_kv(ctx, key, out) != KvResult::Ok) {
        log_required(tag, key);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    return ORVEL_STATUS_OK;
}

orvel_status read_required_string_kv(const gguf_context* ctx, const char* key, const char* tag, std::string& out) {
    if (read_string_kv(ctx, key, out) != KvResult::Ok) {
        log_required(tag, key);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    return ORVEL_STATUS_OK;
}

// The default applies only to an absent key. A key that exists with another type is an error, so a
// malformed file does not silently run on defaults.
orvel_status read_optional_bool_kv(const gguf_context* ctx, const char* key, const char* tag, bool def, bool& out) {
    switch (read_bool_kv(ctx, key, out)) {
    case KvResult::Ok: return ORVEL_STATUS_OK;
    case KvResult::Missing: out = def; return ORVEL_STATUS_OK;
    default: log_optional(tag, key); return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
}

orvel_status read_optional_string_kv(const gguf_context* ctx, const char* key, const char* tag, const char* def,
                                     std::string& out) {
    switch (read_string_kv(ctx, key, out)) {
    case KvResult::Ok: return ORVEL_STATUS_OK;
    // A std::string cannot be assigned from a null pointer, so a null default becomes the empty
    // string.
    case KvResult::Missing: out = def != nullptr ? def : ""; return ORVEL_STATUS_OK;
    default: log_optional(tag, key); return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
}

orvel_status read_optional_int32_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t def,
                                    int32_t& out) {
    switch (read_int32_kv(ctx, key, out)) {
    case KvResult::Ok: return ORVEL_STATUS_OK;
    case KvResult::Missing: out = def; return ORVEL_STATUS_OK;
    default: log_optional(tag, key); return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
}

orvel_status read_optional_u32_keep_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t& out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    case KvResult::Missing: return ORVEL_STATUS_OK;
    case KvResult::Ok: out = static_cast<int32_t>(v); return ORVEL_STATUS_OK;
    default:
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: \"%s\" has wrong type", tag, key);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
}

orvel_status read_capability_kv(const gguf_context* ctx, orvel_capabilities& caps) {
    // Without this test every lookup on a null context would come back Missing and the call would
    // succeed.
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const std::pair<const char*, bool*> flags[] = {
        {"stt.capability.translate", &caps.translate},
        {"stt.capability.lang_detect", &caps.lang_detect},
        {"stt.capability.streaming", &caps.streaming},
    };
    for (const auto& [key, flag] : flags) {
        // Missing passes and leaves the flag as the caller had set it. Flags are written in table
        // order, so when the streaming key is mistyped the first two may already have changed.
        if (read_bool_kv(ctx, key, *flag) == KvResult::WrongType) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    return ORVEL_STATUS_OK;
}

orvel_status read_languages_kv(const gguf_context* ctx, orvel_model& model) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    using Setter = void (orvel_model::*)(std::vector<std::string>);
    const std::pair<const char*, Setter> lists[] = {
        {"general.languages", &orvel_model::set_languages},
        {"stt.translation.target_languages", &orvel_model::set_translate_target_languages},
        {"stt.translation.pairs", &orvel_model::set_translation_pairs},
    };
    for (const auto& [key, setter] : lists) {
        std::vector<std::string> list;
        switch (read_string_array_kv(ctx, key, list)) {
        // An empty array still counts as Ok and calls the setter with an empty list, whereas an
        // absent key does not call it.
        case KvResult::Ok: (model.*setter)(std::move(list)); break;
        case KvResult::WrongType: return ORVEL_STATUS_GGUF_LOAD_ERROR;
        case KvResult::Missing: break;
        }
    }
    return ORVEL_STATUS_OK;
}

// The 64-bit parameters hold every int32 and uint32 value exactly, so neither wraps before the
// comparison. With lo 1 and hi 8, 8 passes and 9 fails.
orvel_status check_kv_range(const char* tag, const char* key, int64_t value, int64_t lo, int64_t hi) {
    if (value >= lo && value <= hi) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s = %lld is out of range [%lld, %lld]", tag, key,
            static_cast<long long>(value), static_cast<long long>(lo), static_cast<long long>(hi));
    return ORVEL_STATUS_GGUF_LOAD_ERROR;
}

orvel_status check_kv_range_f(const char* tag, const char* key, double value, double lo, double hi) {
    // Finite bounds also refuse the infinities: with hi at kMaxFiniteF32, positive infinity fails
    // value <= hi.
    if (!std::isnan(value) && value >= lo && value <= hi) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: %s = %g is out of range [%g, %g]", tag, key, value, lo, hi);
    return ORVEL_STATUS_GGUF_LOAD_ERROR;
}

orvel_status check_min_hop(const char* tag, int64_t hop_length) {
    // With kMinHopLength at 16, a hop of 0 passes here, 8 is refused and 160 is accepted; anything
    // above INT32_MAX is refused too.
    if (hop_length < 1) return ORVEL_STATUS_OK;
    return check_kv_range(tag, "stt.frontend.hop_length", hop_length, kMinHopLength, INT32_MAX);
}

orvel_status load_fail(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 1023 characters plus the terminator.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text goes in as an argument, not as the format, so a percent sign that came
    // from a key or path is not expanded again.
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s", buf);
    return ORVEL_STATUS_GGUF_LOAD_ERROR;
}

} // namespace orvel
