// Read-only views of a model and of a session's results. Nothing here
// changes a result; strings handed out point into the objects themselves.
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/model.h"
#include "orvel.h"

namespace {

using Session = orvel_session;
using TokenEntry = orvel_session::TokenEntry;
using WordEntry = orvel_session::WordEntry;
using SegmentEntry = orvel_session::SegmentEntry;

// String getters return this instead of null when there is nothing to show, so callers can print
// the result unchecked.
const char kEmpty[] = "";

// The smallest struct_size each kind of record may declare. A smaller one is refused before
// anything is written, since the caller's memory may end there.
constexpr uint64_t kCapabilitiesMinSize = 31;
constexpr uint64_t kItemRecordSize = 48; // segment, word and token records
constexpr uint64_t kTimingsSize = 24;
constexpr uint64_t kLimitsSize = 32;

// One result, either the session's current one or an entry of its batch list.
struct ResultView {
    // The pointers borrow from the session and nothing is copied, so a view must not outlive the
    // getter call that made it.
    const std::vector<TokenEntry>* tokens;
    const std::vector<WordEntry>* words;
    const std::vector<SegmentEntry>* segments;
    const std::string* text;
    const std::string* language;
    int32_t timestamp_kind;
    int32_t status;
};

ResultView view_of(const Session& s) {
    // The current result carries no status of its own, so it reads as OK; a batch entry brings the
    // status stored with it.
    return {&s.tokens, &s.words, &s.segments, &s.text, &s.language, s.timestamp_kind, ORVEL_STATUS_OK};
}

ResultView view_of(const Session::ResultSet& r) {
    return {&r.tokens, &r.words, &r.segments, &r.text, &r.language, r.timestamp_kind, r.status};
}

// The current result, or nothing when there is none.
bool current_result(const Session* s, ResultView* out) {
    // On false *out is left untouched, so callers must test the return value before reading the
    // view.
    if (s == nullptr || !s->has_result) return false;
    *out = view_of(*s);
    return true;
}

// Entry b of the last batch; with no batch list, index 0 is the current
// result. `need_result` refuses an entry whose has_result is false.
bool batch_entry(const Session* s, int32_t b, bool need_result, ResultView* out) {
    if (s == nullptr || b < 0) return false;
    // A session without a batch list acts as a batch of one, so the batch getters also work after
    // a single run.
    if (s->batch_results.empty()) return b == 0 && current_result(s, out);
    if (static_cast<size_t>(b) >= s->batch_results.size()) return false;
    const Session::ResultSet& r = s->batch_results[static_cast<size_t>(b)];
    // orvel_batch_status passes false for need_result, so the status of an entry that produced no
    // result can still be read.
    if (need_result && !r.has_result) return false;
    *out = view_of(r);
    return true;
}

int32_t count32(size_t n) {
    // Clamps instead of letting a huge size wrap to a negative count.
    return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

// Refuses a short record, zeroes the library's part of it and reports whether
// it may be filled; the caller's struct_size is kept.
template <typename Rec>
orvel_status begin_item_record(Rec* out) {
    // The size check and the clearing below both rely on this size, so changing a record's layout
    // stops the build here.
    static_assert(sizeof(Rec) == kItemRecordSize, "item records are 48 bytes");
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < kItemRecordSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    // Skips the leading 8-byte struct_size and clears the other 40 bytes, so a record reused by
    // the caller keeps nothing from an earlier item.
    std::memset(reinterpret_cast<unsigned char*>(out) + sizeof(uint64_t), 0, sizeof(Rec) - sizeof(uint64_t));
    return ORVEL_STATUS_OK;
}

void fill(orvel_segment* out, const SegmentEntry& e) {
    out->t0_ms = e.t0_ms;
    out->t1_ms = e.t1_ms;
    out->first_word = e.first_word;
    out->n_words = e.n_words;
    out->first_token = e.first_token;
    out->n_tokens = e.n_tokens;
    // The text is borrowed from the entry, so the pointer lasts only as long as the session keeps
    // that entry unchanged.
    out->text = e.text.c_str();
}

void fill(orvel_word* out, const WordEntry& e) {
    out->t0_ms = e.t0_ms;
    out->t1_ms = e.t1_ms;
    out->reserved = e.reserved;
    out->first_token = e.first_token;
    out->n_tokens = e.n_tokens;
    out->_pad0 = 0;
    out->text = e.text.c_str();
}

void fill(orvel_token* out, const TokenEntry& e) {
    out->id = e.id;
    out->confidence = e.confidence;
    out->t0_ms = e.t0_ms;
    out->t1_ms = e.t1_ms;
    out->segment = e.segment;
    out->word = e.word;
    out->text = e.text.c_str();
}

// The second parameter is never read; its type alone selects the list, which lets get_item serve
// all three record types with one body.
const std::vector<SegmentEntry>& items(const ResultView& v, const orvel_segment*) { return *v.segments; }
const std::vector<WordEntry>& items(const ResultView& v, const orvel_word*) { return *v.words; }
const std::vector<TokenEntry>& items(const ResultView& v, const orvel_token*) { return *v.tokens; }

// Shared body of the six item getters: `found` says whether the result exists.
template <typename Rec>
orvel_status get_item(bool found, const ResultView& v, int32_t i, Rec* out) {
    // The record is checked before anything else, so a null or short one is reported even when
    // there is no result.
    const orvel_status st = begin_item_record(out);
    if (st != ORVEL_STATUS_OK) return st;
    // A missing result or an index outside the list is not an error: the caller gets OK and a
    // record that is zero after struct_size.
    if (!found || i < 0) return ORVEL_STATUS_OK;
    const auto& list = items(v, out);
    // The cast cannot turn a negative index into a huge one, because those have returned above.
    if (static_cast<size_t>(i) >= list.size()) return ORVEL_STATUS_OK;
    fill(out, list[static_cast<size_t>(i)]);
    return ORVEL_STATUS_OK;
}

float us_to_ms(int64_t us) { return static_cast<float>(us) / 1000.0f; }

void fill_timings(orvel_timings* out, const orvel_model* model, int64_t mel_us, int64_t encode_us,
                  int64_t decode_us) {
    // Load time belongs to the model, so every session and batch entry of that model reports the
    // same figure; without a model it is 0.
    out->load_ms = us_to_ms(model != nullptr ? model->load_us : 0);
    out->mel_ms = us_to_ms(mel_us);
    out->encode_ms = us_to_ms(encode_us);
    out->decode_ms = us_to_ms(decode_us);
}

// Products of model-supplied limits must not overflow into undefined
// behaviour; they saturate instead.
int64_t saturating_mul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        // An overflow needs two non-zero factors, so their signs alone tell which end was passed:
        // 2^40 * 2^30 gives the maximum, -2^40 * 2^30 the minimum.
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return r;
}

// Drops the fraction, so 1234.9 becomes 1234. Converting a double that does not fit is undefined
// in C++, hence the test before the cast. The caller passes a product of positive numbers, so
// there is no lower bound to check.
int64_t truncate_ms(double v) {
    // 2^63 as a double; anything at or above it does not fit.
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

} // namespace

extern "C" {

// ---- model ----------------------------------------------------------------------

ORVEL_API orvel_status orvel_model_get_capabilities(const orvel_model* model, orvel_capabilities* out) {
    if (model == nullptr || out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < kCapabilitiesMinSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    // Copies the smaller of the two sizes. A caller with a shorter record gets just the fields it
    // has room for, and one with a longer record keeps its extra tail untouched.
    const size_t n = out->struct_size < sizeof(orvel_capabilities) ? static_cast<size_t>(out->struct_size)
                                                                   : sizeof(orvel_capabilities);
    const size_t head = sizeof(uint64_t);
    // Starting after struct_size keeps the caller's value. The length cannot underflow, since n is
    // at least 31 and head is 8.
    std::memcpy(reinterpret_cast<unsigned char*>(out) + head, reinterpret_cast<const unsigned char*>(&model->caps) + head,
                n - head);
    return ORVEL_STATUS_OK;
}

ORVEL_API const char* orvel_model_arch_string(const orvel_model* model) {
    if (model == nullptr || model->arch == nullptr || model->arch->name == nullptr) return kEmpty;
    return model->arch->name;
}

ORVEL_API const char* orvel_model_variant_string(const orvel_model* model) {
    return model != nullptr ? model->variant.c_str() : kEmpty;
}

ORVEL_API const char* orvel_model_meta_val_str(const orvel_model* model, const char* key) {
    if (model == nullptr || key == nullptr) return kEmpty;
    // The lookup copies the key, and that copy may fail to allocate.
    return orvel::guard_value<const char*>(kEmpty, [&]() -> const char* {
        const auto it = model->meta.find(key);
        // A missing key and a key with an empty value look the same to the caller.
        return it != model->meta.end() ? it->second.c_str() : kEmpty;
    });
}

ORVEL_API const char* orvel_model_backend(const orvel_model* model) {
    return model != nullptr ? model->backend_name.c_str() : kEmpty;
}

// ---- current result --------------------------------------------------------------

ORVEL_API const char* orvel_full_text(const orvel_session* session) {
    // Left uninitialised because it is read only after current_result has filled it; the other
    // getters that return a plain value do the same.
    ResultView v;
    return current_result(session, &v) ? v.text->c_str() : kEmpty;
}

ORVEL_API const char* orvel_detected_language(const orvel_session* session) {
    ResultView v;
    return current_result(session, &v) ? v.language->c_str() : kEmpty;
}

ORVEL_API int32_t orvel_returned_timestamp_kind(const orvel_session* session) {
    ResultView v;
    return current_result(session, &v) ? v.timestamp_kind : 0;
}

ORVEL_API int32_t orvel_n_segments(const orvel_session* session) {
    ResultView v;
    return current_result(session, &v) ? count32(v.segments->size()) : 0;
}

ORVEL_API int32_t orvel_n_words(const orvel_session* session) {
    ResultView v;
    return current_result(session, &v) ? count32(v.words->size()) : 0;
}

ORVEL_API int32_t orvel_n_tokens(const orvel_session* session) {
    ResultView v;
    return current_result(session, &v) ? count32(v.tokens->size()) : 0;
}

ORVEL_API orvel_status orvel_get_segment(const orvel_session* session, int32_t i, orvel_segment* out) {
    // Zeroed because get_item receives the view even when nothing was found; it follows the
    // pointers only when found is true.
    ResultView v{};
    const bool found = current_result(session, &v);
    return get_item(found, v, i, out);
}

ORVEL_API orvel_status orvel_get_word(const orvel_session* session, int32_t i, orvel_word* out) {
    ResultView v{};
    const bool found = current_result(session, &v);
    return get_item(found, v, i, out);
}

ORVEL_API orvel_status orvel_get_token(const orvel_session* session, int32_t i, orvel_token* out) {
    ResultView v{};
    const bool found = current_result(session, &v);
    return get_item(found, v, i, out);
}

// ---- timings -----------------------------------------------------------------------

ORVEL_API orvel_status orvel_get_timings(const orvel_session* session, orvel_timings* out) {
    if (session == nullptr || out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < kTimingsSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    fill_timings(out, session->model, session->mel_us, session->encode_us, session->decode_us);
    return ORVEL_STATUS_OK;
}

// Logs one line at info level with the same figures orvel_get_timings returns, and does nothing
// for a null session.
ORVEL_API void orvel_print_timings(const orvel_session* session) {
    if (session == nullptr) return;
    orvel_timings t;
    orvel_timings_init(&t);
    fill_timings(&t, session->model, session->mel_us, session->encode_us, session->decode_us);
    char buf[256];
    std::snprintf(buf, sizeof buf, "timings: load=%.2f ms  mel=%.2f ms  encode=%.2f ms  decode=%.2f ms",
                  static_cast<double>(t.load_ms), static_cast<double>(t.mel_ms), static_cast<double>(t.encode_ms),
                  static_cast<double>(t.decode_ms));
    orvel::log_dispatch(ORVEL_LOG_LEVEL_INFO, buf);
}

// Clears just the session's own counters: the load time stays with the model, and batch entries
// keep the times stored in them.
ORVEL_API void orvel_reset_timings(orvel_session* session) {
    if (session == nullptr) return;
    session->mel_us = 0;
    session->encode_us = 0;
    session->decode_us = 0;
}

// ---- batch results -------------------------------------------------------------------

ORVEL_API int32_t orvel_batch_n_results(const orvel_session* session) {
    if (session == nullptr) return 0;
    // Follows the same rule as batch_entry, so each index below this count is accepted by
    // orvel_batch_status. The count includes entries that have no result.
    if (!session->batch_results.empty()) return count32(session->batch_results.size());
    return session->has_result ? 1 : 0;
}

ORVEL_API orvel_status orvel_batch_status(const orvel_session* session, int32_t b) {
    ResultView v;
    // A bad index gives invalid argument, and so does index 0 when there is neither a batch list
    // nor a current result.
    if (!batch_entry(session, b, false, &v)) return ORVEL_STATUS_INVALID_ARGUMENT;
    return static_cast<orvel_status>(v.status);
}

ORVEL_API const char* orvel_batch_full_text(const orvel_session* session, int32_t b) {
    ResultView v;
    // An entry without a result reads as empty text here, and as 0 in the batch counts below.
    return batch_entry(session, b, true, &v) ? v.text->c_str() : kEmpty;
}

ORVEL_API const char* orvel_batch_detected_language(const orvel_session* session, int32_t b) {
    ResultView v;
    return batch_entry(session, b, true, &v) ? v.language->c_str() : kEmpty;
}

ORVEL_API int32_t orvel_batch_returned_timestamp_kind(const orvel_session* session, int32_t b) {
    ResultView v;
    return batch_entry(session, b, true, &v) ? v.timestamp_kind : 0;
}

ORVEL_API int32_t orvel_batch_n_segments(const orvel_session* session, int32_t b) {
    ResultView v;
    // Zero can mean no segments, a bad index or an entry without a result; orvel_batch_status
    // helps tell these apart.
    return batch_entry(session, b, true, &v) ? count32(v.segments->size()) : 0;
}

ORVEL_API int32_t orvel_batch_n_words(const orvel_session* session, int32_t b) {
    ResultView v;
    return batch_entry(session, b, true, &v) ? count32(v.words->size()) : 0;
}

ORVEL_API int32_t orvel_batch_n_tokens(const orvel_session* session, int32_t b) {
    ResultView v;
    return batch_entry(session, b, true, &v) ? count32(v.tokens->size()) : 0;
}

ORVEL_API orvel_status orvel_batch_get_segment(const orvel_session* session, int32_t b, int32_t j,
                                               orvel_segment* out) {
    ResultView v{};
    const bool found = batch_entry(session, b, true, &v);
    // As with the single-result getters, a bad b or j still returns OK with a cleared record.
    return get_item(found, v, j, out);
}

ORVEL_API orvel_status orvel_batch_get_word(const orvel_session* session, int32_t b, int32_t j, orvel_word* out) {
    ResultView v{};
    const bool found = batch_entry(session, b, true, &v);
    return get_item(found, v, j, out);
}

ORVEL_API orvel_status orvel_batch_get_token(const orvel_session* session, int32_t b, int32_t j, orvel_token* out) {
    ResultView v{};
    const bool found = batch_entry(session, b, true, &v);
    return get_item(found, v, j, out);
}

ORVEL_API orvel_status orvel_batch_get_timings(const orvel_session* session, int32_t b, orvel_timings* out) {
    if (session == nullptr || out == nullptr || b < 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    const auto& list = session->batch_results;
    // With no batch list only index 0 passes; with three entries 0 to 2 do. Unlike the other batch
    // getters this does not ask for a result, so times can be read for an entry that has none.
    if (list.empty() ? b != 0 : static_cast<size_t>(b) >= list.size()) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < kTimingsSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    if (list.empty()) {
        fill_timings(out, session->model, session->mel_us, session->encode_us, session->decode_us);
    } else {
        const orvel_session::ResultSet& r = list[static_cast<size_t>(b)];
        // The stage times are the entry's own, while the load time again comes from the model.
        fill_timings(out, session->model, r.mel_us, r.encode_us, r.decode_us);
    }
    return ORVEL_STATUS_OK;
}

// ---- limits ----------------------------------------------------------------------------

ORVEL_API orvel_status orvel_session_get_limits(const orvel_session* session, orvel_session_limits* out) {
    if (session == nullptr || out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < kLimitsSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    const orvel_model* model = session->model;
    out->reserved = 0;
    if (model != nullptr && model->limits.ctx_limited && model->limits.max_ctx >= 1) {
        const orvel_model::ContextLimits& lim = model->limits;
        // The session can lower the model's context but not raise it: with a maximum of 4096,
        // n_ctx 2048 gives 2048, while 0 or 8192 gives 4096.
        const int32_t c = session->n_ctx > 0 && session->n_ctx < lim.max_ctx ? session->n_ctx : lim.max_ctx;
        int64_t max_audio_ms = 0;
        if (lim.fixed_max_audio) {
            max_audio_ms = model->caps.max_audio_ms;
        } else {
            // Positions left for audio once prompt and output have their share, widened to 64 bits
            // before subtracting. With c = 2048 and reserves of 48 and 500, 1500 remain; at 80 ms
            // per token that is 120000 ms.
            const int64_t r = static_cast<int64_t>(c) - lim.prompt_reserve - lim.gen_reserve;
            // When the reserves use up the whole context, the audio limit stays 0.
            if (r >= 1 && lim.ms_per_token > 0.0) max_audio_ms = truncate_ms(lim.ms_per_token * static_cast<double>(r));
        }
        // Any precision other than F32 is counted at 2 bytes per element.
        const int64_t elem_bytes = session->precision == ORVEL_PRECISION_F32 ? 4 : 2;
        out->n_ctx = c;
        out->max_audio_ms = max_audio_ms;
        // Elements per position times positions times bytes: 1000000 * 2048 * 2 is 4096000000,
        // already past 32 bits. Both products saturate, so an absurd value in the model gives the
        // maximum rather than a wrapped size.
        out->kv_bytes = saturating_mul(saturating_mul(lim.kv_elems_per_pos, c), elem_bytes);
        return ORVEL_STATUS_OK;
    }
    // No context limit applies here, so the context and cache sizes are 0 and the audio limit is
    // the one in the model's capabilities, or 0 without a model.
    out->n_ctx = 0;
    out->max_audio_ms = model != nullptr ? model->caps.max_audio_ms : 0;
    out->kv_bytes = 0;
    return ORVEL_STATUS_OK;
}

} // extern "C"
