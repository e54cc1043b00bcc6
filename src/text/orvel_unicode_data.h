// The generated code-point tables (orvel_unicode_data.cpp, written by
// gen_unicode_data.py): classes by range and the White_Space set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace orvel::unicode {

// One class bit per code point, plus WHITESPACE where it applies.
namespace flags {
constexpr uint16_t UNDEFINED = 0x0001;
constexpr uint16_t NUMBER = 0x0002;
constexpr uint16_t LETTER = 0x0004;
constexpr uint16_t SEPARATOR = 0x0008;
constexpr uint16_t ACCENT_MARK = 0x0010;
constexpr uint16_t PUNCTUATION = 0x0020;
constexpr uint16_t SYMBOL = 0x0040;
constexpr uint16_t CONTROL = 0x0080;
constexpr uint16_t WHITESPACE = 0x0100;
// Any class but letter and number.
constexpr uint16_t OTHER = UNDEFINED | SEPARATOR | ACCENT_MARK | PUNCTUATION | SYMBOL | CONTROL;
} // namespace flags

namespace data {

struct range_flags {
    uint32_t first; // the row holds from here to the next row's first - 1
    uint16_t flags;
};

constexpr size_t n_ranges_flags = 2273;
// Sorted by first code point; the last row starts at 0x110000 with flags 0.
extern const range_flags ranges_flags[n_ranges_flags];
extern const std::unordered_set<uint32_t> set_whitespace;

} // namespace data
} // namespace orvel::unicode
