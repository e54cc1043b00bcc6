/*
 * Cuts text into pieces in three steps: UTF-8 is decoded to code points, a scanner finds the end
 * of each piece, and to_pieces turns the ends into strings. A piece function takes a start and
 * returns an end beyond it, so the loops advance and the pieces cover the text with no gap or
 * overlap. The qwen2 and granite splits share one scanner, while both GPT-2 forms share another
 * and differ only in how the pieces are written.
 */
#include "text/pretokenize.h"

#include "text/unicode.h"

namespace orvel::unicode {

namespace {

constexpr uint32_t kSpace = 0x20;
constexpr uint32_t kApostrophe = 0x27;

// The view of the text every scanner works on: code points and their flags,
// looked up once.
struct Scan {
    const uint32_t* cpts;
    size_t n;
    std::vector<uint32_t> fl;

    // Keeps the caller's pointer and copies only the flags, so the code points must outlive the
    // Scan.
    Scan(const uint32_t* c, size_t count) : cpts(c), n(count), fl(count) {
        for (size_t i = 0; i < n; ++i) fl[i] = flags_from_cpt(cpts[i]);
    }
    bool letter(size_t i) const { return (fl[i] & flags::LETTER) != 0; }
    bool number(size_t i) const { return (fl[i] & flags::NUMBER) != 0; }
    bool space(size_t i) const { return (fl[i] & flags::WHITESPACE) != 0; }
    bool newline(size_t i) const { return cpts[i] == 0x0A || cpts[i] == 0x0D; }
    // [^\s\p{L}\p{N}] with some class: punctuation, symbols, marks, controls...
    bool other(size_t i) const {
        return (fl[i] & (flags::WHITESPACE | flags::LETTER | flags::NUMBER)) == 0 && (fl[i] & flags::OTHER) != 0;
    }
};

// Length of an English contraction at p ('s 't 'm 'd 're 've 'll), 0 when none.
size_t contraction(const Scan& s, size_t p, bool fold_case) {
    // The returned length includes the apostrophe: 2 for 's, 3 for 're. An apostrophe that ends
    // the text is no contraction.
    if (s.cpts[p] != kApostrophe || p + 1 >= s.n) return 0;
    auto at = [&](size_t i) { return fold_case ? tolower_ascii(s.cpts[i]) : s.cpts[i]; };
    const uint32_t c1 = at(p + 1);
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return 2;
    if (p + 2 < s.n) {
        const uint32_t c2 = at(p + 2);
        if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return 3;
    }
    return 0;
}

// The scanner shared by qwen2 and granite; returns the end of the piece at p.
size_t qwen2_piece(const Scan& s, size_t p, bool granite) {
    const size_t n = s.n;
    const bool has_next = p + 1 < n;

    // 'll, 'Re, ... (case-insensitive)
    if (!s.newline(p)) {
        if (const size_t len = contraction(s, p, true)) return p + len;
    }
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (!s.newline(p) && !s.number(p)) {
        if (s.letter(p) || (has_next && s.letter(p + 1))) {
            // Right in both cases: either p is itself a letter, or it is the one leading character
            // and p + 1 is a letter. So " abc" and "(abc" are single pieces.
            size_t e = p + 1;
            while (e < n && s.letter(e)) ++e;
            return e;
        }
    }
    // \p{N} (granite: \p{N}{1,3})
    if (s.number(p)) {
        // "12345" gives five pieces for qwen2, but "123" and "45" for granite.
        if (!granite) return p + 1;
        size_t e = p + 1;
        while (e < n && e < p + 3 && s.number(e)) ++e;
        return e;
    }
    // ' ?[^\s\p{L}\p{N}]+[\r\n]*' (granite: without the newlines)
    {
        const bool lead_space = s.cpts[p] == kSpace;
        // Looks past one optional space at the character that decides. A space at the end of the
        // text is judged by its own flags and falls through to the whitespace rules.
        const uint32_t g = lead_space && has_next ? s.fl[p + 1] : s.fl[p];
        if ((g & (flags::WHITESPACE | flags::LETTER | flags::NUMBER)) == 0 && s.fl[p] != 0) {
            size_t e = lead_space ? p + 1 : p;
            while (e < n && s.other(e)) ++e;
            if (!granite) {
                while (e < n && s.newline(e)) ++e;
            }
            if (e > p) return e;
        }
    }
    // \s*[\r\n]+ | \s+(?!\S) | \s+
    size_t run_end = p;
    // Position just after the last newline of the run, 0 when there is none. For "  \n  x" the run
    // ends at 5 but the piece ends at 3, leaving the two later spaces to the next call.
    size_t after_newline = 0;
    while (run_end < n && s.space(run_end)) {
        if (s.newline(run_end)) after_newline = run_end + 1;
        ++run_end;
    }
    const size_t run = run_end - p;
    if (after_newline != 0) return after_newline;
    // Also taken when no rule matched and the run is empty; stepping by one keeps the scan moving.
    if (run <= 1) return p + 1;
    // Leaves the last whitespace to lead what follows: "a   b" becomes "a", two spaces, " b".
    if (run_end < n) return run_end - 1;
    return run_end;
}

std::vector<int64_t> qwen2_offsets(const Scan& s, bool granite) {
    std::vector<int64_t> ends;
    for (size_t p = 0; p < s.n;) {
        p = qwen2_piece(s, p, granite);
        ends.push_back(static_cast<int64_t>(p));
    }
    return ends;
}

// Unlike the qwen2 scanner, contractions match in lower case only, digit runs have no limit, and
// only a plain space may lead a piece, numbers included: " 42" is one piece.
size_t gpt2_piece(const Scan& s, size_t p) {
    const size_t n = s.n;
    if (const size_t len = contraction(s, p, false)) return p + len;
    // ' ?\p{L}+', ' ?\p{N}+', ' ?[^\s\p{L}\p{N}]+'
    const size_t q = s.cpts[p] == kSpace ? p + 1 : p;
    if (q < n) {
        size_t e = q;
        if (s.letter(q)) {
            while (e < n && s.letter(e)) ++e;
            return e;
        }
        if (s.number(q)) {
            while (e < n && s.number(e)) ++e;
            return e;
        }
        if (s.other(q)) {
            while (e < n && s.other(e)) ++e;
            return e;
        }
    }
    // A code point that fits no class becomes a piece of its own, so nothing is dropped.
    if (!s.space(p)) return p + 1;
    // Whitespace: a run that ends the text stays whole; inside the text every
    // code point of the run but the last is a piece of its own, and the last
    // one leads what follows.
    size_t run_end = p;
    while (run_end < n && s.space(run_end)) ++run_end;
    return run_end == n ? run_end : p + 1;
}

// The ends count code points, not bytes, and must ascend and stay within cpts, since they index it
// unchecked. In byte-level form each UTF-8 byte is mapped separately, so "é" yields two mapped
// characters.
std::vector<std::string> to_pieces(const std::vector<uint32_t>& cpts, const std::vector<int64_t>& ends,
                                   bool byte_level) {
    std::vector<std::string> pieces;
    pieces.reserve(ends.size());
    size_t start = 0;
    std::string utf8;
    for (const int64_t end64 : ends) {
        const auto end = static_cast<size_t>(end64);
        std::string piece;
        piece.reserve(byte_level ? 2 * (end - start) : end - start);
        for (size_t i = start; i < end; ++i) {
            if (byte_level) {
                utf8.clear();
                append_utf8(utf8, cpts[i]);
                for (const char b : utf8) piece += byte_to_utf8(static_cast<uint8_t>(b));
            } else {
                append_utf8(piece, cpts[i]);
            }
        }
        pieces.push_back(std::move(piece));
        start = end;
    }
    return pieces;
}

} // namespace

// A count larger than the vector is cut to its size. With a smaller one the prefix is scanned as
// if the text ended there, so whitespace at the cut stays one whole run.
std::vector<int64_t> gpt2_split_offsets(const std::vector<uint32_t>& cpts, size_t n) {
    std::vector<int64_t> ends;
    if (n == 0) return ends;
    const Scan s(cpts.data(), n < cpts.size() ? n : cpts.size());
    for (size_t p = 0; p < s.n;) {
        p = gpt2_piece(s, p);
        ends.push_back(static_cast<int64_t>(p));
    }
    return ends;
}

std::vector<std::string> pretokenize_qwen2(const std::string& text) {
    if (text.empty()) return {};
    const std::vector<uint32_t> cpts = cpts_from_utf8(text);
    // The temporary Scan points into cpts, which lives until the pieces have been built.
    return to_pieces(cpts, qwen2_offsets(Scan(cpts.data(), cpts.size()), false), true);
}

std::vector<std::string> pretokenize_granite(const std::string& text) {
    if (text.empty()) return {};
    const std::vector<uint32_t> cpts = cpts_from_utf8(text);
    return to_pieces(cpts, qwen2_offsets(Scan(cpts.data(), cpts.size()), true), true);
}

std::vector<std::string> pretokenize_gpt2(const std::string& text) {
    if (text.empty()) return {};
    const std::vector<uint32_t> cpts = cpts_from_utf8(text);
    return to_pieces(cpts, gpt2_split_offsets(cpts, cpts.size()), true);
}

std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string& text) {
    if (text.empty()) return {};
    const std::vector<uint32_t> cpts = cpts_from_utf8(text);
    return to_pieces(cpts, gpt2_split_offsets(cpts, cpts.size()), false);
}

} // namespace orvel::unicode
