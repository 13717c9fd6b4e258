#include "kiv/doctor_files.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "common/home/kivery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite_check.h"
#include "common/platform/file_ops.h"
#include "kiv/perch_list.h"

namespace kiv::doctor {

namespace fs = std::filesystem;
using common::sqlite::QuickCheck;

namespace {

// SQLite's companions of a database file in write-ahead-log mode.
constexpr std::string_view kCompanions[] = {"-shm", "-wal"};

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool is_regular_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

// "<name>.corrupt-<UTC time>", with "-2" and so on when that is taken.
std::optional<fs::path> aside_name(const fs::path& file) {
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
  for (int n = 1; n <= 99; ++n) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, a false alarm) on
    // "-" + std::to_string(n) once it inlines the concatenation.
    std::string suffix = ".corrupt-" + stamp;
    if (n > 1) {
      suffix += '-';
      suffix += std::to_string(n);
    }
    const fs::path aside = with_suffix(file, suffix);
    bool taken = exists_no_follow(aside);
    for (const auto companion : kCompanions)
      taken = taken || exists_no_follow(with_suffix(aside, companion));
    if (!taken) return aside;
  }
  return std::nullopt;
}

// Moves `file` and its companions aside; answers where `file` went.
common::Result<fs::path> move_aside(const fs::path& file) {
  const auto aside = aside_name(file);
  if (!aside) return common::Error{"no free name beside it"};
  // The companions first: a process that opens the file meanwhile must not
  // find the old log beside a new file.
  for (const auto companion : kCompanions) {
    const fs::path from = with_suffix(file, companion);
    if (!exists_no_follow(from)) continue;
    if (auto st = common::file_ops::rename_no_replace(from, with_suffix(*aside, companion));
        !st.ok()) {
      return common::Error{"cannot move " + from.string() + ": " + st.error()};
    }
  }
  if (auto st = common::file_ops::rename_no_replace(file, *aside); !st.ok()) {
    return common::Error{"cannot move it: " + st.error()};
  }
  return *aside;
}

// The rows of one database file; `start_empty` creates its empty successor,
// `refusal` says why an intact file is refused by its store (empty: it is
// not), by opening it the way the store does.
std::vector<DiagRow> check_file(const std::string& name, const fs::path& file,
                                std::string_view consequence, bool fix,
                                const std::function<common::Status()>& start_empty,
                                const std::function<std::string()>& refusal) {
  const QuickCheck check = common::sqlite::quick_check(file);
  std::string damaged;
  switch (check.kind) {
    case QuickCheck::Kind::Intact: {
      // A file someone else wrote while the home was open to them: kiv
      // refuses it until it is moved aside, like a damaged one.
      const std::string refused = refusal();
      if (refused.empty()) return {};
      damaged = refused + " (another user may have written it)";
      break;
    }
    case QuickCheck::Kind::Unchecked:
      return {{name, DiagStatus::Warn,
               fmt::format("cannot check {}: {}", file.string(), check.detail)}};
    case QuickCheck::Kind::Damaged:
      damaged = fmt::format("{} is damaged: {}", file.string(), check.detail);
      break;
  }
  if (!fix) {
    return {{name, DiagStatus::Fail,
             fmt::format("{}; run --fix to move it aside as {}.corrupt-<time> and start an empty "
                         "one ({})",
                         damaged, file.filename().string(), consequence)}};
  }
  const auto moved = move_aside(file);
  if (!moved.ok()) {
    return {{name, DiagStatus::Fail, damaged + "; moving it aside failed: " + moved.error()}};
  }
  std::vector<DiagRow> rows = {{name, DiagStatus::Warn, damaged}};
  if (auto st = start_empty(); !st.ok()) {
    rows.push_back({name, DiagStatus::Fail,
                    fmt::format("moved it aside to {}, but starting an empty one failed: {}",
                                moved->string(), st.error())});
  } else {
    rows.push_back({name, DiagStatus::Pass,
                    fmt::format("moved it aside to {} and started an empty one", moved->string())});
  }
  return rows;
}

// Opening a store creates its file and tables when they are missing.
common::Status opened(const common::Result<common::sqlite::Database>& db) {
  return db.ok() ? common::Status::success() : common::Status::failure(db.error());
}

// The refusal of an open that found what kiv does not make in the file.
std::string foreign(const common::Result<common::sqlite::Database>& db) {
  return !db.ok() && db.error_value().is_foreign_object() ? db.error()
                                                                             : std::string();
}

}  // namespace

std::vector<DiagRow> check_store_integrity(bool fix) {
  const fs::path kivery = common::kivery::kivery_dir();
  std::vector<DiagRow> rows;
  std::size_t spools = 0;
  for (const auto& id : perch_list::perch_directory_ids()) {
    if (!is_regular_no_follow(kivery / id / common::spool::SPOOL_FILE)) continue;
    ++spools;
    auto found = check_file(
        "spool:" + id, kivery / id / common::spool::SPOOL_FILE,
        "its undelivered messages stay in the moved file", fix,
        [&] { return opened(common::spool::open_spool(id, kivery)); },
        [&] { return foreign(common::spool::open_spool(id, kivery)); });
    rows.insert(rows.end(), found.begin(), found.end());
    // A spool under another perch's name (directories renamed or swapped)
    // is refused by every reader and writer until the directories are put
    // back: --fix cannot tell which name was meant.
    if (found.empty()) {
      if (auto db = common::spool::open_spool(id, kivery);
          !db.ok() && db.error_value().is_wrong_perch()) {
        rows.push_back(
            {"spool:" + id, DiagStatus::Fail, db.error() + "; rename the perch directories back"});
      }
    }
  }
  const fs::path registry = kivery / common::registry::REGISTRY_FILE;
  const bool has_registry = is_regular_no_follow(registry);
  if (has_registry) {
    auto found = check_file(
        "registry", registry, "until their polls restart, perches are reached through their spools",
        fix, [&] { return opened(common::registry::open_registry(kivery)); },
        [&] { return foreign(common::registry::open_registry(kivery)); });
    // Moving the file aside, even in part, is a write of the registry that
    // no statement made: senders' cached addresses must not outlive it.
    if (fix) common::registry::note_registry_change(kivery);
    rows.insert(rows.end(), found.begin(), found.end());
  }
  if (rows.empty()) {
    const std::string checked =
        spools == 0 && !has_registry
            ? "no spools or registry yet"
            : fmt::format("{} spool(s){} intact", spools, has_registry ? " and the registry" : "");
    rows.push_back({"stores", DiagStatus::Pass, checked});
  }
  return rows;
}

std::vector<DiagRow> check_spool_only_perches() {
  std::vector<DiagRow> rows;
  for (const auto& perch : perch_list::unlisted_perches()) {
    if (perch.kind != perch_list::UnlistedPerch::Kind::SpoolOnly) continue;
    const fs::path dir = common::kivery::perch_dir(perch.id);
    rows.push_back({"perch:" + perch.id, DiagStatus::Warn,
                    fmt::format("messages wait in {} for a perch that has not been set up (no "
                                "info.json); if the id is mistyped, remove {}",
                                (dir / common::spool::SPOOL_FILE).string(), dir.string())});
  }
  return rows;
}

std::string unreadable_record_detail(const std::string& id) {
  return fmt::format(
      "record {} cannot be read; write a fresh one with 'kiv setup {}' (for a live agent: 'kiv "
      "live revive {}')",
      common::kivery::info_file(id).string(), id, id);
}

}  // namespace kiv::doctor
