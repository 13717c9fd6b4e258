/*
 * Exercises three ways of starting a program: a capture that waits for its end, a detached start
 * that does not, and a capture bounded by a time limit. Most tests run child_probe or a /bin/sh
 * script that prints what it can see of itself, such as arguments, environment, descriptors or
 * process ids, and compare that text with what the test set up. Leak checks compare this process's
 * open descriptors before and after a call and ask waitpid whether a child is left, so a test that
 * forks must reap its own child. Processes that may outlive a call go to a guard that kills them.
 */
#include "common/platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "common/home/kivery.h"
#include "common/platform/os_error.h"
#include "common/platform/process.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::os_error::describe_errno;
using common::spawn::CapturedOutput;
using common::spawn::EnvList;
using common::spawn::LimitedChild;
using common::spawn::LimitedRun;
using common::spawn::Sink;
using common::spawn::spawn_capture_limited;
using common::spawn::spawn_capture_no_inherit;
using common::spawn::spawn_detached_no_inherit;
using testing_support::fakes_dir;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

fs::path probe() { return fakes_dir() / "child_probe"; }

// A failed start is recorded as a non-fatal failure and gives a default CapturedOutput, so the
// calling test goes on and its own comparisons run against that. A fatal ASSERT could not be used
// here, since it needs a function returning void.
CapturedOutput run_probe(const std::vector<std::string>& args, const EnvList& env = {}) {
  auto r = spawn_capture_no_inherit(probe(), args, env);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : CapturedOutput{};
}

/// The descriptors this process holds open.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  // The listing includes the descriptor that reads it. It is dropped while the stream is still
  // open, because dirfd needs an open stream, and so the set holds only descriptors that remain
  // after this call.
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

/// What child_probe's "spew MB" writes to one stream.
std::string expected_spew(const char* tag, long megabytes) {
  std::string all;
  // A line is 64 bytes with its newline, so one megabyte is 16384 lines and the 4 used below gives
  // 65536.
  const long lines = megabytes * 1024 * 1024 / 64;
  char buf[65];
  for (long i = 0; i < lines; ++i) {
    const int n = std::snprintf(buf, sizeof buf, "%s %010ld ", tag, i);
    std::string line(buf, static_cast<std::size_t>(n));
    // Pads to 63 so the newline makes 64. For tag "out" the prefix "out 0000000000 " has 15
    // characters and 48 dots follow. The running number makes a lost, repeated or swapped line
    // visible.
    line.resize(63, '.');
    all += line + '\n';
  }
  return all;
}

// A multiset ignores the order of lines but keeps duplicates, so a count of 1 also proves that a
// variable was not passed twice. A final newline adds no empty line.
std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

EnvList current_environment() {
  EnvList env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives name "A" and
    // value "b=c". Entries keep the order of environ, on which the exact list comparison for
    // environment_with relies.
    const auto eq = entry.find('=');
    env.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  return env;
}

/// Waits (bounded, so a fault fails instead of hanging) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    // The deadline is looked at only after a failed try, so a condition that already holds
    // succeeds at once and `done` runs at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// Kills a process this test started, on every path out of the test.
