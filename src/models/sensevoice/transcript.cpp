/*
 * Picks the best-scoring id of each row, collapses repeats, drops blanks, and writes the surviving
 * ids, their texts and one segment into the session. The requested language is used on both sides
 * of the encoder: resolve_lid_idx turns it into a prefix row, and decode_and_populate reads it
 * again to decide whether the first decoded piece may set the session's language. Both go through
 * auto_language, so null, empty and "auto" mean the same in each.
 */
#include "models/sensevoice/transcript.h"

#include <cmath>
#include <cstring>
#include <string>

#include "ggml.h"
#include "models/sensevoice/model.h"

namespace orvel::sensevoice {

namespace {

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The null test has to come first, since the other two read the string.
bool auto_language(const char* language) { return language == nullptr || *language == '\0' || is(language, "auto"); }

void drop_leading_space(std::string& t) {
    if (!t.empty() && t[0] == ' ') t.erase(0, 1);
}

// The language a decoded control piece such as "<|en|>" names, or empty.
std::string language_of(const std::string& piece) {
    // Five characters are the two markers around at least one character; a shorter piece such as
    // "<|>" could match both with overlapping text. For "<|en|>" the size is 6, so substr(2, 2)
    // gives "en".
    if (piece.size() < 5 || piece.compare(0, 2, "<|") != 0 || piece.compare(piece.size() - 2, 2, "|>") != 0) return {};
    const std::string code = piece.substr(2, piece.size() - 4);
    // A control piece naming something else yields an empty string, and the caller then leaves
    // s.language as it was.
    for (const char* known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) return code;
    return {};
}

} // namespace

int32_t resolve_lid_idx(const SenseVoiceHParams& hp, const char* language) {
    if (auto_language(language)) return hp.lang_auto;
    if (is(language, "zh")) return hp.lang_zh;
    if (is(language, "en")) return hp.lang_en;
    if (is(language, "yue")) return hp.lang_yue;
    if (is(language, "ja")) return hp.lang_ja;
    if (is(language, "ko")) return hp.lang_ko;
    if (is(language, "nospeech")) return hp.lang_nospeech;
    return hp.lang_auto;
}

void decode_and_populate(SenseVoiceSession& s, const SenseVoiceModel& m, const orvel_run_params* params,
                         const float* log_probs, int n_rows, int vocab, const char* language, int n_samples) {
    const int64_t t0 = ggml_time_us();
    s.ids.clear();
    // No id is -1, so the first row always counts as a change.
    int32_t prev = -1;
    for (int r = 0; r < n_rows && log_probs != nullptr; ++r) {
        // Widened before the multiplication, as rows times vocabulary can exceed 32 bits.
        const float* row = log_probs + static_cast<int64_t>(r) * vocab;
        int32_t best = 0;
        if (vocab >= 2) {
            float best_v = row[0];
            // The comparison is strict, so a tie goes to the lowest id.
            for (int v = 1; v < vocab; ++v)
                if (row[v] > best_v) {
                    best_v = row[v];
                    best = v;
                }
        }
        // prev also remembers blanks, which is what separates a held token from a repeated one:
        // best ids 7 7 0 7 become 7 7, while 7 7 7 becomes a single 7.
        if (best == prev) continue;
        prev = best;
        if (best != 0) s.ids.push_back(best);
    }
    // With nothing but blanks, or no rows, only ids and decode_us change; has_result is not set
    // here.
    if (s.ids.empty()) {
        s.decode_us = ggml_time_us() - t0;
        return;
    }

    const Tokenizer& tok = m.tok;
    if (auto_language(language) && tok.is_control(s.ids[0])) {
        std::string piece = tok.decode(&s.ids[0], 1);
        drop_leading_space(piece);
        const std::string code = language_of(piece);
        if (!code.empty()) s.language = code;
    }

    s.tokens.clear();
    s.tokens.reserve(s.ids.size());
    std::vector<int32_t> text_ids;
    const bool keep = params != nullptr && params->keep_special_tokens;
    // Every id gets a token entry, control ids included; keep only decides which ids reach the
    // text.
    for (int32_t id : s.ids) {
        orvel_session::TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        e.word = -1;
        s.tokens.push_back(std::move(e));
        if (keep || !tok.is_control(id)) text_ids.push_back(id);
    }
    std::string text =
        text_ids.empty() ? std::string() : tok.decode(text_ids.data(), static_cast<int32_t>(text_ids.size()));
    drop_leading_space(text);

    // Copied before the segment takes the string by move below.
    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = std::move(text);
    const int32_t rate = m.hparams.sample_rate;
    // 24000 samples at a rate of 16000 give 1500 ms.
    seg.t1_ms = rate > 0 ? static_cast<int64_t>(std::llround(static_cast<double>(n_samples) * 1000.0 / rate)) : 0;
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(seg));
    s.decode_us = ggml_time_us() - t0;
}

} // namespace orvel::sensevoice
