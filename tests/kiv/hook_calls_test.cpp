// What each hook's common road costs, as a count of system calls and minor
// page faults (a clock cannot be trusted on a loaded machine; a count gives
// the same figure there as on a quiet one). The scenarios are those that
// bench/report.sh times (tests/support/hook_scenes). Each has a budget
// below, per call; a run that makes more calls than its budget fails and
// lists the calls that were added, so a change that adds one to a hook's
// road says so in the open and raises the budget with its reasons.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/git_fixture.h"
#include "support/hook_scenes.h"
#include "support/process_chain.h"
#include "support/syscall_trace.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace scenes = testing_support::hook_scenes;
using testing_support::TempHomeTest;
using testing_support::TraceRequest;
using testing_support::TraceResult;

namespace {

// The ceilings, per scenario: calls by name (a call not listed has a budget
// of none), and minor faults. The calls are exact: the same build in the
// same scenario makes the same calls, so any rise is a change of the road.
// The faults vary by a few between runs and have a quarter more room (a
// hook's code moved out of the hot list, cmake/kiv_hot.ld, costs about
// that much: run bench/hot_functions.sh; the list holds the C library's
// string functions of the CPU it was made on, and another CPU's variants
// cost a few faults more).
//
// The hooks start in the root directory, the live perch's in its project,
// whose depth is taken off the readlink count (resolving a directory reads
// each component).
//
// Run with KIV_CALLS_EXE=<another kiv> to count another build (an older
// release) in the same scenarios.
struct Budget {
  const char* scenario;
  const char* calls;
  long faults;
};
const Budget kBudgets[] = {
    {"hook-check, no perch",
     "arch_prctl:1 brk:5 close:3 execve:1 exit_group:1 geteuid:1 getpid:1 "
     "getppid:1 getrandom:1 mprotect:1 newfstatat:6 openat:3 prlimit64:1 "
     "read:8 readlink:1 rseq:1 set_robust_list:1 set_tid_address:1",
     95},
    {"hook-check, perch no poll",
     "arch_prctl:1 brk:5 close:3 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:8 openat:3 prlimit64:1 read:8 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     95},
    {"hook-prompt, perch",
     "arch_prctl:1 brk:5 close:4 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:9 openat:4 prlimit64:1 read:10 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     96},
    {"hook-idle, perch",
     "arch_prctl:1 brk:5 close:4 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:8 openat:4 prlimit64:1 read:10 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     95},
    {"session-start, no perch",
     "arch_prctl:1 brk:5 close:10 execve:1 exit_group:1 getcwd:2 geteuid:1 "
     "getpid:1 getppid:1 getrandom:1 mprotect:1 newfstatat:17 openat:10 "
     "prlimit64:1 read:16 readlink:3 rseq:1 set_robust_list:1 "
     "set_tid_address:1 write:1",
     105},
    {"1000: hook-check, no perch",
     "arch_prctl:1 brk:5 close:3 execve:1 exit_group:1 geteuid:1 getpid:1 "
     "getppid:1 getrandom:1 mprotect:1 newfstatat:6 openat:3 prlimit64:1 "
     "read:8 readlink:1 rseq:1 set_robust_list:1 set_tid_address:1",
     95},
    {"1000: hook-check, perch no poll",
     "arch_prctl:1 brk:5 close:3 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:8 openat:3 prlimit64:1 read:8 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     95},
    {"1000: hook-prompt, perch",
     "arch_prctl:1 brk:5 close:4 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:9 openat:4 prlimit64:1 read:10 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     96},
    {"1000: hook-idle, perch",
     "arch_prctl:1 brk:5 close:4 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:8 openat:4 prlimit64:1 read:10 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     95},
    {"1000: session-start, no perch",
     "arch_prctl:1 brk:5 close:10 execve:1 exit_group:1 getcwd:2 geteuid:1 "
     "getpid:1 getppid:1 getrandom:1 mprotect:1 newfstatat:17 openat:10 "
     "prlimit64:1 read:16 readlink:3 rseq:1 set_robust_list:1 "
     "set_tid_address:1 write:1",
     107},
    {"session-start, own live perch",
     "arch_prctl:1 brk:7 close:25 execve:1 exit_group:1 fcntl:6 getcwd:2 "
     "getdents64:6 geteuid:1 getpid:1 getppid:1 getrandom:1 mprotect:1 "
     "newfstatat:41 openat:29 prlimit64:1 read:35 rename:3 rseq:1 "
     "set_robust_list:1 set_tid_address:1 uname:1 unlink:1 write:5",
     125},
};

const char* const kSession = "5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42";
const char* const kStranger = "9f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";

std::map<std::string, long> parse_calls(const std::string& text) {
  std::map<std::string, long> calls;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const auto colon = item.find(':');
    calls[item.substr(0, colon)] = std::stol(item.substr(colon + 1));
  }
  return calls;
}

std::string format_calls(const std::map<std::string, long>& calls) {
  std::string text;
  for (const auto& [name, n] : calls) {
    if (!text.empty()) text += ' ';
    text += name + ":" + std::to_string(n);
  }
  return text;
}

// A hook input of about 2 KB, as Claude Code sends them.
std::string hook_input(const std::string& session, const std::string& event) {
  const std::string pad(1800, 'x');
  std::string text =
      R"({"session_id":")" + session + R"(","transcript_path":"/home/u/.claude/projects/p/)" +
      session + R"(.jsonl","cwd":"/home/u/p","permission_mode":"default","hook_event_name":")" +
      event + R"(",)";
  if (event == "PreToolUse") {
    text += R"("tool_name":"Bash","tool_input":{"command":"echo )" + pad +
            R"(","description":"Echo"}})";
  } else if (event == "UserPromptSubmit") {
    text += R"("prompt":")" + pad + R"("})";
  } else if (event == "SessionStart") {
    text += R"("source":"startup"})";
  } else {
    text += R"("message":")" + pad + R"("})";
  }
  return text;
}