struct KillOnExit {
  pid_t pid = -1;
  ~KillOnExit() {
    // The check matters because kill gives other meanings to other values: 0 signals the caller's
    // own process group, and -1, the default here, every process it may signal.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

/// Field `n` (1-based, as in proc(5)) of /proc/<pid>/stat.
std::string stat_field(pid_t pid, int n) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in parentheses, which may itself contain blanks and
  // brackets. Splitting must therefore start after the last ')', not at the first blank.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  // Skips the bracket and the blank after it, so the first word read is field 3.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Each round overwrites `field`, so the last one read remains. For n = 4, i = 3 reads the state
  // and i = 4 the parent's pid.
  for (int i = 3; i <= n && rest >> field; ++i) {
  }
  return field;
}

TEST(SpawnCapture, LargeInterleavedOutputOnBothStreamsComesBackWhole) {
  // Four MiB on each stream is far more than a pipe holds by default, so a caller that drained one
  // stream to its end before the other would block together with the child.
  const auto r = run_probe({"spew", "4"});
  EXPECT_EQ(r.exit_code, 0);
  // Compared by size first so a failure does not print megabytes.
  ASSERT_EQ(r.out.size(), 4u << 20);
  ASSERT_EQ(r.err.size(), 4u << 20);
  // EXPECT_TRUE on a comparison, unlike EXPECT_EQ, does not print both operands when it fails.
  EXPECT_TRUE(r.out == expected_spew("out", 4));
  EXPECT_TRUE(r.err == expected_spew("err", 4));
}

TEST(SpawnCapture, SilentChildGivesEmptyStreamsAndReadsEmptyInput) {
  const auto silent = run_probe({"exit", "0"});
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
  // This call has no parameter for input, so the child must meet the end of its input at once and
  // not read from the caller's own.
  EXPECT_EQ(run_probe({"stdin"}).out, "0\n");
}

TEST(SpawnCapture, ExitCodes) {
  const struct {
    std::vector<std::string> args;
    // An exit status lies between 0 and 255, so -1 for a child ended by a signal cannot be
    // mistaken for one.
    int code;
  } cases[] = {
      {{"exit", "0"}, 0},     {{"exit", "1"}, 1},  {{"exit", "3"}, 3},
      {{"exit", "255"}, 255}, {{"kill-self"}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_probe(c.args).exit_code, c.code) << c.args[0] << " " << c.args.back();
  }
}

TEST(SpawnCapture, ArgumentsReachTheChildUnchanged) {
  // A shell or careless quoting would alter these: the empty string would vanish, the blank would
  // split, and $HOME and * would expand.
  const std::vector<std::string> odd = {"", "a b", "q\"uote", "back\\", "$HOME", "*", "x\ny"};
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), odd.begin(), odd.end());
  // The program's own path comes first, as argv[0]. The compact JSON dump escapes the line break
  // in "x\ny", so the expected output is a single line.
  nlohmann::json want = nlohmann::json::array({probe().string(), "args"});
  for (const auto& a : odd) want.push_back(a);
  EXPECT_EQ(run_probe(args).out, want.dump() + "\n");
}

TEST(SpawnCapture, EmptyEnvironmentListInherits) {
  ScopedEnv env;
  env.set("KIV_SPAWN_PROBE", "inherited");
  EXPECT_EQ(lines_of(run_probe({"print-env"}).out).count("KIV_SPAWN_PROBE=inherited"), 1u);
}

TEST(SpawnCapture, NonEmptyEnvironmentListIsTheWholeEnvironment) {
  ScopedEnv env;
  env.set("KIV_SPAWN_PROBE", "inherited");
  // Comparing the entire output shows that not even PATH is added to a list that is given.
  EXPECT_EQ(run_probe({"print-env"}, {{"ONLY", "1"}}).out, "ONLY=1\n");

  // The whole environment with one value changed, as a caller adds a marker.
  EnvList changed;
  for (auto& [name, value] : current_environment()) {
    // The old entry is left out before the new one is appended; otherwise the list would hold the
    // name twice.
    if (name != "KIV_SPAWN_PROBE") changed.emplace_back(name, value);
  }
  changed.emplace_back("KIV_SPAWN_PROBE", "changed");
  std::multiset<std::string> want;
  for (const auto& [name, value] : changed) want.insert(name + "=" + value);

  const auto got = lines_of(run_probe({"print-env"}, changed).out);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.count("KIV_SPAWN_PROBE=changed"), 1u);
  EXPECT_EQ(got.count("KIV_SPAWN_PROBE=inherited"), 0u);
}

