// The store-and-forward inbox of every perch: "spool.db" in the perch
// directory, one table `messages`. A message that could not be handed to the
// perch's listener waits there until a reader takes it; taken rows are
// marked delivered, and deleted by a later reader once they are older than
// DELIVERED_RETENTION (nothing reads them). Rows with a positive time to
// live expire; the system writes none.
//
// Many processes use one spool at once (the perch's poll, senders, alarm
// firings, hooks, the psyche wrapper), and they may be different builds of
// kiv: a session keeps the build it started with. Each operation opens its
// own connection (WAL journal kept between connections, the busy timeout of
// common/messaging/waits.h) and closes it before it returns; readers that
// find nothing to do take no write lock.
//
// The life of a row
// -----------------
// A row is in one of these states (columns in brackets):
//
//   pending    waiting for any reader       [delivered 0, claimed_by 0, held_until 0, announced 0]
//   announced  a hook said it is too long   [announced 1]: hooks pass over
//              for its block                it, polls and the wrapper take it
//   held       a sender's copy of a frame   [held_until > 0, held_by = that poll]
//              the listening poll may have
//              printed: no reader of this build takes it until that poll settles
//              it, the poll ends, or COPY_HOLD passes
//   claimed    a reader is printing it      [claimed_by, claim_started = that process]
//   delivered  final                        [delivered 1]
//
// Every change of state is one of the moves below, each one statement of
// the table in spool_statements.h; nothing else writes these columns.
//
//   move                 from -> to                      who
//   insert               -> pending                      send, alarms, commune, file drops
//   insert_held          -> held                         send (`spool_unanswered_copy`)
//   absorb               overflow file -> pending/held   any reader holding the write lock
//   claim                pending/announced -> claimed    poll (`claim_pending`), ring and
//                                                        the wrapper (`claim_rows`)
//   claim_for_hook       pending -> claimed              hooks, wrapper (`show_pending`)
//   mark                 claimed -> delivered            the claim's own process
//   announce             claimed -> announced            hooks
//   release              claimed -> as before            the claim's own process
//   apply_shown          claimed -> delivered/announced  any reader holding the lock, from
//                                                        a hook's shown record (below)
//   release_dead         claimed -> as before            any reader holding the lock, for a
//                                                        claimant that died
//   settle_printed       held/pending -> delivered       poll (`mark_copy_delivered`), ring
//   settle_unprinted     held -> pending                 poll (`release_copy`)
//   end_hold             held -> pending                 any reader holding the lock, once
//                                                        the hold's poll ended or COPY_HOLD
//   take                 pending/announced -> delivered  Spine
//                                                        (`peek_all` + `mark_delivered`)
//   take_back            pending/held -> gone            the inserting process, when the
//                                                        marker cannot be made after its
//                                                        insert (below)
//   purge                delivered/expired -> gone       any reader holding the lock
//
// Why each is safe for the readers that use it:
// - A claim is written (committed) before its rows are printed, so a row is
//   printed by one reader only, and a reader killed after its claim hands
//   its rows back through `release_dead` (a claimant is a pid with its
//   start time, so a reused pid is not taken for it). A reader that cannot
//   write the claim (a busy lock, a full disk) shows nothing.
// - `mark` follows the print, so a row is never marked without having been
//   printed; a kill in between shows it once more, nothing is lost. A poll
//   keeps trying a mark that meets a busy spool (waits::MARK_WAIT). A hook
//   cannot wait that long: when its mark does not get the lock within
//   waits::HOOK_MARK_WAIT it writes a shown record ("spool.shown/", one
//   file naming the hook and the rows it showed or announced) and returns;
//   the next reader holding the lock applies the record before it releases
//   the claims of the dead, so what a hook showed is shown again only when
//   the hook is killed before its record is on disk. A record that is
//   there but cannot be read (an I/O error) keeps the claims of the dead
//   as they are, until a reader reads it or waits::UNREAD_SHOWN_WAIT after
//   it was written.
// - A sender whose frame was written whole but not taken in time stores a
//   copy held for the poll it wrote to, then resets the connection. The
//   poll, having printed the frame (it learns of the reset from the take or
//   from the sender's answer), marks the copy (`settle_printed`); a poll
//   that sees the reset before printing lets the copy go
//   (`settle_unprinted`). Until then no reader of this build takes it. The
//   hold names the poll in columns older builds do not read, and leaves
//   `claimed_by` empty: to an older build a held copy is a plain row, which
//   its poll takes or marks the way it always did.
// - `take` and `claim_rows` run on rows `peek_all` answered, and their
//   statements re-check what `peek_all` saw: a row claimed or held since
//   (a hook of the same session, in a parallel tool call) is not theirs,
//   and they answer only the rows they moved. Ring and the wrapper show
//   what they picked before it is delivered, so they claim it (a kill
//   hands it back); the Spine acts only after the take.
//
// Several builds, one home
// ------------------------
// Rows and files carry their form: `form` in the table (1 for every row
// this build writes, and the default, so older builds' rows are form 1),
// the first line of an overflow file. A row or file in a form this build
// does not know is left exactly as it is, for the build that wrote it: no
// move, purge or rename touches it. What this build writes, older builds
// read: the columns it adds have defaults older builds need not set, its
// overflow files are in the first form (a hold travels in the file's name,
// which older builds ignore), and its holds look like plain rows to them.
//
// The marker ".has-messages" in the perch directory exists while a row, an
// overflow file or a shown record may wait: a writer touches it before and
// after its insert, and every reader that moves rows removes it and then
// looks again, putting it back when anything is left. A hook or an idle poll
// that finds no marker opens no database at all. So a message stands only
// with its marker: a writer that cannot make the marker first (no inode
// left) stores nothing and fails; one whose second touch fails after a
// reader removed the marker takes its row back (`take_back`, or removes its
// overflow file) and fails, unless a reader took the row in meanwhile.
//
// A failed write can leave its writer unsure whether it took effect: a
// commit whose journal sync failed, an overflow file whose folder sync
// failed after the rename. The writer then looks before it answers (its row
// by the id the insert gave it, its file by name), and answers success only
// when the message is there and failure only when it is not; when it cannot
// look either, it says it does not know (Error::is_unsure, naming the row in
// Error::unsure_row). A commit whose sync failed can come back at the next
// recovery of the log, after a look that did not see it: the look runs under
// the write lock and makes a row it did not find unable to come back
// (`own_row_is_in`), and a writer that tries again after an unsure answer
// looks for that row first (`spool_message_again`). A mark (`mark`,
// `settle_printed`) whose commit failed after its frames were written is
// unsure the same way, naming its row: a reader that would act on "not
// marked" (the wrapper's inner poll, taking its saved input back) first
// settles it with `failed_mark_took_effect`, which looks under the write
// lock and makes a mark it did not find unable to come back. A write the
// disk refused stops before the commit is whole and is a plain failure:
// nothing of it can come back. The file records its
// schema version (SPOOL_SCHEMA_VERSION in `user_version`): an open that finds
// it runs no schema statement; one that does not brings the table up to date
// in one write transaction and records the version only once every step
// succeeded.
//
// The table `undelivered_count` holds the number of rows with delivered 0.
// No statement of any build writes it: triggers on `messages` move it with
// every insert, delete and change of `delivered`, so the writes of older
// builds keep it too. It is counted from the table when the triggers are
// made, in the same transaction.
//
// Where the code is
// -----------------
// This header is the spool's one interface; its code lies beside it, a file
// for each kind of move. spool_write.cpp stores rows (insert, insert_held,
// take_back); spool_show.cpp shows them in order (claim by `claim_pending`,
// claim_for_hook, mark, announce, release); spool_take.cpp reads what waits
// and takes rows a reader picked (`peek_all` and the counts, take, claim by
// `claim_rows`, settle_printed, settle_unprinted, and the settling of a
// failed mark); spool_upkeep.cpp opens the file, brings its schema up to
// date and runs the housekeeping of every reader holding the lock
// (release_dead, end_hold, purge); spool_side_files.cpp keeps the files
// beside the table: overflow files (absorb), shown records (apply_shown) and
// the marker. The statements are in spool_statements.h, what the files share
// in spool_shared.h; nothing outside the spool includes those two.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "common/home/perch.h"
#include "common/messaging/protocol.h"
#include "common/messaging/sqlite_db.h"
#include "common/messaging/waits.h"

namespace common::spool {

/// The schema version this build writes and reads.
inline constexpr std::int64_t SPOOL_SCHEMA_VERSION = 6;

/// The newest row form this build reads and writes.
inline constexpr std::int64_t ROW_FORM = 1;

/// The spool's file name in the perch directory.
inline constexpr std::string_view SPOOL_FILE = "spool.db";

/// The perch's marker: it exists while something may wait (see above).
inline constexpr std::string_view HAS_MESSAGES_FILE = kivery::HAS_MESSAGES_FILE_NAME;

/// The folder in the perch directory where rows wait that could not be
/// inserted because another process held the spool's lock.
inline constexpr std::string_view OVERFLOW_DIR = "spool.overflow";

/// The folder in the perch directory where a hook that could not mark what
/// it showed leaves its shown record.
inline constexpr std::string_view SHOWN_DIR = "spool.shown";

/// How long a delivered row is kept (by the time it was spooled) before a
/// reader deletes it.
inline constexpr std::int64_t DELIVERED_RETENTION_SECS = 3600;

/// One row as `peek_all` returns it.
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
/// spool of perch `id`. Refuses an id that is not one plain directory name,
/// a spool that records another perch (Error::is_wrong_perch), and one
/// holding a trigger, view or index the spool does not make
/// (Error::is_foreign_object).
Result<sqlite::Database> open_spool(std::string_view id, const std::filesystem::path& kivery_dir);

/// insert: adds one pending row and touches the perch's marker. When
/// another process holds the spool's lock past waits::INSERT_LOCK_WAIT, the
/// row goes into the overflow folder instead; it is still a success. Fails,
/// storing nothing, when the marker cannot be made (the error names it and
/// why); a failed write that may have stored the message is looked at first
/// (see above), and an error of kind Unsure says the look could not tell.
Status spool_message(std::string_view id, std::string_view from, std::string_view body,
                     const std::filesystem::path& kivery_dir);
/// spool_message once more after a failure of kind Unsure: the row that try
/// may have stored (Error::unsure_row) is looked for first, under the write
/// lock, and one not found is made unable to come back, so the message is
/// stored once whatever the earlier commit left. Fails as spool_message
/// does; an Unsure failure names the same row again.
Status spool_message_again(std::string_view id, std::string_view from, std::string_view body,
                           const std::filesystem::path& kivery_dir, std::int64_t unsure_row);
/// The same, as a deferred row (reaches the perch only through a reader of
/// its spool, never over its listener).
Status spool_message_deferred(std::string_view id, std::string_view from, std::string_view body,
                              const std::filesystem::path& kivery_dir);

/// Every pending and announced row, oldest first: what `mark_delivered`
/// may take. Claimed and held rows are left out. Marks nothing.
Result<std::vector<SpoolRow>> peek_all(std::string_view id,
                                       const std::filesystem::path& kivery_dir);
/// take: marks delivered those of the given rows that are still pending or
/// announced, in one transaction, and answers their ids (housekeeping
/// first). A row another reader claimed or a poll holds since `peek_all`
/// answered it is left to that reader: act only on the ids answered. An
/// empty list touches nothing at all.
Result<std::vector<std::int64_t>> mark_delivered(std::string_view id,
                                                 const std::vector<std::int64_t>& ids,
                                                 const std::filesystem::path& kivery_dir);

/// Rows claimed by this process for printing, oldest first. Movable, not
/// copyable. Rows not marked delivered are released when the object ends.
class Claim {
 public:
  struct Row {
    std::int64_t id = 0;
    std::string text;  // the delivery text
    bool deferred = false;
  };

  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept = delete;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  const std::vector<Row>& rows() const { return rows_; }

  /// mark: row `index` delivered; call it as soon as its text is out. Waits
  /// the busy timeout; a caller that must not show the row again tries a
  /// busy failure again (sqlite::retry_while_busy). A failure of kind
  /// Unsure (naming the row) may yet read delivered after the next recovery
  /// of the log: see failed_mark_took_effect.
  Status mark_delivered(std::size_t index);

 private:
  friend Result<Claim> claim_pending(std::string_view id, const std::filesystem::path& kivery_dir,
                                     std::size_t limit, std::int64_t idle_since);
  friend Result<Claim> claim_rows(std::string_view id, const std::filesystem::path& kivery_dir,
                                  const std::vector<std::int64_t>& ids);
  Claim(sqlite::Database db, std::filesystem::path dir, std::vector<Row> rows);
  void release_unmarked();

  std::optional<sqlite::Database> db_;
  std::filesystem::path dir_;
  std::vector<Row> rows_;
  std::vector<bool> marked_;
};

/// claim: up to `limit` pending and announced rows (deferred ones included),
/// oldest first, for this process. Housekeeping first (absorb, apply_shown,
/// release_dead, end_hold, purge). Waits at most waits::CLAIM_LOCK_WAIT for
/// the write lock and fails with a busy error past it, so that a caller
/// with other inputs (a poll's listener) serves them and tries again later.
///
/// `idle_since`: a poll whose listener had no connection open or waiting at
/// that Unix second passes it, and the copies held for it that were stored
/// before that second end their hold (end_hold) first: their frames can no
/// longer be printed (a sender connects TAKE_TIMEOUT before it stores its
/// copy, and every connection up to then has been handed out or dropped),
/// so a frame the listener never read does not keep its copy waiting.
Result<Claim> claim_pending(std::string_view id, const std::filesystem::path& kivery_dir,
                            std::size_t limit = SIZE_MAX, std::int64_t idle_since = 0);

/// claim: those of the given rows (ids `peek_all` answered) that are still
/// pending or announced, for a reader that picked them out before it shows
/// them; a row another reader claimed or a poll holds meanwhile is not in
/// the claim. Housekeeping first. Show only the rows of the answer.
Result<Claim> claim_rows(std::string_view id, const std::filesystem::path& kivery_dir,
                         const std::vector<std::int64_t>& ids);

/// insert_held: stores the copy of a frame that was written whole to the
/// listener of the poll `poll_pid` but not taken in time, held for that
/// poll (see above). Store it before cutting the connection, so the poll
/// finds it once it sees the cut.
Status spool_unanswered_copy(std::string_view id, std::string_view from, std::string_view body,
                             const std::filesystem::path& kivery_dir, std::uint32_t poll_pid);

/// settle_printed: marks delivered the newest undelivered, unclaimed row
/// from `from` with `body`, held copies first and overflow files included:
/// the copy a sender stored after it gave up waiting for a frame that was
/// printed all the same. Answers whether a row was marked. A failure of
/// kind Unsure names the copy's row, as Claim::mark_delivered's does.
Result<bool> mark_copy_delivered(std::string_view id, std::string_view from, std::string_view body,
                                 const std::filesystem::path& kivery_dir);

/// After a mark of row `row_id` failed as Unsure (Claim::mark_delivered,
/// mark_copy_delivered; the row in Error::unsure_row): whether it took
/// effect, answered for good. It looks under the write lock, and a mark it
/// does not find is made unable to come back, so "false" stays false. An
/// error when it could not look or could not make that write: the mark may
/// then still come back at the next recovery of the log.
Result<bool> failed_mark_took_effect(std::string_view id, const std::filesystem::path& kivery_dir,
                                     std::int64_t row_id);

/// Whether an undelivered copy of (`from`, `body`) that mark_copy_delivered
/// would settle stands in the spool or its overflow folder: read only, for
/// a poll whose mark of that copy failed and that must know whether the
/// message still waits there before it gives up its own. An error when the
/// spool cannot be read.
Result<bool> copy_stands(std::string_view id, std::string_view from, std::string_view body,
                         const std::filesystem::path& kivery_dir);

/// settle_unprinted: ends the hold of that copy when its frame was not
/// printed, so readers take it at once. Answers whether a row was found.
Result<bool> release_copy(std::string_view id, std::string_view from, std::string_view body,
                          const std::filesystem::path& kivery_dir);

/// True when the perch's marker says a row may wait: a stat, no database.
bool has_pending_marker(std::string_view id, const std::filesystem::path& kivery_dir);

/// What a hook did with the rows handed to it, by row id (any of them, in
/// any order; ids of other rows are ignored).
struct Shown {
  /// Shown whole: marked delivered.
  std::vector<std::int64_t> shown;
  /// Too long to show, and said so: left for a poll, and never handed to
  /// `show_pending` again.
  std::vector<std::int64_t> announced;
};

/// How long `show_pending` waits for the lock, to claim and to mark.
struct ShowWaits {
  std::chrono::milliseconds claim{waits::BUSY_TIMEOUT_MS};
  std::chrono::milliseconds mark{waits::BUSY_TIMEOUT_MS};
};
/// The waits of a hook: about a second in all, whatever holds the lock.
inline constexpr ShowWaits HOOK_WAITS{waits::HOOK_LOCK_WAIT, waits::HOOK_MARK_WAIT};

/// claim_for_hook, then mark/announce/release: hands every pending row,
/// oldest first, to `show`, and records what it answers. When the marker is
/// absent nothing is opened; when a read finds nothing to hand out, no write
/// lock is taken. The rows are claimed in a write transaction of their own,
/// waiting at most `waits.claim`: when that write fails (busy, a full disk),
/// `show` is not called and nothing is shown. `show` runs with no lock held;
/// then the rows it showed are marked delivered, those it announced are
/// marked announced, and the rest released, in one transaction waiting at
/// most `waits.mark`. When that fails, a shown record takes its place (see
/// above) and the call still succeeds; a record the disk refuses is written
/// again after a short pause (waits::SHOWN_RECORD_RETRIES), and only one
/// that cannot be written at all is an error (the rows are then shown
/// once more, when the hook's claim ends with its process). `show` is not
/// called when nothing is handed out; an error from it marks nothing.
/// Answers how many rows were marked delivered (or recorded as shown).
Result<std::size_t> show_pending(
    std::string_view id, const std::filesystem::path& kivery_dir,
    const std::function<Result<Shown>(const std::vector<SpoolRow>&)>& show,
    ShowWaits waits = ShowWaits{});

/// The step of show_pending_within that failed before `show` was called:
/// the look at what waits, or the claim of the rows (a write: a spool that
/// can be read may still refuse it, on a full disk).
enum class ShowStep { Read, Claim };

/// show_pending for a reader that shows one bounded block: rows are read,
/// oldest first, only until their senders and bodies pass `bytes` (a row
/// longer than `bytes` alone is handed out but takes no room); the rest
/// are neither read nor claimed, and `show` gets, beside the rows, how many
/// undelivered rows lie behind the last one it got (counted from the index,
/// whatever their state). A backlog of any size costs what one block does.
/// When it fails before `show` is called, `failed_at` (if given) gets the
/// step that failed.
Result<std::size_t> show_pending_within(
    std::string_view id, const std::filesystem::path& kivery_dir,
    const std::function<Result<Shown>(const std::vector<SpoolRow>&, std::size_t)>& show,
    std::size_t bytes, ShowWaits waits = ShowWaits{}, ShowStep* failed_at = nullptr);

/// Undelivered rows that are not expired, deferred ones included.
Result<std::int64_t> pending_count(std::string_view id, const std::filesystem::path& kivery_dir);
/// Whether pending_count would be above zero, without counting: from the
/// first such row.
Result<bool> any_pending(std::string_view id, const std::filesystem::path& kivery_dir);
/// Undelivered rows that are not expired and not deferred.
Result<std::int64_t> pending_count_non_deferred(std::string_view id,
                                                const std::filesystem::path& kivery_dir);
/// purge: deletes every expired row of a known form, delivered or not.
Status purge_expired(sqlite::Database& db);
/// Whole seconds since the Unix epoch; stops the process on a clock before 1970.
std::int64_t unix_now_secs();

}  // namespace common::spool
