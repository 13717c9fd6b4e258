/*
 * Pins text helpers that take UTF-8 bytes: trimming Unicode white space, taking the first line,
 * and counting or cutting by scalar, not by byte. Malformed bytes survive trimming unchanged, and
 * the counter takes them as replacement characters.
 */
#include "common/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::utf8::first_line;
using common::utf8::prefix_scalars;
using common::utf8::scalar_count;
using common::utf8::trim_white_space;
using common::utf8::trim_white_space_end;

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  const struct {
    std::string in, both, end;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"\u00a0x\u3000", "x", "\u00a0x"},
      {"\u2028x\u2029\u0085", "x", "\u2028x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no white space
      {"x\xa0", "x\xa0", "x\xa0"},                          // a lone byte is not U+00A0
      {"\xc2 x \xc2", "\xc2 x \xc2", "\xc2 x \xc2"},
      {"x \x80", "x \x80", "x \x80"},
      {"\xe3\x80\x80\xe3\x80\x80", "", ""},
      {"a\xe2\x80\x8a", "a", "a"},  // U+200A hair space
      {"\xe2\x80\x8a", "", ""},
      {"\x80\x80\x80 ", "\x80\x80\x80", "\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
  }
}

TEST(Utf8Text, FirstLineCountAndPrefix) {
  // A carriage return goes only as part of a \r\n pair; alone, inside the line or at the end of
  // the text, it stays.
  EXPECT_EQ(first_line("a\r\nb"), "a");
  EXPECT_EQ(first_line("a\rb\nc"), "a\rb");
  EXPECT_EQ(first_line("a\r"), "a\r");
  EXPECT_EQ(first_line("\n"), "");
  EXPECT_EQ(first_line("whole"), "whole");

  EXPECT_EQ(scalar_count(""), 0u);
  // Sequences of 1, 2, 3 and 4 bytes count as one each, so these 10 bytes give 4.
  EXPECT_EQ(scalar_count("a\u00e9\u2026\U0001F389"), 4u);
  EXPECT_EQ(scalar_count("a\xff"
                         "b"),
            3u);
  EXPECT_EQ(scalar_count("\xe2\x80"), 1u);  // a cut sequence is one U+FFFD

  // The cut comes after 1 + 2 + 4 = 7 bytes, at the end of a sequence.
  EXPECT_EQ(prefix_scalars("a\u00e9\U0001F389z", 3), "a\u00e9\U0001F389");
  EXPECT_EQ(prefix_scalars("ab", 5), "ab");
  EXPECT_EQ(prefix_scalars("ab", 0), "");
}

}  // namespace
