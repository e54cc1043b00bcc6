// A test-only streaming family: a model and a session whose stream entry
// points do what each test scripts, so the core's stream checks, state
// machine, text policy and the server can be driven without a model file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "orvel.h"

namespace orvel::test {

// The stream extension kind the scripted family accepts (the server's).
constexpr uint32_t kBufferedExtKind = ORVEL_EXT_KIND('P', 'K', 'B', 'S');

struct StreamModel : orvel_model {};

struct StreamSession : orvel_session {
    std::function<orvel_status(StreamSession&, const orvel_run_params*, const orvel_stream_params*)> on_validate;
    std::function<orvel_status(StreamSession&, const orvel_run_params*, const orvel_stream_params*)> on_begin;
    // Empty: the default feed appends one word per call (see below).
    std::function<orvel_status(StreamSession&, const float*, int, orvel_stream_update*)> on_feed;
    std::function<orvel_status(StreamSession&, orvel_stream_update*)> on_finalize;
    std::function<orvel_status(StreamSession&, const float*, int, const orvel_run_params*)> on_run;

    int begin_calls = 0;
    int feed_calls = 0;
    int finalize_calls = 0;
    int reset_calls = 0;
    int64_t samples_fed = 0;

    // The run parameters and extension the family was given at begin.
    orvel_run_params seen_params{};
    std::string seen_language;
    bool seen_ext = false;
    orvel_parakeet_buffered_stream_ext seen_pkbs{};
    int32_t seen_state_at_begin = -1;
};

// Replaces the session's result by `words`, one token per word, each token
// after the first with a leading space.
inline void set_words(orvel_session& s, const std::vector<std::string>& words) {
    s.tokens.clear();
    s.text.clear();
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string t = (i == 0 ? "" : " ") + words[i];
        s.tokens.push_back({static_cast<int32_t>(i), t, 1.0f, 0, 0, 0, -1});
        s.text += t;
    }
    s.has_result = true;
    s.timestamp_kind = ORVEL_TIMESTAMPS_TOKEN;
}

inline orvel_status stream_validate(const orvel_session* base, const orvel_run_params* rp,
                                    const orvel_stream_params* sp) {
    auto& s = const_cast<StreamSession&>(static_cast<const StreamSession&>(*base));
    return s.on_validate ? s.on_validate(s, rp, sp) : ORVEL_STATUS_OK;
}

inline orvel_status stream_begin(orvel_session* base, const orvel_run_params* rp, const orvel_stream_params* sp) {
    auto& s = static_cast<StreamSession&>(*base);
    ++s.begin_calls;
    s.seen_params = *rp;
    s.seen_language = rp->language != nullptr ? rp->language : "(null)";
    s.seen_state_at_begin = s.stream_state;
    s.seen_ext = sp->ext != nullptr;
    if (s.seen_ext) s.seen_pkbs = *static_cast<const orvel_parakeet_buffered_stream_ext*>(sp->ext);
    return s.on_begin ? s.on_begin(s, rp, sp) : ORVEL_STATUS_OK;
}

// Default feed: word number k is "w<k>"; every word but the newest counts as
// committed, and the update says what changed.
inline orvel_status stream_feed(orvel_session* base, const float* samples, int n, orvel_stream_update* u) {
    auto& s = static_cast<StreamSession&>(*base);
    ++s.feed_calls;
    s.samples_fed += n;
    s.stream_audio_us += static_cast<int64_t>(n) * 1000000 / 16000;
    if (s.on_feed) return s.on_feed(s, samples, n, u);
    std::vector<std::string> words;
    for (int i = 1; i <= s.feed_calls; ++i) words.push_back("w" + std::to_string(i));
    set_words(s, words);
    s.n_committed_tokens = static_cast<int32_t>(words.size()) - 1;
    s.stream_processed_us = s.stream_audio_us;
    if (u != nullptr) {
        u->changed = true;
        u->audio_ms = s.stream_audio_us / 1000;
        u->processed_ms = s.stream_processed_us / 1000;
    }
    return ORVEL_STATUS_OK;
}

inline orvel_status stream_finalize(orvel_session* base, orvel_stream_update* u) {
    auto& s = static_cast<StreamSession&>(*base);
    ++s.finalize_calls;
    if (s.on_finalize) return s.on_finalize(s, u);
    s.n_committed_tokens = static_cast<int32_t>(s.tokens.size());
    s.stream_processed_us = s.stream_audio_us;
    if (u != nullptr) u->changed = s.has_result;
    return ORVEL_STATUS_OK;
}

inline void stream_reset(orvel_session* base) { ++static_cast<StreamSession&>(*base).reset_calls; }

inline orvel_status stream_run(orvel_session* base, const float* samples, int n, const orvel_run_params* p) {
    auto& s = static_cast<StreamSession&>(*base);
    if (s.on_run) return s.on_run(s, samples, n, p);
    s.text = "offline " + std::to_string(n);
    s.has_result = true;
    return ORVEL_STATUS_OK;
}

inline bool stream_accepts(const orvel_model*, orvel_ext_slot slot, uint32_t kind) {
    return slot == ORVEL_EXT_SLOT_STREAM && kind == kBufferedExtKind;
}

inline Arch make_stream_arch(const char* name, bool accepts_ext) {
    Arch a{};
    a.name = name;
    a.run = &stream_run;
    a.stream_validate = &stream_validate;
    a.stream_begin = &stream_begin;
    a.stream_feed = &stream_feed;
    a.stream_finalize = &stream_finalize;
    a.stream_reset = &stream_reset;
    a.accepts_ext_kind = accepts_ext ? &stream_accepts : nullptr;
    return a;
}

// Committed by the family's token count, as Parakeet does.
inline const Arch kCountingStreamArch = make_stream_arch("parakeet", true);
// Committed by agreement of recent texts; takes no extension.
inline const Arch kAgreeingStreamArch = make_stream_arch("scripted-stream", false);

struct StreamRig {
    StreamModel model;
    StreamSession* session = new StreamSession;

    explicit StreamRig(const Arch* arch = &kCountingStreamArch) {
        model.arch = arch;
        model.variant = "tiny";
        model.caps.struct_size = sizeof(orvel_capabilities);
        model.caps.sample_rate = 16000;
        model.caps.streaming = true;
        model.caps.max_timestamp_kind = ORVEL_TIMESTAMPS_TOKEN;
        session->model = &model;
    }
    ~StreamRig() { delete session; }
    StreamRig(const StreamRig&) = delete;
    StreamRig& operator=(const StreamRig&) = delete;

    StreamSession& s() { return *session; }
};

} // namespace orvel::test
