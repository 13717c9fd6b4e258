// Telling files apart by what they are rather than by the names that reach
// them: the device and inode of a file, with its owner, size and change
// time. Two names reach the same file exactly when device and inode agree;
// a file replaced by a rename keeps its name but not its inode.
//
// A HeldFile keeps a file open: while it is held, the system cannot give the
// file's inode number to a new file, so "the file at this name has another
// inode now" stays a sure sign that someone replaced it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace common::file_identity {

/// What a stat of the file told.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  /// Last modification, nanoseconds since the Unix epoch.
  std::int64_t mtime_ns = 0;
  /// The owner's user id.
  std::uint32_t owner = 0;

  /// Same device and inode: one file, whatever its size or times.
  bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the file `path` names, links followed; nothing when it
/// cannot be read.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

/// The identity of an open descriptor; nothing when it cannot be read.
std::optional<FileIdentity> identity_of_open(int fd);

/// The file this process runs: /proc/self/exe, which reaches the image even
/// after its name was removed or renamed over.
std::optional<FileIdentity> running_executable();

/// The executable file a process runs, and whether users besides its owner
/// may write that file (its group or other write bit).
struct ProcessExecutable {
  FileIdentity file;
  bool others_can_write = false;
};

/// The executable file process `pid` runs, reached through the system's
/// entry of the process even after its name was removed or renamed over;
/// nothing when it cannot be read (a process that ended, one the system
/// keeps us from looking into, ids 0 and above INT_MAX).
std::optional<ProcessExecutable> executable_of(std::uint32_t pid);

/// A file kept open for as long as the object lives; move-only.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  /// Opens `path` for reading, not through a link at its last component;
  /// nothing when it cannot be opened.
  static std::optional<HeldFile> open(const std::filesystem::path& path);

  /// The held file's identity (nothing when it cannot be read).
  std::optional<FileIdentity> identity() const;

 private:
  explicit HeldFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace common::file_identity
