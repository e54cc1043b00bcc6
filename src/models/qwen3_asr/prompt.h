// Qwen3-ASR's chat prompt: an empty system turn, a user turn holding only the
// audio placeholders, an opened assistant turn, and an optional language hint
// that writes the assistant's header ("language <Name><asr_text>") ahead of
// the model. Also the reading of that header back out of decoded text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen3_asr/hparams.h"
#include "models/qwen3_asr/model.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel::qwen3_asr {

struct LanguageName {
    const char* code;
    const char* name;
};

constexpr int32_t k_n_language_names = 30;
extern const LanguageName k_qwen3_asr_language_names[k_n_language_names];

// Tokens before the audio placeholders and after them (without a hint).
constexpr int32_t k_prompt_prefix_len = 9;
constexpr int32_t k_prompt_suffix_len = 6;

// The hint's ids: "language <English name>" as the tokenizer encodes it, then
// the "<asr_text>" piece. 1 for a null or empty code, 10 for a code outside
// the table, 4 when the tokenizer cannot encode or lacks the marker, or the
// tokenizer's own status.
orvel_status encode_language_prefix(const orvel::Tokenizer& tok, const char* language, std::vector<int32_t>& out);

// The prompt for n_audio placeholder rows; audio_positions receives the
// prompt index of every placeholder.
void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& chat, int32_t n_audio,
                         const std::vector<int32_t>* hint, std::vector<int32_t>& out,
                         std::vector<int64_t>& audio_positions);

// Splits decoded text at the first "<asr_text>": the transcript after it (or
// the whole text without it) and, when detect is set, the code of the
// language its header names (left untouched when the name is not a table
// row or there is no header).
std::string parse_transcript(const std::string& text, bool detect, std::string& language);

} // namespace orvel::qwen3_asr
