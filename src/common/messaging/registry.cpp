#include "common/messaging/registry.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/text/time.h"

namespace common::registry {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChangesFile = ".changes";
constexpr std::string_view kCacheDirWhat = "address cache directory";

fs::path address_cache_dir(const fs::path& kivery_dir) {
  return kivery_dir / ADDRESS_CACHE_DIR_NAME;
}

// True when the agents table has the owner's start column.
bool has_pid_start_column(sqlite::Database& db) {
  return db.prepare("SELECT pid_start FROM agents LIMIT 0").ok();
}

// Binds `value` at `index` when there is one; an unbound parameter is NULL.
Status bind_optional(sqlite::Statement& stmt, int index, std::optional<std::uint64_t> value) {
  if (!value) return Status::success();
  return stmt.bind(index, static_cast<std::int64_t>(*value));
}

// Journal mode and table, then the version, in one write transaction so
// that two processes upgrading the same file do it once.
Status set_up(sqlite::Database& db, const fs::path& kivery_dir) {
  if (auto st = db.use_write_ahead_log(std::chrono::milliseconds(sqlite::BUSY_TIMEOUT_MS));
      !st.ok()) {
    return st;
  }
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  auto version = db.user_version();
  Status st = version.ok() ? Status::success() : Status(version.error_value());
  if (st.ok() && *version < REGISTRY_SCHEMA_VERSION) {
    st = db.exec(CREATE_AGENTS_TABLE);
    if (st.ok() && !has_pid_start_column(db)) st = db.exec(ADD_PID_START_COLUMN);
    if (st.ok()) {
      st = db.exec(("PRAGMA user_version = " + std::to_string(REGISTRY_SCHEMA_VERSION)).c_str());
    }
  }
  if (st.ok()) st = db.exec("COMMIT");
  if (!st.ok()) (void)db.exec("ROLLBACK");
  note_registry_change(kivery_dir);
  return st;
}

// Runs a statement that writes, then copies the write-ahead log back, so
// the log every sender's lookup reads stays a few pages long, and voids the
// address cache. Only the passive copy, which never takes the write lock:
// registry writes are few, the listener keeps the log's index open so the
// next writer starts the log over anyway, and polls registering side by side
// never wait on it.
Status run_then_checkpoint(sqlite::Database& db, sqlite::Statement& stmt,
                           const fs::path& kivery_dir) {
  auto st = stmt.run();
  if (st.ok()) db.checkpoint_passive();
  note_registry_change(kivery_dir);
  return st;
}

}  // namespace

Result<sqlite::Database> open_registry(const fs::path& kivery_dir) {
  auto db = sqlite::Database::open(kivery_dir / REGISTRY_FILE);
  if (!db.ok()) return db;
  // A row only names a listener that is running now: none is worth keeping
  // past a crash of the machine, so a commit need not wait for the disk
  // while it holds the write lock. Under heavy disk traffic those waits
  // queued the registrations of starting polls past the busy timeout. The
  // write-ahead log keeps the file whole in this mode; only the last
  // commits may be lost to a power cut.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  auto version = db->user_version();
  if (!version.ok()) return version.error_value();
  // The registry makes no trigger, view or index of its own (its key's
  // index is SQLite's); one in the file would run with every registration.
  if (auto st = sqlite::refuse_foreign_objects(*db, kivery_dir / ".registry", {}); !st.ok()) {
    return st.error_value();
  }
  if (*version < REGISTRY_SCHEMA_VERSION) {
    if (auto st = set_up(*db, kivery_dir); !st.ok()) return st.error_value();
  }
  return db;
}

Status register_address(std::string_view id, std::string_view address, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return db.error_value();
  auto stmt = db->prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started, pid_start) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt.ok()) return stmt.error_value();
  const std::string started = common::time::format_timestamp();
  const std::uint32_t pid = common::process::current_pid();
  for (auto st :
       {stmt->bind(1, id), stmt->bind(2, address), stmt->bind(3, static_cast<std::int64_t>(pid)),
        stmt->bind(4, started), bind_optional(*stmt, 5, common::process::start_time_of(pid))}) {
    if (!st.ok()) return st;
  }
  return run_then_checkpoint(*db, *stmt, kivery_dir);
}

