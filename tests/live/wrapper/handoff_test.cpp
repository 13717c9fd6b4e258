/*
 * Checks how a running wrapper is replaced by a newly started one: the arguments and environment
 * the successor gets, the wait after a failed attempt, and the hand-over itself. The fixture swaps
 * the process start for a forked child, and a callback in the test process plays the successor's
 * file work before the start returns. hand_over writes the state file, starts the successor, then
 * watches for a sign that it took over. The tests read the outcome from the result, the pid file,
 * the state file and the log, which the old and new wrapper share.
 */
#include "live/wrapper/handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/platform/file_identity.h"
#include "common/platform/process.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "live/start.h"
#include "live/wrapper/lifecycle.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using namespace std::chrono_literals;
using common::file_identity::FileIdentity;
using common::spawn::EnvList;
using testing_support::ForkedChild;
using testing_support::read_file;
using testing_support::write_file;

namespace {

TEST(WrapperHandoff, SuccessorArgumentsAndEnvironment) {
  WrapperState state;
  state.self_id = "alpha";
  state.period = 1200;
  state.gen = 3;
  state.session_name = "alpha-psyche-3-07-15";
  EXPECT_EQ(build_successor_args(state),
            (std::vector<std::string>{"_psyche-wrapper", "alpha", "1200", "3",
                                      "alpha-psyche-3-07-15"}));

  EXPECT_EQ(build_successor_env({{"A", "1"}, {"B", "2"}}),
            (EnvList{{"A", "1"}, {"B", "2"}, {"NUQ_WRAPPER_HANDOFF", "1"}}));
  // A successor's own successor: the marker once, fresh, at the end; a name
  // that differs only in case is another variable here.
  EXPECT_EQ(build_successor_env({{"NUQ_WRAPPER_HANDOFF", "1"},
                                 {"A", "x=y"},
                                 {"nuq_wrapper_handoff", "0"},
                                 {"NUQ_WRAPPER_HANDOFF", "0"}}),
            (EnvList{{"A", "x=y"}, {"nuq_wrapper_handoff", "0"}, {"NUQ_WRAPPER_HANDOFF", "1"}}));
}

// The first failure costs 600s, and a repeat for the same build doubles it until the cap of
// 21600s, which is six hours.
TEST(WrapperHandoff, BackoffDoublesPerBuildUpToSixHours) {
  HandoffBackoff backoff;
  const FileIdentity build{1, 42, 1000, 5, 0};
  FileIdentity rebuilt = build;
  rebuilt.mtime_ns = 6;  // the same file written again is another build
  const auto t0 = MonotonicClock::time_point{} + 1000h;

  EXPECT_FALSE(backoff.skips(build, t0));
  EXPECT_EQ(backoff.record_failure(build, t0), 600s);
  EXPECT_TRUE(backoff.skips(build, t0 + 599s));
  EXPECT_FALSE(backoff.skips(build, t0 + 600s));
  // The wait belongs to one build: one second into it, a file with another identity may be tried
  // at once.
  EXPECT_FALSE(backoff.skips(rebuilt, t0 + 1s));

  // Continues from the 600s already recorded: 1200 up to 19200 are plain doublings, the next would
  // be 38400 and is cut to 21600, and the last entry shows that it stays there.
  const std::vector<std::chrono::seconds> lengths = {1200s, 2400s, 4800s, 9600s, 19200s, 21600s,
                                                     21600s};
  // Each further failure is recorded at the moment the previous wait ends, so the count must
  // survive an expired wait and not start over at 600s.
  auto now = t0 + 600s;
  for (const auto expected : lengths) {
    EXPECT_EQ(backoff.record_failure(build, now), expected);
    EXPECT_TRUE(backoff.skips(build, now + expected - 1s));
    now += expected;
  }
}

// Holds an old wrapper's state, a target build on disk and a HandoffWorld whose start, environment
// and time limit each test can replace. The test process itself is the old wrapper, so its own pid
// is the one a failed hand-over puts back.
class HandOverTest : public testing_support::TempHomeTest {
 protected:
  HandOverTest() {
    // Must come before new_state, which would look for a handed-over state file if the marker were
    // inherited as "1".
    env_.unset("NUQ_WRAPPER_HANDOFF");
    state_ = new_state("t", 1200, 3, "t-psyche-3-00-00");
    state_.session_uuid = "0a1b2c3d-1111-4222-8333-444455556666";
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(common::kivery::write_ready_file("t-psyche").ok());
    write_file(target_, "#!/bin/true\n");
    world_ = HandoffWorld::standard();
    world_.verify_window = 2s;
    // The marker is already present, as in a wrapper that was itself a successor, so the started
    // environment must still carry it just once.
    world_.environment = [] { return EnvList{{"PATH", "/bin"}, {"NUQ_WRAPPER_HANDOFF", "1"}}; };
  }

  fs::path pid_file() const { return live::start::psyche_wrapper_pid_file("t"); }
  fs::path state_file() const {
    return common::wrapper_state::wrapper_state_path("t-psyche");
  }
  std::string log_text() const { return read_file(state_.log_path); }

  // A start that runs `successor` (in a forked child that the test keeps)
  // and, before answering its pid, does `then` as the successor would.
  void start_with(std::function<int()> successor, std::function<void(pid_t)> then = {}) {
    world_.start = [this, successor, then](const fs::path& exe,
                                           const std::vector<std::string>& args,
                                           const EnvList& env) -> common::Result<std::uint32_t> {
      started_exe_ = exe;
      started_args_ = args;
      started_env_ = env;
      child_ = std::make_unique<ForkedChild>(successor);
      if (then) then(child_->pid());
      return static_cast<std::uint32_t>(child_->pid());
    };
  }

