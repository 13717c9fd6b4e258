/*
 * Holds an exclusive flock on a lock file through a descriptor kept open by the object, so closing
 * that descriptor releases the lock. The holder chosen at construction decides the file's mode and
 * owner, the refusal text to expect, and how make_free() clears the way.
 */
#include "support/held_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/child_process.h"
#include "support/forked_child.h"

namespace testing_support {

std::vector<LockHolder> lock_holders() {
  if (!running_as_root()) return {LockHolder::OurOtherProcess};
  return {LockHolder::OurOtherProcess, LockHolder::AnotherUser};
}

std::string to_text(LockHolder holder) {
  return holder == LockHolder::AnotherUser ? "planted by another user"
                                           : "held by another kiv process";
}

HeldLock::HeldLock(const std::filesystem::path& path, LockHolder holder)
    : path_(path), holder_(holder) {
  const bool theirs = holder == LockHolder::AnotherUser;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, theirs ? 0666 : 0600);
  // The umask can take bits off the mode given to open, so fchmod sets 0666 explicitly before the
  // file is given away.
  const bool planted =
      fd_ >= 0 &&
      (!theirs || (::fchmod(fd_, 0666) == 0 && ::fchown(fd_, NOBODY_UID, NOBODY_UID) == 0));
  if (!planted || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a lock at " + path.string());
  }
}

HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HeldLock::refusal() const {
  return holder_ == LockHolder::AnotherUser
             ? "refusing lock file " + path_.string() + ": it is owned by another user"
             : "lock " + path_.string() + " is held by another process";
}

void HeldLock::make_free() {
  if (holder_ == LockHolder::AnotherUser) {
    (void)run_kiv({"doctor", "--fix"}, "");
    // The descriptor stays open here, so the old file remains locked until destruction.
    return;
  }
  ::close(fd_);
  // Keeps the destructor from closing the same descriptor number again.
  fd_ = -1;
}

}  // namespace testing_support
