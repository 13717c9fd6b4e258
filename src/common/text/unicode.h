// Unicode character properties the system needs beyond UTF-8 itself: the
// White_Space property (trimming and splitting of text that may come from
// anywhere), Grapheme_Extend and the "other" and "separator" general
// categories (the quoted form of text that must stay on one visible line).
//
// The tables are generated at build time from the Unicode Character Database
// files of Debian's unicode-data package (scripts/unicode_table_gen.cpp); a
// rebuild against a newer package updates them. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace common::unicode {

/// The version of the Unicode Character Database the tables were built from,
/// e.g. "15.0.0".
std::string_view data_version();

/// True for a code point with the White_Space property (tab to carriage
/// return, space, U+0085, U+00A0, U+2028 and the other Unicode spaces).
bool is_white_space(char32_t cp);

/// True for a code point with the Grapheme_Extend property: combining marks,
/// variation selectors, zero-width joiner and the like.
bool is_grapheme_extend(char32_t cp);

/// True for a code point of the general categories Other (Cc, Cf, Cs, Co,
/// Cn, unassigned included) or Separator (Zs, Zl, Zp), the plain space
/// included: the characters that have no visible form of their own.
bool is_other_or_separator(char32_t cp);

/// One character of UTF-8 text: its code point and its length in bytes. A
/// byte that does not start a well-formed sequence reads as a code point of
/// its own value above U+10FFFF (so it matches no property), length 1.
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 1;
};

/// The character that starts at `text[i]` (i < text.size()).
Decoded decode_at(std::string_view text, std::size_t i);

/// `text` without the White_Space characters at its start and end.
std::string_view trim_white_space(std::string_view text);

/// `text` without the White_Space characters at its end.
std::string_view trim_white_space_end(std::string_view text);

/// True when `text` is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

}  // namespace common::unicode
