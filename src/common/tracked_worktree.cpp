#include "common/tracked_worktree.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "common/kivery.h"
#include "common/process.h"
#include "common/tracked_lock.h"
#include "common/tracked_seed.h"
#include "common/utf8.h"

namespace common::tracked {

namespace fs = std::filesystem;
using git::TrailerScope;

namespace {

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void prune(const std::string& seed) {
  (void)git::run_git({"-C", seed, "worktree", "prune"}, std::nullopt, PRUNE_LIMIT);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

/// Moves every entry of `from` into `to`, replacing what is there (a
/// directory into a directory entry by entry), then removes `from`. The
/// first error, if any.
Status merge_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  Status first = Status::success();
  auto note = [&first](const std::error_code& e) {
    if (e && first.ok()) first = Status::failure(kivery::describe_errno(e.value()));
  };
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const fs::path target = to / entry.path().filename();
    std::error_code e;
    const auto from_type = fs::symlink_status(entry.path(), e).type();
    const auto to_type = fs::symlink_status(target, e).type();
    if (from_type == fs::file_type::directory && to_type == fs::file_type::directory) {
      if (Status s = merge_into(entry.path(), target); !s.ok() && first.ok()) first = s;
      continue;
    }
    if (to_type != fs::file_type::not_found) {
      fs::remove_all(target, e);
      note(e);
    }
    fs::rename(entry.path(), target, e);
    note(e);
  }
  note(ec);
  fs::remove(from, ec);
  note(ec);
  return first;
}

/// Clears a stray folder (no .git) out of the way of `worktree add`: an
/// empty one is removed, anything else moved aside in the tracked root.
/// Answers where it went, or an empty path when nothing is aside.
TrackedResult<fs::path> clear_stray(const fs::path& folder, const std::string& branch) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (!fs::exists(status)) return fs::path();
  if (fs::is_directory(status) && fs::is_empty(folder, ec) && !ec) {
    fs::remove(folder, ec);
    if (ec) return TrackedError::io(kivery::describe_errno(ec.value()));
    return fs::path();
  }
  // A fresh name the legacy import never takes; an earlier leftover stays.
  const std::string base = ".aside-" + branch + "-" + std::to_string(process::current_pid());
  fs::path aside = kivery::tracked_root() / base;
  for (int n = 2; exists_no_follow(aside); ++n) {
    aside = kivery::tracked_root() / (base + "-" + std::to_string(n));
  }
  fs::rename(folder, aside, ec);
  if (ec) return TrackedError::io(kivery::describe_errno(ec.value()));
  return aside;
}

/// `worktree add`, and on "already exists" the fallback that checks out an
/// existing branch. Caller holds the store lock.
TrackedResult<void> add_worktree(const std::string& seed, const std::string& rel,
                                 const std::string& branch) {
  auto added = git::run_git({"-C", seed, "worktree", "add", rel, "-b", branch, "main"},
                            std::nullopt, SEED_STEP_LIMIT);
  if (added) return {};
  const git::GitError& error = added.error();
  switch (error.kind) {
    case git::GitError::Kind::TimedOut:
      return TrackedError::git_failed("worktree add timed out");
    case git::GitError::Kind::SpawnFailed:
    case git::GitError::Kind::Io:
      return map_git_error(error);
    case git::GitError::Kind::NonZeroExit:
      break;
  }
  const std::string text = lower(error.detail);
  if (text.find("already exists") == std::string::npos &&
      text.find("already used by worktree") == std::string::npos) {
    return TrackedError::worktree_failed(error.detail);
  }

  prune(seed);
  auto again =
      git::run_git({"-C", seed, "worktree", "add", rel, branch}, std::nullopt, SEED_STEP_LIMIT);
  if (again) return {};
  switch (again.error().kind) {
    case git::GitError::Kind::TimedOut:
      return TrackedError::git_failed("worktree add (fallback) timed out");
    case git::GitError::Kind::NonZeroExit:
      return TrackedError::worktree_failed(again.error().detail);
    default:
      return map_git_error(again.error());
  }
}

/// Creates the worktree at `folder`. Caller holds the store lock.
TrackedResult<fs::path> create_worktree(const fs::path& seed, TrailerScope scope,
                                        std::string_view name, const fs::path& folder) {
  const std::string branch = branch_name_for(scope, name);
  const std::string rel = fmt::format("../{}/{}", scope_dir_name(scope), std::string_view(name));
  // Stale entries of deleted folders would make the add fail; pruning only
  // here, under the lock, keeps it from racing another process's add.
  prune(seed.native());

  auto aside = clear_stray(folder, branch);
  if (!aside) return aside.error();
  auto added = add_worktree(seed.native(), rel, branch);
  if (aside->empty()) {
    if (!added) return added.error();
    return folder;
  }
  if (!added) {
    // Leave the stray folder as it was found.
    std::error_code ec;
    if (!exists_no_follow(folder)) fs::rename(*aside, folder, ec);
    if (exists_no_follow(*aside) && fs::is_directory(fs::symlink_status(*aside, ec))) {
      (void)merge_into(*aside, folder);
    }
    return added.error();
  }
  std::error_code ec;
  std::string outcome = "put its files back over the checkout";
  if (!fs::is_directory(fs::symlink_status(*aside, ec))) {
    outcome = "kept what stood there as " + aside->string();
  } else if (const Status merged = merge_into(*aside, folder); !merged.ok()) {
    outcome += " (what could not be moved is in " + aside->string() + ": " + merged.error() + ")";
  }
  fmt::print(stderr, "WARNING: tracked folder {} had no .git; re-added the worktree and {}\n",
             folder.string(), outcome);
  std::fflush(stderr);
  return folder;
}

}  // namespace

fs::path worktree_path_for(TrailerScope scope, std::string_view name) {
  return scope == TrailerScope::Agent ? kivery::agent_worktree_path(name)
                                      : kivery::project_worktree_path(name);
}

std::string branch_name_for(TrailerScope scope, std::string_view name) {
  return scope == TrailerScope::Agent ? kivery::agent_branch(name) : kivery::project_branch(name);
}

std::string_view scope_dir_name(TrailerScope scope) {
  return scope == TrailerScope::Agent ? "agents" : "projects";
}

TrackedResult<fs::path> ensure_worktree(TrailerScope scope, std::string_view name) {
  if (!validate_id_chars(name)) return TrackedError::invalid_id(std::string(name));
  auto seed = ensure_seed();
  if (!seed) return seed.error();
  const fs::path folder = worktree_path_for(scope, name);
  if (exists_no_follow(folder / ".git")) return folder;

  auto lock = StoreLock::acquire();
  if (!lock) return lock.error();
  if (exists_no_follow(folder / ".git")) return folder;  // made while we waited
  return create_worktree(*seed, scope, name, folder);
}

TrackedResult<fs::path> ensure_agent_worktree(std::string_view id) {
  return ensure_worktree(TrailerScope::Agent, id);
}

TrackedResult<fs::path> ensure_project_worktree(std::string_view name) {
  return ensure_worktree(TrailerScope::Project, name);
}

}  // namespace common::tracked
