/*
 * Takes perches down and reports on each. run_stop checks the arguments, builds the list of ids
 * and passes them one by one to stop_perch. That ends the serving process, clears the perch's
 * markers and then asks ready_file_remains whether the perch is really down. Success lines go to
 * standard output and failures to standard error, and one failure makes the exit status 1.
 */
#include "kiv/stop.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/platform/os_error.h"
#include "kiv/perch_process.h"

namespace kiv::stop {

namespace fs = std::filesystem;
using perch_process::EndOutcome;

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Up: a "ready" file, or a kiv process named by the record that still runs.
bool is_up(const common::kivery::PerchEntry& entry) {
  // With an error code passed, a failed lookup reads as no ready file, and the recorded pid
  // decides.
  std::error_code ec;
  if (fs::exists(common::kivery::ready_file(entry.name), ec)) return true;
  const auto pid = entry.info.pid.as_number();
  return pid && perch_process::runs_our_executable(*pid);
}

// The perches `stop --all` takes down, by id, sorted; `named` joins them
// even when it is a psyche perch or already down.
std::vector<std::string> all_targets(const std::optional<std::string>& named) {
  std::vector<std::string> ids;
  for (const auto& entry : common::kivery::enumerate_perches()) {
    // The named perch is skipped here and added once after the loop, so it passes the filters
    // below and is not stopped twice.
    if (named && entry.name == *named) continue;
    if (entry.info.state == common::types::PerchState::Psyche) continue;
    if (common::id_validate::validate_agent_id(entry.name).ok() && is_up(entry)) {
      ids.push_back(entry.name);
    }
  }
  if (named) ids.push_back(*named);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::optional<std::string> ready_file_remains(const std::string& id) {
  const fs::path ready = common::kivery::ready_file(id);
  std::error_code ec;
  // The link itself is examined, so a dangling symbolic link still counts as a remaining file. A
  // missing file also sets the error code, which is why that one error is let through.
  const auto status = fs::symlink_status(ready, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ready.string() + ": " + common::os_error::describe_errno(ec.value());
  }
  if (!fs::exists(status)) return std::nullopt;
  // The stop's own removal keeps its cause to itself; this one says it.
  if (fs::remove(ready, ec) || !ec) return std::nullopt;
  return ready.string() + ": " + common::os_error::describe_errno(ec.value());
}

bool stop_perch(const std::string& id) {
  const fs::path dir = common::kivery::perch_dir(id);
  std::string line = "Stopped perch '" + id + "'";
  if (const auto pid = common::types::get_pid_from_info(dir)) {
    // The outcome only changes the wording: the perch is taken down below even when the process
    // was left running.
    switch (perch_process::end_serving_process(dir, id, *pid)) {
      case EndOutcome::Ended:
        line += " (ended process " + std::to_string(*pid) + ")";
        break;
      case EndOutcome::NotOurs:
        line += "; left process " + std::to_string(*pid) + " running: it is not a kiv process";
        break;
      case EndOutcome::NotServing:
        line += "; left process " + std::to_string(*pid) + " running: it does not serve this perch";
        break;
      case EndOutcome::NotRunning:
        break;
    }
  }
  common::kivery::soft_stop_perch(dir, id);
  if (const auto why = ready_file_remains(id)) {
    std::fprintf(stderr, "kiv: stop: could not take perch '%s' down: its ready file remains: %s\n",
                 id.c_str(), why->c_str());
    return false;
  }
  print(line + ".\n");
  return true;
}

int run_stop(const cli::Commands::Stop& args) {
  if (!args.id && !args.all) {
    std::fprintf(stderr, "kiv: stop: name the perch to stop, or pass --all to stop every perch\n");
    return cli::EXIT_USAGE;
  }
  if (args.id) {
    if (auto check = common::id_validate::validate_agent_id(*args.id); !check.ok()) {
      std::fprintf(stderr, "kiv: stop: %s\n", check.error().c_str());
      return 1;
    }
    std::error_code ec;
    // Checked before anything is stopped, so an unknown ID given together with --all ends the
    // command with no perch touched.
    if (!fs::is_directory(common::kivery::perch_dir(*args.id), ec)) {
      std::fprintf(stderr, "kiv: stop: no perch '%s'\n", args.id->c_str());
      return 1;
    }
  }
  const std::vector<std::string> ids =
      args.all ? all_targets(args.id) : std::vector<std::string>{*args.id};
  if (ids.empty()) print("No perches to stop.\n");
  bool all_down = true;
  // stop_perch stands left of `&&` so that it runs for every id; the other way round, the first
  // failure would skip the remaining perches.
  for (const auto& id : ids) all_down = stop_perch(id) && all_down;
  return all_down ? 0 : 1;
}

}  // namespace kiv::stop
