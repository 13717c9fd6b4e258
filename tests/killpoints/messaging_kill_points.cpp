// Every kill point of the roads that hand over a message: `kiv send` to a
// listening poll and to an offline perch (its spool, and its overflow
// folder while the spool is locked), a poll taking a spooled row, and the
// hooks showing a perch's backlog. Each road is run killed (SIGKILL) before
// each of its state-changing calls in turn; then the road finishes the way
// a user's machine would (the next send, the next poll, the next hook) and
// its promise is checked: every message accepted before or by the run
// reaches a reader at least once, and after the one kill at most twice;
// the perch goes on working. Each road runs again in the failing-write
// mode (its instance "FailingWrite"): a call made to fail instead of a
// kill. Nothing was killed then: a message comes out once, or twice only
// when the command said it could not finish its job (exit non-zero, the
// file and the cause on its standard error); a send that said it did not
// deliver left no copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/hook_output.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite_db.h"
#include "common/tracked/tracked_session_log.h"
#include "support/child_process.h"
#include "support/git_fixture.h"
#include "support/kill_points.h"
#include "support/loop_mount.h"
#include "support/perch_fixture.h"
#include "support/spool_drain.h"
#include "support/temp_home.h"
#include "support/tracing_required.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::KillPointRoad;
using testing_support::PointMode;
using testing_support::TraceRequest;
using testing_support::TraceResult;

namespace {

constexpr const char* SESSION = "0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11";

// How many times `token` stands in `text`.
int count_of(const std::string& text, const std::string& token) {
  int n = 0;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) ++n;
  return n;
}

// The instance name of a road's mode.
std::string mode_name(PointMode mode) { return testing_support::point_mode_name(mode); }

const auto kModes = ::testing::Values(PointMode::Kill, PointMode::FailingWrite);

class KillPointRoads : public testing_support::TempHomeTest {
 protected:
  KillPointRoads() {
    for (const char* name :
         {"KIV_SESSION_ID", "KIV_TEST_HANDOFF_EXE", "KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD"}) {
      env_.unset(name);
    }
  }

  void SetUp() override { REQUIRE_TRACING(); }

  static fs::path kdir() { return common::kivery::kivery_dir(); }

