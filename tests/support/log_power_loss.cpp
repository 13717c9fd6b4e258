#include "support/log_power_loss.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

#include "support/syscall_trace.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_SUFFIX = "-wal";
constexpr std::string_view INDEX_SUFFIX = "-shm";

// The index (the "-shm" file, native byte order): two copies of its header,
// 48 bytes each, then the checkpoint's record: nBackfill (4 bytes), five
// read marks (20), eight lock bytes, nBackfillAttempted (4).
constexpr off_t INDEX_HEADERS = 96;
constexpr off_t BACKFILL_AT = 96;
constexpr off_t BACKFILL_ATTEMPTED_AT = 128;

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// Waits for `child`, whatever signal comes in between.
void reap(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// `length` bytes at `offset` of `path`, read by a child process (see the
// header: this process may hold locks on the file); nothing when the file
// is not there or holds fewer.
std::optional<std::string> read_apart(const std::string& path, off_t offset, std::size_t length) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  std::string buffer(length, '\0');
  const pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return std::nullopt;
  }
  if (child == 0) {
    // Only calls a forked child of a threaded process may make.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && pread(fd, buffer.data(), length, offset) == static_cast<ssize_t>(length)) {
      (void)!write(ends[1], buffer.data(), length);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string got;
  char chunk[256];
  for (;;) {
    const ssize_t n = read(ends[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  reap(child);
  if (got.size() != length) return std::nullopt;
  return got;
}

// Writes `bytes` at `offset` of `path`, when it is there, in a child
// process.
void write_apart(const std::string& path, off_t offset, const std::string& bytes) {
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) (void)!pwrite(fd, bytes.data(), bytes.size(), offset);
    _exit(0);
  }
  reap(child);
}

std::string index_of(const std::string& log) {
  return log.substr(0, log.size() - LOG_SUFFIX.size()) + std::string(INDEX_SUFFIX);
}

// `length` bytes at `offset` of the index at `path` as process `pid` has it
// mapped (a connection maps the index's first region whole), read from the
// process's memory: no descriptor of the file, and no process to start.
std::optional<std::string> read_mapped(pid_t pid, const std::string& path, off_t offset,
                                       std::size_t length) {
  if (pid <= 0) return std::nullopt;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path
    if (line.size() <= path.size() ||
        line.compare(line.size() - path.size(), path.size(), path) != 0) {
      continue;
    }
    std::istringstream fields(line);
    std::string range, perms, at;
    fields >> range >> perms >> at;
    if (std::stoull(at, nullptr, 16) != 0) continue;
    const std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (start + static_cast<std::uint64_t>(offset) + length > end) return std::nullopt;
    return read_tracee_bytes(pid, start + static_cast<std::uint64_t>(offset), length);
  }
  return std::nullopt;
}

}  // namespace

bool LogPowerLoss::is_log(const std::string& path) {
  static const std::regex log(R"(.*(\.db|\.registry)-wal)");
  return std::regex_match(path, log);
}

void LogPowerLoss::reconcile(const std::string& path, Log& log, pid_t pid) {
  std::string now = whole_file(path);
  std::optional<Mark> mark;
  const std::size_t length = BACKFILL_ATTEMPTED_AT + 4 - BACKFILL_AT;
  auto record = read_mapped(pid, index_of(path), BACKFILL_AT, length);
  if (!record) record = read_apart(index_of(path), BACKFILL_AT, length);
  if (record) {
    Mark m{};
    std::memcpy(&m.first, record->data(), 4);
    std::memcpy(&m.second, record->data() + (BACKFILL_ATTEMPTED_AT - BACKFILL_AT), 4);
    mark = m;
  }
  if (log.known && now == log.shadow && mark == log.mark) return;
  log.known = true;
  log.shadow = std::move(now);
  log.mark = mark;
  log.first_unsynced.reset();
}

void LogPowerLoss::written(const std::string& path, std::uint64_t offset, const std::string& bytes,
                           pid_t pid) {
  Log& log = logs_[path];
  reconcile(path, log, pid);
  if (bytes.empty()) return;
  if (log.shadow.size() < offset + bytes.size()) log.shadow.resize(offset + bytes.size(), '\0');
  log.shadow.replace(offset, bytes.size(), bytes);
  log.first_unsynced = std::min(log.first_unsynced.value_or(offset), offset);
}

void LogPowerLoss::synced(const std::string& path, pid_t pid) {
  Log& log = logs_[path];
  reconcile(path, log, pid);
  log.first_unsynced.reset();
}

void LogPowerLoss::truncated(const std::string& path, std::uint64_t length, pid_t pid) {
  Log& log = logs_[path];
  reconcile(path, log, pid);
  if (length < log.shadow.size()) log.shadow.resize(length);
  if (log.first_unsynced && *log.first_unsynced >= length) log.first_unsynced.reset();
}

void LogPowerLoss::removed(const std::string& path) { logs_.erase(path); }

bool LogPowerLoss::unsynced(const std::string& path) const {
  const auto it = logs_.find(path);
  return it != logs_.end() && it->second.first_unsynced.has_value();
}

std::set<std::string> LogPowerLoss::tear(const std::string& length) {
  std::set<std::string> cut;
  for (auto& [path, log] : logs_) {
    if (!log.first_unsynced) continue;
    reconcile(path, log, 0);
    if (!log.first_unsynced) continue;
    const std::uint64_t size = log.shadow.size();
    const std::uint64_t from = *log.first_unsynced;
    if (from >= size) continue;
    const std::uint64_t at = length == "0"      ? from
                             : length == "half" ? from + (size - from) / 2
                                                : size - 1;
    std::error_code ec;
    fs::resize_file(path, std::clamp(at, from, size), ec);
    if (ec) continue;
    // A reboot leaves no connection whose index still counts the frames
    // gone: with both copies of its header blank, the next reader reads
    // the log afresh.
    write_apart(index_of(path), 0, std::string(INDEX_HEADERS, '\0'));
    cut.insert(path);
  }
  return cut;
}

}  // namespace testing_support
