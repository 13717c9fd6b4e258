#include "common/messaging/spool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/fatal.h"
#include "common/file_read.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/platform/marker_file.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/regular_file.h"

namespace common::spool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    from_id TEXT NOT NULL,\n"
    "    body TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "    delivered INTEGER NOT NULL DEFAULT 0,\n"
    "    deferred INTEGER NOT NULL DEFAULT 0,\n"
    "    claimed_by INTEGER NOT NULL DEFAULT 0,\n"
    "    claim_started INTEGER NOT NULL DEFAULT 0,\n"
    "    announced INTEGER NOT NULL DEFAULT 0,\n"
    "    overflow_name TEXT,\n"
    "    held_until INTEGER NOT NULL DEFAULT 0\n"
    ")";
// Columns added after the first files were written; each fails harmlessly
// on a file that already has it.
constexpr const char* kLateColumns[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    // The process (id and start time) printing an undelivered row; 0 when
    // none is.
    "ALTER TABLE messages ADD COLUMN claimed_by INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN claim_started INTEGER NOT NULL DEFAULT 0",
    // 1 once a hook has said that the row is too long for its block; the
    // hook then passes over it, and a poll still takes it.
    "ALTER TABLE messages ADD COLUMN announced INTEGER NOT NULL DEFAULT 0",
    // The overflow file a row was taken from, so that a file whose removal
    // was cut short is never taken twice.
    "ALTER TABLE messages ADD COLUMN overflow_name TEXT",
    // Until when (Unix seconds) a sender's copy of a frame it gave up on is
    // kept from every reader but the poll that may have printed the frame.
    "ALTER TABLE messages ADD COLUMN held_until INTEGER NOT NULL DEFAULT 0",
};
// Drains, peeks and counts must find the few undelivered rows (and the
// purge the rare expiring ones) without scanning every delivered row; the
// statements that need the first name it, so the planner cannot pick a scan
// of the whole table for a LIMIT.
constexpr const char* kPendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0";
constexpr const char* kExpiringIndex =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at) WHERE ttl_seconds > 0";
constexpr const char* kOverflowIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_overflow ON messages(overflow_name) "
    "WHERE overflow_name IS NOT NULL";

constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// A sender's copy of a frame it gave up on, claimed for the listening poll.
constexpr const char* kInsertHeld =
    "INSERT INTO messages "
    "(from_id, body, created_at, ttl_seconds, deferred, held_until, claimed_by, claim_started) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7)";
constexpr const char* kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
constexpr const char* kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kAnyExpired =
    "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1 LIMIT 1";
// Ids grow with the time of spooling, so the rows past their retention are
// those before the first row spooled since the cutoff: finding it walks only
// the old rows, which the delete then removes (old undelivered rows stay).
constexpr const char* kFirstRecent =
    "SELECT id FROM messages WHERE created_at >= ?1 ORDER BY id ASC LIMIT 1";
constexpr const char* kAnyOldDelivered =
    "SELECT 1 FROM messages WHERE id < ?1 AND delivered = 1 LIMIT 1";
constexpr const char* kDeleteOldDelivered =
    "DELETE FROM messages WHERE id < ?1 AND delivered = 1 AND overflow_name IS NULL";
constexpr const char* kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kMarkClaimed =
    "UPDATE messages SET delivered = 1, claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0";
constexpr const char* kClaim =
    "UPDATE messages SET claimed_by = ?2, claim_started = ?3 WHERE id = ?1";
constexpr const char* kRelease =
    "UPDATE messages SET claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3";
constexpr const char* kClaimants =
    "SELECT DISTINCT claimed_by, claim_started FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by != 0";
constexpr const char* kReleaseClaimant =
    "UPDATE messages SET claimed_by = 0, claim_started = 0, held_until = 0 "
    "WHERE delivered = 0 AND claimed_by = ?1 AND claim_started = ?2";
constexpr const char* kSelectAll =
    "SELECT id, from_id, body FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 ORDER BY id ASC";
constexpr const char* kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND deferred = 0 AND claimed_by = 0 ORDER BY id ASC";
constexpr const char* kSelectOne =
    "SELECT id, from_id, body FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 ORDER BY id ASC LIMIT 1";
constexpr const char* kSelectClaimable =
    "SELECT id, from_id, body FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 ORDER BY id ASC LIMIT ?1";
constexpr const char* kPeek =
    "SELECT id, from_id, body, created_at FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kPeekForHook =
    "SELECT id, from_id, body, created_at FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 AND announced = 0 ORDER BY id ASC";
// What a hook looks at before it takes the write lock.
constexpr const char* kHookLook =
    "SELECT claimed_by, claim_started, announced, held_until FROM messages "
    "INDEXED BY messages_pending WHERE delivered = 0";
constexpr const char* kAnyUndelivered =
    "SELECT 1 FROM messages INDEXED BY messages_pending WHERE delivered = 0 LIMIT 1";
constexpr const char* kAnnounceClaimed =
    "UPDATE messages SET announced = 1, claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0";
