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
#include "common/hook_road.h"
#include "common/kivery.h"
#include "common/messaging/tried_after_pauses.h"
#include "common/perch.h"
#include "common/platform/atomic_write.h"
#include "common/platform/marker_file.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/regular_file.h"

namespace common::spool {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// --- schema ------------------------------------------------------------------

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

// --- the moves -----------------------------------------------------------------
//
// Every statement that changes a row's state, one per move named in
// spool.h. Each touches only rows of a form this build knows (`form <= 1`).

// insert, insert_held: -> pending, held.
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kInsertHeld =
    "INSERT INTO messages "
    "(from_id, body, created_at, ttl_seconds, deferred, held_until, held_by, held_started) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// absorb: an overflow file -> pending or held.
constexpr const char* kAbsorb =
    "INSERT OR IGNORE INTO messages "
    "(from_id, body, created_at, ttl_seconds, deferred, overflow_name, held_until, held_by, "
    "held_started) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8)";
// claim, claim_for_hook: pending (announced too, for claim) -> claimed.
constexpr const char* kClaim =
    "UPDATE messages SET claimed_by = ?2, claim_started = ?3 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = 0 AND held_until = 0 AND form <= 1";
// mark: claimed by this process -> delivered.
constexpr const char* kMark =
    "UPDATE messages SET delivered = 1, claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3 AND form <= 1";
// announce: claimed by this process -> announced.
constexpr const char* kAnnounce =
    "UPDATE messages SET announced = 1, claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3 AND form <= 1";
// release: claimed by this process -> as before (announced stays).
constexpr const char* kRelease =
    "UPDATE messages SET claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3 AND form <= 1";
// release_dead: claimed by a process that died -> as before. A copy held
// the way an earlier build held it (claimed for its poll) is freed too.
constexpr const char* kReleaseDead =
    "UPDATE messages SET claimed_by = 0, claim_started = 0, held_until = 0 "
    "WHERE delivered = 0 AND claimed_by = ?1 AND claim_started = ?2 AND form <= 1";
// settle_printed: the newest copy of a message -> delivered.
constexpr const char* kSettlePrinted =
    "UPDATE messages SET delivered = 1, held_until = 0, held_by = 0, held_started = 0, "
    "claimed_by = 0, claim_started = 0 WHERE id = ?1 AND delivered = 0";
// settle_unprinted, end_hold: held -> pending.
constexpr const char* kEndHold =
    "UPDATE messages SET held_until = 0, held_by = 0, held_started = 0, claimed_by = 0, "
    "claim_started = 0 WHERE id = ?1 AND delivered = 0";
// take: pending or announced -> delivered, by id. A row claimed or held
// since it was peeked at is someone else's to show and is left alone.
constexpr const char* kTake =
    "UPDATE messages SET delivered = 1 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = 0 AND held_until = 0 AND form <= 1";
// The take-back of an insert whose marker could not be made: -> gone,
// unless a reader has claimed or taken it since.
constexpr const char* kTakeBack =
    "DELETE FROM messages WHERE id = ?1 AND delivered = 0 AND claimed_by = 0 AND form <= 1";
// purge: expired rows, and delivered rows past their retention -> gone.
// Ids grow with the time of spooling, so the rows past their retention are
// those before the first row spooled since the cutoff.
constexpr const char* kPurgeExpired =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1 AND form <= 1";
constexpr const char* kPurgeOldDelivered =
    "DELETE FROM messages WHERE id < ?1 AND delivered = 1 AND overflow_name IS NULL AND form <= 1";
constexpr const char* kDeleteRow = "DELETE FROM messages WHERE id = ?1 AND form <= 1";

// --- the reads -------------------------------------------------------------------

// A row no live process claims and no poll holds, in the eyes of a reader
// that has just done the housekeeping: `end_hold` and `release_dead` have
// put every claim and hold that ended back.
#define KIV_SPOOL_FREE "delivered = 0 AND claimed_by = 0 AND held_until = 0 AND form <= 1"

constexpr const char* kSelectClaimable =
    "SELECT id, from_id, body, deferred FROM messages INDEXED BY messages_pending "
    "WHERE " KIV_SPOOL_FREE " ORDER BY id ASC LIMIT ?1";
constexpr const char* kSelectClaimed =
    "SELECT id, from_id, body, deferred FROM messages "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3 AND form <= 1";
constexpr const char* kSelectForHook =
    "SELECT id, from_id, body, created_at FROM messages INDEXED BY messages_pending "
    "WHERE " KIV_SPOOL_FREE " AND announced = 0 ORDER BY id ASC";
// Every undelivered row with what says whether it is claimed or held, for
// readers that decide without the write lock.
constexpr const char* kLookUndelivered =
    "SELECT id, from_id, body, created_at, claimed_by, claim_started, held_until, held_by, "
    "held_started, announced FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND form <= 1 ORDER BY id ASC";
// The same without sender and body, for a reader that only decides whether
// anything is to be taken: a backlog's bodies are not read on every hook.
constexpr const char* kLookStates =
    "SELECT id, '', '', created_at, claimed_by, claim_started, held_until, held_by, "
    "held_started, announced FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND form <= 1 ORDER BY id ASC";
constexpr const char* kClaimants =
    "SELECT DISTINCT claimed_by, claim_started FROM messages INDEXED BY messages_claimed "
    "WHERE delivered = 0 AND claimed_by != 0 AND form <= 1";
constexpr const char* kHolds =
    "SELECT id, held_until, held_by, held_started FROM messages INDEXED BY messages_held "
    "WHERE delivered = 0 AND held_until > 0 AND claimed_by = 0 AND form <= 1";
// An earlier build's hold: claimed for its poll, with a time.
constexpr const char* kClaimedHoldsPast =
    "SELECT id FROM messages INDEXED BY messages_held "
    "WHERE delivered = 0 AND held_until > 0 AND held_until <= ?1 AND claimed_by != 0 "
    "AND form <= 1";
constexpr const char* kAnyFreeForHook =
    "SELECT 1 FROM messages INDEXED BY messages_pending WHERE " KIV_SPOOL_FREE
    " AND announced = 0 LIMIT 1";
// The rows behind the last one a bounded reader took: all undelivered rows
// but those up to it (the block itself and the few claimed, held or
// announced rows before it), so a backlog is never read to give its size.
constexpr const char* kCountBehind =
    "SELECT (SELECT n FROM undelivered_count LIMIT 1) - (SELECT COUNT(*) FROM messages "
    "INDEXED BY messages_pending WHERE delivered = 0 AND id <= ?1)";
constexpr const char* kAnyUndelivered =
    "SELECT 1 FROM messages INDEXED BY messages_pending WHERE delivered = 0 LIMIT 1";
constexpr const char* kFindCopy =
    "SELECT id FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND (claimed_by = 0 OR held_until > 0) AND from_id = ?1 AND body = ?2 "
    "AND form <= 1 ORDER BY held_until > 0 DESC, id DESC LIMIT 1";
// An insert's own row, looked for after its commit failed.
constexpr const char* kOwnRow =
    "SELECT 1 FROM messages WHERE id = ?1 AND from_id = ?2 AND body = ?3";
// A row's mark, looked for after the mark's commit failed.
constexpr const char* kRowDelivered = "SELECT 1 FROM messages WHERE id = ?1 AND delivered = 1";
// A row written and taken out again in one transaction, after a write
// whose commit failed (see final_look).
constexpr const char* kOverwriteLostCommit =
    "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('', '', 0, 1)";
constexpr const char* kTakeOutOverwrite = "DELETE FROM messages WHERE id = last_insert_rowid()";
constexpr const char* kAnyExpired =
    "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1 "
    "AND form <= 1 LIMIT 1";
constexpr const char* kFirstRecent =
    "SELECT id FROM messages WHERE created_at >= ?1 ORDER BY id ASC LIMIT 1";
constexpr const char* kAnyOldDelivered =
    "SELECT 1 FROM messages WHERE id < ?1 AND delivered = 1 AND form <= 1 LIMIT 1";
constexpr const char* kOldOverflowRows =
    "SELECT id, overflow_name FROM messages "
    "WHERE id < ?1 AND delivered = 1 AND overflow_name IS NOT NULL AND form <= 1";
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "form <= 1 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// Whether kCount would be above zero, from the first such row.
constexpr const char* kAnyCounted =
    "SELECT 1 FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "form <= 1 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) LIMIT 1";
constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "deferred = 0 AND form <= 1 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

#undef KIV_SPOOL_FREE

// --- small helpers -----------------------------------------------------------------

KIV_HOOK_ROAD bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

KIV_HOOK_ROAD fs::path perch_path(const fs::path& kivery_dir, std::string_view id) {
  return kivery_dir / fs::path(std::string(id));
}

void touch_marker(const fs::path& dir) {
  (void)marker_file::empty_marker_in(dir, HAS_MESSAGES_FILE);
}

// Binds the values to ?1, ?2, ... in order, the statement reset first.
template <typename... V>
Status bind_all(sqlite::Statement& stmt, const V&... values) {
  stmt.reset();
  int index = 0;
  Status st = Status::success();
  ((st.ok() ? (void)(st = stmt.bind(++index, values)) : (void)0), ...);
  return st;
}

// Binds the values to ?1, ?2, ... in order and runs the statement.
template <typename... V>
Status run_bound(sqlite::Statement& stmt, const V&... values) {
  if (auto st = bind_all(stmt, values...); !st.ok()) return st;
  return stmt.run();
}

template <typename... V>
Status run_once(sqlite::Database& db, const char* sql, const V&... values) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return stmt.error_value();
  return run_bound(*stmt, values...);
}

// A process that claims or holds rows: its id and start time, so that a
// reused pid is not taken for it.
struct Process {
  std::int64_t pid = 0;
  std::int64_t started = 0;
  bool operator==(const Process&) const = default;
};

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

// A claim or hold stands while its process runs: same id, same start (a
// start that cannot be read is taken on the id's word).
bool alive(const Process& p) {
  if (p.pid <= 0 || p.pid > UINT32_MAX) return false;
  const auto pid = static_cast<std::uint32_t>(p.pid);
  if (!process::is_alive(pid)) return false;
  const auto started = process::start_time_of(pid);
  return !started || p.started == 0 || static_cast<std::int64_t>(*started) == p.started;
}

// A write transaction that rolls back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite::Database& db) : db_(db) {}
  ~WriteTransaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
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

void remove_files(const std::vector<fs::path>& files) {
  std::error_code ec;
  for (const fs::path& file : files) fs::remove(file, ec);
}

// Only a folder of ours that is not a link may be read: a link could hand
// us another perch's rows, or rows someone else wrote. A folder of ours
// found open to others (moved in from elsewhere, or left open with the
// home) is closed first, so nothing more arrives in it from them.
bool own_dir(const fs::path& dir) {
  auto info = private_fs::inspect(dir);
  return info.ok() && info->exists && private_fs::refusal_reason(*info, true).empty() &&
         private_fs::tighten_or_refuse(dir, *info).empty();
}

// The regular files of ours in `dir` whose names end in `suffix`, by name.
// `unlisted` is set when the folder is there but could not be read through.
std::vector<fs::path> own_files(const fs::path& dir, std::string_view suffix,
                                bool* unlisted = nullptr) {
  std::vector<fs::path> files;
  if (!own_dir(dir)) return files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.ends_with(suffix) && private_fs::is_own_regular_file(it->path())) {
      files.push_back(it->path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory && unlisted != nullptr) *unlisted = true;
  std::sort(files.begin(), files.end());
  return files;
}

std::string unique_name(std::string_view tail) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Zero-padded, so names sort in the order of writing.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(nanos));
  return std::string(stamp) + "-" + std::to_string(process::current_pid()) + "-" +
         std::to_string(atomic_write::next_unique()) + std::string(tail);
}

// --- overflow files ------------------------------------------------------------
//
// A message that cannot be inserted because another process holds the
// spool's write lock past INSERT_LOCK_WAIT is written as one file into
// "spool.overflow/" instead, by a rename, so a reader sees a whole file or
// none. Every reader that takes the write lock moves the files into the
// table first (`absorb`), each row remembering its file's name, and removes
// the files after the commit; a file whose removal was cut short is not
// taken twice.
//
// Name: "{nanoseconds, 20 digits}-{pid}-{n}.row", so names sort in the order
// of writing. A held copy adds its hold before the suffix:
// "...-{n}.held-{until}-{poll pid}-{poll start}.row"; builds that do not
// know holds read it as a plain row.
//
// Contents, form 1 (the only form this build writes):
//   "kiv-spool-row 1 {created_at} {deferred 0|1} {sender bytes}\n"
//   then the sender, then the body to the end of the file.
// Form 2, written by an earlier build for a held copy, which this build
// reads:
//   "kiv-spool-row 2 {created_at} {deferred} {held_until} {poll pid} {poll start}
//    {sender bytes}\n" (one line), then sender and body as in form 1.
// A file that starts like a row but in another form, or does not parse, is
// left where it is, untouched: it may be a form a newer build writes, and it
// keeps the marker up for that build's readers. Anything else in the folder
// is no row of any build: left alone too, and it keeps no marker up.

constexpr std::string_view kOverflowMagic = "kiv-spool-row ";
constexpr std::string_view kOverflowSuffix = ".row";
constexpr std::string_view kHeldInName = ".held-";

struct Hold {
  std::int64_t until = 0;
  Process poll;
};

struct OverflowRow {
  std::string name;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;
  bool deferred = false;
  Hold hold;
};

fs::path overflow_dir(const fs::path& dir) { return dir / OVERFLOW_DIR; }

std::string overflow_text(std::string_view from, std::string_view body, bool deferred) {
  std::string text(kOverflowMagic);
  text += "1 " + std::to_string(unix_now_secs()) + (deferred ? " 1 " : " 0 ");
  text += std::to_string(from.size());
  text += '\n';
  text.append(from).append(body);
  return text;
}

