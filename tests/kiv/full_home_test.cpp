// The home on a real small file system that fills up, once with a file that
// takes every free block and once with empty files that take every free
// inode, met by the built kiv: a live agent's message, a send into a spool
// and the hook that shows it, a context save, `kiv doctor`, and a wrapper
// whose inner poll dies while nothing can be written. While the file
// system is full nothing runs twice or without end, nothing a command
// called delivered is lost, the user is told which file and why, and once
// the room is back everything goes on by itself.
//
// Mounting needs privileges: where the mount is refused the tests say so
// and skip, except under CI=true, where that is a failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/registry.h"
#include "common/platform/process.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/git_fixture.h"
#include "support/perch_fixture.h"
#include "support/real_wrapper.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Exhaust;
using testing_support::FakeClaude;
using testing_support::Filler;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::SELF_SESSION;
using testing_support::TmpfsMount;
using testing_support::WAIT_LIMIT;
using testing_support::write_file;

namespace testing_support {
// How test names and failures show the resource a filler takes.
void PrintTo(Exhaust what, std::ostream* out) {
  *out << (what == Exhaust::Space ? "space" : "inodes");
}
}  // namespace testing_support

namespace {

// Room for the tracked store, the logs and a few spools, and no more: the
// fillers take the rest in a moment.
constexpr const char* kHomeSize = "16m";
constexpr std::uint64_t kHomeInodes = 4096;

// A wrapper that could not record an input waits before it tries again,
// backing off up to a minute: once the room is back, the input runs within
// that minute and the usual bound.
constexpr auto kAfterRoom = WAIT_LIMIT + 60s;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Whether `line` names a file (a path, or a file name with its extension)
// and says the file system had no room or no inode left.
bool names_file_and_cause(const std::string& line) {
  static const std::regex file(R"((/[^\s:'"]+)|([\w.-]+\.(json|db|md|log|lock|xml|txt))|(\.has-messages))");
  const std::string low = lower(line);
  const bool cause = low.find("no space left") != std::string::npos ||
                     low.find("full") != std::string::npos ||
                     low.find("inode") != std::string::npos;
  return cause && std::regex_search(line, file);
}