TEST(SpawnCapture, EnvironmentWithOverridesReplacesOnlyTheNamedVariables) {
  ScopedEnv env;
  env.set("KIV_SPAWN_PROBE", "inherited");
  // The byte 0xff is not valid UTF-8, so this value survives only if values are handled as raw
  // bytes.
  env.set("KIV_SPAWN_KEEP", "kept \xff bytes");
  env.unset("KIV_SPAWN_NEW");
  const EnvList list =
      common::spawn::environment_with({{"KIV_SPAWN_PROBE", "1"}, {"KIV_SPAWN_NEW", "2"}});
  // Every other variable is there unchanged; the overrides come last, once.
  EnvList want;
  for (auto& [name, value] : current_environment()) {
    if (name != "KIV_SPAWN_PROBE") want.emplace_back(name, value);
  }
  want.emplace_back("KIV_SPAWN_PROBE", "1");
  want.emplace_back("KIV_SPAWN_NEW", "2");
  // Comparing the lists, unlike the multisets of lines, checks order too: the untouched variables
  // as environ has them, then the overrides in the order given.
  EXPECT_EQ(list, want);
  const auto got = lines_of(run_probe({"print-env"}, list).out);
  EXPECT_EQ(got.count("KIV_SPAWN_PROBE=1"), 1u);
  EXPECT_EQ(got.count("KIV_SPAWN_PROBE=inherited"), 0u);
  EXPECT_EQ(got.count("KIV_SPAWN_KEEP=kept \xff bytes"), 1u);
  EXPECT_TRUE(common::spawn::env_key_eq("KIV_A", "KIV_A"));
  EXPECT_FALSE(common::spawn::env_key_eq("KIV_A", "kiv_a"));
}

TEST(SpawnCapture, BareProgramNameIsLookedUpInPath) {
  ScopedEnv env;
  // The first entry does not exist, so the lookup has to go on to the second.
  env.set("PATH", "/nonexistent-dir:" + fakes_dir().string());
  auto r = spawn_capture_no_inherit("child_probe", {"echo", "found"}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "found\n");
}

