// Every kill point of the roads that hand a live agent's psyche its inputs:
// a message sent to the psyche's perch, a commune, a signoff. The psyche's
// wrapper runs traced from its start, with every process it starts (its
// inner polls, its turns); each of the wrapper's and inner polls' state-
// changing calls in turn is where one of them is killed (SIGKILL), while
// the test hands the input over as a user would. Then the agent is started
// again, as a user does after a crash, and the promise is checked: an input
// whose sender was told it was delivered reaches a turn of the psyche; after
// the one kill, at most twice.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/kivery.h"
#include "common/messaging/registry.h"
#include "common/platform/process.h"
#include "live/start.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/kill_points.h"
#include "support/real_wrapper.h"

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::KillPointRoad;
using testing_support::run_kiv;
using testing_support::SELF_SESSION;
using testing_support::TraceRequest;
using testing_support::TraceResult;

namespace {

// The arguments a process was started with.
std::vector<std::string> cmdline_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

class PsycheKillPointTest : public testing_support::RealWrapperTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing_support::traced(why)) GTEST_SKIP() << "ptrace refused here (" << why << ")";
  }

  // Each run in a home of its own: the test process keeps what it learnt
  // of a home it opened.
  void fresh_home() {
    const fs::path fresh = root() / ("home-" + std::to_string(++runs_));
    env_.set("NUQ_HOME", fresh.string());
  }

  // `live start x` as the Self's session runs it, once its first turn is
  // over; the wrapper's pid.
  std::uint32_t start_agent() {
    const int before = fake_.call_count();
    const auto run = run_kiv({"live", "start", "x", "--period", "3600"}, std::nullopt,
                             {{"KIV_SESSION_ID", SELF_SESSION}});
    EXPECT_EQ(run.exit.code, 0) << run.err;
    const auto pid = live::wrapper_finder::read_pid_file("x");
    EXPECT_TRUE(pid.has_value());
    if (!pid) return 0;
    adopt_wrapper(*pid);
    EXPECT_TRUE(call_done(before + 1)) << "the first turn did not end";
    return *pid;
  }

  // The inner poll serving the psyche's perch now, if any.
  static std::optional<std::uint32_t> inner_poll() {
    const auto pid = common::registry::lookup_pid("x-psyche", common::kivery::kivery_dir());
    if (pid && common::process::is_alive(*pid)) return pid;
    return std::nullopt;
  }

  static void kill_and_wait(std::uint32_t pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !common::process::is_alive(pid); }));
  }

  // The turns since `from` (1-based numbers above it) that carried `token`.
  int turns_with(int from, const std::string& token) const {
    int n = 0;
    for (int i = from + 1; i <= fake_.call_count(); ++i) {
      if (fake_.call(i).stdin_text.value_or("").find(token) != std::string::npos) ++n;
    }
    return n;
  }

  bool a_turn_with_done(int from, const std::string& token) const {
    for (int i = from + 1; i <= fake_.call_count(); ++i) {
      const auto call = fake_.call(i);
      if (call.done && call.stdin_text.value_or("").find(token) != std::string::npos) return true;
    }
    return false;
  }

  // One road: the psyche's wrapper traced from a cold start, `hand_over`
  // giving it the input (answering whether its sender was told it was
  // delivered), `token` what the input's turn carries.
  void enumerate(const std::string& name, const std::string& token,
                 const std::function<bool()>& hand_over) {
    int base = 0;
    std::optional<bool> delivered;
    KillPointRoad road;
    road.name = name;
    road.counts = testing_support::runs_program(testing_support::kiv_exe().string());
    road.start = [&] {
      fresh_home();
      delivered.reset();
      const std::uint32_t first = start_agent();
      // The wrapper to trace is this one's successor after a crash: the
      // same command, started cold.
      TraceRequest request;
      request.argv = cmdline_of(first);
      request.argv[0] = testing_support::kiv_exe().string();
      kill_and_wait(first);
      if (const auto poll = inner_poll()) kill_and_wait(*poll);
      base = fake_.call_count();
      return request;
    };
    road.during = [&](pid_t pid, const std::function<bool()>& ended) {
      const auto wrapper = static_cast<std::uint32_t>(pid);
      adopt_wrapper(wrapper);
      EXPECT_TRUE(common::kivery::atomic_write_string(live::start::psyche_wrapper_pid_file("x"),
                                                      std::to_string(pid))
                      .ok());
      // Its first turn, then its inner poll (or the end a kill made).
      const bool polling = eventually([&] {
        return ended() || !common::process::is_alive(wrapper) || inner_poll().has_value();
      });
      EXPECT_TRUE(polling) << "the traced wrapper neither polled nor ended";
      delivered = hand_over();
      eventually([&] {
        return ended() || !common::process::is_alive(wrapper) || a_turn_with_done(base, token);
      });
      // The user stops the agent; a kill may have left parts of the tree.
      (void)run_kiv({"live", "stop", "x"});
      if (const auto poll = inner_poll()) kill_and_wait(*poll);
    };
    road.finish = [&](long, const TraceResult& run) {
      ASSERT_TRUE(delivered.has_value());
      if (!ended_well(run)) {
        // The user starts the agent again after the crash.
        start_agent();
        eventually([&] { return a_turn_with_done(base, token); });
        (void)run_kiv({"live", "stop", "x"});
      }
      const int n = turns_with(base, token);
      if (*delivered) {
        EXPECT_GE(n, 1) << token << " was delivered to the psyche and reached no turn";
      }
      EXPECT_LE(n, run.killed ? 2 : 1) << token << " reached " << n << " turns";
    };
    testing_support::enumerate_kill_points(road);
  }

  static bool ended_well(const TraceResult& run) { return !run.killed; }

  int runs_ = 0;
};

TEST_F(PsycheKillPointTest, AMessageSentToThePsyche) {
  enumerate("kiv send x-psyche (the psyche's wrapper and inner poll killed)", "are-you-there",
            [] {
              const auto sent = run_kiv({"send", "x-psyche", "alice"}, std::string("are-you-there"));
              return sent.exit.code == 0;
            });
}

TEST_F(PsycheKillPointTest, ACommune) {
  enumerate("kiv live commune (the psyche's wrapper and inner poll killed)", "split-the-parser",
            [] {
              const auto sent = run_kiv({"live", "commune", "x"}, std::string("split-the-parser"),
                                        {{"KIV_SESSION_ID", SELF_SESSION}});
              return sent.exit.code == 0;
            });
}

// The signoff: its final commune reaches the psyche's final turn, or, after
// a kill, the first turn of the agent's next start.
TEST_F(PsycheKillPointTest, ASignoff) {
  enumerate("kiv live signoff (the psyche's wrapper and inner poll killed)", "last-words-here",
            [] {
              const auto sent = run_kiv({"live", "signoff", "x", "-m", "last-words-here"},
                                        std::nullopt, {{"KIV_SESSION_ID", SELF_SESSION}});
              return sent.exit.code == 0;
            });
}

}  // namespace
