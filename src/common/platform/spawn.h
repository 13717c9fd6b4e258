// Starting other programs: run one to its end and hand back everything it
// wrote, or start one detached and let it live on its own. Either way the
// child is given an argv vector (never a shell line) and inherits no
// descriptor of the caller but the ones it is meant to have.
//
// Program lookup: an executable path that contains no "/" is looked up in the
// caller's PATH (as a shell would; /bin:/usr/bin when PATH is unset), so
// callers may name "git"; any other path is used as given. The path as given
// is the child's argv[0].
//
// Environment: an empty list means the child inherits the caller's
// environment as it is; a non-empty list is the child's whole environment,
// so a caller that adds one variable passes its whole environment with it.
//
// Concurrency: calls share nothing; several threads may start children at the
// same time. Every child started here is reaped here, so a long-running caller
// collects no zombies.
//
// Time-limited runs (spawn_capture_limited) put the child in a process group
// of its own and, once the limit has passed, kill that whole group: a helper
// the program started (a shell alias, an ssh) would otherwise live on and
// hold the output pipes. The group is signalled only while its leader is our
// unreaped child, so its id cannot name anybody else's processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.h"

namespace common::spawn {

/// (name, value) pairs; see the environment rule above.
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// The caller's environment as it stands, in its own order; for callers
/// that pass it on with changes.
EnvList caller_environment();

/// True when `a` and `b` name the same environment variable: exactly equal
/// names on this platform (where names are case-sensitive).
bool env_key_eq(std::string_view a, std::string_view b);

/// The caller's whole environment, in its order, less every variable that
/// `overrides` names (by env_key_eq), with `overrides` added at its end: the
/// list that gives a child our environment with those variables set.
/// Values are kept byte for byte.
EnvList environment_with(const EnvList& overrides);

/// What a child run to its end left behind.
struct CapturedOutput {
  std::string out;  ///< everything written to standard output, bytes in order
  std::string err;  ///< everything written to standard error, bytes in order
  /// The exit status, or -1 when the child ended without one (a signal).
  std::int32_t exit_code = 0;
  /// The signal that ended the child; 0 when it exited.
  int term_signal = 0;
};

/// Runs `exe` with `args` (not including argv[0]) and waits, without a time
/// limit, for it to end and for both of its output streams to close. The
/// child's standard input reads as empty; both output streams are drained at
/// the same time, so a child that writes much to each never stalls. Only the
/// two pipe ends reach the child. A child that runs and fails is no error
/// here; a program that cannot be started (or a pipe that cannot be made)
/// gives the system's description of the error.
Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvList& env);

/// Where a time-limited child's output stream goes.
enum class Sink { Capture, Discard };

/// A child for spawn_capture_limited.
struct LimitedChild {
  /// Arguments after argv[0] (argv[0] is the program as named).
  std::vector<std::string> args;
  /// Bytes written to standard input, which is then closed (zero bytes close
  /// it at once); nothing puts standard input on /dev/null. A child that
  /// stops reading early makes the rest of the write fail (see
  /// LimitedRun::input_error); the caller is never signalled for it.
  std::optional<std::string> input;
  /// The environment, by the rule above.
  EnvList env;
  /// Variables taken out of that environment (by env_key_eq). Removal is
  /// explicit: the child gets exactly what remains, even when nothing
  /// remains, so a removed variable can never come back through the rule
  /// that an empty list inherits.
  std::vector<std::string> unset_env;
  /// The child's working directory; nothing keeps the caller's. A directory
  /// that cannot be entered makes the start fail.
  std::optional<std::filesystem::path> cwd;
  Sink out = Sink::Capture;  ///< /dev/null when discarded
  Sink err = Sink::Capture;  ///< /dev/null when discarded
  /// Bounds the whole run: start, input, output and exit.
  std::chrono::milliseconds limit{0};
  /// The child is killed when the caller dies (SIGKILL, even when the
  /// caller is killed itself), so a long run never lives on without the
  /// process waiting for it. (The system watches the calling thread, which
  /// waits in this call until the child has ended.) Only the child: what it
  /// starts in turn is left to it.
  bool end_with_caller = false;
  /// Watches standard output (when captured) as it comes: called with each
  /// whole line, without its line feed, in order. Once it answers true the
  /// child's process group is killed at once and the run ends as Exited
  /// (exit status -1 unless the child had ended by itself already), with
  /// the output read so far and LimitedRun::stopped_on set. For a program
  /// that tells a hopeless state early but would go on for minutes.
  std::function<bool(std::string_view line)> stop_on_out_line;
};

/// How a time-limited run ended.
struct LimitedRun {
  enum class End {
    Exited,       ///< ended and closed its streams within the limit, or was
                  ///< ended at a line of its output (stopped_on)
    TimedOut,     ///< the limit passed first; the child's group was killed
    StartFailed,  ///< the program could not be started
    IoFailed,     ///< waiting for the child or reading its output failed
  };
  End end = End::Exited;
  /// Exited: the whole output and the exit status. Otherwise what was read.
  CapturedOutput output;
  /// StartFailed, IoFailed: the system's description of the error.
  std::string error;
  /// The system's description of why standard input could not be written
  /// whole (the child closed it early: "Broken pipe"); nothing when all of
  /// the input went in or none was given.
  std::optional<std::string> input_error;
  /// The line on which LimitedChild::stop_on_out_line ended the run;
  /// nothing when it did not.
  std::optional<std::string> stopped_on;
};

/// Runs `exe` under a time limit and captures the streams `child` asks for.
/// Input, output and the exit are served together in the calling thread, so
/// neither stream stalls the other or the input. Once `child.limit` has
/// passed, the child's process group is killed and reaped and the run ends
/// as TimedOut at once, even when the child had already exited or a process
/// it started still holds the pipes. No thread, child or zombie outlives the
/// call.
///
/// Test builds (KIV_TEST_SEAMS) watch the exit as kernels without pidfd
/// require when KIV_TEST_NO_PIDFD is set.
LimitedRun spawn_capture_limited(const std::filesystem::path& exe, const LimitedChild& child);

/// Starts `exe` with `args` in a session of its own, with standard input,
/// output and error on /dev/null and no other descriptor of the caller, and
/// answers its process id without waiting for it. The child is not the
/// caller's child (it keeps running after the caller exits, and is never a
/// zombie of the caller). A program that cannot be started gives the
/// system's description of the error.
Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvList& env);

/// Replaces the calling process with `exe` run with `args` (argv[0] is
/// `exe`), the current environment plus `extra_env` (replacing variables of
/// the same name), and the same standard streams. Every descriptor but the
/// three standard ones is closed-on-exec already. Returns only on failure,
/// with the system's description of the error.
Status exec_in_place(const std::filesystem::path& exe, const std::vector<std::string>& args,
                     const EnvList& extra_env);

/// The program file that a bare name (no "/") such as "claude" names on the
/// caller's PATH, as the runners look it up; a path is answered as given.
/// Nothing when no executable file of that name is found.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& exe);

/// Children on this platform never open a console window, so this does
/// nothing; it takes any child-process description so that call sites read
/// the same on every platform.
template <typename ChildDescription>
void no_console_window(ChildDescription& /*child*/) {}

}  // namespace common::spawn
