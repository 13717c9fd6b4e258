// Showing rows in order: a poll's claim and its marks (claim_pending,
// Claim: claim, mark, release), and the hooks' (show_pending:
// claim_for_hook, then mark, announce or release, or a shown record).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/core/hook_road.h"
#include "common/messaging/spool.h"
#include "common/messaging/spool_shared.h"
#include "common/messaging/spool_statements.h"

namespace common::spool {

namespace {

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
    std::size_t bytes, ShowWaits waits, ShowStep* failed_at) {
  // Nothing waits unless the marker says so: the common case opens nothing.
  if (!has_pending_marker(id, kivery_dir)) return std::size_t{0};
  ShowStep step = ShowStep::Read;
  const auto failed = [&](const Error& error) -> Result<std::size_t> {
    if (failed_at != nullptr) *failed_at = step;
    return error;
  };
  auto db = open_spool_waiting(id, kivery_dir, waits.claim);
  if (!db.ok()) return failed(db.error_value());
  sqlite::BusyTimeout claiming(*db, waits.claim);
  const fs::path dir = perch_path(kivery_dir, id);
  auto work = hook_has_work(*db, dir);
  if (!work.ok()) return failed(work.error_value());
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
  step = ShowStep::Claim;
  {
    WriteTransaction tx(*db);
    if (auto st = tx.begin(); !st.ok()) return failed(st.error_value());
    if (auto st = tidy(*db, dir, done); !st.ok()) return failed(st.error_value());
    auto stmt = db->prepare(kSelectForHook);
    if (!stmt.ok()) return failed(stmt.error_value());
    std::size_t taken = 0;
    bool more = false;
    for (;;) {
      if (taken > bytes) {
        more = true;
        break;
      }
      auto row = stmt->step();
      if (!row.ok()) return failed(row.error_value());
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
      if (!count.ok()) return failed(count.error_value());
      if (auto st = count->bind(1, rows.back().id); !st.ok()) return failed(st.error_value());
      auto row = count->step();
      if (!row.ok()) return failed(row.error_value());
      if (*row) {
        behind = static_cast<std::size_t>(std::max<std::int64_t>(0, count->column_int64(0)));
      }
    }
    std::vector<std::int64_t> ids;
    for (const SpoolRow& row : rows) ids.push_back(row.id);
    if (auto st = move_each(*db, kClaim, ids, self); !st.ok()) return failed(st.error_value());
    // Committed even when nothing is claimed, so the housekeeping is kept.
    if (auto st = tx.commit(); !st.ok()) return failed(st.error_value());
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

}  // namespace common::spool
