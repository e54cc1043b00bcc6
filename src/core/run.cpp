// Offline and batch runs: the checks every run passes before a family sees
// it, the per-utterance fallback for families without a batched path, and
// the bookkeeping that leaves one result per utterance.
#include "core/run.h"

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/arch.h"
#include "core/guard.h"
#include "core/log.h"

// The caller's int32_t array goes to run_batch as it is, and a pointer to int32_t only converts to
// a pointer to int where both are one type.
static_assert(std::is_same<int32_t, int>::value, "descriptor entry points take int counts");

namespace orvel {

namespace {

using ResultSet = orvel_session::ResultSet;

// The oldest orvel_run_params layout: everything up to and including ext.
constexpr uint64_t kRunParamsMinSize = 56;

orvel_run_params make_default_run_params() {
    orvel_run_params p;
    orvel_run_params_init(&p);
    return p;
}

// Rank of the finest granularity a model produces. A model that declares
// "default" (or something unknown) as its finest kind has no rank at all, so
// it refuses every explicit request.
int model_timestamp_rank(int32_t cap) {
    // Ranks rise with fineness, and a request passes if its rank is not above the model's: a WORD
    // model has rank 2, so it accepts SEGMENT (1) and refuses TOKEN (3).
    switch (cap) {
    case ORVEL_TIMESTAMPS_NONE: return 0;
    case ORVEL_TIMESTAMPS_SEGMENT: return 1;
    case ORVEL_TIMESTAMPS_WORD: return 2;
    case ORVEL_TIMESTAMPS_TOKEN: return 3;
    default: return -1;
    }
}

// `kind` is already known to be 0, 2, 3 or 4.
int request_timestamp_rank(uint32_t kind) { return kind == ORVEL_TIMESTAMPS_NONE ? 0 : static_cast<int>(kind) - 1; }

// Bytes must match exactly, so "EN" is not found in a list holding "en". Null entries are skipped
// and a count of 0 finds nothing, but code itself must not be null because strcmp reads it.
bool is_listed(const char* code, int32_t n, const char* const* list) {
    for (int32_t i = 0; i < n; ++i) {
        if (list[i] != nullptr && std::strcmp(list[i], code) == 0) return true;
    }
    return false;
}

// bit must stay below 64, since shifting a 64-bit value by its width or more is undefined.
bool has_feature(const orvel_model* model, uint32_t bit) { return ((model->features >> bit) & 1u) != 0; }

const char* toggle_word(int32_t v) { return v == ORVEL_TOGGLE_ON ? "ON" : "OFF"; }

// A missing model or descriptor passes here, because the callers refuse it themselves later with
// NOT_IMPLEMENTED.
orvel_status check_run_ext(const orvel_session* session, const orvel_run_params* params) {
    if (params->ext == nullptr || session->model == nullptr || session->model->arch == nullptr) {
        return ORVEL_STATUS_OK;
    }
    const auto* ext = static_cast<const orvel_ext_header*>(params->ext);
    // The size is tested before kind is read, as a shorter record might not contain that field.
    if (ext->struct_size < sizeof(orvel_ext_header)) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    const Arch* arch = session->model->arch;
    // A family without accepts_ext_kind takes no extensions, so a caller who passes one gets an
    // error instead of having it ignored.
    if (arch->accepts_ext_kind == nullptr || !arch->accepts_ext_kind(session->model, ORVEL_EXT_SLOT_RUN, ext->kind)) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    return ORVEL_STATUS_OK;
}

// The checks that need the model: advisory, common parameters, translation
// capability and the family's own validation.
orvel_status check_against_model(const orvel_session* session, const orvel_run_params* params) {
    const orvel_model* model = session->model;
    // The warning changes nothing and comes first, so it is logged even if one of the checks below
    // refuses the run.
    warn_unsupported_advisory(model, params);
    orvel_status st = validate_run_params_common(session, params);
    if (st != ORVEL_STATUS_OK) return st;
    // Tested here because the common check looks only at a translation's languages, not at whether
    // the model translates at all.
    if (params->task == ORVEL_TASK_TRANSLATION && !model->caps.translate) return ORVEL_STATUS_UNSUPPORTED_TASK;
    if (model->arch != nullptr && model->arch->run_validate != nullptr) {
        st = model->arch->run_validate(session, params);
        if (st != ORVEL_STATUS_OK) return st;
    }
    return ORVEL_STATUS_OK;
}

// Called only after the parameter checks, so a run they refuse leaves the current result readable.
// batch_results is left out on purpose of the fallback, which comes through here for each
// utterance while that list is growing.
void reset_for_run(orvel_session* session) {
    session->clear_result();
    session->aborted = false;
    session->truncated = false;
    session->stream_state = ORVEL_STREAM_IDLE;
    session->mel_us = 0;
    session->encode_us = 0;
    session->decode_us = 0;
}

// The body of orvel_run after it has dropped the previous batch results; the
// fallback runs it once per utterance, checks and all.
orvel_status run_one_inner(orvel_session* session, const float* samples, int32_t n_samples,
                           const orvel_run_params* params) {
    // In the batch fallback this refuses a single utterance: a null or empty one gets
    // INVALID_ARGUMENT as its entry and the batch goes on.
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The defaults have to be in place before struct_size is read.
    if (params == nullptr) params = &default_run_params();
    if (params->struct_size < kRunParamsMinSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    // A stream keeps its text in the same fields that a run clears, so the session must leave the
    // streaming state first.
    if (session->stream_state == ORVEL_STREAM_STREAMING) return ORVEL_STATUS_INVALID_ARGUMENT;
    orvel_status st = check_run_ext(session, params);
    if (st != ORVEL_STATUS_OK) return st;
    if (session->model != nullptr) {
        st = check_against_model(session, params);
        if (st != ORVEL_STATUS_OK) return st;
    }
    // From here on the previous result is gone, even if the family turns out to have no run
    // function.
    reset_for_run(session);
    const orvel_model* model = session->model;
    if (model == nullptr || model->arch == nullptr || model->arch->run == nullptr) return ORVEL_STATUS_NOT_IMPLEMENTED;
    return model->arch->run(session, samples, n_samples, params);
}

ResultSet empty_result(orvel_status status) {
    ResultSet r;
    r.status = status;
    return r;
}

// Only appends: entries already present keep their places, and a list that has n or more is left
// as it is.
void pad_batch_results(orvel_session* session, size_t n, orvel_status status) {
    while (session->batch_results.size() < n) session->batch_results.push_back(empty_result(status));
}

void pad_batch_results_aborted(orvel_session* session, size_t n) {
    pad_batch_results(session, n, ORVEL_STATUS_ABORTED);
}

// One utterance's result as the fallback keeps it. The current result is
// moved rather than copied: the next utterance's run clears it anyway, and
// after the batch it is restored from entry 0. The utterance's own times go
// with it, so the batch timing getter reports them per entry.
ResultSet snapshot_scratch_result(orvel_session* session, orvel_status status) {
    ResultSet r;
    r.tokens = std::move(session->tokens);
    r.words = std::move(session->words);
    r.segments = std::move(session->segments);
    r.text = std::move(session->text);
    r.language = std::move(session->language);
    // A moved-from string is valid but its content is unspecified, so it takes these clears to
    // make the fields reliably empty.
    session->tokens.clear();
    session->words.clear();
    session->segments.clear();
    session->text.clear();
    session->language.clear();
    r.timestamp_kind = session->timestamp_kind;
    r.has_result = session->has_result;
    r.status = status;
    r.mel_us = session->mel_us;
    r.encode_us = session->encode_us;
    r.decode_us = session->decode_us;
    return r;
}

// Copies instead of moving, because the entry has to stay in batch_results. The three times are
// not restored, so the session keeps the values it had when the batch ended.
void restore_scratch_from_result(orvel_session* session, const ResultSet& r) {
    session->tokens = r.tokens;
    session->words = r.words;
    session->segments = r.segments;
    session->text = r.text;
    session->language = r.language;
    session->timestamp_kind = r.timestamp_kind;
    session->has_result = r.has_result;
}

// Families index the sample arrays without checking them, so only the
// utterances that hold audio reach run_batch; the others are recorded as
// invalid in their own places. Whatever the family returns, exactly one
// result set per utterance is left behind.
orvel_status run_batched(orvel_session* session, const Arch& arch, const float* const* samples,
                         const int32_t* n_samples, int32_t n_utterances, const orvel_run_params* params) {
    const size_t n = static_cast<size_t>(n_utterances);
    // Original positions of the utterances that hold audio, in rising order; the merge at the end
    // depends on that order.
    std::vector<size_t> valid;
    valid.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (samples[i] != nullptr && n_samples[i] >= 1) valid.push_back(i);
    }
    const bool all_valid = valid.size() == n;

    // Stays OK when no utterance holds audio: the call succeeds and every entry carries its own
    // INVALID_ARGUMENT.
    orvel_status status = ORVEL_STATUS_OK;
    if (!valid.empty()) {
        // Declared outside the packing block so that the pointers taken from them remain valid
        // until run_batch returns.
        std::vector<const float*> packed_samples;
        std::vector<int32_t> packed_counts;
        const float* const* sp = samples;
        const int32_t* np = n_samples;
        // Without gaps the caller's arrays go to the family unchanged and nothing is copied.
        if (!all_valid) {
            packed_samples.reserve(valid.size());
            packed_counts.reserve(valid.size());
            for (size_t i : valid) {
                packed_samples.push_back(samples[i]);
                packed_counts.push_back(n_samples[i]);
            }
            sp = packed_samples.data();
            np = packed_counts.data();
        }
        status = arch.run_batch(session, sp, np, static_cast<int32_t>(valid.size()), params);
        auto& results = session->batch_results;
        // Surplus entries are cut and missing ones filled in with the family's status, so that
        // entry k belongs to valid[k]. If three utterances were passed and two results came back,
        // the third becomes an empty entry with that status.
        if (results.size() > valid.size()) results.erase(results.begin() + static_cast<ptrdiff_t>(valid.size()), results.end());
        pad_batch_results(session, valid.size(), status);
    }

    // Spreads the packed results back over the original positions. With n = 4 and valid = {0, 2,
    // 3}, the family's results 0, 1 and 2 move to entries 0, 2 and 3, and entry 1 is marked
    // INVALID_ARGUMENT.
    if (!all_valid) {
        std::vector<ResultSet> family = std::move(session->batch_results);
        session->batch_results.clear();
        session->batch_results.reserve(n);
        size_t next = 0;
        for (size_t i = 0; i < n; ++i) {
            // The bound is tested first, because valid[next] would lie past the end once the last
            // family result has been placed.
            if (next < valid.size() && valid[next] == i) {
                session->batch_results.push_back(std::move(family[next++]));
            } else {
                session->batch_results.push_back(empty_result(ORVEL_STATUS_INVALID_ARGUMENT));
            }
        }
    }
    return status;
}

// Runs the utterances one after another through the single-run path. A failed utterance is
// recorded and the batch goes on; only an abort stops it. The return value is OK even if some
// utterances failed, so a caller has to look at the status of each entry.
orvel_status run_fallback(orvel_session* session, const float* const* samples, const int32_t* n_samples,
                          int32_t n_utterances, const orvel_run_params* params) {
    const size_t n = static_cast<size_t>(n_utterances);
    session->batch_results.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Finished entries are kept and the rest are marked aborted: an abort seen before index 2
        // of 5 keeps entries 0 and 1 and pads 2 to 4.
        if (session->abort_callback != nullptr && session->abort_callback(session->abort_user_data)) {
            session->aborted = true;
            pad_batch_results_aborted(session, n);
            return ORVEL_STATUS_ABORTED;
        }
        const orvel_status v = run_one_inner(session, samples[i], n_samples[i], params);
        if (v == ORVEL_STATUS_OK || v == ORVEL_STATUS_OUTPUT_TRUNCATED) {
            // A truncated utterance still carries the text decoded so far.
            session->batch_results.push_back(snapshot_scratch_result(session, v));
            continue;
        }
        // Whatever the failed run left in the session is not kept; the status alone tells what
        // happened.
        session->batch_results.push_back(empty_result(v));
        if (v == ORVEL_STATUS_ABORTED) {
            pad_batch_results_aborted(session, n);
            return ORVEL_STATUS_ABORTED;
        }
    }
    return ORVEL_STATUS_OK;
}

// Makes the parameter checks of a single run once for the whole batch, before it touches the
// session. A refused batch therefore keeps both the current result and the earlier batch results.
orvel_status run_batch_impl(orvel_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    if (params == nullptr) params = &default_run_params();
    if (params->struct_size < kRunParamsMinSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    if (session->stream_state == ORVEL_STREAM_STREAMING) return ORVEL_STATUS_INVALID_ARGUMENT;
    orvel_status st = check_run_ext(session, params);
    if (st != ORVEL_STATUS_OK) return st;
    if (session->model == nullptr) return ORVEL_STATUS_NOT_IMPLEMENTED;
    st = check_against_model(session, params);
    if (st != ORVEL_STATUS_OK) return st;
    const Arch* arch = session->model->arch;
    // The fallback needs run; a family with only run_batch is incomplete.
    if (arch == nullptr || arch->run == nullptr) return ORVEL_STATUS_NOT_IMPLEMENTED;

    reset_for_run(session);
    session->batch_results.clear();

    const orvel_status status = arch->run_batch != nullptr
                                    ? run_batched(session, *arch, samples, n_samples, n_utterances, params)
                                    : run_fallback(session, samples, n_samples, n_utterances, params);
    // Entry 0 becomes the current result, so code that reads only the single-result fields sees
    // the first utterance and not leftovers of the last.
    if (!session->batch_results.empty()) restore_scratch_from_result(session, session->batch_results[0]);
    return status;
}

} // namespace

// Built on the first call, and C++ guarantees that concurrent first calls build it only once. The
// reference stays valid afterwards, so it can replace a null params pointer for a whole run.
const orvel_run_params& default_run_params() {
    static const orvel_run_params defaults = make_default_run_params();
    return defaults;
}

// A record with several problems gets the status of the first check it fails: value ranges, then
// timestamps, source language, target language and finally the pair. Without a model only the
// ranges can be checked.
orvel_status validate_run_params_common(const orvel_session* session, const orvel_run_params* params) {
    if (session == nullptr || params == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Compared unsigned, so negative values fail as too large.
    const auto task = static_cast<uint32_t>(params->task);
    const auto ts = static_cast<uint32_t>(params->timestamp_kind);
    // A task of -1 turns into 4294967295 and is refused here; both toggles accept 0, 1 and 2.
    if (task > ORVEL_TASK_TRANSLATION || ts > ORVEL_TIMESTAMPS_TOKEN || static_cast<uint32_t>(params->pnc) > 2 ||
        static_cast<uint32_t>(params->itn) > 2) {
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const orvel_model* model = session->model;
    if (model == nullptr) return ORVEL_STATUS_OK;
    const orvel_capabilities& caps = model->caps;

    // The default is kept out of the ranking: it would come out as rank 0, and a model without a
    // rank (-1) would then refuse even a caller who asked for nothing special.
    if (ts != ORVEL_TIMESTAMPS_DEFAULT &&
        request_timestamp_rank(ts) > model_timestamp_rank(caps.max_timestamp_kind)) {
        return ORVEL_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
    }

    // Passes if the caller names no language or the model lists none; a code is refused only when
    // there is a list to hold it against.
    if (params->language != nullptr && caps.n_languages >= 1 && caps.languages != nullptr &&
        !is_listed(params->language, caps.n_languages, caps.languages)) {
        return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
    }

    // The target language is looked at only for translation, and a translation that names no
    // target passes this function.
    if (task == ORVEL_TASK_TRANSLATION && params->target_language != nullptr) {
        if (caps.n_translate_targets >= 1 && caps.translate_targets != nullptr &&
            !is_listed(params->target_language, caps.n_translate_targets, caps.translate_targets)) {
            return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
        }
        // Needs both ends. A null source skips the test, whereas allows_translation_pair would
        // answer false for it as soon as any pairs are listed.
        if (params->language != nullptr && !model->allows_translation_pair(params->language, params->target_language)) {
            return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
        }
    }
    return ORVEL_STATUS_OK;
}

void warn_unsupported_advisory(const orvel_model* model, const orvel_run_params* params) {
    if (model == nullptr || params == nullptr) return;
    const char* arch = model->arch != nullptr && model->arch->name != nullptr ? model->arch->name : "(unknown)";
    const char* variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
    char buf[512];
    if (params->pnc != ORVEL_TOGGLE_DEFAULT && !has_feature(model, ORVEL_FEATURE_PNC)) {
        std::snprintf(buf, sizeof buf,
                      "orvel_run: caller requested pnc=%s but model '%s' (variant '%s') does not support pnc "
                      "control; output will use the model's default behavior. Use orvel_model_supports(model, "
                      "ORVEL_FEATURE_PNC) to pre-check.",
                      toggle_word(params->pnc), arch, variant);
        // The text is already formatted, so it goes to log_dispatch and not to log_msg, where a
        // percent sign in a variant name would be read as a format.
        log_dispatch(ORVEL_LOG_LEVEL_WARN, buf);
    }
    if (params->itn != ORVEL_TOGGLE_DEFAULT && !has_feature(model, ORVEL_FEATURE_ITN)) {
        std::snprintf(buf, sizeof buf,
                      "orvel_run: caller requested itn=%s but model '%s' (variant '%s') does not support itn "
                      "control; output will use the model's default behavior. Use orvel_model_supports(model, "
                      "ORVEL_FEATURE_ITN) to pre-check.",
                      toggle_word(params->itn), arch, variant);
        log_dispatch(ORVEL_LOG_LEVEL_WARN, buf);
    }
}

} // namespace orvel

extern "C" {

ORVEL_API orvel_status orvel_run(orvel_session* session, const float* samples, int32_t n_samples,
                                 const orvel_run_params* params) {
    return orvel::guard_status("orvel_run", [&] {
        // Cleared here and not in run_one_inner, which the batch fallback calls while it fills
        // this list. It happens before the parameter checks, so a run refused for its parameters
        // still drops the earlier batch results.
        if (session != nullptr && samples != nullptr && n_samples >= 1) session->batch_results.clear();
        return orvel::run_one_inner(session, samples, n_samples, params);
    });
}

ORVEL_API orvel_status orvel_run_batch(orvel_session* session, const float* const* samples, const int32_t* n_samples,
                                       int32_t n_utterances, const orvel_run_params* params) {
    return orvel::guard_status("orvel_run_batch", [&] {
        return orvel::run_batch_impl(session, samples, n_samples, n_utterances, params);
    });
}

} // extern "C"
