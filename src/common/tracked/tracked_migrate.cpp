#include "common/tracked/tracked_migrate.h"

#include <fmt/core.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/platform/file_ops.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/text/utf8.h"
#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_lock.h"
#include "common/tracked/tracked_worktree.h"

namespace common::tracked {

namespace fs = std::filesystem;

namespace {

thread_local bool MIGRATION_IN_PROGRESS = false;

/// Limit of each git command of a migration commit.
constexpr std::chrono::milliseconds kMigrationCommitLimit{2000};

/// Legacy suffix and the worktree file it becomes, in processing order.
struct LegacyKind {
  std::string_view suffix;
  std::string_view target;
};
constexpr std::array<LegacyKind, 3> kKinds = {{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

/// CLAUDE.md is the Claude client's memory file, which the psyche's turns
/// (run in the tracked root) could write themselves and another user could
/// leave there: never a context an older kiv wrote.
constexpr std::string_view kClientMemoryStem = "CLAUDE";

/// The order in which a name's suffix is tried when finding candidates.
constexpr std::array<std::string_view, 3> kSuffixOrder = {"-memformat.xml", ".log", ".md"};

template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, format, std::forward<Args>(args)...);
  std::fflush(stderr);
}

std::string os_error(const std::error_code& ec) { return os_error::describe_errno(ec.value()); }

/// The ids that legacy files in `root` name, in ascending byte order.
TrackedResult<std::set<std::string>> candidate_ids(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return TrackedError::io(os_error(ec));
  std::set<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec || (type != fs::file_type::regular && type != fs::file_type::symlink)) continue;
    const std::string name = it->path().filename().native();
    if (!utf8::is_valid(name)) continue;
    for (const std::string_view suffix : kSuffixOrder) {
      if (!name.ends_with(suffix)) continue;
      const std::string id = name.substr(0, name.size() - suffix.size());
      if (id != "seed" && id != "agents" && id != "projects" && id != kClientMemoryStem &&
          validate_id_chars(id)) {
        ids.insert(id);
      }
      break;
    }
  }
  return ids;
}

/// "live_context.legacy.md", "live_context.legacy-2.md", ...
std::string beside_name(std::string_view target, int n) {
  const std::size_t dot = target.rfind('.');
  const std::string stem(target.substr(0, dot));
  const std::string ext(target.substr(dot));
  return n == 1 ? stem + ".legacy" + ext : fmt::format("{}.legacy-{}{}", stem, n, ext);
}

void remove_legacy(const fs::path& source) {
  std::error_code ec;
  fs::remove(source, ec);
  if (ec) warn("WARNING: could not remove legacy file {}: {}\n", source.string(), os_error(ec));
}

/// The legacy file `source` whose place `worktree/target` is taken: nothing
/// current is overwritten. Answers the file name to stage, if any.
std::optional<std::string> place_over_existing(const fs::path& source, const fs::path& worktree,
                                               std::string_view target) {
  const auto legacy = file_ops::read_regular_no_follow(source);
  if (!legacy) {
    warn("WARNING: cannot migrate {}: {}\n", source.string(), legacy.error());
    return std::nullopt;
  }
  const fs::path current = worktree / target;
  if (file_read::read_store_file(current) == *legacy) {
    remove_legacy(source);
    return std::nullopt;
  }
  if (target == "daemon.log") {
    if (const Status appended = file_ops::append_to_file(current, *legacy); !appended) {
      warn("WARNING: cannot migrate {}: {}\n", source.string(), appended.error());
      return std::nullopt;
    }
    remove_legacy(source);
    return std::string(target);
  }
  for (int n = 1;; ++n) {
    const std::string name = beside_name(target, n);
    const fs::path beside = worktree / name;
    const Status created = file_ops::create_new_file(beside, *legacy);
    if (created) {
      warn("WARNING: legacy {} differs from the current {}; imported beside it as {}\n",
           source.string(), current.string(), name);
      remove_legacy(source);
      return name;
    }
    if (!file_ops::is_exists_error(created.error())) {
      warn("WARNING: cannot migrate {}: {}\n", source.string(), created.error());
      return std::nullopt;
    }
    if (file_read::read_store_file(beside) == *legacy) {  // imported before
      remove_legacy(source);
      return std::nullopt;
    }
  }
}