// Why the budgets cannot be checked here, if they cannot: they are the
// calls of the static link (a dynamic one adds the loader's), and need a
// kernel that lets this process trace its children.
std::optional<std::string> cannot_count() {
  if (!KIV_LINK_STATIC && std::getenv("KIV_CALLS_EXE") == nullptr) {
    return "built with KIV_LINK other than static";
  }
  TraceRequest probe;
  probe.argv = {"/bin/true"};
  if (const auto r = testing_support::trace_program(probe); !r.permitted) {
    return "ptrace refused here (" + r.refused + ")";
  }
  return std::nullopt;
}

class HookCallsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    env_.set("CLAUDE_ENV_FILE", "/dev/null");
    for (const char* name :
         {"KIV_SESSION_ID", "CLAUDE_PLUGIN_ROOT", "KIV_HANDOFF_CHILD", "NUQ_TRAMPOLINE_GUARD",
          "KIV_SKIP_RESUME", "KIV_ECHO_COMMUNE", "NUQ_TRACE", "KIV_UNDER_WRAPPER"}) {
      env_.unset(name);
    }
    fs::create_directories(root() / "user");
    fs::create_directories(root() / "claude");
  }

  // Runs `command` to settle what first runs leave (the session cache),
  // then once traced; `before` runs ahead of each.
  TraceResult measure(const std::string& command, const std::string& input,
                      const fs::path& cwd = {}, const std::function<void()>& before = {}) {
    TraceRequest request;
    const char* other = std::getenv("KIV_CALLS_EXE");
    request.argv = {other != nullptr && *other != '\0' ? std::string(other)
                                                       : testing_support::kiv_exe().string(),
                    command};
    request.input = input;
    // Where a hook starts changes what resolving its directory costs: one
    // readlink per component. The root has none; a project's depth is taken
    // off in check().
    request.cwd = cwd.empty() ? fs::path("/") : cwd;
    // Twice: the first lookup in a kivery also starts the change file that
    // the session cache's entries rest on.
    for (int warm = 0; warm < 2; ++warm) {
      if (before) before();
      settle_kivery();
      (void)testing_support::trace_program(request);
    }
    if (before) before();
    settle_kivery();
    return testing_support::trace_program(request);
  }

  // A lived-in kivery has not changed for a while: the hooks trust what
  // their session cache says of it only then (a change made within the
  // file system's time granularity could hide). Its time is set to the same
  // moment before every run, as a kivery that saw no change since.
  void settle_kivery() {
    const fs::path kivery = home() / "kivery";
    std::error_code ec;
    if (fs::exists(kivery, ec)) fs::last_write_time(kivery, settled_at_, ec);
  }

  const fs::file_time_type settled_at_ =
      fs::file_time_type::clock::now() - std::chrono::seconds(60);

  void check(const std::string& scenario, TraceResult run, const fs::path& cwd = "/") {
    ASSERT_TRUE(run.permitted);
    const fs::path relative = cwd.relative_path();
    const long depth = std::distance(relative.begin(), relative.end());
    if (auto it = run.calls.find("readlink"); it != run.calls.end() && it->second >= depth) {
      it->second -= depth;
      run.total_calls -= depth;
    }
    EXPECT_EQ(run.status, 0) << scenario << ": " << run.err;
    std::printf("[ counted  ] %s: %ld calls, %ld minor faults\n    %s\n", scenario.c_str(),
                run.total_calls, run.minor_faults, format_calls(run.calls).c_str());
    const Budget* budget = nullptr;
    for (const auto& b : kBudgets) {
      if (scenario == b.scenario) budget = &b;
    }
    ASSERT_NE(budget, nullptr) << "no budget for " << scenario;
    const auto allowed = parse_calls(budget->calls);
    long allowed_total = 0;
    for (const auto& [name, n] : allowed) allowed_total += n;
    std::string added;
    for (const auto& [name, n] : run.calls) {
      const auto it = allowed.find(name);
      const long limit = it == allowed.end() ? 0 : it->second;
      if (n > limit) {
        added +=
            "  " + name + ": " + std::to_string(n) + " (budget " + std::to_string(limit) + ")\n";
      }
    }
    EXPECT_TRUE(added.empty()) << scenario << " makes calls beyond its budget (" << run.total_calls
                               << " calls, budget " << allowed_total << "):\n"
                               << added;
    EXPECT_LE(run.minor_faults, budget->faults) << scenario << ": minor page faults";
  }
};