  // Each run of a road starts from an empty home (where NUQ_HOME says: a
  // road may put it on a file system of its own).
  void fresh_home() {
    poll_.reset();
    std::error_code ec;
    fs::remove_all(common::kivery::nuq_home(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  static TraceRequest kiv(std::vector<std::string> args, std::string input = "") {
    TraceRequest request;
    request.argv = {testing_support::kiv_exe().string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.input = std::move(input);
    return request;
  }

  static void spool(const std::string& id, const std::string& body) {
    ASSERT_TRUE(common::spool::spool_message(id, "bob", body, kdir()).ok());
  }

  // Everything the perch's spool still holds for a reader, taken.
  static std::string drained(const std::string& id) {
    auto rows = testing_support::drain_all(id, kdir());
    EXPECT_TRUE(rows.ok()) << "the spool cannot be read after the kill: " << rows.error();
    std::string all;
    if (rows.ok()) {
      for (const auto& row : *rows) all += row + "\n";
    }
    return all;
  }

  // Once a road has run to quiet, the perch holds nothing more for a
  // reader: a later reader replays nothing (an overflow file or a shown
  // record left behind would come out here).
  static void expect_quiet(const std::string& id) {
    EXPECT_EQ(drained(id), "") << "the perch replays after it was drained";
  }

  // The overflow files waiting in alice's perch.
  static std::vector<std::string> overflow_files() {
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::directory_iterator
             it(common::kivery::perch_dir("alice") / common::spool::OVERFLOW_DIR, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      left.push_back(it->path().filename().string());
    }
    return left;
  }

  // What a road whose poll absorbs alice's overflow files shows in the end:
  // the traced poll's output, the next poll's and what the spool still
  // holds; and the road leaves no overflow file nor anything to replay.
  static std::string seen_after_absorbing(const TraceResult& run) {
    std::string seen = run.out;
    const auto next = testing_support::run_kiv({"poll", "alice", "listen", "--once"});
    EXPECT_EQ(next.exit.code, 0) << "the next poll failed: " << next.err;
    seen += next.out;
    seen += drained("alice");
    expect_quiet("alice");
    EXPECT_TRUE(overflow_files().empty())
        << "overflow files left: " << testing::PrintToString(overflow_files());
    return seen;
  }

  // The hook's input the client hands it for `event`.
  static std::string input(const char* event) {
    nlohmann::ordered_json in;
    in["session_id"] = SESSION;
    in["transcript_path"] = std::string("/home/u/.claude/projects/p/") + SESSION + ".jsonl";
    in["cwd"] = "/home/u/p";
    in["permission_mode"] = "default";
    in["hook_event_name"] = event;
    if (std::string(event) == "UserPromptSubmit") {
      in["prompt"] = "go on";
    } else {
      in["tool_name"] = "Bash";
      in["tool_input"] = {{"command", "true"}};
    }
    return in.dump();
  }

  // The context a hook's output gives the client: nothing unless the
  // output is one whole JSON object.
  static std::string shown(const std::string& out) {
    const auto json = nlohmann::json::parse(out, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return "";
    return json.dump();
  }

  // What the hooks before tool calls show of alice's backlog now, until
  // one shows nothing.
  static std::string hooks_shown() {
    std::string seen;
    for (int i = 0; i < 5; ++i) {
      const auto next = testing_support::run_kiv({"hook-check"}, input("PreToolUse"));
      EXPECT_EQ(next.exit.code, 0) << next.err;
      if (next.out.empty()) break;
      seen += shown(next.out);
    }
    return seen;
  }

  // Starts a poll of `id` and waits until it serves the perch.
  void start_poll(const std::string& id) {
    ChildSpec spec;
    spec.program = testing_support::kiv_exe();
    spec.args = {"poll", id, "listen"};
    poll_ = std::make_unique<ChildProcess>(spec);
    const auto pid = static_cast<std::uint32_t>(poll_->pid());
    ASSERT_TRUE(testing_support::eventually([&] { return testing_support::poll_is_up(id, pid); }))
        << "the poll of '" << id << "' never came up";
  }

  // Stops the running poll the way a user does and answers what it printed.
  std::string stop_poll() {
    if (!poll_) return "";
    poll_->send_signal(SIGTERM);
    const auto end = poll_->finish();
    EXPECT_TRUE(end.has_value()) << "the poll did not end on SIGTERM";
    std::string out = poll_->out();
    poll_.reset();
    return out;
  }

  // A message sent now, by a run that was not killed.
  static void send_now(const std::string& id, const std::string& body) {
    const auto sent = testing_support::run_kiv({"send", id, body});
    EXPECT_FALSE(sent.timed_out);
    EXPECT_EQ(sent.exit.code, 0) << "a send after the kill failed: " << sent.err;
  }

  // The promise, for the messages in `seen`: those accepted (`accepted`)
  // reached a reader, none more than twice, and all exactly once when
  // nothing was killed (`twice`: a second copy is allowed).
  static void expect_each(const std::string& seen, const std::vector<std::string>& tokens,
                          bool accepted, bool twice) {
    for (const auto& token : tokens) {
      const int n = count_of(seen, token);
      if (accepted) {
        EXPECT_GE(n, 1) << token << " was accepted and lost";
      }
      EXPECT_LE(n, twice ? 2 : 1) << token << " reached its reader " << n << " times";
    }
  }

  // Whether a second copy of a message is allowed after `run`: a kill, or
  // a failing write the command told the user of.
  static bool twice_allowed(const TraceResult& run) {
    return run.killed || testing_support::told_of_fault(run);
  }

  // A send that said, under a failing write, that it did not deliver: its
  // message is nowhere (the user sends it again).
  // One that could not even look (the device refuses its reads too) says
  // it cannot tell, and either may be so.
  static void expect_none_if_refused(const TraceResult& run, const std::string& seen,
                                     const std::string& token) {
    if (run.fault && run.status != 0 && run.err.find("could not tell") == std::string::npos) {
      EXPECT_EQ(count_of(seen, token), 0)
          << "the send said it did not deliver " << token << " and it was delivered:\n"
          << run.err;
    }
  }

  std::unique_ptr<ChildProcess> poll_;
};

class KillPointTest : public KillPointRoads, public ::testing::WithParamInterface<PointMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, KillPointTest, kModes,
                         [](const auto& info) { return mode_name(info.param); });

// `kiv send` to a poll that listens, the sender killed at each point: the
// poll serves on, and every message it was handed before or after comes
// out; the killed one at most twice (printed and spooled).
TEST_P(KillPointTest, SendToAListeningPoll) {
  KillPointRoad road;
  road.name = "kiv send to a listening poll";
  road.start = [&] {
    fresh_home();
    start_poll("alice");
    spool("alice", "before-kill-1");
    return kiv({"send", "alice", "the-sent-one"});
  };
  road.finish = [&](long, const TraceResult& run) {
    // A killed run ends with 128 + SIGKILL; one that a power loss met
    // after its end keeps its own status, and what it reported stands.
    const bool accepted = run.status == 0;
    testing_support::expect_done_or_told(run);
    send_now("alice", "after-kill-1");
    std::string seen = stop_poll();
    seen += drained("alice");
    expect_quiet("alice");
    expect_each(seen, {"before-kill-1", "after-kill-1"}, true, run.killed);
    expect_each(seen, {"the-sent-one"}, accepted, twice_allowed(run));
    expect_none_if_refused(run, seen, "the-sent-one");
  };
  testing_support::enumerate_kill_points(road, GetParam());
}

// A poll that serves its listener (--once: it ends after one frame), killed
// at each point while a send delivers to it: from its start, through the
// frame's print, to its end. A send that said delivered had its message
// printed by the poll; any other send left it in the spool; the next
// reader of the perch gets what the poll did not print.
TEST_P(KillPointTest, PollServesASend) {
  KillPointRoad road;
  road.name = "kiv poll --once serving a send";
  std::optional<testing_support::RunResult> sent;
  road.start = [&] {
    fresh_home();
    sent.reset();
    return kiv({"poll", "alice", "listen", "--once"});
  };
  road.during = [&](const testing_support::DuringRun& traced) {
    const auto serving = [&] {
      return testing_support::poll_is_up("alice", static_cast<std::uint32_t>(traced.pid));
    };
    // A lasting fault may hold the poll before it serves: it is cleared
    // once the poll shows it holds, and the poll comes up by itself.
    traced.clear_when_held(serving);
    ASSERT_TRUE(testing_support::eventually([&] { return serving() || traced.ended(); }))
        << "the traced poll neither came up nor ended";
    sent = testing_support::run_kiv({"send", "alice", "the-sent-one"});
  };
  road.finish = [&](long, const TraceResult& run) {
    testing_support::expect_done_or_told(run);
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(sent->timed_out);
    EXPECT_EQ(sent->exit.code, 0) << sent->err;
    std::string seen = run.out;
    seen += drained("alice");
    expect_each(seen, {"the-sent-one"}, sent->exit.code == 0, twice_allowed(run));
    // The perch serves the next poll.
    send_now("alice", "after-kill-1");
    start_poll("alice");
    seen += stop_poll();
    seen += drained("alice");
    expect_quiet("alice");
    expect_each(seen, {"the-sent-one"}, sent->exit.code == 0, twice_allowed(run));
    expect_each(seen, {"after-kill-1"}, true, run.killed);
  };
  testing_support::enumerate_kill_points(road, GetParam());
}

// `kiv send` to a perch without a listener: its spool (and, while another
// process holds the spool's lock, its overflow folder) keeps the message.
// A kill may lose only the message of the killed send, never one stored
// before, and leaves the spool readable and writable.
class SpoolKillPointTest : public KillPointRoads,
                           public ::testing::WithParamInterface<std::tuple<bool, PointMode>> {
 protected:
  void send_road();
};

TEST_P(SpoolKillPointTest, SendToAPerchWithoutAListener) { send_road(); }

void SpoolKillPointTest::send_road() {
  const bool locked = std::get<0>(GetParam());
  const PointMode mode = std::get<1>(GetParam());
  std::optional<common::Result<common::sqlite::Database>> holder;
  // What the hooks showed before the send, in the failing-write runs.
  std::string shown_before;
  KillPointRoad road;
  road.name = locked ? "kiv send into a locked spool (overflow folder)" : "kiv send into a spool";
  road.start = [&] {
    holder.reset();
    fresh_home();
    testing_support::make_perch({.id = "alice", .session = SESSION});
    spool("alice", "before-kill-1");
    spool("alice", "before-kill-2");
    // The hooks showed the backlog: the send makes the perch's mark that
    // something waits afresh, on a disk that may not let it.
    shown_before = mode == PointMode::FailingWrite && !locked ? hooks_shown() : "";
    if (locked) {
      holder.emplace(common::spool::open_spool("alice", kdir()));
      EXPECT_TRUE(holder->ok());
      if (holder->ok()) {
        EXPECT_TRUE((*holder)->exec("BEGIN IMMEDIATE").ok());
      }
    }
    return kiv({"send", "alice", "the-sent-one"});
  };
  road.finish = [&](long, const TraceResult& run) {
    holder.reset();
    // A killed run ends with 128 + SIGKILL; one that a power loss met
    // after its end keeps its own status, and what it reported stands.
    const bool accepted = run.status == 0;
    testing_support::expect_done_or_told(run);
    // A send that said it delivered left a message a hook shows: the
    // perch's mark that something waits is there too (one the disk would
    // not let it make is one no hook ever sees).
    std::string seen = shown_before;
    if (mode == PointMode::FailingWrite && accepted && !locked) {
      seen += hooks_shown();
      EXPECT_NE(seen.find("the-sent-one", shown_before.size()), std::string::npos)
          << "the send said it delivered and no hook shows the message";
    }
    send_now("alice", "after-kill-1");
    seen += drained("alice");
    expect_quiet("alice");
    expect_each(seen, {"before-kill-1", "before-kill-2", "after-kill-1"}, true, run.killed);
    // The spool keeps one copy: a killed send stored it or did not.
    expect_each(seen, {"the-sent-one"}, accepted, false);
    expect_none_if_refused(run, seen, "the-sent-one");
  };
  testing_support::enumerate_kill_points(road, mode);
}

INSTANTIATE_TEST_SUITE_P(Spool, SpoolKillPointTest, ::testing::Combine(::testing::Bool(), kModes),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Locked" : "Free") + "_" +
                                  mode_name(std::get<1>(info.param));
                         });

// The same road with the home on an ext4 whose blocks (1 KiB) are smaller
// than a memory page, as mkfs makes them for small disks: there SQLite's
// log index grows with holes, whose blocks kiv allocates before SQLite maps
// them, and that allocation is a call the disk may refuse like any write.
// Making and mounting the file system needs privileges: where they are
// refused the road says so and skips, except under CI=true.
class SmallBlockSpoolKillPointTest : public SpoolKillPointTest {
 protected:
  SmallBlockSpoolKillPointTest() : disk_(root() / "disk.img", root() / "disk", 16 << 20, 1024) {
    env_.set("NUQ_HOME", (root() / "disk" / "home").string());
  }

  void SetUp() override {
    if (!disk_.ok()) {
      if (testing_support::under_ci()) {
        FAIL() << "cannot mount an ext4 with 1 KiB blocks (" << disk_.refusal()
               << "); under CI the small-block disk must be tried";
      }
      GTEST_SKIP() << "cannot mount an ext4 with 1 KiB blocks (" << disk_.refusal()
                   << "): not tried here";
    }
    SpoolKillPointTest::SetUp();
  }

  testing_support::LoopMount disk_;
};

TEST_P(SmallBlockSpoolKillPointTest, SendToAPerchWithoutAListener) { send_road(); }

INSTANTIATE_TEST_SUITE_P(SmallBlocks, SmallBlockSpoolKillPointTest,
                         ::testing::Values(std::make_tuple(false, PointMode::FailingWrite)),
                         [](const auto& info) {
                           return "Free_" + mode_name(std::get<1>(info.param));
                         });

// A poll taking one spooled row (--once), killed at each point: the row it
// printed or not, and the rows it left, all reach the next reader; the next
// poll of the perch serves.
TEST_P(KillPointTest, PollTakesASpooledRow) {
  KillPointRoad road;
  road.name = "kiv poll --once of a spool";
  road.start = [&] {
    fresh_home();
    testing_support::make_perch({.id = "alice", .session = SESSION});
    for (const char* body : {"spooled-1", "spooled-2", "spooled-3"}) spool("alice", body);
    return kiv({"poll", "alice", "listen", "--once"});
  };
  road.finish = [&](long, const TraceResult& run) {
    testing_support::expect_done_or_told(run);
    std::string seen = run.out;
    spool("alice", "after-kill-1");
    const auto next = testing_support::run_kiv({"poll", "alice", "listen", "--once"});
    EXPECT_FALSE(next.timed_out);
    EXPECT_EQ(next.exit.code, 0) << "the next poll failed: " << next.err;
    seen += next.out;
    seen += drained("alice");
    expect_quiet("alice");
    expect_each(seen, {"spooled-1", "spooled-2", "spooled-3", "after-kill-1"}, true,
                twice_allowed(run));
  };
  testing_support::enumerate_kill_points(road, GetParam());
}

// The hooks that show a perch's backlog (hook-check before a tool call,
// hook-prompt with the user's prompt), killed at each point: what a killed
// hook printed counts only when it is a whole JSON object (the client
// drops anything else); the next hooks show the rest.
// A hook's scenes: the plain one; its mark meeting a lock another process
// holds (it leaves a shown record for the next reader); the next hook
// applying such a record; a body too long for any block (announced, left
// for a poll).
enum class HookScene { Plain, MarkMeetsALock, AppliesAShownRecord, TooLongABody };

struct HookRoad {
  const char* label;
  const char* command;
  const char* event;
  HookScene scene = HookScene::Plain;
};

void PrintTo(const HookRoad& road, std::ostream* os) { *os << road.label; }

class HookKillPointTest : public KillPointRoads,
                          public ::testing::WithParamInterface<std::tuple<HookRoad, PointMode>> {
 protected:
  // Another process takes the spool's write lock and keeps it.
  void hold_lock() {
    holder_.emplace(common::spool::open_spool("alice", kdir()));
    ASSERT_TRUE(holder_->ok());
    ASSERT_TRUE((*holder_)->exec("BEGIN IMMEDIATE").ok());
  }

  // Takes the lock once the hook has printed its block (before its mark),
  // so that the mark meets the lock.
  std::function<void(const testing_support::SyscallEntry&)> lock_after_print() {
    return [this](const testing_support::SyscallEntry& entry) {
      if (!holder_ && entry.nr == SYS_write && entry.args[0] == 1) hold_lock();
    };
  }

  // The shown records no reader applied yet.
  static std::vector<std::string> shown_records() {
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::directory_iterator
             it(common::kivery::perch_dir("alice") / common::spool::SHOWN_DIR, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      // A record's temporary file, left by a hook killed while writing
      // it, is no record: no reader takes it.
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".tmp")) left.push_back(name);
    }
    return left;
  }

  std::optional<common::Result<common::sqlite::Database>> holder_;
};

TEST_P(HookKillPointTest, HookShowsTheBacklog) {
  const HookRoad hook = std::get<0>(GetParam());
  const std::vector<std::string> bodies{"waiting-1", "waiting-2", "waiting-3"};
  // Past any block, its token at its end (an announcement shows none of it).
  const std::string long_body =
      std::string(common::hook_output::MAX_HOOK_BLOCK_BYTES + 500, 'x') + "long-one-end";
  std::string before;  // what the hook that left a shown record showed
  KillPointRoad road;
  road.name = std::string("kiv ") + hook.command + " showing a backlog";
  if (hook.scene == HookScene::MarkMeetsALock) road.name += ", its mark meeting a held lock";
  if (hook.scene == HookScene::AppliesAShownRecord) road.name += ", applying a shown record";
  if (hook.scene == HookScene::TooLongABody) road.name += ", one body too long for any block";
  if (hook.scene == HookScene::MarkMeetsALock) road.made = lock_after_print();
  road.start = [&] {
    holder_.reset();
    before.clear();
    fresh_home();
    const auto info = common::types::InfoJson::create("alice", "listen", 1, SESSION,
                                                      common::types::PerchState::Listener,
                                                      std::nullopt, std::nullopt);
    EXPECT_TRUE(common::kivery::write_info("alice", info).ok());
    EXPECT_TRUE(common::kivery::write_ready_file("alice").ok());
    for (const auto& body : bodies) spool("alice", body);
    if (hook.scene == HookScene::TooLongABody) spool("alice", long_body);
    if (hook.scene == HookScene::AppliesAShownRecord) {
      // A hook whose mark met the lock: its shown record waits.
      TraceRequest first = kiv({hook.command}, input(hook.event));
      first.on_entry = [print = lock_after_print()](const testing_support::SyscallEntry& e) {
        print(e);
        return testing_support::TraceAction::Continue;
      };
      const TraceResult r = testing_support::trace_program(first);
      EXPECT_EQ(r.status, 0) << r.err;
      before = shown(r.out);
      holder_.reset();
      EXPECT_FALSE(shown_records().empty()) << "the first hook left no shown record";
    }
    return kiv({hook.command}, input(hook.event));
  };
  road.finish = [&](long, const TraceResult& run) {
    holder_.reset();
    // A hook that could not do its job says so; it never blocks the
    // client's tool call or prompt (exit 2), whatever its disk does.
    testing_support::expect_done_or_told(run);
    if (run.fault) {
      EXPECT_NE(run.status, 2) << "a failing disk blocked the client's call:\n" << run.err;
    }
    std::string seen = before + shown(run.out);
    // The next hooks, until one shows nothing.
    for (int i = 0; i < 5; ++i) {
      const auto next = testing_support::run_kiv({hook.command}, input(hook.event));
      EXPECT_EQ(next.exit.code, 0) << next.err;
      if (next.out.empty()) break;
      seen += shown(next.out);
    }
    // What the hooks passed over goes to a poll; nothing else is left.
    EXPECT_EQ(seen.find("long-one-end"), std::string::npos) << "a hook showed the long body";
    seen += drained("alice");
    expect_quiet("alice");
    EXPECT_TRUE(shown_records().empty())
        << "shown records left: " << testing::PrintToString(shown_records());
    // A hook whose disk fills between its claim and its mark shows what it
    // claimed once more (a case the README names), as may one that said it
    // failed; one failing write alone shows nothing twice silently.
    const bool twice =
        run.killed || (run.fault && run.fault->persistent) || testing_support::told_of_fault(run);
    expect_each(seen, bodies, true, twice);
    if (hook.scene == HookScene::TooLongABody) {
      expect_each(seen, {"long-one-end"}, true, twice);
    }
  };
  testing_support::enumerate_kill_points(road, std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, HookKillPointTest,
    ::testing::Combine(::testing::Values(HookRoad{"Check", "hook-check", "PreToolUse"},
                                         HookRoad{"Prompt", "hook-prompt", "UserPromptSubmit"},
                                         HookRoad{"CheckMarkMeetsALock", "hook-check", "PreToolUse",
                                                  HookScene::MarkMeetsALock},
                                         HookRoad{"CheckAppliesAShownRecord", "hook-check",
                                                  "PreToolUse", HookScene::AppliesAShownRecord},
                                         HookRoad{"CheckTooLongABody", "hook-check", "PreToolUse",
                                                  HookScene::TooLongABody}),
                       kModes),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).label) + "_" + mode_name(std::get<1>(info.param));
    });

