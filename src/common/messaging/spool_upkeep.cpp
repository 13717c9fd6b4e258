// The spool's file and its upkeep: opening (and creating or bringing up to
// date) the file, and the housekeeping every reader holding the write lock
// runs first (absorb, apply_shown, release_dead, end_hold, purge). Also the
// helpers every part of the spool uses.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "common/core/fatal.h"
#include "common/core/hook_road.h"
#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "common/messaging/spool_shared.h"
#include "common/messaging/spool_statements.h"
#include "common/platform/process.h"

namespace common::spool {

using std::chrono::milliseconds;

// --- small helpers -----------------------------------------------------------------

KIV_HOOK_ROAD bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

KIV_HOOK_ROAD fs::path perch_path(const fs::path& kivery_dir, std::string_view id) {
  return kivery_dir / fs::path(std::string(id));
}

Process this_process() {
  // Looked up once per process; a forked child is another claimant.
  static Process self;
  const std::uint32_t pid = process::current_pid();
  if (self.pid != pid) {
    const auto started = process::start_time_of(pid);
    self = Process{pid, started ? static_cast<std::int64_t>(*started) : 0};
  }
  return self;
}

bool alive(const Process& p) {
  if (p.pid <= 0 || p.pid > UINT32_MAX) return false;
  const auto pid = static_cast<std::uint32_t>(p.pid);
  if (!process::is_alive(pid)) return false;
  const auto started = process::start_time_of(pid);
  return !started || p.started == 0 || static_cast<std::int64_t>(*started) == p.started;
}

void remove_files(const std::vector<fs::path>& files) {
  std::error_code ec;
  for (const fs::path& file : files) fs::remove(file, ec);
}

// --- schema ------------------------------------------------------------------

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
    "    held_until INTEGER NOT NULL DEFAULT 0,\n"
    "    held_by INTEGER NOT NULL DEFAULT 0,\n"
    "    held_started INTEGER NOT NULL DEFAULT 0,\n"
    "    form INTEGER NOT NULL DEFAULT 1\n"
    ")";

// Columns added after the first files were written, each added to a file
// that lacks it.
struct LateColumn {
  const char* name;
  const char* add;
};
constexpr LateColumn kLateColumns[] = {
    {"delivered", "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"},
    // The process (id and start time) printing an undelivered row; 0 when
    // none is.
    {"claimed_by", "ALTER TABLE messages ADD COLUMN claimed_by INTEGER NOT NULL DEFAULT 0"},
    {"claim_started", "ALTER TABLE messages ADD COLUMN claim_started INTEGER NOT NULL DEFAULT 0"},
    // 1 once a hook has said that the row is too long for its block.
    {"announced", "ALTER TABLE messages ADD COLUMN announced INTEGER NOT NULL DEFAULT 0"},
    // The overflow file a row was taken from, so that a file whose removal
    // was cut short is never taken twice.
    {"overflow_name", "ALTER TABLE messages ADD COLUMN overflow_name TEXT"},
    // A held copy: until when (Unix seconds), and for which poll.
    {"held_until", "ALTER TABLE messages ADD COLUMN held_until INTEGER NOT NULL DEFAULT 0"},
    {"held_by", "ALTER TABLE messages ADD COLUMN held_by INTEGER NOT NULL DEFAULT 0"},
    {"held_started", "ALTER TABLE messages ADD COLUMN held_started INTEGER NOT NULL DEFAULT 0"},
    // The row's form; older builds write none, and their rows are form 1.
    {"form", "ALTER TABLE messages ADD COLUMN form INTEGER NOT NULL DEFAULT 1"},
};

// The perch the spool belongs to, written when the file is set up: a spool
// reached under another perch's name (its directory renamed, or swapped with
// another's) is refused instead of handing one perch's messages to another.
constexpr const char* kCreateOwner = "CREATE TABLE IF NOT EXISTS perch (id TEXT NOT NULL)";
constexpr const char* kOwner = "SELECT id FROM perch LIMIT 1";
constexpr const char* kSetOwner =
    "INSERT INTO perch (id) SELECT ?1 WHERE NOT EXISTS (SELECT 1 FROM perch)";

// The number of undelivered rows, kept by the database itself: a hook that
// shows one block of a backlog of 100,000 says how many wait behind it
// without reading them. Triggers keep it, so every writer of the file moves
// it, older builds included (they never drop or rebuild these objects). It
// is set from the table in the same transaction that creates the triggers.
constexpr const char* kCounter[] = {
    "CREATE TABLE IF NOT EXISTS undelivered_count (n INTEGER NOT NULL)",
    "INSERT INTO undelivered_count (n) SELECT COUNT(*) FROM messages WHERE delivered = 0 "
    "AND NOT EXISTS (SELECT 1 FROM undelivered_count)",
    "CREATE TRIGGER IF NOT EXISTS undelivered_count_insert AFTER INSERT ON messages "
    "WHEN NEW.delivered = 0 BEGIN UPDATE undelivered_count SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS undelivered_count_delete AFTER DELETE ON messages "
    "WHEN OLD.delivered = 0 BEGIN UPDATE undelivered_count SET n = n - 1; END",
    "CREATE TRIGGER IF NOT EXISTS undelivered_count_update AFTER UPDATE OF delivered ON messages "
    "WHEN (OLD.delivered = 0) != (NEW.delivered = 0) BEGIN UPDATE undelivered_count "
    "SET n = n + (NEW.delivered = 0) - (OLD.delivered = 0); END",
};

// Readers must find the few undelivered rows (and the purge the rare
// expiring ones) without scanning every delivered row; the statements that
// need the first name it, so the planner cannot pick a scan of the whole
// table for a LIMIT.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at) WHERE ttl_seconds > 0",
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_overflow ON messages(overflow_name) "
    "WHERE overflow_name IS NOT NULL",
    // The housekeeping of every claim looks for claims and holds; among a
    // backlog of thousands of pending rows they are a handful, found here
    // without reading the backlog.
    "CREATE INDEX IF NOT EXISTS messages_claimed ON messages(claimed_by, claim_started) "
    "WHERE delivered = 0 AND claimed_by != 0",
    "CREATE INDEX IF NOT EXISTS messages_held ON messages(id) WHERE delivered = 0 AND "
    "held_until > 0",
};

