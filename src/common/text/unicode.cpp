#include "common/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/text/utf8.h"

namespace common::unicode {

namespace {

// An inclusive range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Defines UNICODE_DATA_VERSION and the sorted, disjoint range tables
// GRAPHEME_EXTEND_RANGES, OTHER_OR_SEPARATOR_RANGES and WHITE_SPACE_RANGES.
#include "common/text/unicode_tables.inc"

// Marks a byte that starts no well-formed sequence: beyond every table.
constexpr char32_t kNotACharacter = 0x110000;

template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t cp) {
  const auto* end = std::end(table);
  // The first range that ends at or after cp; it holds cp when it starts
  // at or before it.
  const auto* it = std::lower_bound(std::begin(table), end, cp,
                                    [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= cp;
}

}  // namespace

std::string_view data_version() { return UNICODE_DATA_VERSION; }

bool is_white_space(char32_t cp) { return in_table(WHITE_SPACE_RANGES, cp); }

bool is_grapheme_extend(char32_t cp) { return in_table(GRAPHEME_EXTEND_RANGES, cp); }

bool is_other_or_separator(char32_t cp) { return in_table(OTHER_OR_SEPARATOR_RANGES, cp); }

Decoded decode_at(std::string_view text, std::size_t i) {
  const std::size_t len = utf8::sequence_length(text, i);
  if (len == 0) return {kNotACharacter + static_cast<unsigned char>(text[i]), 1};
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(text[i]) & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return {cp, len};
}

std::string_view trim_white_space_end(std::string_view text) {
  // The end is found walking forwards: the last non-white character ends the
  // kept part, so a broken sequence never splits a character.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    i += d.len;
    if (!is_white_space(d.cp)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  return trim_white_space_end(text.substr(begin));
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace common::unicode
