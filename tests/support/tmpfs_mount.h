// Test helper: a small tmpfs mounted on a directory for the life of the
// object, for faults a test makes on purpose (a read-only or full file
// system). Mounting needs privileges the machine may not give: ok() says
// whether it worked, and a test that needs it skips otherwise.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TmpfsMount {
 public:
  /// Creates `dir` when missing and mounts a tmpfs of `size` (e.g. "1m")
  /// with mode 0700 on it.
  TmpfsMount(const std::filesystem::path& dir, const std::string& size);
  /// Unmounts (and so empties) the directory on every path.
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return mounted_; }
  /// Remounts read-only (true) or writable (false); false when that fails.
  bool set_read_only(bool ro);

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace testing_support
