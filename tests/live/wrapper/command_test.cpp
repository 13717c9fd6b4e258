// The `_psyche-wrapper` command's body: its refusals, its pid file and its
// exit status, and the production collaborators driving the real inner poll.
#include "live/wrapper/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "live/start.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/production.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class CommandTest : public testing_support::TempHomeTest {
 protected:
  CommandTest() {
    for (const char* name : {"NUQ_WRAPPER_HANDOFF", "KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD",
                             "KIV_TEST_HANDOFF_EXE"}) {
      env_.unset(name);
    }
  }

  // The Self lives as long as the test, so the wrapper's orphan check
  // leaves it alone.
  static void live_self() {
    auto info = common::types::InfoJson::create("t", "live", common::process::current_pid(), "",
                                                common::types::PerchState::Live, std::nullopt,
                                                std::nullopt);
    ASSERT_TRUE(common::kivery::write_info("t", info).ok());
    ASSERT_TRUE(common::kivery::write_ready_file("t").ok());
  }
};

// Production collaborators whose inner poll is scripted: it looks at the
// pid file while the wrapper runs, then ends the loop by stopping the
// psyche's perch; one that does not start the first time starts the next.
class ScriptedPoll : public ProductionCollaborators {
 public:
  explicit ScriptedPoll(bool starts) : starts_(starts) {}
  std::optional<PollOutput> run_inner_poll(WrapperState& state, bool) override {
    pid_file_while_running = read_file(live::start::psyche_wrapper_pid_file(state.self_id));
    ++polls;
    if (!std::exchange(starts_, true)) return std::nullopt;
    fs::remove(common::kivery::ready_file(state.psyche_id));
    return PollOutput{0, ""};
  }
  std::string pid_file_while_running;
  int polls = 0;

 private:
  bool starts_;
};

TEST_F(CommandTest, RefusesBadArgumentsWithOneLineBeforeCreatingAnything) {
  struct Case {
    PsycheWrapperArgs args;
    std::string line;
  };
  const std::string long_id(58, 'x');
  const Case cases[] = {
      {{"a/b", 1200, 1, "n"},
       "kiv: _psyche-wrapper: invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}\n"},
      {{long_id, 1200, 1, "n"},
       "kiv: _psyche-wrapper: SELF_ID '" + long_id +
           "' is too long: at most 57 characters, so "
           "that '" +
           long_id + "-psyche' stays a valid agent id\n"},
      {{"t", 0, 1, "n"}, "kiv: _psyche-wrapper: PERIOD must be at least 1 second\n"},
  };
  for (const auto& c : cases) {
    ScriptedPoll poll(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_psyche_wrapper(c.args, poll), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_FALSE(fs::exists(home())) << "nothing may be created for refused arguments";
  }
}

// An inner poll that could not be started is tried again, not an end of
// the wrapper; every end of the loop cleans up and exits 0.
TEST_F(CommandTest, APollThatCannotStartIsTriedAgainAndThePidFileIsCleanedUp) {
  const std::string pid = std::to_string(common::process::current_pid());
  const fs::path ready = common::kivery::ready_file("t-psyche");
  live_self();
  for (const bool starts : {true, false}) {
    write_file(ready, "");
    ScriptedPoll poll(starts);
    EXPECT_EQ(run_psyche_wrapper({"t", 1200, 1, "t-psyche-1-00-00"}, poll), 0);
    EXPECT_EQ(poll.polls, starts ? 1 : 2);
    EXPECT_EQ(poll.pid_file_while_running, pid);
    EXPECT_FALSE(fs::exists(live::start::psyche_wrapper_pid_file("t")));
    EXPECT_FALSE(fs::exists(ready));
  }
}

// The loop with the production collaborators, the real kiv as the inner
// poll and the stand-in claude: a waiting message and pulses reach the
// psyche's turns, and the loop ends once the psyche's perch is stopped.
TEST_F(CommandTest, ProductionLoopDrivesTheRealInnerPoll) {
  live_self();
  WrapperState state = new_state("t", 1, 1, "t-psyche-1-00-00");
  state.exe = testing_support::kiv_exe();
  const fs::path ready = common::kivery::ready_file("t-psyche");
  write_file(ready, "");
  ASSERT_TRUE(
      common::spool::spool_message("t-psyche", "alice", "hello", common::kivery::kivery_dir())
          .ok());
  testing_support::FakeClaude claude(root());  // answers every turn with nothing
  ProductionCollaborators production;
  std::atomic<bool> done{false};
  LoopEnd end{};
  std::thread wrapper([&] {
    end = run(state, production);
    done = true;
  });
  // Once the first pulse has come, stop the perch until the loop sees it
  // (a starting poll writes the ready file anew, so it may take a round).
  const bool pulsed = testing_support::eventually([&] {
    return read_file(state.log_path).find("[RECOVERY] pulse got no reply") != std::string::npos;
  });
  const auto deadline = std::chrono::steady_clock::now() + testing_support::WAIT_LIMIT;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    fs::remove(ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  wrapper.join();
  ASSERT_TRUE(pulsed);
  EXPECT_TRUE(end == LoopEnd::ReadyGoneBeforePoll || end == LoopEnd::ReadyGoneAfterEmptyPoll ||
              end == LoopEnd::ReadyGoneAfterTurn)
      << static_cast<int>(end);

  const std::string log = read_file(state.log_path);
  const std::string delivery = "<EVENT type=\"msg\" from=\"alice\">hello</EVENT>\n";
  const std::string in_order[] = {
      "] wrapper started gen=1 session=t-psyche-1-00-00 handoff_hydrated=false\n",
      "] [PSYCHE] init_session: fresh session ",
      "] [STDIN] ",
      " bytes to init:\n",
      "] poll iteration 1 starting\n",
      "] ready file exists: true\n",
      "] poll exited code=0 stderr=\n",
      "] poll returned " + std::to_string(delivery.size()) + " bytes\n",
      ">>>  <EVENT type=\"msg\" from=\"alice\">hello</EVENT>\n",
      "] [PSYCHE] resume (exit=0): (no output)\n",
      "] poll iteration 2 starting\n",
      ">>>  PULSE_TRIGGER (",
      "] [PSYCHE] resume (exit=0): (no output)\n",
      "] [RECOVERY] pulse got no reply; tier 1: one retry with claude\n",
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_GE(claude.call_count(), 4);  // the fresh session, the message, the pulse, its retry
}

}  // namespace
