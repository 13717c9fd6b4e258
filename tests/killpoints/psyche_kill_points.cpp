// Every kill point of the roads that hand a live agent's psyche its inputs:
// a message sent to the psyche's perch, a commune, a signoff. The psyche's
// wrapper runs traced from its start, with every process it starts (its
// inner polls, its turns); each of the wrapper's and inner polls' state-
// changing calls in turn is where one of them is killed (SIGKILL), while
// the test hands the input over as a user would. Then the agent is started
// again, as a user does after a crash, and the promise is checked: an input
// whose sender was told it was delivered reaches a turn of the psyche; after
// the one kill a second time only where that kill may have come after a run
// on it had begun (the stand-in's records at the kill say), or fell in the
// middle of its move into the wrapper's record (saved in the inner poll's
// file, its other copy perhaps not yet let go).
//
// A road whose wrapper starts cold finds the home an earlier wrapper left
// when it was killed (its store made, its first turn run): that home does
// not depend on the point, so it is built once and each run gets a copy
// (support/home_template.h says when a copy stands for a fresh build). The
// start after a crash counts for the further start that would replay what
// is left: it waits until the psyche is quiet, with nothing left that a
// start would hand it (a row of its spool in any state, claimed ones
// included; its input files; the drop), and the stop after it must leave
// nothing either.
//
// The file drop's road (the Self writes .claude/x-commune.md, its poll
// announces it to the psyche's perch, the wrapper claims the file and runs
// the turn) is run with each of its processes killed in turn: the Self's
// poll, and the wrapper with its inner polls. And the senders themselves
// (`kiv send`, `live commune`, `live signoff`) are killed at each of their
// points, while the psyche listens and while it is down.
//
// Each road runs again in the failing-write mode (its instance
// "FailingWrite"): at each point the call fails instead of a kill, once or
// from then on, until the road clears it once the wrapper shows it holds.
// Nothing was killed: an input reaches one turn, and no turn runs twice for
// it; the wrapper does not end for a failing disk, and one that holds an
// input it cannot record says so (its log, `kiv live list`); a sender
// that said it did not deliver left nothing for a turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/core/env.h"
#include "common/home/kivery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/tracked/git.h"
#include "common/wrapper_shared/psyche_hold.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "common/wrapper_shared/wrapper_log.h"
#include "kiv/send.h"
#include "live/signoff.h"
#include "live/start.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/home_template.h"
#include "support/kill_points.h"
#include "support/perch_fixture.h"
#include "support/real_wrapper.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::eventually;
using testing_support::KillPointRoad;
using testing_support::PointMode;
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

class PsycheRoads : public testing_support::RealWrapperTest {
 protected:
  // Calls whose number follows timing: the wrapper's log lines, a perch's
  // record rewritten as its poll comes up and goes, the address cache, the
  // stand-in's pipe.
  inline static const std::vector<std::string> ALIKE = {
      R"(.*:<home>/logs/.*)", R"(.*/info\.json.*)", R"(.*/\.address-cache/.*)", R"(.*:pipe#[0-9]+)",
      R"(.*:socket#[0-9]+)"};

  void SetUp() override { REQUIRE_TRACING(); }

  // Each run in a home of its own: the test process keeps what it learnt
  // of a home it opened. The project (the test's current directory) loses
  // the drops and the agent-id list of the run before.
  fs::path fresh_home() {
    const fs::path fresh = root() / ("home-" + std::to_string(++runs_));
    env_.set("NUQ_HOME", fresh.string());
    log_so_far_.clear();
    self_poll_.reset();
    std::error_code ec;
    fs::remove_all(project() / ".claude", ec);
    return fresh;
  }

  // The project the Self works in, where `live start` ran.
  static fs::path project() { return fs::current_path(); }
  static fs::path drop_file() { return project() / ".claude" / "x-commune.md"; }

  // What the drop's turn carries.
  static constexpr const char* DROP_TOKEN = "notes-on-the-parser-split";

  // The Self writes a commune for its psyche into its drop file.
  static void write_drop() {
    testing_support::write_file(drop_file(),
                                std::string("A longer commune than a command line holds.\n\n"
                                            "The point: ") +
                                    DROP_TOKEN + "\nand a closing line.\n");
  }