TEST(SpawnCapture, NoDescriptorOfTheCallerReachesTheChild) {
  TempDir dir;
  // Deliberately inheritable: no close-on-exec.
  const int file = ::open((dir.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Taken after the file and the pipe are opened, so equality later shows both that the call
  // leaked nothing and that it closed none of the caller's descriptors.
  const auto before = open_fds();

  EXPECT_EQ(run_probe({"fds"}).out, "fds 0 1 2\n");

  EXPECT_EQ(open_fds(), before);
  ::close(file);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(SpawnCapture, CallsFromSeveralThreadsAreIndependent) {
  // Sized before any thread starts, so the references the threads hold stay valid. Each thread
  // writes its own element, and the elements are read only after the joins.
  std::vector<CapturedOutput> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    // Asking for the descriptors during parallel calls shows whether a child picked up a pipe end
    // that belongs to another thread's call.
    threads.emplace_back([&r] { r = run_probe({"fds", "spew", "1", "exit", "5"}); });
  }
  for (auto& t : threads) t.join();
  const std::string out = "fds 0 1 2\n" + expected_spew("out", 1);
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_TRUE(r.out == out);
    EXPECT_TRUE(r.err == expected_spew("err", 1));
  }
}

TEST(SpawnStart, ProgramThatCannotStartIsAnErrorAndLeaksNothing) {
  TempDir dir;
  testing_support::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  ScopedEnv env;
  // With only this directory in PATH, the bare names below can resolve nowhere else: one is
  // missing there and the other exists but cannot be executed.
  env.set("PATH", dir.path().string());
  const struct {
    fs::path exe;
    int err;
  } cases[] = {
      {"/nonexistent/kiv-missing-program", ENOENT},
      {dir.path() / "missing", ENOENT},
      {"kiv-missing-program", ENOENT},  // looked up in PATH
      {dir.path(), EACCES},
      {dir.path() / "not-executable", EACCES},
      {"not-executable", EACCES},
  };
  const auto before = open_fds();
  for (const auto& c : cases) {
    auto captured = spawn_capture_no_inherit(c.exe, {}, {});
    ASSERT_FALSE(captured.ok()) << c.exe;
    EXPECT_EQ(captured.error(), describe_errno(c.err)) << c.exe;

    auto detached = spawn_detached_no_inherit(c.exe, {}, {});
    ASSERT_FALSE(detached.ok()) << c.exe;
    EXPECT_EQ(detached.error(), describe_errno(c.err)) << c.exe;
  }
  EXPECT_EQ(open_fds(), before);
  // Every child that failed to start was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // With WNOHANG, 0 would mean that a child still runs and a pid that one had ended unreaped.
  // ECHILD means that there is no child at all.
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnDetached, ChildOutlivesItsParentInItsOwnSessionWithNothingInherited) {
  TempDir dir;
  const fs::path report = dir.path() / "report";
  int result_pipe[2];
  ASSERT_EQ(::pipe(result_pipe), 0);

  // A short-lived parent that starts the detached child and exits at once.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // The forked process holds copies of the test's objects and of gtest's state. It leaves through
  // _exit, so no destructor or exit handler runs there a second time.
  if (parent == 0) {
    auto r = spawn_detached_no_inherit(
        probe(), {"to", report.string(), "ids", "fds", "print-env", "echo", "END", "sleep", "60"},
        {{"DETACHED_ONLY", "1"}});
    // A failed start travels as -1, which the check for a positive pid catches on the other side.
    const long long pid = r.ok() ? static_cast<long long>(*r) : -1;
    (void)!::write(result_pipe[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(result_pipe[1]);
  long long pid = -1;
  // The test has closed its own write end, so a parent that dies before writing gives a read of 0
  // bytes instead of a wait without end.
  const bool got_pid = ::read(result_pipe[0], &pid, sizeof pid) == sizeof pid;
  ::close(result_pipe[0]);
  int parent_status = 0;
  // Reaping the parent here also makes sure it is gone before the checks on who has adopted the
  // child.
  ASSERT_EQ(::waitpid(parent, &parent_status, 0), parent);
  ASSERT_TRUE(got_pid);
  ASSERT_GT(pid, 0);
  // Set up before the next assertion that can return early, since the child would otherwise sleep
  // on for up to 60 s.
  KillOnExit guard{static_cast<pid_t>(pid)};

  // The probe works through its commands in order, so once END is there the lines before it are
  // complete.
  ASSERT_TRUE(eventually([&] { return read_file(report).find("END\n") != std::string::npos; }));
  const std::string text = read_file(report);
  std::istringstream in(text);
  std::string ids, fds, env, end;
  std::getline(in, ids);
  std::getline(in, fds);
  // One line is enough because the environment has exactly one variable. A further one would push
  // END off the fourth line and fail the check below.
  std::getline(in, env);
  std::getline(in, end);
  std::istringstream id_fields(ids);
  std::string tag;
  long long own = 0, session = 0;
  id_fields >> tag >> own >> session;
  EXPECT_EQ(own, pid);
  EXPECT_EQ(session, pid);  // leads a session of its own
  EXPECT_EQ(fds, "fds 0 1 2");
  EXPECT_EQ(env, "DETACHED_ONLY=1");
  EXPECT_EQ(end, "END");

  // The parent is gone; the child runs on, adopted by another process.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  // Signal 0 only tests that the pid exists, which a zombie passes as well. The state tells the
  // two apart, and an empty one means that no stat line could be read.
  const std::string state = stat_field(static_cast<pid_t>(pid), 3);
  EXPECT_NE(state, "Z");
  EXPECT_NE(state, "");
  const std::string ppid = stat_field(static_cast<pid_t>(pid), 4);
  EXPECT_NE(ppid, std::to_string(parent));
  EXPECT_NE(ppid, std::to_string(::getpid()));
}

TEST(SpawnDetached, LongRunningCallerKeepsNoChildAndNoDescriptor) {
  TempDir dir;
  const fs::path report = dir.path() / "report";
  ScopedEnv env;
  env.set("KIV_SPAWN_PROBE", "inherited");
  const auto before = open_fds();

  auto r =
      spawn_detached_no_inherit(probe(), {"to", report.string(), "print-env", "echo", "END"}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  const pid_t pid = static_cast<pid_t>(*r);
  KillOnExit guard{pid};

  // Neither the program nor the process that started it is our child, so
  // nothing can linger here as a zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(open_fds(), before);

  // The start returns without waiting for the program, so the report may be read only after its
  // last line has appeared.
  ASSERT_TRUE(eventually([&] { return read_file(report).find("END\n") != std::string::npos; }));
  EXPECT_EQ(lines_of(read_file(report)).count("KIV_SPAWN_PROBE=inherited"), 1u);
}

// ---------------------------------------------------------------------------
// Time-limited runs

using namespace std::chrono_literals;
using End = LimitedRun::End;

/// A run with a 300 ms limit ends within a fraction of a second on an idle
/// machine; the children it must not wait for run 30 s. The bound leaves
/// room for a heavily shared machine.
constexpr auto kEndsAtTheLimit = 5s;

// No input and an empty input are different requests, hence the optional. The default limit of 20
// s only keeps a fault from hanging the test.
LimitedRun run_sh(const std::string& script, std::optional<std::string> input = std::nullopt,
                  std::chrono::milliseconds limit = 20s, Sink err = Sink::Capture) {
  LimitedChild child;
  child.args = {"-c", script};
  child.input = std::move(input);
  child.err = err;
  child.limit = limit;
  return spawn_capture_limited("/bin/sh", child);
}

// errno is meaningful only after -1, so the order of the two checks matters. If an ended child is
// left, this call reaps it and returns false, and a second call could then return true.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

/// A few MiB of varied bytes, so a reordered or dropped block shows.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // The i / 4096 term shifts the letters by one more in each 4 KiB block. Index 0 gives 'a', 4096
  // gives (28672 + 1) % 26 = 21, which is 'v', and 8192 gives 'q', so neighbouring blocks differ.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(SpawnLimited, InputAndBothOutputStreamsMoveTogether) {
  // tee writes each block to both streams as it reads it: a runner that
  // wrote all input first, or drained one stream first, would stall here.
  const std::string input = pattern(3u << 20);
  const auto r = run_sh("tee /dev/stderr", input);
  ASSERT_EQ(r.end, End::Exited) << r.error;
  EXPECT_EQ(r.output.exit_code, 0);
  ASSERT_EQ(r.output.out.size(), input.size());
  ASSERT_EQ(r.output.err.size(), input.size());
  EXPECT_TRUE(r.output.out == input);
  EXPECT_TRUE(r.output.err == input);
  EXPECT_TRUE(no_child_left());
}

TEST(SpawnLimited, StandardInputIsAPipeOnlyWhenInputIsGiven) {
  // The link shows what descriptor 0 really is, and wc ends only when it reaches the end of that
  // input.
  const std::string script = "readlink /proc/self/fd/0; wc -c";
  const auto none = run_sh(script);
  EXPECT_EQ(none.output.out, "/dev/null\n0\n");
  const auto empty = run_sh(script, std::string());
  // rfind with position 0 tests for a prefix. The link continues with a number that differs from
  // run to run, so the whole line cannot be compared.
  EXPECT_EQ(empty.output.out.rfind("pipe:", 0), 0u) << empty.output.out;
  EXPECT_NE(empty.output.out.find("\n0\n"), std::string::npos);
}

TEST(SpawnLimited, ChildThatLeavesItsInputUnreadHurtsNobody) {
  // The default action of SIGPIPE would end this test process.
  ::signal(SIGPIPE, SIG_DFL);
  // Eight MiB do not fit into a pipe, so the write is still unfinished when the child exits. That
  // must not hide the child's own exit code.
  const auto r = run_sh("exit 4", pattern(8u << 20));
  ASSERT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.output.exit_code, 4);
  EXPECT_TRUE(no_child_left());
}

TEST(SpawnLimited, TheLimitBoundsTheInputWrite) {
  const auto start = std::chrono::steady_clock::now();
  // The child reads nothing, so the pipe fills and input is still waiting to be written when the
  // limit passes.
  const auto r = run_sh("sleep 30", pattern(8u << 20), 300ms);
  EXPECT_EQ(r.end, End::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEndsAtTheLimit);
  EXPECT_TRUE(no_child_left());
}

TEST(SpawnLimited, DiscardedStreamGoesToDevNull) {
  // The descriptor is open on /dev/null rather than closed, so the child's writes to it still
  // succeed.
  const auto r =
      run_sh("echo out; readlink /proc/self/fd/2; echo err >&2", std::nullopt, 20s, Sink::Discard);
  EXPECT_EQ(r.output.out, "out\n/dev/null\n");
  EXPECT_EQ(r.output.err, "");
}

TEST(SpawnLimited, ChildLeadsAProcessGroupOfItsOwn) {
  // Field 5 of the stat line is the process group. A process leads its group when that equals its
  // own pid.
  const auto r = run_sh("echo $$; cut -d' ' -f5 /proc/$$/stat");
  std::istringstream lines(r.output.out);
  std::string pid, group;
  std::getline(lines, pid);
  std::getline(lines, group);
  // Without this check, two missing lines would compare equal below.
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid, group);
}

// A watch on standard output ends the run at the line it waits for, with
// the child's whole group, long before the child would end or its limit
// pass; a line that came in two reads is seen whole, once.
TEST(SpawnLimited, AWatchedLineEndsTheRunAndTheChildsGroupAtOnce) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "helper.pid";
  const std::string pid_path = "\"" + pid_file.string() + "\"";
  LimitedChild child;
  // The pid is written to a temporary name and then renamed, so a reader finds either no file or a
  // complete one. The pause between 'ST' and 'OP' is there to bring the line in as two reads.
  child.args = {"-c", "sleep 30 & echo $! > " + pid_path + ".tmp; mv " + pid_path + ".tmp " +
                          pid_path + "; echo first; printf 'ST'; sleep 0.1; printf 'OP\\n'; " +
                          "echo never-seen-in-the-watch; sleep 30"};
  // Longer than the 30 s sleeps, so an early end cannot come from the limit.
  child.limit = 60s;
  std::vector<std::string> seen;
  child.stop_on_out_line = [&](std::string_view line) {
    seen.emplace_back(line);
    return line == "STOP";
  };
  const auto r = spawn_capture_limited("/bin/sh", child);
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  KillOnExit helper{static_cast<pid_t>(std::stol(read_file(pid_file)))};

  EXPECT_EQ(r.end, End::Exited) << r.error;
  // The stop kills the child, so there is no exit code. The run still counts as Exited, and
  // stopped_on is what tells it from a child that died of a signal by itself.
  EXPECT_EQ(r.output.exit_code, -1);
  EXPECT_EQ(r.stopped_on, "STOP");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "STOP"}));
  // Only the start is compared, because the line echoed right after STOP may already have been
  // read along with it.
  EXPECT_TRUE(r.output.out.starts_with("first\nSTOP\n")) << r.output.out;
  EXPECT_TRUE(no_child_left());
  // The helper is the shell's child, not ours, so waitpid cannot report on it. Its pid is polled
  // instead, as its death may take a moment to show.
  EXPECT_TRUE(eventually([&] { return !common::process::is_alive(helper.pid); }))
      << "the helper in the child's group outlived the stop";

  // A watch that never asks to stop changes nothing.
  child.args = {"-c", "echo a; echo b; exit 5"};
  // The second run uses the same child description, whose watch still appends to this vector.
  seen.clear();
  const auto whole = spawn_capture_limited("/bin/sh", child);
  EXPECT_EQ(whole.end, End::Exited);
  EXPECT_EQ(whole.output.exit_code, 5);
  EXPECT_EQ(whole.output.out, "a\nb\n");
  EXPECT_FALSE(whole.stopped_on.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(SpawnLimited, ExitCodesAndStartFailures) {
  EXPECT_EQ(run_sh("exit 7").output.exit_code, 7);
  EXPECT_EQ(run_sh("kill -9 $$").output.exit_code, -1);

  LimitedChild child;
  child.limit = 5s;
  const auto missing = spawn_capture_limited("/nonexistent/kiv-missing-program", child);
  EXPECT_EQ(missing.end, End::StartFailed);
  EXPECT_EQ(missing.error, describe_errno(ENOENT));
  EXPECT_TRUE(no_child_left());
}

TEST(SpawnLimited, AProcessThatEscapedTheGroupCannotHoldTheCallPastItsLimit) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "escaped.pid";
  // The child says "started" only once the escaped process has written its
  // pid; the limit leaves a busy machine ample time for that, and the call
  // must still end near it, not with the escaped process 30 s later.
  constexpr auto limit = 3s;
  const std::string pid_path = "\"" + pid_file.string() + "\"";
  const auto start = std::chrono::steady_clock::now();
  // setsid takes the helper out of the child's process group, while it keeps the output pipes
  // open. Its exec keeps the pid it wrote, so the file names the process that sleeps.
  const auto r = run_sh("setsid sh -c 'echo $$ > " + pid_path + ".tmp; mv " + pid_path + ".tmp " +
                            pid_path + "; exec sleep 30' & while [ ! -s " + pid_path +
                            " ]; do sleep 0.01; done; echo started; sleep 30",
                        std::nullopt, limit);
  // Measured before the wait for the pid file, so polling does not count towards the call's time.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  KillOnExit escaped{static_cast<pid_t>(std::stol(read_file(pid_file)))};

  EXPECT_EQ(r.end, End::TimedOut);
  EXPECT_LT(took, limit + kEndsAtTheLimit);
  // What arrived before the limit is still returned from a run that timed out.
  EXPECT_EQ(r.output.out, "started\n");
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(::kill(escaped.pid, 0), 0) << "outside the group, so not ours to kill";
}

