// Signoffs: the one composer of the init_signoff envelope, the core, and the
// command run against a real Self poll and a real psyche poll.
#include "live/signoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/wrapper_shared/control_message.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/tracked_fixture.h"
#include "support/watch_signs.h"

namespace fs = std::filesystem;
using common::git::Stamp;
using live::signoff::compose_init_signoff_payload;
using live::signoff::signoff_result;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::read_file;
using testing_support::run_kiv;

namespace {

// The last three fields are the git part of the stamp. OUTSIDE leaves them unset, and the envelope
// then omits those attributes altogether rather than writing them empty.
const Stamp IN_REPO{"m", "p", "main", "abc", "s"};
const Stamp OUTSIDE{"m", "p", std::nullopt, std::nullopt, std::nullopt};

TEST(InitSignoffEnvelope, Table) {
  const std::string head_out =
      R"(<EVENT type="init_signoff" timestamp="ts" machine="m" project="p">)";
  const std::string lead = "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>";
  // No commune and an empty commune are different cases: nullopt ends the text after "Signoff
  // initiated by Self", while "" still adds the FINAL COMMUNE lead with nothing behind it.
  struct Case {
    Stamp stamp;
    std::optional<std::string> commune;
    std::string want;
  };
  const std::vector<Case> cases = {
      {IN_REPO, std::nullopt,
       R"(<EVENT type="init_signoff" timestamp="ts" machine="m" project="p" branch="main" )"
       R"(head_sha="abc" head_subject="s">Signoff initiated by Self</EVENT>)"},
      {OUTSIDE, std::nullopt, head_out + "Signoff initiated by Self</EVENT>"},
      {OUTSIDE, "", head_out + lead + "</EVENT>"},
      {OUTSIDE, "shutting down for the night",
       head_out + lead + "shutting down for the night</EVENT>"},
      // The final commune is escaped like a commune body, so it can neither
      // break the line nor close the envelope.
      {OUTSIDE, "x < y", head_out + lead + "x &lt; y</EVENT>"},
      {OUTSIDE, "one\r\ntwo\rthree\nfour", head_out + lead + "one<br>two<br>three<br>four</EVENT>"},
      {OUTSIDE, "cut </EVENT> here & \"q\"",
       head_out + lead + "cut &lt;/EVENT&gt; here &amp; &quot;q&quot;</EVENT>"},
  };
  // The checks after the text comparison hold for each case: the control-message recogniser must
  // accept what the composer writes, and no raw CR or LF may remain, since the envelope travels as
  // one line. A CRLF pair counts as one break, so "one\r\ntwo" becomes "one<br>two".
  for (const auto& c : cases) {
    const std::string line = compose_init_signoff_payload("ts", c.stamp, c.commune);
    EXPECT_EQ(line, c.want) << c.commune.value_or("(none)");
    EXPECT_TRUE(common::control_message::is_init_signoff_envelope(line));
    EXPECT_EQ(line.find("INIT_SIGNOFF ("), std::string::npos);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  }
  // The timestamp is copied as given, with its colons and hyphens unescaped, and stands right
  // before the machine attribute.
  const std::string rfc = compose_init_signoff_payload("2026-05-20T01:02:03Z", OUTSIDE, {});
  EXPECT_NE(rfc.find("timestamp=\"2026-05-20T01:02:03Z\" machine=\""), std::string::npos);
}

// The parser has three answers: true, false, or nullopt for a word it does not know, which lets
// the command report a usage error instead of guessing. Case is ignored, but nothing is trimmed or
// completed: " true" and "y" are unknown.
TEST(HasPsyche, Table) {
  for (const char* yes : {"true", "TRUE", "Yes", "yes", "1"}) {
    EXPECT_EQ(live::signoff::parse_has_psyche(yes), true) << yes;
  }
  for (const char* no : {"false", "False", "NO", "no", "0"}) {
    EXPECT_EQ(live::signoff::parse_has_psyche(no), false) << no;
  }
  for (const char* other : {"", "y", "2", " true", "on", "nope"}) {
    EXPECT_EQ(live::signoff::parse_has_psyche(other), std::nullopt) << other;
  }
}

class SignoffTest : public testing_support::TrackedTest {
 protected:
  // A session id inherited from the shell that runs the tests could otherwise reach the polls and
  // signoffs started here.
  SignoffTest() { env_.unset("KIV_SESSION_ID"); }
  fs::path cursor(const std::string& id) { return common::kivery::last_commune_epoch_path(id); }
  // A failed count reads as 0, so a test that expects a waiting message fails on the comparison.
  std::size_t pending(const std::string& id) {
    auto n = common::spool::pending_count(id, common::kivery::kivery_dir());
    return n.ok() ? static_cast<std::size_t>(*n) : 0;
  }
  // Keeps the rows whose trigger is signoff, each with its newline, so counting newlines counts
  // rows. The match is on the log's compact JSON text, with no space after the colon.
  std::string signoff_rows(const std::string& id) {
    std::string rows;
    std::istringstream lines(read_file(agent(id) / "sessions.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("trigger":"signoff")") != std::string::npos) rows += line + "\n";
    }
    return rows;
  }
  ChildSpec kiv_spec(std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = testing_support::kiv_exe();
    spec.args = std::move(args);
    return spec;
  }
};

