/*
 * Checks code point properties, decoding and trimming on hand-picked characters and on malformed
 * bytes. A broken byte must decode to a value outside the Unicode range and advance the reader by
 * one, so that a loop over any text reaches its end and never takes a stray byte for a real
 * character.
 */
#include "common/text/unicode.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using namespace common::unicode;

TEST(Unicode, TablesComeFromAVersionedDatabase) {
  // Only the shape is checked, three numbers joined by dots, so a newer database needs no change
  // here.
  EXPECT_TRUE(std::regex_match(std::string(data_version()), std::regex(R"(\d+\.\d+\.\d+)")));
}

// The flags do not exclude each other: U+200C both extends a grapheme and counts as other, and a
// space is white space as well as a separator.
struct PropertyCase {
  char32_t cp;
  bool white;
  bool extend;
  bool other_or_separator;
};

TEST(Unicode, PropertiesOfKnownCodePoints) {
  // The last entry lies one past the highest code point and has no property at all, while 0x10FFFF
  // still counts as other.
  const PropertyCase cases[] = {
      {U'a', false, false, false},    {U' ', true, false, true},
      {U'\t', true, false, true},     {U'\n', true, false, true},
      {0x0, false, false, true},      {0x7F, false, false, true},
      {0x85, true, false, true},      {0xA0, true, false, true},
      {0xE9, false, false, false},    {0x301, false, true, false},
      {0x200B, false, false, true},   {0x200C, false, true, true},
      {0x200D, false, false, true},   {0x2028, true, false, true},
      {0x2029, true, false, true},    {0x3000, true, false, true},
      {0xFE0F, false, true, false},   {0xFEFF, false, false, true},
      {0xD800, false, false, true},   {0xE000, false, false, true},
      {0x1F600, false, false, false}, {0x1F3FB, false, false, false},
      {0xE0061, false, true, true},   {0x10FFFF, false, false, true},
      {0x0378, false, false, true},   {0x110000, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<std::uint32_t>(c.cp)));
    EXPECT_EQ(is_white_space(c.cp), c.white);
    EXPECT_EQ(is_grapheme_extend(c.cp), c.extend);
    EXPECT_EQ(is_other_or_separator(c.cp), c.other_or_separator);
  }
}

TEST(Unicode, DecodeReadsSequencesAndStepsOverBrokenBytes) {
  const std::string text = "a\xC3\xA9\xE2\x80\x8B\xF0\x9F\x98\x80\xFF";
  const Decoded want[] = {{U'a', 1}, {0xE9, 2}, {0x200B, 3}, {0x1F600, 4}, {0x110000 + 0xFF, 1}};
  std::size_t i = 0;
  for (const auto& w : want) {
    const Decoded d = decode_at(text, i);
    EXPECT_EQ(d.cp, w.cp);
    EXPECT_EQ(d.len, w.len);
    i += d.len;
  }
  // The lengths 1 + 2 + 3 + 4 + 1 add up to the 11 bytes of the text, so nothing was skipped or
  // read twice.
  EXPECT_EQ(i, text.size());
}

TEST(Unicode, TrimAndBlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  x  ", "x"},
      {"\xE3\x80\x80x y\xE2\x80\xA8", "x y"},  // ideographic space, line separator
      {"\xC2\xA0"
       "a\xC2\xA0",
       "a"},                               // no-break spaces
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is no white space
      {" \xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_white_space(in), out);
    // A text is blank exactly when trimming leaves nothing of it.
    EXPECT_EQ(is_blank(in), out.empty());
  }
  // The end alone: the start stays as it is.
  EXPECT_EQ(common::unicode::trim_white_space_end("  x \xE3\x80\x80\n"), "  x");
  EXPECT_EQ(common::unicode::trim_white_space_end("\xC2\xA0"), "");
}

}  // namespace
