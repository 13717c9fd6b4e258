#include "common/messaging/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/disk_space.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/platform/sqlite_files.h"

namespace common::sqlite {

namespace {

// The one place a database error is made: SQLite's message and its code,
// and the kind a caller acts on. The file the guarded open refused on the
// way, if it refused one, comes first: SQLite itself says only that it could
// not open "the database file", when it may have been the log or the index,
// and not why.
//
// Busy: SQLITE_PROTOCOL is how a reader of a write-ahead log reports locks
// it kept failing to get. Extended codes (SQLITE_BUSY_SNAPSHOT, ...) keep
// their primary code in the low byte.
//
// A write the file system refused (a full disk, no inode left, an I/O
// error) is said as the system says it, with the file: SQLite's own words
// name neither, and on a full disk it may even speak of a read-only
// database. The failed call SQLite logged names the file (the log or its
// index, often); without one, the connection's errno and main file do.
Error failure_of(sqlite3* db, const char* msg, int rc) {
  const int primary = rc & 0xff;
  const bool busy =
      primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_PROTOCOL;
  auto os = sqlite_files::take_os_failure();
  // A file renamed over while this connection had it open (a renewal by
  // `kiv doctor --fix`): SQLite refuses the write, and the caller must hear
  // that nothing was written, and where.
  if (primary == SQLITE_READONLY && db != nullptr &&
      sqlite3_extended_errcode(db) == SQLITE_READONLY_DBMOVED) {
    const char* main = sqlite3_db_filename(db, "main");
    return Error{std::string(main != nullptr && *main != '\0' ? main : "a database file") +
                 ": the file was replaced while kiv had it open; nothing was written (sqlite "
                 "code " +
                 std::to_string(SQLITE_READONLY_DBMOVED) + ")"};
  }
  // A read the disk refused can reach the caller as a damaged file: SQLite
  // takes a page that did not come back whole for a page that is wrong.
  // Nothing may be wrong with the file, and moving it aside would not
  // help, so the refusal is said, with its file.
  if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && os &&
      disk_space::is_storage_errno(os->err)) {
    const char* main = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    const std::string named = !os->path.empty()                  ? os->path
                              : main != nullptr && *main != '\0' ? std::string(main)
                                                                 : std::string("a database file");
    return Error{sqlite_files::with_refusal(named + ": " + os_error::describe_errno(os->err)),
                 Error::Kind::Storage, 0, os->err};
  }
  if (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
      primary == SQLITE_READONLY) {
    if (!os || !disk_space::is_storage_errno(os->err)) {
      const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
      if (disk_space::is_storage_errno(err) || (primary == SQLITE_FULL && err == 0)) {
        os = sqlite_files::OsFailure{{}, err != 0 ? err : ENOSPC};
      }
    }
    const auto file = [&](const std::string& named) {
      if (!named.empty()) return named;
      const char* main = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
      return main != nullptr && *main != '\0' ? std::string(main) : std::string("a database file");
    };
    if (os && disk_space::is_storage_errno(os->err)) {
      return Error{
          sqlite_files::with_refusal(file(os->path) + ": " + os_error::describe_errno(os->err)),
          Error::Kind::Storage, 0, os->err};
    }
    // A failed write or sync whose errno SQLite kept to itself: still the
    // file, with SQLite's words for the cause.
    if (primary == SQLITE_IOERR || primary == SQLITE_FULL) {
      return Error{sqlite_files::with_refusal(file({}) + ": " + (msg ? msg : sqlite3_errstr(rc)) +
                                              " (sqlite code " + std::to_string(rc) + ")"),
                   Error::Kind::Storage};
    }
  }
  return Error{sqlite_files::with_refusal(std::string(msg ? msg : sqlite3_errstr(rc))) +
                   " (sqlite code " + std::to_string(rc) + ")",
               busy ? Error::Kind::Busy : Error::Kind::Other};
}

Error describe(sqlite3* db, int rc) {
  return failure_of(db, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

constexpr const char* kWalSizeLimitPragma = "PRAGMA journal_size_limit = 65536";

// Why the file at `path` may not be used as one of our databases: a link,
// anything but a regular file, or another user's file. Empty when it may
// (a missing file is created private by the open).
std::string refusal(const std::filesystem::path& path) {
  auto info = private_fs::inspect(path);
  if (!info.ok() || !info->exists) return {};
  std::string why = private_fs::refusal_reason(*info, false);
  if (why.empty() && info->is_directory) why = "it is not a regular file";
  return why.empty() ? why : "refusing " + path.string() + ": " + why;
}

// Opens `path` with `flags` (link-free and single-threaded added) and sets
// the busy timeout and the keeping of the write-ahead log.
Result<sqlite3*> open_with(const std::filesystem::path& path, int flags) {
  // A refusal noted before belongs to no error of this connection.
  (void)sqlite_files::with_refusal({});
  (void)sqlite_files::take_os_failure();
  sqlite3* raw = nullptr;
  const int link_free = flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &raw, link_free, nullptr);
  if (rc == SQLITE_CANTOPEN) {
    // Refused for a linked folder above the home, perhaps: opened again by
    // the path with its folders resolved (the file is still no link).
    if (const auto resolved = sqlite_files::resolved_folders(path.string())) {
      sqlite3_close_v2(raw);
      raw = nullptr;
      (void)sqlite_files::with_refusal({});
      (void)sqlite_files::take_os_failure();
      rc = sqlite3_open_v2(resolved->c_str(), &raw, link_free, nullptr);
    }
  }
  if (rc != SQLITE_OK) {
    Error error = describe(raw, rc);
    sqlite3_close_v2(raw);  // a failed open still allocates its handle
    return error;
  }
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  // The write-ahead log and its shared-memory index stay on disk between
  // connections, and a closing connection does not checkpoint: otherwise
  // every open creates both files and every close takes an exclusive lock
  // to checkpoint and delete them, and a process stopped in either step
  // locks every other user of the file out. Checkpoints are run instead by
  // the writers that can afford them (checkpoint()).
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return raw;
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite_files::prepare_library();
  // The file is created and checked by SQLite's own open (sqlite_files):
  // a second descriptor of ours would drop the locks of any connection this
  // process keeps to it. This look opens nothing; it only names the reason
  // when that open is going to refuse the file.
  if (std::string why = refusal(path); !why.empty()) return Error{why};
  auto raw = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!raw.ok()) return raw.error_value();
  return Database(*raw);
}

Result<Database> Database::open_read_only(const std::filesystem::path& path) {
  sqlite_files::prepare_library();
  if (std::string why = refusal(path); !why.empty()) return Error{why};
  auto raw = open_with(path, SQLITE_OPEN_READONLY);
  if (!raw.ok()) return raw.error_value();
  return Database(*raw);
}

void Database::keep_until_exit() {
  // Never destroyed, so the end of the process closes nothing itself: the
  // system drops the locks, descriptors and mapping of a process that ends,
  // and with no transaction open there is nothing else to finish.
  static std::atomic<sqlite3*> kept{nullptr};
  if (sqlite3* earlier = kept.exchange(std::exchange(db_, nullptr))) sqlite3_close_v2(earlier);
}

void Database::checkpoint_passive() { (void)copy_log(); }

bool Database::copy_log() {
  // Passive: copies what it can without waiting for, or blocking, anyone.
  // A writer that finds the log copied whole while the log's index is open
  // elsewhere starts the log over from its beginning, where it is cut back
  // to WAL_SIZE_LIMIT bytes.
  (void)sqlite3_exec(db_, kWalSizeLimitPragma, nullptr, nullptr, nullptr);
  int frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  return rc == SQLITE_OK && frames > 0 && copied == frames;
}

void Database::checkpoint() {
  const bool copied_whole = copy_log();
  // The index lives only as long as some connection has the file open. A
  // connection that opens the file alone rebuilds it by reading the whole
  // log, and cannot know the log was copied: a spool that only one process
  // at a time opens would read a log growing with every message, at every
  // open. So a log copied whole is emptied now, unless a reader is in it
  // (no waiting: the busy timeout is off for this step).
  if (!copied_whole) return;
  sqlite3_busy_timeout(db_, 0);
  (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
}

BusyTimeout::BusyTimeout(Database& db, std::chrono::milliseconds wait) : db_(db) {
  db_.set_busy_timeout(static_cast<int>(wait.count()));
}

BusyTimeout::~BusyTimeout() { db_.set_busy_timeout(BUSY_TIMEOUT_MS); }

namespace {

// The step between two tries of a busy statement: how soon the wait sees
// the lock free, never how long it lasts (the caller's `wait`).
constexpr std::chrono::milliseconds kBusyLookStep{20};

}  // namespace

Status retry_while_busy(std::chrono::milliseconds wait, const std::function<Status()>& attempt,
                        const std::function<bool()>& go_on) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto st = attempt();
  while (!st && st.error_value().is_busy() && go_on() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kBusyLookStep);
    st = attempt();
  }
  return st;
}

