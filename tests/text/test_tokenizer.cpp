/*
 * Tests orvel::Tokenizer on loading, decoding and encoding, using vocabularies described by
 * FixtureSpec. The table tests build or load a tokenizer, run one call on it and compare the
 * status, ids, text or captured log messages with the expected row. Two further tests run Python
 * scripts in a temporary directory and compare the tokenizer with an independent encoder and with
 * sentencepiece. Those scripts exchange plain text files, so hex and unhex carry raw bytes through
 * them. A LogCapture has to be alive before the call whose messages are checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "text/tokenizer_fixtures.h"

namespace {

using orvel::Tokenizer;
using orvel::test::bl;
using orvel::test::FixtureSpec;
using orvel::test::load_tokenizer;
using orvel::test::LogCapture;

// Writes two lower-case digits per byte, so 0xC3 becomes "c3". The casts to uint8_t matter where
// char is signed: without them a byte from 0x80 up would give a negative index into the digit
// table.
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (const char c : s) {
        h.push_back(d[static_cast<uint8_t>(c) >> 4]);
        h.push_back(d[static_cast<uint8_t>(c) & 15]);
    }
    return h;
}

// Reverses hex by reading two digits at a time: "c3a9" gives the bytes 0xC3 0xA9. A lone last
// digit is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
}

TEST(TokenizerLoad, Refusals) {
    struct Case {
        const char* what;
        // Plain function pointers are enough because the lambdas in the table capture nothing.
        // Calling base again for each row gives a fresh spec, so one row's mutation cannot reach
        // the next.
        FixtureSpec (*base)();
        void (*mutate)(FixtureSpec&);
        orvel_status want;
        const char* msg; // logged at error level, or nullptr for none
    };
    // Each row breaks a single key of a base vocabulary, so the refusal can be put down to that
    // key. The id rows probe the edges: with 10 tokens, 9 is the last valid id and 10 is refused,
    // while -1 stays legal as "none".
    const Case cases[] = {
        {"model missing", orvel::test::gpt2_vocab, [](FixtureSpec& f) { f.remove("tokenizer.ggml.model"); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"model not a string", orvel::test::gpt2_vocab, [](FixtureSpec& f) { f.set_u32("tokenizer.ggml.model", 1); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"unknown model", orvel::test::gpt2_vocab, [](FixtureSpec& f) { f.set_str("tokenizer.ggml.model", "llama"); },
         ORVEL_STATUS_NOT_IMPLEMENTED, nullptr},
        {"pre not a string", orvel::test::gpt2_vocab, [](FixtureSpec& f) { f.set_u32("tokenizer.ggml.pre", 2); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"tokens missing", orvel::test::gpt2_vocab, [](FixtureSpec& f) { f.remove("tokenizer.ggml.tokens"); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"tokens not strings", orvel::test::gpt2_vocab,
         [](FixtureSpec& f) { f.set_arr_i32("tokenizer.ggml.tokens", {1, 2}); }, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"tokens empty", orvel::test::char_vocab, [](FixtureSpec& f) { f.set_arr_str("tokenizer.ggml.tokens", {}); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"scores not float32", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_arr_i32("tokenizer.ggml.scores", std::vector<int32_t>(10, 0)); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"scores a scalar", orvel::test::unigram_vocab, [](FixtureSpec& f) { f.set_f32("tokenizer.ggml.scores", 0); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"scores short", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_arr_f32("tokenizer.ggml.scores", {0, 0}); }, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"scores empty", orvel::test::unigram_vocab, [](FixtureSpec& f) { f.set_arr_f32("tokenizer.ggml.scores", {}); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"token_type uint32", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_arr_u32("tokenizer.ggml.token_type", std::vector<uint32_t>(10, 1)); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"token_type long", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_arr_i32("tokenizer.ggml.token_type", std::vector<int32_t>(11, 1)); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"merges not strings", orvel::test::gpt2_vocab,
         [](FixtureSpec& f) { f.set_arr_i32("tokenizer.ggml.merges", {1}); }, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"merge without space", orvel::test::gpt2_vocab,
         [](FixtureSpec& f) { f.set_arr_str("tokenizer.ggml.merges", {"a b", "ab"}); }, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.load: merge 1 has no space separator: \"ab\""},
        {"merge with a leading space only", orvel::test::gpt2_vocab,
         [](FixtureSpec& f) { f.set_arr_str("tokenizer.ggml.merges", {" a"}); }, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.load: merge 0 has no space separator: \" a\""},
        {"empty merge", orvel::test::gpt2_vocab,
         [](FixtureSpec& f) { f.set_arr_str("tokenizer.ggml.merges", {"a b", "b c", ""}); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: merge 2 has no space separator: \"\""},
        {"eos id a string", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_str("tokenizer.ggml.eos_token_id", "2"); }, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"blank id float", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_f32("tokenizer.ggml.blank_token_id", 2); }, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"bos id uint64", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_u64("tokenizer.ggml.bos_token_id", 1); }, ORVEL_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"eos id past the vocabulary", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_u32("tokenizer.ggml.eos_token_id", 10); }, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.load: tokenizer.ggml.eos_token_id = 10 is out of range [-1, 9]"},
        {"unk id far past the vocabulary (uint32)", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_u32("tokenizer.ggml.unknown_token_id", 0x80000000u); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.unknown_token_id = -2147483648 is out of range"},
        {"bos id below -1", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_i32("tokenizer.ggml.bos_token_id", -2); }, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.load: tokenizer.ggml.bos_token_id = -2 is out of range [-1, 9]"},
        {"blank id past a raw vocabulary", orvel::test::char_vocab,
         [](FixtureSpec& f) { f.set_i32("tokenizer.ggml.blank_token_id", 131); }, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.load: tokenizer.ggml.blank_token_id = 131 is out of range [-1, 130]"},
    };
    for (const Case& c : cases) {
        FixtureSpec f = c.base();
        c.mutate(f);
        LogCapture log;
        Tokenizer tok;
        EXPECT_EQ(load_tokenizer(f, tok), c.want) << c.what;
        // A row without a message is strict too: the load must then log nothing. Where a message
        // is given, it only has to be contained in the log, which lets the 0x80000000 row leave
        // out the end of the range text.
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains(c.msg)) << c.what << ": " << log.joined();
        } else {
            EXPECT_TRUE(log.messages().empty()) << c.what << ": " << log.joined();
        }
    }
    // A null source is reported as an invalid argument, not as a load error.
    Tokenizer tok;
    EXPECT_EQ(tok.load(nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
}

TEST(TokenizerLoad, Contents) {
    Tokenizer u;
    ASSERT_EQ(load_tokenizer(orvel::test::unigram_vocab(), u), ORVEL_STATUS_OK);
    EXPECT_EQ(u.kind, orvel::TOKENIZER_SENTENCEPIECE);
    EXPECT_EQ(u.model, "unigram");
    EXPECT_EQ(u.pre, "qwen2");
    EXPECT_EQ(u.n_tokens(), 10u);
    EXPECT_EQ(u.scores.size(), 10u);
    EXPECT_EQ(u.unk_id, 0);
    EXPECT_EQ(u.bos_id, 1);
    EXPECT_EQ(u.eos_id, 2);
    EXPECT_EQ(u.blank_id, -1);
    EXPECT_TRUE(u.is_control(1));
    EXPECT_FALSE(u.is_control(0));
    // Ids on both sides of the valid range 0 to 9 must answer false instead of indexing the type
    // array.
    EXPECT_FALSE(u.is_control(-1));
    EXPECT_FALSE(u.is_control(10));
    EXPECT_EQ(u.token(3), "\xE2\x96\x81hi");
    EXPECT_EQ(u.token(-1), "");
    EXPECT_EQ(u.token(10), "");
    // Comparing addresses shows that out-of-range ids share one empty string. token() returns a
    // reference, so it needs an object that outlives the call.
    EXPECT_EQ(&u.token(-5), &u.token(99));
    EXPECT_FALSE(u.has_encoder());

    // "none" stored as uint32 0xFFFFFFFF reads as -1; a repeated piece keeps
    // its first id; a merge splits at its first space after the first byte.
    FixtureSpec f = orvel::test::gpt2_vocab();
    // With the pre key removed, the byte-level tokenizer is still expected to report "qwen2",
    // which is checked below.
    f.set_u32("tokenizer.ggml.eos_token_id", 0xFFFFFFFFu).remove("tokenizer.ggml.pre");
    f.set_arr_str("tokenizer.ggml.tokens", {"x", "y", "x", "a"});
    // "a  b" has two spaces and splits into "a" and " b". The second "x y" adds no entry but still
    // uses up its position, so the last merge gets rank 3 although the map holds only three
    // entries.
    f.set_arr_str("tokenizer.ggml.merges", {"a  b", "x y", "x y", "\xC4\xA0 \xC4\xA0"});
    Tokenizer g;
    ASSERT_EQ(load_tokenizer(f, g), ORVEL_STATUS_OK);
    EXPECT_EQ(g.kind, orvel::TOKENIZER_BYTE_BPE);
    EXPECT_EQ(g.pre, "qwen2");
    EXPECT_EQ(g.eos_id, -1);
    EXPECT_TRUE(g.scores.empty());
    EXPECT_TRUE(g.token_types.empty());
    EXPECT_EQ(g.find("x"), 0);
    EXPECT_EQ(g.merge_rank.size(), 3u);
    // A merge key is the left piece, the byte 0x1F, then the right piece. A space could not serve
    // as the divider here, because the right piece itself begins with one.
    EXPECT_EQ(g.merge_rank.at(std::string("a\x1F b")), 0);
    EXPECT_EQ(g.merge_rank.at(std::string("x\x1Fy")), 1);
    EXPECT_EQ(g.merge_rank.at(std::string("\xC4\xA0\x1F\xC4\xA0")), 3);
    EXPECT_TRUE(g.has_encoder());

    // find: the vocabulary wins over an added piece; a second add replaces.
    g.add_special_piece("x", 40);
    g.add_special_piece("<|tag|>", 41);
    g.add_special_piece("<|tag|>", 42);
    EXPECT_EQ(g.find("x"), 0);
    EXPECT_EQ(g.find("<|tag|>"), 42);
    EXPECT_EQ(g.find("nothing"), -1);
}

// Loads over a tokenizer that already holds a gpt2 vocabulary, so the checks also show that the
// old model name, pretokenizer and merges are dropped and do not mix with the new pieces.
TEST(TokenizerLoad, DecodeOnlyRawBytes) {
    Tokenizer t;
    ASSERT_EQ(load_tokenizer(orvel::test::gpt2_vocab(), t), ORVEL_STATUS_OK);
    EXPECT_EQ(t.load_decode_only_raw_bytes({}, {}), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(t.model, "gpt2"); // unchanged by the refused load
    // "a" appears at 0 and 3 so that find can show the first id winning. Id 3 is also passed as
    // the blank id, which the load accepts although the piece is a repeat.
    std::vector<std::string> pieces = {"a", "b", "ab", "a", " c"};
    ASSERT_EQ(t.load_decode_only_raw_bytes(std::move(pieces), {0, 1, 2, 3}), ORVEL_STATUS_OK);
    EXPECT_EQ(t.kind, orvel::TOKENIZER_RAW_PIECES);
    EXPECT_TRUE(t.model.empty());
    EXPECT_TRUE(t.pre.empty());
    EXPECT_TRUE(t.merge_rank.empty());
    EXPECT_EQ(t.find("a"), 0);
    EXPECT_EQ(t.find(" c"), 4);
    EXPECT_EQ(t.blank_id, 3);
    EXPECT_TRUE(t.has_encoder());
    std::vector<int32_t> ids;
    // No merge list exists for raw pieces. "a" and "b" join because "ab" is itself a piece, and
    // the result is its id, 2.
    ASSERT_EQ(t.encode("ab", ids), ORVEL_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{2}));
    const int32_t seq[] = {2, 4};
    EXPECT_EQ(t.decode(seq, 2), "ab c");
}

TEST(TokenizerDecode, EveryKind) {
    Tokenizer u, g, c;
    ASSERT_EQ(load_tokenizer(orvel::test::unigram_vocab(), u), ORVEL_STATUS_OK);
    ASSERT_EQ(load_tokenizer(orvel::test::gpt2_vocab(), g), ORVEL_STATUS_OK);
    ASSERT_EQ(load_tokenizer(orvel::test::char_vocab(), c), ORVEL_STATUS_OK);
    // Id of the gpt2 fixture piece that decodes to " hello", leading space included.
    const int32_t hello = 260;
    struct Case {
        const char* what;
        const Tokenizer* tok;
        std::vector<int32_t> ids;
        std::string want;
    };
    // The rows with ids such as -1, 10 or 131 expect those entries to be skipped while decoding
    // goes on with the rest. In the "every byte" row the explicit length 4 is needed, since a
    // plain literal would end at the leading zero byte.
    const Case cases[] = {
        {"sp: word-boundary mark becomes a space", &u, {3}, " hi"},
        {"sp: byte piece", &u, {4}, "A"},
        {"sp: lower-case hex byte piece", &u, {6}, "J"},
        {"sp: bad hex stays as text", &u, {5}, "<0xZZ>"},
        {"sp: byte piece needs exactly six bytes", &u, {8}, "<0x41>x"},
        {"sp: every mark in a piece", &u, {7, 9}, "a  b "},
        {"sp: control ids are not filtered, bad ids skipped", &u, {-1, 1, 3, 10, 2}, "<s> hi</s>"},
        {"bpe: byte characters map back", &g, {hello, 33}, " hello!"},
        {"bpe: every byte", &g, {0, 10, 255, 32}, std::string("\0\n\xFF ", 4)},
        {"bpe: merged pieces", &g, {256, 258}, "ababc"},
        {"raw: pieces concatenated", &c, {128, 32, 65, 130}, "ab Abc"},
        {"raw: out of range skipped", &c, {131, -3, 97}, "a"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.tok->decode(k.ids.data(), static_cast<int32_t>(k.ids.size())), k.want) << k.what;
    }
    // A null pointer or a count of zero or less yields empty text, even when the other argument
    // looks usable.
    EXPECT_EQ(u.decode(nullptr, 3), "");
    const int32_t one = 3;
    EXPECT_EQ(u.decode(&one, 0), "");
    EXPECT_EQ(u.decode(&one, -1), "");

    // A byte-level piece holding a character outside the byte map, or a cut
    // sequence, is kept as its own bytes.
    FixtureSpec f = orvel::test::gpt2_vocab();
    // The literal is split before "A" because A is a hex digit and would otherwise be read as part
    // of the \xAC escape. The second piece ends in 0xC3, the first byte of a two-byte sequence
    // whose second byte is absent.
    f.set_arr_str("tokenizer.ggml.tokens", {"\xE2\x82\xAC" "A", "x\xC3"});
    Tokenizer odd;
    ASSERT_EQ(load_tokenizer(f, odd), ORVEL_STATUS_OK);
    const int32_t ids[] = {0, 1};
    EXPECT_EQ(odd.decode(ids, 2), "\xE2\x82\xAC" "Ax\xC3");
}

TEST(TokenizerEncode, Cases) {
    Tokenizer g, c, u;
    ASSERT_EQ(load_tokenizer(orvel::test::gpt2_vocab(), g), ORVEL_STATUS_OK);
    ASSERT_EQ(load_tokenizer(orvel::test::char_vocab(), c), ORVEL_STATUS_OK);
    ASSERT_EQ(load_tokenizer(orvel::test::unigram_vocab(), u), ORVEL_STATUS_OK);
    // Looks up a byte-level id from plain bytes: bl turns them into the characters the vocabulary
    // stores, so id(" ") finds the piece written as Ġ. A piece that is not there would give -1,
    // which no encoding should contain.
    const auto id = [&](const std::string& s) { return g.find(bl(s)); };
    struct Case {
        const char* what;
        const Tokenizer* tok;
        std::string text;
        std::vector<int32_t> want;
    };
    // In the byte-level rows the merge rank decides, not the position: "aab" gives a, ab because
    // "a b" outranks "a a". The raw rows use piece ids as ranks instead: "ab" is 128 and "bc" is
    // 130, so "abc" first joins ab and then reaches abc.
    const Case cases[] = {
        // "a b" ranks before "b c": "ab" first, then the key "ab"+"c".
        {"lowest rank first", &g, "abc", {id("abc")}},
        {"leftmost among equal ranks", &g, "aaa", {id("aa"), id("a")}},
        {"lower rank beats leftmost", &g, "aab", {id("a"), id("ab")}},
        {"merges stay inside a piece", &g, "a b", {id("a"), id(" "), id("b")}},
        {"no merge applies: one id per character", &g, " hello", {id(" "), id("h"), id("e"), id("l"), id("l"), id("o")}},
        {"special text is plain text", &g, "<|x|>", {id("<"), id("|"), id("x"), id("|"), id(">")}},
        {"bytes of a multi-byte character", &g, "\xC3\xA9", {id("\xC3"), id("\xA9")}},
        {"empty text", &g, "", {}},
        {"raw: lower id merges first", &c, "abc", {c.find("abc")}},
        {"raw: bytes without a piece", &c, "xbc!", {c.find("x"), c.find("bc"), c.find("!")}},
        {"raw: gpt2 split", &c, "ab  ab", {c.find("ab"), c.find(" "), c.find(" "), c.find("ab")}},
        {"raw: empty text", &c, "", {}},
    };
    for (const Case& k : cases) {
        // Starts with a stale id so that an encode which appended to the vector, instead of
        // replacing its contents, would fail the comparison.
        std::vector<int32_t> ids = {99};
        EXPECT_EQ(k.tok->encode(k.text, ids), ORVEL_STATUS_OK) << k.what;
        EXPECT_EQ(ids, k.want) << k.what;
    }
    // The output is cleared even when the tokenizer cannot encode, and empty text is no exception
    // to that refusal.
    std::vector<int32_t> ids = {7};
    EXPECT_EQ(u.encode("", ids), ORVEL_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(u.encode("hi", ids), ORVEL_STATUS_NOT_IMPLEMENTED);
    // Malformed UTF-8 is reported by an exception, not by a status, so direct callers of encode
    // must be ready to catch it. The first text is cut inside a three-byte sequence; the second
    // begins with a continuation byte.
    EXPECT_THROW(g.encode("a\xE2\x82", ids), std::invalid_argument);
    EXPECT_THROW(c.encode("\x80", ids), std::invalid_argument);
}

TEST(TokenizerEncode, Failures) {
    struct Case {
        const char* what;
        FixtureSpec (*base)();
        void (*mutate)(FixtureSpec&);
        std::string text;
        orvel_status want;
        const char* msg;
        orvel_log_level level;
        // Size of the output after the call. On a failure midway the ids found so far remain: "ab
        // é" in raw bytes yields ab and the space, 2 ids, before 0xC3 fails. The fallback row
        // succeeds, so its 5 is the full result: abc, Ġ, 1, 2, 3.
        size_t ids_before_failure;
    };
    const Case cases[] = {
        {"gpt2 without merges", orvel::test::gpt2_vocab, [](FixtureSpec& f) { f.remove("tokenizer.ggml.merges"); },
         "abc", ORVEL_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable",
         ORVEL_LOG_LEVEL_ERROR, 0},
        {"unknown pretokenizer falls back to qwen2", orvel::test::gpt2_vocab,
         [](FixtureSpec& f) { f.set_str("tokenizer.ggml.pre", "mystery"); }, "abc 123", ORVEL_STATUS_OK,
         "tokenizer.encode: unknown tokenizer.ggml.pre \"mystery\"; falling back to qwen2", ORVEL_LOG_LEVEL_WARN, 5},
        {"character missing from a byte-level vocabulary", orvel::test::gpt2_vocab,
         [](FixtureSpec& f) {
             // Leaves out Ġ, the stored form of a space. "ab" still encodes to one id, then the
             // space before "a" stops the encode, so é is not the character named in the message.
             f.set_arr_str("tokenizer.ggml.tokens", {"a", "b", "ab"});
         },
         "ab a\xC3\xA9", ORVEL_STATUS_GGUF_LOAD_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"\xC4\xA0\")",
         ORVEL_LOG_LEVEL_ERROR, 1},
        {"raw-bytes vocabulary with another pretokenizer", orvel::test::char_vocab,
         [](FixtureSpec& f) { f.set_str("tokenizer.ggml.pre", "qwen2"); }, "abc", ORVEL_STATUS_INVALID_ARGUMENT,
         "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab", ORVEL_LOG_LEVEL_ERROR, 0},
        {"byte missing from a raw-bytes vocabulary", orvel::test::char_vocab, [](FixtureSpec&) {}, "ab \xC3\xA9",
         ORVEL_STATUS_GGUF_LOAD_ERROR, "tokenizer.encode: byte 0xC3 not in vocab", ORVEL_LOG_LEVEL_ERROR, 2},
    };
    for (const Case& k : cases) {
        FixtureSpec f = k.base();
        k.mutate(f);
        Tokenizer t;
        ASSERT_EQ(load_tokenizer(f, t), ORVEL_STATUS_OK) << k.what;
        // Created after the load so that only messages from encode are counted.
        LogCapture log;
        std::vector<int32_t> ids;
        EXPECT_EQ(t.encode(k.text, ids), k.want) << k.what;
        EXPECT_EQ(ids.size(), k.ids_before_failure) << k.what;
        // Must be an ASSERT: the next checks read element 0, which does not exist if nothing was
        // logged.
        ASSERT_EQ(log.messages().size(), 1u) << k.what << ": " << log.joined();
        EXPECT_EQ(log.messages()[0].first, k.level) << k.what;
        EXPECT_EQ(log.messages()[0].second, k.msg) << k.what;
    }
}

// has_encoder promises exactly what encode can do.
TEST(TokenizerEncode, HasEncoderAgreesWithEncode) {
    struct Case {
        const char* what;
        FixtureSpec (*base)();
        void (*mutate)(FixtureSpec&);
        // Expected both from has_encoder and from an actual encode of "abc", a text the base
        // vocabularies with an encoder can spell. A failure therefore reflects the tokenizer's
        // setup, not the text.
        bool encodes;
    };
    // For raw bytes the pretokenizer name decides: none or "gpt2" can encode, "qwen2" cannot. A
    // byte-level vocabulary depends on having merges.
    const Case cases[] = {
        {"byte-level with merges", orvel::test::gpt2_vocab, [](FixtureSpec&) {}, true},
        {"byte-level without merges", orvel::test::gpt2_vocab,
         [](FixtureSpec& f) { f.remove("tokenizer.ggml.merges"); }, false},
        {"raw bytes, no pretokenizer named", orvel::test::char_vocab, [](FixtureSpec&) {}, true},
        {"raw bytes, gpt2 named", orvel::test::char_vocab,
         [](FixtureSpec& f) { f.set_str("tokenizer.ggml.pre", "gpt2"); }, true},
        {"raw bytes, qwen2 named", orvel::test::char_vocab,
         [](FixtureSpec& f) { f.set_str("tokenizer.ggml.pre", "qwen2"); }, false},
        {"unigram", orvel::test::unigram_vocab, [](FixtureSpec&) {}, false},
        {"bpe (sentencepiece)", orvel::test::unigram_vocab,
         [](FixtureSpec& f) { f.set_str("tokenizer.ggml.model", "bpe"); }, false},
    };
    for (const Case& k : cases) {
        FixtureSpec f = k.base();
        k.mutate(f);
        Tokenizer t;
        ASSERT_EQ(load_tokenizer(f, t), ORVEL_STATUS_OK) << k.what;
        LogCapture log;
        std::vector<int32_t> ids;
        EXPECT_EQ(t.has_encoder(), k.encodes) << k.what;
        EXPECT_EQ(t.encode("abc", ids) == ORVEL_STATUS_OK, k.encodes) << k.what;
    }
}

// Random vocabularies and texts, encoded here and by the reference encoder.
TEST(TokenizerEncode, AgreesWithReference) {
    // The space is listed twice to make it twice as likely. ä ends in the byte 0xA4, which the
    // base pieces below leave out, so texts containing it can fail to encode.
    const std::vector<std::string> alphabet = {"a", "b", "c", "d", " ", " ", "'", "s", "!", "\n", "1", "2",
                                               "\xC3\xA9", "\xC3\xA4", "\xE4\xB8\xAD", "A"};
    // The fixed seed makes the texts the same from run to run. The generator is shared with the
    // vocabularies below, so adding or removing a draw changes all that follows.
    std::mt19937 rng(77u);
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string t;
        // Draws 0 to 19 alphabet entries, so empty texts can occur as well.
        for (unsigned k = rng() % 20; k > 0; --k) t += alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }

    struct Vocab {
        const char* kind;
        const char* pre;
    };
    // The same texts are used for all four combinations. An empty pre means that the key is left
    // out of the fixture.
    for (const Vocab v : {Vocab{"gpt2", "qwen2"}, Vocab{"gpt2", "granite"}, Vocab{"gpt2", "gpt2"}, Vocab{"char", ""}}) {
        const bool byte_level = std::string(v.kind) == "gpt2";
        // Base pieces: every byte but 0xA4 (so some texts cannot encode),
        // in shuffled order so that raw ids do not follow byte values.
        std::vector<std::string> toks;
        for (int b = 0; b < 256; ++b) {
            if (b == 0xA4) continue;
            const std::string raw(1, static_cast<char>(b));
            toks.push_back(byte_level ? bl(raw) : raw);
        }
        std::shuffle(toks.begin(), toks.end(), rng);
        // Grow pieces by joining pieces that occur in the texts' alphabet.
        std::vector<std::string> pool;
        // Splits the alphabet into the smallest units a merge can join. In byte-level form one
        // byte may be stored as a two-byte character, so the string must be cut at character
        // borders; raw form is cut at single bytes. é therefore gives two units either way.
        for (const auto& a : alphabet) {
            std::string s = byte_level ? bl(a) : a;
            if (byte_level) {
                size_t off = 0;
                while (off < s.size()) {
                    const size_t len = orvel::unicode::len_utf8(s[off]);
                    pool.push_back(s.substr(off, len));
                    off += len;
                }
            } else {
                for (const char ch : s) pool.push_back(std::string(1, ch));
            }
        }
        std::vector<std::string> merges;
        for (int k = 0; k < 160; ++k) {
            // Both sides come from a pool that grows with each new joined piece, so later merges
            // can build on earlier ones and reach longer pieces.
            const std::string l = pool[rng() % pool.size()];
            const std::string r = pool[rng() % pool.size()];
            const std::string joined = l + r;
            merges.push_back(l + " " + r);
            // A repeated merge must keep the rank of its first entry, and later merges must still
            // count it in their positions. Both encoders have to agree on this.
            if (rng() % 7 == 0) merges.push_back(merges[rng() % merges.size()]); // repeated entry
            if (std::find(pool.begin(), pool.end(), joined) == pool.end()) pool.push_back(joined);
            if (!byte_level || rng() % 6 != 0) toks.push_back(joined); // some merges lead outside the vocabulary
        }
        // Raw vocabularies hold 255 base and 160 joined pieces here, 415 in all, so index 300
        // picks a joined piece. Its copy gets a higher id, which must not replace the first one
        // when ids act as ranks.
        if (!byte_level) toks.push_back(toks[300 % toks.size()]); // a repeated piece

        FixtureSpec f("test");
        f.set_str("tokenizer.ggml.model", v.kind).set_arr_str("tokenizer.ggml.tokens", toks);
        // Raw vocabularies get no merge list: the order of their pieces takes its place.
        if (byte_level) f.set_arr_str("tokenizer.ggml.merges", merges);
        if (*v.pre != '\0') f.set_str("tokenizer.ggml.pre", v.pre);
        Tokenizer t;
        ASSERT_EQ(load_tokenizer(f, t), ORVEL_STATUS_OK) << v.kind << " " << v.pre;

        orvel::test::TempDir dir;
        {
            // The inner scope closes the stream, which flushes the file before the Python script
            // opens it.
            std::ofstream in(dir / "in.txt");
            in << "kind " << v.kind << "\npre " << v.pre << "\n";
            // Hex keeps newlines, spaces and bytes that are not valid UTF-8 from breaking the
            // line-based format.
            for (const auto& s : toks) in << "tok " << hex(s) << "\n";
            if (byte_level) {
                for (const auto& m : merges) {
                    // The search starts at 1, matching the loader's rule that the first byte
                    // cannot be the separator.
                    const size_t sep = m.find(' ', 1);
                    in << "merge " << hex(m.substr(0, sep)) << " " << hex(m.substr(sep + 1)) << "\n";
                }
            }
            for (const auto& s : texts) in << "text " << hex(s) << "\n";
        }
        // The script must finish with exit code 0 before its output is read, else the test stops
        // here.
        ASSERT_EQ(orvel::test::run_python("text/bpe_reference.py", {(dir / "in.txt").string(), (dir / "out.txt").string()}),
                  0);
        std::ifstream out(dir / "out.txt");
        int n_ok = 0, n_fail = 0, mismatches = 0;
        // Texts that cannot encode are expected to log errors, which are captured here and not
        // checked.
        LogCapture quiet;
        for (const auto& s : texts) {
            std::string line;
            // Answers are matched to texts by order alone, one line each. Stopping at the first
            // absent line avoids comparing against leftovers.
            ASSERT_TRUE(std::getline(out, line));
            std::istringstream ss(line);
            std::string tag;
            ss >> tag;
            std::vector<int32_t> want;
            int32_t x = 0;
            while (ss >> x) want.push_back(x);
            std::vector<int32_t> got;
            const orvel_status st = t.encode(s, got);
            // An "ok" line needs a successful status and the same ids in the same order. With
            // other tags the reference could not encode the text, and encode must then return the
            // load error status; its partial ids are not compared.
            const bool agree = tag == "ok" ? (st == ORVEL_STATUS_OK && got == want) : st == ORVEL_STATUS_GGUF_LOAD_ERROR;
            (tag == "ok" ? n_ok : n_fail)++;
            // Counts all disagreements but prints just the first five, so a systematic error does
            // not flood the output.
            if (!agree && ++mismatches <= 5) ADD_FAILURE() << v.kind << "/" << v.pre << " on \"" << s << "\": " << line;
        }
        EXPECT_EQ(mismatches, 0);
        // Both outcomes occur, so both paths were compared.
        EXPECT_GT(n_ok, 100) << v.kind << v.pre;
        EXPECT_GT(n_fail, 10) << v.kind << v.pre;
    }
}

// Decoding a trained sentencepiece vocabulary matches sentencepiece itself
// (after the one leading space the families drop).
TEST(TokenizerDecode, AgreesWithSentencepiece) {
    orvel::test::TempDir dir;
    // The script leaves two files in the directory: pieces.txt with the vocabulary, and cases.txt
    // with id lists and their expected text.
    ASSERT_EQ(orvel::test::run_python("text/sp_decode.py", {dir.path().string()}), 0);
    std::vector<std::string> pieces;
    std::vector<int32_t> types;
    {
        std::ifstream in(dir / "pieces.txt");
        int32_t type = 0;
        std::string h;
        // A line holds the type and then the piece in hex. The position in the file becomes the
        // token id, so the order must be kept, and both vectors grow together because the loader
        // refuses a token_type array of another length.
        while (in >> type >> h) {
            types.push_back(type);
            pieces.push_back(unhex(h));
        }
    }
    // Stops the test if the vocabulary was read only in part or not at all, before the fixture is
    // built from it.
    ASSERT_GT(pieces.size(), 200u);
    FixtureSpec f("test");
    f.set_str("tokenizer.ggml.model", "unigram")
        .set_arr_str("tokenizer.ggml.tokens", pieces)
        .set_arr_i32("tokenizer.ggml.token_type", types);
    Tokenizer t;
    ASSERT_EQ(load_tokenizer(f, t), ORVEL_STATUS_OK);

    std::ifstream in(dir / "cases.txt");
    std::string ids_text, want_hex;
    int n = 0;
    while (in >> ids_text >> want_hex) {
        std::vector<int32_t> ids;
        std::stringstream ss(ids_text);
        // The ids are joined by commas without spaces, since the outer loop reads
        // whitespace-separated words: "3,7" gives 3 and 7.
        for (std::string x; std::getline(ss, x, ',');) ids.push_back(std::stoi(x));
        std::string got = t.decode(ids.data(), static_cast<int32_t>(ids.size()));
        // Removes one space at most, so further spaces that belong to the text are still compared.
        // decode itself keeps the space that comes from a word-boundary mark.
        if (!got.empty() && got[0] == ' ') got.erase(0, 1);
        EXPECT_EQ(got, unhex(want_hex)) << ids_text;
        ++n;
    }
    // The reading loop ends quietly on a short or malformed file. The exact count keeps such a run
    // from passing with few or no comparisons.
    EXPECT_EQ(n, 300);
}

} // namespace
