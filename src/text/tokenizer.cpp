/*
 * Loads a vocabulary from GGUF metadata and converts text to token ids and back. Encoding cuts the
 * text into pieces, merges the symbols of each piece with bpe_merge, and looks up what remains in
 * piece_to_id. The two encode paths share that merge loop but differ in their starting symbols and
 * in the rank, which is a position in the merge list for one and a token id for the other.
 * Decoding needs only the tokens and the kind. The piece_to_id map mirrors tokens, so it has to be
 * rebuilt whenever they are replaced.
 */
#include "text/tokenizer.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "text/pretokenize.h"
#include "text/unicode.h"

namespace orvel {

namespace {

// Stands between the two halves of a merge key, so that "a" + "bc" and "ab" + "c" stay different.
// The keys built in load and in encode_byte_bpe must both use it.
constexpr char kMergeSep = '\x1F';
constexpr const char* kLoadTag = "tokenizer.load";

// Working records of one encode call.
struct BpeSymbol {
    // Points into the piece's own buffer, so the piece must stay alive and unchanged while symbols
    // are read. Neighbours are adjacent in memory, which lets a merge just lengthen the left one.
    const char* text; // first byte inside the current piece
    size_t len;       // 0 once merged into the left neighbour
    // The indexes prev and next link the surviving symbols, with -1 at either end.
    int32_t prev;
    int32_t next;
};

// A queued candidate is a snapshot: later merges do not remove it, so text and size are kept to
// recognise one that no longer fits.
struct Bigram {
    int32_t left;
    int32_t right;
    const char* text; // the two symbols' bytes when the bigram was made
    size_t size;
    int32_t rank;
};

// Heap order: smallest rank on top, then the leftmost pair.
struct BigramGreater {
    // The standard heap functions put the largest element on top, hence the reversed comparison.
    bool operator()(const Bigram& a, const Bigram& b) const {
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

// Reused from piece to piece to keep its capacity. After bpe_merge the result is read from
// symbols, starting at index 0 and following next; key is scratch space for lookups.
struct BpeWork {
    std::vector<BpeSymbol> symbols;
    std::vector<Bigram> queue;
    std::string key;
    BpeWork() {
        symbols.reserve(64);
        queue.reserve(64);
    }
};

// Merges the symbols of one piece, lowest rank first, leftmost among equals.
// by_char: symbols start as UTF-8 characters, else as single bytes.
// rank_of(left, right, key) gives the pair's rank or -1 when it does not merge.
template <typename RankFn>
void bpe_merge(const std::string& piece, bool by_char, BpeWork& w, RankFn rank_of) {
    w.symbols.clear();
    w.queue.clear();
    for (size_t off = 0; off < piece.size();) {
        size_t len = by_char ? unicode::len_utf8(piece[off]) : 1;
        // A character cut off at the end of the piece is shortened to the bytes that are left.
        len = std::min(len, piece.size() - off);
        const auto i = static_cast<int32_t>(w.symbols.size());
        w.symbols.push_back({piece.data() + off, len, i - 1, -1});
        off += len;
    }
    const auto n = static_cast<int32_t>(w.symbols.size());
    if (n == 0) return;
    w.symbols[n - 1].next = -1;
    for (int32_t i = 0; i + 1 < n; ++i) w.symbols[i].next = i + 1;

    auto try_bigram = [&](int32_t l, int32_t r) {
        // An index of -1 means there is no neighbour on that side.
        if (l < 0 || r < 0) return;
        const BpeSymbol& a = w.symbols[l];
        const BpeSymbol& b = w.symbols[r];
        const int32_t rank = rank_of(a, b, w.key);
        if (rank < 0) return;
        w.queue.push_back({l, r, a.text, a.len + b.len, rank});
        std::push_heap(w.queue.begin(), w.queue.end(), BigramGreater{});
    };

    for (int32_t i = 1; i < n; ++i) try_bigram(i - 1, i);

    // With "ab" ranked 0 and "ab" + "ab" ranked 1, "abab" first merges symbols 0 and 1, then 2 and
    // 3. That second merge queues the pair (0, 2), which then gives "abab" in symbol 0.
    while (!w.queue.empty()) {
        std::pop_heap(w.queue.begin(), w.queue.end(), BigramGreater{});
        const Bigram top = w.queue.back();
        w.queue.pop_back();
        // These references stay valid because try_bigram grows the queue but not symbols.
        BpeSymbol& left = w.symbols[top.left];
        BpeSymbol& right = w.symbols[top.right];
        // Skips outdated entries. In "abc", once "bc" has merged, the queued "ab" has size 2 while
        // its symbols now add up to 3; had "ab" merged first, the queued "bc" would find its left
        // symbol at length 0.
        if (left.len == 0 || right.len == 0 || left.len + right.len != top.size || left.text != top.text) continue;
        left.len += right.len;
        right.len = 0;
        // Takes the right symbol out of the list. Both links must be set before the new neighbours
        // are tried, as try_bigram is given left.prev and left.next.
        left.next = right.next;
        if (right.next >= 0) w.symbols[right.next].prev = top.left;
        try_bigram(left.prev, top.left);
        try_bigram(top.left, left.next);
    }
}

} // namespace

// T must have the memory layout of elem, since the array is copied without conversion. On Missing
// or WrongType out keeps its old content; an empty array is Ok and clears it.
template <typename T>
KvResult read_typed_array_kv(const gguf_context* ctx, const char* key, gguf_type elem, std::vector<T>& out) {
    if (ctx == nullptr || key == nullptr) return KvResult::Missing;
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return KvResult::Missing;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != elem ||
        elem == GGUF_TYPE_STRING)
        return KvResult::WrongType;
    const size_t n = gguf_get_arr_n(ctx, id);
    if (n == 0) {
        out.clear();
        return KvResult::Ok;
    }
    const auto* data = static_cast<const T*>(gguf_get_arr_data(ctx, id));
    if (data == nullptr) return KvResult::WrongType;
    out.assign(data, data + n);
    return KvResult::Ok;
}

// The template body is in this source file, so other files can link only against the types
// instantiated here; a new element type needs its own line.
template KvResult read_typed_array_kv<float>(const gguf_context*, const char*, gguf_type, std::vector<float>&);
template KvResult read_typed_array_kv<int32_t>(const gguf_context*, const char*, gguf_type, std::vector<int32_t>&);

// emplace keeps the first entry, so when two tokens have the same text, lookups give the lower id.
// Reserving up front avoids rehashing during the fill.
void Tokenizer::rebuild_piece_to_id() {
    piece_to_id.clear();
    piece_to_id.max_load_factor(1.0f);
    piece_to_id.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) piece_to_id.emplace(tokens[i], static_cast<int32_t>(i));
}

// The model name and the tokens are required. The other keys may be missing, but one that is
// present with the wrong type is an error. Fields are filled as they are read, so an error return
// can leave some of them already replaced.
orvel_status Tokenizer::load(const gguf_context* ctx) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    std::string name;
    if (read_string_kv(ctx, "tokenizer.ggml.model", name) != KvResult::Ok) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    model = name;
    if (name == "gpt2") {
        kind = TOKENIZER_BYTE_BPE;
    } else if (name == "char") {
        kind = TOKENIZER_RAW_PIECES;
    } else if (name == "unigram" || name == "bpe") {
        // These vocabularies can be decoded, but encode answers NOT_IMPLEMENTED for them because
        // it requires the "gpt2" model.
        kind = TOKENIZER_SENTENCEPIECE;
    } else {
        return ORVEL_STATUS_NOT_IMPLEMENTED;
    }