  // What is left of the drop: its file, or a claim of it a consumer holds
  // or abandoned (which a later poll or start would hand out once more).
  static std::vector<std::string> drop_remnants() {
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::directory_iterator it(project() / ".claude", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find("x-commune.md") != std::string::npos) left.push_back(name);
    }
    return left;
  }

  // The Self's own poll as the Self runs it (under Claude Code's Monitor
  // tool, in its project): the poll that announces its drops.
  static ChildSpec self_poll_spec() {
    ChildSpec spec;
    spec.program = testing_support::kiv_exe();
    spec.args = {"poll", "x", "listen", "--live"};
    spec.set_env = {{"KIV_SESSION_ID", SELF_SESSION}};
    spec.cwd = project();
    spec.discard_stdout = true;
    return spec;
  }

  void start_self_poll() { self_poll_ = std::make_unique<ChildProcess>(self_poll_spec()); }

  // Ends the Self's poll as the end of its Monitor stream does (a `live
  // stop` may have ended it already).
  void stop_self_poll() {
    if (!self_poll_) return;
    self_poll_->send_signal(SIGTERM);
    EXPECT_TRUE(self_poll_->finish().has_value()) << "the Self's poll did not end";
    self_poll_.reset();
  }

  // Whether a turn since `base` carried the drop's text and the drop file
  // is gone, with no claim of it left.
  bool drop_consumed(int base) const {
    return a_turn_with_done(base, DROP_TOKEN) && drop_remnants().empty();
  }

  // The drop's promise once its road is over: its text reached a turn,
  // a second only after a kill that a run on it came before, and nothing
  // of it is left to be handed out again.
  void expect_drop_taken(int base, const TraceResult& run) {
    eventually([] { return drop_remnants().empty(); });
    const int n = turns_with(base, DROP_TOKEN);
    EXPECT_GE(n, 1) << "the drop reached no turn";
    EXPECT_LE(n, most_turns(base, DROP_TOKEN, run))
        << "the drop reached " << n << " turns" << runs_with(base, DROP_TOKEN)
        << ran_before_fault_said(run);
    EXPECT_TRUE(drop_remnants().empty())
        << "left in .claude: " << testing::PrintToString(drop_remnants());
  }

  // `live start x` as the Self's session runs it, once its first turn is
  // over; the wrapper's pid.
  std::uint32_t start_agent() {
    const int before = fake_.call_count();
    // A start moves the last log aside, over the one it moved before.
    log_so_far_ += current_wrapper_log();
    const auto run = run_kiv({"live", "start", "x", "--period", "3600"}, std::nullopt,
                             {{"KIV_SESSION_ID", SELF_SESSION}});
    EXPECT_EQ(run.exit.code, 0) << run.err << "the wrapper's log:\n" << current_wrapper_log();
    const auto pid = live::wrapper_finder::read_pid_file("x");
    EXPECT_TRUE(pid.has_value());
    if (!pid) return 0;
    adopt_wrapper(*pid);
    EXPECT_TRUE(call_done(before + 1)) << "the first turn did not end";
    return *pid;
  }

  // The wrapper log of agent x since its last start, empty when there is
  // none.
  static std::string current_wrapper_log() {
    const fs::path path = common::wrapper_log::wrapper_log_path("x");
    std::error_code ec;
    return fs::exists(path, ec) ? testing_support::read_file(path) : std::string();
  }

  // What every wrapper of the run's home logged.
  std::string wrapper_log_text() const { return log_so_far_ + current_wrapper_log(); }

  // The inner poll serving the psyche's perch now, if any.
  static std::optional<std::uint32_t> inner_poll() {
    const auto pid = common::registry::lookup_pid("x-psyche", common::kivery::kivery_dir());
    if (!pid || !common::process::is_alive(*pid)) return std::nullopt;
    // The row of a killed poll stays, and the id it names may have passed
    // on (to a process of another test even), which the road must not stop.
    const auto args = common::process::command_line_of(*pid);
    if (args.size() < 3 || args[1] != "poll" || args[2] != "x-psyche") return std::nullopt;
    if (!testing_support::environment_holds(
            *pid, "NUQ_HOME=" + common::env::get("NUQ_HOME").value_or(""))) {
      return std::nullopt;
    }
    return pid;
  }

  static void kill_and_wait(std::uint32_t pid) {
    // Pid 0 would signal the test's own process group.
    if (pid == 0) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !common::process::is_alive(pid); }));
  }

  // Kills what is left of the process group `leader` led, and waits
  // until none of it runs.
  static void kill_group_and_wait(std::uint32_t leader) {
    if (leader == 0) return;
    ::kill(-static_cast<pid_t>(leader), SIGKILL);
    EXPECT_TRUE(eventually([&] {
      return ::kill(-static_cast<pid_t>(leader), 0) != 0 && errno == ESRCH;
    })) << "the group of "
        << leader << " did not end";
  }

  // An inner poll the stop left running (one its wrapper started after the
  // stop listed the wrapper's processes, or one a killed wrapper left) is
  // stopped as a user would, not killed: the road's one kill is the traced
  // one, and a second would be allowed a duplicate of its own.
  static void stop_and_wait(std::uint32_t pid) {
    if (pid == 0) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!eventually([&] { return !common::process::is_alive(pid); })) kill_and_wait(pid);
  }

  // The turns since `from` (1-based numbers above it) that carried `token`
  // and finished: a stand-in killed in its run did not take its input.
  int turns_with(int from, const std::string& token) const {
    int n = 0;
    for (int i = from + 1; i <= fake_.call_count(); ++i) {
      const auto call = fake_.call(i);
      if (call.done && call.stdin_text.value_or("").find(token) != std::string::npos) ++n;
    }
    return n;
  }

  // The stand-in's runs since `from` that carried `token`, finished or
  // not: the turns run for an input.
  int runs_of(int from, const std::string& token) const {
    int n = 0;
    for (int i = from + 1; i <= fake_.call_count(); ++i) {
      if (fake_.call(i).stdin_text.value_or("").find(token) != std::string::npos) ++n;
    }
    return n;
  }

  // The number of the last stand-in run that may have started by now: the
  // runs recorded, and one more for each process of this test that is a
  // run not recorded yet (a stand-in, or a wrapper's child not yet turned
  // into one). The tracer asks the moment a road's fault strikes.
  std::string runs_begun() const {
    const std::string ours = "FAKE_CLAUDE_DIR=" + fake_.record_dir().string();
    std::error_code ec;
    const fs::path stand_in = fs::canonical(testing_support::fakes_dir() / "claude", ec);
    const fs::path kiv = fs::canonical(testing_support::kiv_exe(), ec);
    int running = 0;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<std::uint32_t>(std::stoul(name));
      std::error_code gone;
      const fs::path exe = fs::read_symlink(it->path() / "exe", gone);
      if (gone || (exe != stand_in && exe != kiv)) continue;
      if (!testing_support::environment_holds(pid, ours)) continue;
      if (exe == stand_in) {
        ++running;
        continue;
      }
      // A wrapper's child between its fork and its exec still looks like
      // the wrapper: a process whose parent has its very command line.
      const auto args = common::process::command_line_of(pid);
      if (args.size() < 2 || args[1] != "_psyche-wrapper") continue;
      std::ifstream stat(it->path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      std::uint32_t parent = 0;
      if (close != std::string::npos) std::sscanf(line.c_str() + close + 1, " %*c %u", &parent);
      if (parent != 0 && common::process::command_line_of(parent) == args) ++running;
    }
    // Then what the inner poll's file held: an input saved there and not
    // yet moved on by the wrapper is in the middle of its move.
    std::error_code none;
    const fs::path taken = common::kivery::perch_dir("x-psyche") / "taken-inputs.json";
    return std::to_string(fake_.call_count() + running) + "\n" +
           (fs::exists(taken, none) ? testing_support::read_file(taken) : std::string());
  }

  // Whether a stand-in run carrying `token` since `from` may have started
  // before `run`'s fault struck (runs_begun then), or the fault struck in
  // the middle of the input's move into the wrapper's record (saved in the
  // inner poll's file, its other copy perhaps not yet let go). After a
  // kill, an input may reach a second turn only then: a kill that came
  // before any run on it, outside a move, leaves it to run once.
  bool ran_before_fault(int from, const std::string& token, const TraceResult& run) const {
    if (!run.killed && !run.fault) return false;
    // A power loss once the run was over came after every run.
    if (!run.at_fault) return true;
    const auto nl = run.at_fault->find('\n');
    if (nl != std::string::npos && run.at_fault->find(token, nl) != std::string::npos) return true;
    const int last = std::min(std::stoi(run.at_fault->substr(0, nl)), fake_.call_count());
    for (int i = from + 1; i <= last; ++i) {
      if (fake_.call(i).stdin_text.value_or("").find(token) != std::string::npos) return true;
    }
    return false;
  }

  // The turns `token` may reach since `from` after `run`: two only after a
  // kill that a run on it came before.
  int most_turns(int from, const std::string& token, const TraceResult& run) const {
    return run.killed && ran_before_fault(from, token, run) ? 2 : 1;
  }

  // For a failure's message: the stand-in runs that had begun when the
  // fault struck.
  static std::string ran_before_fault_said(const TraceResult& run) {
    if (!run.killed) return "";
    if (!run.at_fault) return "\n  (a power loss after the run's end)";
    const auto nl = run.at_fault->find('\n');
    return "\n  (runs up to " + run.at_fault->substr(0, nl) +
           " had begun at the kill; the inner poll's file held: " +
           (nl == std::string::npos ? "" : run.at_fault->substr(nl + 1)) + ")";
  }

  // The stand-in runs since `from` that carried `token`, for a failure's
  // message: their numbers, whether each finished, and their arguments.
  std::string runs_with(int from, const std::string& token) const {
    std::string text;
    for (int i = from + 1; i <= fake_.call_count(); ++i) {
      const auto call = fake_.call(i);
      if (call.stdin_text.value_or("").find(token) == std::string::npos) continue;
      text += "\n  run " + std::to_string(i) + (call.done ? " (finished):" : " (unfinished):");
      for (const auto& arg : call.args()) text += " " + arg;
    }
    return text;
  }

  // The files in which the psyche's wrapper keeps an input between its
  // inner poll and its turn: once the psyche is quiet none is left (one
  // left is replayed at a later start, or waits for the next input).
  static std::vector<std::string> inputs_left() {
    std::vector<std::string> left;
    for (const char* name : {"taken-inputs.json", "pending-turn.json"}) {
      const fs::path path = common::kivery::perch_dir("x-psyche") / name;
      std::error_code ec;
      if (fs::exists(path, ec))
        left.push_back(std::string(name) + ": " + testing_support::read_file(path));
    }
    return left;
  }

  // Whether the psyche has nothing left to do: its inner poll listens, no
  // stand-in runs, and nothing is left that a later start would hand it
  // (left_to_replay). An input that has not reached its turn by then is
  // lost.
  bool quiet() const { return not_quiet().empty(); }

  // What keeps the psyche from being quiet (see quiet()), for a failure's
  // message; empty once it is.
  std::string not_quiet() const {
    if (!inner_poll()) return "no inner poll listens";
    if (auto running = stand_in_running(); !running.empty()) return running;
    return left_to_replay();
  }

  // A stand-in run that has not ended, for a failure's message; empty when
  // none runs.
  std::string stand_in_running() const {
    for (int i = ended_below_; i <= fake_.call_count(); ++i) {
      const auto call = fake_.call(i);
      if (!call.done &&
          (!call.pid || common::process::is_alive(static_cast<std::uint32_t>(*call.pid)))) {
        return "stand-in run " + std::to_string(i) + " still runs";
      }
      if (i == ended_below_) ++ended_below_;
    }
    return "";
  }

  // What a later start of the psyche would still hand it, for a failure's
  // message; empty when nothing is. Every row of its spool not yet
  // delivered counts, whatever its state: pending, announced, claimed by a
  // reader that may be printing it now (the inner poll, before it saved
  // the input in its file) or that died (handed back at the next claim),
  // held for a poll; and the rows that wait as files beside it. Then the
  // wrapper's input files and the drop.
  static std::string left_to_replay() {
    const fs::path kivery = common::kivery::kivery_dir();
    const auto rows = common::spool::pending_count("x-psyche", kivery);
    if (!rows.ok()) return "its spool cannot be read: " + rows.error();
    if (*rows > 0) return std::to_string(*rows) + " row(s) of its spool are not delivered";
    std::error_code ec;
    const fs::path shown = common::kivery::perch_dir("x-psyche") / common::spool::SHOWN_DIR;
    if (fs::exists(shown, ec) && !fs::is_empty(shown, ec)) return "a shown record is left";
    if (!drop_remnants().empty()) return "a drop is left";
    if (!inputs_left().empty()) return "its input files are left";
    return "";
  }

  // The agent started once more and stopped once it is quiet: whatever a
  // kill (or the clean run) left to replay is replayed now, so that the
  // count after it says whether anything reached a turn twice. With a
  // drop, the Self's poll runs too (it announces any drop file left).
  void one_more_start(bool drop) {
    start_agent();
    if (drop) start_self_poll();
    EXPECT_TRUE(eventually([&] { return quiet(); }))
        << "the psyche did not come to quiet after one more start (" << not_quiet()
        << "); left: " << testing::PrintToString(inputs_left());
    (void)run_kiv({"live", "stop", "x"});
    if (drop) stop_self_poll();
  }

  // Whether the spool of perch `id` holds a row for a reader carrying
  // `token`.
  static bool spool_holds(const std::string& id, const std::string& token) {
    const auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    EXPECT_TRUE(rows.ok()) << "the spool of " << id << " cannot be read: " << rows.error();
    if (!rows.ok()) return false;
    return std::any_of(rows->begin(), rows->end(), [&](const common::spool::SpoolRow& row) {
      return row.body.find(token) != std::string::npos;
    });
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
  // delivered), `token` what the input's turn carries. `drop`: the input
  // is the Self's drop file, announced by the Self's poll, which the Self
  // runs again after the agent's new start.
  void enumerate(const std::string& name, const std::string& token,
                 const std::function<bool()>& hand_over, bool drop = false) {
    enumerate(name, std::vector<std::string>{token}, hand_over, drop);
  }

  // The same for several inputs handed over at once, each carrying its
  // token.
  void enumerate(const std::string& name, const std::vector<std::string>& tokens,
                 const std::function<bool()>& hand_over, bool drop = false) {
    const auto all_taken = [&](int base) {
      return std::all_of(tokens.begin(), tokens.end(),
                         [&](const std::string& token) { return a_turn_with_done(base, token); });
    };
    // A drop's road ends once its file is consumed, after its turn.
    // The wrapper settles a turn after it (its input's records cleared):
    // the road's stop waits for that, since a stop that lands between the
    // turn and its settling has the next start run the input again.
    const auto over = [&](int base) {
      return (drop ? drop_consumed(base) : all_taken(base)) && inputs_left().empty();
    };
    const auto check = [&](int base, bool delivered, const TraceResult& run) {
      if (run.fault) {
        // No turn runs twice for an input under a failing write: each run
        // is a paid model call.
        for (const auto& each : drop ? std::vector<std::string>{DROP_TOKEN} : tokens) {
          EXPECT_LE(runs_of(base, each), 1)
              << each << " was run " << runs_of(base, each) << " times" << runs_with(base, each);
        }
      }
      if (drop) return expect_drop_taken(base, run);
      for (const auto& each : tokens) {
        const int n = turns_with(base, each);
        if (delivered) {
          EXPECT_GE(n, 1) << each << " was delivered to the psyche and reached no turn";
        }
        EXPECT_LE(n, most_turns(base, each, run))
            << each << " reached " << n << " turns" << runs_with(base, each)
            << ran_before_fault_said(run);
      }
    };
    enumerate_cold(name, testing::PrintToString(tokens), hand_over, over, check, drop);
  }

  // One road from a cold start of the psyche's wrapper, traced: `hand_over`
  // gives it its input (answering whether its sender was told it was
  // delivered), `over` says whether the road's inputs are all settled
  // since the stand-in's run `base`, `check` checks the promise once the
  // road is over and one more start found nothing to replay. `what` names
  // the inputs in failures.
  void enumerate_cold(
      const std::string& name, const std::string& what, const std::function<bool()>& hand_over,
      const std::function<bool(int base)>& over,
      const std::function<void(int base, bool delivered, const TraceResult&)>& check,
      bool drop = false) {
    int base = 0;
    std::optional<bool> delivered;
    // Failing-write runs: whether the wrapper lived until the user stopped
    // it or its road was over, and what the agent's listings said while a lasting fault held it
    // on one of its input files.
    bool lived = true;
    std::optional<std::string> said_while_held;
    // Whether the fault was cleared on the wrapper's own sign of its hold.
    bool cleared_on_sign = false;
    KillPointRoad road;
    road.name = name;
    road.counts = testing_support::runs_program(testing_support::kiv_exe().string());
    road.alike = ALIKE;
    road.at_fault = [this] { return runs_begun(); };
    // The home a crash leaves, built once and copied for each run (it does
    // not depend on the point), and the command of the wrapper it lost.
    testing_support::HomeTemplate crashed(root() / "kept-homes");
    TraceRequest successor;
    road.start = [&] {
      delivered.reset();
      fs::path home = fresh_home();
      bool copied = false;
      if (crashed.usable()) {
        if (const auto why = crashed.restore(home, project() / ".claude")) {
          ADD_FAILURE() << "the crashed home could not be copied: " << *why;
          crashed.drop();
          home = fresh_home();
        } else {
          copied = true;
        }
      }
      if (!copied) {
        const int turns_before = fake_.call_count();
        const std::uint32_t first = start_agent();
        if (first == 0) {
          // No wrapper whose successor to trace: the road ends here, its
          // failure saying why.
          [] { GTEST_FAIL() << "the agent did not start; the road cannot go on"; }();
          TraceRequest nothing;
          nothing.argv = {"/bin/true"};
          return nothing;
        }
        // The wrapper to trace is this one's successor after a crash: the
        // same command, started cold.
        successor = TraceRequest{};
        successor.argv = cmdline_of(first);
        successor.argv[0] = testing_support::kiv_exe().string();
        std::vector<std::uint32_t> made_it{first};
        kill_and_wait(first);
        if (const auto poll = inner_poll()) {
          made_it.push_back(*poll);
          kill_and_wait(*poll);
        }
        // Whatever else of its group runs (a poll not yet listed) ends
        // with it, as in a crash, before the home is copied.
        kill_group_and_wait(first);
        for (int i = turns_before + 1; i <= fake_.call_count(); ++i) {
          if (const auto pid = fake_.call(i).pid)
            made_it.push_back(static_cast<std::uint32_t>(*pid));
        }
        if (const auto why = crashed.keep(home, project() / ".claude", made_it)) {
          std::printf("[ kill     ] each run builds its own home: %s\n", why->c_str());
        }
      }
      if (left_by_crash_) left_by_crash_();
      base = fake_.call_count();
      return successor;
    };
    road.during = [&](const testing_support::DuringRun& traced) {
      const auto& ended = traced.ended;
      const auto wrapper = static_cast<std::uint32_t>(traced.pid);
      lived = true;
      said_while_held.reset();
      cleared_on_sign = false;
      adopt_wrapper(wrapper);
      EXPECT_TRUE(common::kivery::atomic_write_string(live::start::psyche_wrapper_pid_file("x"),
                                                      std::to_string(traced.pid))
                      .ok());
      const auto gone = [&] { return ended() || !common::process::is_alive(wrapper); };
      // A lasting fault that holds the wrapper is cleared once it shows it
      // holds (its input unrecorded, waiting); it then goes on by itself.
      // Its own sign comes first: the hold it shows the listings, which
      // it writes in place (a full disk lets that through) before its
      // first wait. Cleared then, its first try again goes through, and
      // the road does not wait out the longer waits that follow; that it
      // did try the held step again, and went on only then, its log says
      // after the run.
      const auto shows_hold = [&] {
        return traced.fault && traced.fault->persistent && traced.failed() > 0 &&
               common::psyche_hold::read_hold("x-psyche").has_value();
      };
      const auto holds = [&] { return traced.held() || shows_hold(); };
      const auto clear_if_held = [&] {
        if (!holds()) return false;
        if (!traced.held()) cleared_on_sign = true;
        // A full disk that holds the wrapper on its own input files: what
        // it shows the user (a failing device may refuse every file the
        // wrapper could show it in).
        const bool own = traced.point.rfind("kiv _psyche-wrapper:", 0) == 0 &&
                         (traced.point.find("taken-inputs.json") != std::string::npos ||
                          traced.point.find("pending-turn.json") != std::string::npos);
        if (own && traced.fault->error == ENOSPC) {
          // Every refused call counts, the log's lines among them, so a
          // wrapper judged held may only be going on without a record it
          // rewrites or removes next (as after a final turn that went
          // well). Held, it shows its hold; going on, it ends, runs a turn
          // or waits on its inner poll. One that does none of these keeps
          // a hold to itself, and is looked at all the same.
          const int turns_then = fake_.call_count();
          const auto went_on = [&] {
            return gone() || fake_.call_count() > turns_then || inner_poll().has_value();
          };
          eventually([&] { return shows_hold() || went_on(); });
          if (shows_hold() || !went_on()) {
            // What the user sees of the agent: its listings.
            said_while_held.emplace();
            for (const auto& args : {std::vector<std::string>{"live", "list"},
                                     std::vector<std::string>{"live", "list-psyches"}}) {
              const auto listed = run_kiv(args);
              *said_while_held += listed.out + listed.err;
            }
          }
        }
        traced.clear_fault();
        return true;
      };
      // Its first turn, then its inner poll (or the end a kill made).
      const auto polls = [&] { return gone() || inner_poll().has_value(); };
      bool polling = eventually([&] { return polls() || holds(); });
      if (clear_if_held()) polling = eventually(polls);
      EXPECT_TRUE(polling) << "the traced wrapper neither polled nor ended";
      delivered = hand_over();
      eventually([&] { return gone() || over(base) || holds(); });
      if (clear_if_held()) eventually([&] { return gone() || over(base); });
      traced.clear_fault();
      // A wrapper may end once its road is over (a signoff's final turn),
      // never before.
      lived = !gone() || over(base);
      // The user stops the agent; a kill may have left parts of the tree.
      (void)run_kiv({"live", "stop", "x"});
      if (const auto poll = inner_poll()) stop_and_wait(*poll);
    };
    road.finish = [&](long, const TraceResult& run) {
      ASSERT_TRUE(delivered.has_value());
      if (cleared_on_sign) {
        EXPECT_NE(current_wrapper_log().find("[HOLD] went through after the hold"),
                  std::string::npos)
            << "the wrapper showed a hold, and, the fault cleared, never said it went through "
               "with the held step; its log:\n"
            << current_wrapper_log();
      }
      if (run.fault) {
        EXPECT_TRUE(lived) << "the wrapper ended under a failing write; its log:\n"
                           << current_wrapper_log();
        if (said_while_held) {
          EXPECT_TRUE(testing_support::tells_of_fault(*said_while_held + current_wrapper_log(),
                                                      run.fault->error))
              << "the wrapper held an input it could not record and neither `live list` nor "
                 "its log said so:\n"
              << *said_while_held << "\nthe log:\n"
              << current_wrapper_log();
        }
      }
      if (ended_well(run)) {
        if (drop) stop_self_poll();
        one_more_start(drop);
      } else {
        // The user starts the agent again after the crash (and the Self
        // its poll, which the stop ended). It runs what the crash left and
        // comes to quiet, or, its wrapper ended by a final turn, leaves
        // nothing a further start would run: either way a further start
        // would find nothing to replay, so this one start stands for it.
        start_agent();
        if (drop) start_self_poll();
        const auto wrapper_ended = [] {
          const auto pid = live::wrapper_finder::read_pid_file("x");
          return !pid || !common::process::is_alive(*pid);
        };
        const auto settled = [&] {
          return quiet() ||
                 (wrapper_ended() && stand_in_running().empty() && left_to_replay().empty());
        };
        const bool came = eventually(settled);
        const std::string short_of = came ? "" : not_quiet();
        (void)run_kiv({"live", "stop", "x"});
        if (drop) stop_self_poll();
        EXPECT_TRUE(came) << "after its new start the psyche did not come to quiet (" << short_of
                          << "); left: " << testing::PrintToString(inputs_left());
        // Nothing the stop may have cut short is left for a further start.
        EXPECT_EQ(left_to_replay(), "") << "the stop left " << what << " to replay";
      }
      check(base, *delivered, run);
    };
    testing_support::enumerate_kill_points(road, mode_);
  }

  // What the crash before the traced start left in the psyche's perch.
  std::function<void()> left_by_crash_;

  static bool ended_well(const TraceResult& run) { return !run.killed; }

  // The mode the test's instance runs its road in.
  PointMode mode_ = PointMode::Kill;

  int runs_ = 0;
  // The stand-in's runs below this one have ended (a long road makes
  // thousands; each is looked at once it ended).
  mutable int ended_below_ = 1;
  // The wrapper logs the run's starts moved aside.
  std::string log_so_far_;
  std::unique_ptr<ChildProcess> self_poll_;
};