// A poll taking a spooled row (--once) where a send made while another
// process held the spool's lock left an overflow file, and a row delivered
// long ago waits to be purged: the poll absorbs the file and purges the row
// under the lock, killed at each point. Every message reaches a reader, the
// delivered one never again, and no overflow file is left.
TEST_P(KillPointTest, PollAbsorbsAnOverflowFile) {
  KillPointRoad road;
  road.name = "kiv poll --once absorbing an overflow file";
  road.start = [&] {
    fresh_home();
    testing_support::make_perch({.id = "alice", .session = SESSION});
    spool("alice", "spooled-1");
    spool("alice", "delivered-long-ago");
    {
      auto db = common::spool::open_spool("alice", kdir());
      EXPECT_TRUE(db.ok());
      if (db.ok()) {
        EXPECT_TRUE(db->exec("UPDATE messages SET delivered = 1, created_at = created_at - 7200 "
                             "WHERE body = 'delivered-long-ago'")
                        .ok());
        EXPECT_TRUE(db->exec("BEGIN IMMEDIATE").ok());
        // The send meets the lock and leaves its message in the overflow
        // folder.
        send_now("alice", "overflowed-1");
      }
    }
    EXPECT_FALSE(overflow_files().empty()) << "the send left no overflow file";
    return kiv({"poll", "alice", "listen", "--once"});
  };
  road.finish = [&](long, const TraceResult& run) {
    testing_support::expect_done_or_told(run);
    const std::string seen = seen_after_absorbing(run);
    expect_each(seen, {"spooled-1", "overflowed-1"}, true, twice_allowed(run));
    EXPECT_EQ(seen.find("delivered-long-ago"), std::string::npos) << "a delivered row came back";
  };
  testing_support::enumerate_kill_points(road, GetParam());
}

