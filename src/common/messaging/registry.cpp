#include "common/messaging/registry.h"

#include <limits>

#include "common/platform/process.h"
#include "common/text/time.h"

namespace common::registry {

namespace fs = std::filesystem;

namespace {

// Journal mode and table, then the version, in one write transaction so
// that two processes upgrading the same file do it once.
Status set_up(sqlite::Database& db) {
  if (auto st = db.exec("PRAGMA journal_mode=WAL"); !st.ok()) return st;
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  auto version = db.user_version();
  Status st = version.ok() ? Status::success() : Status::failure(version.error());
  if (st.ok() && *version < REGISTRY_SCHEMA_VERSION) {
    st = db.exec(CREATE_AGENTS_TABLE);
    if (st.ok()) {
      st = db.exec(("PRAGMA user_version = " + std::to_string(REGISTRY_SCHEMA_VERSION)).c_str());
    }
  }
  if (st.ok()) st = db.exec("COMMIT");
  if (!st.ok()) (void)db.exec("ROLLBACK");
  return st;
}

// Runs a statement that writes, then copies the write-ahead log back, so
// the log every sender's lookup reads stays a few pages long. Only the
// passive copy, which never takes the write lock: registry writes are few,
// the listener keeps the log's index open so the next writer starts the log
// over anyway, and polls registering side by side never wait on it.
Status run_then_checkpoint(sqlite::Database& db, sqlite::Statement& stmt) {
  auto st = stmt.run();
  if (st.ok()) db.checkpoint_passive();
  return st;
}

}  // namespace

Result<sqlite::Database> open_registry(const fs::path& kivery_dir) {
  auto db = sqlite::Database::open(kivery_dir / ".registry");
  if (!db.ok()) return db;
  auto version = db->user_version();
  if (!version.ok()) return Error{version.error()};
  if (*version < REGISTRY_SCHEMA_VERSION) {
    if (auto st = set_up(*db); !st.ok()) return Error{st.error()};
  }
  return db;
}

Status register_address(std::string_view id, std::string_view address, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  auto stmt = db->prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt.ok()) return Status::failure(stmt.error());
  const std::string started = common::time::format_timestamp();
  for (auto st : {stmt->bind(1, id), stmt->bind(2, address),
                  stmt->bind(3, static_cast<std::int64_t>(common::process::current_pid())),
                  stmt->bind(4, started)}) {
    if (!st.ok()) return st;
  }
  return run_then_checkpoint(*db, *stmt);
}

namespace {

/// The registration in columns `first` (address), `first + 1` (pid) and
/// `first + 2` (started) of the current row.
Registration registration_at(const sqlite::Statement& stmt, int first) {
  Registration reg{stmt.column_text(first), std::nullopt, stmt.column_text(first + 2)};
  if (stmt.column_is_integer(first + 1)) {
    const std::int64_t pid = stmt.column_int64(first + 1);
    if (pid >= 0 && pid <= std::numeric_limits<std::uint32_t>::max()) {
      reg.pid = static_cast<std::uint32_t>(pid);
    }
  }
  return reg;
}

/// The row of `id`; nothing on a missing row or any error.
std::optional<Registration> row_of(sqlite::Database& db, std::string_view id) {
  auto stmt = db.prepare("SELECT address, pid, started FROM agents WHERE id = ?1");
  if (!stmt.ok() || !stmt->bind(1, id).ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  return registration_at(*stmt, 0);
}

}  // namespace

std::optional<Registration> lookup(std::string_view id, const fs::path& kivery_dir) {
  // Every sender reads here before it connects, so this read opens the file
  // as it is: no journal or table set-up, no version check and no write lock.
  // A file that is missing, damaged or not yet set up holds no row for it,
  // which is what every failure below answers.
  auto db = sqlite::Database::open_read_only(kivery_dir / ".registry");
  if (!db.ok()) return std::nullopt;
  auto row = row_of(*db, id);
  // Most callers are senders that end soon after this read; one that lives
  // on keeps one such connection at most.
  db->keep_until_exit();
  return row;
}

Result<std::vector<RegistryRow>> list_all(const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return Error{db.error()};
  auto stmt = db->prepare("SELECT id, address, pid, started FROM agents ORDER BY id");
  if (!stmt.ok()) return Error{stmt.error()};
  std::vector<RegistryRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return Error{row.error()};
    if (!*row) break;
    rows.push_back({stmt->column_text(0), registration_at(*stmt, 1)});
  }
  return rows;
}

namespace {

// The row of `id` read through a full open, which creates or upgrades the
// file as every other operation does.
std::optional<Registration> lookup_opened(std::string_view id, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return std::nullopt;
  return row_of(*db, id);
}

}  // namespace

std::optional<std::string> lookup_address(std::string_view id, const fs::path& kivery_dir) {
  auto reg = lookup_opened(id, kivery_dir);
  if (!reg) return std::nullopt;
  return reg->address;
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& kivery_dir) {
  auto reg = lookup_opened(id, kivery_dir);
  if (!reg) return std::nullopt;
  return reg->pid;
}

Status restore(std::string_view id, const Registration& row, const fs::path& kivery_dir) {
  if (!row.pid) return Status::success();
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  auto stmt = db->prepare(
      "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(id) DO NOTHING");
  if (!stmt.ok()) return Status::failure(stmt.error());
  for (auto st : {stmt->bind(1, id), stmt->bind(2, row.address),
                  stmt->bind(3, static_cast<std::int64_t>(*row.pid)), stmt->bind(4, row.started)}) {
    if (!st.ok()) return st;
  }
  return run_then_checkpoint(*db, *stmt);
}

Status unregister(std::string_view id, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1");
  if (!stmt.ok()) return Status::failure(stmt.error());
  if (auto st = stmt->bind(1, id); !st.ok()) return st;
  return run_then_checkpoint(*db, *stmt);
}

Status unregister_owned(std::string_view id, std::uint32_t pid, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
  if (!stmt.ok()) return Status::failure(stmt.error());
  if (auto st = stmt->bind(1, id); !st.ok()) return st;
  if (auto st = stmt->bind(2, static_cast<std::int64_t>(pid)); !st.ok()) return st;
  return run_then_checkpoint(*db, *stmt);
}

}  // namespace common::registry