namespace {

/// The registration in columns `first` (address), `first + 1` (pid),
/// `first + 2` (started) and, when `with_start`, `first + 3` (pid_start) of
/// the current row.
Registration registration_at(const sqlite::Statement& stmt, int first, bool with_start = true) {
  Registration reg{stmt.column_text(first), std::nullopt, stmt.column_text(first + 2),
                   std::nullopt};
  if (stmt.column_is_integer(first + 1)) {
    const std::int64_t pid = stmt.column_int64(first + 1);
    if (pid >= 0 && pid <= std::numeric_limits<std::uint32_t>::max()) {
      reg.pid = static_cast<std::uint32_t>(pid);
    }
  }
  if (with_start && stmt.column_is_integer(first + 3)) {
    const std::int64_t start = stmt.column_int64(first + 3);
    if (start >= 0) reg.pid_start = static_cast<std::uint64_t>(start);
  }
  return reg;
}

/// The row of `id`; nothing on a missing row or any error. A file that has
/// no start column yet (set up by an older build, and read without being
/// upgraded) gives its rows without a start.
std::optional<Registration> row_of(sqlite::Database& db, std::string_view id) {
  bool with_start = true;
  auto stmt = db.prepare("SELECT address, pid, started, pid_start FROM agents WHERE id = ?1");
  if (!stmt.ok()) {
    with_start = false;
    stmt = db.prepare("SELECT address, pid, started FROM agents WHERE id = ?1");
  }
  if (!stmt.ok() || !stmt->bind(1, id).ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  return registration_at(*stmt, 0, with_start);
}

}  // namespace

std::optional<Registration> lookup(std::string_view id, const fs::path& kivery_dir) {
  // Every sender reads here before it connects, so this read opens the file
  // as it is: no journal or table set-up, no version check and no write lock.
  // A file that is missing, damaged or not yet set up holds no row for it,
  // which is what every failure below answers.
  auto db = sqlite::Database::open_read_only(kivery_dir / REGISTRY_FILE);
  if (!db.ok()) return std::nullopt;
  auto row = row_of(*db, id);
  // Most callers are senders that end soon after this read; one that lives
  // on keeps one such connection at most.
  db->keep_until_exit();
  return row;
}

fs::path registry_changes_file(const fs::path& kivery_dir) {
  return address_cache_dir(kivery_dir) / kChangesFile;
}

void note_registry_change(const fs::path& kivery_dir) {
  kivery::renew_change_file(registry_changes_file(kivery_dir));
}

namespace {

// --- Address cache -------------------------------------------------------
//
// One file per perch id, named by it, of five lines: the change file's text
// read before the lookup behind the entry, then that lookup's row: address,
// owner pid, registration time and the owner's start (empty when the row
// has none). Only rows with a pid are kept (the sender checks the owner
// before it connects). Entries are written by rename, so a reader sees a
// whole entry or none. An entry of another length (a build that kept four
// lines) is no entry: the row is read again.

// The cache's own text at `path`: only a file of ours that no one else may
// write, or could have written. An entry another user planted would name
// their listener, which would then receive the message.
std::optional<std::string> read_cache_file(const fs::path& path) {
  auto text = private_fs::read_unshared_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// `text` when it is a plain decimal of type T and nothing else.
template <typename T>
std::optional<T> whole_number(std::string_view text) {
  T n = 0;
  const auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || err != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<Registration> read_entry(const fs::path& entry, std::string_view token) {
  const auto text = read_cache_file(entry);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  std::string_view lines[5];
  for (auto& line : lines) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  if (!rest.empty() || lines[0] != token) return std::nullopt;
  const auto pid = whole_number<std::uint32_t>(lines[2]);
  if (!pid) return std::nullopt;
  std::optional<std::uint64_t> start;
  if (!lines[4].empty()) {
    start = whole_number<std::uint64_t>(lines[4]);
    if (!start) return std::nullopt;
  }
  return Registration{std::string(lines[1]), *pid, std::string(lines[3]), start};
}

void write_entry(const fs::path& kivery_dir, const fs::path& entry, const std::string& token,
                 const Registration& row) {
  if (!row.pid || row.address.find('\n') != std::string::npos ||
      row.started.find('\n') != std::string::npos) {
    return;
  }
  if (!private_fs::ensure_private_dir(address_cache_dir(kivery_dir), kCacheDirWhat).ok()) return;
  const std::string start = row.pid_start ? std::to_string(*row.pid_start) : std::string();
  (void)kivery::atomic_write_string(entry, token + "\n" + row.address + "\n" +
                                               std::to_string(*row.pid) + "\n" + row.started +
                                               "\n" + start + "\n");
}

}  // namespace

std::optional<Registration> lookup_for_sender(std::string_view id, const fs::path& kivery_dir) {
  // Only a well-formed id may become a path below the kivery.
  if (!id_validate::validate_agent_id(id).ok()) return lookup(id, kivery_dir);
  const fs::path entry = address_cache_dir(kivery_dir) / std::string(id);
  // A cache directory that is not ours alone (another user's, or one others
  // can write and that cannot be closed) is not used: its entries could be
  // anyone's. The lookup then reads the registry itself.
  if (auto dir = private_fs::inspect(address_cache_dir(kivery_dir)); dir.ok() && dir->exists) {
    std::string why = private_fs::refusal_reason(*dir, true);
    if (why.empty()) why = private_fs::tighten_or_refuse(address_cache_dir(kivery_dir), *dir);
    if (!why.empty()) return lookup(id, kivery_dir);
  }
  auto token = read_cache_file(registry_changes_file(kivery_dir));
  if (kivery::is_usable_change_text(token)) {
    if (auto row = read_entry(entry, *token)) return row;
  } else {
    // No text yet (or a damaged one): a new one voids whatever entries the
    // directory may hold, and is read before the lookup as any other.
    if (!private_fs::ensure_private_dir(address_cache_dir(kivery_dir), kCacheDirWhat).ok()) {
      return lookup(id, kivery_dir);
    }
    note_registry_change(kivery_dir);
    token = read_cache_file(registry_changes_file(kivery_dir));
    if (!kivery::is_usable_change_text(token)) return lookup(id, kivery_dir);
  }
  auto row = lookup(id, kivery_dir);
  if (row) write_entry(kivery_dir, entry, *token, *row);
  return row;
}

Result<std::vector<RegistryRow>> list_all(const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return db.error_value();
  auto stmt = db->prepare("SELECT id, address, pid, started, pid_start FROM agents ORDER BY id");
  if (!stmt.ok()) return stmt.error_value();
  std::vector<RegistryRow> rows;
  auto listed =
      stmt->each_row([&] { rows.push_back({stmt->column_text(0), registration_at(*stmt, 1)}); });
  if (!listed.ok()) return listed.error_value();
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
  if (!db.ok()) return db.error_value();
  auto stmt = db->prepare(
      "INSERT INTO agents (id, address, pid, started, pid_start) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO NOTHING");
  if (!stmt.ok()) return stmt.error_value();
  for (auto st : {stmt->bind(1, id), stmt->bind(2, row.address),
                  stmt->bind(3, static_cast<std::int64_t>(*row.pid)), stmt->bind(4, row.started),
                  bind_optional(*stmt, 5, row.pid_start)}) {
    if (!st.ok()) return st;
  }
  return run_then_checkpoint(*db, *stmt, kivery_dir);
}

Status unregister(std::string_view id, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return db.error_value();
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1");
  if (!stmt.ok()) return stmt.error_value();
  if (auto st = stmt->bind(1, id); !st.ok()) return st;
  return run_then_checkpoint(*db, *stmt, kivery_dir);
}

Status unregister_owned(std::string_view id, std::uint32_t pid, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return db.error_value();
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
  if (!stmt.ok()) return stmt.error_value();
  if (auto st = stmt->bind(1, id); !st.ok()) return st;
  if (auto st = stmt->bind(2, static_cast<std::int64_t>(pid)); !st.ok()) return st;
  return run_then_checkpoint(*db, *stmt, kivery_dir);
}

Status unregister_row(std::string_view id, const Registration& row, const fs::path& kivery_dir) {
  if (!row.pid) return Status::success();
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return db.error_value();
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND pid_start IS ?3");
  if (!stmt.ok()) return stmt.error_value();
  for (auto st : {stmt->bind(1, id), stmt->bind(2, static_cast<std::int64_t>(*row.pid)),
                  bind_optional(*stmt, 3, row.pid_start)}) {
    if (!st.ok()) return st;
  }
  return run_then_checkpoint(*db, *stmt, kivery_dir);
}

}  // namespace common::registry