// The hold a file's name carries, if any.
Hold hold_in_name(std::string_view name) {
  const auto at = name.rfind(kHeldInName);
  if (at == std::string_view::npos) return {};
  const std::string rest(name.substr(at + kHeldInName.size()));
  Hold hold;
  char extra = 0;
  if (std::sscanf(rest.c_str(), "%" SCNd64 "-%" SCNd64 "-%" SCNd64 ".ro%c", &hold.until,
                  &hold.poll.pid, &hold.poll.started, &extra) != 4 ||
      extra != 'w' || hold.until <= 0) {
    return {};
  }
  return hold;
}

std::optional<OverflowRow> parse_overflow(std::string name, std::string_view text) {
  if (!text.starts_with(kOverflowMagic)) return std::nullopt;
  text.remove_prefix(kOverflowMagic.size());
  const bool held = text.starts_with("2 ");
  if (!held && !text.starts_with("1 ")) return std::nullopt;
  text.remove_prefix(2);
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  OverflowRow row;
  int deferred = 0;
  std::size_t from_len = 0;
  const std::string header(text.substr(0, eol));
  char extra = 0;
  const bool parsed =
      held ? std::sscanf(header.c_str(), "%" SCNd64 " %d %" SCNd64 " %" SCNd64 " %" SCNd64 " %zu%c",
                         &row.created_at, &deferred, &row.hold.until, &row.hold.poll.pid,
                         &row.hold.poll.started, &from_len, &extra) == 6
           : std::sscanf(header.c_str(), "%" SCNd64 " %d %zu%c", &row.created_at, &deferred,
                         &from_len, &extra) == 3;
  if (!parsed || (deferred != 0 && deferred != 1)) return std::nullopt;
  text.remove_prefix(eol + 1);
  if (from_len > text.size()) return std::nullopt;
  row.from = std::string(text.substr(0, from_len));
  row.body = std::string(text.substr(from_len));
  row.deferred = deferred == 1;
  if (!held) row.hold = hold_in_name(name);
  // A send holds its copy for COPY_HOLD at most: a hold that reaches
  // further was not written by one, and would keep the row from every
  // reader for as long as it says.
  row.hold.until = std::min(row.hold.until, unix_now_secs() + waits::COPY_HOLD.count());
  row.name = std::move(name);
  return row;
}

// A file of ours (or its folder) that is there but could not be read, and
// when it was last written.
struct UnreadFile {
  fs::path file;
  fs::file_time_type written;
};

// The files of ours in folder `folder` named with `suffix` that `parse`
// reads, oldest first; `unknown` counts those that start with `magic` but
// that this build cannot read; `unread`, when given, names the first file
// (or the folder) that is there but could not be read (an I/O error), for a
// caller that must not act as if it were not there.
template <typename T>
std::vector<T> readable_files(
    const fs::path& folder, std::string_view suffix, std::string_view magic,
    const std::function<std::optional<T>(const fs::path&, std::string_view)>& parse,
    std::size_t* unknown, std::optional<UnreadFile>* unread = nullptr) {
  std::vector<T> items;
  bool unlisted = false;
  for (const fs::path& file : own_files(folder, suffix, &unlisted)) {
    // Only a file no one else can have written: a home once open to
    // others may hold a file of ours whose text they wrote (a shown record
    // would mark a dead claimant's rows delivered unseen), or one they can
    // still write through another name.
    auto read = regular_file::read_no_follow(file);
    if (!read.ok()) {
      // Gone since the listing (another reader applied it), or unreadable.
      std::error_code ec;
      const auto written = fs::last_write_time(file, ec);
      if (!ec && unread != nullptr && !*unread) *unread = UnreadFile{file, written};
      continue;
    }
    if (!read->owned_by_caller || !read->closed_to_writers()) continue;
    if (auto item = parse(file, read->bytes)) {
      items.push_back(std::move(*item));
    } else if (unknown != nullptr && read->bytes.starts_with(magic)) {
      ++*unknown;
    }
  }
  if (unlisted && unread != nullptr && !*unread) {
    std::error_code ec;
    const auto written = fs::last_write_time(folder, ec);
    if (!ec) *unread = UnreadFile{folder, written};
  }
  return items;
}

// The overflow files of perch directory `dir` that this build can read,
// oldest first, parsed; `unknown` counts those that start like a row but
// that this build cannot read.
std::vector<OverflowRow> readable_overflow(const fs::path& dir, std::size_t* unknown = nullptr) {
  return readable_files<OverflowRow>(
      overflow_dir(dir), kOverflowSuffix, kOverflowMagic,
      [](const fs::path& file, std::string_view text) {
        return parse_overflow(file.filename().native(), text);
      },
      unknown);
}

// Whether an overflow file waits for this build or another.
bool any_overflow(const fs::path& dir) {
  std::size_t unknown = 0;
  return !readable_overflow(dir, &unknown).empty() || unknown > 0;
}

// Where a new overflow file of perch directory `dir` goes.
fs::path new_overflow_file(const fs::path& dir, const Hold& hold) {
  std::string tail;
  if (hold.until > 0) {
    tail = std::string(kHeldInName) + std::to_string(hold.until) + "-" +
           std::to_string(hold.poll.pid) + "-" + std::to_string(hold.poll.started);
  }
  tail += kOverflowSuffix;
  return overflow_dir(dir) / unique_name(tail);
}

Status write_overflow(const fs::path& file, std::string_view from, std::string_view body,
                      bool deferred) {
  if (auto st = common::kivery::ensure_perch_dir(file.parent_path()); !st.ok()) return st;
  // The sender reports the message stored once this returns: it must
  // outlast a crash of the machine, as a committed row does.
  return common::kivery::durable_write_string(file, overflow_text(from, body, deferred));
}

// absorb, inside a write transaction: moves every readable overflow file's
// row into the table and answers the files, to be removed once the
// transaction has committed. A file already taken (its removal was cut
// short) is answered again, so it goes now.
Result<std::vector<fs::path>> absorb_overflow(sqlite::Database& db, const fs::path& dir) {
  std::vector<fs::path> taken;
  const std::vector<OverflowRow> rows = readable_overflow(dir);
  if (rows.empty()) return taken;
  auto stmt = db.prepare(kAbsorb);
  if (!stmt.ok()) return stmt.error_value();
  for (const OverflowRow& row : rows) {
    if (auto st = run_bound(*stmt, row.from, row.body, row.created_at, std::int64_t{row.deferred},
                            row.name, row.hold.until, row.hold.poll.pid, row.hold.poll.started);
        !st.ok()) {
      return st.error_value();
    }
    taken.push_back(overflow_dir(dir) / row.name);
  }
  return taken;
}

// --- shown records ---------------------------------------------------------------
//
// A hook that showed rows but could not mark them within HOOK_MARK_WAIT
// leaves one file in "spool.shown/", named "...-{pid}-{n}.shown":
//   "kiv-spool-shown 1 {hook pid} {hook start}\n"
//   then one line per row: "d {id}\n" (shown: delivered) or "a {id}\n"
//   (announced).
// The next reader holding the write lock applies it (apply_shown: only to
// rows still claimed by that hook) before it releases the claims of the
// dead, and removes it after the commit. A file in another form is left
// untouched and keeps the marker up.

constexpr std::string_view kShownMagic = "kiv-spool-shown 1 ";
constexpr std::string_view kShownSuffix = ".shown";

