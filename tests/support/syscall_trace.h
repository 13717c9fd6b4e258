// Runs one program under ptrace and counts the system calls it and every
// process it starts make, and the minor page faults of that tree: a measure
// of what a command costs that, unlike a clock, gives the same figure on a
// quiet machine and on a loaded one.
//
// The tracer stops each traced process at the entry of every call and hands
// the stop to an optional callback, which may let it go on, kill the
// process right there (before the call runs), or make the call fail: the
// call is skipped (x86-64: its number replaced by an invalid one) and its
// result, at the call's exit, is the error asked for, as a full disk or a
// failing device would answer. A harness that kills a command before its
// k-th state-changing call (is_state_changing), or fails that call, builds
// on that.
//
// The program's standard input is a given text and its standard output and
// error are kept in memory files, so a tracer stopped in a call never
// blocks on a pipe. ptrace may be refused (a container's seccomp, a yama
// scope): the result then says so, and callers skip.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

/// One traced process stopped at the entry of a call.
struct SyscallEntry {
  pid_t pid = 0;
  long nr = 0;
  std::uint64_t args[6] = {};
};

/// What the tracer does with a stopped process: lets it go on, kills it,
/// kills every process it traces (a power loss), or skips the call and
/// answers it with TraceRequest::fail_errno (a write that fails).
enum class TraceAction { Continue, Kill, KillAll, Fail };

/// A failing-write fault a run was given: the error its failed calls
/// answered, and whether it lasted past its first call (every later call
/// that writes the file system failed too, until it was cleared).
struct WriteFault {
  int error = 0;
  bool persistent = false;
};

struct TraceRequest {
  /// argv[0] is the program's path.
  std::vector<std::string> argv;
  /// The whole environment, NAME=value; the tracer's own when absent.
  std::optional<std::vector<std::string>> env;
  std::string input;
  /// Where the program starts; the tracer's directory when empty.
  std::filesystem::path cwd;
  /// Called at every call's entry, in the tracer, before the call runs.
  std::function<TraceAction(const SyscallEntry&)> on_entry;
  /// The error a call on_entry answered with Fail returns (-1 and errno).
  int fail_errno = EIO;
  /// Code addresses of the program (a position-dependent image, as nm
  /// gives them) to watch: a breakpoint is set at each once the program
  /// is loaded, and TraceResult::reached names those it ran. x86-64 only.
  std::set<std::uint64_t> breakpoints;
};

struct TraceResult {
  /// False when the kernel refused to trace (nothing else is set then).
  bool permitted = true;
  /// Why tracing was refused.
  std::string refused;
  /// The program's exit status; 128 + signal when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
  /// Calls made by the whole tree, by name.
  std::map<std::string, long> calls;
  long total_calls = 0;
  /// Minor page faults of the program and the children it waited for.
  long minor_faults = 0;
  /// Processes the tree held (the program and every one it started).
  int processes = 0;
  /// True when on_entry asked for a kill.
  bool killed = false;
  /// The calls on_entry made fail.
  long failed = 0;
  /// The failing-write fault the run was given, if it was (set by the
  /// harness that asked for it, not by the tracer).
  std::optional<WriteFault> fault;
  /// What the harness's road noted the moment the fault struck (set by the
  /// harness; nothing when the road notes nothing, or no fault struck).
  std::optional<std::string> at_fault;
  /// The watched addresses that any process of the tree ran.
  std::set<std::uint64_t> reached;
};

/// The whole content of the file open at `fd`, read from its start (the
/// memory files the tracer keeps a program's streams in).
std::string read_whole_file(int fd);
/// Writes all of `text` at `fd`'s offset; throws when it cannot.
void write_whole_file(int fd, const std::string& text);

/// Runs `request` to its end (and the end of every process it started that
/// is still traced). Throws only when the program cannot be started at all.
TraceResult trace_program(const TraceRequest& request);

/// Whether descriptor `fd` of process `pid` is a TCP connection or
/// listener (a socket /proc/<pid>/net/tcp or tcp6 lists), for a process
/// stopped at a call's entry: the descriptor the call is about to use. A
/// netlink or Unix socket is not.
bool fd_is_tcp(pid_t pid, int fd);

/// Whether the call at `entry` changes what another process or a later run
/// can see: a write to a file or socket, a rename, an unlink, a link, a
/// folder made, a time set, a sync, a truncate (an open with O_TRUNC too), a
/// send, a socket shut down, a signal sent. A close counts when it ends a
/// socket the process wrote to; `state` keeps what that needs to know.
class StateChangeWatch {
 public:
  bool is_state_changing(const SyscallEntry& entry);

 private:
  std::map<std::pair<pid_t, int>, bool> written_sockets_;
};

/// The text at `address` in process `pid` (a path a stopped call names), up
/// to its NUL; empty when it cannot be read.
std::string read_tracee_string(pid_t pid, std::uint64_t address);

/// The `length` bytes at `address` in process `pid` (what a stopped write
/// is about to write); nothing when they cannot all be read.
std::optional<std::string> read_tracee_bytes(pid_t pid, std::uint64_t address, std::size_t length);

}  // namespace testing_support
