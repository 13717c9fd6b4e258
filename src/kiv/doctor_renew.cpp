#include "kiv/doctor_renew.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite_check.h"
#include "common/messaging/sqlite_db.h"
#include "common/messaging/waits.h"
#include "common/platform/atomic_write.h"
#include "common/platform/file_identity.h"
#include "common/platform/open_holders.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"

namespace kiv::doctor {

namespace fs = std::filesystem;
namespace open_holders = common::open_holders;
namespace private_fs = common::private_fs;

namespace {

constexpr const char* kLog = "-wal";
constexpr const char* kIndex = "-shm";

fs::path with_suffix(const fs::path& path, const char* suffix) {
  return fs::path(path.native() + suffix);
}

std::string holder_list(const std::vector<open_holders::Holder>& holders) {
  std::string text;
  for (const auto& h : holders) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} (pid {})", h.name.empty() ? "a process" : h.name, h.pid);
  }
  return text;
}

// The user's processes that hold any of `files` (by what they are now).
common::Result<std::vector<open_holders::Holder>> holders_of_any(
    const std::vector<common::file_identity::FileIdentity>& files) {
  std::vector<open_holders::Holder> all;
  for (const auto& file : files) {
    auto held = open_holders::holders_of(file);
    if (!held.ok()) return held.error_value();
    for (auto& h : *held) {
      if (std::find(all.begin(), all.end(), h) == all.end()) all.push_back(std::move(h));
    }
  }
  return all;
}

std::vector<common::file_identity::FileIdentity> identities(const fs::path& path) {
  std::vector<common::file_identity::FileIdentity> found;
  for (const fs::path& file : {path, with_suffix(path, kLog), with_suffix(path, kIndex)}) {
    // Looked at without following a link: a link there is no file of ours.
    auto info = private_fs::inspect(file);
    if (!info.ok() || !info->exists || info->is_symlink) continue;
    if (auto id = common::file_identity::identity_of(file)) found.push_back(*id);
  }
  return found;
}

std::string stop_them(const std::vector<open_holders::Holder>& holders) {
  return fmt::format(
      "held open by {}; stop them (kiv live stop for each live agent, end the sessions) and run "
      "kiv doctor --fix again",
      holder_list(holders));
}

// Removes a copy that was not put in place, with its log and index.
void remove_copy(const fs::path& copy) {
  for (const char* suffix : {"", kLog, kIndex, "-journal"}) {
    (void)private_fs::remove_file(with_suffix(copy, suffix));
  }
}

// SQLite's own copy of the database that `source` reads, at `copy`, in
// write-ahead-log mode as the stores keep their files, with nothing left in
// its log.
common::Status make_copy(common::sqlite::Database& source, const fs::path& copy) {
  auto vacuum = source.prepare("VACUUM INTO ?1");
  if (!vacuum.ok()) return common::Status::failure(vacuum.error());
  if (auto bound = vacuum->bind(1, copy.string()); !bound.ok()) return bound;
  if (auto ran = vacuum->run(); !ran.ok()) return ran;
  {
    auto made = common::sqlite::Database::open(copy);
    if (!made.ok()) return common::Status::failure(made.error());
    if (auto wal = made->use_write_ahead_log(std::chrono::milliseconds(1000)); !wal.ok()) {
      return wal;
    }
    if (auto st = made->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !st.ok()) return st;
  }
  for (const char* suffix : {kLog, kIndex}) {
    if (auto st = private_fs::remove_file(with_suffix(copy, suffix)); !st.ok()) return st;
  }
  return private_fs::sync_file(copy);
}

// Copies the whole write-ahead log into the file and empties it; an error
// when a reader kept part of it from being copied.
common::Status copy_log_back(common::sqlite::Database& db) {
  auto checkpoint = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint.ok()) return common::Status::failure(checkpoint.error());
  auto row = checkpoint->step();
  if (!row.ok()) return common::Status::failure(row.error());
  // The first column is 1 when the checkpoint could not run to its end.
  if (*row && checkpoint->column_int64(0) != 0) {
    return common::Status::failure("another connection is reading it");
  }
  return common::Status::success();
}

}  // namespace