TEST_F(HookCallsTest, EachHooksCommonRoadKeepsWithinItsBudget) {
  if (const auto why = cannot_count()) GTEST_SKIP() << *why;
  // The test process stands for Claude Code above the hooks, as the bench's
  // timer does.
  const testing_support::ScopedProcessName claude("claude-count");
  const std::string none = hook_input(kStranger, "PreToolUse");
  const std::string mine = hook_input(kSession, "PreToolUse");
  const std::string prompt = hook_input(kSession, "UserPromptSubmit");
  const std::string idle = hook_input(kSession, "Notification");
  const std::string start = hook_input(kStranger, "SessionStart");

  // An empty kivery but for the session's own perch, then the same with
  // 1,000 perches of other sessions (half of them up).
  for (const std::string prefix : {"", "1000: "}) {
    if (!prefix.empty()) {
      ASSERT_TRUE(scenes::crowd(1000, 500));
    }
    ASSERT_TRUE(scenes::own("bench-me", kSession));
    check(prefix + "hook-check, no perch", measure("hook-check", none));
    check(prefix + "hook-check, perch no poll", measure("hook-check", mine));
    check(prefix + "hook-prompt, perch", measure("hook-prompt", prompt));
    check(prefix + "hook-idle, perch", measure("hook-idle", idle));
    check(prefix + "session-start, no perch", measure("plugin-session-start", start));
  }
}