struct ShownRecord {
  fs::path file;
  Process hook;
  std::vector<std::int64_t> delivered;
  std::vector<std::int64_t> announced;
};

fs::path shown_dir(const fs::path& dir) { return dir / SHOWN_DIR; }

std::optional<ShownRecord> parse_shown(fs::path file, std::string_view text) {
  if (!text.starts_with(kShownMagic)) return std::nullopt;
  ShownRecord record;
  record.file = std::move(file);
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < text.size()) {
    const auto eol = text.find('\n', line_start);
    if (eol == std::string_view::npos) return std::nullopt;  // cut short: not ours to trust
    const std::string line(text.substr(line_start, eol - line_start));
    line_start = eol + 1;
    char extra = 0;
    if (first) {
      first = false;
      if (std::sscanf(line.c_str() + kShownMagic.size(), "%" SCNd64 " %" SCNd64 "%c",
                      &record.hook.pid, &record.hook.started, &extra) != 2) {
        return std::nullopt;
      }
      continue;
    }
    char kind = 0;
    std::int64_t id = 0;
    if (std::sscanf(line.c_str(), "%c %" SCNd64 "%c", &kind, &id, &extra) != 2) {
      return std::nullopt;
    }
    if (kind == 'd') {
      record.delivered.push_back(id);
    } else if (kind == 'a') {
      record.announced.push_back(id);
    } else {
      return std::nullopt;
    }
  }
  if (first) return std::nullopt;
  return record;
}

std::vector<ShownRecord> readable_shown(const fs::path& dir, std::size_t* unknown = nullptr,
                                        std::optional<UnreadFile>* unread = nullptr) {
  return readable_files<ShownRecord>(shown_dir(dir), kShownSuffix, "kiv-spool-shown ", parse_shown,
                                     unknown, unread);
}

bool any_shown(const fs::path& dir) {
  std::size_t unknown = 0;
  std::optional<UnreadFile> unread;
  return !readable_shown(dir, &unknown, &unread).empty() || unknown > 0 || unread;
}

Status write_shown(const fs::path& dir, const Process& hook, const Shown& shown) {
  const fs::path sdir = shown_dir(dir);
  if (auto st = common::kivery::ensure_perch_dir(sdir); !st.ok()) return st;
  std::string text(kShownMagic);
  text += std::to_string(hook.pid) + " " + std::to_string(hook.started) + "\n";
  for (std::int64_t id : shown.shown) text += "d " + std::to_string(id) + "\n";
  for (std::int64_t id : shown.announced) text += "a " + std::to_string(id) + "\n";
  return common::kivery::atomic_write_string(sdir / unique_name(kShownSuffix), text);
}

// write_shown, tried again when the disk refuses it: one refused write (a
// full disk that a moment frees, an I/O error that passes) would otherwise
// show the rows once more without a word, as the hook's output is out and
// its status cannot tell the client. A record that landed although its
// write reported a failure (the folder's sync) and is written again is
// applied once all the same: apply_shown moves only rows still claimed.
Status write_shown_again(const fs::path& dir, const Process& hook, const Shown& shown) {
  const Status st = waits::tried_after_pauses(waits::SHOWN_RECORD_RETRIES,
                                              [&] { return write_shown(dir, hook, shown); });
  if (st.ok()) return st;
  return Error{"cannot leave a shown record in " + shown_dir(dir).string() + ": " + st.error(),
               st.error_value().kind};
}

// What apply_shown did: the records applied, to be removed once the
// transaction has committed, and whether the claims of the dead must stay
// as they are this time.
struct AppliedShown {
  std::vector<fs::path> files;
  bool keep_dead_claims = false;
};

// apply_shown, inside a write transaction. A record that is there but
// could not be read (an I/O error) may be the one that says a dead hook's
// rows were shown: releasing those claims now would show them once more, so
// they are kept claimed until a reader reads it, or, for a record that
// stays unreadable, until waits::UNREAD_SHOWN_WAIT after it was written
// (then they are shown once more rather than never).
Result<AppliedShown> apply_shown(sqlite::Database& db, const fs::path& dir) {
  AppliedShown result;
  std::vector<fs::path>& applied = result.files;
  std::optional<UnreadFile> unread;
  std::vector<ShownRecord> records = readable_shown(dir, nullptr, &unread);
  if (unread) {
    result.keep_dead_claims =
        fs::file_time_type::clock::now() - unread->written < waits::UNREAD_SHOWN_WAIT;
  }
  if (records.empty()) return result;
  auto mark = db.prepare(kMark);
  if (!mark.ok()) return mark.error_value();
  auto announce = db.prepare(kAnnounce);
  if (!announce.ok()) return announce.error_value();
  for (const ShownRecord& record : records) {
    for (std::int64_t id : record.delivered) {
      if (auto st = run_bound(*mark, id, record.hook.pid, record.hook.started); !st.ok()) {
        return st.error_value();
      }
    }
    for (std::int64_t id : record.announced) {
      if (auto st = run_bound(*announce, id, record.hook.pid, record.hook.started); !st.ok()) {
        return st.error_value();
      }
    }
    applied.push_back(record.file);
  }
  return result;
}

// --- the marker ------------------------------------------------------------------

// The marker says whether anything waits. It is removed first and the spool
// looked at afterwards, so a row committed at any moment is either seen here
// (and the marker put back) or has its writer's touch land after the
// removal. Call it outside any transaction, so the look is a fresh read.
void settle_marker(sqlite::Database& db, const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / HAS_MESSAGES_FILE, ec);
  bool waiting = any_overflow(dir) || any_shown(dir);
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

// --- schema upgrade ----------------------------------------------------------------

Result<std::vector<std::string>> column_names(sqlite::Database& db) {
  auto stmt = db.prepare("PRAGMA table_info(messages)");
  if (!stmt.ok()) return stmt.error_value();
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return row.error_value();
    if (!*row) break;
    names.push_back(stmt->column_text(1));
  }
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

// open_spool, waiting at most `wait` for another process's lock; the
// connection it answers waits the usual busy timeout.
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

