/*
 * Checks the qwen2, granite and gpt2 pre-tokenizers in two ways: against a table of hand-written
 * splits, and against a Python script's splits of random texts. Expected pieces are kept as raw
 * UTF-8 and pass through byte_level before they are compared, except for the raw-bytes gpt2
 * variant, which is compared as it stands. The random test exchanges hex text files with the
 * script through a temporary directory and relies on both sides keeping the same order of texts
 * and tokenizers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "text/pretokenize.h"
#include "text/unicode.h"

namespace {

namespace u = orvel::unicode;
using Pieces = std::vector<std::string>;

// Raw UTF-8 pieces in the byte-to-character form.
Pieces byte_level(const Pieces& raw) {
    Pieces out;
    for (const std::string& p : raw) {
        std::string s;
        // The cast matters where char is signed: bytes from 0x80 up would otherwise reach the
        // table lookup as negative numbers.
        for (const char b : p) s += u::byte_to_unicode(static_cast<uint8_t>(b));
        out.push_back(s);
    }
    return out;
}

std::string show(const Pieces& p) {
    std::string s;
    for (const auto& x : p) {
        s += "[";
        for (const char c : x) {
            const auto b = static_cast<uint8_t>(c);
            // Compared as unsigned, so UTF-8 bytes from 0x80 up are printed as they are and only
            // control bytes are escaped: a piece of two newlines shows as [\x0A\x0A].
            if (b < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", b);
                s += buf;
            } else {
                s += c;
            }
        }
        s += "]";
    }
    return s;
}

TEST(Pretokenize, Cases) {
    struct Case {
        const char* text;
        Pieces qwen2, granite, gpt2; // raw UTF-8 pieces
    };
    // The columns differ mainly in digits, contractions and white space. For 12345, qwen2 gives
    // single digits, granite groups of up to three and gpt2 the whole run. Only gpt2 leaves 'M and
    // 'VE split, as it matches contractions in lower case alone. It also cuts white space before a
    // word into single characters, yet keeps a run at the end of the text whole. The texts are C
    // strings, so a NUL can't appear here; the tests below cover it.
    const Case cases[] = {
        {"Hello world", {"Hello", " world"}, {"Hello", " world"}, {"Hello", " world"}},
        {"I'M here", {"I", "'M", " here"}, {"I", "'M", " here"}, {"I", "'", "M", " here"}},
        {"abc 123", {"abc", " ", "1", "2", "3"}, {"abc", " ", "123"}, {"abc", " 123"}},
        {"12345", {"1", "2", "3", "4", "5"}, {"123", "45"}, {"12345"}},
        {"a!!\n\nb", {"a", "!!\n\n", "b"}, {"a", "!!", "\n\n", "b"}, {"a", "!!", "\n", "\n", "b"}},
        {"a   b", {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", " ", " ", " b"}},
        {"x \n  y", {"x", " \n", " ", " y"}, {"x", " \n", " ", " y"}, {"x", " ", "\n", " ", " y"}},
        {"a  ", {"a", "  "}, {"a", "  "}, {"a", "  "}},
        {"we'll they're i'VE it's",
         {"we", "'ll", " they", "'re", " i", "'VE", " it", "'s"},
         {"we", "'ll", " they", "'re", " i", "'VE", " it", "'s"},
         {"we", "'ll", " they", "'re", " i", "'", "VE", " it", "'s"}},
        {"a'", {"a", "'"}, {"a", "'"}, {"a", "'"}},
        {"'", {"'"}, {"'"}, {"'"}},
        {"\t\tword", {"\t", "\tword"}, {"\t", "\tword"}, {"\t", "\t", "word"}},
        {"a ... b", {"a", " ...", " b"}, {"a", " ...", " b"}, {"a", " ...", " b"}},
        {"ok.\nNext", {"ok", ".\n", "Next"}, {"ok", ".", "\n", "Next"}, {"ok", ".", "\n", "Next"}},
        {"e\xCC\x81x", {"e", "\xCC\x81x"}, {"e", "\xCC\x81x"}, {"e", "\xCC\x81", "x"}},
        {"\r\n\r\nx", {"\r\n\r\n", "x"}, {"\r\n\r\n", "x"}, {"\r", "\n", "\r", "\n", "x"}},
        {" \xC2\xA0x", {" ", "\xC2\xA0x"}, {" ", "\xC2\xA0x"}, {" ", "\xC2\xA0", "x"}},
        {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80!", {"\xE4\xB8\xAD\xE6\x96\x87", " \xF0\x9F\x98\x80!"},
         {"\xE4\xB8\xAD\xE6\x96\x87", " \xF0\x9F\x98\x80!"}, {"\xE4\xB8\xAD\xE6\x96\x87", " \xF0\x9F\x98\x80!"}},
        {"", {}, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u::pretokenize_qwen2(c.text), byte_level(c.qwen2)) << "qwen2 " << show(u::pretokenize_qwen2(c.text));
        EXPECT_EQ(u::pretokenize_granite(c.text), byte_level(c.granite))
            << "granite " << show(u::pretokenize_granite(c.text));
        EXPECT_EQ(u::pretokenize_gpt2(c.text), byte_level(c.gpt2)) << "gpt2 " << show(u::pretokenize_gpt2(c.text));
        // The same gpt2 column serves twice: the raw variant must cut at the same places but
        // return the bytes unmapped.
        EXPECT_EQ(u::pretokenize_gpt2_raw_bytes(c.text), c.gpt2) << "gpt2 raw " << c.text;
    }
}

TEST(Pretokenize, OffsetsAndOddInput) {
    // The overlong NUL decodes to U+0000; the byte-level form writes the
    // character standing for 0x00, the raw form the byte itself.
    const std::string nul = "\xC0\x80";
    EXPECT_EQ(u::pretokenize_qwen2(nul), Pieces{"\xC4\x80"});
    EXPECT_EQ(u::pretokenize_gpt2_raw_bytes(nul), Pieces{std::string(1, '\0')});

    const std::vector<uint32_t> cpts = u::cpts_from_utf8("a   b");
    // Offsets are the ends of pieces, counted in code points: "a", " ", " " and " b" end at 1, 2,
    // 3 and 5.
    EXPECT_EQ(u::gpt2_split_offsets(cpts, cpts.size()), (std::vector<int64_t>{1, 2, 3, 5}));
    EXPECT_TRUE(u::gpt2_split_offsets(cpts, 0).empty());

    for (auto* fn : {&u::pretokenize_qwen2, &u::pretokenize_granite, &u::pretokenize_gpt2,
                     &u::pretokenize_gpt2_raw_bytes}) {
        // C3 announces one more byte, but the text ends there.
        EXPECT_THROW(fn("ok \xC3"), std::invalid_argument);
        // Decodes (lead F4, large second byte) but cannot be written back.
        EXPECT_THROW(fn("a\xF4\x90\x80\x80"), std::invalid_argument);
    }
}

// Hex keeps newlines, spaces and NULs in a text from breaking the line-based exchange with the
// script.
std::string to_hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (const char c : s) {
        // Without the cast a signed char would shift to a negative index; 0xC3 gives digits 12 and
        // 3, "c3".
        h.push_back(digits[static_cast<uint8_t>(c) >> 4]);
        h.push_back(digits[static_cast<uint8_t>(c) & 15]);
    }
    return h;
}

// Takes two digits at a time, so "2062" becomes a space and "b"; a lone last digit is dropped.
std::string from_hex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
}

// Random texts over a fixed alphabet of long-assigned characters (so the
// regex module's Unicode version does not matter), split by the scanners and
// by the patterns they stand for.
TEST(Pretokenize, AgreesWithRegexPatterns) {
    // Repeated entries raise the odds of apostrophes, spaces and newlines, and the letters can
    // spell contraction endings in both cases, so the rules that look ahead are met often.
    const std::vector<std::string> alphabet = {
        "a", "b", "Z", "s", "t", "e", "l", "r", "v", "m", "d", "S", "L", "E", "D", "'", "'", " ", " ", " ", " ",
        "\t", "\n", "\n", "\r", "\x0b", "1", "2", "9", "!", ".", "-", "$", "_", "\xC3\xA9" /* é */,
        "\xC3\x9F" /* ß */, "\xD0\xB6" /* ж */, "\xE4\xB8\xAD" /* 中 */, "\xCC\x81" /* combining acute */,
        "\xD9\xA3" /* Arabic-indic 3 */, "\xC2\xBD" /* ½ */, "\xC2\xA0" /* nbsp */, "\xE3\x80\x80" /* ideographic space */,
        "\xF0\x9F\x98\x80" /* emoji */, "\xE2\x80\x8B" /* zero-width space (Cf) */, "\xC2\x85" /* NEL */,
        std::string(1, '\0'), "\x01", "\xF0\x9D\x9F\x8E" /* math digit 0 */, "\xCD\xB8" /* unassigned */};
    // The fixed seed and plain remainders give the same texts with every standard library, which
    // the distribution classes don't promise.
    std::mt19937 rng(20240607u);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 24, so empty texts occur too and become empty lines in the file.
        const unsigned len = rng() % 25;
        std::string t;
        for (unsigned k = 0; k < len; ++k) t += alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }

    orvel::test::TempDir dir;
    {
        // The enclosing block closes the stream, so the whole file is written before the script
        // opens it.
        std::ofstream in(dir / "texts.hex");
        for (const auto& t : texts) in << to_hex(t) << "\n";
    }
    ASSERT_EQ(orvel::test::run_python("text/regex_split.py", {(dir / "texts.hex").string(), (dir / "splits.txt").string()}),
              0);
    std::ifstream out(dir / "splits.txt");
    int mismatches = 0;
    for (const std::string& t : texts) {
        // The script writes three lines per text in this order, each a tag followed by hex pieces:
        // "a b" under gpt2 would be "gpt2 61 2062". An empty text leaves just the tag, and so an
        // empty list.
        for (const char* name : {"qwen2", "granite", "gpt2"}) {
            std::string line;
            ASSERT_TRUE(std::getline(out, line));
            std::istringstream ss(line);
            std::string tag, hex;
            ss >> tag;
            // Stops the test as soon as the lines get out of step, since later comparisons would
            // then pair a text with another one's split.
            ASSERT_EQ(tag, name);
            Pieces want;
            while (ss >> hex) want.push_back(from_hex(hex));
            Pieces got;
            if (tag == "qwen2") got = u::pretokenize_qwen2(t);
            if (tag == "granite") got = u::pretokenize_granite(t);
            if (tag == "gpt2") {
                EXPECT_EQ(u::pretokenize_gpt2_raw_bytes(t), want) << "gpt2 raw " << show({t});
                got = u::pretokenize_gpt2(t);
            }
            // The count goes up at each mismatch but only the first ten are printed; the check
            // after the loop reports the total.
            if (got != byte_level(want) && ++mismatches <= 10) {
                ADD_FAILURE() << name << " on " << show({t}) << "\n got  " << show(got) << "\n want "
                              << show(byte_level(want));
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