class PsycheKillPointTest : public PsycheRoads, public ::testing::WithParamInterface<PointMode> {
 protected:
  void SetUp() override {
    PsycheRoads::SetUp();
    mode_ = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, PsycheKillPointTest,
                         ::testing::Values(PointMode::Kill, PointMode::FailingWrite),
                         [](const auto& info) {
                           return testing_support::point_mode_name(info.param);
                         });

TEST_P(PsycheKillPointTest, AMessageSentToThePsyche) {
  enumerate("kiv send x-psyche (the psyche's wrapper and inner poll killed)", "are-you-there", [] {
    const auto sent = run_kiv({"send", "x-psyche", "alice"}, std::string("are-you-there"));
    return sent.exit.code == 0;
  });
}

TEST_P(PsycheKillPointTest, ACommune) {
  enumerate("kiv live commune (the psyche's wrapper and inner poll killed)", "split-the-parser",
            [] {
              const auto sent = run_kiv({"live", "commune", "x"}, std::string("split-the-parser"),
                                        {{"KIV_SESSION_ID", SELF_SESSION}});
              return sent.exit.code == 0;
            });
}

// The signoff: its final commune reaches the psyche's final turn, or, after
// a kill, the first turn of the agent's next start.
TEST_P(PsycheKillPointTest, ASignoff) {
  enumerate("kiv live signoff (the psyche's wrapper and inner poll killed)", "last-words-here", [] {
    const auto sent = run_kiv({"live", "signoff", "x", "-m", "last-words-here"}, std::nullopt,
                              {{"KIV_SESSION_ID", SELF_SESSION}});
    return sent.exit.code == 0;
  });
}

// A message whose turn answers with a REPLY and a NOTIFY marker, the
// psyche's wrapper and inner poll killed at each point, the routing of the
// answer and the check that it reached its recipient included: whenever
// the message was delivered, its REPLY reaches the sender's spool and its
// NOTIFY the Self's, each at least once and at most twice after the kill
// (the input's record goes only after its markers were routed).
TEST_P(PsycheKillPointTest, AnAnswerWithMarkers) {
  static const std::string ASKED = "what-is-the-plan";
  static const std::string REPLY = "reply-to-alice-plan";
  static const std::string NOTIFY = "notify-the-self-plan";
  fake_.queue_default(
      {{"stdout", testing_support::FakeClaude::json_result(
                      "On it.\n[REPLY]" + REPLY + "[/REPLY]\n[NOTIFY]" + NOTIFY + "[/NOTIFY]")}});
  // The rows of perch `id` that carry `token`, from the psyche; none when
  // the perch has no spool yet.
  const auto rows_with = [](const std::string& id, const std::string& token) {
    const auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    if (!rows.ok()) return 0;
    return static_cast<int>(
        std::count_if(rows->begin(), rows->end(), [&](const common::spool::SpoolRow& row) {
          return row.from_id == "x-psyche" && row.body.find(token) != std::string::npos;
        }));
  };
  const auto over = [&](int base) {
    return a_turn_with_done(base, ASKED) && inputs_left().empty() &&
           rows_with("alice", REPLY) >= 1 && rows_with("x", NOTIFY) >= 1;
  };
  const auto check = [&](int base, bool delivered, const TraceResult& run) {
    // An answer comes of a turn: twice only where the turn may run twice.
    const int most = most_turns(base, ASKED, run);
    const int turns = turns_with(base, ASKED);
    EXPECT_GE(turns, delivered ? 1 : 0) << ASKED << " was delivered and reached no turn";
    EXPECT_LE(turns, most) << ASKED << " reached " << turns << " turns" << runs_with(base, ASKED)
                           << ran_before_fault_said(run);
    for (const auto& [id, token] : {std::pair<std::string, std::string>{"alice", REPLY},
                                    std::pair<std::string, std::string>{"x", NOTIFY}}) {
      const int answers = rows_with(id, token);
      EXPECT_GE(answers, delivered ? 1 : 0) << token << " never reached " << id << "\n"
                                            << wrapper_log_text();
      EXPECT_LE(answers, most) << token << " reached " << id << " " << answers << " times\n"
                               << wrapper_log_text();
    }
  };
  enumerate_cold(
      "a message answered with markers (the psyche's wrapper and inner poll killed)", ASKED,
      [] {
        return run_kiv({"send", "x-psyche", "alice"}, std::string(ASKED)).exit.code == 0;
      },
      over, check);
}

// Two inputs queued in the wrapper's taken inputs, as a crash leaves them
// (a wrapper killed after its inner poll took an input and before it moved
// it, then one more taken): the next start moves the oldest into its record,
// writes the other back, and runs them one by one. Its wrapper and inner
// polls killed at each point: each input reaches a turn, at most twice
// after the kill; and a message sent meanwhile too.
TEST_P(PsycheKillPointTest, TwoInputsQueued) {
  left_by_crash_ = [] {
    for (const char* token : {"first-of-two", "second-of-two"}) {
      const std::string input = std::string(
                                    "<EVENT type=\"commune\" timestamp=\"2026-12-16 "
                                    "09:00:00 PT\" machine=\"vm\" project=\"cwd\">") +
                                token + "</EVENT>\n";
      const auto queued = common::taken_inputs::append("x-psyche", input);
      EXPECT_TRUE(queued.ok()) << queued.error();
    }
  };
  enumerate(
      "two inputs queued in the wrapper's taken inputs (its wrapper and inner poll killed)",
      std::vector<std::string>{"first-of-two", "second-of-two", "are-you-there"}, [] {
        return run_kiv({"send", "x-psyche", "alice"}, std::string("are-you-there")).exit.code == 0;
      });
}

// The number of times `text` stands in `log`.
int occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
    ++n;
  return n;
}

