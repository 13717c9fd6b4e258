// What the files of the spool share, and no one else includes: a row's
// claimant, the write transaction, the files beside the table (overflow
// files, shown records, the marker), the opening of the file, the
// housekeeping every reader holding the lock runs first, and the look after
// a write whose commit failed. spool.h says which file holds which move.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "common/messaging/spool.h"
#include "common/messaging/spool_statements.h"
#include "common/messaging/sqlite_db.h"

namespace common::spool {

namespace fs = std::filesystem;

// --- small helpers ---------------------------------------------------------------

bool is_plain_name(std::string_view id);
fs::path perch_path(const fs::path& kivery_dir, std::string_view id);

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

Process this_process();

// A claim or hold stands while its process runs: same id, same start (a
// start that cannot be read is taken on the id's word).
bool alive(const Process& p);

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

void remove_files(const std::vector<fs::path>& files);

// --- the files beside the table (spool_side_files.cpp) ------------------------------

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

// A file of ours (or its folder) that is there but could not be read, and
// when it was last written.
struct UnreadFile {
  fs::path file;
  fs::file_time_type written;
};

struct ShownRecord {
  fs::path file;
  Process hook;
  std::vector<std::int64_t> delivered;
  std::vector<std::int64_t> announced;
};

// What apply_shown did: the records applied, to be removed once the
// transaction has committed, and whether the claims of the dead must stay
// as they are this time.
struct AppliedShown {
  std::vector<fs::path> files;
  bool keep_dead_claims = false;
};

fs::path overflow_dir(const fs::path& dir);

// The overflow files of perch directory `dir` that this build can read,
// oldest first, parsed; `unknown` counts those that start like a row but
// that this build cannot read.
std::vector<OverflowRow> readable_overflow(const fs::path& dir, std::size_t* unknown = nullptr);

// Where a new overflow file of perch directory `dir` goes.
fs::path new_overflow_file(const fs::path& dir, const Hold& hold);
Status write_overflow(const fs::path& file, std::string_view from, std::string_view body,
                      bool deferred);

// absorb, inside a write transaction: moves every readable overflow file's
// row into the table and answers the files, to be removed once the
// transaction has committed. A file already taken (its removal was cut
// short) is answered again, so it goes now.
Result<std::vector<fs::path>> absorb_overflow(sqlite::Database& db, const fs::path& dir);

std::vector<ShownRecord> readable_shown(const fs::path& dir, std::size_t* unknown = nullptr,
                                        std::optional<UnreadFile>* unread = nullptr);

// write_shown, tried again when the disk refuses it: one refused write (a
// full disk that a moment frees, an I/O error that passes) would otherwise
// show the rows once more without a word, as the hook's output is out and
// its status cannot tell the client. A record that landed although its
// write reported a failure (the folder's sync) and is written again is
// applied once all the same: apply_shown moves only rows still claimed.
Status write_shown_again(const fs::path& dir, const Process& hook, const Shown& shown);

// apply_shown, inside a write transaction. A record that is there but
// could not be read (an I/O error) may be the one that says a dead hook's
// rows were shown: releasing those claims now would show them once more, so
// they are kept claimed until a reader reads it, or, for a record that
// stays unreadable, until waits::UNREAD_SHOWN_WAIT after it was written
// (then they are shown once more rather than never).
Result<AppliedShown> apply_shown(sqlite::Database& db, const fs::path& dir);

void touch_marker(const fs::path& dir);

// The marker says whether anything waits. It is removed first and the spool
// looked at afterwards, so a row committed at any moment is either seen here
// (and the marker put back) or has its writer's touch land after the
// removal. Call it outside any transaction, so the look is a fresh read.
void settle_marker(sqlite::Database& db, const fs::path& dir);

// --- opening and housekeeping (spool_upkeep.cpp) -----------------------------------

// open_spool, waiting at most `wait` for another process's lock; the
// connection it answers waits the usual busy timeout.
Result<sqlite::Database> open_spool_waiting(std::string_view id, const fs::path& kivery_dir,
                                            std::chrono::milliseconds wait);

// What a reader holding the write lock does first; `done` gets the files
// (overflow rows taken, shown records applied) to remove once it committed.
// The dead are found before the shown records are read: a hook writes its
// record before it ends, so a hook found dead has its record in place.
Status tidy(sqlite::Database& db, const fs::path& dir, std::vector<fs::path>& done,
            std::int64_t idle_since = 0);

// The housekeeping alone, in a transaction of its own, for readers that
// otherwise take no write lock. Best effort: a busy spool leaves it for the
// next reader.
void tidy_now(sqlite::Database& db, const fs::path& dir);

// --- reading without the lock (spool_take.cpp) --------------------------------------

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
Result<std::vector<LookedAt>> look_undelivered(sqlite::Database& db, const char* sql);

// --- a write whose commit failed -------------------------------------------------------

// The failed write of row `row_id`'s state that just failed on `db`: of
// kind Unsure, naming the row, when its commit may stand
// (Database::failed_commit_may_stand).
Error unsure_when_it_may_stand(const Error& failed, sqlite::Database& db, std::int64_t row_id);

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

}  // namespace common::spool
