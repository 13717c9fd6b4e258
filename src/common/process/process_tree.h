// Ending a process together with the processes it started, as a supervisor
// is stopped: its children (a poll, a Claude turn) would otherwise live on
// without it.
//
// A process id names a process only for a while: once the process ends the
// system may hand the id to any other program. So every process here is
// named by its id and its start time together (ProcessIdentity), taken when
// it was found, and a signal goes only to a process that still shows both.
// A tree is the one found when it was listed: processes started afterwards
// are not in it, and a process whose parent has ended is no longer found
// under it. So a caller lists the tree before it does anything that may
// make the supervisor end by itself.
//
// Nothing is shared between calls; the process list is read afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace common::process_tree {

/// One process for good: its id and when it started (clock ticks since
/// boot), as common::process::start_time_of reads it.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

/// The identity of `pid` while it runs; nothing for a process that is not
/// running or cannot be read, and for 0 and ids above INT_MAX.
std::optional<ProcessIdentity> identify(std::uint32_t pid);

/// True while the process still runs with the same start time.
bool still_runs(const ProcessIdentity& process);

/// Every running descendant of `root` (children, their children, ...), in
/// the order found; never the calling process. Empty when `root` no longer
/// runs.
std::vector<ProcessIdentity> descendants_of(const ProcessIdentity& root);

/// Asks each of `processes` that still runs to end (SIGTERM, in the order
/// given: a supervisor before its children, so it starts no replacement),
/// waits up to `grace` for them, and ends those still running at once
/// (SIGKILL). The calling process, id 0 and ids above INT_MAX are never
/// signalled. True when none of them runs by the time the call returns.
bool end_processes(const std::vector<ProcessIdentity>& processes, std::chrono::milliseconds grace);

}  // namespace common::process_tree