// Every trigger, view and index a spool may hold: the ones made above.
// Anything else in the file was put there by someone else.
std::vector<const char*> own_schema_objects() {
  std::vector<const char*> own(std::begin(kIndexes), std::end(kIndexes));
  own.insert(own.end(), std::begin(kCounter), std::end(kCounter));
  return own;
}

// --- schema upgrade ----------------------------------------------------------------

Result<std::vector<std::string>> column_names(sqlite::Database& db) {
  auto stmt = db.prepare("PRAGMA table_info(messages)");
  if (!stmt.ok()) return stmt.error_value();
  std::vector<std::string> names;
  auto listed = stmt->each_row([&] { names.push_back(stmt->column_text(1)); });
  if (!listed.ok()) return listed.error_value();
  return names;
}

// Brings a file without the current version up to date: journal mode, table,
// late columns, indexes, then the version, in one write transaction so that
// two processes opening a new file set it up once. Every step is checked;
// the version is recorded only when all of them succeeded.
Status upgrade_schema(sqlite::Database& db, std::string_view id, milliseconds wait) {
  if (auto st = db.use_write_ahead_log(wait); !st.ok()) return st;
  WriteTransaction tx(db);
  if (auto st = tx.begin(); !st.ok()) return st;
  auto version = db.user_version();
  if (!version.ok()) return version.error_value();
  if (*version >= SPOOL_SCHEMA_VERSION) return tx.commit();
  if (auto st = db.exec(kCreateTable); !st.ok()) return st;
  auto names = column_names(db);
  if (!names.ok()) return names.error_value();
  for (const LateColumn& column : kLateColumns) {
    if (std::find(names->begin(), names->end(), column.name) != names->end()) continue;
    if (auto st = db.exec(column.add); !st.ok()) {
      return st.error_value().with_context("cannot add the column " + std::string(column.name) +
                                           " to the spool");
    }
  }
  for (const char* index : kIndexes) {
    if (auto st = db.exec(index); !st.ok()) return st;
  }
  for (const char* counter : kCounter) {
    if (auto st = db.exec(counter); !st.ok()) return st;
  }
  if (auto st = db.exec(kCreateOwner); !st.ok()) return st;
  if (auto st = run_once(db, kSetOwner, id); !st.ok()) return st;
  const std::string set_version = "PRAGMA user_version = " + std::to_string(SPOOL_SCHEMA_VERSION);
  if (auto st = db.exec(set_version.c_str()); !st.ok()) return st;
  return tx.commit();
}

}  // namespace

