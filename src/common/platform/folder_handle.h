// A folder held open while kiv works in it, for folders that are not kiv's
// own (a project's `.claude`): another user who can write in a folder above
// may swap the folder for a symbolic link between a look at it and the next
// call that names a path through it, and that call would then act on a
// folder of their choosing. So the folder is opened once, without following
// a link in its last component, judged on that open descriptor, and every
// later read, rename, link and removal in it goes through the descriptor:
// whatever happens to the path afterwards, they act on the folder that was
// judged. Names passed to a Folder are single entries, never paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/core/result.h"
#include "common/platform/regular_file.h"

namespace common::folder_handle {

/// Why a folder could not be opened.
struct OpenError {
  bool gone = false;    ///< nothing is at the path
  std::string message;  ///< the system's description, or what is there instead
};

/// What the open folder is, seen on its descriptor.
struct FolderFacts {
  /// It belongs to the user this process runs as.
  bool owned_by_caller = false;
  /// Its owner (for a message when it is not the caller).
  std::uint32_t owner = 0;
  /// Users besides its owner may create, rename or remove entries in it.
  bool others_can_write = false;
};

/// What kind of entry a name of the folder is, seen without following a
/// link.
enum class EntryType { None, Regular, Directory, Symlink, Other };

/// What an entry of the folder is, seen without following a link.
struct EntryFacts {
  EntryType type = EntryType::None;  ///< None: nothing there, or it cannot be seen
  bool owned_by_caller = false;
  std::uint32_t owner = 0;
  /// Its group or other write permission is set.
  bool others_can_write = false;
};

class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  /// The folder at `path`, opened without following a symbolic link in its
  /// last component; a link, a file or anything but a directory there is an
  /// error.
  static Result<Folder, OpenError> open(const std::filesystem::path& path);

  /// The path it was opened by, for messages.
  const std::filesystem::path& path() const { return path_; }

  /// Its descriptor, for the platform's own calls that work inside the
  /// folder (atomic_write::replace_in); -1 for a folder never opened.
  int descriptor() const { return fd_; }

  /// True when `name` is one entry of a folder: not empty, no "/", not "."
  /// or "..".
  static bool is_entry_name(std::string_view name);

  /// What it is, from its descriptor; nothing when fstat fails.
  std::optional<FolderFacts> facts() const;

  /// The regular file `name` in it, as regular_file::read_no_follow reads a
  /// path (a link, a FIFO or a directory is an error), capped at
  /// `max_bytes` when given.
  Result<regular_file::RegularFile> read(std::string_view name,
                                         std::optional<std::size_t> max_bytes = {}) const;

  /// What `name` is, without following a link there.
  EntryFacts entry(std::string_view name) const;

  /// The names of its entries, "." and ".." left out.
  Result<std::vector<std::string>> names() const;

  /// rename(2) of `from` to `to`, both in this folder.
  std::error_code rename(std::string_view from, std::string_view to) const;
  /// A second name `to` for the file `from` (never replacing an entry).
  std::error_code link(std::string_view from, std::string_view to) const;
  /// Removes the file `name`.
  std::error_code remove(std::string_view name) const;

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace common::folder_handle
