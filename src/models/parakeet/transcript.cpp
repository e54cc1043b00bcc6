// Decoded tokens into the session's result, and the host-side encoder inputs.
#include "models/parakeet/transcript.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/model.h"

namespace orvel::parakeet {

namespace {

// Turns decoded tokens into a session's text, words, segment and times, and computes the prompt
// one-hot, attention mask and position centre as plain host values. populate_result filters tokens
// through is_strippable_special, scales frame numbers by the caller's frame_ms, groups tokens into
// words at starts_word, then cuts the result down to the requested timestamp detail. On the input
// side, resolve_prompt_id yields a prompt id or -1, and fill_prompt_one_hot rejects a negative id.
// Nothing is kept between calls except what is written to the session or the output buffers.
bool is_lower_ascii(unsigned char c) { return c >= 'a' && c <= 'z'; }

// Rounds to nearest, halves away from zero; the result saturates rather than
// overflow for a frame count no real utterance reaches.
int64_t round_ms(double v) {
    // Only NaN differs from itself; it must be caught here because it passes both range checks and
    // llround has no defined result for it.
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::llround(v));
}

// E2 96 81 is the UTF-8 form of U+2581, the mark SentencePiece puts at the start of a word. The
// casts matter where char is signed, since a negative value would never equal 0xE2.
bool starts_word(const std::string& piece) {
    return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
           static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

} // namespace

int32_t resolve_prompt_id(const ParakeetHParams& hp, const char* language) {
    if (!hp.prompt_enabled) return -1;
    if (language == nullptr || *language == '\0') {
        if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
        if (!hp.prompt_indices.empty()) return hp.prompt_indices.front();
        return -1;
    }
    const size_t len = std::strlen(language);
    // The two lists run in parallel, so the loop stops at the shorter. The match is exact and
    // case-sensitive: "en" does not select "en-US".
    for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i) {
        const std::string& loc = hp.prompt_locales[i];
        if (loc.size() == len && std::memcmp(loc.data(), language, len) == 0) return hp.prompt_indices[i];
    }
    return -1;
}

// Element (b, t, p) sits at (b * T + t) * P + p: with P = 4 and T = 3, id 3 in frame 2 of item 1
// lands at 23. On false, out is already sized, but items before the bad id may be filled.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t n_frames, int32_t n_batch,
                         const std::vector<int32_t>& ids) {
    const size_t P = n_prompts > 0 ? static_cast<size_t>(n_prompts) : 0;
    const size_t T = n_frames > 0 ? static_cast<size_t>(n_frames) : 0;
    const size_t N = n_batch > 0 ? static_cast<size_t>(n_batch) : 0;
    out.assign(N * T * P, 0.0f);
    if (ids.empty()) return false;
    for (size_t b = 0; b < N; ++b) {
        // Items beyond the end of ids reuse the first id, so a single id can serve a whole batch.
        const int32_t id = b < ids.size() ? ids[b] : ids[0];
        if (id < 0 || id >= n_prompts) return false;
        float* item = out.data() + b * T * P;
        for (size_t t = 0; t < T; ++t) item[t * P + static_cast<size_t>(id)] = 1.0f;
    }
    return true;
}

// The chunked style, or an unlimited (negative) context on either side, takes the middle entry: 9
// positions give 4. Otherwise the left context is the index and n_pos plays no part.
int64_t pos_table_centre(const ParakeetHParams& hp, int64_t n_pos) {
    if (hp.att_context_style == ATT_CHUNKED_LIMITED || hp.att_context_left < 0 || hp.att_context_right < 0)
        return (n_pos - 1) / 2;
    return hp.att_context_left;
}

// Frames see their whole own chunk plus whole chunks before it. With T = 6, left 2 and right 1,
// chunks hold 2 frames and one past chunk is visible, so row 4 opens keys 2 to 5.
void fill_chunked_mask(std::vector<float>& mask, int64_t T, int32_t att_left, int32_t att_right) {
    const size_t n = T > 0 ? static_cast<size_t>(T) : 0;
    // A negative right context means no chunks at all: every key is visible
    // (a chunk of 0 frames would mask every key and turn the softmax to NaN).
    if (att_right < 0) {
        mask.assign(n * n, 0.0f);
        return;
    }
    mask.assign(n * n, -std::numeric_limits<float>::infinity());
    // Widened before adding 1, so the largest 32-bit right context cannot overflow.
    const int64_t chunk = static_cast<int64_t>(att_right) + 1;
    // A negative left context leaves the past unlimited.
    const int64_t left_chunks = att_left >= 0 ? att_left / chunk : std::numeric_limits<int32_t>::max();
    for (size_t i = 0; i < n; ++i) {
        const int64_t q = static_cast<int64_t>(i) / chunk;
        const int64_t lo = q - left_chunks > 0 ? (q - left_chunks) * chunk : 0;
        // The last chunk may be partial, so its end is clipped to the row.
        const int64_t hi = std::min<int64_t>((q + 1) * chunk, static_cast<int64_t>(n));
        float* row = mask.data() + i * n;
        for (int64_t j = lo; j < hi; ++j) row[j] = 0.0f;
    }
}

// For example, a subsampling of 8 with a hop of 160 at 16000 Hz gives 80 ms per encoder frame.
double encoder_frame_ms(const ParakeetHParams& hp) {
    if (hp.sample_rate <= 0) return 0.0;
    return static_cast<double>(hp.subsampling_factor) * 1000.0 * static_cast<double>(hp.hop_length) /
           static_cast<double>(hp.sample_rate);
}