// --- housekeeping ------------------------------------------------------------------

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
    for (;;) {
      auto row = rows->step();
      if (!row.ok()) return row.error_value();
      if (!*row) break;
      std::error_code ec;
      const fs::path file = overflow_dir(dir) / fs::path(rows->column_text(1)).filename();
      if (!fs::exists(fs::symlink_status(file, ec))) gone.push_back(rows->column_int64(0));
    }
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
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return row.error_value();
    if (!*row) break;
    const Process p{stmt->column_int64(0), stmt->column_int64(1)};
    if (!alive(p)) dead.push_back(p);
  }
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
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return row.error_value();
      if (!*row) break;
      const Process poll{stmt->column_int64(2), stmt->column_int64(3)};
      // A hold without a poll (an earlier build's, released by its poll
      // but for its time) lasts until its time.
      const std::int64_t until = stmt->column_int64(1);
      const bool poll_gone = poll.pid != 0 && !alive(poll);
      const bool settled_by_us = poll == self && until - waits::COPY_HOLD.count() < idle_since;
      if (until <= now || poll_gone || settled_by_us) ended.push_back(stmt->column_int64(0));
    }
  }
  {
    auto stmt = db.prepare(kClaimedHoldsPast);
    if (!stmt.ok()) return stmt.error_value();
    if (auto st = stmt->bind(1, now); !st.ok()) return st;
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return row.error_value();
      if (!*row) break;
      ended.push_back(stmt->column_int64(0));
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

// What a reader holding the write lock does first; `done` gets the files
// (overflow rows taken, shown records applied) to remove once it committed.
// The dead are found before the shown records are read: a hook writes its
// record before it ends, so a hook found dead has its record in place.
Status tidy(sqlite::Database& db, const fs::path& dir, std::vector<fs::path>& done,
            std::int64_t idle_since = 0) {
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

// The housekeeping alone, in a transaction of its own, for readers that
// otherwise take no write lock. Best effort: a busy spool leaves it for the
// next reader.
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

// --- inserting -----------------------------------------------------------------

// The marker of perch directory `dir` made (or kept), or why it cannot be:
// an error naming the file and the cause.
Status make_marker(const fs::path& dir) {
  auto st = marker_file::empty_marker_in(dir, HAS_MESSAGES_FILE);
  if (st.ok()) return st;
  return st.error_value().with_context("cannot create " + (dir / HAS_MESSAGES_FILE).string());
}

bool marker_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / HAS_MESSAGES_FILE, ec));
}

// A write whose failure left it unknown whether row `row_id` went in, and a
// look that could not tell either.
Error unsure(const Error& write, const std::string& what, const Error& look, std::int64_t row_id) {
  return Error{write.message + "; " + what + " (" + look.message + ")", Error::Kind::Unsure,
               row_id};
}

// The failed write of row `row_id`'s state that just failed on `db`: of
// kind Unsure, naming the row, when its commit may stand
// (Database::failed_commit_may_stand).
Error unsure_when_it_may_stand(const Error& failed, sqlite::Database& db, std::int64_t row_id) {
  if (!db.failed_commit_may_stand()) return failed;
  return Error{failed.message, Error::Kind::Unsure, row_id};
}

// Whether `look` (a query bound to `values`) finds a row, answered for good
// after a write whose commit failed other than by a busy lock. The frames
// of a commit whose sync failed stand in the log past its recorded end,
// unseen by the failed connection and by any connection that opens the
// spool while another holds it open; the first connection to open it alone
// rebuilds the log's index from them and the commit appears. So a plain
// look can say "not there" of a change that comes back later. The look
// therefore runs under the write lock, which rebuilding the index takes
// too, and a change it does not find is made unable to come back: a row
// written and taken out again in one transaction puts frames of its own
// where the failed commit's began, and those change nothing whether their
// own sync succeeds or not. An error when the look or that write failed:
// the change may then still come back.
template <typename... V>
Result<bool> final_look(std::string_view id, const fs::path& kivery_dir, const char* look,
                        const V&... values) {
  auto db = open_spool_waiting(id, kivery_dir, waits::INSERT_LOCK_WAIT);
  if (!db.ok()) return db.error_value();
  sqlite::BusyTimeout waiting(*db, waits::INSERT_LOCK_WAIT);
  WriteTransaction txn(*db);
  if (auto st = txn.begin(); !st.ok()) return st.error_value();
  {
    auto stmt = db->prepare(look);
    if (!stmt.ok()) return stmt.error_value();
    if (auto st = bind_all(*stmt, values...); !st.ok()) return st.error_value();
    auto row = stmt->step();
    if (!row.ok()) return row.error_value();
    if (*row) return true;
  }
  for (const char* sql : {kOverwriteLostCommit, kTakeOutOverwrite}) {
    if (auto st = db->exec(sql); !st.ok()) return st.error_value();
  }
  if (auto st = txn.commit(); !st.ok()) return st.error_value();
  return false;
}

// After an insert failed other than by a busy lock (a journal sync, a write
// of the log): whether row `row_id` went in all the same, by its id and its
// text, answered for good (final_look). Told "not in" of a row that comes
// back later, the sender would send it twice.
Result<bool> own_row_is_in(std::string_view id, const fs::path& kivery_dir, std::int64_t row_id,
                           std::string_view from, std::string_view body) {
  if (row_id <= 0) return false;  // the insert never reached the table
  return final_look(id, kivery_dir, kOwnRow, row_id, from, body);
}

Status insert(std::string_view id, std::string_view from, std::string_view body,
              const fs::path& kivery_dir, bool deferred, const Hold& hold = {}) {
  const fs::path dir = perch_path(kivery_dir, id);
  // The marker is made before the row goes in and touched again after it:
  // a reader that settles the marker between the two either sees the row or
  // is followed by the second touch. Hooks look at nothing but the marker,
  // so a row stored without one would be seen by no hook: a marker that
  // cannot be made refuses the message (a marker without a row only costs
  // one reader a look).
  const auto try_table = [&]() -> Status {
    auto db = open_spool_waiting(id, kivery_dir, waits::INSERT_LOCK_WAIT);
    if (!db.ok()) return db.error_value();
    if (auto st = make_marker(dir); !st.ok()) return st;
    const std::int64_t now = unix_now_secs();
    const std::int64_t ttl = 0;
    const std::int64_t deferred_flag = deferred ? 1 : 0;
    Status st;
    {
      sqlite::BusyTimeout waiting(*db, waits::INSERT_LOCK_WAIT);
      st = hold.until > 0 ? run_once(*db, kInsertHeld, from, body, now, ttl, deferred_flag,
                                     hold.until, hold.poll.pid, hold.poll.started)
                          : run_once(*db, kInsert, from, body, now, ttl, deferred_flag);
    }
    const std::int64_t row_id = db->last_insert_rowid();
    if (!st.ok()) {
      if (st.error_value().is_busy()) return st;
      // A commit whose sync failed may have put the row in all the same:
      // the sender is told what readers will find.
      { const sqlite::Database failed = std::move(*db); }
      auto in = own_row_is_in(id, kivery_dir, row_id, from, body);
      if (!in.ok()) {
        return unsure(st.error_value(), "could not look whether the message went in",
                      in.error_value(), row_id);
      }
      if (!*in) return st;
      db = open_spool_waiting(id, kivery_dir, waits::INSERT_LOCK_WAIT);
    }
    if (auto touched = make_marker(dir); !touched.ok() && !marker_exists(dir)) {
      // A reader settled the marker away and it cannot be made again: take
      // the row back, unless a reader has it already.
      Status taken_back = db.ok() ? run_once(*db, kTakeBack, row_id) : Status(db.error_value());
      if (!taken_back.ok()) {
        return unsure(touched.error_value(), "could not take the message back",
                      taken_back.error_value(), row_id);
      }
      if (db->changes() > 0) return touched;
    }
    // Nothing waits on this: the row and the marker are in place.
    if (db.ok()) db->checkpoint();
    return Status::success();
  };
  auto tried = try_table();
  if (tried.ok() || !tried.error_value().is_busy()) return tried;
  // Held by another process past our wait (one stopped while it held it,
  // say): the message waits beside the table instead of being refused.
  if (auto st = make_marker(dir); !st.ok()) return st;
  const fs::path file = new_overflow_file(dir, hold);
  std::error_code ec;
  if (auto st = write_overflow(file, from, body, deferred); !st.ok()) {
    // Only the folder's sync may have failed, the file standing under its
    // name: readers take it, so it is stored.
    if (!fs::exists(fs::symlink_status(file, ec))) {
      // The file's failure is what the sender acts on (its kind decides the
      // advice); the busy spool only explains why a file was written.
      return Error{st.error() + ": " + tried.error(), st.error_value().kind};
    }
  }
  if (auto touched = make_marker(dir); !touched.ok() && !marker_exists(dir)) {
    // As for a row: taken back unless a reader took it in already.
    if (fs::remove(file, ec)) return touched;
  }
  return Status::success();
}