constexpr const char* kInsertOverflow =
    "INSERT OR IGNORE INTO messages "
    "(from_id, body, created_at, ttl_seconds, deferred, overflow_name, held_until, claimed_by, "
    "claim_started) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* kFindCopy =
    "SELECT id FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND (claimed_by = 0 OR held_until > 0) AND from_id = ?1 AND body = ?2 "
    "ORDER BY held_until > 0 DESC, id DESC LIMIT 1";
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "deferred = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kReleaseHold =
    "UPDATE messages SET held_until = 0, claimed_by = 0, claim_started = 0 WHERE id = ?1";
// Copies whose hold ran out before the poll settled them (it never saw
// their frame, or is a build that does not settle holds) go to everyone.
constexpr const char* kReleaseExpiredHolds =
    "UPDATE messages SET held_until = 0, claimed_by = 0, claim_started = 0 "
    "WHERE id IN (SELECT id FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND held_until > 0 AND held_until <= ?1)";
// Delivered rows past their retention that came from overflow files: their
// names keep a file whose removal was cut short from being taken again.
constexpr const char* kOldOverflowRows =
    "SELECT id, overflow_name FROM messages "
    "WHERE id < ?1 AND delivered = 1 AND overflow_name IS NOT NULL";
constexpr const char* kDeleteRow = "DELETE FROM messages WHERE id = ?1";

bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

fs::path perch_path(const fs::path& kivery_dir, std::string_view id) {
  return kivery_dir / fs::path(std::string(id));
}

void touch_marker(const fs::path& dir) {
  (void)marker_file::empty_marker_in(dir, HAS_MESSAGES_FILE);
}

// --- overflow rows -----------------------------------------------------------
//
// A message that cannot be inserted because another process holds the
// spool's write lock past INSERT_LOCK_WAIT_MS (a reader stopped inside its
// claim, say) is written as one file into "spool.overflow/" in the perch
// directory instead, by a rename, so a reader sees a whole file or none.
// Every reader that takes the write lock moves the files into the table
// first, each row remembering its file's name, and removes the files after
// the commit; a file whose removal was cut short is not taken twice.
//
// File: "kiv-spool-row 1 {created_at} {deferred 0|1} {sender bytes}\n",
// then the sender, then the body to the end of the file. A sender's copy of
// a frame it gave up on is held for the poll: "kiv-spool-row 2 {created_at}
// {deferred} {held_until} {sender bytes}\n" (builds that know only the
// first form leave such a file to the builds that know both).
//
// Only regular files of this user, in an overflow folder of this user that
// is not a link, count. Anything else named like a row, and a file that is
// not a row, is renamed aside (with ".unreadable" added) by the next reader
// that holds the write lock, so it neither keeps the marker up nor is read.

constexpr std::string_view kOverflowMagic = "kiv-spool-row 1 ";
constexpr std::string_view kOverflowHeldMagic = "kiv-spool-row 2 ";
constexpr std::string_view kOverflowSuffix = ".row";
constexpr std::string_view kAsideSuffix = ".unreadable";

struct OverflowRow {
  std::string name;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;
  bool deferred = false;
  std::int64_t held_until = 0;
  std::int64_t holder_pid = 0;
  std::int64_t holder_started = 0;
};

fs::path overflow_dir(const fs::path& dir) { return dir / OVERFLOW_DIR; }

// The hold of a sender's copy: until when, and for which process.
struct Hold {
  std::int64_t until = 0;
  std::int64_t pid = 0;
  std::int64_t started = 0;
};

std::string overflow_text(std::string_view from, std::string_view body, std::int64_t created_at,
                          bool deferred, const Hold& hold) {
  std::string text(hold.until > 0 ? kOverflowHeldMagic : kOverflowMagic);
  text += std::to_string(created_at) + (deferred ? " 1 " : " 0 ");
  if (hold.until > 0) {
    text += std::to_string(hold.until) + " " + std::to_string(hold.pid) + " " +
            std::to_string(hold.started) + " ";
  }
  text += std::to_string(from.size());
  text += '\n';
  text.append(from).append(body);
  return text;
}

std::optional<OverflowRow> parse_overflow(std::string name, std::string_view text) {
  const bool held = text.starts_with(kOverflowHeldMagic);
  if (!held && !text.starts_with(kOverflowMagic)) return std::nullopt;
  text.remove_prefix(kOverflowMagic.size());
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::int64_t created = 0;
  int deferred = 0;
  std::int64_t held_until = 0;
  std::int64_t holder_pid = 0;
  std::int64_t holder_started = 0;
  std::size_t from_len = 0;
  const std::string header(text.substr(0, eol));
  char extra = 0;
  const bool parsed =
      held ? std::sscanf(header.c_str(), "%" SCNd64 " %d %" SCNd64 " %" SCNd64 " %" SCNd64 " %zu%c",
                         &created, &deferred, &held_until, &holder_pid, &holder_started, &from_len,
                         &extra) == 6
           : std::sscanf(header.c_str(), "%" SCNd64 " %d %zu%c", &created, &deferred, &from_len,
                         &extra) == 3;
  if (!parsed || (deferred != 0 && deferred != 1)) return std::nullopt;
  text.remove_prefix(eol + 1);
  if (from_len > text.size()) return std::nullopt;
  return OverflowRow{std::move(name),
                     std::string(text.substr(0, from_len)),
                     std::string(text.substr(from_len)),
                     created,
                     deferred == 1,
                     held_until,
                     holder_pid,
                     holder_started};
}

