// A test-only family: a model and a session whose descriptor entry points do
// what each test scripts, so the core's run paths and getters can be driven
// without a real model file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "orvel.h"

namespace orvel::test {

// The extension kind the scripted family accepts on runs.
constexpr uint32_t kScriptedRunExt = ORVEL_EXT_KIND('T', 'S', 'R', 'N');

struct ScriptedModel : orvel_model {};

struct ScriptedSession : orvel_session {
    // Scripts; an empty one means "fill the default result, return 0".
    std::function<orvel_status(ScriptedSession&, const float*, int, const orvel_run_params*)> on_run;
    std::function<orvel_status(ScriptedSession&, const float* const*, const int*, int, const orvel_run_params*)>
        on_batch;
    std::function<orvel_status(const ScriptedSession&, const orvel_run_params*)> on_validate;

    int run_calls = 0;
    int batch_calls = 0;
    int validate_calls = 0;

    // What the family found when its run entry point was called last.
    struct Seen {
        bool aborted = true;
        bool truncated = true;
        bool has_result = true;
        int64_t mel_us = -1;
        int32_t stream_state = -1;
        int32_t pnc = -1;
        const void* ext = nullptr;
    } seen;
};

// The default result of one utterance: its text names the sample count, so a
// test can tell utterances apart; the times grow with the count as well.
inline void fill_utterance_result(orvel_session& s, int n_samples) {
    const std::string t = "utt" + std::to_string(n_samples);
    s.tokens.push_back({n_samples, t, 0.25f, 0, 10, 0, 0});
    s.words.push_back({t, 0, 10, 0, 0, 1});
    s.segments.push_back({t, 0, 10, 0, 1, 0, 1});
    s.text = t;
    s.language = "en";
    s.timestamp_kind = ORVEL_TIMESTAMPS_TOKEN;
    s.has_result = true;
    s.mel_us += n_samples;
    s.encode_us += 2 * n_samples;
    s.decode_us += 3 * n_samples;
}

inline orvel_status scripted_run(orvel_session* base, const float* samples, int n, const orvel_run_params* p) {
    auto& s = static_cast<ScriptedSession&>(*base);
    ++s.run_calls;
    s.seen.aborted = s.aborted;
    s.seen.truncated = s.truncated;
    s.seen.has_result = s.has_result;
    s.seen.mel_us = s.mel_us;
    s.seen.stream_state = s.stream_state;
    s.seen.pnc = p->pnc;
    s.seen.ext = p->ext;
    if (s.on_run) return s.on_run(s, samples, n, p);
    fill_utterance_result(s, n);
    return ORVEL_STATUS_OK;
}

inline orvel_status scripted_run_batch(orvel_session* base, const float* const* samples, const int* n_samples,
                                       int n, const orvel_run_params* p) {
    auto& s = static_cast<ScriptedSession&>(*base);
    ++s.batch_calls;
    if (s.on_batch) return s.on_batch(s, samples, n_samples, n, p);
    for (int i = 0; i < n; ++i) {
        s.clear_result();
        fill_utterance_result(s, n_samples[i]);
        s.batch_results.push_back(s.capture_result(ORVEL_STATUS_OK));
    }
    return ORVEL_STATUS_OK;
}

inline orvel_status scripted_validate(const orvel_session* base, const orvel_run_params* p) {
    auto& s = const_cast<ScriptedSession&>(static_cast<const ScriptedSession&>(*base));
    ++s.validate_calls;
    return s.on_validate ? s.on_validate(s, p) : ORVEL_STATUS_OK;
}

inline bool scripted_accepts(const orvel_model*, orvel_ext_slot slot, uint32_t kind) {
    return slot == ORVEL_EXT_SLOT_RUN && kind == kScriptedRunExt;
}

inline Arch make_arch(const char* name, bool with_run, bool with_batch, bool with_ext) {
    Arch a{};
    a.name = name;
    a.run = with_run ? &scripted_run : nullptr;
    a.run_batch = with_batch ? &scripted_run_batch : nullptr;
    a.accepts_ext_kind = with_ext ? &scripted_accepts : nullptr;
    a.run_validate = &scripted_validate;
    return a;
}

// Without a batched path: batches take the per-utterance fallback.
inline const Arch kFallbackArch = make_arch("scripted", true, false, true);
inline const Arch kBatchedArch = make_arch("scripted-batched", true, true, true);
// No name and no extension support.
inline const Arch kBareArch = make_arch(nullptr, true, false, false);
inline const Arch kNoRunArch = make_arch("scripted-no-run", false, true, true);

// A model of the scripted family and a session on it.
struct Rig {
    ScriptedModel model;
    ScriptedSession* session = new ScriptedSession;

    explicit Rig(const Arch* arch = &kFallbackArch) {
        model.arch = arch;
        model.variant = "tiny";
        model.caps.struct_size = sizeof(orvel_capabilities);
        model.caps.sample_rate = 16000;
        model.caps.max_timestamp_kind = ORVEL_TIMESTAMPS_TOKEN;
        session->model = &model;
    }
    ~Rig() { delete session; }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    ScriptedSession& s() { return *session; }
};

} // namespace orvel::test
