/*
 * Pins down how control text sent to the wrapper is recognised, parsed and acted on. Tables of
 * input and expected result drive the pure text functions: the signoff check, the stale rewrite
 * that must defeat that check, the id shape and the fire message parser. The handler is then run
 * against a recording dispatcher, which shows the path of a fire message: a prefix match is
 * logged, the text is parsed, and it is either dispatched (true) or left to the caller (false).
 * The exact log lines are part of what is checked, so rewording one breaks these tests.
 */
#include "live/wrapper/control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using live::wrapper::FireDispatcher;
using live::wrapper::FireEchoCommuneNow;
using live::wrapper::handle_fire_echo_commune_arm;
using live::wrapper::is_init_signoff_envelope;
using live::wrapper::is_uuid_shape;
using live::wrapper::parse_fire_echo_commune_now;

// Well-formed id of 36 bytes: 8+4+4+4+12 digits plus four hyphens. The 35 and 37 byte rows in the
// shape test differ from it by one final digit.
const std::string kId = "12345678-1234-1234-1234-123456789012";

// Puts exactly one blank after the token; the handler's prefix match depends on that spacing.
std::string fire(const std::string& rest) { return "FIRE_ECHO_COMMUNE_NOW " + rest; }

TEST(InitSignoff, RecognisesTheRawEnvelopeAnywhereInAnyCase) {
  // The match needs the raw tag with real quotes and one blank before the type attribute. So a raw
  // envelope nested inside a msg event counts, while one escaped with &quot; or spelled with two
  // blanks does not. This lets messages talk about a signoff without triggering one.
  const std::pair<std::string, bool> cases[] = {
      {R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00">Signoff initiated by Self</EVENT>)",
       true},
      {R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>night night</EVENT>)",
       true},
      {R"(<EVENT type="INIT_SIGNOFF" timestamp="t">x</EVENT>)", true},
      {R"(<EVENT type="msg" from="a">see <EVENT type="init_signoff" timestamp="t">x</EVENT></EVENT>)",
       true},
      {"INIT_SIGNOFF (ts): body", false},
      {"init_signoff is the message that tears down the wrapper", false},
      {"discussion of drain_stale_init_signoffs and its three call sites", false},
      {R"(<EVENT type="msg" from="a">&lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>)", false},
      {R"(<EVENT type="echo_commune">the &quot;init_signoff&quot; message</EVENT>)", false},
      {R"(<EVENT type="msg" from="someone">hello world</EVENT>)", false},
      {R"(<EVENT type="file_drop" kind="signoff" path="/p/.claude/t-signoff.md" from="t"></EVENT>)",
       false},
      {R"(<EVENT  type="init_signoff">two blanks</EVENT>)", false},
      {"", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // tells which row failed.
  for (const auto& [text, want] : cases) EXPECT_EQ(is_init_signoff_envelope(text), want) << text;
}

TEST(InitSignoff, AStaleSignoffKeepsItsTextButNoLongerEndsAnything) {
  // Each matching opening tag is replaced, not just the first. The second row shows that the
  // rewrite also normalises the opening to upper-case EVENT and lower-case type, while other
  // attributes, the body and the lower-case closing tag stay as they were.
  const std::pair<std::string, std::string> cases[] = {
      {R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>keep me</EVENT>)",
       R"(<EVENT type="stale_signoff" timestamp="t">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>keep me</EVENT>)"},
      {R"(a <event TYPE="INIT_SIGNOFF" x="1">b</event> c <EVENT type="init_signoff">d</EVENT>)",
       R"(a <EVENT type="stale_signoff" x="1">b</event> c <EVENT type="stale_signoff">d</EVENT>)"},
      {"no signoff here", "no signoff here"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    const std::string stale = common::control_message::as_stale_signoff(text);
    EXPECT_EQ(stale, want) << text;
    // Ties the rewrite to the recogniser: if one accepted a spelling the other missed, such as
    // upper-case INIT_SIGNOFF, a stale message could still count as a signoff.
    EXPECT_FALSE(is_init_signoff_envelope(stale)) << text;
  }
}

TEST(UuidShape, AcceptsOnlyTheHyphenatedHexForm) {
  // Apart from the two length rows and the empty one, the rejected rows are all 36 bytes long, so
  // a length check alone would let them through. The bytes g and / sit just outside the ranges a-f
  // and 0-9, which catches an off-by-one range test.
  const std::pair<std::string, bool> cases[] = {
      {kId, true},
      {"ABCDEF12-3456-789A-BCDE-F12345678901", true},
      {"abcdef12-3456-789a-bcde-f12345678901", true},
      {"12345678-1234-1234-1234-12345678901", false},    // 35 bytes
      {"12345678-1234-1234-1234-1234567890123", false},  // 37 bytes
      {"123456781-234-1234-1234-12345678901a", false},   // hyphens misplaced
      {"1234567g-1234-1234-1234-123456789012", false},
      {"12345678-1234-1234-1234-12345678901/", false},
      {"../45678-1234-1234-1234-123456789012", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_uuid_shape(text), want) << text;
}

TEST(FireEchoCommuneNowParse, Table) {
  using Want = std::optional<FireEchoCommuneNow>;
  // All three fields are required, in the exact lower-case values shown, though the token itself
  // matches in any case. Ending the payload at the first angle bracket keeps the closing tag of a
  // wrapped message from sticking to the source value; in the row with the b tag it hides source
  // altogether, so the parse fails. The ideographic space stands in its own literal because a hex
  // escape takes every hex digit after it, and the f of forward_to_self would be read as part of
  // the last byte.
  const std::pair<std::string, Want> cases[] = {
      {fire("prior_session=" + kId + " forward_to_self=true source=clear"),
       FireEchoCommuneNow{kId, true, "clear"}},
      {fire("prior_session=" + kId + " forward_to_self=true source=compact"),
       FireEchoCommuneNow{kId, true, "compact"}},
      {fire("prior_session=" + kId + " forward_to_self=false source=clear"),
       FireEchoCommuneNow{kId, false, "clear"}},
      // Wrapped in the msg EVENT the inner poll prints.
      {R"(<EVENT type="msg" from="t">)" +
           fire("prior_session=" + kId + " forward_to_self=true source=clear") + "</EVENT>",
       FireEchoCommuneNow{kId, true, "clear"}},
      {"fire_echo_commune_now prior_session=" + kId + " forward_to_self=true source=clear",
       FireEchoCommuneNow{kId, true, "clear"}},
      {fire("prior_session=" + kId + "  forward_to_self=true\t\nsource=clear"),
       FireEchoCommuneNow{kId, true, "clear"}},
      // Unicode white space separates words too (an ideographic space).
      {fire("prior_session=" + kId +
            "\xE3\x80\x80"
            "forward_to_self=true source=clear"),
       FireEchoCommuneNow{kId, true, "clear"}},
      {fire("prior_session=ABCDEF12-3456-789A-BCDE-F12345678901 forward_to_self=true "
            "source=clear"),
       FireEchoCommuneNow{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
      // Unknown keys and words without "=" are ignored; the last value wins.
      {fire("note prior_session=" + kId +
            " x=y =z forward_to_self=false forward_to_self=true "
            "source=clear"),
       FireEchoCommuneNow{kId, true, "clear"}},
      {fire("prior_session=not-a-uuid forward_to_self=true source=clear"), std::nullopt},
      {fire("forward_to_self=true source=clear"), std::nullopt},
      {fire("prior_session=" + kId + " forward_to_self=true"), std::nullopt},
      {fire("prior_session=" + kId + " source=clear"), std::nullopt},
      {fire("prior_session=" + kId + " forward_to_self=true source=neither_clear_nor_compact"),
       std::nullopt},
      {fire("prior_session=" + kId + " forward_to_self=yes source=clear"), std::nullopt},
      {fire("prior_session=" + kId + " forward_to_self=TRUE source=clear"), std::nullopt},
      // A bad value fails the parse even after a good one.
      {fire("prior_session=" + kId + " forward_to_self=true source=clear source=other"),
       std::nullopt},
      // The payload ends at the first "<".
      {fire("prior_session=" + kId + " forward_to_self=true <b>source=clear</b>"), std::nullopt},
      {"no token here prior_session=" + kId + " forward_to_self=true source=clear", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_fire_echo_commune_now(text), want) << text;
}

// Stands in for the real dispatcher and keeps calls and log lines in two separate lists, so tests
// can compare the order within each list but not between them.
class RecordingDispatcher : public FireDispatcher {
 public:
  void dispatch_force(const std::string& prior_session, bool forward_to_self,
                      const std::string& source) override {
    // The braces fill a FireEchoCommuneNow in field order and copy the strings, so the record
    // outlives the arguments.
    fired.push_back({prior_session, forward_to_self, source});
  }
  void log_line(const std::string& text) override { lines.push_back(text); }
  std::vector<FireEchoCommuneNow> fired;
  std::vector<std::string> lines;
};

TEST(FireArm, WellFormedMessageIsDispatchedOnce) {
  RecordingDispatcher d;
  EXPECT_TRUE(handle_fire_echo_commune_arm(
      d, R"(<EVENT type="msg" from="t">)" +
             fire("prior_session=" + kId + " forward_to_self=false source=compact") + "</EVENT>"));
  // Comparing the whole list checks the count as well as the values: a second dispatch would fail
  // here.
  EXPECT_EQ(d.fired, (std::vector<FireEchoCommuneNow>{{kId, false, "compact"}}));
  EXPECT_EQ(d.lines,
            (std::vector<std::string>{"[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                                      "[FIRE-EC] dispatching: prior_session=" + kId +
                                          " forward_to_self=false source=compact"}));
}

TEST(FireArm, MalformedMessageFallsThroughWithItsLengthOnly) {
  RecordingDispatcher d;
  // The prefix is intact and only the id is bad, so the message gets past the prefix match and
  // fails in the parser.
  const std::string text = fire("prior_session=not-a-uuid forward_to_self=true source=clear");
  EXPECT_FALSE(handle_fire_echo_commune_arm(d, text));
  EXPECT_TRUE(d.fired.empty());
  // The length covers the whole message, token included: 22 bytes from fire() plus 58 of fields
  // gives body_len=80. The rejected text itself is not logged.
  EXPECT_EQ(d.lines, (std::vector<std::string>{
                         "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                         "[FIRE-EC] payload parse failed (body_len=" + std::to_string(text.size()) +
                             "); falling through to MSG dispatch"}));
}

TEST(FireArm, TextWithoutThePrefixIsLeftAloneSilently) {
  // The token alone is not enough. The first text mentions it twice in prose, and the third
  // carries three valid fields but has two blanks after the token, so neither reaches the log line
  // that announces a received message.
  const std::string cases[] = {
      "FIRE_ECHO_COMMUNE_NOW is how the hook asks; FIRE_ECHO_COMMUNE_NOW again",
      R"(<EVENT type="msg" from="a">hello</EVENT>)",
      "FIRE_ECHO_COMMUNE_NOW  prior_session=" + kId + " forward_to_self=true source=clear",
  };
  for (const auto& text : cases) {
    // A fresh recorder for each text keeps one case's records from failing the next.
    RecordingDispatcher d;
    EXPECT_FALSE(handle_fire_echo_commune_arm(d, text)) << text;
    EXPECT_TRUE(d.fired.empty());
    EXPECT_TRUE(d.lines.empty());
  }
}

}  // namespace
