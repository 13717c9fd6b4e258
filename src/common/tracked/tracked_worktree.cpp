#include "common/tracked/tracked_worktree.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "common/home/kivery.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/text/utf8.h"
#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_health.h"
#include "common/tracked/tracked_lock.h"
#include "common/tracked/tracked_seed.h"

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
/// directory into a directory entry by entry), then removes `from`. With
/// `keep_git_link`, a `.git` of `from` itself stays there (the new
/// worktree's own link must not be replaced), so `from` stays too. The
/// first error, if any.
Status merge_into(const fs::path& from, const fs::path& to, bool keep_git_link = false) {
  std::error_code ec;
  Status first = Status::success();
  auto note = [&first](const std::error_code& e) {
    if (e && first.ok()) first = Status::failure(os_error::describe_errno(e.value()));
  };
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    if (keep_git_link && entry.path().filename() == ".git") {
      kept = true;
      continue;
    }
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
  if (kept) {
    if (first.ok()) first = Status::failure("a .git of its own was kept aside");
    return first;
  }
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
    if (ec) return TrackedError::io(os_error::describe_errno(ec.value()));
    return fs::path();
  }
  // A fresh name the legacy import never takes; an earlier leftover stays.
  // The branch ends at the first "." (no id holds one), so a process that
  // finds the folder aside after this one died knows whose files they are.
  const std::string base =
      std::string(ASIDE_PREFIX) + branch + "." + std::to_string(process::current_pid());
  fs::path aside = kivery::tracked_root() / base;
  for (int n = 2; exists_no_follow(aside); ++n) {
    aside = kivery::tracked_root() / (base + "." + std::to_string(n));
  }
  fs::rename(folder, aside, ec);
  if (ec) return TrackedError::io(os_error::describe_errno(ec.value()));
  return aside;
}