Result<std::int64_t> count(std::string_view id, const fs::path& kivery_dir, const char* sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return db.error_value();
  const fs::path dir = perch_path(kivery_dir, id);
  if (!readable_overflow(dir).empty()) tidy_now(*db, dir);
  auto stmt = db->prepare(sql);
  if (!stmt.ok()) return stmt.error_value();
  if (auto st = stmt->bind(1, unix_now_secs()); !st.ok()) return st.error_value();
  auto row = stmt->step();
  if (!row.ok()) return row.error_value();
  // Files the tidy could not take yet wait all the same.
  const auto waiting = static_cast<std::int64_t>(readable_overflow(dir).size());
  return (*row ? stmt->column_int64(0) : 0) + waiting;
}

// One undelivered row with its claim and hold, as the readers that take no
// write lock see it.
struct LookedAt {
  SpoolRow row;
  Process claimant;
  std::int64_t held_until = 0;
  Process holder;
  bool announced = false;

  // Whether no live process claims it and no running poll holds it.
  bool free(std::int64_t now) const {
    if (claimant.pid != 0 && alive(claimant)) return false;
    if (held_until <= 0 || held_until <= now) return true;
    return holder.pid != 0 && !alive(holder);
  }
};

// `sql`: kLookUndelivered, or kLookStates (sender and body left empty).
Result<std::vector<LookedAt>> look_undelivered(sqlite::Database& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return stmt.error_value();
  std::vector<LookedAt> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return row.error_value();
    if (!*row) break;
    rows.push_back(LookedAt{
        SpoolRow{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                 stmt->column_int64(3)},
        Process{stmt->column_int64(4), stmt->column_int64(5)}, stmt->column_int64(6),
        Process{stmt->column_int64(7), stmt->column_int64(8)}, stmt->column_int64(9) != 0});
  }
  return rows;
}

// The id of the sender's copy of a frame (its sender and text) still
// waiting in the table; none when there is no such row.
Result<std::optional<std::int64_t>> find_copy(sqlite::Database& db, std::string_view from,
                                              std::string_view body) {
  auto find = db.prepare(kFindCopy);
  if (!find.ok()) return find.error_value();
  for (auto st : {find->bind(1, from), find->bind(2, body)}) {
    if (!st.ok()) return st.error_value();
  }
  auto row = find->step();
  if (!row.ok()) return row.error_value();
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{find->column_int64(0)};
}

// Finds the newest undelivered copy of (`from`, `body`), overflow files
// included, and runs `sql` (a settle move) on its id, in one write
// transaction. A commit that failed but may stand is Unsure, naming the row.
Result<bool> settle_copy(std::string_view id, std::string_view from, std::string_view body,
                         const fs::path& kivery_dir, const char* sql) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return db.error_value();
  const fs::path dir = perch_path(kivery_dir, id);
  std::vector<fs::path> absorbed;
  std::optional<std::int64_t> row_id;
  {
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return st.error_value();
    // The copy may wait as an overflow file, when the spool was busy.
    auto taken = absorb_overflow(*db, dir);
    if (!taken.ok()) return taken.error_value();
    {
      auto found = find_copy(*db, from, body);
      if (!found.ok()) return found.error_value();
      row_id = *found;
    }
    if (row_id) {
      if (auto st = run_once(*db, sql, *row_id); !st.ok()) return st.error_value();
    }
    if (!row_id && taken->empty()) return false;  // rolls back: nothing changed
    if (auto st = tx.commit(); !st.ok()) {
      return row_id ? unsure_when_it_may_stand(st.error_value(), *db, *row_id) : st.error_value();
    }
    absorbed = std::move(*taken);
  }
  remove_files(absorbed);
  if (!row_id) return false;
  settle_marker(*db, dir);
  return true;
}

// Whether a hook has anything to take: a free row it has not announced, a
// claim or hold that ended, an overflow file or a shown record. Read only,
// so a hook that finds nothing takes no write lock.
Result<bool> hook_has_work(sqlite::Database& db, const fs::path& dir) {
  if (!readable_overflow(dir).empty() || !readable_shown(dir).empty()) return true;
  // The usual answer comes from the first free row; only a spool of claimed,
  // held or announced rows is looked at whole.
  {
    auto first = db.prepare(kAnyFreeForHook);
    if (!first.ok()) return first.error_value();
    auto row = first->step();
    if (!row.ok()) return row.error_value();
    if (*row) return true;
  }
  auto rows = look_undelivered(db, kLookStates);
  if (!rows.ok()) return rows.error_value();
  const std::int64_t now = unix_now_secs();
  for (const LookedAt& row : *rows) {
    // An earlier build's hold (claimed for its poll, with a time) is ended
    // by the housekeeping once its time has passed, even while that poll
    // runs (kClaimedHoldsPast): a poll of a build that knows no holds never
    // settles it, so a hook that waited for that poll's end would keep the
    // copy from the session for the poll's whole life.
    if (row.claimant.pid != 0 && row.held_until > 0 && row.held_until <= now) return true;
    if (!row.free(now)) continue;
    // Free now, but put back only by the housekeeping.
    if (row.claimant.pid != 0 || row.held_until > 0) return true;
    if (!row.announced) return true;
  }
  return false;
}

// Runs `stmt` (a move by row id and claimant) for each id of `ids`.
Status move_each(sqlite::Statement& stmt, const std::vector<std::int64_t>& ids, const Process& self,
                 std::size_t* count = nullptr) {
  for (std::int64_t row_id : ids) {
    if (auto st = run_bound(stmt, row_id, self.pid, self.started); !st.ok()) return st;
    if (count != nullptr) ++*count;
  }
  return Status::success();
}

Status move_each(sqlite::Database& db, const char* sql, const std::vector<std::int64_t>& ids,
                 const Process& self, std::size_t* count = nullptr) {
  if (ids.empty()) return Status::success();
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return stmt.error_value();
  return move_each(*stmt, ids, self, count);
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
  return open_spool_waiting(id, kivery_dir, milliseconds(waits::BUSY_TIMEOUT_MS));
}

Status spool_message(std::string_view id, std::string_view from, std::string_view body,
                     const fs::path& kivery_dir) {
  return insert(id, from, body, kivery_dir, false);
}