Result<sqlite::Database> open_spool_waiting(std::string_view id, const fs::path& kivery_dir,
                                            milliseconds wait) {
  if (!is_plain_name(id)) {
    return Error{"invalid perch id '" + std::string(id) + "': not a plain directory name"};
  }
  const fs::path dir = perch_path(kivery_dir, id);
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return st.error_value();
  auto db = sqlite::Database::open(dir / SPOOL_FILE);
  if (!db.ok()) return db;
  {
    sqlite::BusyTimeout waiting(*db, wait);
    auto version = db->user_version();
    if (!version.ok()) return version.error_value();
    // Before any statement that could fire a trigger, the upgrade's
    // included.
    static const std::vector<const char*> own = own_schema_objects();
    if (auto st = sqlite::refuse_foreign_objects(*db, dir / SPOOL_FILE, own); !st.ok()) {
      return st.error_value();
    }
    if (*version < SPOOL_SCHEMA_VERSION) {
      if (auto st = upgrade_schema(*db, id, wait); !st.ok()) return st.error_value();
    }
    auto owner = db->prepare(kOwner);
    if (!owner.ok()) return owner.error_value();
    auto row = owner->step();
    if (!row.ok()) return row.error_value();
    if (*row && owner->column_text(0) != id) {
      return Error{"refusing " + (dir / SPOOL_FILE).string() + ": it is the spool of perch '" +
                       owner->column_text(0) + "', not of '" + std::string(id) + "'",
                   Error::Kind::WrongPerch};
    }
  }
  return db;
}

Result<sqlite::Database> open_spool(std::string_view id, const fs::path& kivery_dir) {
  return open_spool_waiting(id, kivery_dir, milliseconds(waits::BUSY_TIMEOUT_MS));
}

// --- housekeeping ------------------------------------------------------------------

namespace {

Result<std::optional<std::int64_t>> first_id(sqlite::Database& db, const char* sql,
                                             std::int64_t param) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return stmt.error_value();
  if (auto st = stmt->bind(1, param); !st.ok()) return st.error_value();
  auto row = stmt->step();
  if (!row.ok()) return row.error_value();
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int64(0));
}

// purge of delivered rows past the retention; nothing reads them. A row
// taken from an overflow file stays while that file is still there (its
// removal was cut short): its name keeps the file from being taken again.
Status purge_old_delivered(sqlite::Database& db, const fs::path& dir) {
  const std::int64_t cutoff = unix_now_secs() - DELIVERED_RETENTION_SECS;
  auto recent = first_id(db, kFirstRecent, cutoff);
  if (!recent.ok()) return recent.error_value();
  const std::int64_t bound = recent->value_or(INT64_MAX);
  auto any = first_id(db, kAnyOldDelivered, bound);
  if (!any.ok()) return any.error_value();
  if (!any->has_value()) return Status::success();
  if (auto st = run_once(db, kPurgeOldDelivered, bound); !st.ok()) return st;
  std::vector<std::int64_t> gone;
  {
    auto rows = db.prepare(kOldOverflowRows);
    if (!rows.ok()) return rows.error_value();
    if (auto st = rows->bind(1, bound); !st.ok()) return st;
    auto listed = rows->each_row([&] {
      std::error_code ec;
      const fs::path file = overflow_dir(dir) / fs::path(rows->column_text(1)).filename();
      if (!fs::exists(fs::symlink_status(file, ec))) gone.push_back(rows->column_int64(0));
    });
    if (!listed.ok()) return listed;
  }
  auto del = db.prepare(kDeleteRow);
  if (!del.ok()) return del.error_value();
  for (std::int64_t row_id : gone) {
    if (auto st = run_bound(*del, row_id); !st.ok()) return st;
  }
  return Status::success();
}

