// Tiny vocabularies for the tokenizer tests, written as GGUF files by the
// fixture writer and loaded back through Tokenizer::load.
#pragma once

#include <string>
#include <vector>

#include "gguf.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace orvel::test {

// The byte-level form of a UTF-8 string.
inline std::string bl(const std::string& raw) {
    std::string s;
    for (const char b : raw) s += orvel::unicode::byte_to_unicode(static_cast<uint8_t>(b));
    return s;
}

// Writes the fixture and loads a tokenizer from it; returns the load status.
inline orvel_status load_tokenizer(const FixtureSpec& f, orvel::Tokenizer& tok) {
    TempDir dir;
    const auto path = dir / "vocab.gguf";
    if (!f.write(path)) return ORVEL_STATUS_FILE_NOT_FOUND;
    gguf_context* ctx = gguf_init_from_file(path.c_str(), {true, nullptr});
    if (ctx == nullptr) return ORVEL_STATUS_FILE_NOT_FOUND;
    const orvel_status st = tok.load(ctx);
    gguf_free(ctx);
    return st;
}

// A byte-level vocabulary: the 256 byte characters, then "ab", "bc", "abc",
// "aa", "Ġhello"; merges "a b", "b c", "ab c", "a a".
inline FixtureSpec gpt2_vocab() {
    std::vector<std::string> toks;
    for (int b = 0; b < 256; ++b) toks.push_back(orvel::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    for (const char* t : {"ab", "bc", "abc", "aa"}) toks.push_back(t);
    toks.push_back(bl(" hello"));
    FixtureSpec f("test");
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "qwen2")
        .set_arr_str("tokenizer.ggml.tokens", toks)
        .set_arr_str("tokenizer.ggml.merges", {"a b", "b c", "ab c", "a a"});
    return f;
}

// A raw-bytes vocabulary: single bytes 0x00..0x7F, then "ab", "abc", "bc".
inline FixtureSpec char_vocab() {
    std::vector<std::string> toks;
    for (int b = 0; b < 128; ++b) toks.push_back(std::string(1, static_cast<char>(b)));
    for (const char* t : {"ab", "abc", "bc"}) toks.push_back(t);
    FixtureSpec f("test");
    f.set_str("tokenizer.ggml.model", "char").set_arr_str("tokenizer.ggml.tokens", toks);
    return f;
}

// A sentencepiece-style vocabulary with control, byte and word pieces.
inline FixtureSpec unigram_vocab() {
    FixtureSpec f("test");
    f.set_str("tokenizer.ggml.model", "unigram")
        .set_arr_str("tokenizer.ggml.tokens",
                     {"<unk>", "<s>", "</s>", "\xE2\x96\x81hi", "<0x41>", "<0xZZ>", "<0x4a>", "a\xE2\x96\x81\xE2\x96\x81" "b",
                      "<0x41>x", "\xE2\x96\x81"})
        .set_arr_f32("tokenizer.ggml.scores", {0, 0, 0, -1, -2, -3, -4, -5, -6, -7})
        .set_arr_i32("tokenizer.ggml.token_type", {2, 3, 3, 1, 6, 1, 6, 1, 1, 1})
        .set_u32("tokenizer.ggml.unknown_token_id", 0)
        .set_i32("tokenizer.ggml.bos_token_id", 1)
        .set_u32("tokenizer.ggml.eos_token_id", 2);
    return f;
}

} // namespace orvel::test
