// Test helper: a small ext4 file system of its own, made in an image file
// and mounted through a loop device on a directory for the life of the
// object, for faults that only a real disk's layout shows (blocks smaller
// than a memory page, as mkfs makes for small file systems). Fill it with
// tmpfs_mount.h's Filler. Making and mounting it needs mkfs.ext4, mount(8)
// and privileges the machine may not give: ok() says whether it worked, and
// a test that needs it skips otherwise (and fails under CI=true).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

class LoopMount {
 public:
  /// Makes an ext4 of `bytes` with blocks of `block_size` bytes (none
  /// reserved for root) in the file `image`, and mounts it on `dir`
  /// (created when missing), whose root then has mode 0700.
  LoopMount(const std::filesystem::path& image, const std::filesystem::path& dir,
            std::uint64_t bytes, unsigned block_size);
  /// Unmounts on every path (lazily when a file on it is still open), which
  /// frees the loop device too, and removes the image.
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool ok() const { return mounted_; }
  /// Why the file system could not be made or mounted, in one line; empty
  /// when it worked.
  const std::string& refusal() const { return refusal_; }

 private:
  std::filesystem::path image_;
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string refusal_;
};

}  // namespace testing_support
