#include "common/messaging/sqlite_check.h"

#include <sqlite3.h>

#include <memory>

#include "common/messaging/sqlite_db.h"
#include "common/platform/sqlite_files.h"

namespace common::sqlite {

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

QuickCheck failed(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  QuickCheck check;
  check.kind = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? QuickCheck::Kind::Damaged
                                                                     : QuickCheck::Kind::Unchecked;
  // SQLite does not say which file it could not open, nor why.
  check.detail = sqlite_files::with_refusal(msg ? msg : sqlite3_errstr(rc)) + " (sqlite code " +
                 std::to_string(rc) + ")";
  return check;
}

}  // namespace

QuickCheck quick_check(const std::filesystem::path& path) {
  sqlite_files::prepare_library();
  (void)sqlite_files::with_refusal({});
  sqlite3* raw = nullptr;
  // Read-only: a file that is gone is not made again, and closing the
  // connection neither checkpoints a log into a damaged file nor deletes it,
  // so what the doctor moves aside is what it found.
  const int link_free = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int opened = sqlite3_open_v2(path.c_str(), &raw, link_free, nullptr);
  if (opened == SQLITE_CANTOPEN) {
    // A linked folder above the home: opened by its resolved folders.
    if (const auto resolved = sqlite_files::resolved_folders(path.string())) {
      sqlite3_close_v2(raw);
      raw = nullptr;
      opened = sqlite3_open_v2(resolved->c_str(), &raw, link_free, nullptr);
    }
  }
  const std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (opened != SQLITE_OK) return failed(raw, opened);
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);

  sqlite3_stmt* stmt_raw = nullptr;
  const int prepared = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &stmt_raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, Finalize> stmt(stmt_raw);
  if (prepared != SQLITE_OK) return failed(raw, prepared);

  // One row "ok" when intact; otherwise one row per finding.
  std::string first;
  bool intact = false;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    const std::string row = text ? reinterpret_cast<const char*>(text) : "";
    if (first.empty()) {
      first = row;
      intact = row == "ok";
    } else {
      intact = false;
    }
  }
  if (rc != SQLITE_DONE) return failed(raw, rc);
  if (intact) return {QuickCheck::Kind::Intact, {}};
  return {QuickCheck::Kind::Damaged, first.empty() ? "no answer from the check" : first};
}

}  // namespace common::sqlite
