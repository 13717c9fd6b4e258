// The store-and-forward inbox of every perch: "spool.db" in the perch
// directory, one table `messages`. A message that could not be handed to the
// perch's listener waits there undelivered until a drain takes it; delivered
// rows are marked, and deleted by a later drain once they are older than
// DELIVERED_RETENTION (nothing reads them). Rows with a positive time to
// live expire; the system writes none.
//
// Many processes use one spool at once (the perch's poll, senders, alarm
// firings, hook handlers, the psyche wrapper). Each operation opens its own
// connection (WAL journal kept between connections, 5000 ms busy timeout)
// and closes it before it returns; readers that find nothing to do take no
// write lock, so a process stopped between two statements holds no lock
// that can stop a writer unless it was inside a drain of pending rows (one
// short write transaction, or the mark of one printed row). A writer that
// still finds the lock held past INSERT_LOCK_WAIT_MS leaves its row in the
// overflow folder, which the next drain takes in: a sender never fails
// because another process is stopped. The first connection to a spool that
// nobody has open rebuilds the shared-memory index under exclusive locks;
// a running poll holds one idle connection to its spool for its whole life,
// so that this never happens in a process that may be stopped for long.
//
// The marker ".has-messages" in the perch directory exists exactly while an
// undelivered row (or an overflow file) may wait: a writer touches it before
// and after its insert, and every reader that marks rows removes it and then
// looks again, putting it back when anything is left. A hook or an idle poll
// that finds no marker opens no database at all. The file records its schema version
// (SPOOL_SCHEMA_VERSION in `user_version`): an open that finds it runs no schema statement, one
// that does not (a new file, or one from before a column was added) brings the table up to date in
// one write transaction and records the version.
//
// Two ways to take rows out, both of which hand a row to one reader only:
// - `claim_pending` (the poll) and `show_pending` (the hooks): rows are
//   claimed for this process in one short write transaction, printed with
//   no lock held, and marked delivered once they are out. Rows not marked go
//   back to undelivered when the claim ends, or, when the claiming process
//   died, at the next drain of anyone. A full standard output therefore
//   never locks senders out of the spool, a reader killed mid-drain loses
//   nothing, and a reader that cannot write the claim (a full disk) shows
//   nothing it could not mark.
// - the drains: one write transaction (BEGIN IMMEDIATE ... COMMIT) from the
//   read to the mark, for in-process readers; a drain that fails part-way
//   marks nothing.
//
// A claim is also how a sender's copy of a frame it gave up on waits for
// the poll that may have printed the frame (`spool_unanswered_copy`): no one
// else takes it while that poll runs, for at most COPY_HOLD_SECS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/protocol.h"
#include "common/messaging/sqlite_db.h"
#include "common/result.h"

namespace common::spool {

/// The schema version this build writes and reads.
inline constexpr std::int64_t SPOOL_SCHEMA_VERSION = 3;

/// The perch's marker: it exists exactly while the spool may hold an
/// undelivered row (see the top of this file).
inline constexpr std::string_view HAS_MESSAGES_FILE = ".has-messages";

/// The folder in the perch directory where rows wait that could not be
/// inserted because another process held the spool's lock.
inline constexpr std::string_view OVERFLOW_DIR = "spool.overflow";

/// How long a writer waits for the spool's write lock before it puts its
/// row into the overflow folder instead (milliseconds).
inline constexpr int INSERT_LOCK_WAIT_MS = 1000;

/// How long a delivered row is kept (by the time it was spooled) before a
/// drain deletes it.
inline constexpr std::int64_t DELIVERED_RETENTION_SECS = 3600;

/// One undelivered row as `peek_all` returns it.
struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

/// The delivery text of a row: the bare body for an empty sender, else
/// "__REPLY_TO__:" + from + "\n" + body (no line feed at the end).
std::string delivery_text(std::string_view from_id, std::string_view body);

/// Opens (creating directory, file, table and indexes when missing) the
/// spool of perch `id`. Refuses an id that is not one plain directory name.
Result<sqlite::Database> open_spool(std::string_view id, const std::filesystem::path& kivery_dir);

/// Adds one undelivered row and touches the perch's marker. When another
/// process holds the spool's lock past INSERT_LOCK_WAIT_MS, the row goes
/// into the overflow folder instead; it is still a success.
Status spool_message(std::string_view id, std::string_view from, std::string_view body,
                     const std::filesystem::path& kivery_dir);
/// The same, as a deferred row (reaches the perch only through a drain).
Status spool_message_deferred(std::string_view id, std::string_view from, std::string_view body,
                              const std::filesystem::path& kivery_dir);

/// Hands out every undelivered row that no live process has claimed
/// (deferred ones included), oldest first, marking them delivered.
Result<std::vector<std::string>> drain_all(std::string_view id,
                                           const std::filesystem::path& kivery_dir);
/// The same for rows that are not deferred; deferred rows stay undelivered.
Result<std::vector<std::string>> drain_non_deferred(std::string_view id,
                                                    const std::filesystem::path& kivery_dir);
/// Hands out the oldest undelivered row, deferred or not; nothing when none.
Result<std::optional<std::string>> drain_one(std::string_view id,
                                             const std::filesystem::path& kivery_dir);
/// Every undelivered row, oldest first; marks nothing.
Result<std::vector<SpoolRow>> peek_all(std::string_view id,
                                       const std::filesystem::path& kivery_dir);
/// Undelivered rows claimed by this process for printing, oldest first.
/// Movable, not copyable. Rows not marked delivered go back to undelivered
/// when the object ends.
class Claim {
 public:
  struct Row {
    std::int64_t id = 0;
    std::string text;  // the delivery text
  };

  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept = delete;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  const std::vector<Row>& rows() const { return rows_; }

  /// Marks row `index` delivered: call it as soon as its text is out.
  Status mark_delivered(std::size_t index);

 private:
  friend Result<Claim> claim_pending(std::string_view id, const std::filesystem::path& kivery_dir,
                                     std::size_t limit);
  Claim(sqlite::Database db, std::filesystem::path dir, std::vector<Row> rows);
  void release_unmarked();

  std::optional<sqlite::Database> db_;
  std::filesystem::path dir_;
  std::vector<Row> rows_;
  std::vector<bool> marked_;
};

/// How long a claim waits for the spool's write lock (milliseconds).
inline constexpr int CLAIM_LOCK_WAIT_MS = 100;

/// Claims up to `limit` undelivered rows (deferred ones included) that no
/// live process has claimed, oldest first, for this process. Claims of
/// processes that have died are released first. Deletes expired rows and
/// delivered rows past their retention. Waits at most CLAIM_LOCK_WAIT_MS for
/// the write lock and fails with the busy error past it, so that a caller
/// with other inputs (a poll's listener) serves them and tries again later;
/// marking a claimed row waits the full busy timeout.
Result<Claim> claim_pending(std::string_view id, const std::filesystem::path& kivery_dir,
                            std::size_t limit = SIZE_MAX);

/// How long a sender's copy of a frame it gave up on is kept from every
/// reader (seconds). The frame may have been printed while the sender gave
/// up; the poll that printed it marks the copy delivered within this time.
inline constexpr std::int64_t COPY_HOLD_SECS = 10;

/// Adds the copy of a frame that was written whole to the listener of the
/// poll `poll_pid` but not taken in time: an undelivered row claimed for
/// that poll, which no other reader takes while the poll runs, for at most
/// COPY_HOLD_SECS. The poll, should it have printed the frame all the same,
/// marks the copy delivered (`mark_copy_delivered`), or else lets it go
/// (`release_copy`). Store it before cutting the connection, so the poll
/// finds it once it sees the cut.
Status spool_unanswered_copy(std::string_view id, std::string_view from, std::string_view body,
                             const std::filesystem::path& kivery_dir, std::uint32_t poll_pid);

/// Marks delivered the newest undelivered, unclaimed row from `from` with
/// `body`, held copies first and overflow files included, if there is one:
/// the copy a sender spooled after it gave up waiting for a frame that was
/// printed all the same. Answers whether a row was marked.
Result<bool> mark_copy_delivered(std::string_view id, std::string_view from, std::string_view body,
                                 const std::filesystem::path& kivery_dir);

/// Ends the hold of that copy when its frame was not printed, so readers
/// take it at once. Answers whether a row was found.
Result<bool> release_copy(std::string_view id, std::string_view from, std::string_view body,
                          const std::filesystem::path& kivery_dir);

/// True when the perch's marker says a row may wait: a stat, no database.
bool has_pending_marker(std::string_view id, const std::filesystem::path& kivery_dir);

/// What a hook did with the rows handed to it, by row id (any of them, in
/// any order; ids of other rows are ignored).
struct Shown {
  /// Shown whole: marked delivered.
  std::vector<std::int64_t> shown;
  /// Too long to show, and said so: left undelivered for a poll, and never
  /// handed to `show_pending` again.
  std::vector<std::int64_t> announced;
};

/// How long a hook waits for the spool's write lock before it shows nothing
/// this time and leaves the messages for its next call (milliseconds).
inline constexpr int HOOK_LOCK_WAIT_MS = 250;

/// Hands every undelivered row that no live process has claimed and no hook
/// has announced (and that is not a held copy), oldest first, to `show`, and
/// records what it answers. When the marker is absent nothing is opened;
/// when a read finds nothing to hand out, no write lock is taken. Otherwise
/// the rows are first claimed for this process in a write transaction of
/// their own, waiting at most `lock_wait_ms` for the lock: when that write
/// fails (the busy error past the wait, a full disk), `show` is not called
/// and nothing is shown. Then `show` runs with no lock held, and the rows
/// it showed are marked delivered, those it announced are marked announced,
/// and the rest go back to everyone. A row is shown by one caller only; a
/// process killed after its claim hands the rows back to the next reader.
/// `show` is not called when nothing is handed out; an error from it marks
/// nothing. Answers how many rows were marked delivered.
Result<std::size_t> show_pending(
    std::string_view id, const std::filesystem::path& kivery_dir,
    const std::function<Result<Shown>(const std::vector<SpoolRow>&)>& show,
    int lock_wait_ms = sqlite::BUSY_TIMEOUT_MS);
/// Marks the given rows delivered, all of them or none. An empty list
/// touches nothing at all.
Status mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids,
                      const std::filesystem::path& kivery_dir);
/// Undelivered rows that are not expired, deferred ones included.
Result<std::int64_t> pending_count(std::string_view id, const std::filesystem::path& kivery_dir);
/// Undelivered rows that are not expired and not deferred.
Result<std::int64_t> pending_count_non_deferred(std::string_view id,
                                                const std::filesystem::path& kivery_dir);
/// Deletes every expired row, delivered or not.
Status purge_expired(sqlite::Database& db);
/// Whole seconds since the Unix epoch; stops the process on a clock before 1970.
std::int64_t unix_now_secs();

}  // namespace common::spool
