#include "live/wrapper_finder.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/core/env.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/platform/process.h"
#include "common/text/utf8.h"
#include "kiv/perch_process.h"
#include "live/start.h"

namespace live::wrapper_finder {

namespace {

bool has_arguments(const std::vector<std::string>& args, std::string_view command,
                   std::string_view first_arg) {
  return args.size() >= 3 && args[1] == command && args[2] == first_arg;
}

// The wrapper a command line shows, when it is one:
// <exe> _psyche-wrapper <id> [<period> <gen> <session_name>]
std::optional<RunningWrapper> wrapper_in(std::uint32_t pid, const std::vector<std::string>& args) {
  if (args.size() < 3 || args[1] != PSYCHE_WRAPPER_COMMAND) return std::nullopt;
  RunningWrapper wrapper{pid, args[2], {}, {}, {}};
  if (args.size() > 3) wrapper.period = args[3];
  if (args.size() > 4) wrapper.gen = args[4];
  if (args.size() > 5) wrapper.session_name = args[5];
  return wrapper;
}

// True when `a` and `b` name one home directory: the same directory on
// disk when both are absolute paths that exist, else the same path.
bool same_home(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.is_absolute() && b.is_absolute()) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  }
  return a.lexically_normal() == b.lexically_normal();
}

// True when `pid` was started for the home we serve: the home its
// environment resolves to is ours. Homes differ by HOME or XDG_DATA_HOME as
// much as by NUQ_HOME, so the variables are not compared as texts.
bool serves_our_home(std::uint32_t pid) {
  const auto env = common::process::environment_of(pid);
  if (!env) return false;
  const auto theirs = common::kivery::home_root_from([&](const char* name) {
    const std::string prefix = std::string(name) + "=";
    for (const auto& entry : *env) {
      // The first entry of a name is the one a program reads.
      if (!entry.starts_with(prefix)) continue;
      std::string value = entry.substr(prefix.size());
      if (!common::utf8::is_valid(value)) return std::optional<std::string>();
      return std::optional<std::string>(std::move(value));
    }
    return std::optional<std::string>();
  });
  const auto ours = common::kivery::home_root_from(common::env::get);
  if (!theirs || !ours) return false;
  // A relative home is relative to the directory the process runs in.
  std::filesystem::path their_home = *theirs;
  if (their_home.is_relative()) {
    const auto dir = common::process::working_dir_of(pid);
    if (!dir) return false;
    their_home = *dir / their_home;
  }
  std::error_code ec;
  const std::filesystem::path our_home = std::filesystem::absolute(*ours, ec);
  return !ec && same_home(their_home, our_home);
}

// Whether a process whose command line looked right is really ours. The
// command line is read again afterwards: the process may have ended, and
// its id passed on, in between.
bool confirmed(std::uint32_t pid, std::string_view command, std::string_view first_arg) {
  return kiv::perch_process::runs_our_executable(pid) && serves_our_home(pid) &&
         has_arguments(common::process::command_line_of(pid), command, first_arg);
}

}  // namespace

bool runs_command_for(std::uint32_t pid, std::string_view command, std::string_view first_arg) {
  if (!has_arguments(common::process::command_line_of(pid), command, first_arg)) return false;
  return confirmed(pid, command, first_arg);
}

std::vector<std::uint32_t> find_command(std::string_view command, std::string_view first_arg) {
  std::vector<std::uint32_t> found;
  for (const std::uint32_t pid : common::process::all_pids()) {
    if (runs_command_for(pid, command, first_arg)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool is_wrapper_of(std::uint32_t pid, std::string_view self_id) {
  return runs_command_for(pid, PSYCHE_WRAPPER_COMMAND, self_id);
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

std::optional<RunningWrapper> wrapper_at(std::uint32_t pid) {
  auto wrapper = wrapper_in(pid, common::process::command_line_of(pid));
  if (!wrapper || !common::id_validate::validate_agent_id(wrapper->self_id).ok()) {
    return std::nullopt;
  }
  if (!confirmed(pid, PSYCHE_WRAPPER_COMMAND, wrapper->self_id)) return std::nullopt;
  return wrapper;
}

std::vector<RunningWrapper> list_wrappers() {
  std::vector<RunningWrapper> found;
  for (const std::uint32_t pid : common::process::all_pids()) {
    if (auto wrapper = wrapper_at(pid)) found.push_back(std::move(*wrapper));
  }
  std::sort(found.begin(), found.end(),
            [](const RunningWrapper& a, const RunningWrapper& b) { return a.pid < b.pid; });
  return found;
}

std::optional<RunningWrapper> find_running_wrapper(std::string_view self_id) {
  if (const auto hint = read_pid_file(self_id)) {
    auto wrapper = wrapper_in(*hint, common::process::command_line_of(*hint));
    if (wrapper && wrapper->self_id == self_id &&
        confirmed(*hint, PSYCHE_WRAPPER_COMMAND, self_id)) {
      return wrapper;
    }
  }
  for (auto& wrapper : list_wrappers()) {
    if (wrapper.self_id == self_id) return std::move(wrapper);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_wrapper(std::string_view self_id) {
  if (auto wrapper = find_running_wrapper(self_id)) return wrapper->pid;
  return std::nullopt;
}

std::optional<std::uint64_t> period_of(const RunningWrapper& wrapper) {
  const std::string& text = wrapper.period;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t period = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), period);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return period;
}

}  // namespace live::wrapper_finder