bool is_strippable_special(const orvel::Tokenizer& tok, int32_t id) {
    if (tok.is_control(id)) return true;
    const std::string& piece = tok.token(id);
    const size_t n = piece.size();
    // Seven bytes is the shortest locale tag accepted below, such as <en-US>.
    if (n < 7 || piece[0] != '<' || piece[n - 1] != '>') return false;
    size_t i = 1;
    while (i < n && is_lower_ascii(static_cast<unsigned char>(piece[i]))) ++i;
    const size_t lead = i - 1;
    if (lead < 2 || lead > 3 || i >= n || piece[i] != '-') return false;
    ++i;
    const size_t start = i;
    // Bytes go to isalpha as unsigned values: a UTF-8 byte above 0x7F is
    // negative as a plain char, which isalpha may not be given.
    while (i < n - 1 && std::isalpha(static_cast<unsigned char>(piece[i])) != 0) ++i;
    const size_t tail = i - start;
    // Reaching the closing bracket proves that the tail was letters only; <en-US1> stops at the
    // digit and is kept.
    return i == n - 1 && tail >= 2 && tail <= 4;
}

// Compacts in place, which works because w never passes r. Only the space character counts, so
// tabs and newlines survive.
void normalize_transcript_whitespace(std::string& s) {
    size_t w = 0;
    bool prev_space = false;
    for (size_t r = 0; r < s.size(); ++r) {
        const char c = s[r];
        if (c == ' ') {
            if (prev_space) continue;
            prev_space = true;
        } else {
            prev_space = false;
        }
        s[w++] = c;
    }
    s.resize(w);
    size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    size_t e = s.size();
    while (e > b && s[e - 1] == ' ') --e;
    if (b > 0 || e < s.size()) s = s.substr(b, e - b);
}

orvel_status populate_result(orvel_session& s, const orvel::Tokenizer& tok, const std::vector<TdtToken>& decoded,
                             double frame_ms, int32_t max_timestamp_kind, const orvel_run_params& params) {
    std::vector<int32_t> ids;
    ids.reserve(decoded.size());
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.tokens.reserve(decoded.size());
    for (const TdtToken& t : decoded) {
        // Skipped tokens enter neither s.tokens nor ids, which keeps both lists aligned by index
        // for the word grouping.
        if (!params.keep_special_tokens && is_strippable_special(tok, t.id)) continue;
        orvel_session::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.confidence = t.confidence;
        // Both ends are rounded from the frame product, so errors do not add up: frame 3 with
        // duration 2 at 80 ms spans 240 to 400.
        e.t0_ms = round_ms(frame_ms * static_cast<double>(t.frame));
        e.t1_ms = round_ms(frame_ms * (static_cast<double>(t.frame) + static_cast<double>(t.duration)));
        e.segment = 0;
        s.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    // An empty result is still a success; has_result tells the two apart.
    if (s.tokens.empty()) {
        s.timestamp_kind = 0;
        s.has_result = false;
        return ORVEL_STATUS_OK;
    }

    const int32_t n_tok = static_cast<int32_t>(s.tokens.size());
    // Decodes the word's ids together rather than joining token texts. count must be at least 1,
    // as the end time comes from the last token.
    auto close_word = [&](int32_t first, int32_t count) {
        orvel_session::WordEntry w;
        w.text = tok.decode(ids.data() + first, count);
        if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
        w.t0_ms = s.tokens[static_cast<size_t>(first)].t0_ms;
        w.t1_ms = s.tokens[static_cast<size_t>(first + count - 1)].t1_ms;
        w.first_token = first;
        w.n_tokens = count;
        s.words.push_back(std::move(w));
    };
    int32_t first = 0;
    for (int32_t i = 0; i < n_tok; ++i) {
        // The first token opens word 0 even without a mark, so no empty word is closed.
        if (i > 0 && starts_word(tok.token(ids[static_cast<size_t>(i)]))) {
            close_word(first, i - first);
            first = i;
        }
        // The open word is not pushed until it closes, so the current size is already its index.
        s.tokens[static_cast<size_t>(i)].word = static_cast<int32_t>(s.words.size());
    }
    // No later mark closes the last word.
    close_word(first, n_tok - first);

    s.text = tok.decode(ids.data(), n_tok);
    normalize_transcript_whitespace(s.text);
    orvel_session::SegmentEntry seg;
    seg.text = s.text;
    seg.t0_ms = s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.first_token = 0;
    seg.n_tokens = n_tok;
    s.segments.push_back(std::move(seg));

    int32_t kind = params.timestamp_kind;
    if (kind == ORVEL_TIMESTAMPS_DEFAULT) kind = max_timestamp_kind;
    orvel_session::SegmentEntry& sg = s.segments.front();
    // Trimming comes last because word and segment times are derived from the tokens. Ranges into
    // cleared lists are zeroed so that none dangles.
    switch (kind) {
    case ORVEL_TIMESTAMPS_TOKEN: break;
    case ORVEL_TIMESTAMPS_WORD:
        s.tokens.clear();
        for (auto& w : s.words) w.first_token = w.n_tokens = 0;
        sg.first_token = sg.n_tokens = 0;
        break;
    case ORVEL_TIMESTAMPS_SEGMENT:
        s.tokens.clear();
        s.words.clear();
        sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
        break;
    default: // none
        s.tokens.clear();
        s.words.clear();
        sg.t0_ms = sg.t1_ms = 0;
        sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
        break;
    }
    s.timestamp_kind = kind;
    s.has_result = true;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::parakeet
