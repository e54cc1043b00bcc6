// Fun-ASR-Nano's chat prompt: a system turn, a user turn holding the Chinese
// transcription instruction and the audio placeholders, and the opening of
// the assistant's turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/funasr_nano/model.h"
#include "orvel.h"
#include "text/tokenizer.h"

namespace orvel::funasr_nano {

// The instruction: transcribe (into `language` when it is not empty),
// without text normalisation unless itn_on.
std::string build_instruction(const char* language, bool itn_on);

// Appends the ids of `text`, the chat markers "<|im_start|>" and
// "<|im_end|>" as their own ids and everything between them through the
// tokenizer. The tokenizer's status on failure (1 for malformed UTF-8).
orvel_status encode_with_chat_specials(const Tokenizer& tok, const ChatTokens& chat, const std::string& text,
                                       std::vector<int32_t>& ids);

// The whole prompt: header, instruction, token_len placeholder zeros from
// audio_start on, then the closing. The instruction is the caller's text
// (the language) and is encoded as plain text, never parsed for markers.
// Clears ids and sets audio_start 0 first; the first encoding failure's status.
orvel_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatTokens& chat, const char* language,
                                      bool itn_on, int token_len, std::vector<int32_t>& ids, int& audio_start);

} // namespace orvel::funasr_nano