    pre.clear();
    switch (read_string_kv(ctx, "tokenizer.ggml.pre", pre)) {
    case KvResult::Ok: break;
    case KvResult::WrongType: return ORVEL_STATUS_GGUF_LOAD_ERROR;
    case KvResult::Missing:
        // A raw-bytes vocabulary encodes only with the GPT-2 split, which an
        // empty name selects; naming qwen2 would leave it unable to encode.
        pre = kind == TOKENIZER_RAW_PIECES ? "" : "qwen2";
        break;
    }

    if (read_string_array_kv(ctx, "tokenizer.ggml.tokens", tokens) != KvResult::Ok || tokens.empty())
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const size_t n = tokens.size();
    // Token ids are int32_t, so this bound keeps the index casts in range.
    if (n > static_cast<size_t>(INT32_MAX)) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    rebuild_piece_to_id();
    // Pieces registered through add_special_piece do not survive a reload.
    special_to_id.clear();
    special_to_id.max_load_factor(1.0f);

    // Scores, like the token types below, are either empty or exactly one per token, so when they
    // are present a valid token id indexes them too.
    switch (read_typed_array_kv(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores)) {
    case KvResult::Missing: scores.clear(); break;
    case KvResult::WrongType: return ORVEL_STATUS_GGUF_LOAD_ERROR;
    case KvResult::Ok:
        if (scores.size() != n) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        break;
    }

