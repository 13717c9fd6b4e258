// Ending the process that serves a perch (its `poll`), as `stop` and session
// cleanup do before they take the perch down.
//
// A perch record names its process by id, and an id outlives its process: the
// system may have handed it to any other program since, and a stale record
// may name the poll of another perch. So a process is only signalled while
// it is this user's, still runs our own executable (the very file we run,
// or, so that a perch served by another installed build of kiv counts, a
// file of our name that is this user's or the system's and that no one else
// can write) and serves this perch (the registry row of the perch names it,
// or its command line names the perch as the command's first argument), and
// never when it is id 0, an id above INT_MAX or the calling process.
//
// The process is first asked to end (SIGTERM, and SIGCONT for a stopped
// one), so that it finishes the line it is printing, resets the connections
// it has not taken (their senders spool), deletes its registry row and
// marks the record "BUSY". A process still running after STOP_GRACE (say,
// one stuck writing to a full pipe) is ended at once, which loses nothing
// since a poll takes nothing before it is printed; its row and record are
// then tidied here the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/messaging/waits.h"

namespace kiv::perch_process {

/// How long a process asked to end may take before it is ended at once.
inline constexpr auto STOP_GRACE = common::waits::STOP_GRACE;

/// True when `pid` is a running process of this user, other than ours, that
/// runs our executable: the same file (device and inode), or a file with
/// the same name as ours (a " (deleted)" suffix of a replaced file is
/// ignored on either side) owned by this user or by root and writable by no
/// one else. False for 0, ids above INT_MAX, ourselves, and a process whose
/// owner or executable cannot be read.
bool runs_our_executable(std::uint32_t pid);

/// What end_serving_process found and did.
enum class EndOutcome {
  /// No such process was running; nothing was signalled.
  NotRunning,
  /// The process runs another program (or cannot be inspected); it was left
  /// alone.
  NotOurs,
  /// The process runs kiv but does not serve this perch; it was left alone.
  NotServing,
  /// The process ended on request, or was ended at once after STOP_GRACE.
  Ended,
};

/// True when `pid` serves perch `id`: the perch's registry row names it, or
/// its command line names the perch as the first argument after the command
/// ("kiv poll <id> ...", "--" allowed before it).
bool serves_perch(std::uint32_t pid, std::string_view id);

/// Ends process `pid`, named by the record of perch `id` in `perch_dir`:
/// asks it to end, waits up to STOP_GRACE, then ends it at once. Afterwards
/// the registry row of `id` is gone while it still named `pid`, and the
/// record's pid reads "BUSY" while it still named `pid`.
EndOutcome end_serving_process(const std::filesystem::path& perch_dir, std::string_view id,
                               std::uint32_t pid);

}  // namespace kiv::perch_process