// The overflow folder of perch directory `dir`, when it is one we may read:
// a directory of ours, not a link (a link could hand us another perch's
// rows, or rows someone else wrote).
bool overflow_dir_usable(const fs::path& odir) {
  auto info = private_fs::inspect(odir);
  return info.ok() && info->exists && private_fs::refusal_reason(*info, true).empty();
}

// The entries named like rows in perch directory `dir`'s overflow folder,
// oldest name first; `others` gets those that are not regular files of ours.
std::vector<fs::path> overflow_entries(const fs::path& dir, std::vector<fs::path>* others) {
  std::vector<fs::path> files;
  const fs::path odir = overflow_dir(dir);
  if (!overflow_dir_usable(odir)) return files;
  std::error_code ec;
  for (fs::directory_iterator it(odir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.ends_with(kOverflowSuffix)) continue;
    if (private_fs::is_own_regular_file(it->path())) {
      files.push_back(it->path());
    } else if (others != nullptr) {
      others->push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The overflow files waiting in perch directory `dir`, oldest name first.
std::vector<fs::path> overflow_files(const fs::path& dir) { return overflow_entries(dir, nullptr); }

void move_aside(const fs::path& entry) {
  std::error_code ec;
  fs::rename(entry, fs::path(entry.native() + std::string(kAsideSuffix)), ec);
}

Status write_overflow(const fs::path& dir, std::string_view from, std::string_view body,
                      bool deferred, const Hold& hold) {
  const fs::path odir = overflow_dir(dir);
  if (auto st = common::kivery::ensure_perch_dir(odir); !st.ok()) return st;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Zero-padded, so names sort in the order of writing.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(nanos));
  static std::atomic<unsigned> counter{0};
  const std::string name = std::string(stamp) + "-" + std::to_string(process::current_pid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + std::string(kOverflowSuffix);
  return common::kivery::atomic_write_string(
      odir / name, overflow_text(from, body, unix_now_secs(), deferred, hold));
}

// Inside a write transaction: moves every overflow file's row into the table
// and answers the files, to be removed once the transaction has committed.
// A file already taken (its removal was cut short) is answered again, so it
// goes now; entries that are not rows of ours are renamed aside.
Result<std::vector<fs::path>> absorb_overflow(sqlite::Database& db, const fs::path& dir) {
  std::vector<fs::path> others;
  std::vector<fs::path> files = overflow_entries(dir, &others);
  for (const fs::path& other : others) move_aside(other);
  if (files.empty()) return files;
  auto stmt = db.prepare(kInsertOverflow);
  if (!stmt.ok()) return Error{stmt.error()};
  std::vector<fs::path> taken;
  for (const fs::path& file : files) {
    auto read = regular_file::read_no_follow(file);
    if (!read.ok()) {
      // Gone meanwhile (another reader took it), or not ours after all.
      if (fs::exists(fs::symlink_status(file))) move_aside(file);
      continue;
    }
    auto row = read->owned_by_caller ? parse_overflow(file.filename().native(), read->bytes)
                                     : std::nullopt;
    if (!row) {
      move_aside(file);
      continue;
    }
    stmt->reset();
    for (auto st : {stmt->bind(1, row->from), stmt->bind(2, row->body),
                    stmt->bind(3, row->created_at), stmt->bind(4, std::int64_t{row->deferred}),
                    stmt->bind(5, row->name), stmt->bind(6, row->held_until),
                    stmt->bind(7, row->holder_pid), stmt->bind(8, row->holder_started)}) {
      if (!st.ok()) return Error{st.error()};
    }
    if (auto st = stmt->run(); !st.ok()) return Error{st.error()};
    taken.push_back(file);
  }
  return taken;
}

void remove_files(const std::vector<fs::path>& files) {
  std::error_code ec;
  for (const fs::path& file : files) fs::remove(file, ec);
}

// The marker says whether anything waits. It is removed first and the spool
// looked at afterwards, so a row committed at any moment is either seen here
// (and the marker put back) or has its writer's touch land after the
// removal. Call it outside any transaction, so the look is a fresh read.
void settle_marker(sqlite::Database& db, const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / HAS_MESSAGES_FILE, ec);
  bool waiting = !overflow_files(dir).empty();
  if (!waiting) {
    auto stmt = db.prepare(kAnyUndelivered);
    if (!stmt.ok()) {
      waiting = true;  // cannot tell: keep the marker
    } else {
      auto row = stmt->step();
      waiting = !row.ok() || *row;
    }
  }
  if (waiting) touch_marker(dir);
}

// A write transaction that rolls back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite::Database& db) : db_(db) {}
  ~WriteTransaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Status begin() {
    auto st = db_.exec("BEGIN IMMEDIATE");
    open_ = st.ok();
    return st;
  }
  Status commit() {
    auto st = db_.exec("COMMIT");
    if (st.ok()) open_ = false;
    return st;
  }

 private:
  sqlite::Database& db_;
  bool open_ = false;
};

// Brings a file without the current version up to date: journal mode, table,
// late columns, indexes, then the version, in one write transaction so that
// two processes opening a new file set it up once.
Status upgrade_schema(sqlite::Database& db) {
  if (auto st = db.exec("PRAGMA journal_mode=WAL"); !st.ok()) return st;
  WriteTransaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return st;
  auto version = db.user_version();
  if (!version.ok()) return Status::failure(version.error());
  if (*version >= SPOOL_SCHEMA_VERSION) return tx.commit();
  if (auto st = db.exec(kCreateTable); !st.ok()) return st;
  for (const char* column : kLateColumns) (void)db.exec(column);
  for (const char* index : {kPendingIndex, kExpiringIndex, kOverflowIndex}) {
    if (auto st = db.exec(index); !st.ok()) return st;
  }
  const std::string set_version = "PRAGMA user_version = " + std::to_string(SPOOL_SCHEMA_VERSION);
  if (auto st = db.exec(set_version.c_str()); !st.ok()) return st;
  return tx.commit();
}

// This process as a claimant: its id and start time.
struct Claimant {
  std::int64_t pid = 0;
  std::int64_t started = 0;
};

Claimant this_process() {
  // Looked up once per process; a forked child is another claimant.
  static Claimant self;
  const std::uint32_t pid = process::current_pid();
  if (self.pid != pid) {
    const auto started = process::start_time_of(pid);
    self = Claimant{pid, started ? static_cast<std::int64_t>(*started) : 0};
  }
  return self;
}

// A claim stands while its process runs: same id, same start (a start that
// cannot be read is taken on the id's word).
bool claimant_alive(const Claimant& c) {
  if (c.pid <= 0 || c.pid > UINT32_MAX) return false;
  const auto pid = static_cast<std::uint32_t>(c.pid);
  if (!process::is_alive(pid)) return false;
  const auto started = process::start_time_of(pid);
  return !started || c.started == 0 || static_cast<std::int64_t>(*started) == c.started;
}

// Hands the rows of claimants that died back to everyone.
Status release_dead_claims(sqlite::Database& db) {
  std::vector<Claimant> dead;
  {
    auto stmt = db.prepare(kClaimants);
    if (!stmt.ok()) return Status::failure(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return Status::failure(row.error());
      if (!*row) break;
      const Claimant c{stmt->column_int64(0), stmt->column_int64(1)};
      if (!claimant_alive(c)) dead.push_back(c);
    }
  }
  for (const Claimant& c : dead) {
    auto stmt = db.prepare(kReleaseClaimant);
    if (!stmt.ok()) return Status::failure(stmt.error());
    for (auto st : {stmt->bind(1, c.pid), stmt->bind(2, c.started)}) {
      if (!st.ok()) return st;
    }
    if (auto st = stmt->run(); !st.ok()) return st;
  }
  auto expired = db.prepare(kReleaseExpiredHolds);
  if (!expired.ok()) return Status::failure(expired.error());
  if (auto st = expired->bind(1, unix_now_secs()); !st.ok()) return st;
  return expired->run();
}

Result<std::optional<std::int64_t>> first_id(sqlite::Database& db, const char* sql,
                                             std::int64_t param) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return Error{stmt.error()};
  if (auto st = stmt->bind(1, param); !st.ok()) return Error{st.error()};
  auto row = stmt->step();
  if (!row.ok()) return Error{row.error()};
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int64(0));
}