    switch (read_typed_array_kv(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, token_types)) {
    case KvResult::Missing: token_types.clear(); break;
    case KvResult::WrongType: return ORVEL_STATUS_GGUF_LOAD_ERROR;
    case KvResult::Ok:
        if (token_types.size() != n) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        break;
    }

    merge_rank.clear();
    merge_rank.max_load_factor(1.0f);
    std::vector<std::string> merges;
    switch (read_string_array_kv(ctx, "tokenizer.ggml.merges", merges)) {
    case KvResult::WrongType: return ORVEL_STATUS_GGUF_LOAD_ERROR;
    case KvResult::Missing: break;
    case KvResult::Ok:
        merge_rank.reserve(merges.size());
        for (size_t j = 0; j < merges.size(); ++j) {
            const std::string& entry = merges[j];
            // The search starts at 1 so that a left half may itself begin with a space; a space at
            // position 0 is never taken as the separator.
            const size_t sep = entry.empty() ? std::string::npos : entry.find(' ', 1);
            if (sep == std::string::npos) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                        entry.c_str());
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
            std::string key;
            key.reserve(entry.size());
            // The entry "t he" at position 5 is stored as "t", the separator and "he", with rank
            // 5.
            key.append(entry, 0, sep).push_back(kMergeSep);
            key.append(entry, sep + 1, std::string::npos);
            // A repeated merge keeps its first and therefore lowest rank.
            merge_rank.emplace(std::move(key), static_cast<int32_t>(j));
        }
        break;
    }

    // Families index the vocabulary with these ids: a value from the file is
    // bounded here, -1 standing for "none".
    const std::pair<const char*, int32_t*> ids[] = {
        {"tokenizer.ggml.unknown_token_id", &unk_id},
        {"tokenizer.ggml.bos_token_id", &bos_id},
        {"tokenizer.ggml.eos_token_id", &eos_id},
        {"tokenizer.ggml.blank_token_id", &blank_id},
    };
    for (const auto& [key, dst] : ids) {
        // Read into a copy, so the member changes only after the range check; a missing key leaves
        // the id it already had. With 100 tokens, -1 to 99 is accepted.
        int32_t v = *dst;
        const KvResult r = read_token_id_kv(ctx, key, v);
        if (r == KvResult::WrongType) return ORVEL_STATUS_GGUF_LOAD_ERROR;
        if (r != KvResult::Ok) continue;
        if (check_kv_range(kLoadTag, key, v, -1, static_cast<int64_t>(n) - 1) != ORVEL_STATUS_OK)
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        *dst = v;
    }
    return ORVEL_STATUS_OK;
}

// An empty list is refused before anything changes. Otherwise the strings are moved out of the
// caller's vector and the lookup map follows at once.
orvel_status Tokenizer::install_decode_only_vocab(std::vector<std::string>&& pieces) {
    if (pieces.empty()) return ORVEL_STATUS_INVALID_ARGUMENT;
    tokens = std::move(pieces);
    rebuild_piece_to_id();
    return ORVEL_STATUS_OK;
}

orvel_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string>&& pieces, DecodeOnlySpecials specials) {
    // Comes first because it is the only step that can fail, so a refused list leaves the
    // tokenizer as it was. The clearing below keeps ranks, scores and types of an earlier
    // vocabulary from being applied to the new ids.
    const orvel_status st = install_decode_only_vocab(std::move(pieces));
    if (st != ORVEL_STATUS_OK) return st;
    kind = TOKENIZER_RAW_PIECES;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_rank.clear();
    special_to_id.clear();
    unk_id = specials.unk_id;
    bos_id = specials.bos_id;
    eos_id = specials.eos_id;
    blank_id = specials.blank_id;
    return ORVEL_STATUS_OK;
}

