// Text primitives under the tokenizer: UTF-8 coding, code-point classes,
// ASCII lower-casing and the byte <-> character map of byte-level BPE.
//
// Malformed UTF-8 and code points above U+10FFFF raise std::invalid_argument;
// callers at the C interface must catch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/orvel_unicode_data.h"

namespace orvel::unicode {

// Byte length of the sequence a lead byte starts (continuation bytes count 1).
size_t len_utf8(char lead);

std::string cpt_to_utf8(uint32_t cpt);
// Appends the encoding of cpt to out (same rules as cpt_to_utf8).
void append_utf8(std::string& out, uint32_t cpt);

// Decodes the code point at offset (which must lie inside s) and moves offset
// past it. Overlong forms and encoded surrogates are accepted as decoded.
uint32_t cpt_from_utf8(const std::string& s, size_t& offset);
std::vector<uint32_t> cpts_from_utf8(const std::string& s);

// The flag word of a code point (upper 16 bits always 0).
uint32_t flags_from_cpt(uint32_t cpt);

uint32_t tolower_ascii(uint32_t cpt);

// The character that stands for a byte in byte-level vocabularies.
std::string byte_to_unicode(uint8_t byte);
// The same without a copy: valid for the life of the process.
const std::string& byte_to_utf8(uint8_t byte);
// The byte a single mapped character stands for, or -1 (never raises).
int unicode_to_byte(const std::string& utf8);

} // namespace orvel::unicode