// Deletes delivered rows spooled before the retention; nothing reads them.
// A row taken from an overflow file stays while that file is still there
// (its removal was cut short): its name is what keeps the file from being
// taken again, however old the row.
Status purge_old_delivered(sqlite::Database& db, const fs::path& dir) {
  const std::int64_t cutoff = unix_now_secs() - DELIVERED_RETENTION_SECS;
  auto recent = first_id(db, kFirstRecent, cutoff);
  if (!recent.ok()) return Status::failure(recent.error());
  const std::int64_t bound = recent->value_or(INT64_MAX);
  auto any = first_id(db, kAnyOldDelivered, bound);
  if (!any.ok()) return Status::failure(any.error());
  if (!any->has_value()) return Status::success();
  auto stmt = db.prepare(kDeleteOldDelivered);
  if (!stmt.ok()) return Status::failure(stmt.error());
  if (auto st = stmt->bind(1, bound); !st.ok()) return st;
  if (auto st = stmt->run(); !st.ok()) return st;
  std::vector<std::int64_t> gone;
  {
    auto rows = db.prepare(kOldOverflowRows);
    if (!rows.ok()) return Status::failure(rows.error());
    if (auto st = rows->bind(1, bound); !st.ok()) return st;
    for (;;) {
      auto row = rows->step();
      if (!row.ok()) return Status::failure(row.error());
      if (!*row) break;
      std::error_code ec;
      const fs::path file = overflow_dir(dir) / fs::path(rows->column_text(1)).filename();
      if (!fs::exists(fs::symlink_status(file, ec))) gone.push_back(rows->column_int64(0));
    }
  }
  auto del = db.prepare(kDeleteRow);
  if (!del.ok()) return Status::failure(del.error());
  for (std::int64_t row_id : gone) {
    del->reset();
    if (auto st = del->bind(1, row_id); !st.ok()) return st;
    if (auto st = del->run(); !st.ok()) return st;
  }
  return Status::success();
}

// The housekeeping every drain does first, inside its write transaction;
// `absorbed` gets the overflow files to remove once it has committed.
Status tidy(sqlite::Database& db, const fs::path& dir, std::vector<fs::path>& absorbed) {
  auto taken = absorb_overflow(db, dir);
  if (!taken.ok()) return Status::failure(taken.error());
  absorbed = std::move(*taken);
  if (auto st = purge_expired(db); !st.ok()) return st;
  if (auto st = purge_old_delivered(db, dir); !st.ok()) return st;
  return release_dead_claims(db);
}