// The same poll with a second overflow file that comes while the poll
// removes the first (its first look took that one in): the poll's claim
// takes the late one in and removes it, and the message must outlast a
// power loss from then on, as a row committed at the send did.
TEST_P(KillPointTest, PollClaimsAnOverflowFileThatCameLate) {
  const fs::path aside = root() / "late-overflow";
  bool arrived = false;
  const auto arrive = [&] {
    if (arrived) return;
    arrived = true;
    std::error_code ec;
    for (fs::directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec)) {
      fs::rename(
          it->path(),
          common::kivery::perch_dir("alice") / common::spool::OVERFLOW_DIR / it->path().filename(),
          ec);
      EXPECT_FALSE(ec) << ec.message();
    }
  };
  // A send that meets the lock leaves its message in the overflow folder.
  const auto overflow = [&](const std::string& body) {
    auto db = common::spool::open_spool("alice", kdir());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->exec("BEGIN IMMEDIATE").ok());
    send_now("alice", body);
  };
  KillPointRoad road;
  road.name = "kiv poll --once claiming an overflow file that came late";
  road.start = [&] {
    fresh_home();
    std::error_code ec;
    fs::remove_all(aside, ec);
    fs::create_directories(aside);
    arrived = false;
    testing_support::make_perch({.id = "alice", .session = SESSION});
    spool("alice", "spooled-1");
    overflow("overflowed-late");
    for (const auto& name : overflow_files()) {
      fs::rename(common::kivery::perch_dir("alice") / common::spool::OVERFLOW_DIR / name,
                 aside / name);
    }
    overflow("overflowed-1");
    EXPECT_EQ(overflow_files().size(), 1U) << "the sends left no overflow file";
    return kiv({"poll", "alice", "listen", "--once"});
  };
  road.made = [&](const testing_support::SyscallEntry& entry) {
    if (arrived || (entry.nr != SYS_unlink && entry.nr != SYS_unlinkat)) return;
    const std::string path = testing_support::read_tracee_string(
        entry.pid, entry.nr == SYS_unlink ? entry.args[0] : entry.args[1]);
    if (path.find("/" + std::string(common::spool::OVERFLOW_DIR) + "/") != std::string::npos) {
      arrive();
    }
  };
  road.finish = [&](long, const TraceResult& run) {
    testing_support::expect_done_or_told(run);
    // A run that ended before the first removal: the late file comes now.
    arrive();
    expect_each(seen_after_absorbing(run), {"spooled-1", "overflowed-1", "overflowed-late"}, true,
                twice_allowed(run));
  };
  testing_support::enumerate_kill_points(road, GetParam());
}