// A message whose every turn fails (the stand-in fails each run that
// carries it), then a next one, the psyche's wrapper and inner poll killed
// at each point: the wrapper gives the first up after its last failed turn
// (written to its log whole, the note to the next turn on disk before the
// record goes), and the next one's good turn carries the note, which then
// goes. Each kill: the dropped message is logged whole and answered by no
// good turn, dropped at most twice (a kill before the record went has the
// next start drop it again); the note reaches one good turn, at most two;
// the next message reaches one good turn, at most two; and a further start
// finds nothing left to run.
TEST_P(PsycheKillPointTest, AnInputWhoseTurnsAllFail) {
  static const std::string DOOMED = "never-answered-input";
  static const std::string NEXT = "the-message-after-it";
  static const std::string NOTE = "[Dropped input: a message from alice (";
  fake_.queue_default(
      {{"stdout", testing_support::FakeClaude::json_result("Noted.")}, {"fail_on", DOOMED}});
  // The runs since `base` that went well and carried `text`.
  const auto good_turns_with = [&](int base, const std::string& text) {
    int n = 0;
    for (int i = base + 1; i <= fake_.call_count(); ++i) {
      const auto call = fake_.call(i);
      const std::string in = call.stdin_text.value_or("");
      if (call.done && in.find(text) != std::string::npos && in.find(DOOMED) == std::string::npos)
        ++n;
    }
    return n;
  };
  const auto over = [&](int base) {
    std::error_code ec;
    return good_turns_with(base, NEXT) >= 1 && inputs_left().empty() &&
           !fs::exists(live::wrapper::dropped_note_path("x-psyche"), ec);
  };
  const auto check = [&](int base, bool delivered, const TraceResult& run) {
    // The input is dropped after its last failed turn: a second drop only
    // where a run on it came before the kill.
    const int most = most_turns(base, DOOMED, run);
    const std::string log = wrapper_log_text();
    EXPECT_NE(log.find(">>>  <EVENT type=\"msg\" from=\"alice\">" + DOOMED + "</EVENT>"),
              std::string::npos)
        << "the dropped message is not in the wrapper's log whole:\n"
        << log;
    const int drops = occurrences(log, "[RETRY] dropped that input after");
    EXPECT_GE(drops, delivered ? 1 : 0) << log;
    // A flush of the log that failed leaves the dropped input's block
    // unsure on disk: it is written whole again, so the log may hold it
    // twice (a turn still may not run more often, nor the note go further).
    EXPECT_LE(drops, run.fault ? 2 : most) << log;
    EXPECT_EQ(good_turns_with(base, DOOMED), 0);
    // Each failed turn on it counts; a kill in a turn does not, and one
    // before it left the poll's file has it taken and dropped again.
    const int failed = turns_with(base, DOOMED);
    const int tries = static_cast<int>(live::wrapper::MAX_TURN_ATTEMPTS);
    if (run.killed) {
      EXPECT_LE(failed, 2 * tries) << runs_with(base, DOOMED);
    } else {
      EXPECT_EQ(failed, tries) << runs_with(base, DOOMED);
    }
    const int noted = good_turns_with(base, NOTE);
    EXPECT_GE(noted, delivered ? 1 : 0) << "the note of the dropped message reached no good turn";
    EXPECT_LE(noted, most_turns(base, NOTE, run))
        << "the note reached " << noted << " good turns" << runs_with(base, NOTE)
        << ran_before_fault_said(run);
    const int next = good_turns_with(base, NEXT);
    EXPECT_GE(next, delivered ? 1 : 0) << NEXT << " was delivered and reached no turn";
    EXPECT_LE(next, most_turns(base, NEXT, run))
        << NEXT << " reached " << next << " turns" << runs_with(base, NEXT)
        << ran_before_fault_said(run) << "\nthe wrapper's log:\n"
        << wrapper_log_text();
    if (!run.killed) {
      // The next message's turn is the note's.
      for (int i = base + 1; i <= fake_.call_count(); ++i) {
        const std::string in = fake_.call(i).stdin_text.value_or("");
        if (in.find(NEXT) == std::string::npos) continue;
        EXPECT_NE(in.find(NOTE), std::string::npos) << "the next turn lacks the note:\n" << in;
        EXPECT_LT(in.find(NOTE), in.find(NEXT)) << in;
      }
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(live::wrapper::dropped_note_path("x-psyche"), ec))
        << "the note outlived the turn that carried it";
  };
  enumerate_cold(
      "an input whose turns all fail, then the next (the psyche's wrapper and inner poll killed)",
      DOOMED + " and " + NEXT,
      [] {
        const bool first =
            run_kiv({"send", "x-psyche", "alice"}, std::string(DOOMED)).exit.code == 0;
        const bool second = run_kiv({"send", "x-psyche", "bob"}, std::string(NEXT)).exit.code == 0;
        return first && second;
      },
      over, check);
}