// Takes waiting overflow files into the table in a transaction of its own,
// for readers that otherwise take no write lock. Best effort: a busy spool
// leaves them for the next reader.
void absorb_now(sqlite::Database& db, const fs::path& dir) {
  if (overflow_files(dir).empty()) return;
  std::vector<fs::path> absorbed;
  {
    db.set_busy_timeout(CLAIM_LOCK_WAIT_MS);
    WriteTransaction tx(db);
    const bool begun = tx.begin().ok();
    db.set_busy_timeout(sqlite::BUSY_TIMEOUT_MS);
    if (!begun) return;
    auto taken = absorb_overflow(db, dir);
    if (!taken.ok() || !tx.commit().ok()) return;
    absorbed = std::move(*taken);
  }
  remove_files(absorbed);
}

// open_spool, waiting at most `busy_ms` for another process's lock.
Result<sqlite::Database> open_spool_waiting(std::string_view id, const fs::path& kivery_dir,
                                            int busy_ms) {
  if (!is_plain_name(id)) {
    return Error{"invalid perch id '" + std::string(id) + "': not a plain directory name"};
  }
  const fs::path dir = kivery_dir / fs::path(std::string(id));
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return Error{st.error()};
  auto db = sqlite::Database::open(dir / "spool.db");
  if (!db.ok()) return db;
  db->set_busy_timeout(busy_ms);
  auto version = db->user_version();
  if (!version.ok()) return Error{version.error()};
  if (*version < SPOOL_SCHEMA_VERSION) {
    if (auto st = upgrade_schema(*db); !st.ok()) return Error{st.error()};
  }
  db->set_busy_timeout(sqlite::BUSY_TIMEOUT_MS);
  return db;
}

Status insert(std::string_view id, std::string_view from, std::string_view body,
              const fs::path& kivery_dir, bool deferred, const Hold& hold = {}) {
  const fs::path dir = perch_path(kivery_dir, id);
  const auto try_table = [&]() -> Status {
    auto db = open_spool_waiting(id, kivery_dir, INSERT_LOCK_WAIT_MS);
    if (!db.ok()) return Status::failure(db.error());
    // Before and after: a reader that settles the marker between the two
    // either sees the row or is followed by the second touch.
    touch_marker(dir);
    db->set_busy_timeout(INSERT_LOCK_WAIT_MS);
    auto stmt = db->prepare(hold.until > 0 ? kInsertHeld : deferred ? kInsertDeferred : kInsert);
    if (!stmt.ok()) return Status::failure(stmt.error());
    for (auto st : {stmt->bind(1, from), stmt->bind(2, body), stmt->bind(3, unix_now_secs()),
                    stmt->bind(4, std::int64_t{0})}) {
      if (!st.ok()) return st;
    }
    if (hold.until > 0) {
      for (auto st :
           {stmt->bind(5, hold.until), stmt->bind(6, hold.pid), stmt->bind(7, hold.started)}) {
        if (!st.ok()) return st;
      }
    }
    if (auto st = stmt->run(); !st.ok()) return st;
    touch_marker(dir);
    // Nothing waits on this: the row and the marker are in place.
    db->checkpoint();
    return Status::success();
  };
  auto tried = try_table();
  if (tried.ok()) return tried;
  const std::string failure = tried.error();
  // Held by another process past our wait (one stopped while it held it,
  // say): the message waits beside the table instead of being refused.
  if (!sqlite::is_busy_error(failure)) return Status::failure(failure);
  if (auto st = write_overflow(dir, from, body, deferred, hold); !st.ok()) {
    return Status::failure(failure + "; " + st.error());
  }
  touch_marker(dir);
  return Status::success();
}

// Hands out and marks the undelivered rows `select_sql` picks, inside one
// write transaction: tidy, select, mark, commit. Nothing is marked unless the
// whole drain commits, and no other drain can take the same rows. The tidy
// is committed even when there is nothing to hand out.
Result<std::vector<std::string>> drain(std::string_view id, const fs::path& kivery_dir,
                                       const char* select_sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  const fs::path dir = perch_path(kivery_dir, id);
  std::vector<fs::path> absorbed;
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  WriteTransaction tx(*db);
  if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
  if (auto st = tidy(*db, dir, absorbed); !st.ok()) return Error{st.error()};
  {
    auto sel = db->prepare(select_sql);
    if (!sel.ok()) return Error{sel.error()};
    for (;;) {
      auto row = sel->step();
      if (!row.ok()) return Error{row.error()};
      if (!*row) break;
      ids.push_back(sel->column_int64(0));
      texts.push_back(delivery_text(sel->column_text(1), sel->column_text(2)));
    }
  }
  if (!ids.empty()) {
    auto mark = db->prepare(kMark);
    if (!mark.ok()) return Error{mark.error()};
    for (std::int64_t row_id : ids) {
      mark->reset();
      if (auto st = mark->bind(1, row_id); !st.ok()) return Error{st.error()};
      if (auto st = mark->run(); !st.ok()) return Error{st.error()};
    }
  }
  if (auto st = tx.commit(); !st.ok()) return Error{st.error()};
  remove_files(absorbed);
  settle_marker(*db, dir);
  if (!ids.empty()) db->checkpoint();
  return texts;
}