// `kiv send` to a poll that does not take its frame in time (the poll is
// stopped): the sender stores a copy held for that poll and resets the
// connection, killed at each point. Then the poll goes on (and settles the
// copy: it printed the frame or lets the copy go) or is gone (the next
// reader ends the hold). The message reaches a reader once, twice at most
// after the kill, and is lost only when the send was killed before it was
// accepted.
class HeldCopyKillPointTest : public KillPointRoads,
                              public ::testing::WithParamInterface<std::tuple<bool, PointMode>> {};

TEST_P(HeldCopyKillPointTest, SendPastTheTakeTimeout) {
  const bool poll_goes_on = std::get<0>(GetParam());
  KillPointRoad road;
  road.name = poll_goes_on ? "kiv send past the take timeout (the poll goes on)"
                           : "kiv send past the take timeout (the poll is gone)";
  road.start = [&] {
    fresh_home();
    start_poll("alice");
    poll_->send_signal(SIGSTOP);
    return kiv({"send", "alice", "the-sent-one"});
  };
  road.finish = [&](long, const TraceResult& run) {
    // A killed run ends with 128 + SIGKILL; one that a power loss met
    // after its end keeps its own status, and what it reported stands.
    const bool accepted = run.status == 0;
    testing_support::expect_done_or_told(run);
    std::string seen;
    if (poll_goes_on) {
      poll_->send_signal(SIGCONT);
      send_now("alice", "after-kill-1");
      seen = stop_poll();
    } else {
      poll_->send_signal(SIGKILL);
      EXPECT_TRUE(poll_->finish().has_value());
      poll_.reset();
      send_now("alice", "after-kill-1");
    }
    seen += drained("alice");
    expect_quiet("alice");
    expect_each(seen, {"after-kill-1"}, true, run.killed);
    expect_each(seen, {"the-sent-one"}, accepted, twice_allowed(run));
    expect_none_if_refused(run, seen, "the-sent-one");
  };
  testing_support::enumerate_kill_points(road, std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Held, HeldCopyKillPointTest, ::testing::Combine(::testing::Bool(), kModes),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "PollGoesOn" : "PollGone") +
                                  "_" + mode_name(std::get<1>(info.param));
                         });

