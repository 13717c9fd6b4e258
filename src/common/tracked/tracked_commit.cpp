#include "common/tracked/tracked_commit.h"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

#include "common/home/kivery.h"
#include "common/platform/file_lock.h"
#include "common/text/utf8.h"
#include "common/tracked/tracked_health.h"
#include "common/tracked/tracked_lock.h"
#include "common/tracked/tracked_seed.h"
#include "common/tracked/tracked_worktree.h"

namespace common::tracked {

namespace fs = std::filesystem;

namespace {

/// True when `file` stays inside the folder it is relative to.
bool stays_inside(const std::string& file) {
  const fs::path p(file);
  if (file.empty() || p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

/// Removes the lock files git leaves behind when it is killed mid-commit,
/// when they are older than `limit`. Caller holds the worktree lock, so no
/// git of ours is running in this worktree.
void remove_stale_git_locks(const fs::path& folder, const std::string& branch,
                            std::chrono::milliseconds limit) {
  std::vector<fs::path> candidates = {kivery::seed_path() / "refs" / "heads" / (branch + ".lock")};
  if (const auto git_dir = linked_admin(folder)) {
    candidates.push_back(*git_dir / "index.lock");
    candidates.push_back(*git_dir / "HEAD.lock");
  }
  const auto now = fs::file_time_type::clock::now();
  for (const auto& lock : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(lock, ec))) continue;
    const auto written = fs::last_write_time(lock, ec);
    if (ec || now - written <= limit) continue;
    if (fs::remove(lock, ec)) {
      fmt::print(stderr,
                 "WARNING: removed stale git lock {} (left by a git stopped at its limit)\n",
                 lock.string());
      std::fflush(stderr);
    }
  }
}

}  // namespace

std::string cap_short_50(std::string_view body) {
  constexpr std::size_t kMax = 50;
  const std::string valid = utf8::to_lossy(body);
  const std::string_view line = utf8::trim_white_space(utf8::first_line(valid));
  if (utf8::scalar_count(line) <= kMax) return std::string(line);
  return std::string(utf8::prefix_scalars(line, kMax)) + "\u2026";
}

std::string compose_commit_subject(std::string_view kind, std::string_view agent_id,
                                   std::string_view event, std::string_view body) {
  const std::string excerpt = cap_short_50(body);
  if (excerpt.empty()) return fmt::format("{}: {} {}", kind, agent_id, event);
  return fmt::format("{}: {} {} \u2014 {}", kind, agent_id, event, excerpt);
}

namespace {

/// The files, checked before git runs.
TrackedResult<void> check_files(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    if (!stays_inside(file)) {
      return TrackedError::git_failed("refusing to stage a path outside the worktree: " + file);
    }
  }
  return {};
}

/// A commit git reported made whose subject is not `subject`: git writes
/// the message to a file of its git folder and commits what it reads back,
/// so a write of that file that failed (a full disk, a failing device)
/// gives a commit with a short or empty subject and git still succeeds.
/// Such a commit is taken back (the branch returns to its parent; what was
/// staged stays staged) so that it is not committed, as the caller is told,
/// and the next commit of the same files makes it whole. Nothing when HEAD
/// carries `subject`.
std::optional<TrackedError> check_subject(const std::string& dir, std::string_view subject,
                                          std::chrono::milliseconds limit, bool& stands) {
  // One line each: the commit, its parents, its subject (git trims the
  // ends of a message's lines, so the given one is compared trimmed too).
  auto head =
      git::run_git({"-C", dir, "show", "-s", "--format=%H%n%P%n%s", "HEAD"}, std::nullopt, limit);
  if (!head) return map_git_error(head.error());
  const std::string& text = *head;
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  const std::string commit = text.substr(0, first);
  const std::string parents =
      first == std::string::npos ? "" : text.substr(first + 1, second - first - 1);
  const std::string got = second == std::string::npos ? "" : text.substr(second + 1);
  const std::string_view wanted = utf8::trim_white_space_end(subject);
  if (got == wanted) return std::nullopt;

  std::string said = fmt::format(
      "git committed {} with the subject \"{}\" instead of \"{}\" (its message file was not "
      "written whole)",
      commit, got, wanted);
  const std::string parent = parents.substr(0, parents.find(' '));
  if (parent.empty()) {
    stands = true;
    return TrackedError::git_failed(said + "; the commit stands");
  }
  // Moved back only from this very commit: nothing else moves the branch
  // while the worktree lock is held, but git checks it all the same.
  auto undone = git::run_git(with_store_identity(dir, {"update-ref", "-m",
                                                       "kiv: take back a commit with a damaged "
                                                       "message",
                                                       "HEAD", parent, commit}),
                             std::nullopt, limit);
  if (!undone) {
    stands = true;
    return TrackedError::git_failed(
        said + "; it could not be taken back: " + map_git_error(undone.error()).message());
  }
  return TrackedError::git_failed(said + "; the commit was taken back");
}

/// One try at staging and committing with `message`, whose first line is
/// `subject`. `again` is set when the try failed in a way another may
/// mend: git ran and refused, and left no commit of its own standing.
TrackedResult<void> try_commit(const std::string& dir, const std::vector<std::string>& files,
                               std::string_view subject, const std::string& message,
                               std::chrono::milliseconds limit, bool& again) {
  again = false;
  const auto refused = [&](const git::GitError& error) {
    again = error.kind == git::GitError::Kind::NonZeroExit;
    return map_git_error(error);
  };
  for (const auto& file : files) {
    auto added = git::run_git({"-C", dir, "add", "--", file}, std::nullopt, limit);
    if (!added) return refused(added.error());
  }
  // The message always has its subject and trailers: an empty one can only
  // be a message file git could not write, which git refuses this way.
  auto committed =
      git::run_git(with_store_identity(dir, {"commit", "-m", message}), std::nullopt, limit);
  if (!committed) return refused(committed.error());
  bool stands = false;
  if (auto damaged = check_subject(dir, subject, limit, stands)) {
    again = !stands;
    return *damaged;
  }
  return {};
}

/// Stages and commits with `message`, whose first line is `subject`.
/// Caller holds the worktree lock.
TrackedResult<void> commit_with_message(const fs::path& folder,
                                        const std::vector<std::string>& files,
                                        std::string_view subject, const std::string& message,
                                        git::TrailerScope scope, std::chrono::milliseconds limit) {
  remove_stale_git_locks(folder, branch_name_for(scope, folder.filename().string()), limit);
  const std::string dir = folder.native();
  bool again = false;
  auto first = try_commit(dir, files, subject, message, limit, again);
  // A read or write git was refused once (a failing device, a disk full
  // for a moment) ends git with words that seldom name the file and never
  // the cause ("unable to write new index file", "not a git repository"),
  // and a fault that passed leaves nothing for the store write check to
  // find. git leaves the store as it was before the command, so the same
  // commit is tried once more: a fault that passed is then no failure, and
  // one that lasts fails the second try too, where the write check finds
  // it. Files a failed try left committed (nothing to commit) need no
  // second try; the caller tells that case apart.
  if (first || !again || committed_as_they_stand(folder, files, limit)) return first;
  return try_commit(dir, files, subject, message, limit, again);
}

}  // namespace