TEST(SpawnLimited, ExitedChildWhoseHelperHoldsThePipesPastTheLimitTimesOut) {
  // The shell exits at once, but the background sleep holds copies of both pipes for 5 s. The
  // streams therefore do not end within 300 ms, and the run counts as timed out although its child
  // has exited.
  const auto r = run_sh("sleep 5 & echo quick", std::nullopt, 300ms);
  EXPECT_EQ(r.end, End::TimedOut);
  EXPECT_TRUE(no_child_left());
}

TEST(SpawnLimited, ExitIsSeenAfterTheStreamsClosedWithAndWithoutPidfd) {
  // The same checks run twice, the second time with the variable set. ScopedEnv lives inside the
  // loop body, so each round has its own.
  for (const bool pidfd : {true, false}) {
    ScopedEnv env;
    if (!pidfd) env.set("KIV_TEST_NO_PIDFD", "1");
    // Closes its streams long before it ends.
    const auto done = run_sh("echo bye; exec >&- 2>&-; sleep 0.2; exit 3");
    EXPECT_EQ(done.end, End::Exited) << pidfd;
    EXPECT_EQ(done.output.exit_code, 3) << pidfd;
    EXPECT_EQ(done.output.out, "bye\n") << pidfd;
    // Both streams end at once here, so a caller that took their end for the child's exit, or then
    // waited for it without a limit, would fail.
    const auto hung = run_sh("exec >&- 2>&-; sleep 30", std::nullopt, 300ms);
    EXPECT_EQ(hung.end, End::TimedOut) << pidfd;
    EXPECT_TRUE(no_child_left()) << pidfd;
  }
}