// Signoffs a wrapper before this one had taken or was sent, found by a
// cold start, as a crash leaves them: one the inner poll took (saved in its
// file, the wrapper killed before it moved it), one the Self sent while no
// wrapper ran (waiting in the spool). Both were meant for a wrapper that is
// gone: the start rewrites the taken one as a stale signoff and folds the
// spooled one, as stale, into its record before it marks the row; each
// reaches a turn as a stale signoff, and neither ends the psyche, which
// goes on to a message sent next. Its wrapper and inner poll killed at each
// point: each signoff reaches a good turn, at most two after the kill,
// always stale; no wrapper runs a final turn; the message reaches its turn;
// a further start finds nothing left to run.
TEST_P(PsycheKillPointTest, StaleSignoffsAtAColdStart) {
  static const std::string TAKEN = "taken-by-the-inner-poll";
  static const std::string SPOOLED = "sent-while-no-wrapper-ran";
  static const std::string NEXT = "are-you-still-there";
  const common::git::Stamp stamp{"vm", "cwd", std::nullopt, std::nullopt, std::nullopt};
  left_by_crash_ = [&] {
    const auto taken = common::taken_inputs::append(
        "x-psyche",
        live::signoff::compose_init_signoff_payload("2026-12-16 09:00:00 PT", stamp, TAKEN) + "\n");
    EXPECT_TRUE(taken.ok()) << taken.error();
    const auto spooled = kiv::send::deliver_body(
        "x-psyche", "x",
        live::signoff::compose_init_signoff_payload("2026-12-16 09:05:00 PT", stamp, SPOOLED));
    EXPECT_TRUE(spooled.ok()) << spooled.error();
  };
  const std::vector<std::string> tokens{TAKEN, SPOOLED, NEXT};
  const auto over = [&](int base) {
    return std::all_of(tokens.begin(), tokens.end(),
                       [&](const std::string& token) { return a_turn_with_done(base, token); }) &&
           inputs_left().empty();
  };
  const auto check = [&](int base, bool delivered, const TraceResult& run) {
    for (const auto& token : tokens) {
      const int n = turns_with(base, token);
      if (token != NEXT || delivered) {
        EXPECT_GE(n, 1) << token << " reached no turn";
      }
      EXPECT_LE(n, most_turns(base, token, run))
          << token << " reached " << n << " turns" << runs_with(base, token)
          << ran_before_fault_said(run);
    }
    for (int i = base + 1; i <= fake_.call_count(); ++i) {
      const std::string in = fake_.call(i).stdin_text.value_or("");
      if (in.find(TAKEN) == std::string::npos && in.find(SPOOLED) == std::string::npos) continue;
      EXPECT_NE(in.find("<EVENT type=\"stale_signoff\""), std::string::npos) << in;
      EXPECT_EQ(in.find("<EVENT type=\"init_signoff\""), std::string::npos)
          << "a signoff reached a turn not as stale:\n"
          << in;
    }
    const std::string log = wrapper_log_text();
    EXPECT_EQ(log.find("INIT_SIGNOFF detected"), std::string::npos)
        << "a stale signoff ended the psyche:\n"
        << log;
  };
  enumerate_cold(
      "stale signoffs at a cold start (the psyche's wrapper and inner poll killed)",
      testing::PrintToString(tokens),
      [] {
        return run_kiv({"send", "x-psyche", "alice"}, std::string(NEXT)).exit.code == 0;
      },
      over, check);
}