Status spool_message_again(std::string_view id, std::string_view from, std::string_view body,
                           const fs::path& kivery_dir, std::int64_t unsure_row) {
  const auto again = [&](const Error& why) {
    return Error{"could not look whether an earlier try stored the message: " + why.message,
                 Error::Kind::Unsure, unsure_row};
  };
  auto in = own_row_is_in(id, kivery_dir, unsure_row, from, body);
  if (!in.ok()) return again(in.error_value());
  if (!*in) return insert(id, from, body, kivery_dir, false);
  // The earlier try's row is in; its marker may have been settled away
  // before the row could be seen.
  if (auto st = make_marker(perch_path(kivery_dir, id)); !st.ok()) return again(st.error_value());
  return Status::success();
}

Status spool_message_deferred(std::string_view id, std::string_view from, std::string_view body,
                              const fs::path& kivery_dir) {
  return insert(id, from, body, kivery_dir, true);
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

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& kivery_dir) {
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return db.error_value();
  const fs::path dir = perch_path(kivery_dir, id);
  if (!readable_overflow(dir).empty() || !readable_shown(dir).empty()) tidy_now(*db, dir);
  if (auto st = purge_expired(*db); !st.ok()) return st.error_value();
  auto looked = look_undelivered(*db, kLookUndelivered);
  if (!looked.ok()) return looked.error_value();
  const std::int64_t now = unix_now_secs();
  std::vector<SpoolRow> rows;
  for (LookedAt& row : *looked) {
    if (row.free(now)) rows.push_back(std::move(row.row));
  }
  return rows;
}

Result<std::vector<std::int64_t>> mark_delivered(std::string_view id,
                                                 const std::vector<std::int64_t>& ids,
                                                 const fs::path& kivery_dir) {
  std::vector<std::int64_t> taken;
  if (ids.empty()) return taken;
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return db.error_value();
  const fs::path dir = perch_path(kivery_dir, id);
  std::vector<fs::path> done;
  {
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return st.error_value();
    // The claims of the dead and the holds that ended, which `peek_all`
    // already counted as free, are put back first, so that the guard of
    // `take` refuses only rows another reader really has.
    if (auto st = tidy(*db, dir, done); !st.ok()) return st.error_value();
    auto take = db->prepare(kTake);
    if (!take.ok()) return take.error_value();
    for (std::int64_t row_id : ids) {
      if (auto st = run_bound(*take, row_id); !st.ok()) return st.error_value();
      if (db->changes() > 0) taken.push_back(row_id);
    }
    if (auto st = tx.commit(); !st.ok()) return st.error_value();
  }
  remove_files(done);
  settle_marker(*db, dir);
  db->checkpoint();
  return taken;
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
  // What was not printed goes back for the next reader; a release that
  // fails leaves the claim to `release_dead` once this process has ended.
  std::vector<std::int64_t> rest;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (!marked_[i]) rest.push_back(rows_[i].id);
  }
  (void)move_each(*db_, kRelease, rest, this_process());
}

Status Claim::mark_delivered(std::size_t index) {
  if (!db_ || index >= rows_.size()) return Status::failure("no such claimed row");
  const Process self = this_process();
  if (auto st = run_once(*db_, kMark, rows_[index].id, self.pid, self.started); !st.ok()) {
    return unsure_when_it_may_stand(st.error_value(), *db_, rows_[index].id);
  }
  marked_[index] = true;
  return Status::success();
}

Result<Claim> claim_pending(std::string_view id, const fs::path& kivery_dir, std::size_t limit,
                            std::int64_t idle_since) {
  const fs::path dir = perch_path(kivery_dir, id);
  auto db = open_spool_waiting(id, kivery_dir, waits::CLAIM_LOCK_WAIT);
  if (!db.ok()) return db.error_value();
  // A lost mark only shows a row once more, so the marks of this connection
  // need not wait for the disk; the write still reaches the system before
  // the statement returns, so a killed process loses none. An overflow file
  // or shown record is removed after the commit that took it in, and the
  // file may be the message's only other copy: that commit must be on the
  // disk first, so a claim that finds such files commits synced.
  const bool takes_files = !readable_overflow(dir).empty() || !readable_shown(dir).empty();
  (void)db->exec(takes_files ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  std::vector<Claim::Row> rows;
  std::vector<fs::path> done;
  {
    sqlite::BusyTimeout brief(*db, waits::CLAIM_LOCK_WAIT);
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return st.error_value();
    if (auto st = tidy(*db, dir, done, idle_since); !st.ok()) return st.error_value();
    {
      auto sel = db->prepare(kSelectClaimable);
      if (!sel.ok()) return sel.error_value();
      const auto n = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
      if (auto st = sel->bind(1, n); !st.ok()) return st.error_value();
      for (;;) {
        auto row = sel->step();
        if (!row.ok()) return row.error_value();
        if (!*row) break;
        rows.push_back({sel->column_int64(0),
                        delivery_text(sel->column_text(1), sel->column_text(2)),
                        sel->column_int64(3) != 0});
      }
    }
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    if (auto st = move_each(*db, kClaim, ids, this_process()); !st.ok()) return st.error_value();
    if (auto st = tx.commit(); !st.ok()) return st.error_value();
  }
  // Files that came after the look above were taken in by a commit that
  // may not be on the disk yet: they stay for the next reader, which takes
  // them again (a file is never taken twice) and removes them synced.
  if (takes_files) remove_files(done);
  (void)db->exec("PRAGMA synchronous=NORMAL");
  return Claim(std::move(*db), dir, std::move(rows));
}

Result<Claim> claim_rows(std::string_view id, const fs::path& kivery_dir,
                         const std::vector<std::int64_t>& ids) {
  const fs::path dir = perch_path(kivery_dir, id);
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return db.error_value();
  std::vector<Claim::Row> rows;
  std::vector<fs::path> done;
  {
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return st.error_value();
    if (auto st = tidy(*db, dir, done); !st.ok()) return st.error_value();
    const Process self = this_process();
    auto claim = db->prepare(kClaim);
    if (!claim.ok()) return claim.error_value();
    auto sel = db->prepare(kSelectClaimed);
    if (!sel.ok()) return sel.error_value();
    for (std::int64_t row_id : ids) {
      if (auto st = run_bound(*claim, row_id, self.pid, self.started); !st.ok()) {
        return st.error_value();
      }
      if (db->changes() == 0) continue;  // someone else's now, or gone
      sel->reset();
      if (auto st = sel->bind(1, row_id); !st.ok()) return st.error_value();
      if (auto st = sel->bind(2, self.pid); !st.ok()) return st.error_value();
      if (auto st = sel->bind(3, self.started); !st.ok()) return st.error_value();
      auto row = sel->step();
      if (!row.ok()) return row.error_value();
      if (!*row) continue;
      rows.push_back({sel->column_int64(0), delivery_text(sel->column_text(1), sel->column_text(2)),
                      sel->column_int64(3) != 0});
    }
    if (auto st = tx.commit(); !st.ok()) return st.error_value();
  }
  remove_files(done);
  return Claim(std::move(*db), dir, std::move(rows));
}

Status spool_unanswered_copy(std::string_view id, std::string_view from, std::string_view body,
                             const fs::path& kivery_dir, std::uint32_t poll_pid) {
  const auto started = process::start_time_of(poll_pid);
  // A poll whose start cannot be read may be gone already: nothing to hold.
  if (!started) return insert(id, from, body, kivery_dir, false);
  const Hold hold{
      unix_now_secs() + waits::COPY_HOLD.count(),
      Process{static_cast<std::int64_t>(poll_pid), static_cast<std::int64_t>(*started)}};
  return insert(id, from, body, kivery_dir, false, hold);
}

Result<bool> mark_copy_delivered(std::string_view id, std::string_view from, std::string_view body,
                                 const fs::path& kivery_dir) {
  return settle_copy(id, from, body, kivery_dir, kSettlePrinted);
}

Result<bool> failed_mark_took_effect(std::string_view id, const fs::path& kivery_dir,
                                     std::int64_t row_id) {
  return final_look(id, kivery_dir, kRowDelivered, row_id);
}

Result<bool> copy_stands(std::string_view id, std::string_view from, std::string_view body,
                         const fs::path& kivery_dir) {
  const fs::path dir = perch_path(kivery_dir, id);
  for (const OverflowRow& row : readable_overflow(dir)) {
    if (row.from == from && row.body == body) return true;
  }
  auto db = open_spool(id, kivery_dir);
  if (!db.ok()) return db.error_value();
  auto found = find_copy(*db, from, body);
  if (!found.ok()) return found.error_value();
  return found->has_value();
}

Result<bool> release_copy(std::string_view id, std::string_view from, std::string_view body,
                          const fs::path& kivery_dir) {
  return settle_copy(id, from, body, kivery_dir, kEndHold);
}

KIV_HOOK_ROAD bool has_pending_marker(std::string_view id, const fs::path& kivery_dir) {
  if (!is_plain_name(id)) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(perch_path(kivery_dir, id) / HAS_MESSAGES_FILE, ec));
}