TEST(SpawnLimited, AnInputTheChildNeverReadsIsReportedAndNeverSignalsUs) {
  // The default action of SIGPIPE would end this test process.
  ::signal(SIGPIPE, SIG_DFL);
  // More than a pipe holds, so the write must meet the closed reader.
  const auto r = run_sh("exec 0<&-; echo gone", pattern(4u << 20));
  ASSERT_EQ(r.end, End::Exited) << r.error;
  EXPECT_EQ(r.output.out, "gone\n");
  // An input that could not be delivered is reported beside the result: the run still counts as
  // Exited and its output is complete.
  ASSERT_TRUE(r.input_error.has_value());
  EXPECT_EQ(*r.input_error, describe_errno(EPIPE));
  EXPECT_TRUE(no_child_left());

  const auto read_all = run_sh("wc -c", pattern(1u << 20));
  EXPECT_FALSE(read_all.input_error.has_value());
  EXPECT_EQ(read_all.output.out, std::to_string(1u << 20) + "\n");
}

TEST(SpawnLimited, WorkingDirectoryIsTheChildsAndAMissingOneFailsTheStart) {
  TempDir dir;
  LimitedChild child;
  child.args = {"-c", "pwd"};
  child.limit = 20s;
  child.cwd = dir.path();
  const auto r = spawn_capture_limited("/bin/sh", child);
  ASSERT_EQ(r.end, End::Exited) << r.error;
  // The temporary directory may be reached through a symbolic link, while the child may print the
  // resolved path, so the expected path is resolved too.
  EXPECT_EQ(r.output.out, fs::canonical(dir.path()).string() + "\n");

  child.cwd = dir.path() / "missing";
  // /bin/sh exists, so the ENOENT expected here can only come from the missing directory.
  const auto missing = spawn_capture_limited("/bin/sh", child);
  EXPECT_EQ(missing.end, End::StartFailed);
  EXPECT_EQ(missing.error, describe_errno(ENOENT));
  EXPECT_TRUE(no_child_left());
}

