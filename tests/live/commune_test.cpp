// Communes: the envelope, the core's roads and errors, and the command run as
// an agent runs it, into a real poll of the psyche's perch.
#include "live/commune.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/spool.h"
#include "common/project/agent_ids.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/tmpfs_mount.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::git::Stamp;
using live::commune::commune_result;
using live::commune::compose_commune_envelope;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::read_file;
using testing_support::run_kiv;

namespace {

// One stamp has all its fields; the other has no branch, commit or subject, and the envelope must
// then leave those attributes out rather than write them empty.
const Stamp IN_REPO{"m", "p", "main", "abc1234", "hello"};
const Stamp OUTSIDE{"m", "p", std::nullopt, std::nullopt, std::nullopt};

TEST(CommuneEnvelope, Table) {
  const std::string head_in =
      R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" )"
      R"(head_sha="abc1234" head_subject="hello">)";
  const std::string head_out = R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">)";
  struct Case {
    Stamp stamp;
    std::string body;
    std::string want;
  };
  // Each kind of line end, "\r\n", "\r" or "\n", becomes exactly one <br>, so "\r\n" must not
  // count twice. Text that already looks escaped is escaped again: "&lt;" turns into "&amp;lt;",
  // so the reader gets back what was written. The <br> itself stays unescaped, and a closing tag
  // inside the body cannot end the envelope early.
  const std::vector<Case> cases = {
      {IN_REPO, "body", head_in + "body</EVENT>"},
      {OUTSIDE, "body", head_out + "body</EVENT>"},
      {OUTSIDE, "a<b&c\nd", head_out + "a&lt;b&amp;c<br>d</EVENT>"},
      {OUTSIDE, "one\r\ntwo\rthree\n", head_out + "one<br>two<br>three<br></EVENT>"},
      {OUTSIDE, "x</EVENT>y \"q\"", head_out + "x&lt;/EVENT&gt;y &quot;q&quot;</EVENT>"},
      {OUTSIDE, "&lt;", head_out + "&amp;lt;</EVENT>"},
  };
  for (const auto& c : cases) {
    const std::string line = compose_commune_envelope("ts", c.stamp, c.body);
    EXPECT_EQ(line, c.want) << c.body;
    EXPECT_EQ(line.find("COMMUNE ("), std::string::npos);
    // The envelope must stay on one line, since the poll test below reads a whole commune with a
    // single line read.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  }
}

class CommuneTest : public testing_support::TrackedTest {
 protected:
  // A session id inherited from the shell that runs the tests could otherwise change how a command
  // without SELF_ID finds its perch.
  CommuneTest() { env_.unset("KIV_SESSION_ID"); }
  fs::path cursor(const std::string& id) { return common::kivery::last_commune_epoch_path(id); }
  // Worked out from the current directory at each call, as the list belongs to the project and not
  // to the kivery.
  fs::path agent_ids() { return fs::current_path() / ".claude" / "LIVE_AGENT_IDS.json"; }
  // Gives the bodies waiting in the spool of one perch. A failed read marks the test as failed and
  // gives an empty list, so callers check the size before they index.
  std::vector<std::string> pending(const std::string& id) {
    std::vector<std::string> bodies;
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }
};

TEST_F(CommuneTest, RefusalsLeaveNoTrace) {
  testing_support::make_perch({.id = "t", .state = common::types::PerchState::Live});
  EXPECT_EQ(commune_result("../t", "hello").error(), "INVALID_ID:../t");
  // A body of nothing but spaces and line ends counts as empty.
  EXPECT_EQ(commune_result("t", " \n\r\n\t ").error(), "empty commune body");
  EXPECT_EQ(commune_result("t", "hello").error(),
            "NO_PERCH:t-psyche has no perch (start a live session first)");
  // Neither the cursor nor the project's id list may be touched when a commune is refused,
  // whichever check refused it.
  EXPECT_FALSE(fs::exists(cursor("t")));
  EXPECT_FALSE(fs::exists(agent_ids()));
}

TEST_F(CommuneTest, OfflinePsycheGetsTheCommuneInItsSpool) {
  testing_support::make_perch({.id = "t", .state = common::types::PerchState::Live});
  testing_support::make_perch(
      {.id = "t-psyche", .state = common::types::PerchState::Psyche, .ready = false});
  const auto outcome = commune_result("t", "\n\n  hello test body \n\n");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // The outcome names the psyche's perch, says it was not live, and gives the spool as the route.
  EXPECT_EQ(*outcome, (live::commune::CommuneOutcome{"t-psyche", false, kiv::send::Route::Spool}));
  const auto rows = pending("t-psyche");
  ASSERT_EQ(rows.size(), 1u);
  // The time of sending is not known here, so only the two ends are compared. The tail also shows
  // that blank space around the body was trimmed.
  EXPECT_TRUE(rows[0].starts_with("<EVENT type=\"commune\" timestamp=\"")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(">hello test body</EVENT>")) << rows[0];

  // The wrapper moves the cursor once the commune's turn went well.
  EXPECT_FALSE(fs::exists(cursor("t")));
  // A commune that went out adds its sender to the project's list, which did not exist before.
  const auto ids = common::agent_ids::read_project_ids();
  EXPECT_EQ(ids.version, 2u);
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "t");
  EXPECT_TRUE(ids.ids[0].last_active.ends_with("Z"));
  EXPECT_EQ(ids.last_used, "");
}

// The project's list is over the size kiv reads: the commune goes out and
// the list stays whole (a bump would have left one id of it).
TEST_F(CommuneTest, AListTooLargeToReadIsLeftWhole) {
  testing_support::make_perch({.id = "t", .state = common::types::PerchState::Live});
  testing_support::make_perch(
      {.id = "t-psyche", .state = common::types::PerchState::Psyche, .ready = false});
  const std::string head = R"({"version": 2, "ids": [{"id": "old", "last_active": "x"}])";
  testing_support::write_file(agent_ids(), head);
  // Growing the file pads it with zero bytes after the JSON, so the opening text can still be
  // compared afterwards.
  fs::resize_file(agent_ids(), 25'000'000);
  testing::internal::CaptureStderr();
  const auto outcome = commune_result("t", "hello");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(pending("t-psyche").size(), 1u);
  EXPECT_EQ(fs::file_size(agent_ids()), 25'000'000u);
  EXPECT_EQ(read_file(agent_ids()).substr(0, head.size()), head);
  EXPECT_NE(err.find("is larger than"), std::string::npos) << err;
  // The first and the last match are at the same place, so the warning came once. Two misses would
  // be equal as well, which is why the line above first proves that there is a match.
  EXPECT_EQ(err.find("larger than"), err.rfind("larger than")) << "said more than once: " << err;
}

TEST_F(CommuneTest, WhichRoadAReadyPsycheGets) {
  // Ready, but its listener and parent are both dead: not live.
  testing_support::ChildSpec spec;
  spec.program = "/bin/true";
  ChildProcess gone(spec);
  // The child has to finish before its pid goes into the perch; otherwise the listener might still
  // be alive.
  ASSERT_TRUE(gone.finish().has_value());
  testing_support::make_perch({.id = "t-psyche",
                               .state = common::types::PerchState::Psyche,
                               .pid = static_cast<std::uint32_t>(gone.pid())});
  auto dead = commune_result("t", "one");
  ASSERT_TRUE(dead.ok()) << dead.error();
  EXPECT_FALSE(dead->live);

  // Ready with "BUSY": live, and the send spools it itself.
  testing_support::make_perch({.id = "t-psyche", .state = common::types::PerchState::Psyche});
  // The perch was written again without the dead pid, while the spool under it was kept. That is
  // why two messages are pending at the end, "one" and "two".
  auto busy = commune_result("t", "two");
  ASSERT_TRUE(busy.ok()) << busy.error();
  EXPECT_TRUE(busy->live);
  // Being live and being spooled do not exclude each other: one tells how the psyche was judged,
  // the other how the message travelled.
  EXPECT_EQ(busy->route, kiv::send::Route::Spool);
  EXPECT_EQ(pending("t-psyche").size(), 2u);
}

TEST_F(CommuneTest, ARealPollOfThePsychePrintsExactlyTheEnvelope) {
  const fs::path repo = root() / "repo";
  testing_support::make_repo(repo, "the head subject");
  testing_support::make_perch({.id = "t", .state = common::types::PerchState::Live});
  ChildSpec poll_spec;
  poll_spec.program = testing_support::kiv_exe();
  // With --once the poll ends by itself after the delivery, which the finish() at the end of the
  // test relies on.
  poll_spec.args = {"poll", "t-psyche", "listen", "--psyche", "--once"};
  ChildProcess poll(poll_spec);
  // Without this wait the commune could come before the listener, go to the spool and print a
  // different line.
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::poll_is_up("t-psyche", static_cast<std::uint32_t>(poll.pid()));
  }));

  const std::string body = "  first line\r\nsecond <b> & \"quoted\" </EVENT>\n\n";
  ChildSpec commune_spec;
  commune_spec.program = testing_support::kiv_exe();
  commune_spec.args = {"live", "commune", "t"};
  commune_spec.input = body;
  // The stamp is taken from the directory the command runs in, so this is what puts the branch and
  // commit into the envelope.
  commune_spec.cwd = repo;
  ChildProcess commune(commune_spec);
  const auto commune_end = commune.finish();
  ASSERT_TRUE(commune_end.has_value());
  EXPECT_EQ(commune_end->code, 0) << commune.err();
  EXPECT_EQ(commune.out(), "commune delivered to t-psyche (live)\n");

  const auto line = poll.read_line();
  ASSERT_TRUE(line.has_value()) << poll.err();
  const std::string marker = "timestamp=\"";
  const auto at = line->find(marker);
  ASSERT_NE(at, std::string::npos) << *line;
  // Cuts out the value between the quotes. The marker has 11 characters: found at 20, the value
  // starts at 31, and with the closing quote at 51 its length is 51 - 20 - 11 = 20.
  const std::string ts =
      line->substr(at + marker.size(), line->find('"', at + marker.size()) - at - marker.size());
  // The expected line takes its time from the received one and is given the trimmed body. A plain
  // "\n" serves for the "\r\n" that was sent, as both give one <br>.
  EXPECT_EQ(*line, compose_commune_envelope(ts, common::git::stamp_at(repo),
                                            "first line\nsecond <b> & \"quoted\" </EVENT>"));
  // The line above uses the composer itself, so these two checks compare literal pieces that do
  // not depend on it.
  EXPECT_NE(line->find(" branch=\"main\""), std::string::npos) << *line;
  EXPECT_NE(line->find("first line<br>second &lt;b&gt;"), std::string::npos) << *line;
  ASSERT_TRUE(poll.finish().has_value());
}

