// The stamp of the current repository and its two commit counts, kept
// between processes: a live agent's session start shows both, and asking
// git costs two processes every time, though the repository rarely moved
// since the last start.
//
// What is kept (one JSON file, given by the caller, private to the user):
// the stamp and head kind git gave, the counts, the stored commit the first
// count was taken from, and the repository's own files that decide them,
// read without git: HEAD (which must name a branch), that branch's loose
// ref, the identity (inode, size, change time) of packed-refs and config,
// and the upstream's loose ref named in config. A later reading whose files
// read the same uses what is kept and runs no git; any difference, and
// anything unusual (a detached or unborn head, a linked worktree whose .git
// is a file, a file that cannot be read), asks git as read_stamp does and
// keeps the new answer when the head is a branch.
//
// The file is written whole through a temporary sibling; concurrent starts
// each write a complete one and the last stands. A file that does not parse
// or has another version is taken as absent and replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/tracked/git.h"

namespace common::git {

/// A stamp of the current directory with the two counts of the psyche's
/// download.
struct CountedReading {
  Stamp stamp;
  /// Commits in HEAD since the stored commit; nothing when git could not say.
  std::optional<std::uint64_t> since;
  /// Commits on the upstream not yet in HEAD; nothing when git could not say.
  std::optional<std::uint64_t> unpulled;
};

/// read_stamp_at(current directory), commits_since(stored) and commits_unpulled of the current
/// directory, through the file `kept` (see above). `stored` is the commit
/// the first count starts from; without it that count is absent.
CountedReading read_counted(const std::filesystem::path& kept,
                            const std::optional<std::string>& stored);

/// What the repository's files say about the current directory's head and
/// upstream, read without git; nothing when anything is unusual. Exposed
/// for tests.
std::optional<std::string> repository_fingerprint(const std::filesystem::path& dir);

}  // namespace common::git
