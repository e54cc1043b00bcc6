// Voxtral's instruction prompts: the control pieces around the audio
// placeholders, with a language hint for transcription or an instruction
// naming the target language for translation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvel.h"

namespace orvel::voxtral {

class VoxtralModel;

struct LangName {
    const char* code;
    const char* name;
};
extern const LangName k_lang_names[8];

// The English name of a language code: "English" for null or "", the table's
// name for a listed code (exact match), else the code itself.
std::string lang_name_for(const char* code);

// "Translate this to <name>." for a target language code.
std::string instruction_for(const char* target);

// bos, [INST], [BEGIN_AUDIO] (the prefix, 3), n_audio placeholders,
// [/INST], the tokens of "lang:<code>" when a code is given, [TRANSCRIBE].
orvel_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                        std::vector<int32_t>& tokens, int32_t& prefix, int32_t& suffix);

// bos, [INST], [BEGIN_AUDIO], n_audio placeholders, the instruction's tokens,
// [/INST]; no task token.
orvel_status build_instruct_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                   std::vector<int32_t>& tokens, int32_t& prefix, int32_t& suffix);

} // namespace orvel::voxtral