TEST(SpawnLimited, RemovedVariablesStayRemovedEvenWhenNothingRemains) {
  ScopedEnv env;
  env.set("KIV_SESSION_ID", "s-1");
  env.set("KIV_SPAWN_KEPT", "kept");
  LimitedChild child;
  child.args = {"print-env"};
  child.limit = 20s;
  child.unset_env = {"KIV_SESSION_ID"};
  const auto inherited = spawn_capture_limited(probe(), child);
  const auto lines = lines_of(inherited.output.out);
  EXPECT_EQ(lines.count("KIV_SESSION_ID=s-1"), 0u);
  EXPECT_EQ(lines.count("KIV_SPAWN_KEPT=kept"), 1u);

  // A given list less its one variable is empty: still no inheritance.
  child.env = {{"KIV_SESSION_ID", "s-2"}};
  // unset_env still names KIV_SESSION_ID, so the list of one shrinks to none. An empty list
  // normally means inheriting, so that choice has to rest on the list as given, before the
  // removal.
  const auto emptied = spawn_capture_limited(probe(), child);
  // Empty output could also come from a failed start, so the end is checked first.
  ASSERT_EQ(emptied.end, End::Exited) << emptied.error;
  EXPECT_EQ(emptied.output.out, "");

  child.env = {{"KIV_SESSION_ID", "s-2"}, {"ONLY", "1"}};
  EXPECT_EQ(spawn_capture_limited(probe(), child).output.out, "ONLY=1\n");
}

