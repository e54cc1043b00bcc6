// Statuses, versions, the ABI table, record initialisers and extension checks.
#include <cstddef>
#include <cstring>

#include "core/model.h"
#include "core/version_commit.h"
#include "orvel.h"

// The record layouts are ABI: pin them here so a change cannot go unnoticed.
#define ORVEL_PIN(T, size) \
    static_assert(sizeof(T) == (size), #T " size"); \
    static_assert(alignof(T) == 8, #T " alignment")
// Each pin fixes both size and alignment, so a field added, widened or removed stops the build
// instead of shifting data under callers compiled against the old header. The sizes count 8-byte
// pointers, so a build with 4-byte pointers fails here too: orvel_stream_text is 64 only because
// its eight fields take 8 bytes each.
ORVEL_PIN(orvel_model_load_params, 16);
ORVEL_PIN(orvel_session_params, 24);
ORVEL_PIN(orvel_run_params, 64);
ORVEL_PIN(orvel_stream_params, 24);
ORVEL_PIN(orvel_capabilities, 56);
ORVEL_PIN(orvel_timings, 24);
ORVEL_PIN(orvel_segment, 48);
ORVEL_PIN(orvel_word, 48);
ORVEL_PIN(orvel_token, 48);
ORVEL_PIN(orvel_stream_update, 48);
ORVEL_PIN(orvel_stream_text, 64);
ORVEL_PIN(orvel_session_limits, 32);
ORVEL_PIN(orvel_ext_header, 16);
ORVEL_PIN(orvel_backend_device, 64);
#undef ORVEL_PIN

// Size alone would not notice two fields of equal width changing places, so the offsets are pinned
// field by field as well.
static_assert(offsetof(orvel_model_load_params, backend) == 8 && offsetof(orvel_model_load_params, gpu_device) == 12);
static_assert(offsetof(orvel_session_params, n_threads) == 8 && offsetof(orvel_session_params, precision) == 12 &&
              offsetof(orvel_session_params, n_ctx) == 16);
// The single bool at 40 is followed by seven explicit padding bytes, which bring the ext pointer
// to the 8-aligned offset 48.
static_assert(offsetof(orvel_run_params, task) == 8 && offsetof(orvel_run_params, timestamp_kind) == 12 &&
              offsetof(orvel_run_params, pnc) == 16 && offsetof(orvel_run_params, itn) == 20 &&
              offsetof(orvel_run_params, language) == 24 && offsetof(orvel_run_params, target_language) == 32 &&
              offsetof(orvel_run_params, keep_special_tokens) == 40 && offsetof(orvel_run_params, ext) == 48 &&
              offsetof(orvel_run_params, n_draft) == 56);
static_assert(offsetof(orvel_stream_params, ext) == 8 && offsetof(orvel_stream_params, mode) == 16 &&
              offsetof(orvel_stream_params, stable_after) == 20);
// Four one-byte flags fill 28 to 31 exactly, so max_audio_ms lands on 32 with no hidden padding.
static_assert(offsetof(orvel_capabilities, sample_rate) == 8 && offsetof(orvel_capabilities, n_languages) == 12 &&
              offsetof(orvel_capabilities, languages) == 16 && offsetof(orvel_capabilities, max_timestamp_kind) == 24 &&
              offsetof(orvel_capabilities, lang_detect) == 28 && offsetof(orvel_capabilities, translate) == 29 &&
              offsetof(orvel_capabilities, streaming) == 30 && offsetof(orvel_capabilities, reserved_flag) == 31 &&
              offsetof(orvel_capabilities, max_audio_ms) == 32 &&
              offsetof(orvel_capabilities, n_translate_targets) == 40 &&
              offsetof(orvel_capabilities, translate_targets) == 48);
static_assert(offsetof(orvel_timings, load_ms) == 8 && offsetof(orvel_timings, mel_ms) == 12 &&
              offsetof(orvel_timings, encode_ms) == 16 && offsetof(orvel_timings, decode_ms) == 20);
static_assert(offsetof(orvel_segment, t0_ms) == 8 && offsetof(orvel_segment, t1_ms) == 16 &&
              offsetof(orvel_segment, first_word) == 24 && offsetof(orvel_segment, n_words) == 28 &&
              offsetof(orvel_segment, first_token) == 32 && offsetof(orvel_segment, n_tokens) == 36 &&
              offsetof(orvel_segment, text) == 40);
// A word has the same 48 bytes as a segment but not the same layout: offset 24 is reserved here,
// which puts first_token at 28 rather than 32. One record can't be read as the other.
static_assert(offsetof(orvel_word, t0_ms) == 8 && offsetof(orvel_word, t1_ms) == 16 &&
              offsetof(orvel_word, reserved) == 24 && offsetof(orvel_word, first_token) == 28 &&
              offsetof(orvel_word, n_tokens) == 32 && offsetof(orvel_word, text) == 40);
static_assert(offsetof(orvel_token, id) == 8 && offsetof(orvel_token, confidence) == 12 &&
              offsetof(orvel_token, t0_ms) == 16 && offsetof(orvel_token, t1_ms) == 24 &&
              offsetof(orvel_token, segment) == 32 && offsetof(orvel_token, word) == 36 &&
              offsetof(orvel_token, text) == 40);
// The last two offsets are the thresholds the header gives for writing these flags. A caller whose
// record is 40 bytes long ends just before committed_changed, so moving either flag would break
// that size test.
static_assert(offsetof(orvel_stream_update, changed) == 8 && offsetof(orvel_stream_update, final) == 9 &&
              offsetof(orvel_stream_update, revision) == 12 && offsetof(orvel_stream_update, audio_ms) == 16 &&
              offsetof(orvel_stream_update, processed_ms) == 24 && offsetof(orvel_stream_update, pending_ms) == 32 &&
              offsetof(orvel_stream_update, committed_changed) == 40 &&
              offsetof(orvel_stream_update, tentative_changed) == 41);
static_assert(offsetof(orvel_stream_text, text) == 8 && offsetof(orvel_stream_text, text_len) == 16 &&
              offsetof(orvel_stream_text, committed) == 24 && offsetof(orvel_stream_text, committed_len) == 32 &&
              offsetof(orvel_stream_text, tentative) == 40 && offsetof(orvel_stream_text, tentative_len) == 48 &&
              offsetof(orvel_stream_text, stable_len) == 56);
static_assert(offsetof(orvel_session_limits, n_ctx) == 8 && offsetof(orvel_session_limits, reserved) == 12 &&
              offsetof(orvel_session_limits, max_audio_ms) == 16 && offsetof(orvel_session_limits, kv_bytes) == 24);
static_assert(offsetof(orvel_backend_device, name) == 8 && offsetof(orvel_backend_device, description) == 16 &&
              offsetof(orvel_backend_device, backend) == 24 && offsetof(orvel_backend_device, device_id) == 32 &&
              offsetof(orvel_backend_device, memory_total) == 40 && offsetof(orvel_backend_device, memory_free) == 48 &&
              offsetof(orvel_backend_device, type) == 56);
static_assert(offsetof(orvel_ext_header, kind) == 8 && offsetof(orvel_ext_header, reserved) == 12);
// The width of an enum is left to the implementation, and this one is returned by value across the
// C boundary, so its width is pinned too.
static_assert(sizeof(orvel_status) == 4, "statuses are 32-bit");

namespace {

// Indexed directly by status value, so the order must follow orvel_status, from 0 to 18. A new
// status needs a text at its own index, a larger array and a larger bound in orvel_status_string;
// an entry left out at the end would be a null pointer.
const char* const kStatusText[19] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
};

// Index order within groups of equal size is ours to choose; the sizes are fixed.
const size_t kAbiSizes[14] = {
    sizeof(orvel_model_load_params), // 0: 16
    sizeof(orvel_session_params),    // 1: 24
    sizeof(orvel_run_params),        // 2: 64
    sizeof(orvel_stream_params),     // 3: 24
    sizeof(orvel_capabilities),      // 4: 56
    sizeof(orvel_timings),           // 5: 24
    sizeof(orvel_segment),           // 6: 48
    sizeof(orvel_word),              // 7: 48
    sizeof(orvel_token),             // 8: 48
    sizeof(orvel_stream_update),     // 9: 48
    sizeof(orvel_stream_text),       // 10: 64
    sizeof(orvel_session_limits),    // 11: 32
    sizeof(orvel_ext_header),        // 12: 16
    sizeof(orvel_backend_device),    // 13: 64
};

// Shared by the _init functions below. T must be a plain record with a struct_size member. Null
// passes straight through, so callers get back the pointer they gave.
template <typename T>
T* init_record(T* p) {
    if (p == nullptr) return nullptr;
    // Clears padding and reserved bytes along with the fields, and must come before struct_size is
    // stored or it would wipe it. Zero is thus the default of every field that an _init function
    // does not set afterwards.
    std::memset(static_cast<void*>(p), 0, sizeof(T));
    p->struct_size = sizeof(T);
    return p;
}

} // namespace

extern "C" {

// The cast to unsigned lets one comparison reject both ends: -1 becomes 4294967295, fails the test
// against 19 and yields "unknown status". The result is never null and must not be freed.
ORVEL_API const char* orvel_status_string(orvel_status status) {
    const auto code = static_cast<unsigned>(static_cast<int>(status));
    return code < 19 ? kStatusText[code] : "unknown status";
}

ORVEL_API const char* orvel_version(void) { return "0.1.0"; }

ORVEL_API const char* orvel_version_commit(void) { return ORVEL_VERSION_COMMIT; }

// A negative index wraps to a large unsigned value and gives 0, just like 14 and above.
ORVEL_API size_t orvel_abi_struct_size(int index) {
    const auto i = static_cast<unsigned>(index);
    return i < 14 ? kAbiSizes[i] : 0;
}

// One constant serves the whole table because the pins above prove an alignment of 8 for each of
// its 14 records.
ORVEL_API size_t orvel_abi_struct_align(int index) {
    return static_cast<unsigned>(index) < 14 ? 8 : 0;
}

ORVEL_API orvel_model_load_params* orvel_model_load_params_init(orvel_model_load_params* p) { return init_record(p); }
ORVEL_API orvel_session_params* orvel_session_params_init(orvel_session_params* p) { return init_record(p); }

// Unlike the plain initialisers around it, this one has defaults that are not zero. A record that
// is merely zeroed would ask for ORVEL_TIMESTAMPS_NONE and an n_draft of 0.
ORVEL_API orvel_run_params* orvel_run_params_init(orvel_run_params* p) {
    if (init_record(p) == nullptr) return nullptr;
    p->timestamp_kind = ORVEL_TIMESTAMPS_DEFAULT;
    p->n_draft = -1;
    return p;
}

ORVEL_API orvel_stream_params* orvel_stream_params_init(orvel_stream_params* p) { return init_record(p); }
// For records the library fills, the stored struct_size tells the writer how many bytes it may
// touch, so initialise them before passing them to a getter.
ORVEL_API orvel_capabilities* orvel_capabilities_init(orvel_capabilities* p) { return init_record(p); }
ORVEL_API orvel_session_limits* orvel_session_limits_init(orvel_session_limits* p) { return init_record(p); }
ORVEL_API orvel_timings* orvel_timings_init(orvel_timings* p) { return init_record(p); }
ORVEL_API orvel_stream_update* orvel_stream_update_init(orvel_stream_update* p) { return init_record(p); }
ORVEL_API orvel_stream_text* orvel_stream_text_init(orvel_stream_text* p) { return init_record(p); }
ORVEL_API orvel_segment* orvel_segment_init(orvel_segment* p) { return init_record(p); }
ORVEL_API orvel_backend_device* orvel_backend_device_init(orvel_backend_device* p) { return init_record(p); }
ORVEL_API orvel_word* orvel_word_init(orvel_word* p) { return init_record(p); }
ORVEL_API orvel_token* orvel_token_init(orvel_token* p) { return init_record(p); }

// The order of the tests matters: kind sits at offset 8 and is read only once the size covers the
// whole 16-byte header. With a min_size of 24, a 20-byte record of the right kind gives
// BAD_STRUCT_SIZE, while one of another kind gives INVALID_ARGUMENT. Records larger than min_size
// pass.
ORVEL_API orvel_status orvel_ext_check(const orvel_ext_header* ext, uint32_t kind, size_t min_size) {
    if (ext == nullptr) return ORVEL_STATUS_OK;
    if (ext->struct_size < sizeof(orvel_ext_header)) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    if (ext->kind != kind) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (ext->struct_size < min_size) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    return ORVEL_STATUS_OK;
}

// The decision belongs to the model's architecture. One that supplies no accepts_ext_kind hook
// accepts no extension in either slot.
ORVEL_API bool orvel_model_accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind) {
    if (model == nullptr || model->arch == nullptr || model->arch->accepts_ext_kind == nullptr) return false;
    return model->arch->accepts_ext_kind(model, slot, kind);
}

// feature is a bit number, not a mask: ORVEL_FEATURE_PNC is 4 and tests the bit worth 16. The
// bound keeps the shift count below 64, since shifting by the full width or more is undefined.
ORVEL_API bool orvel_model_supports(const orvel_model* model, uint32_t feature) {
    if (model == nullptr || feature >= 64) return false;
    return ((model->features >> feature) & 1u) != 0;
}

} // extern "C"
