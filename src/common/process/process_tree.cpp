#include "common/process/process_tree.h"

#include <thread>
#include <unordered_map>

#include "common/platform/process.h"

namespace common::process_tree {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{20};

// True once none of `processes` runs, or false when `limit` passed first.
bool wait_for_all(const std::vector<ProcessIdentity>& processes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool any = false;
    for (const auto& p : processes) any = any || still_runs(p);
    if (!any) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace

std::optional<ProcessIdentity> identify(std::uint32_t pid) {
  if (!process::is_alive(pid)) return std::nullopt;
  const auto start = process::start_time_of(pid);
  if (!start) return std::nullopt;
  return ProcessIdentity{pid, *start};
}

bool still_runs(const ProcessIdentity& p) {
  // Alive first: a zombie keeps its entry (and start time) until reaped.
  return process::is_alive(p.pid) && process::start_time_of(p.pid) == p.start_time;
}

std::vector<ProcessIdentity> descendants_of(const ProcessIdentity& root) {
  std::vector<ProcessIdentity> found;
  if (!still_runs(root)) return found;
  std::unordered_multimap<std::uint32_t, std::uint32_t> children;
  for (const std::uint32_t pid : process::all_pids()) {
    if (const auto parent = process::parent_of(pid)) children.emplace(*parent, pid);
  }
  const std::uint32_t self = process::current_pid();
  std::vector<ProcessIdentity> queue{root};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const auto [first, last] = children.equal_range(queue[i].pid);
    for (auto it = first; it != last; ++it) {
      const auto child = identify(it->second);
      // A child never started before its parent: an older one is a process
      // that merely took over a reused id in the list.
      if (!child || child->pid == self || child->start_time < queue[i].start_time) continue;
      queue.push_back(*child);
      found.push_back(*child);
    }
  }
  return found;
}

bool end_processes(const std::vector<ProcessIdentity>& processes, std::chrono::milliseconds grace) {
  const std::uint32_t self = process::current_pid();
  for (const auto& p : processes) {
    if (p.pid != self && still_runs(p)) (void)process::request_stop(p.pid);
  }
  if (!wait_for_all(processes, grace)) {
    for (const auto& p : processes) {
      // Checked right before the signal, so the window in which the id could
      // pass to another program stays as small as it can be.
      if (p.pid != self && still_runs(p)) (void)process::terminate(p.pid);
    }
    return wait_for_all(processes, grace);
  }
  return true;
}

}  // namespace common::process_tree
