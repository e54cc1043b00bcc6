// A model's vocabulary: token ids to text for every kind of vocabulary, and
// text to token ids for byte-level BPE (with merges) and raw-bytes ones.
// Filled once while the model loads, then only read: several threads may
// decode and encode with one tokenizer at once.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kv.h"
#include "gguf.h"
#include "orvel.h"

namespace orvel {

enum TokenizerKind : int32_t {
    TOKENIZER_SENTENCEPIECE = 0, // "unigram", "bpe": decode only
    TOKENIZER_BYTE_BPE = 1,      // "gpt2": byte-to-character pieces, merges
    TOKENIZER_RAW_PIECES = 2,    // "char" and decode-only raw-bytes lists
};

// Replaces out with the array stored under key when its elements have the
// given GGUF type; out is unchanged unless the result is Ok.
template <typename T>
KvResult read_typed_array_kv(const gguf_context* ctx, const char* key, gguf_type elem, std::vector<T>& out);

class Tokenizer {
public:
    struct DecodeOnlySpecials {
        int32_t unk_id = -1;
        int32_t bos_id = -1;
        int32_t eos_id = -1;
        int32_t blank_id = -1;
    };

    orvel_status load(const gguf_context* ctx);
    orvel_status load_decode_only_raw_bytes(std::vector<std::string>&& pieces, DecodeOnlySpecials specials);

    // The piece of an id; one shared empty string for ids outside the vocabulary.
    const std::string& token(int32_t id) const;
    bool is_control(int32_t id) const;
    // The vocabulary first, then the added special pieces; -1 when absent.
    int32_t find(const std::string& piece) const;
    void add_special_piece(const std::string& piece, int32_t id);
    bool has_encoder() const;

    std::string decode(const int32_t* ids, int32_t n) const;
    // Plain text only: special pieces in the text are encoded as characters.
    // Malformed UTF-8 raises std::invalid_argument.
    orvel_status encode(const std::string& text, std::vector<int32_t>& out) const;

    size_t n_tokens() const { return tokens.size(); }

    std::string model;
    std::string pre;
    int32_t kind = TOKENIZER_SENTENCEPIECE;
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> piece_to_id;
    std::unordered_map<std::string, int32_t> special_to_id;
    // Key: left piece, 0x1F, right piece.
    std::unordered_map<std::string, int32_t> merge_rank;
    int32_t unk_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

private:
    orvel_status install_decode_only_vocab(std::vector<std::string>&& pieces);
    void rebuild_piece_to_id();
    orvel_status encode_byte_bpe(const std::string& text, std::vector<int32_t>& out) const;
    orvel_status encode_tiktoken_raw_bytes(const std::string& text, std::vector<int32_t>& out) const;
};

} // namespace orvel
