/*
 * Checks the UTF-8 codec, the code point flags, the byte-to-character map and ASCII lowercasing of
 * the unicode library. Hand-picked tables pin exact results and error messages, while exhaustive
 * loops compare the functions with each other or with the generated tables. The tests share no
 * state. The two helpers above them build raw byte strings and turn a decoding exception into its
 * message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/orvel_unicode_data.h"
#include "text/unicode.h"

namespace {

namespace u = orvel::unicode;

// Takes int so that values such as 0xC3 can stand in braces without a narrowing error where char
// is signed. Zero bytes are kept, since push_back does not stop at them.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// Returns the message of the decoding error, or an empty string when decoding succeeds, so a case
// that wrongly decodes shows up as a mismatch. Other exception types pass through and fail the
// test.
std::string error_of(const std::string& s) {
    try {
        (void)u::cpts_from_utf8(s);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Every value up to U+10FFFF encodes with the canonical length and lead byte
// and decodes back to itself; the whole sequence decodes in one pass too.
TEST(Utf8, RoundTripEveryCodePoint) {
    std::string all;
    std::vector<uint32_t> want;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        const std::string s = u::cpt_to_utf8(c);
        // The length steps at the UTF-8 boundaries: 0x7F takes 1 byte, 0x80 takes 2, 0x800 takes 3
        // and 0x10000 takes 4. Surrogates are not skipped and count as 3 bytes.
        const size_t len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        ASSERT_EQ(s.size(), len) << std::hex << c;
        ASSERT_EQ(u::len_utf8(s[0]), len) << std::hex << c;
        // The decoder moves off past what it consumed, so it must end at exactly len.
        size_t off = 0;
        ASSERT_EQ(u::cpt_from_utf8(s, off), c);
        ASSERT_EQ(off, len);
        all += s;
        want.push_back(c);
    }
    EXPECT_EQ(u::cpts_from_utf8(all), want);
    EXPECT_EQ(u::cpt_to_utf8(0x10FFFF), bytes({0xF4, 0x8F, 0xBF, 0xBF}));
    EXPECT_TRUE(u::cpts_from_utf8("").empty());
}

TEST(Utf8, DecodeCases) {
    struct Case {
        const char* what;
        std::string in;
        std::vector<uint32_t> cpts; // when it decodes
        const char* error;          // when it does not
    };
    // The decoder checks lead and continuation bytes but not the decoded value, so overlong forms
    // and surrogates pass. F4 90 80 80 gives (4 << 18) + (0x10 << 12) = 0x110000, a value that
    // cpt_to_utf8 refuses below.
    const Case cases[] = {
        {"lone 2-byte lead", bytes({0xC3}), {}, "orvel::unicode: malformed UTF-8 (2-byte)"},
        {"2-byte lead, no continuation", bytes({0xC3, 0x41}), {}, "orvel::unicode: malformed UTF-8 (2-byte)"},
        {"3-byte cut", bytes({0xE2, 0x82}), {}, "orvel::unicode: malformed UTF-8 (3-byte)"},
        {"3-byte, bad third", bytes({0xE2, 0x82, 0x20}), {}, "orvel::unicode: malformed UTF-8 (3-byte)"},
        {"4-byte cut", bytes({0xF0, 0x9F, 0x98}), {}, "orvel::unicode: malformed UTF-8 (4-byte)"},
        {"4-byte, bad second", bytes({0xF0, 0x41, 0x98, 0x80}), {}, "orvel::unicode: malformed UTF-8 (4-byte)"},
        {"lone continuation", bytes({0x80}), {}, "orvel::unicode: malformed UTF-8 lead byte"},
        {"lead F8", bytes({0xF8, 0x80, 0x80, 0x80}), {}, "orvel::unicode: malformed UTF-8 lead byte"},
        {"lead FF", bytes({0xFF}), {}, "orvel::unicode: malformed UTF-8 lead byte"},
        {"error after good text", "ab" + bytes({0xC3}), {}, "orvel::unicode: malformed UTF-8 (2-byte)"},
        {"overlong NUL", bytes({0xC0, 0x80}), {0}, nullptr},
        {"encoded surrogate", bytes({0xED, 0xA0, 0x80}), {0xD800}, nullptr},
        {"above U+10FFFF from F4", bytes({0xF4, 0x90, 0x80, 0x80}), {0x110000}, nullptr},
        {"mixed", "a" + bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), {'a', 0xE9, 0x20AC, 0x1F600},
         nullptr},
    };
    for (const Case& c : cases) {
        if (c.error != nullptr) {
            EXPECT_EQ(error_of(c.in), c.error) << c.what;
        } else {
            EXPECT_EQ(u::cpts_from_utf8(c.in), c.cpts) << c.what;
        }
    }
    EXPECT_THROW(u::cpt_to_utf8(0x110000), std::invalid_argument);
    // EXPECT_THROW checks only the type, so a second call is needed to check the message.
    try {
        u::cpt_to_utf8(0x110000);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "orvel::unicode: codepoint out of range");
    }
}

TEST(CodePointFlags, KnownCodePoints) {
    // The low eight bits hold the class and 0x100 marks whitespace: a space is 0x100 + 0x08 and a
    // newline 0x100 + 0x80. The unassigned 0x0378 still has a class bit, while values from
    // 0x110000 up give 0.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {'A', 0x4},      {'0', 0x2},      {' ', 0x108},     {'\n', 0x180},   {0x00A0, 0x108}, {0x0300, 0x10},
        {'$', 0x40},     {'!', 0x20},     {0x0378, 0x1},    {0x1F600, 0x40}, {0xE000, 0x80},  {0x110000, 0},
        {0xFFFFFFFF, 0}, {0x3000, 0x108}, {0x2028, 0x108},  {0x0085, 0x180}, {0x200B, 0x80},  {0x2EBF0, 0x4},
        {0x2EE5E, 0x1},  {0x31EF, 0x40},  {0xD800, 0x80},   {0x10FFFF, 0x1}, {0x100000, 0x80}, {0x20000, 0x4},
        {0x1D7CE, 0x2},  {0xFFFE, 0x1},   {0x0660, 0x2},    {0x00BD, 0x2},   {0x0009, 0x180},
    };
    for (const auto& [cpt, want] : cases) EXPECT_EQ(u::flags_from_cpt(cpt), want) << std::hex << "U+" << cpt;
}

// The fast BMP array and the binary search agree with a plain walk over the
// generated rows, for every code point.
TEST(CodePointFlags, MatchTheTableEverywhere) {
    // A row's flags hold from its first value up to the next row's first. The closing row at
    // 0x110000 ends the last real range.
    const auto* rows = orvel::unicode::data::ranges_flags;
    const size_t n = orvel::unicode::data::n_ranges_flags;
    ASSERT_EQ(rows[n - 1].first, 0x110000u);
    size_t row = 0;
    // Runs 16 values past U+10FFFF so that lookups beyond the last code point are compared too. As
    // c only rises, row never has to move back.
    for (uint32_t c = 0; c < 0x110010; ++c) {
        while (row + 1 < n && rows[row + 1].first <= c) ++row;
        uint32_t want = rows[row].flags;
        // Whitespace is kept in a separate set, not in the rows, so it has to be merged in here.
        if (orvel::unicode::data::set_whitespace.count(c) != 0) want |= 0x100;
        ASSERT_EQ(u::flags_from_cpt(c), want) << std::hex << "U+" << c;
        if (c < 0x110000) {
            const uint32_t cls = want & 0xFF;
            // Exactly one class bit must be set. cls & (cls - 1) clears the lowest set bit: 0x80
            // leaves 0 and passes, 0x84 leaves 0x80 and fails.
            ASSERT_TRUE(cls != 0 && (cls & (cls - 1)) == 0) << std::hex << "U+" << c << " has classes " << cls;
        }
    }
    EXPECT_EQ(orvel::unicode::data::set_whitespace.size(), 25u);
}

TEST(ByteMap, MappingAndInverse) {
    // Bytes without a printable character of their own take code points from 0x100 on, in byte
    // order: 0x00-0x20 reach 0x120, 0x7F gets 0x121, 0x80-0xA0 reach 0x142 and 0xAD gets 0x143.
    // These 68 bytes explain the bound 324 = 256 + 68 used below.
    const std::pair<int, uint32_t> fixed[] = {{0x00, 0x100}, {0x20, 0x120}, {0x7F, 0x121}, {0xA0, 0x142},
                                              {0xAD, 0x143}, {0x21, 0x21},  {0x7E, 0x7E},  {0xA1, 0xA1},
                                              {0xAC, 0xAC},  {0xAE, 0xAE},  {0xFF, 0xFF},  {0x1F, 0x11F}};
    for (const auto& [b, cpt] : fixed) EXPECT_EQ(u::byte_to_unicode(static_cast<uint8_t>(b)), u::cpt_to_utf8(cpt)) << b;

    // A bijection between the 256 bytes and 256 printable code points, each
    // one character long.
    std::vector<bool> seen(324, false);
    for (int b = 0; b < 256; ++b) {
        const std::string s = u::byte_to_unicode(static_cast<uint8_t>(b));
        const std::vector<uint32_t> c = u::cpts_from_utf8(s);
        ASSERT_EQ(c.size(), 1u);
        // Must stop the test on failure, because c[0] indexes seen next.
        ASSERT_LT(c[0], 324u);
        EXPECT_FALSE(seen[c[0]]) << b;
        seen[c[0]] = true;
        EXPECT_EQ(u::unicode_to_byte(s), b);
        EXPECT_EQ(u::byte_to_utf8(static_cast<uint8_t>(b)), s);
    }

    // -1 means that no byte maps to the string. C4 A0 is U+0120, hence byte 32, while a plain
    // space is no image of any byte. C1 81 would decode to 'A', so the inverse must also reject
    // overlong spellings.
    const std::pair<std::string, int> inverse[] = {
        {"\xC4\xA0", 32},          {"A", 65},          {"AB", -1},       {"\xE2\x82\xAC", -1}, {bytes({0xFF}), -1},
        {"", -1},                  {bytes({0xC1, 0x81}), -1} /* overlong 'A' */, {" ", -1},  {"\xC4\xA0" "A", -1},
        {bytes({0xC4}), -1},
    };
    for (const auto& [s, want] : inverse) EXPECT_EQ(u::unicode_to_byte(s), want) << s;
}

// '@' and '[' are the neighbours just outside A-Z and catch an off-by-one range; 0xC9 has a
// lowercase form but lies outside ASCII.
TEST(Tolower, AsciiOnly) {
    EXPECT_EQ(u::tolower_ascii('A'), static_cast<uint32_t>('a'));
    EXPECT_EQ(u::tolower_ascii('Z'), static_cast<uint32_t>('z'));
    EXPECT_EQ(u::tolower_ascii('@'), static_cast<uint32_t>('@'));
    EXPECT_EQ(u::tolower_ascii('['), static_cast<uint32_t>('['));
    EXPECT_EQ(u::tolower_ascii('a'), static_cast<uint32_t>('a'));
    EXPECT_EQ(u::tolower_ascii(0xC9), 0xC9u);
}

} // namespace
