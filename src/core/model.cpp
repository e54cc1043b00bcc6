/*
 * Keeps a model's language lists and a session's result fields consistent. Each of the two
 * language setters takes over a list and rebuilds the pointer array behind the capability record,
 * so list and record have to change together. A session's current result is wiped in one go by
 * clear_result and copied out by capture_result, which leaves the session as it was.
 */
#include "core/model.h"

#include <cstring>
#include <utility>

orvel_model::~orvel_model() = default;

namespace {

// The pointers aim into the strings of list, so any later change to list needs another call here.
// An empty list gives a null out and a count of 0.
void publish(std::vector<std::string>& list, std::vector<const char*>& ptrs, int32_t& n,
             const char* const*& out) {
    ptrs.clear();
    ptrs.reserve(list.size());
    for (const std::string& s : list) ptrs.push_back(s.c_str());
    n = static_cast<int32_t>(ptrs.size());
    out = ptrs.empty() ? nullptr : ptrs.data();
}

} // namespace

void orvel_model::set_languages(std::vector<std::string> list) {
    languages = std::move(list);
    publish(languages, language_ptrs, caps.n_languages, caps.languages);
}

void orvel_model::set_translate_target_languages(std::vector<std::string> list) {
    target_languages = std::move(list);
    publish(target_languages, target_language_ptrs, caps.n_translate_targets, caps.translate_targets);
}

void orvel_model::set_translation_pairs(std::vector<std::string> list) {
    translation_pairs = std::move(list);
}

// With no pairs listed, even null codes pass. Otherwise "en" and "de" must match the entry
// "en>de", in that direction only.
bool orvel_model::allows_translation_pair(const char* source, const char* target) const {
    if (translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    std::string want(source);
    want += '>';
    want += target;
    for (const std::string& pair : translation_pairs) {
        if (pair == want) return true;
    }
    return false;
}

// The timings, stream_state, batch_results and the stream language strings are left for the caller
// to reset.
void orvel_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    text.clear();
    language.clear();
    timestamp_kind = 0;
    has_result = false;
    stream_revision = 0;
    n_committed_segments = 0;
    n_committed_words = 0;
    n_committed_tokens = 0;
    stream_last_status = 0;
    stream_audio_us = 0;
    stream_processed_us = 0;
    stream_mode = 0;
    stream_stable_after = 0;
    committed_text.clear();
    tentative_text.clear();
    committed_len = 0;
    hypotheses.clear();
}

orvel_session::ResultSet orvel_session::capture_result(orvel_status status) const {
    ResultSet r;
    r.tokens = tokens;
    r.words = words;
    r.segments = segments;
    r.text = text;
    r.language = language;
    r.timestamp_kind = timestamp_kind;
    r.has_result = has_result;
    r.status = status;
    r.mel_us = mel_us;
    r.encode_us = encode_us;
    r.decode_us = decode_us;
    return r;
}