TrackedResult<void> commit_worktree_payload(const fs::path& folder,
                                            const std::vector<std::string>& files,
                                            std::string_view subject, git::TrailerScope scope,
                                            std::chrono::milliseconds limit) {
  if (auto checked = check_files(files); !checked) return checked;
  // Stamped before the lock: its git questions are no reason to make other
  // commits of this worktree wait.
  const std::string message =
      std::string(subject) + "\n\n" + git::commit_trailers(git::stamp(), scope);
  auto lock = lock_worktree(scope, folder.filename().string());
  if (!lock) return lock.error();
  return commit_with_message(folder, files, subject, message, scope, limit);
}

TrackedResult<void> commit_worktree_payload_locked(const fs::path& folder,
                                                   const std::vector<std::string>& files,
                                                   std::string_view subject,
                                                   git::TrailerScope scope,
                                                   std::chrono::milliseconds limit) {
  if (auto checked = check_files(files); !checked) return checked;
  const std::string message =
      std::string(subject) + "\n\n" + git::commit_trailers(git::stamp(), scope);
  return commit_with_message(folder, files, subject, message, scope, limit);
}

TrackedResult<void> commit_agent_payload_with_timeout(std::string_view agent_id,
                                                      const std::vector<std::string>& files,
                                                      std::string_view subject,
                                                      std::chrono::milliseconds limit) {
  auto folder = ensure_agent_worktree(agent_id);
  if (!folder) return folder.error();
  return commit_worktree_payload(*folder, files, subject, git::TrailerScope::Agent, limit);
}

bool committed_as_they_stand(const fs::path& folder, const std::vector<std::string>& files,
                             std::chrono::milliseconds limit) {
  if (check_files(files).ok() == false) return false;
  std::vector<std::string> args{"-C", folder.native(), "status", "--porcelain", "--"};
  args.insert(args.end(), files.begin(), files.end());
  auto status = git::run_git(args, std::nullopt, limit);
  if (!status || !status->empty()) return false;
  // Tracked at all: an untracked, ignored file would show nothing either.
  std::vector<std::string> tracked{"-C", folder.native(), "ls-files", "--error-unmatch", "--"};
  tracked.insert(tracked.end(), files.begin(), files.end());
  return git::run_git(tracked, std::nullopt, limit).ok();
}

TrackedResult<void> commit_agent_payload(std::string_view agent_id,
                                         const std::vector<std::string>& files,
                                         std::string_view subject) {
  return commit_agent_payload_with_timeout(agent_id, files, subject, COMMIT_LIMIT);
}

}  // namespace common::tracked
