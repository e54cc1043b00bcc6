// Pretokenizers: hand-written scanners that cut text into the pieces inside
// which byte-level merges happen. Merges never cross a piece boundary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::unicode {

// Pieces in the byte-to-character form of byte-level vocabularies.
std::vector<std::string> pretokenize_qwen2(const std::string& text);
std::vector<std::string> pretokenize_granite(const std::string& text);
std::vector<std::string> pretokenize_gpt2(const std::string& text);
// The GPT-2 pieces as plain UTF-8, for raw-bytes vocabularies.
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string& text);

// End positions (in code points) of the GPT-2 scanner's pieces.
std::vector<int64_t> gpt2_split_offsets(const std::vector<uint32_t>& cpts, size_t n);

} // namespace orvel::unicode
