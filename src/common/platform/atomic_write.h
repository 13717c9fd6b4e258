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
//
// A call that fails does not always say whether it took effect: a rename
// may answer an error after the name moved, and the folder's flush after a
// rename that did take effect fails with the new file in place. So a
// failed rename is looked at before it is answered (the sibling gone and
// the target there: it took effect), and replace_checked tells a target in
// place from one that is not; a caller never treats a record that is on
// disk as missing, nor runs again what it records.
//
// Tests put faults on these calls through write_faults.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/core/result.h"
#include "common/platform/folder_handle.h"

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

/// What a replacement left, for a caller that must know whether the new
/// content is in place when the call failed.
struct Replacement {
  /// Success, or why the replacement failed.
  Status status = Status::success();
  /// The target holds the new content: the rename took effect, even when
  /// `status` failed after it (the folder's flush).
  bool in_place = false;
};

/// replace, telling a target in place from one that is not.
Replacement replace_checked(const fs::path& target, std::string_view text, unsigned mode,
                            Flush flush, const std::function<Status()>& before_rename = {});

/// replace, for a file in a folder that is not kiv's own (a project's
/// `.claude`), held open and judged by the caller: the sibling is created,
/// flushed and renamed over `name`, and the folder flushed, all through the
/// folder's descriptor, so a folder swapped for a link after it was judged
/// is never written into. `name` is one entry of the folder (anything else
/// is refused); `flush` as for replace.
Status replace_in(const folder_handle::Folder& folder, std::string_view name,
                  std::string_view text, unsigned mode, Flush flush);

/// A record that decides what runs next (mode 0600, content and name
/// flushed). When the rename took effect and the folder's flush failed, the
/// flush is tried once more, and when that fails too the record is read
/// back: one that reads as `text` counts as written, since every process
/// now sees it and only a crash of the machine could take it back; the
/// error is kept for any other answer.
Status write_record(const fs::path& target, std::string_view text);

/// Removes the record at `path`; one that is already gone counts as
/// removed. The error names the cause.
Status remove_record(const fs::path& path);

}  // namespace common::atomic_write
