/*
 * Assembles the prompt's token ids in order: system and user header, instruction, a run of
 * placeholders for the audio, and the closing that opens the assistant's turn. Fixed text is
 * searched for chat markers, which become single ids; the instruction is encoded without that
 * search because it carries the caller's language string.
 */
#include "models/funasr_nano/prompt.h"

#include <stdexcept>

#include "core/log.h"

namespace orvel::funasr_nano {

namespace {

constexpr const char* kHeader = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr const char* kClosing = "<|im_end|>\n<|im_start|>assistant\n";
constexpr const char* kImStart = "<|im_start|>";
constexpr const char* kImEnd = "<|im_end|>";

// Appends the tokenizer's ids of plain text; malformed UTF-8 (which the
// tokenizer signals by throwing) is the caller's fault: 1.
orvel_status append_plain(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& ids) {
    if (text.empty()) return ORVEL_STATUS_OK;
    // Encoded apart, so ids gains nothing when encoding fails.
    std::vector<int32_t> part;
    orvel_status st = ORVEL_STATUS_OK;
    try {
        st = tok.encode(text, part);
    } catch (const std::invalid_argument& e) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: prompt text is not valid UTF-8 (%s)", e.what());
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    if (st != ORVEL_STATUS_OK) return st;
    ids.insert(ids.end(), part.begin(), part.end());
    return ORVEL_STATUS_OK;
}

} // namespace

// The order is task, optional language, optional clause against text normalisation, colon. A null
// or empty language drops its part.
std::string build_instruction(const char* language, bool itn_on) {
    std::string s = "\xe8\xaf\xad\xe9\x9f\xb3\xe8\xbd\xac\xe5\x86\x99"; // 语音转写
    if (language != nullptr && language[0] != '\0') {
        s += "\xe6\x88\x90"; // 成
        s += language;
    }
    // ，不进行文本规整
    if (!itn_on)
        s += "\xef\xbc\x8c\xe4\xb8\x8d\xe8\xbf\x9b\xe8\xa1\x8c\xe6\x96\x87\xe6\x9c\xac\xe8\xa7\x84\xe6\x95\xb4";
    s += "\xef\xbc\x9a"; // ：
    return s;
}

orvel_status encode_with_chat_specials(const Tokenizer& tok, const ChatTokens& chat, const std::string& text,
                                       std::vector<int32_t>& ids) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t s = text.find(kImStart, pos), e = text.find(kImEnd, pos);
        if (s == std::string::npos && e == std::string::npos) return append_plain(tok, text.substr(pos), ids);
        // Picks the nearer marker. In the closing text the end marker is at 0 and the start marker
        // at 11, so the end marker goes first.
        const bool start_first = e == std::string::npos || (s != std::string::npos && s < e);
        const size_t at = start_first ? s : e;
        const orvel_status st = append_plain(tok, text.substr(pos, at - pos), ids);
        if (st != ORVEL_STATUS_OK) return st;
        ids.push_back(start_first ? chat.im_start : chat.im_end);
        pos = at + (start_first ? std::char_traits<char>::length(kImStart) : std::char_traits<char>::length(kImEnd));
    }
    return ORVEL_STATUS_OK;
}

orvel_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatTokens& chat, const char* language,
                                      bool itn_on, int token_len, std::vector<int32_t>& ids, int& audio_start) {
    ids.clear();
    audio_start = 0;
    orvel_status st = encode_with_chat_specials(tok, chat, kHeader, ids);
    if (st != ORVEL_STATUS_OK) return st;
    st = append_plain(tok, build_instruction(language, itn_on), ids);
    if (st != ORVEL_STATUS_OK) return st;
    // Taken before the placeholders are added: with 30 ids so far and token_len 10, the audio
    // fills positions 30 to 39.
    audio_start = static_cast<int>(ids.size());
    // Without the test, a negative length would become a huge size_t.
    if (token_len > 0) ids.insert(ids.end(), static_cast<size_t>(token_len), 0);
    return encode_with_chat_specials(tok, chat, kClosing, ids);
}

} // namespace orvel::funasr_nano
