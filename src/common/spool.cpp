/*
 * Stores messages for a perch in an SQLite file, "spool.db", inside the perch's directory, and
 * hands them out oldest first. Functions that take a perch id go through open_spool, which brings
 * the schema up to date, so nothing is held in memory between calls and the file is the one shared
 * state. Writers add a row and then touch the perch's message marker. Drains select and mark rows
 * inside one write transaction, while peek_all leaves rows pending until mark_delivered is given
 * their ids. Delivered rows stay in the table with a flag set; rows past their time to live are
 * deleted by purge_expired.
 */
#include "common/spool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/fatal.h"
#include "common/kivery.h"
#include "common/perch.h"

namespace common::spool {

namespace fs = std::filesystem;

namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a purged row, so an id taken from peek_all and
// passed later to mark_delivered cannot hit a newer message. It also makes id order the order of
// insertion, which the selects rely on.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    from_id TEXT NOT NULL,\n"
    "    body TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "    delivered INTEGER NOT NULL DEFAULT 0,\n"
    "    deferred INTEGER NOT NULL DEFAULT 0\n"
    ")";
// Brings a table created without this column up to date. SQLite accepts a NOT NULL column on an
// existing table only with a non-null default, and the default 0 makes the old rows count as
// pending.
constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Rows are never deleted, so drains, peeks and counts must find the few
// undelivered rows (and the purge the rare expiring ones) without scanning
// every delivered row.
constexpr const char* kPendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0";
// The purge statements repeat the condition ttl_seconds > 0 literally, which is what lets SQLite
// use this partial index for them.
constexpr const char* kExpiringIndex =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at) WHERE ttl_seconds > 0";

constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
// The comparison is strict: a row created at 100 with a time to live of 10 still stands at 110 and
// goes at 111. The count statements use the exact opposite test, so both agree on which rows are
// alive. A time to live of 0 or less never expires.
constexpr const char* kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kAnyExpired =
    "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1 LIMIT 1";
constexpr const char* kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kSelectAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kSelectOne =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr const char* kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// Counting deletes nothing, so expired rows that are still in the table have to be filtered out
// here.
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// The id becomes one path component under the kivery directory, so separators, the colon and the
// two dot names are refused: "../x" would otherwise lead outside it. The explicit length 4 keeps
// the NUL in the set; without it the view would end before that character.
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
  // IMMEDIATE takes the write lock before anything is read. With a plain BEGIN two drains could
  // both select the same rows before either one marked them. After a failed begin open_ stays
  // false, so the destructor issues no ROLLBACK.
  Status begin() {
    auto st = db_.exec("BEGIN IMMEDIATE");
    open_ = st.ok();
    return st;
  }
  // A failed COMMIT leaves open_ set, so the destructor still rolls back.
  Status commit() {
    auto st = db_.exec("COMMIT");
    if (st.ok()) open_ = false;
    return st;
  }

 private:
  sqlite::Database& db_;
  bool open_ = false;
};

Status insert(std::string_view id, std::string_view from, std::string_view body,
              const fs::path& kivery_dir, const char* sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  auto stmt = db->prepare(sql);
  if (!stmt.ok()) return Status::failure(stmt.error());
  // All four binds run before the loop starts; the loop then returns the first failure. The last
  // value is the time to live, 0, so rows written here never expire.
  for (auto st : {stmt->bind(1, from), stmt->bind(2, body), stmt->bind(3, unix_now_secs()),
                  stmt->bind(4, std::int64_t{0})}) {
    if (!st.ok()) return st;
  }
  if (auto st = stmt->run(); !st.ok()) return st;
  // Comes after the row is stored, so a failed insert never announces a message.
  common::kivery::touch_has_messages(id);
  return Status::success();
}

// Claims the undelivered rows `select_sql` picks, inside one write
// transaction: purge, select, mark, commit. Nothing is marked unless the
// whole claim commits, and no other drain can claim the same rows.
Result<std::vector<std::string>> claim(std::string_view id, const fs::path& kivery_dir,
                                       const char* select_sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  // Declared after db so that it is destroyed first: the rollback needs the connection still open.
  WriteTransaction tx(*db);
  if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
  if (auto st = purge_expired(*db); !st.ok()) return Error{st.error()};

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
  if (ids.empty()) return texts;  // the transaction rolls back: nothing to mark
  auto mark = db->prepare(kMark);
  if (!mark.ok()) return Error{mark.error()};
  for (std::int64_t row_id : ids) {
    // SQLite refuses to bind to a statement that has been stepped until it is reset, so the reset
    // must come before the bind on each round.
    mark->reset();
    if (auto st = mark->bind(1, row_id); !st.ok()) return Error{st.error()};
    if (auto st = mark->run(); !st.ok()) return Error{st.error()};
  }
  // The texts are returned only once the marks are committed. A caller that fails after this point
  // will not get these messages from another drain.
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

}  // namespace

