/*
 * Tests the splitting of an over-long EVENT line into EVENT-PART lines that a reader can join back
 * into the original body. A splitting test wraps a known body, passes the line to
 * chunk_if_oversized and hands the result to check_group, which takes the parts apart again and
 * compares them with the body. Other tests pin the lines that must come back unchanged, the
 * parsing of an envelope and the group id. The expected chunk sizes are the threshold less the
 * overhead constants and the first part's attributes, so changing a constant moves many numbers
 * here.
 */
#include "kiv/event_chunk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text/utf8.h"
#include "kiv/event_envelope.h"

using namespace kiv::poll;

namespace {

// One EVENT-PART line taken apart as a reader of the stream does.
struct Part {
  std::size_t n = 0;
  std::size_t count = 0;
  std::string id;
  std::string open_tag;  // between "<EVENT-PART " and ">"
  std::string chunk;
};

// Reads by position and does no unescaping, so chunk holds the exact bytes sent. The checks are
// EXPECT because the fatal ASSERT macros work only in functions returning void; a malformed line
// is recorded and parsing goes on.
Part parse_part(const std::string& line) {
  Part p;
  EXPECT_TRUE(line.starts_with("<EVENT-PART ")) << line;
  EXPECT_TRUE(line.ends_with("</EVENT-PART>")) << line;
  const auto gt = line.find('>');
  p.open_tag = line.substr(12, gt - 12);
  // A 394-byte line with the plain tag seq="2/6" has gt at 35, which leaves 394 - 35 - 1 - 13 =
  // 345 bytes of chunk.
  p.chunk = line.substr(gt + 1, line.size() - gt - 1 - std::string("</EVENT-PART>").size());
  const auto seq = line.find("seq=\"") + 5;
  const auto slash = line.find('/', seq);
  const auto seq_end = line.find('"', slash);
  p.n = std::stoul(line.substr(seq, slash - seq));
  p.count = std::stoul(line.substr(slash + 1, seq_end - slash - 1));
  const auto id = line.find("id=\"") + 4;
  p.id = line.substr(id, line.find('"', id) - id);
  return p;
}

std::vector<Part> parse_parts(const std::vector<std::string>& lines) {
  std::vector<Part> parts;
  for (const auto& l : lines) parts.push_back(parse_part(l));
  return parts;
}

std::string joined(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) body += p.chunk;
  return body;
}

std::string msg(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
}

bool is_lower_hex8(const std::string& s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks what every group of parts must satisfy and returns the parts.
std::vector<Part> check_group(const std::vector<std::string>& lines, const std::string& body,
                              std::size_t max_len = EVENT_LINE_THRESHOLD) {
  // The loop does nothing for an empty list, so a lost message is caught only by the final join
  // against a non-empty body.
  auto parts = parse_parts(lines);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(lines[i].size(), max_len) << lines[i];
    EXPECT_EQ(parts[i].n, i + 1);
    EXPECT_EQ(parts[i].count, parts.size());
    EXPECT_EQ(parts[i].id, parts[0].id);
    EXPECT_TRUE(is_lower_hex8(parts[i].id)) << parts[i].id;
    // An empty chunk would still join correctly and slip past the comparison below, hence its own
    // check.
    EXPECT_FALSE(parts[i].chunk.empty());
  }
  EXPECT_EQ(joined(parts), body);
  return parts;
}

std::vector<std::size_t> chunk_sizes(const std::vector<Part>& parts) {
  std::vector<std::size_t> sizes;
  for (const auto& p : parts) sizes.push_back(p.chunk.size());
  return sizes;
}

TEST(EventChunk, ConstantsAsTheStreamReadersExpect) {
  // A continuation tagged seq="2/6" uses 49 bytes of markup, and 55 leaves room for six more
  // digits, as in seq="9999/9999". The first part needs one byte more for the space before its
  // attributes.
  EXPECT_EQ(EVENT_LINE_THRESHOLD, 400u);
  EXPECT_EQ(PART_OVERHEAD, 55u);
  EXPECT_EQ(FIRST_PART_OVERHEAD, 56u);
  EXPECT_EQ(MIN_CHUNK_BUDGET, 32u);
}

