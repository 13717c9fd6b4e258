// Taking rows a reader picked: what waits, read without the lock
// (peek_all, the counts); take (mark_delivered) for the Spine and claim
// (claim_rows) for ring and the wrapper; a sender's copy settled by its text
// (settle_printed, settle_unprinted); a mark that failed, settled for good.
#include <cstdint>
#include <optional>
#include <utility>

#include "common/messaging/spool.h"
#include "common/messaging/spool_shared.h"
#include "common/messaging/spool_statements.h"

namespace common::spool {

namespace {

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

}  // namespace

Result<std::vector<LookedAt>> look_undelivered(sqlite::Database& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return stmt.error_value();
  std::vector<LookedAt> rows;
  auto looked = stmt->each_row([&] {
    rows.push_back(LookedAt{
        SpoolRow{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                 stmt->column_int64(3)},
        Process{stmt->column_int64(4), stmt->column_int64(5)}, stmt->column_int64(6),
        Process{stmt->column_int64(7), stmt->column_int64(8)}, stmt->column_int64(9) != 0});
  });
  if (!looked.ok()) return looked.error_value();
  return rows;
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

Result<bool> mark_copy_delivered(std::string_view id, std::string_view from, std::string_view body,
                                 const fs::path& kivery_dir) {
  return settle_copy(id, from, body, kivery_dir, kSettlePrinted);
}

Result<bool> release_copy(std::string_view id, std::string_view from, std::string_view body,
                          const fs::path& kivery_dir) {
  return settle_copy(id, from, body, kivery_dir, kEndHold);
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

Error unsure_when_it_may_stand(const Error& failed, sqlite::Database& db, std::int64_t row_id) {
  if (!db.failed_commit_may_stand()) return failed;
  return Error{failed.message, Error::Kind::Unsure, row_id};
}

Result<bool> failed_mark_took_effect(std::string_view id, const fs::path& kivery_dir,
                                     std::int64_t row_id) {
  return final_look(id, kivery_dir, kRowDelivered, row_id);
}

}  // namespace common::spool
