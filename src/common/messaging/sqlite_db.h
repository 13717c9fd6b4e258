// A small RAII layer over SQLite's C API, shared by the registry and the
// spools: one owned connection, prepared statements with numbered bound
// parameters only, and errors as values carrying SQLite's text and code, and
// whether the file was locked past the busy timeout (Error::is_busy).
//
// Every connection is opened for one operation and closed when it goes out
// of scope. The write-ahead log and shared-memory files stay between
// connections and closing never checkpoints, so neither an open nor a close
// takes an exclusive lock; writers call checkpoint() after their work. The
// busy timeout is set on open, before any statement, so that a file opened
// under contention waits instead of failing at once. Journal mode and schema
// belong to the store that owns the file: the WAL mode is kept in the file
// itself, so a store sets it once, when it creates or upgrades its schema,
// and notes its schema version in `user_version` so that later opens can
// skip both.
//
// Nothing in kiv opens a database file, or its log and index, with a
// descriptor of its own: on POSIX, closing any descriptor of a file drops
// every lock this process holds on it, the shared lock of a connection it
// keeps open included (a poll's spool, a listener's registry). Another
// client closing the file would then take itself for the last user,
// checkpoint and delete the log that the kept connection still writes into.
// Files are created private and checked inside SQLite's own open instead
// (common/platform/sqlite_files.h); a look at a path uses lstat only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/messaging/waits.h"

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

/// Milliseconds a statement waits for another process's lock.
inline constexpr int BUSY_TIMEOUT_MS = waits::BUSY_TIMEOUT_MS;

class Statement;

/// One open connection. Movable, not copyable; closes on destruction.
class Database {
 public:
  /// Opens (creating when missing, mode 0600) the database at `path` and
  /// sets the busy timeout.
  static Result<Database> open(const std::filesystem::path& path);
  /// Opens the existing database at `path` for reading only, with the busy
  /// timeout: no file is created and no statement can write. A missing file
  /// is an error.
  static Result<Database> open_read_only(const std::filesystem::path& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  /// Leaves the connection open when this object goes, until the process
  /// ends or the next connection kept this way takes its place (and closes
  /// it). For a process near its end: closing unmaps the shared-memory
  /// index, which costs more than the rest of a small read, and the exit
  /// releases it all anyway. Call it with no statement of the connection
  /// left; the object is then closed.
  void keep_until_exit();

  /// Runs one or more statements that take no parameters.
  Status exec(const char* sql);
  /// Puts the file in write-ahead-log mode (the mode is kept in the file).
  /// The change takes the file's exclusive lock without the busy handler, so
  /// on a new file that other processes open at the same moment it fails at
  /// once; it is tried again, for at most `wait`.
  Status use_write_ahead_log(std::chrono::milliseconds wait);
  /// Prepares one statement.
  Result<Statement> prepare(const char* sql);
  /// Sets how long a statement waits for another process's lock.
  void set_busy_timeout(int ms);
  /// Copies the write-ahead log into the database as far as no reader
  /// needs it, and empties the log when all of it is copied and nobody is
  /// reading it, without waiting for a lock; failures are ignored (the next
  /// checkpoint catches up). Leaves the busy timeout at BUSY_TIMEOUT_MS.
  void checkpoint();
  /// Only the copying step of checkpoint(): never takes the write lock, so
  /// a writer is never held up by it.
  void checkpoint_passive();
  /// The schema version the file records (PRAGMA user_version); 0 for a
  /// file that never set one.
  Result<std::int64_t> user_version();
  /// Row id of the last successful insert on this connection.
  std::int64_t last_insert_rowid() const;
  /// Rows the last finished INSERT, UPDATE or DELETE of this connection
  /// changed.
  std::int64_t changes() const;
  /// The connection's current error, as the system shows it.
  std::string error_text() const;
  /// Whether the statement that just failed on this connection may have
  /// left its commit in the log all the same: its frames written whole, the
  /// failure coming after them (the log's sync, the growth of the log's
  /// index). A write the disk refused (no room, an I/O error on that write)
  /// stops before the commit's last frame is whole, and a frame cut short
  /// fails its checksum, so nothing of that try can come back.
  bool failed_commit_may_stand() const;

  sqlite3* handle() const { return db_; }

 private:
  // The passive copy; true when it copied the whole log.
  bool copy_log();
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

/// The first trigger, view or index in the file of `db` that none of
/// `creates` (the owning store's own CREATE statements, "IF NOT EXISTS"
/// included or not) makes, described as "a trigger 'x'"; nothing when every
/// one is the store's own. Indexes SQLite makes for a table's own
/// constraints count as the store's. A home once open to others may hold a
/// file someone else wrote: a trigger there runs with every statement of
/// ours (marking rows delivered, rewriting addresses), so a store refuses
/// such a file before its first statement.
Result<std::optional<std::string>> foreign_object(sqlite3* db,
                                                  std::span<const char* const> creates);

/// foreign_object as a refusal of `path` (Error::is_foreign_object), "refusing
/// <path>: it holds a trigger 'x' that kiv does not make", when there is one.
Status refuse_foreign_objects(Database& db, const std::filesystem::path& path,
                              std::span<const char* const> creates);

/// Sets a connection's busy timeout for a scope, and puts back the usual
/// one (BUSY_TIMEOUT_MS) when it ends, on every path.
class BusyTimeout {
 public:
  BusyTimeout(Database& db, std::chrono::milliseconds wait);
  ~BusyTimeout();
  BusyTimeout(const BusyTimeout&) = delete;
  BusyTimeout& operator=(const BusyTimeout&) = delete;

 private:
  Database& db_;
};

/// Runs `attempt` again while it fails with a busy error, until `wait` has
/// passed or `go_on` answers false, and returns its last answer. Each try
/// waits out the busy timeout itself: a file can stay locked past it on a
/// disk too slow for the flushes of its writers. The short pause between
/// tries only keeps a lock that the busy timeout does not cover from making
/// the loop spin.
Status retry_while_busy(
    std::chrono::milliseconds wait, const std::function<Status()>& attempt,
    const std::function<bool()>& go_on = [] { return true; });

/// One prepared statement. Movable, not copyable; finalizes on destruction.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::int64_t value);
  Status bind(int index, std::string_view text);

  /// Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  /// Steps until done, for statements that return no rows.
  Status run();
  /// Steps through every row, calling `on_row()` at each (it reads the
  /// columns); the first failed step ends it.
  template <typename OnRow>
  Status each_row(OnRow&& on_row) {
    for (;;) {
      auto row = step();
      if (!row.ok()) return row.error_value();
      if (!*row) return Status::success();
      on_row();
    }
  }
  /// Resets the statement so it can run again with new bindings.
  void reset();

  std::int64_t column_int64(int col) const;
  std::string column_text(int col) const;
  bool column_is_integer(int col) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace common::sqlite