// A commune the Self hands over as a drop file, the psyche's wrapper and
// its inner polls killed at each point: the drop file keeps the text until
// its turn went well; a wrapper killed holding its claim leaves it to the
// next start, which takes it back and announces it again.
TEST_P(PsycheKillPointTest, AFileDropTakenByThePsyche) {
  enumerate(
      "a file drop taken by the psyche (its wrapper and inner poll killed)", DROP_TOKEN,
      [&] {
        write_drop();
        start_self_poll();
        return true;
      },
      true);
}

// The same drop, the Self's poll that announces it killed at each point
// (from its start, through the announcement, to its end on the Monitor's
// stop): the Self runs its poll again, which announces every drop file
// still there; a drop announced twice finds its file consumed the second
// time.
TEST_P(PsycheKillPointTest, AFileDropAnnouncedByTheSelfsPoll) {
  int base = 0;
  KillPointRoad road;
  road.name = "a file drop announced by the Self's poll (the poll killed)";
  road.counts = testing_support::runs_program(testing_support::kiv_exe().string());
  road.alike = ALIKE;
  road.at_fault = [this] { return runs_begun(); };
  road.start = [&] {
    fresh_home();
    start_agent();
    base = fake_.call_count();
    write_drop();
    const ChildSpec spec = self_poll_spec();
    TraceRequest request;
    request.argv = {spec.program.string()};
    request.argv.insert(request.argv.end(), spec.args.begin(), spec.args.end());
    request.env = testing_support::child_environment(spec);
    request.cwd = spec.cwd;
    return request;
  };
  road.during = [&](const testing_support::DuringRun& traced) {
    const auto& ended = traced.ended;
    traced.clear_when_held([&] { return drop_consumed(base); });
    eventually([&] { return ended() || drop_consumed(base); });
    traced.clear_fault();
    // The Monitor's stream ends.
    if (!ended()) ::kill(traced.pid, SIGTERM);
  };
  road.finish = [&](long, const TraceResult& run) {
    if (run.fault) testing_support::expect_done_or_told(run);
    if (run.killed || (run.fault && run.status != 0)) {
      // The Self runs its poll again.
      start_self_poll();
      EXPECT_TRUE(eventually([&] { return drop_consumed(base) || quiet(); }))
          << "after the Self's new poll the psyche neither took the drop nor came to quiet";
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
    }
    (void)run_kiv({"live", "stop", "x"});
    stop_self_poll();
    one_more_start(true);
    expect_drop_taken(base, run);
  };
  testing_support::enumerate_kill_points(road, mode_);
}