bool is_database_file(const fs::path& path) {
  const fs::path name = path.filename();
  return name == common::spool::SPOOL_FILE || name == common::registry::REGISTRY_FILE;
}

fs::path database_of_companion(const fs::path& path) {
  const std::string& text = path.native();
  for (const char* suffix : {kLog, kIndex}) {
    const std::string tail(suffix);
    if (text.size() > tail.size() && text.ends_with(tail)) {
      fs::path db(text.substr(0, text.size() - tail.size()));
      if (is_database_file(db)) return db;
    }
  }
  return {};
}

RenewOutcome renew_database(const fs::path& path) {
  const auto before = common::file_identity::identity_of(path);
  if (!before) return {true, {}};
  if (common::sqlite::quick_check(path).kind == common::sqlite::QuickCheck::Kind::Damaged) {
    return {false, "it is damaged", true};
  }
  // Looked at first so that the answer names them; a process that opens it
  // after this look is kept out by the lock and looked for again under it.
  auto held = holders_of_any(identities(path));
  if (!held.ok()) return {false, "cannot tell which processes hold it: " + held.error()};
  if (!held->empty()) return {false, stop_them(*held)};

  auto db = common::sqlite::Database::open(path);
  if (!db.ok()) return {false, db.error()};
  db->set_busy_timeout(1000);
  // In exclusive locking mode the lock taken stays after the transaction,
  // until the connection closes.
  const bool locked = db->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;").ok();
  if (!locked) {
    // A connection that is merely open keeps the lock from us, and none of
    // the user's processes holds the file: it is someone else's, opened
    // while the file was open to them, the very thing renewing cuts off.
    // Leaving the file to them is worse than renewing without the lock.
    db = common::sqlite::Database::open(path);
    if (!db.ok()) return {false, db.error()};
  }
  held = holders_of_any(identities(path));
  if (!held.ok()) return {false, "cannot tell which processes hold it: " + held.error()};
  if (!held->empty()) return {false, stop_them(*held)};
  // Everything the log holds goes into the file first: from here on the
  // old log can go without taking anything committed with it.
  if (auto st = copy_log_back(*db); !st.ok()) {
    return {false, "cannot copy its log into it: " + st.error() + "; run kiv doctor --fix again"};
  }
  const fs::path copy =
      path.parent_path() / fmt::format("{}.{}.{}.tmp", path.filename().string(),
                                       common::process::current_pid(),
                                       common::atomic_write::next_unique());
  if (auto made = make_copy(*db, copy); !made.ok()) {
    remove_copy(copy);
    return {false, "cannot copy it: " + made.error()};
  }
  if (!locked) {
    held = holders_of_any(identities(path));
    if (!held.ok() || !held->empty()) {
      remove_copy(copy);
      return {false, held.ok() ? stop_them(*held) : "cannot tell which processes hold it"};
    }
  }
  // The old log and index go before the copy takes the name: a connection
  // to the copy must make its own.
  for (const char* suffix : {kLog, kIndex}) {
    if (auto st = private_fs::remove_file(with_suffix(path, suffix)); !st.ok()) {
      remove_copy(copy);
      return {false, st.error()};
    }
  }
  if (auto st = private_fs::replace_entry(copy, path); !st.ok()) {
    remove_copy(copy);
    return {false, st.error()};
  }
  // One that opened the old file in between waits on our lock: held until
  // it gave up (its busy timeout) and let go of the file.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(2 * common::waits::BUSY_TIMEOUT_MS);
  for (;;) {
    held = open_holders::holders_of(*before);
    if (!held.ok() || held->empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return {true, fmt::format("renewed, but {} still holds the old file: stop it; what it "
                                "writes there is not seen",
                                holder_list(*held))};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {true, {}};
}

}  // namespace kiv::doctor