TEST(EventChunk, ThresholdIsInclusive) {
  const std::string header = msg("abcde", "");
  const std::string at = msg("abcde", std::string(400 - header.size(), 'a'));
  ASSERT_EQ(at.size(), 400u);
  EXPECT_EQ(chunk_if_oversized(at, EVENT_LINE_THRESHOLD), std::vector<std::string>{at});

  const std::string over = msg("abcde", std::string(401 - header.size(), 'a'));
  ASSERT_EQ(over.size(), 401u);
  auto lines = chunk_if_oversized(over, EVENT_LINE_THRESHOLD);
  EXPECT_EQ(lines.size(), 2u);
  check_group(lines, std::string(401 - header.size(), 'a'));
}

TEST(EventChunk, ShortMessageIsUnchanged) {
  std::string body;
  for (int i = 0; i < 5; ++i) body += "hello world ";
  ASSERT_EQ(body.size(), 60u);
  const std::string line = msg("abcde", body);
  EXPECT_EQ(chunk_if_oversized(line, EVENT_LINE_THRESHOLD), std::vector<std::string>{line});
}

TEST(EventChunk, TwoThousandBytesMakeSixParts) {
  const std::string body(2000, 'a');
  auto lines = chunk_if_oversized(msg("abcde", body), EVENT_LINE_THRESHOLD);
  ASSERT_EQ(lines.size(), 6u);
  auto parts = check_group(lines, body);
  // The attributes take 23 bytes, so the first chunk gets 400 - 56 - 23 = 321. Later ones get 400
  // - 55 = 345, and 2000 - 321 - 4 * 345 = 299 remain for the last.
  EXPECT_EQ(chunk_sizes(parts), (std::vector<std::size_t>{321, 345, 345, 345, 345, 299}));
  EXPECT_EQ(parts[0].open_tag,
            "seq=\"1/6\" id=\"" + parts[0].id + "\" type=\"msg\" from=\"abcde\"");
  for (std::size_t i = 1; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].open_tag,
              "seq=\"" + std::to_string(i + 1) + "/6\" id=\"" + parts[0].id + "\"");
    EXPECT_EQ(lines[i].find("type="), std::string::npos);
    EXPECT_EQ(lines[i].find("from="), std::string::npos);
  }
}

TEST(EventChunk, FourByteCharactersAreNeverCut) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "\xF0\x9F\x98\x80";  // U+1F600
  ASSERT_EQ(body.size(), 800u);
  auto lines = chunk_if_oversized(msg("x", body), EVENT_LINE_THRESHOLD);
  auto parts = check_group(lines, body);
  // The budgets are 400 - 56 - 19 = 325 and 345 bytes. Neither is a multiple of four, so the cuts
  // move back to 324 and 344, and 132 bytes are left.
  EXPECT_EQ(chunk_sizes(parts), (std::vector<std::size_t>{324, 344, 132}));
  for (const auto& p : parts) EXPECT_EQ(p.chunk.size() % 4, 0u);
}

TEST(EventChunk, TypedEnvelopeKeepsAllItsAttributesOnTheFirstPart) {
  const std::string attrs =
      "type=\"echo_commune\" from=\"alpha\" timestamp=\"2026-01-01 00:00:00 PST\" note=\"n\"";
  const std::string body(2280, 'b');
  auto lines = chunk_if_oversized("<EVENT " + attrs + ">" + body + "</EVENT>", 400);
  ASSERT_GT(lines.size(), 1u);
  auto parts = check_group(lines, body);
  EXPECT_TRUE(parts[0].open_tag.ends_with(" " + attrs)) << parts[0].open_tag;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    for (const char* name : {"type=", "from=", "timestamp=", "note="}) {
      EXPECT_EQ(lines[i].find(name), std::string::npos) << lines[i];
    }
  }
}

TEST(EventChunk, EnvelopeWithoutAttributesUsesThePlainFormThroughout) {
  const std::string body(1000, 'c');
  auto lines = chunk_if_oversized("<EVENT>" + body + "</EVENT>", 400);
  auto parts = check_group(lines, body);
  ASSERT_EQ(parts.size(), 3u);
  // The first chunk is one byte shorter than the second because part 1 sets aside the space before
  // attributes even when there are none.
  EXPECT_EQ(chunk_sizes(parts), (std::vector<std::size_t>{344, 345, 311}));
  for (const auto& p : parts) {
    EXPECT_EQ(p.open_tag, "seq=\"" + std::to_string(p.n) + "/3\" id=\"" + p.id + "\"");
  }
}

