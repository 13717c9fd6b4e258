#include "kiv/stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/registry.h"
#include "common/platform/process.h"
#include "support/kiv_child.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::types::PerchState;
using testing_support::eventually;
using testing_support::is_ready;
using testing_support::kiv_exe;
using testing_support::KivChild;
using testing_support::make_perch;
using testing_support::run_kiv_in;

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class StopTest : public testing_support::TempHomeTest {
 protected:
  Outcome stop(std::optional<std::string> id, bool all) {
    cli::Commands::Stop args;
    args.id = std::move(id);
    args.all = all;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.status = kiv::stop::run_stop(args);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
  }
};

TEST_F(StopTest, RefusesWhatItCannotStop) {
  make_perch({.id = "alpha"});
  const struct {
    std::optional<std::string> id;
    bool all;
    int status;
    std::string err;
  } cases[] = {
      {std::nullopt, false, 2,
       "kiv: stop: name the perch to stop, or pass --all to stop every perch\n"},
      {"../alpha", false, 1,
       "kiv: stop: invalid agent_id '../alpha': must match [A-Za-z0-9_-]{1,64}\n"},
      {"nosuch", false, 1, "kiv: stop: no perch 'nosuch'\n"},
      {"nosuch", true, 1, "kiv: stop: no perch 'nosuch'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    Outcome o = stop(c.id, c.all);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(is_ready("alpha"));
}

TEST_F(StopTest, StopsOnePerchSoftly) {
  make_perch({.id = "alpha"});
  make_perch({.id = "beta"});
  testing_support::write_file(common::kivery::perch_dir("alpha") / "inbox" / "a.msg", "x");

  Outcome o = stop("alpha", false);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Stopped perch 'alpha'.\n");
  EXPECT_FALSE(is_ready("alpha"));
  EXPECT_TRUE(fs::exists(common::kivery::info_file("alpha")));
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("alpha") / "inbox" / "a.msg"));
  EXPECT_TRUE(is_ready("beta"));

  // Stopping a perch that is down already does no harm.
  EXPECT_EQ(stop("alpha", false).status, 0);
}

TEST_F(StopTest, AllSparesPsychesUnlessNamedAndLeavesOtherProgramsRunning) {
  KivChild stranger("/bin/sleep", {"60"}, root());
  const auto stranger_pid = static_cast<std::uint32_t>(stranger.pid());
  make_perch({.id = "alpha"});
  make_perch({.id = "down", .ready = false});
  make_perch({.id = "me-psyche", .state = PerchState::Psyche});
  make_perch({.id = "reused", .pid = stranger_pid});
  make_perch({.id = "wrk-w1", .state = PerchState::Working});

  Outcome o = stop(std::nullopt, true);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Stopped perch 'alpha'.\nStopped perch 'reused'; left process " +
                       std::to_string(stranger_pid) +
                       " running: it is not a kiv process.\nStopped perch 'wrk-w1'.\n");
  EXPECT_FALSE(is_ready("alpha"));
  EXPECT_FALSE(is_ready("reused"));
  EXPECT_TRUE(fs::exists(common::kivery::info_file("wrk-w1")));
  EXPECT_TRUE(is_ready("me-psyche"));
  EXPECT_TRUE(common::process::is_alive(stranger_pid));

  o = stop("me-psyche", true);
  EXPECT_EQ(o.out, "Stopped perch 'me-psyche'.\n");
  EXPECT_FALSE(is_ready("me-psyche"));

  o = stop(std::nullopt, true);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "No perches to stop.\n");
}

// A real poll: asked to end, it spools what it still holds, deletes its
// registry row and leaves its record "BUSY"; stop then takes the perch down.
TEST_F(StopTest, CommandEndsARunningPoll) {
  const fs::path kdir = common::kivery::kivery_dir();
  KivChild poll(kiv_exe(), {"poll", "alpha"}, root());
  const auto pid = static_cast<std::uint32_t>(poll.pid());
  ASSERT_TRUE(eventually([&] { return testing_support::poll_is_up("alpha", pid); }));

  auto run = run_kiv_in({"stop", "alpha"}, root());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Stopped perch 'alpha' (ended process " + std::to_string(pid) + ").\n");
  EXPECT_EQ(run.err, "");

  EXPECT_EQ(poll.wait(), 0);
  EXPECT_EQ(common::registry::lookup_address("alpha", kdir), std::nullopt);
  EXPECT_EQ(common::kivery::read_info("alpha")->pid.as_text(), "BUSY");
  EXPECT_FALSE(is_ready("alpha"));
  EXPECT_TRUE(fs::exists(common::kivery::info_file("alpha")));
}

// A stale record of one perch that names the poll of another: stop takes
// the named perch down and leaves the other perch's poll running.
TEST_F(StopTest, LeavesAPollOfAnotherPerchRunning) {
  KivChild poll(kiv_exe(), {"poll", "realone"}, root());
  const auto pid = static_cast<std::uint32_t>(poll.pid());
  ASSERT_TRUE(eventually([&] { return testing_support::poll_is_up("realone", pid); }));
  make_perch({.id = "victim", .pid = pid});

  auto run = run_kiv_in({"stop", "victim"}, root());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Stopped perch 'victim'; left process " + std::to_string(pid) +
                         " running: it does not serve this perch.\n");
  EXPECT_FALSE(is_ready("victim"));
  EXPECT_TRUE(common::process::is_alive(pid));
  EXPECT_TRUE(testing_support::poll_is_up("realone", pid));

  run = run_kiv_in({"stop", "realone"}, root());
  EXPECT_EQ(run.out, "Stopped perch 'realone' (ended process " + std::to_string(pid) + ").\n");
  EXPECT_EQ(poll.wait(), 0);
}

// A stopped poll is asked to end and let run, so it still ends cleanly.
TEST_F(StopTest, EndsAStoppedPollCleanly) {
  KivChild poll(kiv_exe(), {"poll", "alpha"}, root());
  const auto pid = static_cast<std::uint32_t>(poll.pid());
  ASSERT_TRUE(eventually([&] { return testing_support::poll_is_up("alpha", pid); }));
  ASSERT_EQ(::kill(poll.pid(), SIGSTOP), 0);
  auto run = run_kiv_in({"stop", "alpha"}, root());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(poll.wait(), 0);  // its own clean end, not SIGKILL
  EXPECT_EQ(common::kivery::read_info("alpha")->pid.as_text(), "BUSY");
}

}  // namespace
