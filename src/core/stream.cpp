// Live streams: the checks before a family sees a stream, the session's
// stream state machine, the committed/tentative split after every feed and
// finalize, and the revision through which callers see that something changed.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/stream.h"

#include "core/arch.h"
#include "core/guard.h"
#include "core/model.h"
#include "core/run.h"
#include "core/text_policy.h"
#include "orvel.h"

namespace orvel {

namespace {

constexpr uint64_t kRunParamsMinSize = 56;
constexpr uint64_t kStreamParamsMinSize = 16;
// These two mark where an optional field ends: a record of 20 bytes holds mode but not
// stable_after, and one of 24 bytes holds both.
constexpr uint64_t kStreamParamsModeEnd = 20;
constexpr uint64_t kStreamParamsStableEnd = 24;
constexpr uint64_t kUpdateMinSize = 40;
constexpr uint32_t kMaxStableAfter = 32;

// Stands in for missing text, so callers get a terminated string and not null; it has static
// storage and outlives any session.
const char kEmpty[] = "";

const orvel_stream_params& default_stream_params() {
    static const orvel_stream_params defaults = [] {
        orvel_stream_params p;
        orvel_stream_params_init(&p);
        return p;
    }();
    return defaults;
}

// Zeroes what the caller's update record holds beyond its size field, so the
// family and the core only ever set fields.
orvel_status prepare_update(orvel_stream_update* update) {
    // The update record is optional in feed and finalize.
    if (update == nullptr) return ORVEL_STATUS_OK;
    if (update->struct_size < kUpdateMinSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    // Clears only what both sides know. A 40-byte record has bytes 8 to 39 zeroed, and a record
    // longer than the library's layout keeps its tail untouched.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(update->struct_size, sizeof(orvel_stream_update)));
    std::memset(reinterpret_cast<unsigned char*>(update) + sizeof(uint64_t), 0, n - sizeof(uint64_t));
    return ORVEL_STATUS_OK;
}

const Arch* stream_arch(const orvel_session* s) {
    return s->model != nullptr ? s->model->arch : nullptr;
}

// Feeds and finalizes are refused from here on, until a new begin succeeds. The text gathered so
// far is left in place and can still be read.
void fail_stream(orvel_session* s, orvel_status status) {
    s->stream_state = ORVEL_STREAM_ERROR;
    s->stream_last_status = status;
}

// What a feed or finalize must compare against, and what the core owns of
// the stream. A family that clears its result mid-stream (clear_result) would
// also wipe the committed text, the mode and the revision; those are put back
// so published committed text never shrinks and the revision never falls.
struct Before {
    int32_t revision;
    bool has_result;
    std::string text;
    std::string committed;
    std::string tentative;
    size_t committed_len;
    int32_t mode;
    int32_t stable_after;

    // Takes copies of the strings, since the family may overwrite the session's own during the
    // call. It has to be built before the family's function runs.
    explicit Before(const orvel_session& s)
        : revision(s.stream_revision), has_result(s.has_result), text(s.text), committed(s.committed_text),
          tentative(s.tentative_text), committed_len(s.committed_len), mode(s.stream_mode),
          stable_after(s.stream_stable_after) {}

    void restore_core_fields(orvel_session& s) const {
        // A loss in either measure puts all three fields back, because together they describe one
        // split. If 12 committed bytes were wiped to 0, the 12 return; growth to 15 is kept.
        if (s.committed_text.size() < committed.size() || s.committed_len < committed_len) {
            s.committed_text = committed;
            s.committed_len = committed_len;
            s.tentative_text = tentative;
        }
        // Put back without a test, as a 0 left by clear_result cannot be told from a value chosen
        // at begin.
        s.stream_mode = mode;
        s.stream_stable_after = stable_after;
        if (s.stream_revision < revision) s.stream_revision = revision;
    }
};

// Raises the revision by one however many things changed, and leaves it alone if the family has
// already moved it. Starting from 4, a new text gives 5; if the family set 6 itself, it stays 6.
void publish_observable_delta(orvel_session* s, orvel_stream_update* update, int32_t prev_revision,
                              const std::string& prev_text, bool prev_has_result, const StreamTextDelta& delta) {
    const bool changed = s->has_result != prev_has_result || s->text != prev_text || delta.committed_changed ||
                         delta.tentative_changed;
    const auto raise = [&] {
        if (s->stream_revision == prev_revision) s->stream_revision = prev_revision + 1;
    };
    if (changed) {
        raise();
        // The revision has been raised even without an update record, because callers can also
        // read it through orvel_stream_revision.
        if (update == nullptr) return;
        update->changed = true;
    } else {
        if (update == nullptr) return;
        // No visible difference was found, but the family may have reported one. Its flag then
        // raises the revision, and a revision it moved sets the flag, so in the record changed is
        // true exactly when the revision differs from before.
        if (update->changed) {
            raise();
        } else {
            update->changed = s->stream_revision != prev_revision;
        }
    }
    update->revision = s->stream_revision;
    // A shorter record has no room for these flags, so each is written only if struct_size reaches
    // past its offset.
    if (update->struct_size > offsetof(orvel_stream_update, committed_changed)) {
        update->committed_changed = delta.committed_changed;
    }
    if (update->struct_size > offsetof(orvel_stream_update, tentative_changed)) {
        update->tentative_changed = delta.tentative_changed;
    }
}

} // namespace

// Each time is cut to whole milliseconds on its own, so pending_ms can differ from audio_ms minus
// processed_ms: 2500 and 1600 microseconds give 2, 1 and a pending value of 0.
void fill_stream_update(const orvel_session& s, orvel_stream_update* update, bool changed) {
    if (update == nullptr) return;
    update->changed = changed;
    update->revision = s.stream_revision;
    update->audio_ms = s.stream_audio_us / 1000;
    update->processed_ms = s.stream_processed_us / 1000;
    update->pending_ms = (s.stream_audio_us - s.stream_processed_us) / 1000;
}

namespace {

// Makes its checks before it changes the session, so a refused begin keeps the earlier result and
// state. Once the stream is set up, a failure of the family's begin leads to the error state
// instead.
orvel_status begin_impl(orvel_session* s, const orvel_run_params* rp, const orvel_stream_params* sp) {
    if (s == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (rp == nullptr) rp = &default_run_params();
    if (sp == nullptr) sp = &default_stream_params();
    if (rp->struct_size < kRunParamsMinSize || sp->struct_size < kStreamParamsMinSize) {
        return ORVEL_STATUS_BAD_STRUCT_SIZE;
    }
    // Fields beyond the caller's record count as zero.
    const uint32_t mode = sp->struct_size >= kStreamParamsModeEnd ? static_cast<uint32_t>(sp->mode) : 0;
    const uint32_t stable_after =
        sp->struct_size >= kStreamParamsStableEnd ? static_cast<uint32_t>(sp->stable_after) : 0;
    // Both values are unsigned by now, so a negative one has become huge and is refused;
    // stable_after may run from 0 to 32.
    if (mode > ORVEL_STREAM_MODE_INCREMENTAL || stable_after > kMaxStableAfter) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (s->stream_state == ORVEL_STREAM_STREAMING) return ORVEL_STATUS_INVALID_ARGUMENT;

    const orvel_model* model = s->model;
    const Arch* arch = stream_arch(s);
    // Feed and finalize are required up front, so no stream starts that could not be fed or
    // finished. The validate and reset hooks are optional.
    if (model == nullptr || arch == nullptr || !model->caps.streaming || arch->stream_begin == nullptr ||
        arch->stream_feed == nullptr || arch->stream_finalize == nullptr) {
        return ORVEL_STATUS_NOT_IMPLEMENTED;
    }
    orvel_status st = validate_run_params_common(s, rp);
    if (st != ORVEL_STATUS_OK) return st;
    // Streams only recognise.
    if (rp->task == ORVEL_TASK_TRANSLATION) return ORVEL_STATUS_UNSUPPORTED_TASK;
    if (sp->ext != nullptr) {
        const auto* ext = static_cast<const orvel_ext_header*>(sp->ext);
        if (ext->struct_size < sizeof(orvel_ext_header)) return ORVEL_STATUS_BAD_STRUCT_SIZE;
        if (arch->accepts_ext_kind == nullptr || !arch->accepts_ext_kind(model, ORVEL_EXT_SLOT_STREAM, ext->kind)) {
            return ORVEL_STATUS_INVALID_ARGUMENT;
        }
    }
    warn_unsupported_advisory(model, rp);
    if (arch->stream_validate != nullptr) {
        st = arch->stream_validate(s, rp, sp);
        if (st != ORVEL_STATUS_OK) return st;
    }

    // Comes before the assignments below because it also zeroes the mode and stable_after.
    s->clear_result();
    s->aborted = false;
    s->truncated = false;
    s->mel_us = 0;
    s->encode_us = 0;
    s->decode_us = 0;
    s->stream_mode = static_cast<int32_t>(mode);
    s->stream_stable_after = static_cast<int32_t>(stable_after);
    // Has to happen before the record below takes c_str(), since a later assignment could move the
    // buffer.
    s->stream_language = rp->language != nullptr ? rp->language : "";
    s->stream_target_language = rp->target_language != nullptr ? rp->target_language : "";

    // The family may keep this record's strings for the whole stream, so they
    // point at the session's own copies. It never holds more than the
    // library's own layout, and says so, so no family reads past it.
    orvel_run_params copy = default_run_params();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(rp->struct_size, sizeof(orvel_run_params)));
    // A short caller record overwrites only the front part, and the fields behind it keep their
    // defaults. The caller's pointers are copied too, which is why the lines below replace them.
    std::memcpy(&copy, rp, n);
    copy.struct_size = n;
    // Null is passed on as null, so the family can tell a language that was not given from an
    // empty string, although the session stores both as empty.
    copy.language = rp->language != nullptr ? s->stream_language.c_str() : nullptr;
    copy.target_language = rp->target_language != nullptr ? s->stream_target_language.c_str() : nullptr;
    // The family may keep this record after begin returns, so the caller's extension pointer is
    // not carried along; a stream's extension comes in through sp.
    copy.ext = nullptr;

    // Set before the call, so the family's begin already sees a streaming session.
    s->stream_state = ORVEL_STREAM_STREAMING;
    // The family's call has a guard of its own inside the public entry point's, so its status
    // comes back here and can be recorded in the session.
    st = guard_status("orvel_stream_begin", [&] { return arch->stream_begin(s, &copy, sp); });
    if (st != ORVEL_STATUS_OK) fail_stream(s, st);
    return st;
}

orvel_status feed_impl(orvel_session* s, const float* samples, int32_t n, orvel_stream_update* update) {
    // Done first, so that a feed refused for its arguments still returns a zeroed record and not
    // the values of the previous feed.
    orvel_status st = prepare_update(update);
    if (st != ORVEL_STATUS_OK) return st;
    // These refusals do not touch the state, and the stream can go on with the next valid feed;
    // only a failure in the family's feed ends it.
    if (s == nullptr || samples == nullptr || n < 1 || s->stream_state != ORVEL_STREAM_STREAMING) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const Arch* arch = stream_arch(s);
    if (arch == nullptr || arch->stream_feed == nullptr) return ORVEL_STATUS_NOT_IMPLEMENTED;

    const Before before(*s);
    st = guard_status("orvel_stream_feed", [&] { return arch->stream_feed(s, samples, n, update); });
    if (st != ORVEL_STATUS_OK) {
        fail_stream(s, st);
        return st;
    }
    // The order counts: the text policy has to work on the restored committed text, and the
    // publishing step needs the delta the policy returns.
    before.restore_core_fields(*s);
    const StreamTextDelta delta = apply_stream_text_policy(s, false);
    // Before finalize this mode reports nothing as committed or processed, so the counters the
    // family may have set are zeroed after each feed, as is processed_ms in the update.
    const bool final_only = s->stream_mode == ORVEL_STREAM_MODE_FINAL_ONLY;
    if (final_only) {
        s->n_committed_segments = 0;
        s->n_committed_words = 0;
        s->n_committed_tokens = 0;
    }
    publish_observable_delta(s, update, before.revision, before.text, before.has_result, delta);
    if (final_only && update != nullptr) update->processed_ms = 0;
    return ORVEL_STATUS_OK;
}

// Follows the same path as a feed, but tells the text policy that this is the end and closes the
// stream on success. The committed counters are kept here in every mode.
orvel_status finalize_impl(orvel_session* s, orvel_stream_update* update) {
    orvel_status st = prepare_update(update);
    if (st != ORVEL_STATUS_OK) return st;
    if (s == nullptr || s->stream_state != ORVEL_STREAM_STREAMING) return ORVEL_STATUS_INVALID_ARGUMENT;
    const Arch* arch = stream_arch(s);
    if (arch == nullptr || arch->stream_finalize == nullptr) return ORVEL_STATUS_NOT_IMPLEMENTED;

    const Before before(*s);
    st = guard_status("orvel_stream_finalize", [&] { return arch->stream_finalize(s, update); });
    // Set before the status is examined, so the update of a failed finalize is marked final as
    // well.
    if (update != nullptr) update->final = true;
    if (st != ORVEL_STATUS_OK) {
        fail_stream(s, st);
        return st;
    }
    before.restore_core_fields(*s);
    const StreamTextDelta delta = apply_stream_text_policy(s, true);
    publish_observable_delta(s, update, before.revision, before.text, before.has_result, delta);
    s->stream_state = ORVEL_STREAM_FINALIZED;
    return ORVEL_STATUS_OK;
}

// Works from any state, the error state included. The family's hook runs first, while the session
// still holds the stream's text and counters.
void reset_impl(orvel_session* s) {
    if (s == nullptr) return;
    const Arch* arch = stream_arch(s);
    if (arch != nullptr && arch->stream_reset != nullptr) arch->stream_reset(s);
    s->clear_result();
    s->stream_state = ORVEL_STREAM_IDLE;
    s->aborted = false;
}

// Fills out with empty strings before looking at the session, so a null session gives OK and
// readable text. The pointers handed out belong to the session and hold only until its text next
// changes.
orvel_status get_text_impl(const orvel_session* s, orvel_stream_text* out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < sizeof(orvel_stream_text)) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    out->text = kEmpty;
    out->text_len = 0;
    out->committed = kEmpty;
    out->committed_len = 0;
    out->tentative = kEmpty;
    out->tentative_len = 0;
    out->stable_len = 0;
    if (s == nullptr) return ORVEL_STATUS_OK;
    // Published committed text stays visible even while the family has no
    // current result: it never shrinks within a stream.
    out->committed = s->committed_text.c_str();
    out->committed_len = s->committed_text.size();
    if (!s->has_result) return ORVEL_STATUS_OK;
    out->text = s->text.c_str();
    out->text_len = s->text.size();
    out->tentative = s->tentative_text.c_str();
    out->tentative_len = s->tentative_text.size();
    // Capped because the current text can be shorter than what was committed: 8 bytes of text with
    // a committed_len of 12 give 8.
    out->stable_len = std::min(s->text.size(), s->committed_len);
    return ORVEL_STATUS_OK;
}

} // namespace

} // namespace orvel

