#include "live/wrapper_finder.h"

#include <algorithm>
#include <charconv>

#include "common/env.h"
#include "common/file_read.h"
#include "common/id_validate.h"
#include "common/process.h"
#include "kiv/perch_process.h"
#include "live/start.h"

namespace live::wrapper_finder {

namespace {

// The agent id of a wrapper's command line, when it is one:
// <exe> _psyche-wrapper <id> ...
std::optional<std::string> wrapper_id_in(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[1] != PSYCHE_WRAPPER_COMMAND) return std::nullopt;
  return args[2];
}

// True when `pid` was started for the home we serve: its NUQ_HOME (absent
// and empty alike) is ours.
bool serves_our_home(std::uint32_t pid) {
  const auto env = common::process::environment_of(pid);
  if (!env) return false;
  constexpr std::string_view kPrefix = "NUQ_HOME=";
  std::string theirs;
  for (const auto& entry : *env) {
    // The first entry of a name is the one a program reads.
    if (entry.starts_with(kPrefix)) {
      theirs = entry.substr(kPrefix.size());
      break;
    }
  }
  return theirs == common::env::get_non_empty("NUQ_HOME").value_or("");
}

}  // namespace

bool is_wrapper_of(std::uint32_t pid, std::string_view self_id) {
  if (!kiv::perch_process::runs_our_executable(pid)) return false;
  const auto id = wrapper_id_in(common::process::command_line_of(pid));
  return id && *id == self_id && serves_our_home(pid);
}

std::optional<std::uint32_t> read_pid_file(std::string_view self_id) {
  const auto text = common::file_read::read_file(start::psyche_wrapper_pid_file(self_id));
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || end != text->data() + text->size() || pid == 0) return std::nullopt;
  return pid;
}

std::vector<RunningWrapper> list_wrappers() {
  std::vector<RunningWrapper> found;
  for (const std::uint32_t pid : common::process::all_pids()) {
    const auto id = wrapper_id_in(common::process::command_line_of(pid));
    if (!id || !common::id_validate::validate_agent_id(*id).ok()) continue;
    if (!kiv::perch_process::runs_our_executable(pid) || !serves_our_home(pid)) continue;
    found.push_back({pid, *id});
  }
  std::sort(found.begin(), found.end(),
            [](const RunningWrapper& a, const RunningWrapper& b) { return a.pid < b.pid; });
  return found;
}

std::optional<std::uint32_t> find_wrapper(std::string_view self_id) {
  if (const auto hint = read_pid_file(self_id); hint && is_wrapper_of(*hint, self_id)) {
    return hint;
  }
  for (const auto& wrapper : list_wrappers()) {
    if (wrapper.self_id == self_id) return wrapper.pid;
  }
  return std::nullopt;
}

}  // namespace live::wrapper_finder