Status Database::use_write_ahead_log(std::chrono::milliseconds wait) {
  return retry_while_busy(wait, [this] { return exec("PRAGMA journal_mode=WAL"); });
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Status Database::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return Status::success();
  Error error = failure_of(db_, err, rc);
  sqlite3_free(err);
  return error;
}

Result<Statement> Database::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return describe(db_, rc);
  }
  return Statement(stmt, db_);
}

void Database::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

Result<std::int64_t> Database::user_version() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt.ok()) return stmt.error_value();
  auto row = stmt->step();
  if (!row.ok()) return row.error_value();
  return *row ? stmt->column_int64(0) : 0;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::string Database::error_text() const { return describe(db_, sqlite3_errcode(db_)).message; }

bool Database::failed_commit_may_stand() const {
  const int code = sqlite3_extended_errcode(db_);
  return (code & 0xff) == SQLITE_IOERR && code != SQLITE_IOERR_WRITE;
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return describe(db_, rc);
  return Status::success();
}

Status Statement::bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return describe(db_, rc);
  return Status::success();
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return describe(db_, rc);
}

Status Statement::run() {
  return each_row([] {});
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

bool Statement::column_is_integer(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
}

namespace {

/// `create` as SQLite keeps it in the schema: "IF NOT EXISTS " left out.
std::string as_kept(std::string_view create) {
  std::string kept(create);
  constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
  if (const auto at = kept.find(kIfNotExists); at != std::string::npos) {
    kept.erase(at, kIfNotExists.size());
  }
  return kept;
}

}  // namespace

Result<std::optional<std::string>> foreign_object(sqlite3* db,
                                                  std::span<const char* const> creates) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(
      db, "SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view', 'index')",
      -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  if (prepared != SQLITE_OK) return describe(db, prepared);
  std::vector<std::string> ours;
  for (const char* create : creates) ours.push_back(as_kept(create));
  const auto text = [&](int col) {
    const unsigned char* value = sqlite3_column_text(raw, col);
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  };
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::string type = text(0);
    // A NULL sql is an index SQLite made for a UNIQUE or PRIMARY KEY.
    if (type == "index" && sqlite3_column_type(raw, 2) == SQLITE_NULL) continue;
    if (std::find(ours.begin(), ours.end(), text(2)) == ours.end()) {
      return std::optional<std::string>("a " + type + " '" + text(1) + "'");
    }
  }
  if (rc != SQLITE_DONE) return describe(db, rc);
  return std::optional<std::string>();
}

Status refuse_foreign_objects(Database& db, const std::filesystem::path& path,
                              std::span<const char* const> creates) {
  auto found = foreign_object(db.handle(), creates);
  if (!found.ok()) return found.error_value();
  if (!*found) return Status::success();
  return Error{"refusing " + path.string() + ": it holds " + **found + " that kiv does not make",
               Error::Kind::ForeignObject};
}

}  // namespace common::sqlite