/// Moves the legacy file `source` to `worktree/target`. Answers the file
/// name to stage, if any.
std::optional<std::string> place(const fs::path& source, const fs::path& worktree,
                                 std::string_view target) {
  const fs::path to = worktree / target;
  const Status renamed = file_ops::rename_no_replace(source, to);
  if (renamed) return std::string(target);
  if (file_ops::is_exists_error(renamed.error())) {
    return place_over_existing(source, worktree, target);
  }
  // The copy fallback: read without following a link planted meanwhile.
  const auto bytes = file_ops::read_regular_no_follow(source);
  if (!bytes) {
    warn("WARNING: cannot migrate {}: rename failed and copy failed ({})\n", source.string(),
         bytes.error());
    return std::nullopt;
  }
  const Status created = file_ops::create_new_file(to, *bytes);
  if (!created) {
    if (file_ops::is_exists_error(created.error())) {
      return place_over_existing(source, worktree, target);
    }
    warn("WARNING: cannot migrate {}: rename failed and copy failed ({})\n", source.string(),
         created.error());
    return std::nullopt;
  }
  std::error_code ec;
  fs::remove(source, ec);
  if (ec) {
    warn("WARNING: copied {} to {} but could not remove legacy: {}\n", source.string(), to.string(),
         os_error(ec));
  }
  return std::string(target);
}

/// Why the legacy file at `source` is not one kiv wrote for this user (it
/// is another user's); empty when it is ours.
std::string not_ours(const fs::path& source) {
  const auto info = private_fs::inspect(source);
  if (!info.ok()) return info.error();
  if (!info->exists) return "it is gone";
  if (info->owner != private_fs::current_uid()) {
    return fmt::format("it is owned by another user (uid {})", info->owner);
  }
  return {};
}

/// Imports the legacy files of one agent; true when its commit succeeded.
bool migrate_agent(const fs::path& root, const std::string& id, bool orphan_recovery) {
  std::vector<std::pair<fs::path, std::string_view>> moves;
  for (const auto& kind : kKinds) {
    const fs::path source = root / (id + std::string(kind.suffix));
    std::error_code ec;
    if (!fs::exists(source, ec)) continue;  // follows links: a dangling one is absent
    const auto status = fs::symlink_status(source, ec);
    if (ec) {
      warn("WARNING: cannot stat legacy file {}: {}\n", source.string(), os_error(ec));
    } else if (fs::is_symlink(status)) {
      warn("WARNING: skipping symlinked legacy file {}\n", source.string());
    } else if (const std::string refused = not_ours(source); !refused.empty()) {
      warn("WARNING: skipping legacy file {}: {}\n", source.string(), refused);
    } else if (fs::is_regular_file(status)) {
      moves.emplace_back(source, kind.target);
    } else {
      warn("WARNING: skipping non-regular legacy file {}\n", source.string());
    }
  }
  if (moves.empty()) return false;

  auto worktree = ensure_agent_worktree(id);
  if (!worktree) {
    warn("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)\n", id,
         worktree.error().message());
    return false;
  }
  std::vector<std::string> staged;
  for (const auto& [source, target] : moves) {
    if (auto name = place(source, *worktree, target)) staged.push_back(std::move(*name));
  }
  if (staged.empty()) return false;

  std::string subject = fmt::format("migrate: {} \u2014 import legacy flat layout", id);
  if (orphan_recovery) subject += " (orphan recovery)";
  auto committed = commit_agent_payload_with_timeout(id, staged, subject, kMigrationCommitLimit);
  if (!committed) {
    warn("WARNING: migration commit failed for {}: {} (files moved on disk but not committed)\n",
         id, committed.error().message());
    return false;
  }
  return true;
}

}  // namespace

MigrationPass::MigrationPass() { MIGRATION_IN_PROGRESS = true; }
MigrationPass::~MigrationPass() { MIGRATION_IN_PROGRESS = false; }

bool migration_in_progress() { return MIGRATION_IN_PROGRESS; }

TrackedResult<std::uint64_t> migrate_legacy(bool orphan_recovery) {
  if (MIGRATION_IN_PROGRESS) return std::uint64_t{0};
  const MigrationPass pass;
  const fs::path root = kivery::tracked_root();
  std::error_code ec;
  if (!fs::exists(root, ec)) return std::uint64_t{0};

  auto ids = candidate_ids(root);
  if (!ids) return ids.error();
  if (ids->empty()) return std::uint64_t{0};

  auto lock = StoreLock::acquire();
  if (!lock) return lock.error();
  ids = candidate_ids(root);  // another process may have imported them meanwhile
  if (!ids) return ids.error();

  std::uint64_t count = 0;
  for (const auto& id : *ids) {
    if (migrate_agent(root, id, orphan_recovery)) ++count;
  }
  if (count > 0) {
    fmt::print(stderr, "migrated {} agents to forked layout\n", count);
    std::fflush(stderr);
  }
  return count;
}

}  // namespace common::tracked
