/*
 * Judges whether a worktree folder and its entry under seed/worktrees still belong together, and
 * keeps a marker in that entry for a cheaper answer later. fault_in_files reads files alone;
 * find_fault adds one git call when those files look right. marked_whole accepts what mark_whole
 * wrote as long as the lock and HEAD still agree. The last two functions start from the entries
 * instead, so they also work for a folder that is gone.
 */
#include "common/tracked/tracked_health.h"

#include <fmt/core.h>

#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/text/utf8.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_seed.h"

namespace common::tracked {

namespace fs = std::filesystem;

namespace {

/// A small file of git's, without the line end git puts after it.
std::optional<std::string> read_line_file(const fs::path& path) {
  auto text = file_read::read_store_file(path);
  if (!text) return std::nullopt;
  return std::string(utf8::trim_white_space_end(*text));
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at, so a dangling one counts as existing; a lookup that fails counts
  // as absent.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string head_ref(std::string_view branch) { return "ref: refs/heads/" + std::string(branch); }

/// The problem with an entry's HEAD, or nothing when it names the branch.
std::optional<std::string> head_problem(const fs::path& admin, std::string_view branch) {
  const auto head = read_line_file(admin / "HEAD");
  if (head && *head == head_ref(branch)) return std::nullopt;
  // A detached HEAD, which holds a bare commit id, ends up here too, as does a file that could not
  // be read.
  if (!head || !head->starts_with("ref: refs/heads/")) return std::string("HEAD does not parse");
  // 16 is the length of "ref: refs/heads/", which the test above has established, so what is left
  // is the branch name.
  return fmt::format("HEAD names {} instead of {}", head->substr(16), branch);
}

WorktreeFault fault(WorktreeFault::Kind kind, std::string problem) {
  return {kind, std::move(problem)};
}

}  // namespace

// git keeps this lock while an add runs, so an add still at work looks the same as one cut short;
// the caller has to know that none is running.
bool add_interrupted(const fs::path& admin) {
  const auto reason = read_line_file(admin / "locked");
  return reason && *reason == ADD_IN_PROGRESS;
}

std::optional<WorktreeFault> fault_in_files(const fs::path& seed, const fs::path& folder,
                                            std::string_view branch) {
  using Kind = WorktreeFault::Kind;
  // The order matters: each test relies on what the earlier ones established, and the first fault
  // found is the one reported.
  if (!exists_no_follow(folder)) return fault(Kind::Missing, "its folder is gone");
  if (!exists_no_follow(folder / ".git")) return fault(Kind::NoGitLink, "its folder has no .git");
  const auto admin = linked_admin(folder);
  if (!admin || !same_place(admin->parent_path(), seed / "worktrees")) {
    return fault(Kind::BadGitLink, "its .git names no worktree entry of the seed");
  }
  if (!exists_no_follow(*admin)) {
    return fault(Kind::AdminGone, fmt::format("its worktree entry seed/worktrees/{} is gone",
                                              admin->filename().string()));
  }
  // The link must hold both ways. A copied worktree folder, for example, carries a .git naming the
  // entry of the original, whose gitdir still names the original folder.
  const auto back = read_line_file(*admin / "gitdir");
  if (!back || !same_place(fs::path(*back), folder / ".git")) {
    return fault(Kind::AdminElsewhere,
                 fmt::format("its worktree entry seed/worktrees/{} belongs to another folder",
                             admin->filename().string()));
  }
  if (add_interrupted(*admin)) {
    return fault(Kind::AddInterrupted, "a worktree add was interrupted (locked: initializing)");
  }
  if (auto problem = head_problem(*admin, branch)) return fault(Kind::HeadUnparsable, *problem);
  return std::nullopt;
}

TrackedResult<std::optional<WorktreeFault>> find_fault(const fs::path& seed, const fs::path& folder,
                                                       std::string_view branch) {
  // The file checks go first since they start no process and name the fault more precisely than
  // git would.
  if (auto found = fault_in_files(seed, folder, branch)) return found;
  auto resolved =
      git::run_git({"-C", folder.native(), "rev-parse", "--verify", "-q", "HEAD^{commit}"},
                   std::nullopt, SEED_STEP_LIMIT);
  if (resolved) return std::optional<WorktreeFault>();
  // --verify -q answers a reference that resolves to nothing with status 1
  // and no message; anything else is git failing to answer.
  if (resolved.error().kind == git::GitError::Kind::NonZeroExit &&
      utf8::trim_white_space(resolved.error().detail).empty()) {
    return std::optional<WorktreeFault>(fault(WorktreeFault::Kind::BranchMissing,
                                              fmt::format("branch {} does not resolve", branch)));
  }
  // A timeout or a git that cannot start is returned as an error, not a fault, so it is not taken
  // for a finding about the worktree.
  return map_git_error(resolved.error());
}

bool marked_whole(const fs::path& folder, std::string_view branch) {
  const auto admin = linked_admin(folder);
  if (!admin) return false;
  const auto marked = file_read::read_store_file(*admin / WHOLE_MARKER);
  // Compared byte for byte with the path mark_whole stored: a folder since moved, or spelled
  // differently, does not count as marked.
  if (!marked || *marked != folder.native()) return false;
  // Any lock refuses here, whatever its reason, while add_interrupted wants one exact text.
  if (exists_no_follow(*admin / "locked")) return false;
  return !head_problem(*admin, branch);
}

// Checks nothing but the link, so the caller must have found the worktree whole beforehand.
Status mark_whole(const fs::path& folder) {
  const auto admin = linked_admin(folder);
  if (!admin) return Status::failure("no worktree link in " + folder.string());
  return kivery::atomic_write_string(*admin / WHOLE_MARKER, folder.native());
}

std::vector<fs::path> admin_entries_naming(const fs::path& seed, const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // If the worktrees folder cannot be opened, ec makes this an end iterator and the list stays
  // empty.
  for (const auto& entry : fs::directory_iterator(seed / "worktrees", ec)) {
    const auto back = read_line_file(entry.path() / "gitdir");
    if (back && same_place(fs::path(*back), folder / ".git")) entries.push_back(entry.path());
  }
  return entries;
}

int unlock_interrupted_adds(const fs::path& seed, const fs::path& folder) {
  int unlocked = 0;
  for (const auto& admin : admin_entries_naming(seed, folder)) {
    // A lock with another reason, such as one a user set, is left in place.
    if (!add_interrupted(admin)) continue;
    std::error_code ec;
    if (fs::remove(admin / "locked", ec)) ++unlocked;
  }
  return unlocked;
}

}  // namespace common::tracked