bool any_line_names_file_and_cause(const std::string& text) {
  const auto lines = lines_of(text);
  return std::any_of(lines.begin(), lines.end(), names_file_and_cause);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string hook_input(const std::string& session) {
  return R"({"session_id":")" + session + R"(","hook_event_name":"PreToolUse"})";
}

const char* name_of(Exhaust what) { return what == Exhaust::Space ? "Space" : "Inodes"; }

class FullHomeTest : public testing_support::RealWrapperTest,
                     public testing::WithParamInterface<Exhaust> {
 protected:
  FullHomeTest()
      : mount_(home(), kHomeSize, kHomeInodes), filler_(home() / "filler", GetParam()) {}

  void SetUp() override {
    if (mount_.ok()) return;
    if (testing_support::under_ci()) {
      FAIL() << "cannot mount a tmpfs on the home (" << mount_.refusal()
             << "); under CI the full file system must be tried";
    }
    GTEST_SKIP() << "cannot mount a tmpfs on the home (" << mount_.refusal()
                 << "): a full file system is not tried here";
  }

  // Takes every free block or inode of the home; fails the test when the
  // file system did not refuse in the end.
  void fill() { ASSERT_TRUE(filler_.fill()) << filler_.error(); }

  static RunResult kiv(const std::vector<std::string>& args,
                       std::optional<std::string> input = std::nullopt) {
    RunResult r = testing_support::run_kiv(args, std::move(input),
                                           {{"KIV_SESSION_ID", SELF_SESSION}});
    EXPECT_FALSE(r.timed_out) << "kiv " << args.front() << " hung";
    EXPECT_TRUE(r.exit.exited) << "kiv " << args.front() << " died of signal " << r.exit.signal;
    return r;
  }

  // `live start <id>` as the Self's session runs it; the wrapper's pid.
  std::uint32_t start(const std::string& id) {
    const auto run = kiv({"live", "start", id, "--period", "3600"});
    EXPECT_EQ(run.exit.code, 0) << run.err;
    const auto pid = live::wrapper_finder::read_pid_file(id);
    EXPECT_TRUE(pid.has_value());
    if (pid) adopt_wrapper(*pid);
    return pid.value_or(0);
  }

  std::string wrapper_log() const {
    return read_file(common::kivery::nuq_home() / "logs" / "x" / "wrapper.log");
  }

  // What the user is shown of the live agents now.
  std::string status() {
    std::string shown;
    for (const auto& args : std::vector<std::vector<std::string>>{{"live", "list", "--all"},
                                                                 {"live", "list-psyches"}}) {
      const RunResult r = kiv(args);
      shown += r.out + r.err;
    }
    return shown;
  }

  // Whether the wrapper's log or the live agents' status names a file and
  // the cause it could not be written.
  bool told() { return any_line_names_file_and_cause(wrapper_log() + "\n" + status()); }

  std::string stdin_of(int n) const { return fake_.call(n).stdin_text.value_or(""); }

  // How many stand-in runs so far were given `text`.
  int runs_given(const std::string& text) const {
    int count = 0;
    for (int n = 1; n <= fake_.call_count(); ++n) {
      if (stdin_of(n).find(text) != std::string::npos) ++count;
    }
    return count;
  }

  bool call_waiting(int n) {
    return eventually([&] { return fake_.call_count() >= n && fake_.call(n).waiting; });
  }

  static std::optional<std::uint32_t> inner_poll(const std::string& id) {
    const auto row = common::registry::lookup(id + "-psyche", common::kivery::kivery_dir());
    if (!row || !row->pid || !common::process::is_alive(*row->pid)) return std::nullopt;
    return *row->pid;
  }

  // `text` has reached a run, no record of a turn waits, and the wrapper
  // polls again with no turn under way; the count of runs given it.
  int reached_and_settled(const std::string& text, std::chrono::milliseconds bound) {
    EXPECT_TRUE(eventually(
        [&] {
          if (runs_given(text) < 1) return false;
          if (fs::exists(live::wrapper::pending_turn_path("x-psyche")) ||
              fs::exists(common::taken_inputs::taken_inputs_path("x-psyche"))) {
            return false;
          }
          const std::string log = wrapper_log();
          const auto polling = log.rfind("poll iteration ");
          const auto turn = log.rfind("[STDIN]");
          return polling != std::string::npos && (turn == std::string::npos || polling > turn);
        },
        bound))
        << text << "\n" << wrapper_log();
    return runs_given(text);
  }

  // `live stop x` finds the wrapper and ends it.
  void stop_finds(std::uint32_t wrapper) {
    const RunResult down = kiv({"live", "stop", "x"});
    EXPECT_EQ(down.exit.code, 0) << down.out << down.err;
    EXPECT_EQ(down.out.find("was running"), std::string::npos) << down.out;
    EXPECT_EQ(down.err.find("was running"), std::string::npos) << down.err;
    EXPECT_TRUE(eventually([&] { return !common::process::is_alive(wrapper); }))
        << "the wrapper outlived its stop\n"
        << wrapper_log();
  }

  // A command that refused for lack of room: status non-zero, one line that
  // names the file and the cause, never SQLite's words for it.
  static void expect_refusal(const RunResult& r, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_NE(r.exit.code, 0);
    const auto lines = lines_of(r.err);
    EXPECT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(any_line_names_file_and_cause(r.err)) << r.err;
  }

  TmpfsMount mount_;
  Filler filler_;
};

// A message for the psyche waits in its spool while a turn holds the
// wrapper; the disk fills, the turn ends, and the wrapper meets the message
// with no room to record it: it holds it, tells the user, and runs it once
// when the room is back. A send made meanwhile either gets through or
// says it did not.
TEST_P(FullHomeTest, ALiveAgentsMessageWaitsOutTheFullDiskAndRunsOnce) {
  const std::uint32_t wrapper = start("x");
  ASSERT_TRUE(call_done(1)) << wrapper_log();
  const fs::path held = root() / "held";  // outside the full file system
  fake_.queue(2, {{"wait_for", held.string()}, {"stdout", FakeClaude::json_result("Noted.")}});
  ASSERT_EQ(kiv({"send", "x-psyche", "alice"}, std::string("hold the wrapper")).exit.code, 0);
  ASSERT_TRUE(call_waiting(2)) << wrapper_log();
  const std::string before = "sent before the disk filled";
  const RunResult spooled = kiv({"send", "x-psyche", "alice"}, before);
  ASSERT_EQ(spooled.exit.code, 0) << spooled.err;

  fill();
  const std::string during = "sent while the disk was full";
  const RunResult sent_full = kiv({"send", "x-psyche", "alice"}, during);
  EXPECT_EQ(sent_full.err.find("readonly database"), std::string::npos) << sent_full.err;
  if (sent_full.exit.code != 0) expect_refusal(sent_full, "send while full");
  write_file(held, "");

  // The user is told, unless the message found room after all and ran.
  EXPECT_TRUE(eventually([&] {
    return told() || runs_given(before) >= 1 || !common::process::is_alive(wrapper);
  })) << wrapper_log() << "\n" << status();
  EXPECT_LE(runs_given(before), 1) << "run again while the disk was full";
  EXPECT_LE(runs_given(during), 1) << "run again while the disk was full";
  ASSERT_TRUE(common::process::is_alive(wrapper)) << "the wrapper ended on a full disk\n"
                                                  << wrapper_log();

  filler_.release();
  EXPECT_EQ(reached_and_settled(before, kAfterRoom), 1) << wrapper_log();
  if (sent_full.exit.code == 0) {
    EXPECT_EQ(reached_and_settled(during, kAfterRoom), 1) << wrapper_log();
  } else {
    EXPECT_EQ(runs_given(during), 0) << "a send that said it failed reached a turn";
  }
  // The wrapper goes on with the next message as ever.
  ASSERT_EQ(kiv({"send", "x-psyche", "alice"}, std::string("after the room came back")).exit.code,
            0);
  EXPECT_EQ(reached_and_settled("after the room came back", WAIT_LIMIT), 1) << wrapper_log();
  stop_finds(wrapper);
}

// Sends to a perch nobody listens on, shown by its session's hook: with no
// room, a send either delivers (and a hook shows the message once, now or
// once the room is back) or says in one line that it did not; a message is
// shown again at most once, and only after a hook on the full disk showed
// it.
TEST_P(FullHomeTest, ASendThroughAFullDiskIsShownOnceOrSaysItWasNot) {
  testing_support::make_perch({.id = "alice", .session = "sess-full"});
  // A lived-in perch: its spool made, its last message shown, its marker
  // of waiting messages gone again.
  const std::string first = "shown before the disk filled";
  ASSERT_EQ(kiv({"send", "alice", "bob"}, first).exit.code, 0);
  std::string shown = kiv({"hook-check"}, hook_input("sess-full")).out;
  ASSERT_EQ(occurrences(shown, first), 1u) << shown;

  fill();
  std::vector<std::pair<std::string, bool>> sends;  // body, said delivered
  for (int n = 0; n < 3; ++n) {
    const std::string body = "sent while full #" + std::to_string(n);
    const RunResult r = kiv({"send", "alice", "bob"}, body);
    EXPECT_EQ(r.err.find("readonly database"), std::string::npos) << r.err;
    if (r.exit.code != 0) expect_refusal(r, body);
    sends.emplace_back(body, r.exit.code == 0);
  }
  // A hook on the full disk that showed a message it could neither mark
  // nor record as shown gives it back, and a later hook shows it once
  // more: the one repeat a failing disk may cause here.
  std::string shown_full;
  for (int call = 0; call < 3; ++call) {
    shown_full += kiv({"hook-check"}, hook_input("sess-full")).out;
    filler_.fill();  // what a hook gave back is taken again
  }
  filler_.release();
  std::string shown_after;
  for (int call = 0; call < 2; ++call) {
    shown_after += kiv({"hook-check"}, hook_input("sess-full")).out;
  }
  shown += shown_full + shown_after;
  EXPECT_EQ(occurrences(shown, first), 1u) << shown;
  for (const auto& [body, delivered] : sends) {
    SCOPED_TRACE(body + (delivered ? " (send said delivered)" : " (send said not delivered)"));
    if (!delivered) {
      EXPECT_EQ(occurrences(shown, body), 0u) << shown;
      continue;
    }
    EXPECT_GE(occurrences(shown, body), 1u) << "lost:\n" << shown;
    EXPECT_LE(occurrences(shown, body), 2u) << shown;
    EXPECT_LE(occurrences(shown_after, body), 1u) << shown_after;
    if (occurrences(shown_full, body) == 0) {
      EXPECT_EQ(occurrences(shown_after, body), 1u) << shown_after;
    }
  }
  // And the spool takes the next one as ever.
  ASSERT_EQ(kiv({"send", "alice", "bob"}, std::string("after the room came back")).exit.code, 0);
  EXPECT_EQ(occurrences(kiv({"hook-check"}, hook_input("sess-full")).out,
                        "after the room came back"),
            1u);
}

// A context save at several levels of room, from none to a little: it
// either commits (and says so) or says it did not commit and fails; the
// store's git stays whole at every level, and a save goes through once the
// room is back.
TEST_P(FullHomeTest, AContextSaveCommitsOrSaysNotCommittedAndTheStoreStaysWhole) {
  const auto save = [&](const std::string& summary) {
    return kiv({"live", "context-save", "x", summary});
  };
  const auto fsck_clean = [&](const std::string& when) {
    const auto fsck = testing_support::git_run(seed(), {"fsck", "--full", "--no-progress"});
    EXPECT_EQ(fsck.code, 0) << when << "\n" << fsck.out << fsck.err;
    EXPECT_EQ(fsck.err.find("error"), std::string::npos) << when << "\n" << fsck.err;
  };
  const auto committed = [&](const std::string& summary) {
    const auto shown = testing_support::git_run(agent("x"), {"show", "HEAD:live_context.md"});
    return shown.code == 0 && shown.out.find(summary) != std::string::npos;
  };
  const RunResult made = save("the store before the disk filled");
  ASSERT_EQ(made.exit.code, 0) << made.out << made.err;
  ASSERT_TRUE(committed("the store before the disk filled"));

  // Room left after the filler: bytes, or inodes.
  const std::vector<std::uint64_t> levels = GetParam() == Exhaust::Space
                                                ? std::vector<std::uint64_t>{0, 4096, 65536, 262144}
                                                : std::vector<std::uint64_t>{0, 1, 2, 4, 8, 32};
  for (const std::uint64_t level : levels) {
    const std::string summary = "saved with " + std::to_string(level) + " left";
    SCOPED_TRACE(summary);
    fill();
    filler_.leave_free(level);
    const RunResult r = save(summary);
    const std::string said = r.out + r.err;
    if (r.exit.code == 0) {
      EXPECT_NE(said.find("context saved"), std::string::npos) << said;
      EXPECT_TRUE(committed(summary)) << "said saved, not committed:\n" << said;
    } else {
      EXPECT_EQ(said.find("context saved"), std::string::npos) << said;
      // A file written but not committed says so; one that could not be
      // written names itself and the cause.
      if (read_file(agent("x") / "live_context.md").find(summary) != std::string::npos) {
        EXPECT_NE(said.find("not committed"), std::string::npos) << said;
      } else {
        EXPECT_TRUE(any_line_names_file_and_cause(said)) << said;
      }
    }
    if (level == 0) {
      EXPECT_NE(r.exit.code, 0) << "saved with no room at all:\n" << said;
    }
    fsck_clean(summary);
    filler_.release();
  }

  const RunResult again = save("after the room came back");
  EXPECT_EQ(again.exit.code, 0) << again.out << again.err;
  EXPECT_TRUE(committed("after the room came back"));
  fsck_clean("after the room came back");
}

// `kiv doctor` on a full home fails and names the problem: a line it does
// not show while there is room speaks of the free space, or of the inodes,
// of the home's file system.
TEST_P(FullHomeTest, DoctorNamesTheFullFileSystem) {
  ASSERT_EQ(kiv({"send", "alice", "bob"}, std::string("a spool to look at")).exit.code, 0);
  const RunResult roomy = kiv({"doctor"});
  fill();
  const RunResult full = kiv({"doctor"});
  EXPECT_NE(full.exit.code, 0) << full.out << full.err;
  const auto seen = lines_of(roomy.out + roomy.err);
  const std::vector<std::string> words = GetParam() == Exhaust::Space
                                             ? std::vector<std::string>{"space", "free"}
                                             : std::vector<std::string>{"inode"};
  bool named = false;
  for (const auto& line : lines_of(full.out + full.err)) {
    if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
    const std::string low = lower(line);
    const bool of_home = line.find(home().string()) != std::string::npos ||
                         low.find("file system") != std::string::npos ||
                         low.find("disk") != std::string::npos;
    for (const auto& word : words) {
      if (of_home && low.find(word) != std::string::npos) named = true;
    }
  }
  EXPECT_TRUE(named) << "with room:\n" << roomy.out << roomy.err << "\nfull:\n"
                     << full.out << full.err;
  EXPECT_EQ((full.out + full.err).find("readonly database"), std::string::npos) << full.err;
}

// The wrapper's inner poll dies while nothing can be written: the polls it
// starts in its place cannot set up the psyche's perch. The wrapper keeps
// running and says why, `live stop` finds it, and once the room is back a
// message reaches one turn.
TEST_P(FullHomeTest, AWrapperWhoseInnerPollCannotStartKeepsRunning) {
  const std::uint32_t wrapper = start("x");
  ASSERT_TRUE(call_done(1)) << wrapper_log();
  std::optional<std::uint32_t> poll;
  ASSERT_TRUE(eventually([&] { return (poll = inner_poll("x")).has_value(); })) << wrapper_log();

  fill();
  ASSERT_EQ(::kill(static_cast<pid_t>(*poll), SIGKILL), 0);
  // The user is told, unless a new poll found room after all.
  EXPECT_TRUE(eventually([&] {
    const auto now = inner_poll("x");
    return told() || (now && *now != *poll) || !common::process::is_alive(wrapper);
  })) << wrapper_log() << "\n" << status();
  ASSERT_TRUE(common::process::is_alive(wrapper)) << "the wrapper ended on a full disk\n"
                                                  << wrapper_log();

  filler_.release();
  const std::string after = "after the room came back";
  EXPECT_TRUE(eventually([&] { return inner_poll("x").has_value(); }, kAfterRoom))
      << wrapper_log();
  ASSERT_EQ(kiv({"send", "x-psyche", "alice"}, after).exit.code, 0);
  EXPECT_EQ(reached_and_settled(after, WAIT_LIMIT), 1) << wrapper_log();
  stop_finds(wrapper);
}

INSTANTIATE_TEST_SUITE_P(Home, FullHomeTest, testing::Values(Exhaust::Space, Exhaust::Inodes),
                         [](const testing::TestParamInfo<Exhaust>& info) {
                           return std::string(name_of(info.param));
                         });

}  // namespace
