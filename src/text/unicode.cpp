/*
 * Encodes and decodes UTF-8 with bit arithmetic and answers questions about code points from two
 * tables that are built on first use and only read afterwards. Flag lookups index a flat array
 * below 0x10000 and search the sorted range starts above it. The byte map is built through the
 * encoder here; its reverse lookup runs the decoder, then a length check, then a hash lookup. Both
 * tables are function-local statics, so threads that race to the first call still see one finished
 * table.
 */
#include "text/unicode.h"

#include <stdexcept>
#include <unordered_map>

namespace orvel::unicode {

namespace {

constexpr uint32_t kBmpSize = 0x10000;

// A range holds no end of its own: it runs up to the first code point of the next one, which is
// why the loop works on pairs (i - 1, i).
struct FlagsTable {
    std::vector<data::range_flags> ranges;
    std::vector<uint16_t> bmp;

    FlagsTable() : ranges(data::ranges_flags, data::ranges_flags + data::n_ranges_flags), bmp(kBmpSize, 0) {
        for (size_t i = 1; i < ranges.size(); ++i) {
            const uint32_t begin = ranges[i - 1].first;
            // Clamps a range that crosses 0x10000: from 0xFF00 to 0x10100 only 0xFF00 .. 0xFFFF is
            // written, and the binary search answers for the rest.
            const uint32_t end = ranges[i].first < kBmpSize ? ranges[i].first : kBmpSize;
            for (uint32_t c = begin; c < end; ++c) bmp[c] = ranges[i - 1].flags;
            if (ranges[i].first >= kBmpSize) break;
        }
        // Must follow the fill above, which assigns whole flag words and would wipe a bit set
        // earlier.
        for (uint32_t c : data::set_whitespace) {
            if (c < kBmpSize) bmp[c] |= flags::WHITESPACE;
        }
    }
};

const FlagsTable& flags_table() {
    static const FlagsTable table;
    return table;
}

// Bytes in the three ranges below stand for themselves; the other 68 take 256, 257, ... in byte
// order. Byte 0x00 becomes 0x100, the space 0x20 becomes 0x120 and the last one, 0xAD, becomes
// 0x143. Self-mapped values stay below 256, so no two bytes share a character and the reverse map
// is exact.
struct ByteMap {
    std::string byte_to_utf8[256];
    uint32_t byte_to_cpt[256] = {};
    std::unordered_map<uint32_t, uint8_t> cpt_to_byte;

    ByteMap() {
        std::vector<int> bytes;
        std::vector<uint32_t> cpts;
        for (int b = 0x21; b <= 0x7E; ++b) bytes.push_back(b);
        for (int b = 0xA1; b <= 0xAC; ++b) bytes.push_back(b);
        for (int b = 0xAE; b <= 0xFF; ++b) bytes.push_back(b);
        cpts.assign(bytes.begin(), bytes.end());
        std::vector<bool> self(256, false);
        for (int b : bytes) self[b] = true;
        uint32_t n = 0;
        for (int b = 0; b < 256; ++b) {
            if (self[b]) continue;
            bytes.push_back(b);
            cpts.push_back(256 + n++);
        }
        cpt_to_byte.reserve(256);
        for (size_t i = 0; i < bytes.size(); ++i) {
            const auto b = static_cast<uint8_t>(bytes[i]);
            byte_to_utf8[b] = cpt_to_utf8(cpts[i]);
            byte_to_cpt[b] = cpts[i];
            cpt_to_byte[cpts[i]] = b;
        }
    }
};

const ByteMap& byte_map() {
    static const ByteMap map;
    return map;
}

bool is_continuation(const std::string& s, size_t i) {
    return (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80;
}

} // namespace

// Indexed by the high four bits: 0xE2 gives entry 14, three bytes. No entry is 0, so a scan that
// steps by this length moves on even over malformed input.
size_t len_utf8(char lead) {
    static const size_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[static_cast<uint8_t>(lead) >> 4];
}

// For example 0x20AC takes the three-byte branch and gives E2 82 AC. The out-of-range case throws
// before out is touched.
void append_utf8(std::string& out, uint32_t cpt) {
    if (cpt < 0x80) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cpt >> 6)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cpt >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cpt >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("orvel::unicode: codepoint out of range");
    }
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    append_utf8(out, cpt);
    return out;
}

