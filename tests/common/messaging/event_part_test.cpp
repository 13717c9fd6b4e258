/*
 * Checks that event part lines can be written and read back without loss, and that lines breaking
 * the format give no part. A part holds its position and count, a group id, optional further
 * attributes and a chunk of text.
 */
#include "common/messaging/event_part.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::event_part::parse_part;
using common::event_part::part_line;

TEST(EventPart, LinesReadBackAsWritten) {
  struct Case {
    std::size_t n, count;
    std::string group, attributes, chunk;
  };
  // The first chunk mixes non-ASCII bytes, an entity and a tag, and has to come back byte for
  // byte. The 12/12 row covers two-digit numbers together with an empty chunk.
  const Case cases[] = {
      {1, 3, "0a1b2c3d", R"(type="msg" from="alice")", "caf\xC3\xA9 &amp; <br>"},
      {2, 3, "0a1b2c3d", "", "middle"},
      {12, 12, "ffffffff", "", ""},
      {1, 1, "g", "", "a > b"},
  };
  for (const auto& c : cases) {
    const std::string line = part_line(c.n, c.count, c.group, c.attributes, c.chunk);
    const auto part = parse_part(line);
    ASSERT_TRUE(part) << line;
    EXPECT_EQ(part->seq, c.n);
    EXPECT_EQ(part->count, c.count);
    EXPECT_EQ(part->group, c.group);
    EXPECT_EQ(part->attributes, c.attributes);
    EXPECT_EQ(part->chunk, c.chunk);
  }
  // A round trip would also pass if writer and reader shared the same mistake, so this pins down
  // the exact text.
  EXPECT_EQ(part_line(1, 2, "0a1b2c3d", R"(type="msg")", "hi"),
            R"(<EVENT-PART seq="1/2" id="0a1b2c3d" type="msg">hi</EVENT-PART>)");
}

TEST(EventPart, MalformedLinesAreNoParts) {
  const char* lines[] = {
      R"(<EVENT-PART seq="0/2" id="g">x</EVENT-PART>)",          // parts count from 1
      R"(<EVENT-PART seq="3/2" id="g">x</EVENT-PART>)",          // beyond the count
      R"(<EVENT-PART seq="1-2" id="g">x</EVENT-PART>)",          // no slash
      R"(<EVENT-PART seq="1/x" id="g">x</EVENT-PART>)",          // not a number
      R"(<EVENT-PART seq="1/2" id="">x</EVENT-PART>)",           // empty group
      R"(<EVENT-PART seq="1/2" id="g"type="m">x</EVENT-PART>)",  // no blank
      R"(<EVENT-PART seq="1/2" id="g">x)",                       // no closing tag
      R"(<EVENT seq="1/2" id="g">x</EVENT-PART>)",               // not a part
      "",
  };
  for (const char* line : lines) EXPECT_FALSE(parse_part(line)) << line;
}

}  // namespace
