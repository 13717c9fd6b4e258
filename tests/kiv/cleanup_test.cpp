#include "kiv/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/registry.h"
#include "common/platform/process.h"
#include "support/kiv_child.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::types::PerchState;
using kiv::cleanup::cleanup;
using testing_support::eventually;
using testing_support::is_ready;
using testing_support::kiv_exe;
using testing_support::KivChild;
using testing_support::make_perch;
using testing_support::poll_is_up;

namespace {

// A report line as written to a standard error that is not a terminal:
// without colour codes.
std::string report(const std::string& name) {
  return "\u2716 CLEANED:" + name + " (session cleanup)\n";
}

class CleanupTest : public testing_support::TempHomeTest {
 protected:
  CleanupTest() { env_.unset("KIV_SESSION_ID"); }

  // Runs cleanup and answers its report lines, sorted (directory order is
  // the system's).
  std::vector<std::string> run_cleanup(const std::optional<std::string>& session) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cleanup(session);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(CleanupTest, MatchTextIsTheCompactKeyAndValue) {
  EXPECT_EQ(kiv::cleanup::match_text("abc-123"), R"("session_id":"abc-123")");
  EXPECT_EQ(kiv::cleanup::match_text(""), R"("session_id":"")");
}

TEST_F(CleanupTest, EachKindOfTheSessionIsTakenDownItsOwnWay) {
  make_perch({.id = "lis", .session = "S1", .state = PerchState::Listener});
  make_perch({.id = "cap", .session = "S1", .state = PerchState::Capsule});
  make_perch({.id = "wrk", .session = "S1", .state = PerchState::Working});
  make_perch({.id = "me-psyche", .session = "S1", .state = PerchState::Psyche});
  make_perch({.id = "down", .session = "S1", .ready = false});  // stopped before: again
  make_perch({.id = "other", .session = "S2"});
  make_perch({.id = "longer", .session = "S1x"});

  EXPECT_EQ(
      run_cleanup(std::string("S1")),
      (std::vector<std::string>{report("cap"), report("down"), report("lis"), report("wrk")}));

  for (const char* id : {"lis", "cap", "down"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_ready(id));
    EXPECT_TRUE(fs::exists(common::kivery::info_file(id)));
  }
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("wrk")));
  EXPECT_TRUE(is_ready("me-psyche"));
  EXPECT_TRUE(fs::exists(common::kivery::info_file("me-psyche")));
  EXPECT_TRUE(is_ready("other"));
  EXPECT_TRUE(is_ready("longer"));
}

TEST_F(CleanupTest, RecordsThatDoNotMatchTheCompactTextOrDoNotParseStay) {
  // Written by hand with blanks: the text search cannot see the session.
  testing_support::write_file(common::kivery::info_file("spaced"),
                              R"({"kiv_id": "spaced", "started": "x", "mode": "listen", )"
                              R"("pid": "BUSY", "session_id": "S1", "state": "listener"})");
  testing_support::write_file(common::kivery::ready_file("spaced"), "");
  // Holds the session but is no record: it might be a psyche's.
  testing_support::write_file(common::kivery::info_file("broken"),
                              R"({"session_id":"S1","state":"listener")");
  testing_support::write_file(common::kivery::ready_file("broken"), "");

  EXPECT_TRUE(run_cleanup(std::string("S1")).empty());
  EXPECT_TRUE(is_ready("spaced"));
  EXPECT_TRUE(is_ready("broken"));
}

TEST_F(CleanupTest, TheSessionComesFromArgumentThenEnvironment) {
  make_perch({.id = "one", .session = "S1"});
  make_perch({.id = "two", .session = "S2"});
  make_perch({.id = "none", .session = ""});

  // Neither: a generated id that no record holds.
  EXPECT_TRUE(run_cleanup(std::nullopt).empty());
  // An empty id names no session, even where records hold an empty one.
  EXPECT_TRUE(run_cleanup(std::string("")).empty());
  env_.set("KIV_SESSION_ID", "");
  EXPECT_TRUE(run_cleanup(std::nullopt).empty());
  EXPECT_TRUE(is_ready("one") && is_ready("two") && is_ready("none"));

  env_.set("KIV_SESSION_ID", "S1");
  EXPECT_EQ(run_cleanup(std::string("S2")), std::vector<std::string>{report("two")});
  EXPECT_TRUE(is_ready("one"));
  EXPECT_EQ(run_cleanup(std::nullopt), std::vector<std::string>{report("one")});
  EXPECT_TRUE(is_ready("none"));
}

TEST_F(CleanupTest, AnEmptyKiveryReportsNothing) {
  EXPECT_TRUE(run_cleanup(std::string("S1")).empty());
}

// Real processes: the session's poll is ended and its perch taken down; the
// psyche's poll of the same session and the poll of another session go on;
// a recorded pid that now belongs to another program is not signalled.
TEST_F(CleanupTest, CommandEndsTheSessionsPollsOnly) {
  const fs::path kdir = common::kivery::kivery_dir();
  KivChild mine(kiv_exe(), {"poll", "mine", "--session-id", "S1"}, root());
  KivChild psyche(kiv_exe(), {"poll", "me-psyche", "--psyche", "--session-id", "S1"}, root());
  KivChild theirs(kiv_exe(), {"poll", "theirs", "--session-id", "S2"}, root());
  KivChild stranger("/bin/sleep", {"60"}, root());
  make_perch({.id = "reused", .session = "S1", .pid = static_cast<std::uint32_t>(stranger.pid())});
  const auto pid = [](const KivChild& c) { return static_cast<std::uint32_t>(c.pid()); };
  ASSERT_TRUE(eventually([&] {
    return poll_is_up("mine", pid(mine)) && poll_is_up("me-psyche", pid(psyche)) &&
           poll_is_up("theirs", pid(theirs));
  }));

  auto run = testing_support::run_kiv_in({"cleanup-session", "S1"}, root());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err == report("mine") + report("reused") ||
              run.err == report("reused") + report("mine"))
      << run.err;

  EXPECT_EQ(mine.wait(), 0);  // asked to end, and ended cleanly
  EXPECT_FALSE(is_ready("mine"));
  EXPECT_EQ(common::kivery::read_info("mine")->pid.as_text(), "BUSY");
  EXPECT_EQ(common::registry::lookup_address("mine", kdir), std::nullopt);

  EXPECT_FALSE(is_ready("reused"));
  EXPECT_TRUE(common::process::is_alive(pid(stranger)));

  EXPECT_TRUE(poll_is_up("me-psyche", pid(psyche)));
  EXPECT_TRUE(poll_is_up("theirs", pid(theirs)));
  EXPECT_TRUE(common::process::is_alive(pid(psyche)));
  EXPECT_TRUE(common::process::is_alive(pid(theirs)));
}

}  // namespace