const std::string& Tokenizer::token(int32_t id) const {
    // Static, so the reference returned for an id out of range stays valid after the call.
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return empty;
    return tokens[static_cast<size_t>(id)];
}

// False for ids outside token_types, and so for every id when the file carried no types.
bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[static_cast<size_t>(id)] == 3;
}

// The vocabulary is asked first, so a special piece with the same text as a token yields the
// token's id.
int32_t Tokenizer::find(const std::string& piece) const {
    if (const auto it = piece_to_id.find(piece); it != piece_to_id.end()) return it->second;
    if (const auto it = special_to_id.find(piece); it != special_to_id.end()) return it->second;
    return -1;
}

// A later call with the same piece replaces its id. Only find reads this table; encode does not,
// so text that spells a special piece is split and merged like other text.
void Tokenizer::add_special_piece(const std::string& piece, int32_t id) {
    special_to_id[piece] = id;
}

// Has to agree with the early checks of the two encode paths, or callers would be told of an
// encoder that then refuses.
bool Tokenizer::has_encoder() const {
    if (model == "gpt2" && !merge_rank.empty()) return true;
    // The raw-bytes path runs only with the GPT-2 split (see encode).
    return kind == TOKENIZER_RAW_PIECES && !tokens.empty() && (pre.empty() || pre == "gpt2");
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "<0xHH>" -> the byte, else -1.
int byte_piece(const std::string& p) {
    if (p.size() != 6 || p[0] != '<' || p[1] != '0' || p[2] != 'x' || p[5] != '>') return -1;
    const int hi = hex_digit(p[3]);
    const int lo = hex_digit(p[4]);
    // "<0x0A>" gives 0 * 16 + 10 = 10, and "<0xE2>" gives 14 * 16 + 2 = 226.
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

} // namespace

// Joins raw bytes, so a character spread over several tokens is complete only when their ids are
// decoded in the same call. Ids outside the vocabulary are skipped without an error.
std::string Tokenizer::decode(const int32_t* ids, int32_t n) const {
    std::string out;
    if (ids == nullptr || n <= 0) return out;
    std::string ch;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
        const std::string& piece = tokens[static_cast<size_t>(id)];
        switch (kind) {
        case TOKENIZER_RAW_PIECES: out += piece; break;
        case TOKENIZER_BYTE_BPE:
            for (size_t off = 0; off < piece.size();) {
                const size_t len = std::min(unicode::len_utf8(piece[off]), piece.size() - off);
                ch.assign(piece, off, len);
                // Each character of a piece stands for one byte. A character outside that mapping
                // is copied unchanged.
                const int b = unicode::unicode_to_byte(ch);
                if (b >= 0) {
                    out.push_back(static_cast<char>(b));
                } else {
                    out += ch;
                }
                off += len;
            }
            break;
        default: {
            // Tested before the text rule, so that "<0x0A>" comes out as one newline byte and not
            // as six characters.
            const int b = byte_piece(piece);
            if (b >= 0) {
                out.push_back(static_cast<char>(b));
                break;
            }
            for (size_t k = 0; k < piece.size(); ++k) {
                // These three bytes are U+2581, the SentencePiece word mark, written out as a
                // space. Adding 2 here and 1 in the loop steps over all three. A space at the very
                // start is kept.
                if (k + 2 < piece.size() && piece[k] == '\xE2' && piece[k + 1] == '\x96' && piece[k + 2] == '\x81') {
                    out.push_back(' ');
                    k += 2;
                } else {
                    out.push_back(piece[k]);
                }
            }
            break;
        }
        }
    }
    return out;
}

orvel_status Tokenizer::encode(const std::string& text, std::vector<int32_t>& out) const {
    // Old contents are always dropped. After an error, out may hold the ids of the pieces before
    // the failing one.
    out.clear();
    if (kind == TOKENIZER_RAW_PIECES) return encode_tiktoken_raw_bytes(text, out);
    return encode_byte_bpe(text, out);
}