// The sender goes on a first line of its own: from "ab" and body "hi" give the prefix, "ab", a
// newline and "hi". With an empty sender the body is returned unchanged.
std::string delivery_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text;
  text.reserve(protocol::REPLY_TO_PREFIX.size() + from_id.size() + 1 + body.size());
  text.append(protocol::REPLY_TO_PREFIX).append(from_id).append("\n").append(body);
  return text;
}

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the conversion because duration_cast truncates toward zero: half a second before
  // the epoch would pass as 0.
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Readers run the schema steps too, so counting or peeking at a perch that has no messages table
// yet gives an empty result instead of a missing table error. The order matters: the columns are
// added before the indexes, since the pending index refers to delivered.
Result<sqlite::Database> open_spool(std::string_view id, const fs::path& kivery_dir) {
  if (!is_plain_name(id)) {
    return Error{"invalid perch id '" + std::string(id) + "': not a plain directory name"};
  }
  const fs::path dir = kivery_dir / fs::path(std::string(id));
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return Error{st.error()};
  auto db = sqlite::Database::open(dir / "spool.db");
  if (!db.ok()) return db;
  if (auto st = db->exec(kCreateTable); !st.ok()) return Error{st.error()};
  (void)db->exec(kAddDelivered);  // fails on a current file: the column exists
  (void)db->exec(kAddDeferred);
  if (auto st = db->exec(kPendingIndex); !st.ok()) return Error{st.error()};
  if (auto st = db->exec(kExpiringIndex); !st.ok()) return Error{st.error()};
  return db;
}

Status spool_message(std::string_view id, std::string_view from, std::string_view body,
                     const fs::path& kivery_dir) {
  return insert(id, from, body, kivery_dir, kInsert);
}

// Deferred rows are passed over by drain_non_deferred and pending_count_non_deferred; drain_all,
// drain_one, peek_all and show_pending treat them like the rest.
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
  return claim(id, kivery_dir, kSelectAll);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view id,
                                                    const fs::path& kivery_dir) {
  return claim(id, kivery_dir, kSelectNonDeferred);
}

Result<std::optional<std::string>> drain_one(std::string_view id, const fs::path& kivery_dir) {
  auto texts = claim(id, kivery_dir, kSelectOne);
  if (!texts.ok()) return Error{texts.error()};
  // An empty optional means nothing was pending, which keeps it apart from a message with empty
  // text.
  if (texts->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(texts->front()));
}

// Marks nothing, so a second call returns the same rows unless they were delivered or expired in
// between. Sender and body stay separate here, not joined by delivery_text.
Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& kivery_dir) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  if (auto st = purge_expired(*db); !st.ok()) return Error{st.error()};
  auto stmt = db->prepare(kPeek);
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

// Marks just the rows that `show` reports as shown. The write lock is held while `show` runs, so
// it must not write to the same spool through another connection, and it should be brief because
// other writers wait or fail meanwhile. If `show` or the commit fails, the rows stay pending and
// can be shown again.
Result<std::size_t> show_pending(
    std::string_view id, const fs::path& kivery_dir,
    const std::function<Result<std::vector<std::int64_t>>(const std::vector<SpoolRow>&)>& show) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return Error{db.error()};
  WriteTransaction tx(*db);
  if (auto st = tx.begin(); !st.ok()) return Error{st.error()};
  if (auto st = purge_expired(*db); !st.ok()) return Error{st.error()};
  std::vector<SpoolRow> rows;
  {
    auto stmt = db->prepare(kPeek);
    if (!stmt.ok()) return Error{stmt.error()};
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return Error{row.error()};
      if (!*row) break;
      rows.push_back(SpoolRow{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                              stmt->column_int64(3)});
    }
  }
  if (rows.empty()) return std::size_t{0};  // rolls back: nothing to mark
  auto shown = show(rows);
  if (!shown.ok()) return Error{shown.error()};
  auto mark = db->prepare(kMark);
  if (!mark.ok()) return Error{mark.error()};
  std::size_t n = 0;
  for (const SpoolRow& row : rows) {
    // Walking the rows and not the returned ids ignores unknown ids and counts duplicates once:
    // with rows 4, 5 and 6 and an answer of 6, 4, 4, 9, rows 4 and 6 are marked and the result is
    // 2.
    if (std::find(shown->begin(), shown->end(), row.id) == shown->end()) continue;
    mark->reset();
    if (auto st = mark->bind(1, row.id); !st.ok()) return Error{st.error()};
    if (auto st = mark->run(); !st.ok()) return Error{st.error()};
    ++n;
  }
  if (n == 0) return std::size_t{0};
  if (auto st = tx.commit(); !st.ok()) return Error{st.error()};
  return n;
}

// All ids are marked or none. An id that is repeated, already delivered or no longer in the table
// changes nothing and is not an error, as the UPDATE simply matches no row or sets the same value.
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
