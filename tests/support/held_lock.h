// Test helper: a lock kiv cannot have, held for as long as the object lives,
// standing in for either of its holders: another kiv process (a hook that
// hangs) holding a lock file of ours, or another user who made the lock
// file while the home was open to everyone (mode 0666, theirs) and can
// hold it at any time. The test process itself holds the lock: whose file
// it is matters to kiv, not who holds it. A file of another user needs root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

enum class LockHolder { OurOtherProcess, AnotherUser };

/// The holders a test can stand in for here: AnotherUser only as root.
std::vector<LockHolder> lock_holders();

/// "held by another kiv process" or "planted by another user".
std::string to_text(LockHolder holder);

class HeldLock {
 public:
  /// Takes the lock at `path` (whose directory must exist) as `holder`
  /// would; throws when that fails.
  HeldLock(const std::filesystem::path& path, LockHolder holder);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  /// The start of what kiv says when it cannot have the lock: "lock <path>
  /// is held by another process" or "refusing lock file <path>: it is owned
  /// by another user".
  std::string refusal() const;

  /// Lets kiv have the lock from now on, as the user would: ours is
  /// released; a planted file is moved aside by `kiv doctor --fix`.
  void make_free();

 private:
  std::filesystem::path path_;
  LockHolder holder_;
  int fd_ = -1;
};

}  // namespace testing_support
