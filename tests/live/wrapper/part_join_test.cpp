/*
 * Checks that event lines cut into parts by chunk_if_oversized come back from join_event_parts as
 * they were. Most inputs are made with the real chunker and then printed one part to a line, so
 * both sides must agree on the part format. Complete groups are joined wherever their parts lie;
 * incomplete or contradictory ones, and other text, pass through unchanged.
 */
#include "live/wrapper/part_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/event_chunk.h"
#include "kiv/event_envelope.h"

using kiv::poll::chunk_if_oversized;
using kiv::poll::EVENT_LINE_THRESHOLD;
using live::wrapper::join_event_parts;

namespace {

// The lines as the inner poll prints them, each ending in a line feed.
std::string printed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(PartJoin, ChunkedEnvelopesComeBackWhole) {
  const std::string long_body(1000, 'x');
  // The bodies hold multi-byte text, entities and a bare "<", and the opening tags range from no
  // attributes to a path of over 150 characters. A cut must not alter any of these.
  const std::string envelopes[] = {
      kiv::poll::format_event_line("t-psyche", "alice", "caf\xC3\xA9 & <b> \"q\"\n" + long_body),
      R"(<EVENT type="init_signoff" timestamp="2026-05-16 00:52:00 PDT" machine="m" project="p">)"
      "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>" +
          long_body + " x < y</EVENT>",
      R"(<EVENT type="file_drop" kind="commune" path="/)" + std::string(150, 'd') +
          R"(/.claude/t-commune.md" from="t">)" + long_body + "</EVENT>",
      "<EVENT>" + long_body + "</EVENT>",
  };
  for (const auto& envelope : envelopes) {
    const auto parts = chunk_if_oversized(envelope, EVENT_LINE_THRESHOLD);
    // An envelope that was never cut would pass the comparison below without testing the join.
    ASSERT_GT(parts.size(), 1u) << envelope;
    EXPECT_EQ(join_event_parts(printed(parts)), envelope + "\n");
  }
}

TEST(PartJoin, TextWithoutPartsIsUnchanged) {
  const std::string cases[] = {
      "",
      "\n",
      "PULSE_TRIGGER (2026-05-14T00:00:00Z)\n",
      "<EVENT type=\"msg\" from=\"a\">hi</EVENT>\n",
      "no line feed at the end",
      "<EVENT-PART seq=\"x/2\" id=\"a\">bad seq</EVENT-PART>\n",
  };
  for (const auto& text : cases) EXPECT_EQ(join_event_parts(text), text);
}

TEST(PartJoin, IncompleteOrInconsistentGroupsStayAsReceived) {
  const auto parts = chunk_if_oversized(kiv::poll::format_event_line("t-psyche", "a", std::string(1000, 'y')),
                                        EVENT_LINE_THRESHOLD);
  // Makes parts[2] exist, so that leaving out parts[1] leaves a real gap.
  ASSERT_GE(parts.size(), 3u);
  const std::string missing_middle = printed({parts[0], parts[2]});
  const std::string duplicated = printed({parts[0], parts[1], parts[1]});
  const std::string first_only = printed({parts[0]});
  for (const auto& text : {missing_middle, duplicated, first_only}) {
    EXPECT_EQ(join_event_parts(text), text);
  }
  // A part that names another count spoils its group.
  std::string other_count = parts[1];
  // Changes the digit after the first slash, which stands in the seq attribute: "2/4" would become
  // "2/9". One such part keeps the whole group from being joined.
  other_count.replace(other_count.find('/') + 1, 1, "9");
  std::vector<std::string> spoiled(parts.begin(), parts.end());
  spoiled[1] = other_count;
  EXPECT_EQ(join_event_parts(printed(spoiled)), printed(spoiled));
}

TEST(PartJoin, GroupTakesThePlaceOfItsFirstLineAndOtherLinesStay) {
  const std::string envelope = kiv::poll::format_event_line("t-psyche", "a", std::string(900, 'z'));
  const auto parts = chunk_if_oversized(envelope, EVENT_LINE_THRESHOLD);
  ASSERT_GE(parts.size(), 3u);
  // Parts out of order, other text between them.
  std::vector<std::string> lines{"before"};
  for (std::size_t i = parts.size(); i-- > 0;) {
    lines.push_back(parts[i]);
    if (i == 1) lines.push_back("between");
  }
  lines.push_back("after");
  EXPECT_EQ(join_event_parts(printed(lines)), "before\n" + envelope + "\nbetween\nafter\n");
}

}  // namespace
