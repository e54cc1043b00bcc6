/*
 * Translates between a language code, the token prompt and the decoded text.
 * encode_language_prefix turns a code into the ids of the assistant's header, and
 * build_prompt_tokens puts them at the very end of the prompt, after the audio placeholders.
 * parse_transcript goes the other way and takes the header off the generated text. Both directions
 * use the same name table and the same marker, so a change to either affects prompt and parsing
 * together.
 */
#include "models/qwen3_asr/prompt.h"

#include <cstring>

#include "core/log.h"

namespace orvel::qwen3_asr {

// The row count must match k_n_language_names: missing rows would be null pointers, which the
// strcmp in encode_language_prefix cannot take.
const LanguageName k_qwen3_asr_language_names[k_n_language_names] = {
    {"zh", "Chinese"},   {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},     {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

namespace {
constexpr const char* kMarker = "<asr_text>";
// The lengths are written by hand and must follow their strings; the one below counts the trailing
// space.
constexpr size_t kMarkerLen = 10;
constexpr const char* kLanguageWord = "language ";
constexpr size_t kLanguageWordLen = 9;
} // namespace

orvel_status encode_language_prefix(const orvel::Tokenizer& tok, const char* language, std::vector<int32_t>& out) {
    out.clear();
    if (language == nullptr || language[0] == '\0') return ORVEL_STATUS_INVALID_ARGUMENT;
    const LanguageName* row = nullptr;
    for (const LanguageName& r : k_qwen3_asr_language_names) {
        // The match is exact and case-sensitive: "en" is found, "EN" and "en-US" are not.
        if (std::strcmp(r.code, language) == 0) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", language);
        return ORVEL_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.has_encoder()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t marker = tok.find(kMarker);
    if (marker < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // For "de" this encodes "language German". The marker is then appended by its id, so it stays
    // a single token however the text is split.
    const orvel_status st = tok.encode(std::string(kLanguageWord) + row->name, out);
    if (st != ORVEL_STATUS_OK) {
        // The encoder may have written some ids before failing; callers get an empty list instead
        // of a partial hint.
        out.clear();
        return st;
    }
    out.push_back(marker);
    return ORVEL_STATUS_OK;
}

void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& chat, int32_t n_audio,
                         const std::vector<int32_t>* hint, std::vector<int32_t>& out,
                         std::vector<int64_t>& audio_positions) {
    out.clear();
    audio_positions.clear();
    // A negative count is treated as zero, which keeps the reserve sizes valid.
    const int32_t n = n_audio > 0 ? n_audio : 0;
    out.reserve(static_cast<size_t>(k_prompt_prefix_len + n + k_prompt_suffix_len) + (hint ? hint->size() : 0));
    audio_positions.reserve(static_cast<size_t>(n));
    // These nine ids must agree with k_prompt_prefix_len, and the six after the audio with
    // k_prompt_suffix_len, because the run checks the context room from those constants. Three
    // audio rows give positions 9, 10 and 11 and 18 tokens in all.
    out.insert(out.end(), {chat.im_start, chat.system, chat.newline, chat.im_end, chat.newline, chat.im_start,
                           chat.user, chat.newline, hp.audio_start_token_id});
    for (int32_t i = 0; i < n; ++i) {
        audio_positions.push_back(static_cast<int64_t>(out.size()));
        out.push_back(hp.audio_token_id);
    }
    out.insert(out.end(),
               {hp.audio_end_token_id, chat.im_end, chat.newline, chat.im_start, chat.assistant, chat.newline});
    if (hint != nullptr) out.insert(out.end(), hint->begin(), hint->end());
}

std::string parse_transcript(const std::string& text, bool detect, std::string& language) {
    const size_t a = text.find(kMarker);
    if (a == std::string::npos) return text;
    if (detect) {
        const size_t l = text.find(kLanguageWord);
        if (l != std::string::npos && l < a) {
            // In "language German<asr_text>Hallo", l = 0 and a = 15, so the name is the 6
            // characters from index 9. The length cannot go below zero: the word found before the
            // marker contains no '<' and so cannot overlap it.
            std::string name = text.substr(l + kLanguageWordLen, a - (l + kLanguageWordLen));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
            for (const LanguageName& r : k_qwen3_asr_language_names) {
                if (name == r.name) {
                    language = r.code;
                    break;
                }
            }
        }
    }
    // Cuts at the first marker only; a later one stays in the transcript.
    return text.substr(a + kMarkerLen);
}

} // namespace orvel::qwen3_asr