TEST_F(HookCallsTest, TheLivePerchsStartKeepsWithinItsBudget) {
  if (const auto why = cannot_count()) GTEST_SKIP() << *why;
  // The test process stands for Claude Code above the hooks, as the bench's
  // timer does.
  const testing_support::ScopedProcessName claude("claude-count");
  // A clone whose branch is its upstream's commit and the stored one: no
  // drift, nothing to pull.
  const fs::path origin = root() / "origin";
  const fs::path project = root() / "project";
  testing_support::make_repo(origin, "bench: first");
  testing_support::git_ok(root(), {"clone", "-q", origin.string(), project.string()});
  {
    const testing_support::ScopedCwd cwd(project);
    ASSERT_TRUE(scenes::live_context(project, "bench-self"));
  }
  const auto parent = static_cast<std::uint32_t>(getpid());
  // Each start rewrites the record as the hook left it before.
  const auto perch = [&] {
    ASSERT_TRUE(
        scenes::perch("bench-self", common::types::PerchState::Live, "BUSY", kSession, parent));
  };
  const auto run =
      measure("plugin-session-start", hook_input(kStranger, "SessionStart"), project, perch);
  EXPECT_NE(run.out.find("commits_since=\\\"0\\\" commits_unpulled=\\\"0\\\""), std::string::npos)
      << run.out;
  check("session-start, own live perch", run, project);
}

}  // namespace

TEST_F(HookCallsTest, ABacklogCostsAHookWhatOneBlockDoes) {
  if (const auto why = cannot_count()) GTEST_SKIP() << *why;
  // The test process stands for Claude Code above the hooks, as the bench's
  // timer does.
  const testing_support::ScopedProcessName claude("claude-count");
  ASSERT_TRUE(scenes::own("bench-me", kSession));
  const std::string mine = hook_input(kSession, "PreToolUse");
  // The same block is shown from 100 messages and from 100,000: the same
  // claims, marks and files. Only the count for the block's note reads the
  // pending index whole (a few hundred pages at 100,000) and SQLite's
  // page cache holds what it read.
  std::map<int, TraceResult> runs;
  for (int n : {100, 100000}) {
    const auto fill = [&] { ASSERT_TRUE(scenes::fill("bench-me", n)); };
    runs[n] = measure("hook-check", mine, {}, fill);
    ASSERT_EQ(runs[n].status, 0) << runs[n].err;
    std::printf("[ counted  ] %d pending: %ld calls, %ld minor faults\n    %s\n", n,
                runs[n].total_calls, runs[n].minor_faults, format_calls(runs[n].calls).c_str());
  }
  auto road = [](std::map<std::string, long> calls) {
    for (const char* paging : {"pread64", "brk", "mmap", "munmap"}) calls.erase(paging);
    return calls;
  };
  EXPECT_EQ(format_calls(road(runs[100000].calls)), format_calls(road(runs[100].calls)));
  EXPECT_LE(runs[100000].total_calls, 3 * runs[100].total_calls);
  EXPECT_LE(runs[100000].minor_faults, 4 * runs[100].minor_faults);
}

// The counter itself: it follows every process a program starts, and it
// can stop a program before a chosen state-changing call, which is how a
// kill-point run leaves the files half done.
TEST_F(HookCallsTest, TheCounterFollowsChildrenAndKillsBeforeAChosenWrite) {
  if (const auto why = cannot_count()) GTEST_SKIP() << *why;
  TraceRequest tree;
  tree.argv = {"/bin/sh", "-c", "/bin/true; /bin/true"};
  const TraceResult counted = testing_support::trace_program(tree);
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(counted.processes, 3);
  EXPECT_EQ(counted.calls.at("execve"), 3);

  const fs::path first = root() / "first", second = root() / "second";
  TraceRequest writes;
  writes.argv = {"/bin/sh", "-c", "echo a > first; echo b > second; echo c > third"};
  writes.cwd = root();
  testing_support::StateChangeWatch watch;
  int seen = 0;
  writes.on_entry = [&](const testing_support::SyscallEntry& entry) {
    if (!watch.is_state_changing(entry)) return testing_support::TraceAction::Continue;
    // Each echo is an open that empties its file, then a write.
    return ++seen == 4 ? testing_support::TraceAction::Kill
                       : testing_support::TraceAction::Continue;
  };
  const TraceResult killed = testing_support::trace_program(writes);
  EXPECT_TRUE(killed.killed);
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(testing_support::read_file(first), "a\n");
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(testing_support::read_file(second), "");
  EXPECT_FALSE(fs::exists(root() / "third"));
}