/// `worktree add`, and on "already exists" the fallback that checks out an
/// existing branch. Caller holds the store lock.
TrackedResult<void> add_worktree(const std::string& seed, const std::string& rel,
                                 const std::string& branch) {
  auto added =
      git::run_git(with_store_identity(seed, {"worktree", "add", rel, "-b", branch, "main"}),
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
  auto again = git::run_git(with_store_identity(seed, {"worktree", "add", rel, branch}),
                            std::nullopt, SEED_STEP_LIMIT);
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

/// Whether `branch` resolves to a commit in the seed; nothing when git
/// gives no clear answer.
std::optional<bool> branch_resolves(const std::string& seed, const std::string& branch) {
  auto resolved = git::run_git(
      {"-C", seed, "rev-parse", "--verify", "-q", "refs/heads/" + branch + "^{commit}"},
      std::nullopt, SEED_STEP_LIMIT);
  if (resolved) return true;
  if (resolved.error().kind == git::GitError::Kind::NonZeroExit &&
      utf8::trim_white_space(resolved.error().detail).empty()) {
    return false;
  }
  return std::nullopt;
}

/// Why a repair was needed, as the start of its warning.
std::string repair_reason(const WorktreeFault& fault, int unlocked) {
  switch (fault.kind) {
    case WorktreeFault::Kind::Missing:
      return "was gone while its worktree entry stayed locked by an interrupted add";
    case WorktreeFault::Kind::NoGitLink:
      return "had no .git";
    default:
      break;
  }
  std::string reason = "was not a whole worktree (" + fault.problem + ")";
  if (unlocked > 0) reason += " and its interrupted add was unlocked";
  return reason;
}

/// Puts the folder's files, moved to `aside`, back as they were found after
/// a failed add.
void restore_aside(const fs::path& aside, const fs::path& folder) {
  std::error_code ec;
  if (!exists_no_follow(folder)) fs::rename(aside, folder, ec);
  if (exists_no_follow(aside) && fs::is_directory(fs::symlink_status(aside, ec))) {
    (void)merge_into(aside, folder);
  }
}

/// Adds the worktree at `folder` anew: what stands there (but its broken
/// `.git` link) is moved out of the way and put back over the checkout, and
/// entries left locked by an add that never finished are unlocked so that
/// git's prune drops them. A folder that was a worktree whose branch is
/// gone as well (the seed was lost) starts a new branch with its files as
/// the first commit. Caller holds the store lock.
TrackedResult<fs::path> add_anew(const fs::path& seed, TrailerScope scope, std::string_view name,
                                 const fs::path& folder, const WorktreeFault& fault) {
  const std::string branch = branch_name_for(scope, name);
  const std::string rel = fmt::format("../{}/{}", scope_dir_name(scope), std::string_view(name));
  // No commit or session row of this worktree may run while its files are
  // moved aside and back.
  auto hold = lock_worktree(scope, name);
  if (!hold) return hold.error();

  const bool was_worktree =
      fault.kind != WorktreeFault::Kind::Missing && fault.kind != WorktreeFault::Kind::NoGitLink;
  std::error_code ec;
  if (was_worktree && fs::is_regular_file(fs::symlink_status(folder / ".git", ec))) {
    fs::remove(folder / ".git", ec);
    if (ec) return TrackedError::io(os_error::describe_errno(ec.value()));
  }
  const int unlocked = unlock_interrupted_adds(seed, folder);
  const bool branch_lost = was_worktree && branch_resolves(seed.native(), branch) == false;
  // Stale entries of deleted folders would make the add fail; pruning only
  // here, under the lock, keeps it from racing another process's add.
  prune(seed.native());

  auto aside = clear_stray(folder, branch);
  if (!aside) return aside.error();
  auto added = add_worktree(seed.native(), rel, branch);
  if (!added) {
    if (!aside->empty()) restore_aside(*aside, folder);
    return added.error();
  }

  std::string outcome;
  if (!aside->empty()) {
    if (!fs::is_directory(fs::symlink_status(*aside, ec))) {
      outcome = " and kept what stood there as " + aside->string();
    } else if (const Status merged = merge_into(*aside, folder, true); !merged.ok()) {
      outcome = " and put its files back over the checkout (what could not be moved is in " +
                aside->string() + ": " + merged.error() + ")";
    } else {
      outcome = " and put its files back over the checkout";
    }
  }
  if (auto whole = find_fault(seed, folder, branch); whole && !*whole) (void)mark_whole(folder);

  if (branch_lost && !aside->empty()) {
    const std::string subject = fmt::format(
        "rebuild: {} \u2014 the folder's files, after its branch was lost", std::string_view(name));
    auto committed = commit_worktree_payload_locked(folder, {"."}, subject, scope, COMMIT_LIMIT);
    outcome = fmt::format(
        "; its branch {} was lost with the seed, so it starts again with the folder's files as "
        "its first commit{}",
        branch, committed ? "" : " (not committed: " + committed.error().message() + ")");
  }
  // A folder that is simply gone, or an empty stray one, is no news.
  const bool news =
      unlocked > 0 || !aside->empty() ||
      (fault.kind != WorktreeFault::Kind::Missing && fault.kind != WorktreeFault::Kind::NoGitLink);
  if (news) {
    fmt::print(stderr, "WARNING: tracked folder {} {}; re-added the worktree{}\n", folder.string(),
               repair_reason(fault, unlocked), outcome);
    std::fflush(stderr);
  }
  return folder;
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

/// The process of a leftover of this build's name (without ASIDE_PREFIX):
/// the number after the first ".".
std::optional<std::uint32_t> aside_pid(std::string_view rest) {
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(dot + 1);
  digits = digits.substr(0, digits.find('.'));
  if (!is_digits(digits) || digits.size() > 10) return std::nullopt;
  const std::uint64_t pid = std::stoull(std::string(digits));
  if (pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

/// The branch of a leftover's name (without ASIDE_PREFIX): up to the first
/// "." for this build's names. An older build wrote "<branch>-<pid>", with
/// "-<n>" added when that was taken; when the two readings differ, the one
/// whose branch is in the seed counts, and none when both or neither are.
std::optional<std::string> aside_branch(const fs::path& seed, std::string_view rest) {
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    return std::string(rest.substr(0, dot));
  }
  std::vector<std::string> readings;
  std::string_view left = rest;
  for (int strip = 0; strip < 2; ++strip) {
    const std::size_t dash = left.rfind('-');
    if (dash == std::string_view::npos || !is_digits(left.substr(dash + 1))) break;
    left = left.substr(0, dash);
    readings.emplace_back(left);
  }
  if (readings.size() == 1) return readings.front();
  if (readings.size() != 2) return std::nullopt;
  const bool first = branch_resolves(seed.native(), readings[0]) == true;
  const bool second = branch_resolves(seed.native(), readings[1]) == true;
  if (first == second) return std::nullopt;
  return first ? readings[0] : readings[1];
}

/// The scope and name of `branch` ("a-<id>" or "p-<name>"); nothing for
/// any other text.
std::optional<std::pair<TrailerScope, std::string>> owner_of_branch(std::string_view branch) {
  for (const TrailerScope scope : {TrailerScope::Agent, TrailerScope::Project}) {
    const std::string prefix = branch_name_for(scope, "");
    if (branch.starts_with(prefix) && validate_id_chars(branch.substr(prefix.size()))) {
      return std::pair{scope, std::string(branch.substr(prefix.size()))};
    }
  }
  return std::nullopt;
}

std::vector<LeftAside> list_left_aside(const fs::path& seed) {
  std::vector<LeftAside> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kivery::tracked_root(), ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(ASIDE_PREFIX)) continue;
    std::error_code e;
    const auto status = entry.symlink_status(e);
    if (e) continue;
    // An empty folder holds nothing to put back.
    if (fs::is_directory(status) && fs::is_empty(entry.path(), e)) continue;
    LeftAside left{entry.path(), std::nullopt};
    if (fs::is_directory(status)) {
      if (const auto branch =
              aside_branch(seed, std::string_view(file).substr(ASIDE_PREFIX.size()))) {
        left.owner = owner_of_branch(*branch);
      }
    }
    found.push_back(std::move(left));
  }
  std::sort(found.begin(), found.end(),
            [](const LeftAside& a, const LeftAside& b) { return a.aside < b.aside; });
  return found;
}

/// Puts back over the whole worktree at `folder` the files that a repair
/// which never finished (its process died) left aside for it: they are
/// newer than what the branch checked out. Caller holds the store lock, so
/// every leftover is a dead process's.
void put_back_left_aside(const fs::path& seed, TrailerScope scope, std::string_view name,
                         const fs::path& folder) {
  for (const LeftAside& left : list_left_aside(seed)) {
    if (!left.owner || left.owner->first != scope || left.owner->second != name) continue;
    // What this process's own repair could not put back it has reported.
    const std::string rest = left.aside.filename().string().substr(ASIDE_PREFIX.size());
    if (aside_pid(rest) == process::current_pid()) continue;
    auto hold = lock_worktree(scope, name);
    if (!hold) return;
    const Status merged = merge_into(left.aside, folder, true);
    fmt::print(stderr,
               "WARNING: tracked folder {} had files left aside at {} by a repair that never "
               "finished; {}\n",
               folder.string(), left.aside.string(),
               merged.ok() ? "put them back over the checkout"
                           : "put back what could be moved (" + merged.error() + ")");
    std::fflush(stderr);
  }
}

/// Makes the worktree at `folder` whole: marks it when it is, adds it anew
/// when it is not; then puts back what an interrupted repair left aside.
/// Caller holds the store lock.
TrackedResult<fs::path> make_whole(const fs::path& seed, TrailerScope scope, std::string_view name,
                                   const fs::path& folder) {
  const std::string branch = branch_name_for(scope, name);
  auto found = find_fault(seed, folder, branch);
  if (!found) return found.error();
  if (!*found) {
    (void)mark_whole(folder);
  } else if (auto added = add_anew(seed, scope, name, folder, **found); !added) {
    return added.error();
  }
  put_back_left_aside(seed, scope, name, folder);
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

namespace {

// `folder`, a worktree, closed to other users when found open to them
// (git makes it under the umask; a home once open left it so): the files
// in it are an agent's memory and session log.
fs::path close_to_others(const fs::path& folder) {
  if (auto info = private_fs::inspect(folder);
      info.ok() && info->exists && private_fs::refusal_reason(*info, true).empty()) {
    (void)private_fs::tighten_or_refuse(folder, *info);
  }
  return folder;
}

}  // namespace

TrackedResult<fs::path> ensure_worktree(TrailerScope scope, std::string_view name) {
  if (!validate_id_chars(name)) return TrackedError::invalid_id(std::string(name));
  auto seed = ensure_seed();
  if (!seed) return seed.error();
  // The worktrees' folder must be ours alone: another user's could hold a
  // worktree of theirs under our agent's name.
  if (auto st = private_fs::ensure_private_dir(kivery::tracked_root() / scope_dir_name(scope),
                                               "tracked store directory");
      !st.ok()) {
    return TrackedError::io(st.error());
  }
  const fs::path folder = worktree_path_for(scope, name);
  const std::string branch = branch_name_for(scope, name);
  if (marked_whole(folder, branch)) return close_to_others(folder);

  auto lock = StoreLock::acquire();
  if (!lock) return lock.error();
  if (marked_whole(folder, branch)) return close_to_others(folder);  // made whole while we waited
  auto made = make_whole(*seed, scope, name, folder);
  if (!made) return made;
  // git makes the worktree's administrative entry under the umask too.
  if (const auto admin = linked_admin(folder)) close_to_others(*admin);
  return close_to_others(folder);
}

TrackedResult<void> mend_worktree(TrailerScope scope, std::string_view name) {
  if (!validate_id_chars(name)) return TrackedError::invalid_id(std::string(name));
  auto seed = ensure_seed();
  if (!seed) return seed.error();
  auto lock = StoreLock::acquire();
  if (!lock) return lock.error();
  const fs::path folder = worktree_path_for(scope, name);
  const auto left = list_left_aside(*seed);
  const bool has_left_aside = std::any_of(left.begin(), left.end(), [&](const LeftAside& l) {
    return l.owner && l.owner->first == scope && l.owner->second == name;
  });
  if (exists_no_follow(folder) || has_left_aside) {
    auto whole = make_whole(*seed, scope, name, folder);
    if (!whole) return whole.error();
    return {};
  }
  // No folder: its entry only has to go; the next use adds the worktree
  // again from its branch.
  (void)unlock_interrupted_adds(*seed, folder);
  prune(seed->native());
  if (!admin_entries_naming(*seed, folder).empty()) {
    return TrackedError::git_failed("its worktree entry is still there after the prune");
  }
  return {};
}

std::vector<LeftAside> files_left_aside() { return list_left_aside(kivery::seed_path()); }

Status prune_stale_entries() {
  auto lock = StoreLock::acquire();
  if (!lock) return Status::failure(lock.error().message());
  auto pruned =
      git::run_git({"-C", kivery::seed_path().native(), "worktree", "prune", "--expire=now"},
                   std::nullopt, PRUNE_LIMIT);
  if (!pruned) return Status::failure(pruned.error().message());
  return Status::success();
}

TrackedResult<fs::path> ensure_agent_worktree(std::string_view id) {
  return ensure_worktree(TrailerScope::Agent, id);
}

TrackedResult<fs::path> ensure_project_worktree(std::string_view name) {
  return ensure_worktree(TrailerScope::Project, name);
}

}  // namespace common::tracked