// The seal of a psyche's session log (commit to the agent's branch, then
// empty the log), its process or one of its git runs killed at each point:
// every row written before is in the log or in the branch, and the next
// seal commits what the log holds.
class SealKillPointTest : public testing_support::TrackedTest,
                          public ::testing::WithParamInterface<PointMode> {
 protected:
  void SetUp() override { REQUIRE_TRACING(); }

  // Each run in a home of its own: the store's process keeps what it
  // learnt of the home it opened.
  void fresh_home() {
    const fs::path fresh = root() / ("home-" + std::to_string(++runs_));
    env_.set("NUQ_HOME", fresh.string());
    tracked_ = fresh / "psyches" / "tracked";
  }

  std::string in_store_seed(const std::vector<std::string>& args) const {
    return testing_support::git_ok(tracked_ / "seed", args);
  }

  // Every version of the log the branch ever held, and the log now.
  std::string everything_kept(const std::string& id) const {
    return in_store_seed({"log", "-p", "--format=", "a-" + id, "--", "sessions.log"}) +
           testing_support::read_file(tracked_ / "agents" / id / "sessions.log");
  }

  int runs_ = 0;
  fs::path tracked_;
};

TEST_P(SealKillPointTest, SealOfTheSessionLog) {
  const std::string first = "11111111-1111-4111-8111-111111111111";
  const std::string second = "22222222-2222-4222-8222-222222222222";
  const std::string third = "33333333-3333-4333-8333-333333333333";
  KillPointRoad road;
  road.name = "seal of a psyche's session log";
  // The store's files are git's, left to its guarantees.
  road.power_loss = false;
  road.start = [&] {
    fresh_home();
    const auto made = common::tracked::append_session_entry("ada", first, "boot");
    EXPECT_TRUE(made.ok()) << made.error().message();
    EXPECT_TRUE(common::tracked::append_session_entry("ada", second, "commune").ok());
    TraceRequest request;
    request.argv = {(testing_support::fakes_dir() / "session_log_seal").string(), "seal", "ada",
                    "2"};
    return request;
  };
  road.finish = [&](long, const TraceResult& run) {
    testing_support::expect_done_or_told(run);
    const std::string kept = everything_kept("ada");
    for (const auto& uuid : {first, second}) {
      EXPECT_NE(kept.find(uuid), std::string::npos) << uuid << " was written and lost";
    }
    // The store goes on: a row and a seal after the kill are committed.
    // They come later, as a psyche's next generation does: whatever lock
    // file the killed git left is old by then.
    // A later command meets no lock file the killed git left: it is old by
    // then, as it is for a user's next save.
    testing_support::age_lock_files(tracked_);
    const auto appended = common::tracked::append_session_entry("ada", third, "pulse");
    ASSERT_TRUE(appended.ok()) << appended.error().message();
    const auto sealed = common::tracked::seal_and_rotate("ada", 3);
    ASSERT_TRUE(sealed.ok()) << "the seal after the kill failed: " << sealed.error().message();
    const std::string head = in_store_seed({"show", "a-ada:sessions.log"});
    EXPECT_NE(head.find(third), std::string::npos) << head;
  };
  testing_support::enumerate_kill_points(road, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, SealKillPointTest, kModes,
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
