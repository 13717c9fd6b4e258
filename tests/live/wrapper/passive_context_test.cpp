/*
 * Checks what the wrapper adds to a pulse and how long it waits for the next one. Alarms are
 * written as JSON to the file of Self "t", and compose_passive_context must list those still to
 * come, or give an empty string when there are none. quote_message keeps each alarm's text on one
 * line by escaping what would break it or not be seen. select_pulse_period is tested by itself on
 * a bare state, since it uses and clears a one-time override kept there.
 */
#include "live/wrapper/passive_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using live::wrapper::compose_passive_context;
using live::wrapper::quote_message;
using live::wrapper::select_pulse_period;
using live::wrapper::WrapperState;
using testing_support::write_file;

namespace {

// A fixed present, so that results do not depend on the clock: 1767229200 in the alarms is one
// hour later, 1767222000 one hour earlier.
constexpr std::int64_t kNow = 1767225600;

class PassiveContextTest : public testing_support::TempHomeTest {
 protected:
  PassiveContextTest() { state_.self_id = "t"; }

  fs::path alarm_file() { return common::kivery::pulse_dir() / "t.json"; }
  void alarms(const std::string& json) { write_file(alarm_file(), json); }

  // The block around the given alarm lines.
  std::string block(const std::string& lines) {
    // Tests pass in only the alarm lines. The frame and the path of the alarm file are added here,
    // so the whole block is compared exactly.
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
           "File path: " + alarm_file().string() + "\n[/PASSIVE_CONTEXT]\n";
  }

  WrapperState state_;
};

TEST_F(PassiveContextTest, NoBlockWithoutOutstandingAlarms) {
  EXPECT_EQ(compose_passive_context(state_, kNow), "");  // no file
  // Bad input gives the same empty result as no file. An epoch must be a JSON integer that fits in
  // int64: 1.7e10 lies in the future but is parsed as floating point, and 18446744073709551615 is
  // over the limit.
  const std::string empty_cases[] = {
      "[]",
      R"({"epoch": 1767229200, "message": "object, not array"})",
      "not json",
      "\xFF\xFE[]",
      // Due or past alarms only: the one due this very second is left out.
      R"([{"epoch": 1767225590, "message": "ten s ago"}, {"epoch": 1767222000, "message": "an hour ago"},
          {"epoch": 1767225600, "message": "now"}])",
      // Elements of the wrong shape are skipped.
      R"([{"epoch": 1767229200.5, "message": "fraction"}, {"epoch": 1.7e10, "message": "exponent"},
          {"epoch": "1767229200", "message": "string epoch"}, {"epoch": 1767229200, "message": 7},
          {"epoch": 18446744073709551615, "message": "beyond int64"}, {"message": "no epoch"},
          {"epoch": 1767229200}, 42, "text", null])",
  };
  for (const auto& json : empty_cases) {
    alarms(json);
    EXPECT_EQ(compose_passive_context(state_, kNow), "") << json;
  }
}

TEST_F(PassiveContextTest, ListsFutureAlarmsInFileOrder) {
  // A bad or expired element drops out alone and the others stay. The largest int64 is still
  // accepted, and unknown keys such as "extra" do no harm.
  alarms(R"([{"epoch": 1767225700, "message": "a"}, {"epoch": 1767225500, "message": "expired"},
             {"epoch": 1767225800, "message": "b"}, {"epoch": "bad", "message": "skipped"},
             {"epoch": 9223372036854775807, "message": "far", "extra": true}])");
  EXPECT_EQ(compose_passive_context(state_, kNow), block("  epoch 1767225700: \"a\"\n"
                                                         "  epoch 1767225800: \"b\"\n"
                                                         "  epoch 9223372036854775807: \"far\"\n"));
}

TEST_F(PassiveContextTest, NegativeNowListsNegativeEpochs) {
  alarms(R"([{"epoch": -5, "message": "before 1970"}])");
  // Only the comparison with now counts, not the sign: -5 is later than -10, so it is listed.
  EXPECT_EQ(compose_passive_context(state_, -10), block("  epoch -5: \"before 1970\"\n"));
}

TEST_F(PassiveContextTest, MessageStaysOnOneLine) {
  // Parsing the JSON turns \n and \t into real control characters, and quoting turns them back
  // into visible escapes. A message with a line feed therefore cannot start a new line in the
  // block.
  alarms(R"([{"epoch": 1767229200, "message": "say \"hi\"\nthen\tgo \\ home"}])");
  EXPECT_EQ(compose_passive_context(state_, kNow),
            block("  epoch 1767229200: \"say \\\"hi\\\"\\nthen\\tgo \\\\ home\"\n"));
}

TEST(QuoteMessage, EscapesWhatHasNoVisibleFormOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain 'single' text", R"("plain 'single' text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"e\xCC\x81", R"("e\u{301}")"},     // combining acute accent
      {"\xE2\x80\x8B", R"("\u{200b}")"},  // zero-width space (Cf)
      {"a\xC2\xA0"
       "b",
       R"("a\u{a0}b")"},                                                     // no-break space (Zs)
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},             // heart + VS16
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},                 // Zl, Zp
      {"\xEF\xBB\xBF", R"("\u{feff}")"},                                     // byte order mark (Cf)
      {"\xEE\x80\x80", R"("\u{e000}")"},                                     // private use
      {"\xCD\xB8", R"("\u{378}")"},                                          // unassigned
      {"\xF3\xA0\x81\xA1", R"("\u{e0061}")"},                                // tag letter
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // kept
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_message(in), out) << in;
}

TEST(SelectPulsePeriod, OverrideIsUsedOnceAndNeverLengthensTheWait) {
  WrapperState state;
  state.period = 1200;
  EXPECT_EQ(select_pulse_period(state), 1200u);
  EXPECT_FALSE(state.next_pulse_override.has_value());

  state.next_pulse_override = 120;
  // A braced list is evaluated from left to right, so the first call is sure to be the one that
  // gets the 120. It clears the override, and the next two fall back to 1200.
  const std::vector<std::uint64_t> got{select_pulse_period(state), select_pulse_period(state),
                                       select_pulse_period(state)};
  EXPECT_EQ(got, (std::vector<std::uint64_t>{120, 1200, 1200}));
  EXPECT_FALSE(state.next_pulse_override.has_value());

  // A young sentinel asks for 60 s; a period shorter than that wins.
  state.period = 30;
  state.next_pulse_override = 60;
  // The smaller of 30 and 60 is used. The override is spent even though it did not win, so it
  // cannot turn up in a later wait.
  EXPECT_EQ(select_pulse_period(state), 30u);
  EXPECT_FALSE(state.next_pulse_override.has_value());
}

}  // namespace
