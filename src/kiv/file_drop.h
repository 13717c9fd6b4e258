// File drops: the way a live agent hands a longer text to its psyche. The
// agent writes ".claude/<id>-commune.md" or ".claude/<id>-signoff.md" under
// the directory it works in; its own poll notices the file and tells the
// psyche's perch "<id>-psyche" about it with a file_drop envelope naming the
// file's absolute path. The psyche wrapper reads the file and deletes it once
// consumed. Files are only looked at here, never read, changed or deleted.
//
// Each path is announced once while its file stays unchanged: the announced
// set remembers it, with the file's version (its inode and status change
// time), until a scan no longer finds the file. A file whose version moved
// is announced again: one rewritten, and one that a consumer claimed and put
// back (after a failed turn, or as a claim abandoned by a consumer that
// died), however quickly that happened between two scans. The set belongs
// to one polling process (its loop alone touches it), so a new poll
// announces every drop file that still exists once more; the consumer treats
// an announcement of a file already gone as done. The writer and the consumer work on the
// files from other processes; a file being written may be announced before
// it is complete. A drop that a consumer claimed (kiv/drop_claim.h) and
// abandoned by dying is put back under its name before each scan, and so
// announced again.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "common/platform/folder_handle.h"
#include "kiv/send.h"

namespace kiv::poll {

/// The drop kinds, in the order they are scanned and announced.
inline constexpr std::array<std::string_view, 2> DROP_KINDS = {"commune", "signoff"};

/// One drop file: its kind and its absolute path with forward slashes.
struct Drop {
  std::string kind;
  std::string path;
  bool operator==(const Drop&) const = default;
};

/// The drop file name of `kind` for perch `self_id`: "<id>-<kind>.md".
std::string drop_file_name(std::string_view self_id, std::string_view kind);

/// The folder of a project that holds its drops.
inline constexpr std::string_view DROP_DIR_NAME = ".claude";

/// `root`/.claude, where the drops of the project at `root` lie.
std::filesystem::path drop_dir(const std::filesystem::path& root);

/// The drops present under `root`/.claude for `self_id`, in kind order. Only
/// a regular file (not a symlink) named exactly drop_file_name in a
/// `.claude` that is no symlink counts, whatever its content; its path is
/// `root` canonicalized when possible, then `.claude` and its name, written
/// with forward slashes. Empty for an id that is not a valid agent id, and
/// when nothing is there.
std::vector<Drop> scan_drop_files(const std::filesystem::path& root, std::string_view self_id);

/// scan_drop_files of the drop folder of `root` already open as `folder`.
std::vector<Drop> scan_drop_files(const common::folder_handle::Folder& folder,
                                  const std::filesystem::path& root, std::string_view self_id);

/// What tells two states of the file at one path apart: its inode and its
/// status change time; empty when the file cannot be read.
std::string drop_version(const std::filesystem::path& path);

/// The announced drops: path to the version its file had when announced.
using AnnouncedDrops = std::map<std::string, std::string>;

/// The drops of `drops` not in `announced` with the version `version_of`
/// gives them (no function: every version is empty), in the given order.
/// Paths absent from `drops` leave the set (their file is gone) and every
/// drop of `drops` is in it afterwards with its version.
std::vector<Drop> dedupe_drops(AnnouncedDrops& announced, const std::vector<Drop>& drops,
                               const std::function<std::string(const Drop&)>& version_of = {});

/// One announcement made by FileDropAnnouncer::announce.
struct Announcement {
  Drop drop;
  std::string envelope;
  /// Which road the envelope took, or why it could go neither way.
  common::Result<send::Route> delivery;
};

/// The announcement step of one polling process, holding its announced set.
/// Not thread-safe: the poll loop alone calls it.
class FileDropAnnouncer {
 public:
  /// For the perch `self_id`, whose psyche's perch is "<self_id>-psyche".
  explicit FileDropAnnouncer(std::string self_id);

  /// Puts abandoned claims under `root`/.claude back under their drop
  /// names, then scans `root` (the poll's current directory), and for each drop not yet
  /// announced delivers its file_drop envelope, sent by the perch, to the
  /// psyche's perch. A drop whose delivery failed outright is forgotten
  /// again, so the next step retries it. Returns what was attempted, in
  /// order; nothing for an invalid id.
  std::vector<Announcement> announce(const std::filesystem::path& root);

  /// The paths announced and still present at the last step.
  const AnnouncedDrops& announced() const { return announced_; }

 private:
  std::string self_id_;
  AnnouncedDrops announced_;
};

}  // namespace kiv::poll