Result<std::int64_t> count(std::string_view id, const fs::path& kivery_dir, const char* sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  absorb_now(*db, perch_path(kivery_dir, id));
  auto stmt = db->prepare(sql);
  if (!stmt.ok()) return Error{stmt.error()};
  if (auto st = stmt->bind(1, unix_now_secs()); !st.ok()) return Error{st.error()};
  auto row = stmt->step();
  if (!row.ok()) return Error{row.error()};
  // Files the absorb could not take yet wait all the same.
  const auto waiting = static_cast<std::int64_t>(overflow_files(perch_path(kivery_dir, id)).size());
  return (*row ? stmt->column_int64(0) : 0) + waiting;
}

Result<std::vector<SpoolRow>> read_rows(sqlite::Database& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return Error{stmt.error()};
  std::vector<SpoolRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return Error{row.error()};
    if (!*row) break;
    rows.push_back(SpoolRow{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                            stmt->column_int64(3)});
  }
  return rows;
}

}  // namespace

std::string delivery_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text;
  text.reserve(protocol::REPLY_TO_PREFIX.size() + from_id.size() + 1 + body.size());
  text.append(protocol::REPLY_TO_PREFIX).append(from_id).append("\n").append(body);
  return text;
}

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<sqlite::Database> open_spool(std::string_view id, const fs::path& kivery_dir) {
  return open_spool_waiting(id, kivery_dir, sqlite::BUSY_TIMEOUT_MS);
}

Status spool_message(std::string_view id, std::string_view from, std::string_view body,
                     const fs::path& kivery_dir) {
  return insert(id, from, body, kivery_dir, false);
}

Status spool_message_deferred(std::string_view id, std::string_view from, std::string_view body,
                              const fs::path& kivery_dir) {
  return insert(id, from, body, kivery_dir, true);
}

Status purge_expired(sqlite::Database& db) {
  // Rows that expire are rare (the system writes none): look before taking
  // the write lock, so readers such as the hook never wait on a writer for
  // a delete that has nothing to do.
  auto probe = db.prepare(kAnyExpired);
  if (!probe.ok()) return Status::failure(probe.error());
  if (auto st = probe->bind(1, unix_now_secs()); !st.ok()) return st;
  auto any = probe->step();
  if (!any.ok()) return Status::failure(any.error());
  if (!*any) return Status::success();
  auto stmt = db.prepare(kPurge);
  if (!stmt.ok()) return Status::failure(stmt.error());
  if (auto st = stmt->bind(1, unix_now_secs()); !st.ok()) return st;
  return stmt->run();
}

Result<std::vector<std::string>> drain_all(std::string_view id, const fs::path& kivery_dir) {
  return drain(id, kivery_dir, kSelectAll);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view id,
                                                    const fs::path& kivery_dir) {
  return drain(id, kivery_dir, kSelectNonDeferred);
}

Result<std::optional<std::string>> drain_one(std::string_view id, const fs::path& kivery_dir) {
  auto texts = drain(id, kivery_dir, kSelectOne);
  if (!texts.ok()) return Error{texts.error()};
  if (texts->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(texts->front()));
}

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& kivery_dir) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  absorb_now(*db, perch_path(kivery_dir, id));
  if (auto st = purge_expired(*db); !st.ok()) return Error{st.error()};
  return read_rows(*db, kPeek);
}

Claim::Claim(sqlite::Database db, fs::path dir, std::vector<Row> rows)
    : db_(std::move(db)),
      dir_(std::move(dir)),
      rows_(std::move(rows)),
      marked_(rows_.size(), false) {}

Claim::Claim(Claim&& other) noexcept
    : db_(std::exchange(other.db_, std::nullopt)),
      dir_(std::move(other.dir_)),
      rows_(std::move(other.rows_)),
      marked_(std::move(other.marked_)) {}

Claim::~Claim() {
  if (!db_) return;
  release_unmarked();
  settle_marker(*db_, dir_);
  if (std::find(marked_.begin(), marked_.end(), true) != marked_.end()) db_->checkpoint();
}

void Claim::release_unmarked() {
  // What was not printed goes back to undelivered for the next reader.
  const Claimant self = this_process();
  auto stmt = db_->prepare(kRelease);
  if (!stmt.ok()) return;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (marked_[i]) continue;
    stmt->reset();
    if (!stmt->bind(1, rows_[i].id).ok() || !stmt->bind(2, self.pid).ok() ||
        !stmt->bind(3, self.started).ok()) {
      return;
    }
    (void)stmt->run();
  }
}

Status Claim::mark_delivered(std::size_t index) {
  if (!db_ || index >= rows_.size()) return Status::failure("no such claimed row");
  auto stmt = db_->prepare(kMarkClaimed);
  if (!stmt.ok()) return Status::failure(stmt.error());
  if (auto st = stmt->bind(1, rows_[index].id); !st.ok()) return st;
  if (auto st = stmt->run(); !st.ok()) return st;
  marked_[index] = true;
  return Status::success();
}

