/*
 * Turns a failed git run into the store's error type, and that error into text. map_git_error
 * picks the kind and, where there is one, the detail; message() and diagnostic() later switch on
 * that kind. The one shared state is a process-wide flag behind the warning.
 */
#include "common/tracked/tracked_error.h"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>

namespace common::tracked {

namespace {

std::atomic<bool> git_unavailable_warned{false};

/// `text` as a double-quoted literal: quotes, backslashes and control
/// characters escaped, so a diagnostic stays on one line.
std::string as_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string TrackedError::message() const {
  // The detail goes in raw, so git output of several lines stays several lines; diagnostic() is
  // the one that escapes it.
  switch (kind) {
    case Kind::GitUnavailable:
      return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed:
      return "git failed: " + detail;
    case Kind::Io:
      return "io error: " + detail;
    case Kind::InvalidId:
      return "invalid id: " + detail + " (must match [A-Za-z0-9_-]+)";
    case Kind::WorktreeFailed:
      return "worktree add failed: " + detail;
    case Kind::InvalidTrigger:
      return "invalid trigger: " + detail + " (must be one of boot|pulse|commune|signoff)";
  }
  return {};
}

std::string TrackedError::diagnostic() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "GitUnavailable";
    case Kind::GitFailed:
      return "GitFailed(" + as_literal(detail) + ")";
    case Kind::Io:
      return "Io(" + as_literal(detail) + ")";
    case Kind::InvalidId:
      return "InvalidId(" + as_literal(detail) + ")";
    case Kind::WorktreeFailed:
      return "WorktreeFailed(" + as_literal(detail) + ")";
    case Kind::InvalidTrigger:
      return "InvalidTrigger(" + as_literal(detail) + ")";
  }
  return {};
}

TrackedError map_git_error(const git::GitError& error) {
  switch (error.kind) {
    case git::GitError::Kind::SpawnFailed:
      // exchange sets the flag and hands back its old value in one step, so when two threads fail
      // together just one of them sees false and prints.
      if (!git_unavailable_warned.exchange(true)) {
        fmt::print(stderr, "{}\n", GIT_UNAVAILABLE_WARNING);
        std::fflush(stderr);
      }
      return TrackedError::git_unavailable();
    case git::GitError::Kind::TimedOut:
      return TrackedError::git_failed("git timed out");
    case git::GitError::Kind::NonZeroExit:
      return TrackedError::git_failed(error.detail);
    case git::GitError::Kind::Io:
      return TrackedError::io(error.detail);
  }
  return TrackedError::git_failed(error.message());
}

bool validate_id_chars(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    // Spelled-out ranges do not depend on the locale as isalnum does, and a byte of a non-ASCII
    // letter falls outside them.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace common::tracked
