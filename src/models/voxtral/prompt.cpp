/*
 * Lays out the decoder's prompt as token ids, and reports how many of them stand before and after
 * the audio placeholders. Both builders encode their text before they touch the output, so a
 * tokenizer failure leaves the token vector empty and the two counts unset. They then share one
 * opener, which clears the vector and writes the three leading ids and the placeholders. For an
 * n_audio of zero or more, prefix + n_audio + suffix equals the token count.
 */
#include "models/voxtral/prompt.h"

#include <cstring>

#include "core/log.h"
#include "models/voxtral/model.h"

namespace orvel::voxtral {

const LangName k_lang_names[8] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

std::string lang_name_for(const char* code) {
    if (code == nullptr || code[0] == '\0') return "English";
    for (const LangName& l : k_lang_names)
        if (std::strcmp(l.code, code) == 0) return l.name;
    return code;
}

std::string instruction_for(const char* target) { return "Translate this to " + lang_name_for(target) + "."; }

namespace {

void open_prompt(const PromptSpecials& sp, const VoxtralHParams& hp, int32_t n_audio, std::vector<int32_t>& tokens) {
    tokens.clear();
    tokens.reserve(static_cast<size_t>(n_audio > 0 ? n_audio : 0) + 16);
    tokens.push_back(sp.bos);
    tokens.push_back(sp.inst);
    tokens.push_back(sp.begin_audio);
    // With n_audio at 0 the opener is just the three control ids, which lets a caller measure the
    // prompt without audio.
    if (n_audio > 0) tokens.insert(tokens.end(), static_cast<size_t>(n_audio), hp.audio_token_id);
}

} // namespace

orvel_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                        std::vector<int32_t>& tokens, int32_t& prefix, int32_t& suffix) {
    std::vector<int32_t> hint;
    if (language != nullptr && language[0] != '\0') {
        const std::string text = std::string("lang:") + language;
        const orvel_status st = m.tok.encode(text, hint);
        if (st != ORVEL_STATUS_OK) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
            tokens.clear();
            return st;
        }
    }
    open_prompt(m.specials, m.hparams, n_audio, tokens);
    tokens.push_back(m.specials.inst_end);
    tokens.insert(tokens.end(), hint.begin(), hint.end());
    tokens.push_back(m.specials.task_token);
    prefix = 3;
    // Counts the ids after the audio: the hint plus inst_end and task_token. A hint of 3 tokens
    // gives 5, no hint gives 2.
    suffix = static_cast<int32_t>(hint.size()) + 2;
    return ORVEL_STATUS_OK;
}

orvel_status build_instruct_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                   std::vector<int32_t>& tokens, int32_t& prefix, int32_t& suffix) {
    std::vector<int32_t> text;
    const orvel_status st = m.tok.encode(instruction, text);
    if (st != ORVEL_STATUS_OK) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral: failed to encode instruction text");
        tokens.clear();
        return st;
    }
    open_prompt(m.specials, m.hparams, n_audio, tokens);
    tokens.insert(tokens.end(), text.begin(), text.end());
    tokens.push_back(m.specials.inst_end);
    prefix = 3;
    // Just inst_end follows the text, so an instruction of 6 tokens gives 7.
    suffix = static_cast<int32_t>(text.size()) + 1;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::voxtral