// The sender of a psyche's input killed at each of its points, while the
// psyche's inner poll listens. What counts as accepted is what the sender
// itself counts as delivered: its frame taken by the listener, which
// prints (and saves for the wrapper) the frame before it ends the
// connection, or its row committed in the spool. The frame leaves in one
// write, and the sender's next state-changing call (its close of the
// connection) comes only after the listener has taken it: a sender killed
// after its write to the connection ran had its input accepted, and the
// input reaches a turn (at most twice). One killed before that write and
// before any write to the psyche's perch handed nothing over: its input
// reaches no turn. One that wrote to the psyche's spool (the listener did
// not take the frame in time) may or may not have committed its row: only
// the bound is checked then. While the psyche is down (its agent stopped)
// the sender stores its input in the psyche's spool, and nobody reads the
// spool until the agent starts again: the input was accepted exactly when
// the spool holds it after the kill, and the next start's turns carry it
// then, and never when the spool does not hold it. A sender that said it
// delivered (exit 0 and, for the live commands, the line saying where it
// went) had its input accepted.
struct SenderRoad {
  const char* label;
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> input;
  const char* token;
  /// What the sender's output says when it delivered (one of them, by
  /// the road its input took); none: exit 0 says it.
  std::vector<std::string> delivered;
  /// Whether the psyche's inner poll listens (else its agent is stopped).
  bool listening = true;
};