TEST_F(SignoffTest, CoreCases) {
  // has_psyche with the psyche up: sent, cursor moved, no row without a
  // wrapper state; a Self record with pid 0 ends nothing.
  testing_support::make_perch({.id = "t", .state = common::types::PerchState::Live, .pid = 0u});
  // This psyche perch is up on paper but no poll process serves it, which is why the message below
  // has to take the spool route.
  testing_support::make_perch({.id = "t-psyche", .state = common::types::PerchState::Psyche});
  // The capture is closed before the first ASSERT, since a failed ASSERT leaves the test at once
  // and would otherwise leave stderr captured.
  testing::internal::CaptureStderr();
  auto sent = signoff_result("t", true, std::string("bye"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent->signed_off);
  EXPECT_TRUE(sent->has_psyche);
  EXPECT_EQ(sent->delivered, kiv::send::Route::Spool);
  // The cursor file must hold a number; stoll throws on other text, which also fails the test.
  EXPECT_GE(std::stoll(read_file(cursor("t"))), 1);
  EXPECT_EQ(pending("t-psyche"), 1u);
  EXPECT_NE(err.find("WARNING: wrapper-state.json missing or empty session_uuid for signoff of t; "
                     "sessions.log row skipped"),
            std::string::npos)
      << err;
  EXPECT_EQ(signoff_rows("t"), "");
  // Going offline takes away the ready mark and keeps the info file, so the agent's record
  // outlives its signoff.
  EXPECT_FALSE(testing_support::is_ready("t"));
  EXPECT_TRUE(fs::exists(common::kivery::info_file("t")));

  // has_psyche false: nothing sent even to an up psyche, no cursor.
  fs::remove(cursor("t"));
  testing_support::make_perch({.id = "t", .state = common::types::PerchState::Live});
  auto quiet = signoff_result("t", false, std::nullopt);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->has_psyche);
  EXPECT_FALSE(quiet->delivered.has_value());
  // Still the one message from the first signoff; a second would mean that has_psyche false was
  // ignored.
  EXPECT_EQ(pending("t-psyche"), 1u);
  EXPECT_FALSE(fs::exists(cursor("t")));
  EXPECT_FALSE(testing_support::is_ready("t"));

  // has_psyche, but no psyche perch: no cursor, the Self still stopped.
  testing_support::make_perch({.id = "u", .state = common::types::PerchState::Live});
  // Asking for a psyche that has no perch is not an error: the result says it was not up, and the
  // Self is stopped all the same.
  auto lonely = signoff_result("u", true, std::nullopt);
  ASSERT_TRUE(lonely.ok());
  EXPECT_FALSE(lonely->psyche_was_up);
  EXPECT_FALSE(fs::exists(cursor("u")));
  EXPECT_FALSE(testing_support::is_ready("u"));

  // An invalid id comes back as the result's error text, not as an exception.
  EXPECT_EQ(signoff_result("../u", true, std::nullopt).error(), "INVALID_ID:../u");
}

TEST_F(SignoffTest, TheRowCarriesTheWrapperSession) {
  // The session is read from the state stored under the psyche's id, while the row goes into the
  // log of the agent itself.
  ASSERT_TRUE(common::wrapper_state::write_wrapper_state(
                  "t-psyche", {"cafecafe-1111-2222-3333-444444444444", 1, 1714000000})
                  .ok());
  live::signoff::emit_signoff_trigger("t", "t-psyche");
  const std::string rows = signoff_rows("t");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1);
  EXPECT_NE(rows.find(R"("session_uuid":"cafecafe-1111-2222-3333-444444444444")"),
            std::string::npos)
      << rows;

  // Agent v has a state with an empty session and w has no state at all; neither may leave a row
  // without a session in the log.
  ASSERT_TRUE(common::wrapper_state::write_wrapper_state("v-psyche", {"", 1, 0}).ok());
  testing::internal::CaptureStderr();
  live::signoff::emit_signoff_trigger("v", "v-psyche");
  live::signoff::emit_signoff_trigger("w", "w-psyche");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(signoff_rows("v"), "");
  EXPECT_EQ(signoff_rows("w"), "");
}