Result<Claim> claim_pending(std::string_view id, const fs::path& kivery_dir, std::size_t limit) {
  const fs::path dir = perch_path(kivery_dir, id);
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  // A lost mark only shows a row once more, so the marks of this connection
  // need not wait for the disk; the write still reaches the system before
  // the statement returns, so a killed process loses none.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  db->set_busy_timeout(CLAIM_LOCK_WAIT_MS);
  std::vector<Claim::Row> rows;
  std::vector<fs::path> absorbed;
  {
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
    if (auto st = tidy(*db, dir, absorbed); !st.ok()) return Error{st.error()};
    {
      auto sel = db->prepare(kSelectClaimable);
      if (!sel.ok()) return Error{sel.error()};
      const auto n = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
      if (auto st = sel->bind(1, n); !st.ok()) return Error{st.error()};
      for (;;) {
        auto row = sel->step();
        if (!row.ok()) return Error{row.error()};
        if (!*row) break;
        rows.push_back(
            {sel->column_int64(0), delivery_text(sel->column_text(1), sel->column_text(2))});
      }
    }
    if (!rows.empty()) {
      const Claimant self = this_process();
      auto claim = db->prepare(kClaim);
      if (!claim.ok()) return Error{claim.error()};
      for (const auto& row : rows) {
        claim->reset();
        for (auto st :
             {claim->bind(1, row.id), claim->bind(2, self.pid), claim->bind(3, self.started)}) {
          if (!st.ok()) return Error{st.error()};
        }
        if (auto st = claim->run(); !st.ok()) return Error{st.error()};
      }
    }
    if (auto st = tx.commit(); !st.ok()) return Error{st.error()};
  }
  remove_files(absorbed);
  db->set_busy_timeout(sqlite::BUSY_TIMEOUT_MS);
  return Claim(std::move(*db), dir, std::move(rows));
}

namespace {

// Finds the newest undelivered copy of (`from`, `body`), overflow files
// included, and runs `sql` on its id, in one write transaction.
Result<bool> settle_copy(std::string_view id, std::string_view from, std::string_view body,
                         const fs::path& kivery_dir, const char* sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  const fs::path dir = perch_path(kivery_dir, id);
  std::vector<fs::path> absorbed;
  std::optional<std::int64_t> row_id;
  {
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
    // The copy may wait as an overflow file, when the spool was busy.
    auto taken = absorb_overflow(*db, dir);
    if (!taken.ok()) return Error{taken.error()};
    {
      auto find = db->prepare(kFindCopy);
      if (!find.ok()) return Error{find.error()};
      for (auto st : {find->bind(1, from), find->bind(2, body)}) {
        if (!st.ok()) return Error{st.error()};
      }
      auto row = find->step();
      if (!row.ok()) return Error{row.error()};
      if (*row) row_id = find->column_int64(0);
    }
    if (row_id) {
      auto stmt = db->prepare(sql);
      if (!stmt.ok()) return Error{stmt.error()};
      if (auto st = stmt->bind(1, *row_id); !st.ok()) return Error{st.error()};
      if (auto st = stmt->run(); !st.ok()) return Error{st.error()};
    }
    if (!row_id && taken->empty()) return false;  // rolls back: nothing changed
    if (auto st = tx.commit(); !st.ok()) return Error{st.error()};
    absorbed = std::move(*taken);
  }
  remove_files(absorbed);
  if (!row_id) return false;
  settle_marker(*db, dir);
  return true;
}

}  // namespace

Status spool_unanswered_copy(std::string_view id, std::string_view from, std::string_view body,
                             const fs::path& kivery_dir, std::uint32_t poll_pid) {
  const auto started = process::start_time_of(poll_pid);
  // A poll whose start cannot be read may be gone already: nothing to hold.
  if (!started) return insert(id, from, body, kivery_dir, false);
  const Hold hold{unix_now_secs() + COPY_HOLD_SECS, static_cast<std::int64_t>(poll_pid),
                  static_cast<std::int64_t>(*started)};
  return insert(id, from, body, kivery_dir, false, hold);
}

Result<bool> mark_copy_delivered(std::string_view id, std::string_view from, std::string_view body,
                                 const fs::path& kivery_dir) {
  return settle_copy(id, from, body, kivery_dir, kMark);
}

Result<bool> release_copy(std::string_view id, std::string_view from, std::string_view body,
                          const fs::path& kivery_dir) {
  return settle_copy(id, from, body, kivery_dir, kReleaseHold);
}

bool has_pending_marker(std::string_view id, const fs::path& kivery_dir) {
  if (!is_plain_name(id)) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(perch_path(kivery_dir, id) / HAS_MESSAGES_FILE, ec));
}

namespace {

// Whether a hook has anything to take: a row no live process claims that it
// has not announced already, a claim of a process that died (to be handed
// back), or an overflow file. Read only, so a hook that finds nothing takes
// no write lock.
Result<bool> hook_has_work(sqlite::Database& db, const fs::path& dir) {
  if (!overflow_files(dir).empty()) return true;
  const std::int64_t now = unix_now_secs();
  auto stmt = db.prepare(kHookLook);
  if (!stmt.ok()) return Error{stmt.error()};
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return Error{row.error()};
    if (!*row) return false;
    const Claimant claimant{stmt->column_int64(0), stmt->column_int64(1)};
    if (claimant.pid == 0 && stmt->column_int64(2) == 0) return true;
    if (claimant.pid != 0 && !claimant_alive(claimant)) return true;
    const std::int64_t held_until = stmt->column_int64(3);
    if (held_until > 0 && held_until <= now) return true;
  }
}

