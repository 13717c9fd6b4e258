// Other processes as the operating system shows them: liveness, signals,
// parent links, names and executables. The one place that talks to the
// platform about processes; nothing above it reads /proc or sends signals.
//
// Nothing is remembered between calls: a process id that the system has
// handed to another process since counts as that other process.
//
// Safety: a process id is an unsigned 32-bit number here, while the platform
// gives special meanings to 0 and to negative ids (a whole process group, or
// every process we may signal). Ids 0 and above INT_MAX therefore never name
// a live process and are never signalled, and we never signal ourselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common::process {

/// Names under which a process may be recognised; either may be empty when
/// it cannot be read.
struct ProcessNames {
  /// The kernel's short name of the process (at most 15 bytes).
  std::string comm;
  /// The base name of argv[0]: a program started through an interpreter
  /// shows the interpreter in `comm` but often its own name here.
  std::string argv0;
};

/// The id of the calling process.
std::uint32_t current_pid();

/// True when the calling process runs with the system's full rights (root
/// here): some programs refuse options under them.
bool runs_with_full_rights();

/// The id of the calling process's parent; 0 when it has none in this
/// process's view (it lives outside the process's pid namespace).
std::uint32_t current_parent_pid();

/// True when `pid` names an existing process that is not a zombie, whether
/// or not we may signal it. Never true for 0 or ids above INT_MAX.
bool is_alive(std::uint32_t pid);

/// Ends `pid` at once (SIGKILL; only that process, not its children).
/// Returns whether the signal was sent; refuses 0, ids above INT_MAX and the
/// calling process.
bool terminate(std::uint32_t pid);

/// Asks `pid` to end cleanly (SIGTERM, then SIGCONT so that a stopped
/// process can act on it), with the same refusals as terminate.
bool request_stop(std::uint32_t pid);

/// When `pid` started, in the system's clock ticks since boot: with the id
/// it names one process for good, since an id the system hands out again
/// comes with a later start. Nothing when the entry cannot be read.
std::optional<std::uint64_t> start_time_of(std::uint32_t pid);

/// The user id `pid` runs as: its real user id, when its effective one is
/// the same. Nothing when they differ (a set-user-id program runs with the
/// rights of two users) or the entry cannot be read. Read from the status
/// the system gives, never from the owner of the entry's folder, which a
/// process can make read as root's.
std::optional<std::uint32_t> owner_of(std::uint32_t pid);

/// The arguments `pid` was started with, argv[0] included; empty when they
/// cannot be read.
std::vector<std::string> command_line_of(std::uint32_t pid);

/// The environment `pid` was started with, one "NAME=VALUE" entry each, in
/// its order; nothing when it cannot be read (another user's process, or one
/// that ended).
std::optional<std::vector<std::string>> environment_of(std::uint32_t pid);

/// The working directory of `pid`; nothing when it cannot be read.
std::optional<std::filesystem::path> working_dir_of(std::uint32_t pid);

/// The parent id of `pid`, or nothing when its entry cannot be read.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

/// The names of `pid`; both empty when the process cannot be read.
ProcessNames names_of(std::uint32_t pid);

/// What one read of a process's entry tells: its parent id and its kernel
/// short name (ProcessNames::comm).
struct ProcessEntry {
  std::uint32_t parent = 0;
  std::string comm;
};

/// The entry of `pid`, or nothing when it cannot be read. One read answers
/// both parent_of and the `comm` of names_of, so a walk up the process tree
/// pays for one file per level.
std::optional<ProcessEntry> entry_of(std::uint32_t pid);

/// ProcessNames::argv0 of `pid` alone; empty when it cannot be read.
std::string argv0_of(std::uint32_t pid);

/// The executable `pid` runs, or nothing when it cannot be read. An
/// executable replaced on disk since the start reads with " (deleted)"
/// appended to its path.
std::optional<std::filesystem::path> exe_path_of(std::uint32_t pid);

/// The executable of the calling process.
std::optional<std::filesystem::path> self_exe();

/// A path that starts the image the calling process runs, even after its
/// file was removed or replaced on disk.
inline constexpr const char* RUNNING_IMAGE = "/proc/self/exe";

/// The file name of an executable path as exe_path_of or self_exe read it,
/// without the " (deleted)" the system appends once the file was removed or
/// replaced on disk since the process started (an updated build is still
/// the same program).
std::string executable_name(const std::filesystem::path& exe);

/// The ids of every process the system lists at this moment, in no
/// particular order; empty when the list cannot be read. A process may end,
/// and its id pass to another, right after it was listed.
std::vector<std::uint32_t> all_pids();

}  // namespace common::process