extern "C" {

ORVEL_API orvel_status orvel_stream_begin(orvel_session* session, const orvel_run_params* run_params,
                                          const orvel_stream_params* stream_params) {
    return orvel::guard_status("orvel_stream_begin",
                               [&] { return orvel::begin_impl(session, run_params, stream_params); });
}

ORVEL_API orvel_status orvel_stream_feed(orvel_session* session, const float* samples, int32_t n_samples,
                                         orvel_stream_update* update) {
    return orvel::guard_status("orvel_stream_feed",
                               [&] { return orvel::feed_impl(session, samples, n_samples, update); });
}

ORVEL_API orvel_status orvel_stream_finalize(orvel_session* session, orvel_stream_update* update) {
    return orvel::guard_status("orvel_stream_finalize", [&] { return orvel::finalize_impl(session, update); });
}

ORVEL_API void orvel_stream_reset(orvel_session* session) {
    // The guard's status is dropped, as a reset has no way to report one.
    orvel::guard_status("orvel_stream_reset", [&] {
        orvel::reset_impl(session);
        return ORVEL_STATUS_OK;
    });
}

// A null session reads as 0 here and in the numeric getters below, so callers cannot tell it from
// a real 0.
ORVEL_API int32_t orvel_stream_get_state(const orvel_session* session) {
    return session != nullptr ? session->stream_state : 0;
}

ORVEL_API int32_t orvel_stream_revision(const orvel_session* session) {
    return session != nullptr ? session->stream_revision : 0;
}

ORVEL_API int32_t orvel_stream_n_committed_segments(const orvel_session* session) {
    return session != nullptr ? session->n_committed_segments : 0;
}

ORVEL_API int32_t orvel_stream_n_committed_words(const orvel_session* session) {
    return session != nullptr ? session->n_committed_words : 0;
}

ORVEL_API int32_t orvel_stream_n_committed_tokens(const orvel_session* session) {
    return session != nullptr ? session->n_committed_tokens : 0;
}

ORVEL_API int32_t orvel_stream_last_status(const orvel_session* session) {
    return session != nullptr ? session->stream_last_status : 0;
}

// Needs no guard: the function behind it only assigns pointers and sizes and allocates nothing.
ORVEL_API orvel_status orvel_stream_get_text(const orvel_session* session, orvel_stream_text* out) {
    return orvel::get_text_impl(session, out);
}

} // extern "C"