  // Sleeps far longer than either verify window used here (2s and 300ms), so the child is still
  // alive when hand_over decides.
  static int linger() {
    std::this_thread::sleep_for(30s);
    return 0;
  }

  WrapperState state_;
  HandoffWorld world_;
  HandoffBackoff backoff_;
  // Built from root() before the constructor body runs, which then writes the file there.
  fs::path target_ = root() / "plugins" / "1.10.21" / "kiv";
  std::unique_ptr<ForkedChild> child_;
  fs::path started_exe_;
  std::vector<std::string> started_args_;
  EnvList started_env_;
};

TEST_F(HandOverTest, ASuccessorThatTookOverIsLeftTheField) {
  // The pid file first names the test process; finding the child's pid in it later proves that
  // hand_over rewrote it.
  ASSERT_TRUE(write_pid_file(state_).ok());
  // As its construction does: consume the state file and write it again.
  start_with(&HandOverTest::linger, [&](pid_t) {
    // Finding a file here also shows that hand_over writes the state before it starts the
    // successor, as the fixture has not created one.
    const auto handed = common::wrapper_state::load_and_delete(state_file());
    ASSERT_TRUE(handed.has_value());
    ASSERT_TRUE(common::wrapper_state::write_atomic(state_file(), *handed).ok());
  });
  EXPECT_EQ(hand_over(state_, target_, backoff_, world_), HandoffResult::HandedOver);
  EXPECT_EQ(started_exe_, target_);
  EXPECT_EQ(started_args_, (std::vector<std::string>{"_psyche-wrapper", "t", "1200", "3",
                                                     "t-psyche-3-00-00"}));
  EXPECT_EQ(started_env_, (EnvList{{"PATH", "/bin"}, {"NUQ_WRAPPER_HANDOFF", "1"}}));
  EXPECT_EQ(read_file(pid_file()), std::to_string(child_->pid()));
  const auto handed = common::wrapper_state::read_wrapper_state("t-psyche");
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->session_uuid, state_.session_uuid);
  EXPECT_EQ(handed->gen, 3u);
  // The launch instant goes through whole epoch seconds and is converted at two different moments,
  // hence the tolerance of two seconds.
  EXPECT_NEAR(static_cast<double>(handed->last_fresh_launch_epoch),
              static_cast<double>(instant_to_epoch(state_.last_fresh_launch)), 2.0);
  EXPECT_NE(log_text().find("HANDOFF wrapper: new pid=" + std::to_string(child_->pid()) +
                            ", exiting"),
            std::string::npos);
  // The psyche's ready file must survive, since the successor goes on serving the same perch.
  EXPECT_TRUE(fs::exists(common::kivery::ready_file("t-psyche")));
}

// The second sign of a take-over: the state file stays untouched, and the successor's own pid in
// the pid file is enough.
TEST_F(HandOverTest, ASuccessorNamingItselfInThePidFileTookOver) {
  start_with(&HandOverTest::linger, [&](pid_t pid) {
    ASSERT_TRUE(common::kivery::atomic_write_string(pid_file(), std::to_string(pid)).ok());
  });
  EXPECT_EQ(hand_over(state_, target_, backoff_, world_), HandoffResult::HandedOver);
}

TEST_F(HandOverTest, AFailedStartKeepsThisWrapperAndItsPidFile) {
  // A pid that is neither wrapper's, so any write to the pid file would show. With a failed start
  // there must be none, although the state file is already written by then.
  ASSERT_TRUE(common::kivery::atomic_write_string(pid_file(), "999").ok());
  world_.start = [](const fs::path&, const std::vector<std::string>&,
                    const EnvList&) -> common::Result<std::uint32_t> {
    return common::Error{"No such file or directory"};
  };
  EXPECT_EQ(hand_over(state_, target_, backoff_, world_), HandoffResult::SpawnFailed);
  EXPECT_EQ(read_file(pid_file()), "999");
  EXPECT_TRUE(fs::exists(state_file()));
  EXPECT_NE(log_text().find("HANDOFF wrapper: spawn_detached returned err"), std::string::npos);
}

TEST_F(HandOverTest, ABrokenSuccessorIsEndedAndItsBuildSkipped) {
  struct Case {
    std::string name;
    std::function<int()> successor;
  };
  const std::vector<Case> cases = {
      {"dies at once", [] { return 1; }},
      {"stays silent", &HandOverTest::linger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backoff for each case, since both use the same target: with a shared one the second
    // failure would wait 1200s and the check at 601s would fail.
    HandoffBackoff backoff;
    world_.verify_window = 300ms;
    ASSERT_TRUE(common::kivery::atomic_write_string(pid_file(), "999").ok());
    start_with(c.successor);
    EXPECT_EQ(hand_over(state_, target_, backoff, world_), HandoffResult::NotTakenOver);
    // The child's own exit code 1 comes back when it died by itself; -1 stands for the one that
    // was still sleeping and had to be ended.
    EXPECT_EQ(child_->wait(), c.name == "dies at once" ? 1 : -1);  // ended by us when silent
    // Everything names this wrapper again.
    EXPECT_EQ(read_file(pid_file()), std::to_string(common::process::current_pid()));
    const auto handed = common::wrapper_state::read_wrapper_state("t-psyche");
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->session_uuid, state_.session_uuid);
    EXPECT_NE(log_text().find("HANDOFF wrapper: successor did not take over, continuing as self"),
              std::string::npos);
    const auto build = common::file_identity::identity_of(target_);
    ASSERT_TRUE(build.has_value());
    EXPECT_TRUE(backoff.skips(*build, MonotonicClock::now()));
    // The failure was recorded no later than this now(), so 601s on is past the first wait of
    // 600s.
    EXPECT_FALSE(backoff.skips(*build, MonotonicClock::now() + 601s));
  }
}

}  // namespace
