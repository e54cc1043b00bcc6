/*
 * Builds the text that surrounds the audio rows as two token lists, and turns a tagged transcript
 * back into timed words. The prompt builder first settles one instruction string from the variant
 * and the run parameters, then lays it out either with role marker ids or as plain USER/ASSISTANT
 * text. The tag reader works on the decoded text after generation and depends on the prompt only
 * through the tag format that the word-timestamp instruction asks for. The functions keep no state
 * between calls; results go into vectors owned by the caller.
 */
#include "models/granite/prompt.h"

#include <cstring>

#include "core/log.h"
#include "models/granite/model.h"

namespace orvel::granite {

namespace {

struct Target {
    const char* name;
    const char* codes[5];
};

// A code must match in full after lower-casing, so "zh-CN" finds Mandarin while "de-DE" finds
// nothing. Unused slots are null and the lookup skips them; Mandarin fills all five, so another
// code there needs a larger array.
const Target kTargets[] = {
    {"German", {"de", "ger", "deu", "german", nullptr}},
    {"French", {"fr", "fra", "fre", "french", nullptr}},
    {"Spanish", {"es", "spa", "spanish", nullptr, nullptr}},
    {"Portuguese", {"pt", "por", "portuguese", nullptr, nullptr}},
    {"Japanese", {"ja", "jpn", "japanese", nullptr, nullptr}},
    {"Italian", {"it", "ita", "italian", nullptr, nullptr}},
    {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
    {"English", {"en", "eng", "english", nullptr, nullptr}},
};

// The tag format and unit named here must agree with read_tag and with the centisecond conversion
// in parse_granite_word_timestamps.
const char* const kWordTimestampInstruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";

const char* const kPlusSystemPrompt = "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                                      "Granite, developed by IBM. You are a helpful AI assistant";
const char* const kSystemPrompt =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Tag values are bounded so that value * 10 + wraps * 10000 stays far inside
// 64 bits whatever the digits say.
constexpr int64_t kTagValueCap = 1000000000000000LL;

// A tag "[T:" ws digits ws "]" starting at i: its value and the index after
// it, or false.
bool read_tag(const std::string& s, size_t i, int64_t& value, size_t& next) {
    const size_t n = s.size();
    // The length test comes first so that the three character reads stay inside the string.
    if (i + 2 >= n || s[i] != '[' || s[i + 1] != 'T' || s[i + 2] != ':') return false;
    size_t j = i + 3;
    while (j < n && is_space(s[j])) ++j;
    const size_t digits = j;
    int64_t v = 0;
    while (j < n && s[j] >= '0' && s[j] <= '9') {
        // Digits past the cap are still consumed but no longer change the value. The last
        // multiplication can overshoot the cap almost tenfold, which is why the value is clamped
        // again when it is stored.
        v = v >= kTagValueCap ? kTagValueCap : v * 10 + (s[j] - '0');
        ++j;
    }
    // A tag without digits is refused, and value and next are written only on success.
    if (j == digits) return false;
    while (j < n && is_space(s[j])) ++j;
    if (j >= n || s[j] != ']') return false;
    value = v > kTagValueCap ? kTagValueCap : v;
    next = j + 1;
    return true;
}

} // namespace

const char* translation_target_name(const char* target) {
    if (target == nullptr) return nullptr;
    // Byte-wise over unsigned values: tolower of a negative char is undefined.
    std::string lower;
    for (const char* p = target; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Only ASCII letters are folded; other bytes pass through unchanged, whatever the locale.
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (const Target& t : kTargets)
        for (const char* code : t.codes)
            if (code != nullptr && lower == code) return t.name;
    return nullptr;
}

// The audio rows go between the two lists, so the instruction always lands in suffix, after the
// audio. On failure both lists are left empty on the role path and after a rejected target.
orvel_status build_granite_affixes(const GraniteModel& model, const orvel_run_params* params,
                                   std::vector<int32_t>& prefix, std::vector<int32_t>& suffix) {
    prefix.clear();
    suffix.clear();
    const std::string& variant = model.hparams.variant;
    std::string instruction;
    if (variant == "granite-speech-4.1-2b") {
        instruction = "transcribe the speech with proper punctuation and capitalization.";
    } else if (variant == "granite-speech-4.1-2b-plus") {
        instruction = " can you transcribe the speech into a written format?";
    } else {
        instruction = "can you transcribe the speech into a written format?";
    }
    if (params != nullptr) {
        // Translation is tested first and therefore wins: a translation run that also asks for
        // word timestamps gets the translation instruction, without the tag request.
        if (params->task == ORVEL_TASK_TRANSLATION) {
            if (params->target_language == nullptr || params->target_language[0] == '\0') {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: translate task requires --target-language");
                return ORVEL_STATUS_INVALID_ARGUMENT;
            }
            const char* name = translation_target_name(params->target_language);
            if (name == nullptr) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: target_language '%s' is not advertised",
                        params->target_language);
                return ORVEL_STATUS_INVALID_ARGUMENT;
            }
            instruction = std::string("can you translate the speech into ") + name + "?";
        } else if (params->timestamp_kind == ORVEL_TIMESTAMPS_WORD) {
            instruction = kWordTimestampInstruction;
        }
    }

