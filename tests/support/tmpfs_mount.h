// Test helper: a small tmpfs mounted on a directory for the life of the
// object, for faults a test makes on purpose (a read-only or full file
// system), and a filler that takes what is left of its room. Mounting needs
// privileges the machine may not give: ok() says whether it worked, and a
// test that needs it skips otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

class TmpfsMount {
 public:
  /// Creates `dir` when missing and mounts a tmpfs of `size` (e.g. "1m")
  /// with mode 0700 on it; with `inodes`, the file system holds no more
  /// than that many files and folders (its root included).
  TmpfsMount(const std::filesystem::path& dir, const std::string& size,
             std::optional<std::uint64_t> inodes = std::nullopt);
  /// Unmounts (and so empties) the directory on every path.
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return mounted_; }
  /// Why the mount was refused (the system's words); empty when it worked.
  const std::string& refusal() const { return refusal_; }
  /// Remounts read-only (true) or writable (false); false when that fails.
  bool set_read_only(bool ro);

  /// Bytes and inodes still free for an unprivileged writer.
  std::uint64_t free_bytes() const;
  std::uint64_t free_inodes() const;

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string refusal_;
};

/// What a filler takes of a file system: its data blocks or its inodes.
enum class Exhaust { Space, Inodes };

/// Takes what is left of one resource of the file system holding `where`:
/// for Space a file at `where` grown until a write meets ENOSPC, for Inodes
/// a folder at `where` filled with empty files until a creation meets it.
/// Gives everything back when it goes.
class Filler {
 public:
  Filler(std::filesystem::path where, Exhaust what);
  ~Filler();
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;

  /// Takes what is free now (again after others gave some back); true once
  /// the file system refused with ENOSPC, false on any other error (then
  /// error() says which).
  bool fill();
  /// Gives back all but `bytes` (Space) or `inodes` (Inodes): the file is
  /// cut short, or as many empty files go. Call after fill().
  void leave_free(std::uint64_t amount);
  /// Gives everything back; fill() takes it again.
  void release();

  const std::string& error() const { return error_; }

 private:
  bool fill_space();
  bool fill_inodes();

  std::filesystem::path where_;
  Exhaust what_;
  std::size_t files_ = 0;  ///< empty files made so far (Inodes)
  std::string error_;
};

}  // namespace testing_support
