// Feeds arbitrary text to orvel_tokenize over small fixed vocabularies: a
// byte-level BPE one (each pretokenizer) and a raw-bytes one. Malformed UTF-8
// must come back as INT32_MIN; any crash, sanitizer report or escaping
// exception is a fault. Every id written must lie inside the vocabulary.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace {

struct TokModel : orvel_model {
    orvel::Tokenizer tok;
    const orvel::Tokenizer* tokenizer() const override { return &tok; }
};

void add_piece(orvel::Tokenizer& t, const std::string& piece) {
    t.piece_to_id.emplace(piece, static_cast<int32_t>(t.tokens.size()));
    t.tokens.push_back(piece);
}

// Every byte's character, a few merges over them, and their results.
TokModel* byte_bpe(const char* pre) {
    auto* m = new TokModel;
    orvel::Tokenizer& t = m->tok;
    t.model = "gpt2";
    t.kind = orvel::TOKENIZER_BYTE_BPE;
    t.pre = pre;
    for (int b = 0; b < 256; ++b) add_piece(t, orvel::unicode::byte_to_utf8(static_cast<uint8_t>(b)));
    const char* merges[][2] = {{"a", "b"}, {"ab", "c"}, {"\xC4\xA0", "t"}, {"t", "h"}, {"\xC4\xA0t", "h"},
                               {"e", "e"}, {"ee", "e"}, {"\xC3", "\xA9"}};
    int32_t rank = 0;
    for (const auto& mg : merges) {
        std::string key = std::string(mg[0]) + '\x1F' + mg[1];
        t.merge_rank.emplace(key, rank++);
        add_piece(t, std::string(mg[0]) + mg[1]);
    }
    return m;
}

// Single bytes (all but 0xC3, so the missing-byte path is reachable) and a
// few longer pieces.
TokModel* raw_bytes() {
    auto* m = new TokModel;
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) {
        if (b != 0xC3) pieces.emplace_back(1, static_cast<char>(b));
    }
    for (const char* p : {"ab", "abc", " th", "th", "ee", "eee", "\xC3\xA9"}) pieces.emplace_back(p);
    m->tok.load_decode_only_raw_bytes(std::move(pieces), {});
    return m;
}

// Owned, so the leak check at exit sees them freed.
const std::vector<std::unique_ptr<TokModel>>& models() {
    static const std::vector<std::unique_ptr<TokModel>> list = [] {
        std::vector<std::unique_ptr<TokModel>> v;
        for (const char* pre : {"qwen2", "gpt2", "granite", "other"}) v.emplace_back(byte_bpe(pre));
        v.emplace_back(raw_bytes());
        return v;
    }();
    return list;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvel_log_set(nullptr, nullptr);
    models();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& list = models();
    const TokModel* m = list[data[0] % list.size()].get();
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The C interface sees text up to its first NUL.
    std::vector<int32_t> ids(text.size() * 2 + 8, -7);
    const int32_t n = orvel_tokenize(m, text.c_str(), ids.data(), ids.size());
    if (n == INT32_MIN) return 0;
    if (n < 0) std::abort(); // never more ids than bytes, let alone twice as many
    for (int32_t i = 0; i < n; ++i) {
        if (ids[static_cast<size_t>(i)] < 0 || static_cast<size_t>(ids[static_cast<size_t>(i)]) >= m->tok.n_tokens())
            std::abort();
    }
    return 0;
}