void PrintTo(const SenderRoad& road, std::ostream* os) { *os << road.name; }

class PsycheSenderKillPointTest
    : public PsycheRoads,
      public ::testing::WithParamInterface<std::tuple<SenderRoad, PointMode>> {};

TEST_P(PsycheSenderKillPointTest, TheSenderKilled) {
  const SenderRoad& sender = std::get<0>(GetParam());
  const std::string token = sender.token;
  fs::path psyche_dir;
  int base = 0;
  bool framed = false;   // a write to the psyche's listener ran
  bool spooled = false;  // a write into the psyche's perch ran
  KillPointRoad road;
  road.name = std::string(sender.name) + " (the sender killed)";
  road.counts = testing_support::runs_program(testing_support::kiv_exe().string());
  road.alike = ALIKE;
  road.at_fault = [this] { return runs_begun(); };
  road.start = [&] {
    fresh_home();
    framed = false;
    spooled = false;
    if (sender.listening) {
      start_agent();
      EXPECT_TRUE(eventually([] { return inner_poll().has_value(); }))
          << "the psyche's inner poll never listened";
    } else {
      // The psyche's perch as a stopped agent leaves it: its record and
      // its spool, no ready file.
      testing_support::make_perch(
          {.id = "x-psyche", .state = common::types::PerchState::Psyche, .ready = false});
      EXPECT_TRUE(common::spool::open_spool("x-psyche", common::kivery::kivery_dir()).ok());
    }
    psyche_dir = fs::weakly_canonical(common::kivery::perch_dir("x-psyche"));
    base = fake_.call_count();
    ChildSpec spec;
    spec.set_env = {{"KIV_SESSION_ID", SELF_SESSION}};
    TraceRequest request;
    request.argv = {testing_support::kiv_exe().string()};
    request.argv.insert(request.argv.end(), sender.args.begin(), sender.args.end());
    request.input = sender.input.value_or("");
    request.env = testing_support::child_environment(spec);
    return request;
  };
  road.made = [&](const testing_support::SyscallEntry& entry) {
    const int fd = static_cast<int>(entry.args[0]);
    const bool writes = entry.nr == SYS_write || entry.nr == SYS_writev || entry.nr == SYS_sendto ||
                        entry.nr == SYS_sendmsg;
    if (writes && testing_support::fd_is_tcp(entry.pid, fd)) {
      framed = true;
      return;
    }
    // A call on a file (or a folder) of the psyche's perch: its spool, or
    // its overflow folder, whose files are written before they are renamed.
    std::error_code ec;
    const fs::path target =
        fs::read_symlink("/proc/" + std::to_string(entry.pid) + "/fd/" + std::to_string(fd), ec);
    if (!ec && target.string().rfind(psyche_dir.string(), 0) == 0) spooled = true;
  };
  road.finish = [&](long, const TraceResult& run) {
    const bool said_delivered =
        run.status == 0 &&
        (sender.delivered.empty() || std::any_of(sender.delivered.begin(), sender.delivered.end(),
                                                 [&](const std::string& line) {
                                                   return run.out.find(line) != std::string::npos;
                                                 }));
    if (run.fault) {
      testing_support::expect_done_or_told(run);
    } else if (!run.killed) {
      EXPECT_TRUE(said_delivered) << run.out << run.err;
    }
    bool stored = false;
    if (!sender.listening) {
      stored = spool_holds("x-psyche", token);
      // The user starts the agent again; its wrapper takes what waits.
      start_agent();
    }
    const bool accepted = said_delivered || stored || (framed && !spooled);
    // A sender that failed under a failing write and said so handed
    // nothing over: the user sends again. One that said it could not tell
    // whether its input was stored (a write that failed without showing
    // whether it took effect, and no look possible) promised neither.
    const bool unsure = run.err.find("could not tell whether") != std::string::npos;
    const bool refused = run.fault.has_value() && !said_delivered && !unsure;
    const bool nothing_handed = refused || (sender.listening ? !framed && !spooled : !stored);
    if (!nothing_handed) {
      // Until its turn is settled (a stop before that runs it again).
      EXPECT_TRUE(eventually([&] {
        return (a_turn_with_done(base, token) && inputs_left().empty()) || quiet();
      })) << "the psyche neither took "
          << token << " nor came to quiet";
    }
    (void)run_kiv({"live", "stop", "x"});
    one_more_start(false);
    const int n = turns_with(base, token);
    if (accepted) {
      EXPECT_GE(n, 1) << token << " was accepted and reached no turn";
    }
    if (nothing_handed) {
      EXPECT_EQ(n, 0) << token
                      << (refused ? " was said not delivered and reached a turn"
                                  : " was never handed over and reached a turn");
    }
    EXPECT_LE(n, most_turns(base, token, run))
        << token << " reached " << n << " turns" << runs_with(base, token)
        << ran_before_fault_said(run);
  };
  testing_support::enumerate_kill_points(road, std::get<1>(GetParam()));
}

const SenderRoad kSenders[] = {
    {"Send",
     "kiv send x-psyche",
     {"send", "x-psyche", "alice"},
     "are-you-there",
     "are-you-there",
     {}},
    {"Commune",
     "kiv live commune",
     {"live", "commune", "x"},
     "split-the-parser",
     "split-the-parser",
     {"commune delivered to x-psyche", "commune spooled for x-psyche"}},
    {"Signoff",
     "kiv live signoff",
     {"live", "signoff", "x", "-m", "last-words-here"},
     std::nullopt,
     "last-words-here",
     {"signoff delivered to", "signoff spooled for"}},
    {"SendWhileDown",
     "kiv send x-psyche, the psyche down",
     {"send", "x-psyche", "alice"},
     "are-you-there",
     "are-you-there",
     {},
     false},
    {"CommuneWhileDown",
     "kiv live commune, the psyche down",
     {"live", "commune", "x"},
     "split-the-parser",
     "split-the-parser",
     {"commune spooled for x-psyche"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Senders, PsycheSenderKillPointTest,
                         ::testing::Combine(::testing::ValuesIn(kSenders),
                                            ::testing::Values(PointMode::Kill,
                                                              PointMode::FailingWrite)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  testing_support::point_mode_name(std::get<1>(info.param));
                         });

}  // namespace
