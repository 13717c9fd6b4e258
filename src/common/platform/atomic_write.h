// Replacing a file whole: the new content is written into a temporary
// sibling of the target that no other writer shares, flushed as the caller
// asks, and renamed over the target, so a reader sees the old file or the
// new one, never half of either. This is the one way kiv writes a file in
// place; every writer names its temporary file from `next_unique`.
//
// The sibling is "<target name>.<pid>.<n>.tmp", created exclusively and
// never through a link; a name left behind by a crashed process that had
// our pid is passed over for the next number. On every failure the target
// is untouched and the sibling removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace common::atomic_write {

namespace fs = std::filesystem;

/// How far a replacement is on disk when it returns.
enum class Flush {
  /// Not flushed: a crash of the machine may leave the old file, or an
  /// empty one; a crash of the process never leaves half a file. For
  /// caches and files rewritten often on the hooks' path.
  None,
  /// The new content is on disk before the rename (what another program's
  /// file or an executable needs).
  Content,
  /// And the rename too (the directory is flushed afterwards): a state that
  /// must survive a power loss once the call returned.
  ContentAndName,
};

/// A number that no other call in this process answers: together with the
/// pid, and a time where names must sort, it names a file no other writer
/// uses.
std::uint64_t next_unique();

/// A temporary sibling of `target` opened for writing, with `mode` (the
/// umask does not narrow it).
struct Sibling {
  int fd = -1;
  fs::path path;
};

/// Creates the sibling (see above).
Result<Sibling> create_sibling(const fs::path& target, unsigned mode);

/// Finishes a replacement begun with create_sibling: given what writing it
/// answered, flushes and closes the sibling, runs `before_rename` (its
/// failure stops the replacement) and renames the sibling over `target`.
Status commit_sibling(Sibling sibling, const fs::path& target, Status written, Flush flush,
                      const std::function<Status()>& before_rename = {});

/// Writes `text` as the whole new content of `target`, with `mode`.
Status replace(const fs::path& target, std::string_view text, unsigned mode, Flush flush,
               const std::function<Status()>& before_rename = {});

}  // namespace common::atomic_write