TEST_F(CommuneTest, APsychePerchThatCannotTakeItFailsTheCommune) {
  testing_support::make_perch({.id = "t", .state = common::types::PerchState::Live});
  // Mounting over this one directory makes just the psyche's perch read-only, while the cursor and
  // the id list stay writable. Their absence below is thus due to the failed delivery.
  testing_support::TmpfsMount mount(common::kivery::perch_dir("t-psyche"), "1m");
  if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Covers a psyche that is ready and one that is not, since neither may report a lost commune as
  // delivered or spooled.
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "ready" : "not ready");
    // The first round leaves the mount read-only, and make_perch has to write into it.
    ASSERT_TRUE(mount.set_read_only(false));
    testing_support::make_perch(
        {.id = "t-psyche", .state = common::types::PerchState::Psyche, .ready = ready});
    ASSERT_TRUE(mount.set_read_only(true));
    const auto run = run_kiv({"live", "commune", "t"}, "lost?");
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.find("commune not delivered to t-psyche: ") != std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(cursor("t")));
    EXPECT_FALSE(fs::exists(agent_ids()));
  }
  ASSERT_TRUE(mount.set_read_only(false));
}

TEST_F(CommuneTest, CommandLine) {
  const auto invalid = run_kiv({"live", "commune", "--", "a/b"}, "x");
  EXPECT_EQ(invalid.exit.code, 1);
  EXPECT_EQ(invalid.err, "INVALID_ID:a/b\n");
  // No id is given and no perch exists yet, so there is nothing to resolve SELF_ID from.
  const auto unresolved = run_kiv({"live", "commune"}, "x");
  EXPECT_EQ(unresolved.exit.code, 1);
  EXPECT_NE(unresolved.err.find("no live perch found for this session; pass SELF_ID explicitly"),
            std::string::npos)
      << unresolved.err;
  testing_support::make_perch(
      {.id = "t-psyche", .state = common::types::PerchState::Psyche, .ready = false});
  // The sender "t" has no perch of its own here; with the id given, the psyche's perch is enough.
  // Spooling for an offline psyche counts as success, hence exit code 0.
  const auto spooled = run_kiv({"live", "commune", "t"}, "hello");
  EXPECT_EQ(spooled.exit.code, 0) << spooled.err;
  EXPECT_EQ(spooled.out, "commune spooled for t-psyche (psyche offline)\n");
}

}  // namespace
