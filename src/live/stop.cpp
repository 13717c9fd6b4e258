#include "live/stop.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/process/process_tree.h"
#include "kiv/perch_process.h"
#include "kiv/stop.h"
#include "live/command_output.h"
#include "live/self_id.h"
#include "live/start.h"
#include "live/wrapper_finder.h"

namespace live::stop {

namespace fs = std::filesystem;

namespace {

using live::command_output::write_all;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Up: a ready file, or a poll of ours named by the record that still runs.
bool self_is_up(const common::kivery::PerchEntry& entry) {
  if (path_exists(common::kivery::ready_file(entry.name))) return true;
  const auto pid = entry.info.pid.as_number();
  return pid && kiv::perch_process::runs_our_executable(*pid);
}

// The agent's verified wrapper with the processes under it, listed before
// the psyche's ready file goes (on which the wrapper may end by itself and
// leave its children to nobody). The wrapper is checked again once its
// start time is known, so the identity signalled later is the wrapper's own.
std::vector<common::process_tree::ProcessIdentity> wrapper_tree(const std::string& id) {
  const auto pid = wrapper_finder::find_wrapper(id);
  if (!pid) return {};
  const auto root = common::process_tree::identify(*pid);
  if (!root || !wrapper_finder::is_wrapper_of(*pid, id)) return {};
  std::vector<common::process_tree::ProcessIdentity> tree{*root};
  for (const auto& child : common::process_tree::descendants_of(*root)) tree.push_back(child);
  return tree;
}

// A pid file that names no wrapper of the agent any more is only a stale
// hint, which would make a health check report the stopped psyche dead.
void drop_stale_pid_file(const std::string& id) {
  const auto named = wrapper_finder::read_pid_file(id);
  if (named && wrapper_finder::is_wrapper_of(*named, id)) return;
  std::error_code ec;
  fs::remove(start::psyche_wrapper_pid_file(id), ec);
}

}  // namespace

AgentStop end_wrapper(const std::string& id) {
  const std::string psyche_id = common::id_validate::psyche_perch_id(id);
  const auto tree = wrapper_tree(id);
  // The ready file before the signals: a wrapper that survives them starts
  // no new poll, and polls started meanwhile end by themselves.
  const fs::path psyche_dir = common::kivery::perch_dir(psyche_id);
  if (is_dir(psyche_dir)) common::kivery::soft_stop_perch(psyche_dir, psyche_id);

  AgentStop result;
  if (!tree.empty()) {
    result.wrapper = tree.front().pid;
    (void)common::process_tree::end_processes(tree, WRAPPER_STOP_GRACE);
    result.wrapper_ended = !common::process_tree::still_runs(tree.front());
  }
  return result;
}

AgentStop stop_live_agent(const std::string& id) {
  AgentStop result = end_wrapper(id);
  if (!result.wrapper) {
    write_all(stdout, "No psyche wrapper of '" + id + "' was running.\n");
  } else if (result.wrapper_ended) {
    write_all(stdout, "Stopped the psyche wrapper of '" + id + "' (process " +
                          std::to_string(*result.wrapper) + ").\n");
  } else {
    write_all(stderr, "kiv: live stop: the psyche wrapper of '" + id + "' (process " +
                          std::to_string(*result.wrapper) + ") did not end\n");
  }
  // The psyche's perch stays up while its ready file does: a start would
  // take it for a psyche already running.
  const std::string psyche_id = common::id_validate::psyche_perch_id(id);
  if (const auto why = kiv::stop::ready_file_remains(psyche_id)) {
    write_all(stderr, "kiv: live stop: could not take perch '" + psyche_id +
                          "' down: its ready file remains: " + *why + "\n");
    result.psyche_down = false;
  }
  drop_stale_pid_file(id);
  if (is_dir(common::kivery::perch_dir(id))) result.self_down = kiv::stop::stop_perch(id);
  return result;
}

std::vector<std::string> running_live_agents() {
  std::set<std::string> ids;
  for (const auto& entry : common::kivery::enumerate_perches()) {
    if (entry.info.state != common::types::PerchState::Live) continue;
    if (!common::id_validate::validate_agent_id(entry.name).ok()) continue;
    if (self_is_up(entry) ||
        path_exists(common::kivery::ready_file(common::id_validate::psyche_perch_id(entry.name)))) {
      ids.insert(entry.name);
    }
  }
  for (const auto& wrapper : wrapper_finder::list_wrappers()) ids.insert(wrapper.self_id);
  return {ids.begin(), ids.end()};
}

int run_stop(const cli::LiveCommands::Stop& args) {
  std::vector<std::string> ids;
  if (args.all) {
    ids = running_live_agents();
    if (args.id) {
      if (!common::id_validate::validate_agent_id(*args.id).ok()) {
        write_all(stderr, "INVALID_ID:" + *args.id + "\n");
        return 1;
      }
      if (std::find(ids.begin(), ids.end(), *args.id) == ids.end()) ids.push_back(*args.id);
    }
    if (ids.empty()) {
      write_all(stdout, "No live agents to stop.\n");
      return 0;
    }
  } else {
    auto id = self_id::resolve_self_id(args.id, "ID");
    if (!id.ok()) {
      write_all(stderr, "kiv: live stop: " + id.error() + "\n");
      return 1;
    }
    if (!common::id_validate::validate_agent_id(*id).ok()) {
      write_all(stderr, "INVALID_ID:" + *id + "\n");
      return 1;
    }
    if (!is_dir(common::kivery::perch_dir(*id)) &&
        !is_dir(common::kivery::perch_dir(common::id_validate::psyche_perch_id(*id))) &&
        !wrapper_finder::find_wrapper(*id)) {
      write_all(stderr, "kiv: live stop: no live agent '" + *id + "'\n");
      return 1;
    }
    ids.push_back(*id);
  }
  bool all_down = true;
  for (const auto& id : ids) {
    const AgentStop stopped = stop_live_agent(id);
    all_down = all_down && stopped.wrapper_ended && stopped.self_down && stopped.psyche_down;
  }
  return all_down ? 0 : 1;
}

}  // namespace live::stop
