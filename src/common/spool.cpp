#include "common/spool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "common/fatal.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/process.h"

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
    "    claim_started INTEGER NOT NULL DEFAULT 0\n"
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
};
// Drains, peeks and counts must find the few undelivered rows (and the
// purge the rare expiring ones) without scanning every delivered row; the
// statements that need the first name it, so the planner cannot pick a scan
// of the whole table for a LIMIT.
constexpr const char* kPendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0";
constexpr const char* kExpiringIndex =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at) WHERE ttl_seconds > 0";

constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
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
constexpr const char* kDeleteOldDelivered = "DELETE FROM messages WHERE id < ?1 AND delivered = 1";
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
    "UPDATE messages SET claimed_by = 0, claim_started = 0 "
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
constexpr const char* kPeekUnclaimed =
    "SELECT id, from_id, body, created_at FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 ORDER BY id ASC";
constexpr const char* kFindCopy =
    "SELECT id FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 AND from_id = ?1 AND body = ?2 "
    "ORDER BY id DESC LIMIT 1";
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "deferred = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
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
  for (const char* index : {kPendingIndex, kExpiringIndex}) {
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
  static const Claimant self = [] {
    const std::uint32_t pid = process::current_pid();
    const auto started = process::start_time_of(pid);
    return Claimant{pid, started ? static_cast<std::int64_t>(*started) : 0};
  }();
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
  return Status::success();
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
Status purge_old_delivered(sqlite::Database& db) {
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
  return stmt->run();
}

// The housekeeping every drain does first, inside its write transaction.
Status tidy(sqlite::Database& db) {
  if (auto st = purge_expired(db); !st.ok()) return st;
  if (auto st = purge_old_delivered(db); !st.ok()) return st;
  return release_dead_claims(db);
}

Status insert(std::string_view id, std::string_view from, std::string_view body,
              const fs::path& kivery_dir, const char* sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  auto stmt = db->prepare(sql);
  if (!stmt.ok()) return Status::failure(stmt.error());
  for (auto st : {stmt->bind(1, from), stmt->bind(2, body), stmt->bind(3, unix_now_secs()),
                  stmt->bind(4, std::int64_t{0})}) {
    if (!st.ok()) return st;
  }
  if (auto st = stmt->run(); !st.ok()) return st;
  common::kivery::touch_has_messages(id);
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
  WriteTransaction tx(*db);
  if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
  if (auto st = tidy(*db); !st.ok()) return Error{st.error()};

  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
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
  return texts;
}

Result<std::int64_t> count(std::string_view id, const fs::path& kivery_dir, const char* sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  auto stmt = db->prepare(sql);
  if (!stmt.ok()) return Error{stmt.error()};
  if (auto st = stmt->bind(1, unix_now_secs()); !st.ok()) return Error{st.error()};
  auto row = stmt->step();
  if (!row.ok()) return Error{row.error()};
  return *row ? stmt->column_int64(0) : 0;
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
  if (!is_plain_name(id)) {
    return Error{"invalid perch id '" + std::string(id) + "': not a plain directory name"};
  }
  const fs::path dir = kivery_dir / fs::path(std::string(id));
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return Error{st.error()};
  auto db = sqlite::Database::open(dir / "spool.db");
  if (!db.ok()) return db;
  auto version = db->user_version();
  if (!version.ok()) return Error{version.error()};
  if (*version < SPOOL_SCHEMA_VERSION) {
    if (auto st = upgrade_schema(*db); !st.ok()) return Error{st.error()};
  }
  return db;
}

Status spool_message(std::string_view id, std::string_view from, std::string_view body,
                     const fs::path& kivery_dir) {
  return insert(id, from, body, kivery_dir, kInsert);
}

Status spool_message_deferred(std::string_view id, std::string_view from, std::string_view body,
                              const fs::path& kivery_dir) {
  return insert(id, from, body, kivery_dir, kInsertDeferred);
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
  if (auto st = purge_expired(*db); !st.ok()) return Error{st.error()};
  return read_rows(*db, kPeek);
}

Claim::Claim(sqlite::Database db, std::vector<Row> rows)
    : db_(std::move(db)), rows_(std::move(rows)), marked_(rows_.size(), false) {}

Claim::Claim(Claim&& other) noexcept
    : db_(std::exchange(other.db_, std::nullopt)),
      rows_(std::move(other.rows_)),
      marked_(std::move(other.marked_)) {}

Claim::~Claim() {
  if (!db_) return;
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
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  // A lost mark only shows a row once more, so the marks of this connection
  // need not wait for the disk; the write still reaches the system before
  // the statement returns, so a killed process loses none.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  db->set_busy_timeout(CLAIM_LOCK_WAIT_MS);
  std::vector<Claim::Row> rows;
  {
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
    if (auto st = tidy(*db); !st.ok()) return Error{st.error()};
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
  db->set_busy_timeout(sqlite::BUSY_TIMEOUT_MS);
  return Claim(std::move(*db), std::move(rows));
}

Result<bool> mark_copy_delivered(std::string_view id, std::string_view from, std::string_view body,
                                 const fs::path& kivery_dir) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  WriteTransaction tx(*db);
  if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
  std::optional<std::int64_t> row_id;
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
  if (!row_id) return false;  // rolls back: nothing was changed
  auto mark = db->prepare(kMark);
  if (!mark.ok()) return Error{mark.error()};
  if (auto st = mark->bind(1, *row_id); !st.ok()) return Error{st.error()};
  if (auto st = mark->run(); !st.ok()) return Error{st.error()};
  if (auto st = tx.commit(); !st.ok()) return Error{st.error()};
  return true;
}

Result<std::size_t> show_pending(
    std::string_view id, const fs::path& kivery_dir,
    const std::function<Result<std::vector<std::int64_t>>(const std::vector<SpoolRow>&)>& show) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  WriteTransaction tx(*db);
  if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
  if (auto st = tidy(*db); !st.ok()) return Error{st.error()};
  auto rows = read_rows(*db, kPeekUnclaimed);
  if (!rows.ok()) return Error{rows.error()};
  std::size_t n = 0;
  if (!rows->empty()) {
    auto shown = show(*rows);
    if (!shown.ok()) return Error{shown.error()};
    auto mark = db->prepare(kMark);
    if (!mark.ok()) return Error{mark.error()};
    for (const SpoolRow& row : *rows) {
      if (std::find(shown->begin(), shown->end(), row.id) == shown->end()) continue;
      mark->reset();
      if (auto st = mark->bind(1, row.id); !st.ok()) return Error{st.error()};
      if (auto st = mark->run(); !st.ok()) return Error{st.error()};
      ++n;
    }
  }
  // Committed even when nothing was shown, so the tidy is kept.
  if (auto st = tx.commit(); !st.ok()) return Error{st.error()};
  return n;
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
  return tx.commit();
}

Result<std::int64_t> pending_count(std::string_view id, const fs::path& kivery_dir) {
  return count(id, kivery_dir, kCount);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& kivery_dir) {
  return count(id, kivery_dir, kCountNonDeferred);
}

}  // namespace common::spool
