// Whisper's run extension and per-window trace records: their initialisers,
// the trace getters and the descriptor's extension hooks. The byte layouts
// are part of the interface, so they are pinned here.
#include "models/whisper/run_ext.h"

#include <cstddef>
#include <cstring>

#include "models/whisper/model.h"

// The last field starts at byte 76 and fills the record to 80, so there is no spare tail for a new
// one. Callers lay the record out themselves, so a moved field has to stop the build.
static_assert(sizeof(orvel_whisper_run_ext) == 80, "WHRN record size");
static_assert(alignof(orvel_whisper_run_ext) == 8, "WHRN record alignment");
static_assert(offsetof(orvel_whisper_run_ext, kind) == 8 && offsetof(orvel_whisper_run_ext, initial_prompt) == 16 &&
                  offsetof(orvel_whisper_run_ext, prompt_tokens) == 24 &&
                  offsetof(orvel_whisper_run_ext, n_prompt_tokens) == 32 &&
                  offsetof(orvel_whisper_run_ext, prompt_condition) == 40 &&
                  offsetof(orvel_whisper_run_ext, condition_on_prev_tokens) == 44 &&
                  offsetof(orvel_whisper_run_ext, max_prompt_tokens) == 48 &&
                  offsetof(orvel_whisper_run_ext, temperature) == 52 &&
                  offsetof(orvel_whisper_run_ext, temperature_increment) == 56 &&
                  offsetof(orvel_whisper_run_ext, compression_ratio_threshold) == 60 &&
                  offsetof(orvel_whisper_run_ext, logprob_threshold) == 64 &&
                  offsetof(orvel_whisper_run_ext, no_speech_threshold) == 68 &&
                  offsetof(orvel_whisper_run_ext, seed) == 72 &&
                  offsetof(orvel_whisper_run_ext, max_initial_timestamp) == 76,
              "WHRN record layout");
// Bytes 0 to 7 hold struct_size and the 40 after them the results. The trace getter writes those
// numbers out by hand, so a layout change must reach it too.
static_assert(sizeof(orvel_whisper_chunk_trace) == 48, "chunk trace size");
static_assert(alignof(orvel_whisper_chunk_trace) == 8, "chunk trace alignment");
static_assert(offsetof(orvel_whisper_chunk_trace, start_ms) == 8 && offsetof(orvel_whisper_chunk_trace, end_ms) == 16 &&
                  offsetof(orvel_whisper_chunk_trace, temperature) == 24 &&
                  offsetof(orvel_whisper_chunk_trace, compression_ratio) == 28 &&
                  offsetof(orvel_whisper_chunk_trace, avg_logprob) == 32 &&
                  offsetof(orvel_whisper_chunk_trace, no_speech_prob) == 36 &&
                  offsetof(orvel_whisper_chunk_trace, skipped_as_silence) == 40 &&
                  offsetof(orvel_whisper_chunk_trace, fallback_index) == 44,
              "chunk trace layout");

namespace orvel::whisper {

namespace {

constexpr uint64_t kRunExtSize = 80;
constexpr uint64_t kTraceSize = 48;

// The session's traces when it belongs to a Whisper model, else null.
const std::vector<orvel_whisper_chunk_trace>* traces_of(const orvel_session* session) {
    // Each link is tested before the next is followed, so a session without a model gives null.
    // The pointer returned looks into the session itself and is good only while that session
    // lives.
    if (session == nullptr || session->model == nullptr) return nullptr;
    const orvel::Arch* a = session->model->arch;
    if (a == nullptr || a->name == nullptr || std::strcmp(a->name, "whisper") != 0) return nullptr;
    const auto* ws = dynamic_cast<const WhisperSession*>(session);
    return ws != nullptr ? &ws->chunk_traces : nullptr;
}

} // namespace

bool whisper_accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind) {
    (void)model;
    return slot == ORVEL_EXT_SLOT_RUN && kind == kRunExtKind;
}

// Missing parameters and a missing extension both pass a null header to the check. The fields
// behind the header, such as the prompt and the thresholds, are not looked at here.
orvel_status whisper_run_validate(const orvel_session* session, const orvel_run_params* params) {
    (void)session;
    const void* ext = params != nullptr ? params->ext : nullptr;
    return orvel_ext_check(static_cast<const orvel_ext_header*>(ext), kRunExtKind, kRunExtSize);
}

} // namespace orvel::whisper

extern "C" {

ORVEL_API orvel_whisper_run_ext* orvel_whisper_run_ext_init(orvel_whisper_run_ext* ext) {
    if (ext == nullptr) return nullptr;
    // Fields not set below stay zero: the prompt pointers are null and condition_on_prev_tokens is
    // 0. Old contents are overwritten without being released, so the caller keeps charge of memory
    // they pointed to.
    std::memset(static_cast<void*>(ext), 0, sizeof *ext);
    ext->struct_size = sizeof *ext;
    ext->kind = orvel::whisper::kRunExtKind;
    ext->prompt_condition = ORVEL_WHISPER_PROMPT_FIRST_SEGMENT;
    ext->max_prompt_tokens = 223;
    ext->temperature = 0.0f;
    ext->temperature_increment = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = 0;
    ext->max_initial_timestamp = 1.0f;
    return ext;
}

// Call this before the trace getter, which reads struct_size from the record and refuses one that
// is merely zeroed.
ORVEL_API orvel_whisper_chunk_trace* orvel_whisper_chunk_trace_init(orvel_whisper_chunk_trace* trace) {
    if (trace == nullptr) return nullptr;
    std::memset(static_cast<void*>(trace), 0, sizeof *trace);
    trace->struct_size = sizeof *trace;
    return trace;
}

ORVEL_API int32_t orvel_get_whisper_chunk_count(const orvel_session* session) {
    const auto* t = orvel::whisper::traces_of(session);
    return t != nullptr ? static_cast<int32_t>(t->size()) : 0;
}

// An index outside the list, or a session with no Whisper traces, still returns OK with the result
// fields zeroed. Compare the index with the chunk count to tell that from a real trace.
ORVEL_API orvel_status orvel_get_whisper_chunk_trace(const orvel_session* session, int32_t index,
                                                     orvel_whisper_chunk_trace* out) {
    if (out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < orvel::whisper::kTraceSize) return ORVEL_STATUS_BAD_STRUCT_SIZE;
    // The copy below overwrites struct_size as well, so the caller's value is put back afterwards.
    // A caller passing 64 gets its first 48 bytes filled and still reads 64.
    const uint64_t keep = out->struct_size;
    // Starting at byte 8 spares struct_size. Clearing before the lookup means that a failed one
    // leaves no stale results.
    std::memset(reinterpret_cast<unsigned char*>(out) + 8, 0, 40);
    const auto* t = orvel::whisper::traces_of(session);
    if (t == nullptr || index < 0 || static_cast<size_t>(index) >= t->size()) return ORVEL_STATUS_OK;
    std::memcpy(static_cast<void*>(out), &(*t)[static_cast<size_t>(index)], sizeof *out);
    out->struct_size = keep;
    return ORVEL_STATUS_OK;
}

} // extern "C"