// Runs `sql` for each of `rows` whose id is in `ids`, with the row's id as
// ?1 (and `claimant`'s id and start as ?2 and ?3, when given).
Status set_each(sqlite::Database& db, const char* sql, const std::vector<SpoolRow>& rows,
                const std::vector<std::int64_t>& ids, std::size_t& count,
                const Claimant* claimant = nullptr) {
  if (ids.empty()) return Status::success();
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return Status::failure(stmt.error());
  for (const SpoolRow& row : rows) {
    if (std::find(ids.begin(), ids.end(), row.id) == ids.end()) continue;
    stmt->reset();
    if (auto st = stmt->bind(1, row.id); !st.ok()) return st;
    if (claimant != nullptr) {
      if (auto st = stmt->bind(2, claimant->pid); !st.ok()) return st;
      if (auto st = stmt->bind(3, claimant->started); !st.ok()) return st;
    }
    if (auto st = stmt->run(); !st.ok()) return st;
    ++count;
  }
  return Status::success();
}

}  // namespace

Result<std::size_t> show_pending(
    std::string_view id, const fs::path& kivery_dir,
    const std::function<Result<Shown>(const std::vector<SpoolRow>&)>& show, int lock_wait_ms) {
  // Nothing waits unless the marker says so: the common case opens nothing.
  if (!has_pending_marker(id, kivery_dir)) return std::size_t{0};
  auto db = open_spool_waiting(id, kivery_dir, lock_wait_ms);
  if (!db.ok()) return Error{db.error()};
  const fs::path dir = perch_path(kivery_dir, id);
  auto work = hook_has_work(*db, dir);
  if (!work.ok()) return Error{work.error()};
  if (!*work) {
    settle_marker(*db, dir);
    return std::size_t{0};
  }
  // The rows are claimed for this process first, in a write transaction of
  // their own: a spool that cannot take that write (locked past the wait, a
  // full disk) shows nothing, and a process killed once they are claimed
  // hands them back through the claim of the dead.
  const Claimant self = this_process();
  std::vector<fs::path> absorbed;
  std::vector<SpoolRow> rows;
  {
    db->set_busy_timeout(lock_wait_ms);
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
    if (auto st = tidy(*db, dir, absorbed); !st.ok()) return Error{st.error()};
    auto read = read_rows(*db, kPeekForHook);
    if (!read.ok()) return Error{read.error()};
    rows = std::move(*read);
    std::vector<std::int64_t> ids;
    for (const SpoolRow& row : rows) ids.push_back(row.id);
    std::size_t claimed = 0;
    if (auto st = set_each(*db, kClaim, rows, ids, claimed, &self); !st.ok()) {
      return Error{st.error()};
    }
    // Committed even when nothing is claimed, so the tidy is kept.
    if (auto st = tx.commit(); !st.ok()) return Error{st.error()};
  }
  db->set_busy_timeout(sqlite::BUSY_TIMEOUT_MS);
  remove_files(absorbed);
  if (rows.empty()) {
    settle_marker(*db, dir);
    return std::size_t{0};
  }
  auto shown = show(rows);
  std::size_t marked = 0;
  Status settled = Status::success();
  {
    WriteTransaction tx(*db);
    settled = tx.begin();
    if (settled.ok() && shown.ok()) {
      settled = set_each(*db, kMarkClaimed, rows, shown->shown, marked);
      std::size_t announced = 0;
      if (settled.ok()) {
        settled = set_each(*db, kAnnounceClaimed, rows, shown->announced, announced);
      }
    }
    // What was neither shown nor announced goes back to everyone.
    std::vector<std::int64_t> rest;
    for (const SpoolRow& row : rows) rest.push_back(row.id);
    std::size_t released = 0;
    if (settled.ok()) settled = set_each(*db, kRelease, rows, rest, released, &self);
    if (settled.ok()) settled = tx.commit();
  }
  if (!shown.ok()) return Error{shown.error()};
  if (!settled.ok()) {
    marked = 0;
    return Error{settled.error()};
  }
  settle_marker(*db, dir);
  if (marked > 0) db->checkpoint();
  return marked;
}

Status mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids,
                      const fs::path& kivery_dir) {
  if (ids.empty()) return Status::success();
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  WriteTransaction tx(*db);
  if (auto st = tx.begin(); !st.ok()) return st;
  auto mark = db->prepare(kMark);
  if (!mark.ok()) return Status::failure(mark.error());
  for (std::int64_t row_id : ids) {
    mark->reset();
    if (auto st = mark->bind(1, row_id); !st.ok()) return st;
    if (auto st = mark->run(); !st.ok()) return st;
  }
  if (auto st = tx.commit(); !st.ok()) return st;
  settle_marker(*db, perch_path(kivery_dir, id));
  db->checkpoint();
  return Status::success();
}

Result<std::int64_t> pending_count(std::string_view id, const fs::path& kivery_dir) {
  return count(id, kivery_dir, kCount);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& kivery_dir) {
  return count(id, kivery_dir, kCountNonDeferred);
}

}  // namespace common::spool