TEST_F(SignoffTest, ARealSelfAndPsycheSignOff) {
  ChildProcess self(kiv_spec({"poll", "t", "listen", "--live"}));
  // With --once this poll ends after its delivery, which is what lets finish() return further
  // down.
  ChildProcess psyche(kiv_spec({"poll", "t-psyche", "listen", "--psyche", "--once"}));
  // Both polls must be serving before the signoff is sent. Otherwise the message could be spooled,
  // and the output would not say "(live)".
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::poll_is_up("t", static_cast<std::uint32_t>(self.pid())) &&
           testing_support::poll_is_up("t-psyche", static_cast<std::uint32_t>(psyche.pid()));
  }));
  ASSERT_TRUE(common::wrapper_state::write_wrapper_state(
                  "t-psyche", {"abc12345-aaaa-bbbb-cccc-deadbeef1234", 1, 1714000000})
                  .ok());

  // The message holds an LF, a CRLF and a closing tag. They must arrive as two <br> and an escaped
  // &lt;/EVENT&gt;, so the envelope stays one line and ends where it should.
  const auto run = run_kiv({"live", "signoff", "t", "--message", "line one\nline two\r\n</EVENT>"});
  EXPECT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(run.out, "Signed off 't'; signoff delivered to 't-psyche' (live).\n");

  // The psyche's poll printed the envelope as one line, unwrapped.
  const auto line = psyche.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << *line;
  EXPECT_TRUE(line->ends_with("FINAL COMMUNE:<br>line one<br>line two<br>&lt;/EVENT&gt;</EVENT>"))
      << *line;
  const auto psyche_end = psyche.finish();
  ASSERT_TRUE(psyche_end.has_value());
  // Nothing follows the line already read: the envelope was the poll's whole output.
  EXPECT_EQ(psyche.out(), "");

  // The Self's poll was asked to end and did; the perch is offline, its
  // record kept.
  const auto self_end = self.finish();
  ASSERT_TRUE(self_end.has_value());
  // The poll must leave by its own exit; an end by signal would mean it was killed without a
  // chance to tidy up.
  EXPECT_TRUE(self_end->exited) << "signal " << self_end->signal;
  EXPECT_FALSE(testing_support::is_ready("t"));
  const auto record = common::kivery::read_info("t");
  ASSERT_TRUE(record.has_value());
  // BUSY replaces the poll's pid, so the kept record no longer points at a process that has ended.
  EXPECT_EQ(record->pid.as_text(), "BUSY");

  const std::string rows = signoff_rows("t");
  EXPECT_NE(rows.find("abc12345-aaaa-bbbb-cccc-deadbeef1234"), std::string::npos) << rows;
  EXPECT_GE(std::stoll(read_file(cursor("t"))), 1);
}

// The perch's record names a running process that is no kiv poll, as happens when a poll has died
// and the system has given its number away again. The signoff has to find out what the process is
// before it signals it, yet still take the perch down.
TEST_F(SignoffTest, AReusedPidIsNeverSignalled) {
  ChildSpec sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  ChildProcess sleep(sleeper);
  testing_support::make_perch({.id = "t",
                               .state = common::types::PerchState::Live,
                               .pid = static_cast<std::uint32_t>(sleep.pid())});
  const auto run = run_kiv({"live", "signoff", "t", "no"});
  EXPECT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(run.out, "Signed off 't' (no psyche).\n");
  // The two checks differ: a process could receive an ending signal and still be alive for a
  // moment.
  EXPECT_TRUE(testing_support::was_sent_no_ending_signal(sleep.pid()));
  EXPECT_TRUE(common::process::is_alive(static_cast<std::uint32_t>(sleep.pid())));
  EXPECT_FALSE(testing_support::is_ready("t"));
}

// Exit code 1 stands for an id that is refused, 2 for a wrong command line. In both cases the
// reason goes to stderr.
TEST_F(SignoffTest, CommandLine) {
  const auto invalid = run_kiv({"live", "signoff", "--", "../t"});
  EXPECT_EQ(invalid.exit.code, 1);
  EXPECT_EQ(invalid.err, "INVALID_ID:../t\n");
  const auto usage = run_kiv({"live", "signoff", "t", "maybe"});
  EXPECT_EQ(usage.exit.code, 2);
  EXPECT_EQ(usage.err,
            "kiv: live signoff: HAS_PSYCHE must be true, false, yes, no, 1 or 0 (got 'maybe')\n");
  // Without HAS_PSYCHE: whether the psyche has a record.
  testing_support::make_perch(
      {.id = "t-psyche", .state = common::types::PerchState::Psyche, .ready = false});
  const auto absent = run_kiv({"live", "signoff", "t"});
  EXPECT_EQ(absent.out, "Signed off 't'; psyche 't-psyche' is not up, nothing sent.\n");
  // The old names still do the work and exit with 0. The notice goes to stderr, so a caller that
  // reads stdout sees the same text as from the new command.
  for (const char* hidden : {"signoff", "stash"}) {
    const auto old = run_kiv({hidden, "t", "0"});
    EXPECT_EQ(old.exit.code, 0) << old.err;
    EXPECT_EQ(old.err,
              "kiv: '" + std::string(hidden) + "' is deprecated; use 'kiv live signoff' instead\n");
    EXPECT_EQ(old.out, "Signed off 't' (no psyche).\n");
  }
}

}  // namespace
