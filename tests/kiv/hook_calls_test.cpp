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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/types.h"
#include "support/child_process.h"
#include "support/git_fixture.h"
#include "support/hook_scenes.h"
#include "support/process_chain.h"
#include "support/syscall_trace.h"
#include "support/temp_home.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
namespace scenes = testing_support::hook_scenes;
using testing_support::TempHomeTest;
using testing_support::TraceRequest;
using testing_support::TraceResult;

namespace {

// The ceilings, per scenario: calls by name (a call not listed has a budget
// of none), and minor page faults beyond those of a static no-op counted in
// the same test (tests/fakes/static_noop.cpp, linked as kiv is: the faults
// of a bare process on this kernel and C library). The calls are exact: the
// same build in the same scenario makes the same calls, so any rise is a
// change of the road. The faults vary by a few between runs and with where
// the linker happens to put a hook's code: their budgets have room for that
// and little more. A hook that starts running code it has no need of (the
// command-line parser's tree, CLI11's objects before main, git, SQLite on a
// road that needs no spool), or whose code the build no longer places
// together, costs ten pages or more, and fails.
// (Traced with GCC 12, RelWithDebInfo: a hook took 21 to 30 faults beyond
// the no-op's, the session start 35 to 42, the live perch's start 66; the
// same build counts several higher from one checkout to another. The build
// before the road's templates, library calls and start-up code were placed
// beside the marked code took 36 to 39, 49 and 73; an older one, whose
// hooks ran CLI11's objects before main, 39 to 45 and 55 to 57 in a run
// where today's took 25 to 30 and 40 to 42.) clang 14 lays the same
// code out less tightly: its hooks took 29 to 34, the session start 41 to
// 44, the live perch's start 72 to 74, hence kCompilerRoom.
//
// The session starts append to a session environment file that holds the
// lines of the runs before, as Claude Code's does: one read of its last byte
// before the append (pread64), the append itself, the version trampoline's
// reads of it, and the settings sync's line on standard error about the path
// it then has to copy.
//
// The hooks start in the root directory, the live perch's in its project.
// No budget depends on where those are: the test's temporary folder and the
// checkout may lie at any depth, under a symbolic link or not.
//
// Run with KIV_CALLS_EXE=<another kiv> to count another build (an older
// release) in the same scenarios.
#if defined(__clang__)
constexpr long kCompilerRoom = 8;
#else
constexpr long kCompilerRoom = 0;
#endif
struct Budget {
  const char* scenario;
  const char* calls;
  long faults_beyond_noop;
};
const Budget kBudgets[] = {
    {"hook-check, no perch",
     "arch_prctl:1 brk:5 close:3 execve:1 exit_group:1 geteuid:1 getpid:1 "
     "getppid:1 getrandom:1 mprotect:1 newfstatat:6 openat:3 prlimit64:1 "
     "read:8 readlink:1 rseq:1 set_robust_list:1 set_tid_address:1",
     35},
    {"hook-check, perch no poll",
     "arch_prctl:1 brk:5 close:3 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:8 openat:3 prlimit64:1 read:8 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     35},
    {"hook-prompt, perch",
     "arch_prctl:1 brk:5 close:4 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:9 openat:4 prlimit64:1 read:10 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     35},
    {"hook-idle, perch",
     "arch_prctl:1 brk:5 close:4 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:8 openat:4 prlimit64:1 read:10 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     35},
    {"session-start, no perch",
     "arch_prctl:1 brk:5 close:10 execve:1 exit_group:1 getcwd:2 geteuid:1 "
     "getpid:1 getppid:1 getrandom:1 mprotect:1 newfstatat:17 openat:10 "
     "pread64:1 prlimit64:1 read:18 readlink:3 rseq:1 set_robust_list:1 "
     "set_tid_address:1 write:3",
     48},
    {"1000: hook-check, no perch",
     "arch_prctl:1 brk:5 close:3 execve:1 exit_group:1 geteuid:1 getpid:1 "
     "getppid:1 getrandom:1 mprotect:1 newfstatat:6 openat:3 prlimit64:1 "
     "read:8 readlink:1 rseq:1 set_robust_list:1 set_tid_address:1",
     35},
    {"1000: hook-check, perch no poll",
     "arch_prctl:1 brk:5 close:3 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:8 openat:3 prlimit64:1 read:8 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     35},
    {"1000: hook-prompt, perch",
     "arch_prctl:1 brk:5 close:4 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:9 openat:4 prlimit64:1 read:10 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     35},
    {"1000: hook-idle, perch",
     "arch_prctl:1 brk:5 close:4 execve:1 exit_group:1 geteuid:1 getrandom:1 "
     "mprotect:1 newfstatat:8 openat:4 prlimit64:1 read:10 readlink:1 rseq:1 "
     "set_robust_list:1 set_tid_address:1",
     35},
    {"1000: session-start, no perch",
     "arch_prctl:1 brk:5 close:10 execve:1 exit_group:1 getcwd:2 geteuid:1 "
     "getpid:1 getppid:1 getrandom:1 mprotect:1 newfstatat:17 openat:10 "
     "pread64:1 prlimit64:1 read:18 readlink:3 rseq:1 set_robust_list:1 "
     "set_tid_address:1 write:3",
     48},
    {"session-start, own live perch",
     "arch_prctl:1 brk:7 close:28 execve:1 exit_group:1 fcntl:6 fsync:2 getcwd:2 "
     "getdents64:6 geteuid:1 getpid:1 getppid:1 getrandom:1 mprotect:1 "
     "newfstatat:41 openat:32 pread64:1 prlimit64:1 read:36 readlink:3 rename:2 renameat:1 "
     "rseq:1 set_robust_list:1 set_tid_address:1 uname:1 unlink:1 write:7",
     74},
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

// Why the budgets cannot be checked in this build, if they cannot: they are
// the calls of the static link (a dynamic one adds the loader's, a
// sanitizer its runtime's).
std::optional<std::string> other_link() {
  if (KIV_SANITIZED && std::getenv("KIV_CALLS_EXE") == nullptr) {
    return "built with sanitizers: their runtimes' calls and faults are not kiv's";
  }
  if (!KIV_LINK_STATIC && std::getenv("KIV_CALLS_EXE") == nullptr) {
    return "built with KIV_LINK other than static";
  }
  return std::nullopt;
}

// The entry addresses of kiv's functions whose names (demangled) start with
// one of `prefixes`, each with its name; fails the test when a prefix
// names none, since a watch on nothing would pass whatever a hook runs.
std::map<std::uint64_t, std::string> functions_named(const std::vector<std::string>& prefixes) {
  testing_support::ChildSpec spec;
  spec.program = "/usr/bin/nm";
  spec.args = {"-C", "--defined-only", testing_support::kiv_exe().string()};
  const auto nm = testing_support::run_child(spec);
  EXPECT_EQ(nm.exit.code, 0) << nm.err;
  std::map<std::uint64_t, std::string> found;
  std::set<std::string> matched;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    // "<address> <type> <name>"; code is of type T, t, W or w.
    if (line.size() < 20 || line[16] != ' ' || line[18] != ' ') continue;
    if (std::string("TtWw").find(line[17]) == std::string::npos) continue;
    const std::string name = line.substr(19);
    for (const auto& prefix : prefixes) {
      if (name.starts_with(prefix)) {
        found[std::stoull(line.substr(0, 16), nullptr, 16)] = name;
        matched.insert(prefix);
      }
    }
  }
  for (const auto& prefix : prefixes) {
    EXPECT_TRUE(matched.count(prefix)) << "no function of kiv is named " << prefix << "...";
  }
  return found;
}

class HookCallsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    // A file, as Claude Code gives: the start's lines are part of its road.
    fs::create_directories(root() / "env");
    env_.set("CLAUDE_ENV_FILE", (root() / "env" / "session.sh").string());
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
    request.cwd = cwd.empty() ? fs::path("/") : cwd;
    request.breakpoints = watched_;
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

  void check(const std::string& scenario, const TraceResult& run) {
    ASSERT_TRUE(run.permitted);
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
    const long floor = noop_faults();
    EXPECT_LE(run.minor_faults - floor, budget->faults_beyond_noop + kCompilerRoom)
        << scenario << ": minor page faults " << run.minor_faults << ", a static no-op's " << floor;
  }

  // The fewest minor faults of a few runs of the static no-op, counted as
  // the hooks are; once per test.
  long noop_faults() {
    if (noop_faults_ < 0) {
      TraceRequest request;
      request.argv = {KIV_FAKES_DIR "/static_noop"};
      request.cwd = "/";
      for (int i = 0; i < 3; ++i) {
        const TraceResult r = testing_support::trace_program(request);
        EXPECT_EQ(r.status, 0) << "the static no-op: " << r.err;
        if (noop_faults_ < 0 || r.minor_faults < noop_faults_) noop_faults_ = r.minor_faults;
      }
      std::printf("[ counted  ] a static no-op: %ld minor faults\n", noop_faults_);
    }
    return noop_faults_;
  }

  long noop_faults_ = -1;
  // Functions of kiv whose running the traced runs note (TraceResult::reached).
  std::set<std::uint64_t> watched_;
};

TEST_F(HookCallsTest, EachHooksCommonRoadKeepsWithinItsBudget) {
  if (const auto why = other_link()) GTEST_SKIP() << *why;
  REQUIRE_TRACING();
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

// What keeps a hook cheap is code it does not run: the command-line
// parser's tree and CLI11's stock validators, which are built with the
// first parser and not before main (a hook's name alone is known without
// either), and an exception (the first one a static build throws sorts
// every frame record of the image). Each costs a hook far more than its
// own work.
TEST_F(HookCallsTest, NoHookBuildsTheCommandLineParserOrThrows) {
  if (const auto why = other_link()) GTEST_SKIP() << *why;
  REQUIRE_TRACING();
#if !defined(__x86_64__)
  GTEST_SKIP() << "the tracer sets breakpoints on x86-64 only";
#endif
  if (std::getenv("KIV_CALLS_EXE") != nullptr) GTEST_SKIP() << "watches this build's kiv only";
  const testing_support::ScopedProcessName claude("claude-count");
  const auto functions =
      functions_named({"cli::focused_definition(", "CLI::App::App(", "CLI::Validator::Validator(",
                       "__cxa_throw"});
  for (const auto& [at, name] : functions) watched_.insert(at);
  auto reached = [&](const TraceResult& run) {
    std::string names;
    for (const auto at : run.reached) names += "\n  " + functions.at(at);
    return names;
  };

  // The watch itself: a command that goes through the parser runs it.
  const TraceResult parsed = measure("--help", "");
  EXPECT_NE(reached(parsed), "") << "the watch saw no parser in `kiv --help`";

  ASSERT_TRUE(scenes::own("bench-me", kSession));
  const struct {
    const char* command;
    std::string input;
  } hooks[] = {
      {"hook-check", hook_input(kStranger, "PreToolUse")},
      {"hook-check", hook_input(kSession, "PreToolUse")},
      {"hook-prompt", hook_input(kSession, "UserPromptSubmit")},
      {"hook-idle", hook_input(kSession, "Notification")},
      {"plugin-session-start", hook_input(kStranger, "SessionStart")},
  };
  for (const auto& hook : hooks) {
    const TraceResult run = measure(hook.command, hook.input);
    EXPECT_EQ(run.status, 0) << hook.command << ": " << run.err;
    EXPECT_EQ(reached(run), "") << hook.command << " ran";
  }
}

TEST_F(HookCallsTest, TheLivePerchsStartKeepsWithinItsBudget) {
  if (const auto why = other_link()) GTEST_SKIP() << *why;
  REQUIRE_TRACING();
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
  check("session-start, own live perch", run);
}

}  // namespace

TEST_F(HookCallsTest, ABacklogCostsAHookWhatOneBlockDoes) {
  if (const auto why = other_link()) GTEST_SKIP() << *why;
  REQUIRE_TRACING();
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
  REQUIRE_TRACING();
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
