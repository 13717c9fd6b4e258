// Whether an existing SQLite file (a spool or the registry) is intact:
// SQLite's quick integrity check, run over the file as it stands on disk,
// write-ahead log included. The doctor runs it. It opens the file read-only:
// it never creates the database, writes nothing into it and leaves its log
// where it is (SQLite may create the empty log and shared-memory files that
// a read of a write-ahead-log database needs).
#pragma once

#include <filesystem>
#include <string>

namespace common::sqlite {

/// What the check found.
struct QuickCheck {
  enum class Kind {
    Intact,     ///< the check answered "ok"
    Damaged,    ///< not a database, or damaged pages, indexes or structure
    Unchecked,  ///< the file could not be checked (missing, busy, no access)
  };
  Kind kind = Kind::Unchecked;
  /// Damaged: the first of SQLite's findings; Unchecked: the error.
  std::string detail;
};

/// Checks the database at `path`, which must exist (a link is not
/// followed). Waits for other processes' locks as long as a store's busy
/// timeout.
QuickCheck quick_check(const std::filesystem::path& path);

}  // namespace common::sqlite