TEST(EventChunk, LinesThatCannotBeSplitPassWhole) {
  const std::string long_body(500, 'z');
  const std::string long_attr = "type=\"msg\" from=\"" + std::string(295, 'f') + "\"";
  ASSERT_EQ(long_attr.size(), 313u);  // first budget 400 - 369 = 31
  // Each line is longer than 400 bytes, so its shape keeps it whole, not its length. The last case
  // is a proper envelope, but its first budget falls below MIN_CHUNK_BUDGET.
  const std::vector<std::string> cases = {
      "PULSE_TRIGGER (2026-05-13T07:42:25Z) " + long_body,
      "<EVENT type=\"msg\" from=\"a\">" + long_body,                // no closing tag
      "<EVENT type=\"msg\" from=\"a\">" + long_body + "</EVENT> ",  // not at the end
      "<EVENTS type=\"msg\">" + long_body + "</EVENT>",
      "<event type=\"msg\">" + long_body + "</EVENT>",
      "<EVENT-PART seq=\"1/1\" id=\"00000000\">" + long_body + "</EVENT>",
      "<EVENT type=\"msg\" " + long_body + "</EVENT>",  // open tag never closed
      "<EVENT " + long_attr + ">" + long_body + "</EVENT>",
  };
  for (const auto& line : cases) {
    EXPECT_EQ(chunk_if_oversized(line, EVENT_LINE_THRESHOLD), std::vector<std::string>{line})
        << line.substr(0, 40);
  }
}

TEST(EventChunk, AttributesJustShortOfTheLimitStillSplit) {
  const std::string attr = "type=\"msg\" from=\"" + std::string(294, 'f') + "\"";
  ASSERT_EQ(attr.size(), 312u);  // first budget exactly 32
  const std::string body(500, 'z');
  auto parts =
      check_group(chunk_if_oversized("<EVENT " + attr + ">" + body + "</EVENT>", 400), body);
  // One attribute byte less than in the test above gives 400 - 56 - 312 = 32, which is just
  // enough: the minimum is inclusive.
  EXPECT_EQ(parts[0].chunk.size(), 32u);
}

TEST(EventChunk, SmallThresholdsBelowTheMinimumBudgetPassWhole) {
  const std::string line = msg("a", std::string(100, 'q'));
  // The line has 135 bytes and so exceeds each threshold. The first three are smaller than the 56
  // bytes of overhead, where an unsigned subtraction would wrap to a huge budget; 86 leaves a
  // continuation 86 - 55 = 31, one short of the minimum.
  for (std::size_t threshold : {0u, 10u, 55u, 86u}) {
    EXPECT_EQ(chunk_if_oversized(line, threshold), std::vector<std::string>{line}) << threshold;
  }
}

TEST(EventChunk, CutsMayFallInsideEscapes) {
  // Escaping gives 300 times "&amp;" and 300 times "<br>". Budgets of 325 and then 345 put a cut
  // at byte 1705, which is 205 bytes into the "<br>" run and so one byte into a tag. A reader must
  // therefore join the parts before unescaping.
  const std::string body = event_body_escape(std::string(300, '&') + std::string(300, '\n'));
  auto lines = chunk_if_oversized(msg("a", body), EVENT_LINE_THRESHOLD);
  check_group(lines, body);
}

// A padded open tag can make an envelope with an empty body long; it has
// nothing to split and must still be printed.
TEST(EventChunkMend, EmptyBodyEnvelopeIsNeverDropped) {
  const std::string line = "<EVENT type=\"msg\"" + std::string(420, ' ') + "></EVENT>";
  ASSERT_GT(line.size(), EVENT_LINE_THRESHOLD);
  EXPECT_EQ(chunk_if_oversized(line, EVENT_LINE_THRESHOLD), std::vector<std::string>{line});
  const std::string bare = "<EVENT" + std::string(1, ' ') + std::string(450, '\t') + "></EVENT>";
  EXPECT_EQ(chunk_if_oversized(bare, EVENT_LINE_THRESHOLD), std::vector<std::string>{bare});
}