TEST(SpawnProgramLookup, BareNamesComeFromPathAndPathsAsGiven) {
  TempDir dir;
  ScopedEnv env;
  env.set("PATH", dir.path().string() + ":/bin:/usr/bin");
  EXPECT_FALSE(common::spawn::find_program("kiv-no-such-program").has_value());
  const fs::path mine = dir.path() / "kiv-lookup-probe";
  fs::create_symlink(probe(), mine);
  // The result is the path as found in PATH, not the target of the link.
  EXPECT_EQ(common::spawn::find_program("kiv-lookup-probe"), mine);
  // A name with a slash is not looked up: it comes back as given, although this test creates no
  // such file.
  EXPECT_EQ(common::spawn::find_program("/some/path/x"), fs::path("/some/path/x"));
}

TEST(SpawnLimited, NoDescriptorOfTheCallerReachesTheChild) {
  TempDir dir;
  const int file = ::open((dir.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600);  // inheritable
  ASSERT_GE(file, 0);
  const auto before = open_fds();
  LimitedChild child;
  child.args = {"fds"};
  // An empty input, unlike none, makes standard input a pipe, so this also checks that no extra
  // end of that pipe stays open in the child or in the caller.
  child.input = "";
  child.limit = 20s;
  const auto r = spawn_capture_limited(probe(), child);
  EXPECT_EQ(r.output.out, "fds 0 1 2\n");
  EXPECT_EQ(open_fds(), before);
  ::close(file);
}

}  // namespace
