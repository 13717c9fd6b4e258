// Test helper: a real program (usually the built kiv) run as a child process
// with its standard streams piped to the test, so a test can feed it input,
// read its output line by line with a time limit, signal it and wait for its
// end. Every wait has a deadline, and the child is killed and reaped when the
// object goes, on every path of the test, including a failed assertion.
//
// The child gets the test's environment as it stands (NUQ_HOME and the rest
// set by TempHomeTest), with the changes the test asks for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

/// A generous limit for anything a test waits for: long enough for a loaded
/// machine, short enough that a hang fails the test instead of the suite.
/// A sanitizer build runs kiv several times slower: a `live start` that
/// waits out its first turn on a loaded machine then takes longer than 30 s.
inline constexpr std::chrono::milliseconds WAIT_LIMIT = KIV_SANITIZED ? 120s : 30s;

/// How a child ended.
struct ExitInfo {
  bool exited = false;  ///< ended through exit()
  int code = -1;        ///< its exit status, when exited
  int signal = 0;       ///< the signal that ended it, when not exited
};

/// What to start and how.
struct ChildSpec {
  std::filesystem::path program;
  /// Arguments after argv[0] (argv[0] is the program path).
  std::vector<std::string> args;
  /// Written to standard input, which is then closed; nothing means standard
  /// input reads from /dev/null.
  std::optional<std::string> input;
  /// Standard output to /dev/null instead of a pipe.
  bool discard_stdout = false;
  /// Variables set (or replaced) on top of the test's environment.
  std::vector<std::pair<std::string, std::string>> set_env;
  /// Variables removed from it.
  std::vector<std::string> unset_env;
  /// Working directory; empty: the test's.
  std::filesystem::path cwd;
};

/// The test's environment with `spec`'s changes (set_env, unset_env), as
/// "NAME=VALUE" entries: what the child of `spec` gets.
std::vector<std::string> child_environment(const ChildSpec& spec);

class ChildProcess {
 public:
  /// Starts the child; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const ChildSpec& spec);
  /// Kills (SIGKILL) and reaps the child unless it was already reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// The next line of standard output, without its line feed; nothing when
  /// `timeout` passes or the stream ends before a whole line came.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = WAIT_LIMIT);

  /// Reads both output streams to their end and waits for the child to end.
  /// Nothing when `timeout` passes first; the child is then killed.
  std::optional<ExitInfo> finish(std::chrono::milliseconds timeout = WAIT_LIMIT);

  /// Sends `sig` to the child (only while it has not been reaped).
  bool send_signal(int sig);

  /// Closes the test's end of the standard output pipe, so the child's
  /// next write to it fails.
  void close_stdout();

  /// Standard output read so far and not yet taken by read_line.
  const std::string& out() const { return out_; }
  /// Standard error read so far.
  const std::string& err() const { return err_; }

 private:
  // Moves bytes between the pipes and the buffers until `done` holds, every
  // stream is closed, or `deadline` passes; returns done().
  bool pump(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
  static void close_fd(int& fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string input_;
  std::size_t input_done_ = 0;
  std::string out_;
  std::string err_;
};

/// A child run to its end.
struct RunResult {
  bool timed_out = false;
  ExitInfo exit;
  std::string out;
  std::string err;
};

/// Runs the built kiv with `args` and `input` (nothing: /dev/null) to its
/// end; a child still running after `timeout` is killed and the result says
/// so.
RunResult run_kiv(const std::vector<std::string>& args,
                  std::optional<std::string> input = std::nullopt,
                  const std::vector<std::pair<std::string, std::string>>& set_env = {},
                  std::chrono::milliseconds timeout = WAIT_LIMIT);

/// Runs `spec` to its end, as run_kiv does.
RunResult run_child(const ChildSpec& spec, std::chrono::milliseconds timeout = WAIT_LIMIT);

/// Asks `condition` every few milliseconds until it holds or `timeout`
/// passes; answers whether it came to hold.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = WAIT_LIMIT);

/// Whether process `pid` runs with `entry` ("NAME=value") in its
/// environment: how a test tells its own processes from another test's,
/// whose ids a process that ended may have passed on to.
bool environment_holds(std::uint32_t pid, const std::string& entry);

}  // namespace testing_support