// Random mixes of one- to four-byte characters at several thresholds: every
// chunk is whole UTF-8, no list is empty, and the parts join to the body.
TEST(EventChunkMend, NeverCutsInsideAUtf8Sequence) {
  const std::vector<std::string> chars = {"a",     "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                          "&amp;", "<br>"};
  std::mt19937 rng(12345);
  // With "sender" the attributes take 24 bytes, so even 120 leaves a first budget of 120 - 56 - 24
  // = 40. A threshold under 112 would drop below the minimum of 32, and long lines would pass
  // whole instead of as parts.
  for (std::size_t threshold : {120u, 200u, 400u, 1000u}) {
    for (int round = 0; round < 40; ++round) {
      std::string body;
      const int n = 50 + static_cast<int>(rng() % 600);
      for (int i = 0; i < n; ++i) body += chars[rng() % chars.size()];
      const std::string line = msg("sender", body);
      auto lines = chunk_if_oversized(line, threshold);
      ASSERT_FALSE(lines.empty());
      if (line.size() <= threshold) {
        EXPECT_EQ(lines, std::vector<std::string>{line});
        continue;
      }
      auto parts = check_group(lines, body, threshold);
      for (const auto& p : parts) {
        EXPECT_TRUE(common::utf8::is_valid(p.chunk)) << "threshold " << threshold;
      }
    }
  }
}

// Bytes that are not UTF-8 at all (a run of continuation bytes has no
// boundary inside it) still come out whole and in order, never as nothing.
TEST(EventChunkMend, InvalidUtf8BodyStillComesOutWhole) {
  const std::vector<std::string> bodies = {
      std::string(900, '\x80'),
      "ok" + std::string(500, '\xBF') + "tail",
      std::string(350, 'a') + "\xF0\x9F" + std::string(300, 'b'),
  };
  for (const auto& body : bodies) {
    auto lines = chunk_if_oversized(msg("x", body), EVENT_LINE_THRESHOLD);
    ASSERT_FALSE(lines.empty());
    // The bound is raised from 400 to 2000 because a run with no place to cut may have to stay in
    // one part that is longer than the threshold.
    check_group(lines, body, 2000);
  }
}

TEST(EventChunk, SplitTypedEnvelope) {
  struct Case {
    std::string text;
    bool ok;
    std::string attributes;
    std::string body;
  };
  // Attributes come back without the spaces around them, and the body starts after the first '>',
  // so "a>b" stays whole. The tag name must be followed by a space or '>', which rules out
  // "<EVENTX>", and the text must end in exactly "</EVENT>".
  const std::vector<Case> cases = {
      {"<EVENT type=\"msg\" from=\"a\">hi</EVENT>", true, "type=\"msg\" from=\"a\"", "hi"},
      {"<EVENT   type=\"x\"  >b</EVENT>", true, "type=\"x\"", "b"},
      {"<EVENT>b</EVENT>", true, "", "b"},
      {"<EVENT ></EVENT>", true, "", ""},
      {"<EVENT type=\"x\">a>b</EVENT>", true, "type=\"x\"", "a>b"},
      {"EVENT type=\"x\">b</EVENT>", false, "", ""},
      {"<EVENT type=\"x\"", false, "", ""},
      {"<EVENT type=\"x\">b</EVENT-PART>", false, "", ""},
      {"<EVENTX>b</EVENT>", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = split_typed_envelope(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->attributes, c.attributes) << c.text;
    EXPECT_EQ(got->body, c.body) << c.text;
  }
}

TEST(EventChunk, GroupIdIsTheMixedClockReading) {
  EXPECT_EQ(group_id_from_nanos(0), "00000000");
  // The values behave like the low 32 bits of a product: 7f4a7c15 for 1 doubles to fe94f82a for 2,
  // and all ones, which is minus one modulo 2^64, gives the negated 80b583eb. Zero shows that
  // leading zeros are kept.
  EXPECT_EQ(group_id_from_nanos(1), "7f4a7c15");
  EXPECT_EQ(group_id_from_nanos(2), "fe94f82a");
  EXPECT_EQ(group_id_from_nanos(0xFFFFFFFFFFFFFFFFULL), "80b583eb");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(is_lower_hex8(part_group_id()));
}

}  // namespace
