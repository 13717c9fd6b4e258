#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>

#include "common/file_read.h"
#include "common/process.h"

namespace common::process {

namespace {

namespace fs = std::filesystem;

// The id as the platform takes it, or nothing for ids with a special meaning
// (0: our process group; above INT_MAX: negative, a group or everyone).
std::optional<pid_t> plain_pid(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

fs::path proc_entry(std::uint32_t pid, const char* name) {
  return fs::path("/proc") / std::to_string(pid) / name;
}

// The fields of /proc/<pid>/stat that follow the command name. The name sits
// in parentheses and may itself hold blanks and ')', so the fields start
// after the last ')'.
std::optional<std::string> stat_fields(std::uint32_t pid) {
  auto text = common::file_read::read_file(proc_entry(pid, "stat"));
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return text->substr(close + 1);
}

std::optional<fs::path> read_link(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target;
}

bool send_signal(std::uint32_t pid, int sig) {
  const auto target = plain_pid(pid);
  if (!target || *target == ::getpid()) return false;
  return ::kill(*target, sig) == 0;
}

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool is_alive(std::uint32_t pid) {
  const auto target = plain_pid(pid);
  if (!target) return false;
  if (::kill(*target, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers the probe but no longer runs. When the entry
  // cannot be read (it just ended, or /proc hides it) the probe's word stands.
  const auto fields = stat_fields(pid);
  if (!fields) return true;
  std::istringstream in(*fields);
  char state = '?';
  in >> state;
  return state != 'Z' && state != 'X';
}

bool terminate(std::uint32_t pid) { return send_signal(pid, SIGKILL); }

bool request_stop(std::uint32_t pid) {
  if (!send_signal(pid, SIGTERM)) return false;
  // A stopped process keeps the request pending until it runs again.
  (void)send_signal(pid, SIGCONT);
  return true;
}

std::optional<std::uint64_t> start_time_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return std::nullopt;
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  // After the name: state (field 3) ... starttime (field 22).
  std::istringstream in(*fields);
  std::string field;
  for (int i = 3; i < 22; ++i) {
    if (!(in >> field)) return std::nullopt;
  }
  std::uint64_t start = 0;
  if (!(in >> start)) return std::nullopt;
  return start;
}

std::vector<std::string> command_line_of(std::uint32_t pid) {
  std::vector<std::string> args;
  if (!plain_pid(pid)) return args;
  const auto text = common::file_read::read_file(proc_entry(pid, "cmdline"));
  if (!text) return args;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return std::nullopt;
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  std::istringstream in(*fields);
  char state = '?';
  long long parent = -1;
  if (!(in >> state >> parent) || parent < 0 || parent > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

ProcessNames names_of(std::uint32_t pid) {
  ProcessNames names;
  if (!plain_pid(pid)) return names;
  if (auto comm = common::file_read::read_file(proc_entry(pid, "comm"))) {
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    names.comm = std::move(*comm);
  }
  if (auto cmdline = common::file_read::read_file(proc_entry(pid, "cmdline"))) {
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    const std::size_t slash = argv0.rfind('/');
    names.argv0 = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  }
  return names;
}

std::optional<fs::path> exe_path_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return std::nullopt;
  return read_link(proc_entry(pid, "exe"));
}

std::optional<fs::path> self_exe() { return read_link("/proc/self/exe"); }

}  // namespace common::process