    const orvel::Tokenizer& tok = model.tok;
    const ChatTokens& chat = model.chat;
    // The role layout needs both the marker in the template text and known ids for the two role
    // markers; a negative id selects the plain layout, which carries no system prompt.
    const bool roles = model.chat_template.find("<|start_of_role|>") != std::string::npos && chat.start_of_role >= 0 &&
                       chat.end_of_role >= 0;
    if (!roles) {
        orvel_status st = tok.encode("USER: ", prefix);
        if (st != ORVEL_STATUS_OK) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: tokenize(prefix) failed");
            prefix.clear();
            return st;
        }
        st = tok.encode(instruction + "\n ASSISTANT:", suffix);
        if (st != ORVEL_STATUS_OK) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite: tokenize(suffix) failed");
            prefix.clear();
            suffix.clear();
            return st;
        }
        return ORVEL_STATUS_OK;
    }

    const char* system = variant == "granite-speech-4.1-2b-plus" ? kPlusSystemPrompt : kSystemPrompt;
    // Each text piece is encoded on its own, and the markers are inserted as ids instead of being
    // tokenized from text. The newline ids are used twice, once in each list.
    std::vector<int32_t> t_system, t_prompt, t_nl, t_user, t_instr, t_assistant;
    const std::pair<const char*, std::vector<int32_t>*> pieces[] = {
        {"system", &t_system}, {system, &t_prompt},         {"\n", &t_nl},
        {"user", &t_user},     {instruction.c_str(), &t_instr}, {"assistant", &t_assistant},
    };
    // Encoding everything into temporaries before touching the outputs means a failure here leaves
    // prefix and suffix empty.
    for (const auto& [text, out] : pieces) {
        const orvel_status st = tok.encode(text, *out);
        if (st != ORVEL_STATUS_OK) return st;
    }
    const auto append = [](std::vector<int32_t>& to, const std::vector<int32_t>& ids) {
        to.insert(to.end(), ids.begin(), ids.end());
    };
    // The result reads SOR system EOR, system prompt, EOT, newline, SOR user EOR, then the audio,
    // then instruction, EOT, newline, SOR assistant EOR, which leaves the model at the start of
    // its answer.
    const int32_t SOR = chat.start_of_role, EOR = chat.end_of_role, EOT = chat.end_of_text;
    prefix.push_back(SOR);
    append(prefix, t_system);
    prefix.push_back(EOR);
    append(prefix, t_prompt);
    prefix.push_back(EOT);
    append(prefix, t_nl);
    prefix.push_back(SOR);
    append(prefix, t_user);
    prefix.push_back(EOR);
    append(suffix, t_instr);
    suffix.push_back(EOT);
    append(suffix, t_nl);
    suffix.push_back(SOR);
    append(suffix, t_assistant);
    suffix.push_back(EOR);
    return ORVEL_STATUS_OK;
}

// Text is gathered until a tag closes it; the tag's time ends that word and starts the next. For
// "hi [T:45] _ [T:90] yo [T:120]" the words are hi at 0 to 450 ms and yo at 900 to 1200 ms.
std::string parse_granite_word_timestamps(const std::string& text, int64_t duration_ms,
                                          std::vector<orvel_session::WordEntry>& words,
                                          std::vector<orvel_session::SegmentEntry>& segments) {
    // The vector may already hold entries, so the segment and the joined text cover only what is
    // added from this index on.
    const size_t first = words.size();
    std::string current;
    int64_t prev = -1, wraps = 0, start = 0;
    const auto push = [&](const std::string& raw, int64_t t0, int64_t t1) {
        const std::string w = trim(raw);
        // A blank or "_" entry is dropped, but the caller still advances the start time, so the
        // span becomes a gap between words.
        if (w.empty() || w == "_") return;
        orvel_session::WordEntry e;
        e.text = w;
        e.t0_ms = t0;
        e.t1_ms = t1;
        words.push_back(e);
    };
    for (size_t i = 0; i < text.size();) {
        int64_t v = 0;
        size_t next = 0;
        if (text[i] == '[' && read_tag(text, i, v, next)) {
            // Tag values restart after 1000 centiseconds, so a drop means another ten seconds have
            // passed. Tags 950 and then 20 give 9500 ms and 200 + 10000 = 10200 ms. Equal values
            // do not count as a wrap, and -1 marks that no tag has been seen.
            if (prev >= 0 && v < prev) ++wraps;
            const int64_t t = v * 10 + wraps * 10000;
            push(current, start, t);
            current.clear();
            prev = v;
            start = t;
            i = next;
            continue;
        }
        // A "[" that does not open a well-formed tag is kept as ordinary text.
        current += text[i];
        ++i;
    }
    // Text after the last tag becomes one more entry ending at the audio's end, or with zero
    // length if the last tag already lies beyond it. A transcript with no tags thus gives a single
    // entry from 0 to the duration.
    push(current, start, start > duration_ms ? start : duration_ms);

    std::string joined;
    for (size_t k = first; k < words.size(); ++k) {
        if (!joined.empty()) joined += ' ';
        joined += words[k].text;
    }
    if (words.size() > first) {
        orvel_session::SegmentEntry s;
        s.text = joined;
        s.t0_ms = words[first].t0_ms;
        s.t1_ms = words.back().t1_ms;
        s.first_word = static_cast<int32_t>(first);
        s.n_words = static_cast<int32_t>(words.size() - first);
        segments.push_back(s);
    }
    return joined;
}

} // namespace orvel::granite
