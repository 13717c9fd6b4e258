// The one error type of the tracked store, the translation of git runner
// errors into it, and the character rule for the names the store turns into
// folders and branches.
//
// Callers outside the store tell only InvalidId apart (a live command
// answers it with its own token) and otherwise print the display text.
//
// Concurrency: the once-per-process "git unavailable" warning is guarded by
// an atomic exchange; everything else is pure.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/tracked/git.h"

namespace common::tracked {

/// Printed once per process, the first time git cannot be started.
inline constexpr std::string_view GIT_UNAVAILABLE_WARNING =
    "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)";

struct TrackedError {
  enum class Kind {
    GitUnavailable,  ///< git could not be started; no payload
    GitFailed,       ///< a message, or git's error output as it was
    Io,              ///< the operating system's error text
    InvalidId,       ///< the id or name exactly as passed
    WorktreeFailed,  ///< git's error output of a refused `worktree add`
    InvalidTrigger,  ///< the trigger exactly as passed
  };
  Kind kind = Kind::GitUnavailable;
  std::string detail;

  static TrackedError git_unavailable() { return {Kind::GitUnavailable, {}}; }
  static TrackedError git_failed(std::string text) { return {Kind::GitFailed, std::move(text)}; }
  static TrackedError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TrackedError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id)}; }
  static TrackedError worktree_failed(std::string text) {
    return {Kind::WorktreeFailed, std::move(text)};
  }
  static TrackedError invalid_trigger(std::string trigger) {
    return {Kind::InvalidTrigger, std::move(trigger)};
  }

  /// The display text, e.g. "git failed: git timed out" or
  /// "invalid id: ../etc (must match [A-Za-z0-9_-]+)".
  std::string message() const;
  /// The variant's name and its payload, e.g. `GitFailed("git timed out")`
  /// or `GitUnavailable`, for warnings that must say which case it was.
  std::string diagnostic() const;
  bool operator==(const TrackedError&) const = default;
};

template <typename T>
using TrackedResult = Result<T, TrackedError>;

/// SpawnFailed becomes GitUnavailable (printing GIT_UNAVAILABLE_WARNING the
/// first time in the process), TimedOut GitFailed("git timed out"),
/// NonZeroExit GitFailed with git's error output unchanged, Io Io.
TrackedError map_git_error(const git::GitError& error);

/// True when `id` is not empty and only ASCII letters, digits, "_" and "-":
/// safe as one path component and inside a branch name. No length limit.
bool validate_id_chars(std::string_view id);

}  // namespace common::tracked
