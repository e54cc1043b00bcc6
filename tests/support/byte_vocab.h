// The byte-level vocabularies of the synthetic fixtures: the 256 byte
// pieces first, so a byte's id is its value, then the family's named pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/unicode.h"

namespace orvel::test {

// The 256 byte pieces, then `named`, then `extra`.
template <size_t N>
std::vector<std::string> byte_level_vocab(const char* const (&named)[N], const std::vector<std::string>& extra) {
    std::vector<std::string> toks;
    for (int b = 0; b < 256; ++b) toks.push_back(orvel::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    for (const char* p : named) toks.push_back(p);
    toks.insert(toks.end(), extra.begin(), extra.end());
    return toks;
}

// The first id of `piece` in `vocab`; -1 when it has none.
inline int32_t vocab_index(const std::vector<std::string>& vocab, const std::string& piece) {
    for (size_t i = 0; i < vocab.size(); ++i)
        if (vocab[i] == piece) return static_cast<int32_t>(i);
    return -1;
}

} // namespace orvel::test
