#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/core/hook_road.h"
#include "common/platform/process.h"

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

// The file `name` of the entry of `pid`, read up to its end or, with `stop`,
// up to and including the first such byte. Hooks walk the process tree on
// every tool call, so this is a bare open and read. A process that ends
// between the open and the read gives a read error: nothing.
KIV_HOOK_ROAD std::optional<std::string> read_proc(std::uint32_t pid, const char* name,
                                                   int stop = -1) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/%s", static_cast<unsigned>(pid), name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (stop >= 0 && std::memchr(buf, stop, static_cast<std::size_t>(n)) != nullptr) break;
  }
  ::close(fd);
  return text;
}

// /proc/<pid>/stat: "pid (comm) state ppid ...". The name may itself hold
// blanks and parentheses, so it runs from the first '(' to the last ')'.
struct StatLine {
  std::string comm;
  char state = '?';
  long long parent = -1;
};

KIV_HOOK_ROAD std::optional<StatLine> read_stat(std::uint32_t pid) {
  const auto text = read_proc(pid, "stat");
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  StatLine line;
  line.comm = text->substr(open + 1, close - open - 1);
  // After the name: " S 1234 ...".
  const char* p = text->data() + close + 1;
  const char* end = text->data() + text->size();
  while (p < end && *p == ' ') ++p;
  if (p == end) return std::nullopt;
  line.state = *p++;
  while (p < end && *p == ' ') ++p;
  if (std::from_chars(p, end, line.parent).ec != std::errc()) line.parent = -1;
  return line;
}

KIV_HOOK_ROAD std::optional<fs::path> read_link(const fs::path& link) {
  // One call: a generic link read first asks the link's size, which /proc
  // does not tell anyway. A target too long for the buffer takes that road.
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    return fs::path(std::string(buf, static_cast<std::size_t>(n)));
  }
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

namespace {

// The pid, asked once: the hooks name themselves in every temporary file
// and claim. A forked child asks again (its own pid is another).
std::atomic<std::uint32_t> known_pid{0};
void forget_pid_in_child() { known_pid.store(0, std::memory_order_relaxed); }

}  // namespace

KIV_HOOK_ROAD std::uint32_t current_pid() {
  std::uint32_t pid = known_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_pid_in_child) == 0;
  pid = static_cast<std::uint32_t>(::getpid());
  if (registered) known_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

bool runs_with_full_rights() { return ::geteuid() == 0; }

KIV_HOOK_ROAD std::uint32_t current_parent_pid() { return static_cast<std::uint32_t>(::getppid()); }

bool is_alive(std::uint32_t pid) {
  const auto target = plain_pid(pid);
  if (!target) return false;
  if (::kill(*target, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers the probe but no longer runs. When the entry
  // cannot be read (it just ended, or /proc hides it) the probe's word stands.
  const auto stat = read_stat(pid);
  if (!stat) return true;
  return stat->state != 'Z' && stat->state != 'X';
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
  const auto text = read_proc(pid, "stat");
  if (!text) return std::nullopt;
  // After the name: state (field 3) ... starttime (field 22).
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = text->data() + close + 1;
  const char* end = text->data() + text->size();
  for (int field = 3; field < 22; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  std::uint64_t start = 0;
  if (p == end || std::from_chars(p, end, start).ec != std::errc()) return std::nullopt;
  return start;
}

std::optional<std::uint32_t> owner_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return std::nullopt;
  // The whole status comes in one read; the line sought is near its top.
  const auto text = read_proc(pid, "status", '\n');
  if (!text) return std::nullopt;
  // "Uid:" then the real, effective, saved and file-system user ids.
  const std::size_t at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long real = 0, effective = 0;
  if (std::sscanf(text->c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
  if (real != effective || real > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(real);
}

std::vector<std::string> command_line_of(std::uint32_t pid) {
  std::vector<std::string> args;
  if (!plain_pid(pid)) return args;
  const auto text = read_proc(pid, "cmdline");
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

std::optional<std::vector<std::string>> environment_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return std::nullopt;
  const auto text = read_proc(pid, "environ");
  if (!text) return std::nullopt;
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) entries.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  const auto entry = entry_of(pid);
  if (!entry) return std::nullopt;
  return entry->parent;
}

ProcessNames names_of(std::uint32_t pid) {
  ProcessNames names;
  if (auto entry = entry_of(pid)) names.comm = std::move(entry->comm);
  names.argv0 = argv0_of(pid);
  return names;
}

KIV_HOOK_ROAD std::optional<ProcessEntry> entry_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat || stat->parent < 0 || stat->parent > UINT32_MAX) return std::nullopt;
  return ProcessEntry{static_cast<std::uint32_t>(stat->parent), std::move(stat->comm)};
}

KIV_HOOK_ROAD std::string argv0_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return {};
  // Only argv[0] is wanted: the read stops at its end, however long the
  // command line.
  const auto cmdline = read_proc(pid, "cmdline", '\0');
  if (!cmdline) return {};
  const std::string_view argv0(cmdline->data(), std::min(cmdline->find('\0'), cmdline->size()));
  const std::size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::optional<fs::path> exe_path_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return std::nullopt;
  return read_link(proc_entry(pid, "exe"));
}

std::optional<fs::path> working_dir_of(std::uint32_t pid) {
  if (!plain_pid(pid)) return std::nullopt;
  return read_link(proc_entry(pid, "cwd"));
}

KIV_HOOK_ROAD std::optional<fs::path> self_exe() { return read_link(RUNNING_IMAGE); }

std::string executable_name(const fs::path& exe) {
  constexpr std::string_view kDeletedSuffix = " (deleted)";
  std::string name = exe.filename().string();
  if (name.size() > kDeletedSuffix.size() && name.ends_with(kDeletedSuffix)) {
    name.erase(name.size() - kDeletedSuffix.size());
  }
  return name;
}

std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only the all-digit names are processes ("self", "net" and the like are not).
    if (ec == std::errc() && end == name.data() + name.size() && plain_pid(pid)) {
      pids.push_back(pid);
    }
  }
  ::closedir(dir);
  return pids;
}

}  // namespace common::process