Result<std::size_t> show_pending(
    std::string_view id, const fs::path& kivery_dir,
    const std::function<Result<Shown>(const std::vector<SpoolRow>&)>& show, ShowWaits waits) {
  return show_pending_within(
      id, kivery_dir,
      [&show](const std::vector<SpoolRow>& rows, std::size_t) { return show(rows); }, SIZE_MAX,
      waits);
}

KIV_HOOK_ROAD Result<std::size_t> show_pending_within(
    std::string_view id, const fs::path& kivery_dir,
    const std::function<Result<Shown>(const std::vector<SpoolRow>&, std::size_t)>& show,
    std::size_t bytes, ShowWaits waits) {
  // Nothing waits unless the marker says so: the common case opens nothing.
  if (!has_pending_marker(id, kivery_dir)) return std::size_t{0};
  auto db = open_spool_waiting(id, kivery_dir, waits.claim);
  if (!db.ok()) return db.error_value();
  sqlite::BusyTimeout claiming(*db, waits.claim);
  const fs::path dir = perch_path(kivery_dir, id);
  auto work = hook_has_work(*db, dir);
  if (!work.ok()) return work.error_value();
  if (!*work) {
    settle_marker(*db, dir);
    return std::size_t{0};
  }
  // claim_for_hook, in a write transaction of its own: a spool that cannot
  // take that write shows nothing, and a process killed once the rows are
  // claimed hands them back through release_dead.
  const Process self = this_process();
  std::vector<fs::path> done;
  std::vector<SpoolRow> rows;
  std::size_t behind = 0;
  {
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return st.error_value();
    if (auto st = tidy(*db, dir, done); !st.ok()) return st.error_value();
    auto stmt = db->prepare(kSelectForHook);
    if (!stmt.ok()) return stmt.error_value();
    std::size_t taken = 0;
    bool more = false;
    for (;;) {
      if (taken > bytes) {
        more = true;
        break;
      }
      auto row = stmt->step();
      if (!row.ok()) return row.error_value();
      if (!*row) break;
      rows.push_back(SpoolRow{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                              stmt->column_int64(3)});
      // A row longer than the whole bound is never shown, only announced
      // (once): it takes none of the room of those that can be.
      const std::size_t size = rows.back().from_id.size() + rows.back().body.size() + 1;
      if (size <= bytes) taken += size;
    }
    if (more) {
      auto count = db->prepare(kCountBehind);
      if (!count.ok()) return count.error_value();
      if (auto st = count->bind(1, rows.back().id); !st.ok()) return st.error_value();
      auto row = count->step();
      if (!row.ok()) return row.error_value();
      if (*row) {
        behind = static_cast<std::size_t>(std::max<std::int64_t>(0, count->column_int64(0)));
      }
    }
    std::vector<std::int64_t> ids;
    for (const SpoolRow& row : rows) ids.push_back(row.id);
    if (auto st = move_each(*db, kClaim, ids, self); !st.ok()) return st.error_value();
    // Committed even when nothing is claimed, so the housekeeping is kept.
    if (auto st = tx.commit(); !st.ok()) return st.error_value();
  }
  remove_files(done);
  if (rows.empty()) {
    settle_marker(*db, dir);
    return std::size_t{0};
  }
  auto shown = show(rows, behind);
  if (shown.ok()) {
    // Ids of rows not handed out here are ignored.
    const auto not_ours = [&](std::int64_t row_id) {
      return std::none_of(rows.begin(), rows.end(),
                          [&](const SpoolRow& row) { return row.id == row_id; });
    };
    std::erase_if(shown->shown, not_ours);
    std::erase_if(shown->announced, not_ours);
  }
  std::size_t marked = 0;
  Status settled = Status::success();
  {
    sqlite::BusyTimeout marking(*db, waits.mark);
    WriteTransaction tx(*db);
    settled = tx.begin();
    if (settled.ok() && shown.ok()) {
      settled = move_each(*db, kMark, shown->shown, self, &marked);
      if (settled.ok()) settled = move_each(*db, kAnnounce, shown->announced, self);
    }
    // What was neither shown nor announced goes back to everyone.
    std::vector<std::int64_t> rest;
    for (const SpoolRow& row : rows) rest.push_back(row.id);
    if (settled.ok()) settled = move_each(*db, kRelease, rest, self);
    if (settled.ok()) settled = tx.commit();
  }
  if (!shown.ok()) return shown.error_value();
  if (!settled.ok()) {
    // The rows are out: what could not be marked now is recorded for the
    // next reader holding the lock, and what was not shown stays claimed
    // until this process ends.
    if (auto st = write_shown_again(dir, self, *shown); !st.ok()) {
      return settled.error_value().with_context(st.error());
    }
    touch_marker(dir);
    return shown->shown.size();
  }
  settle_marker(*db, dir);
  if (marked > 0) db->checkpoint();
  return marked;
}

Result<std::int64_t> pending_count(std::string_view id, const fs::path& kivery_dir) {
  return count(id, kivery_dir, kCount);
}

Result<bool> any_pending(std::string_view id, const fs::path& kivery_dir) {
  auto n = count(id, kivery_dir, kAnyCounted);
  if (!n.ok()) return n.error_value();
  return *n > 0;
}

Result<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& kivery_dir) {
  return count(id, kivery_dir, kCountNonDeferred);
}

}  // namespace common::spool