// The claimants of undelivered rows that have died.
Result<std::vector<Process>> dead_claimants(sqlite::Database& db) {
  std::vector<Process> dead;
  auto stmt = db.prepare(kClaimants);
  if (!stmt.ok()) return stmt.error_value();
  auto listed = stmt->each_row([&] {
    const Process p{stmt->column_int64(0), stmt->column_int64(1)};
    if (!alive(p)) dead.push_back(p);
  });
  if (!listed.ok()) return listed.error_value();
  return dead;
}

// end_hold for every hold whose time has passed or whose poll has ended,
// and, for a poll that is idle since `idle_since`, its own holds on copies
// stored before then.
Status end_holds(sqlite::Database& db, std::int64_t idle_since) {
  const Process self = this_process();
  const std::int64_t now = unix_now_secs();
  std::vector<std::int64_t> ended;
  {
    auto stmt = db.prepare(kHolds);
    if (!stmt.ok()) return stmt.error_value();
    auto listed = stmt->each_row([&] {
      const Process poll{stmt->column_int64(2), stmt->column_int64(3)};
      // A hold without a poll (an earlier build's, released by its poll
      // but for its time) lasts until its time.
      const std::int64_t until = stmt->column_int64(1);
      const bool poll_gone = poll.pid != 0 && !alive(poll);
      const bool settled_by_us = poll == self && until - waits::COPY_HOLD.count() < idle_since;
      if (until <= now || poll_gone || settled_by_us) ended.push_back(stmt->column_int64(0));
    });
    if (!listed.ok()) return listed;
  }
  {
    auto stmt = db.prepare(kClaimedHoldsPast);
    if (!stmt.ok()) return stmt.error_value();
    if (auto st = stmt->bind(1, now); !st.ok()) return st;
    if (auto st = stmt->each_row([&] { ended.push_back(stmt->column_int64(0)); }); !st.ok()) {
      return st;
    }
  }
  if (ended.empty()) return Status::success();
  auto end = db.prepare(kEndHold);
  if (!end.ok()) return end.error_value();
  for (std::int64_t row_id : ended) {
    if (auto st = run_bound(*end, row_id); !st.ok()) return st;
  }
  return Status::success();
}

}  // namespace

Status tidy(sqlite::Database& db, const fs::path& dir, std::vector<fs::path>& done,
            std::int64_t idle_since) {
  auto dead = dead_claimants(db);
  if (!dead.ok()) return dead.error_value();
  auto taken = absorb_overflow(db, dir);
  if (!taken.ok()) return taken.error_value();
  auto applied = apply_shown(db, dir);
  if (!applied.ok()) return applied.error_value();
  done = std::move(*taken);
  done.insert(done.end(), applied->files.begin(), applied->files.end());
  if (!dead->empty() && !applied->keep_dead_claims) {
    auto release = db.prepare(kReleaseDead);
    if (!release.ok()) return release.error_value();
    for (const Process& p : *dead) {
      if (auto st = run_bound(*release, p.pid, p.started); !st.ok()) return st;
    }
  }
  if (auto st = end_holds(db, idle_since); !st.ok()) return st;
  if (auto st = purge_expired(db); !st.ok()) return st;
  return purge_old_delivered(db, dir);
}

void tidy_now(sqlite::Database& db, const fs::path& dir) {
  std::vector<fs::path> done;
  {
    sqlite::BusyTimeout brief(db, waits::CLAIM_LOCK_WAIT);
    WriteTransaction tx(db);
    if (!tx.begin().ok()) return;
    if (!tidy(db, dir, done).ok() || !tx.commit().ok()) return;
  }
  remove_files(done);
}

Status purge_expired(sqlite::Database& db) {
  // Rows that expire are rare (the system writes none): look before taking
  // the write lock, so readers such as the hook never wait on a writer for
  // a delete that has nothing to do.
  auto any = first_id(db, kAnyExpired, unix_now_secs());
  if (!any.ok()) return any.error_value();
  if (!any->has_value()) return Status::success();
  return run_once(db, kPurgeExpired, unix_now_secs());
}

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace common::spool
