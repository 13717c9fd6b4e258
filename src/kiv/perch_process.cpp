#include "kiv/perch_process.h"

#include <optional>
#include <string>
#include <thread>

#include "common/home/kivery.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/platform/file_identity.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"

namespace kiv::perch_process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The step between two looks whether the process ended: how soon the wait
// sees its end, never how long it lasts (STOP_GRACE).
constexpr std::chrono::milliseconds kPollStep{20};

// Waits until `pid` no longer runs or `limit` has passed; true when it ended.
bool wait_for_end(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (common::process::is_alive(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

}  // namespace

bool runs_our_executable(std::uint32_t pid) {
  if (pid == common::process::current_pid() || !common::process::is_alive(pid)) return false;
  // Another user's process is never one of ours, whatever it runs or is
  // called: as root we could read and signal it all the same.
  const std::uint32_t uid = common::private_fs::current_uid();
  if (common::process::owner_of(pid) != uid) return false;
  const auto theirs = common::file_identity::executable_of(pid);
  const auto ours = common::file_identity::running_executable();
  if (!theirs || !ours) return false;
  if (theirs->file.same_file(*ours)) return true;
  // Another installed build of ours: a file of our name that only we (or
  // the system) can have put there and changed.
  if (theirs->others_can_write || (theirs->file.owner != uid && theirs->file.owner != 0)) {
    return false;
  }
  const auto their_path = common::process::exe_path_of(pid);
  const auto our_path = common::process::self_exe();
  if (!their_path || !our_path) return false;
  const std::string name = common::process::executable_name(*their_path);
  return !name.empty() && name == common::process::executable_name(*our_path);
}

bool serves_perch(std::uint32_t pid, std::string_view id) {
  const auto row = common::registry::lookup(id, common::kivery::kivery_dir());
  if (row && row->pid == pid) return true;
  // A perch's process names the perch as the first argument after its
  // command ("kiv poll <id> ..."), with "--" perhaps before it; another word
  // of the line (a mode such as "listen") is no perch.
  const auto args = common::process::command_line_of(pid);
  std::size_t i = 2;
  if (i < args.size() && args[i] == "--") ++i;
  return i < args.size() && args[i] == id;
}

EndOutcome end_serving_process(const fs::path& perch_dir, std::string_view id, std::uint32_t pid) {
  if (!common::process::is_alive(pid)) return EndOutcome::NotRunning;
  if (!runs_our_executable(pid)) return EndOutcome::NotOurs;
  if (!serves_perch(pid, id)) return EndOutcome::NotServing;
  (void)common::process::request_stop(pid);
  if (!wait_for_end(pid, STOP_GRACE)) {
    // The check right before the signal keeps the window in which the id
    // could pass to another program as small as it can be.
    if (runs_our_executable(pid)) (void)common::process::terminate(pid);
    (void)wait_for_end(pid, STOP_GRACE);
  }
  // A process ended at once could not tidy up after itself; one that ended
  // on request already did, and then both calls change nothing.
  (void)common::registry::unregister_owned(id, pid, common::kivery::kivery_dir());
  common::listener::mark_pid_busy(perch_dir / common::kivery::INFO_FILE_NAME, pid);
  return EndOutcome::Ended;
}

}  // namespace kiv::perch_process
