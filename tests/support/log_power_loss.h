// What a power loss takes back of SQLite's write-ahead logs (a database's
// "-wal" file), for the kill-point harness's power-loss model.
//
// A commit lies in the log: its frames are appended (or written over an
// old generation's after the log starts over), and only a sync of the log
// makes them outlast a power loss. A connection at synchronous=FULL syncs
// the log at each commit; one at NORMAL does not, and what it committed
// since the log's last sync is lost with the power, whole frames from the
// first unsynced one on (SQLite reads a log up to its first frame whose
// checksum or salt does not hold, and keeps the commits before it).
//
// Only the traced processes' calls are seen: their writes (with the bytes,
// read from the process) and their syncs of the log. Other processes on
// the same home (a road's own helper commands, the test's connections)
// use the log too, unseen, and the model must never take back what one of
// them synced. So each log keeps a copy of what the traced writes made of
// it; whatever else changed it, or a checkpoint (which syncs the log
// before it copies any frame into the database; seen in the log's
// shared-memory index), counts as synced from then on: what was there
// before the traced run first wrote the log, and every frame another
// process appended, stays. Only frames a traced process wrote since the
// last sync, with nothing unseen since, are taken back. The model may thus
// miss a loss, but never makes one up.
//
// The log's index is never opened by this process: closing any
// descriptor of a file drops every POSIX lock this process holds on it, and
// the test may hold a connection. It is read through a traced process's
// mapping of it, or in a child process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace testing_support {

class LogPowerLoss {
 public:
  /// Whether `path` is a write-ahead log of one of kiv's databases (the
  /// spool, the registry).
  static bool is_log(const std::string& path);

  /// Traced process `pid` (stopped at the call's entry; 0: none) is about
  /// to write `bytes` at `offset` of the log at `path`. A write whose bytes
  /// could not be read is not told: the log then differs from its copy,
  /// and counts as synced.
  void written(const std::string& path, std::uint64_t offset, const std::string& bytes,
               pid_t pid = 0);
  /// Traced process `pid` syncs the log: all of it outlasts a power loss.
  void synced(const std::string& path, pid_t pid = 0);
  /// Traced process `pid` cuts the log to `length`.
  void truncated(const std::string& path, std::uint64_t length, pid_t pid = 0);
  /// The log is removed.
  void removed(const std::string& path);

  /// Whether a traced write to the log waits for a sync, as far as the
  /// traced calls show (another process may have synced it since).
  bool unsynced(const std::string& path) const;

  /// Leaves each log as a power loss could now: cut at its first unsynced
  /// frame ("0"), halfway through what follows it ("half"), or one byte
  /// short ("less1"), never below that frame; then marks its index for
  /// rebuilding, as a reboot does. Answers the logs it cut.
  std::set<std::string> tear(const std::string& length);

 private:
  /// nBackfill and nBackfillAttempted of the log's index: they move only
  /// when a checkpoint synced the log (or the log starts over or is read
  /// afresh, after which it holds nothing unsynced either).
  using Mark = std::pair<std::uint32_t, std::uint32_t>;

  struct Log {
    /// Whether the file was read yet (the first look sets the copy).
    bool known = false;
    /// What the traced writes made of the file (from what it held when
    /// first seen).
    std::string shadow;
    std::optional<Mark> mark;
    /// The first byte a traced write put there since the last sync.
    std::optional<std::uint64_t> first_unsynced;
  };

  /// Brings `log` up to what the file holds: anything unseen changed it or
  /// its index, and all of it counts as synced. The index is read through
  /// the mapping of stopped process `pid` when it has one, else in a child.
  void reconcile(const std::string& path, Log& log, pid_t pid);

  std::map<std::string, Log> logs_;
};

}  // namespace testing_support