orvel_status Tokenizer::encode_byte_bpe(const std::string& text, std::vector<int32_t>& out) const {
    if (model != "gpt2") return ORVEL_STATUS_NOT_IMPLEMENTED;
    // Checked before the empty text, so a vocabulary without merges reports an error even for "".
    if (merge_rank.empty()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (text.empty()) return ORVEL_STATUS_OK;

    std::vector<std::string> pieces;
    if (pre == "granite") {
        pieces = unicode::pretokenize_granite(text);
    } else if (pre == "gpt2") {
        pieces = unicode::pretokenize_gpt2(text);
    } else {
        if (!pre.empty() && pre != "qwen2")
            log_msg(ORVEL_LOG_LEVEL_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                    pre.c_str());
        pieces = unicode::pretokenize_qwen2(text);
    }
    out.reserve(2 * pieces.size());

    BpeWork w;
    // Builds the key in the same layout as load, reusing one buffer for all lookups.
    auto rank_of = [this](const BpeSymbol& a, const BpeSymbol& b, std::string& key) -> int32_t {
        key.assign(a.text, a.len);
        key.push_back(kMergeSep);
        key.append(b.text, b.len);
        const auto it = merge_rank.find(key);
        return it == merge_rank.end() ? -1 : it->second;
    };
    for (const std::string& piece : pieces) {
        // Merging starts from characters because the pretokenizer has already turned each byte
        // into one.
        bpe_merge(piece, true, w, rank_of);
        // Symbol 0 always survives, as merges fold the right symbol into the left, so the list can
        // be walked from there.
        for (int32_t i = w.symbols.empty() ? -1 : 0; i >= 0; i = w.symbols[i].next) {
            const BpeSymbol& s = w.symbols[i];
            w.key.assign(s.text, s.len);
            if (const auto it = piece_to_id.find(w.key); it != piece_to_id.end()) {
                out.push_back(it->second);
                continue;
            }
            // A merge may produce text that is not a token. It is then emitted character by
            // character, and one unknown character fails the whole call.
            for (size_t off = 0; off < s.len;) {
                const size_t len = std::min(unicode::len_utf8(s.text[off]), s.len - off);
                w.key.assign(s.text + off, len);
                const auto it = piece_to_id.find(w.key);
                if (it == piece_to_id.end()) {
                    log_msg(ORVEL_LOG_LEVEL_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                            w.key.c_str());
                    return ORVEL_STATUS_GGUF_LOAD_ERROR;
                }
                out.push_back(it->second);
                off += len;
            }
        }
    }
    return ORVEL_STATUS_OK;
}

orvel_status Tokenizer::encode_tiktoken_raw_bytes(const std::string& text, std::vector<int32_t>& out) const {
    if (tokens.empty()) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (text.empty()) return ORVEL_STATUS_OK;
    if (!pre.empty() && pre != "gpt2") {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                pre.c_str());
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const std::vector<std::string> pieces = unicode::pretokenize_gpt2_raw_bytes(text);
    out.reserve(2 * pieces.size());

    BpeWork w;
    // The pair merges when its concatenation is a piece; lower ids merge first.
    auto rank_of = [this](const BpeSymbol& a, const BpeSymbol& b, std::string& key) -> int32_t {
        // No merge list is needed: with "he" as id 290 and "th" as id 300, "the" first becomes "t"
        // + "he", and then one symbol if "the" is a token too.
        key.assign(a.text, a.len);
        key.append(b.text, b.len);
        const auto it = piece_to_id.find(key);
        return it == piece_to_id.end() ? -1 : it->second;
    };
    for (const std::string& piece : pieces) {
        // Starts from single bytes, since a token here may hold only part of a UTF-8 character.
        bpe_merge(piece, false, w, rank_of);
        for (int32_t i = w.symbols.empty() ? -1 : 0; i >= 0; i = w.symbols[i].next) {
            const BpeSymbol& s = w.symbols[i];
            w.key.assign(s.text, s.len);
            if (const auto it = piece_to_id.find(w.key); it != piece_to_id.end()) {
                out.push_back(it->second);
                continue;
            }
            // A merged symbol is a token by construction, so the lookup above misses only for a
            // single byte outside the vocabulary, which is reported here and ends the call.
            for (size_t k = 0; k < s.len; ++k) {
                w.key.assign(1, s.text[k]);
                const auto it = piece_to_id.find(w.key);
                if (it == piece_to_id.end()) {
                    log_msg(ORVEL_LOG_LEVEL_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                            static_cast<unsigned>(static_cast<uint8_t>(s.text[k])));
                    return ORVEL_STATUS_GGUF_LOAD_ERROR;
                }
                out.push_back(it->second);
            }
        }
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel
