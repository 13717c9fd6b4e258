// Storing a row: what a sender does (insert, insert_held), and the
// take-back of a row whose marker could not be made.
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "common/messaging/spool.h"
#include "common/messaging/spool_shared.h"
#include "common/messaging/spool_statements.h"
#include "common/platform/marker_file.h"
#include "common/platform/process.h"

namespace common::spool {

namespace {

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
      // A write the disk refused stops before the commit is whole, and
      // SQLite rolled it back: the message is not stored, and saying "may
      // be" would send the user after a spool that is intact.
      if (!db->failed_commit_may_stand()) return st;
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

}  // namespace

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

}  // namespace common::spool