// The offset moves only after a sequence has passed its checks, so it still points at the bad lead
// byte when this throws.
uint32_t cpt_from_utf8(const std::string& s, size_t& offset) {
    const size_t p = offset;
    if (p >= s.size()) throw std::invalid_argument("orvel::unicode: offset outside the string");
    const auto b = static_cast<uint8_t>(s[p]);
    if (b < 0x80) {
        offset += 1;
        return b;
    }
    // Reads without a bounds check, so each branch tests the length and the continuation bytes
    // before calling it.
    auto c = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[p + k]) & 0x3F); };
    if ((b & 0xE0) == 0xC0) {
        if (p + 1 >= s.size() || !is_continuation(s, p + 1))
            throw std::invalid_argument("orvel::unicode: malformed UTF-8 (2-byte)");
        offset += 2;
        return ((b & 0x1Fu) << 6) | c(1);
    }
    if ((b & 0xF0) == 0xE0) {
        if (p + 2 >= s.size() || !is_continuation(s, p + 1) || !is_continuation(s, p + 2))
            throw std::invalid_argument("orvel::unicode: malformed UTF-8 (3-byte)");
        offset += 3;
        return ((b & 0x0Fu) << 12) | (c(1) << 6) | c(2);
    }
    if ((b & 0xF8) == 0xF0) {
        if (p + 3 >= s.size() || !is_continuation(s, p + 1) || !is_continuation(s, p + 2) ||
            !is_continuation(s, p + 3))
            throw std::invalid_argument("orvel::unicode: malformed UTF-8 (4-byte)");
        offset += 4;
        return ((b & 0x07u) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    }
    throw std::invalid_argument("orvel::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> cpts_from_utf8(const std::string& s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    size_t offset = 0;
    while (offset < s.size()) out.push_back(cpt_from_utf8(s, offset));
    return out;
}

uint32_t flags_from_cpt(uint32_t cpt) {
    const FlagsTable& t = flags_table();
    if (cpt < kBmpSize) return t.bmp[cpt];
    size_t lo = 0;
    size_t hi = t.ranges.size();
    // Keeps ranges[lo].first <= cpt, with cpt below the start of range hi when hi is a real index;
    // the loop ends with lo on the range that holds cpt.
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        if (cpt < t.ranges[mid].first) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    uint32_t f = t.ranges[lo].flags;
    if (data::set_whitespace.count(cpt) != 0) f |= flags::WHITESPACE;
    return f;
}

uint32_t tolower_ascii(uint32_t cpt) {
    return cpt >= 'A' && cpt <= 'Z' ? cpt + 0x20 : cpt;
}

const std::string& byte_to_utf8(uint8_t byte) {
    return byte_map().byte_to_utf8[byte];
}

std::string byte_to_unicode(uint8_t byte) {
    return byte_map().byte_to_utf8[byte];
}

int unicode_to_byte(const std::string& utf8) {
    if (utf8.empty()) return -1;
    size_t offset = 0;
    uint32_t cpt = 0;
    try {
        cpt = cpt_from_utf8(utf8, offset);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    // The whole string must be one character: "ab" stops at offset 1 of 2 and gives -1.
    if (offset != utf8.size()) return -1;
    // An overlong form is not a well-formed character.
    const size_t canonical = cpt < 0x80 ? 1 : cpt < 0x800 ? 2 : cpt < 0x10000 ? 3 : 4;
    // Bytes C1 81 decode to 0x41, whose proper form is one byte, so 1 != 2 rejects them.
    if (canonical != offset) return -1;
    const ByteMap& m = byte_map();
    const auto it = m.cpt_to_byte.find(cpt);
    // A plain space gives -1 too, since byte 0x20 is written as 0x120.
    return it == m.cpt_to_byte.end() ? -1 : it->second;
}

} // namespace orvel::unicode
