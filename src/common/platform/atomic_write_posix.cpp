/*
 * Replaces files by writing a temporary sibling and renaming it over the target, by path or
 * through an open folder descriptor. By path, a sibling is created, filled, then handed to one
 * commit routine that flushes, closes, runs the caller's last check and renames; the folder
 * variant does the same steps itself with the *at calls. The outcome of each step travels in one
 * status, so the first failure skips the later steps but still reaches the close and the unlink.
 * The removal and the steps of a replacement first ask write_faults for an injected error, keyed
 * by the target's path and not the sibling's.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/core/hook_road.h"
#include "common/platform/atomic_write.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/write_faults.h"

namespace common::atomic_write {

namespace {

Status errno_failure(int err) { return Status::failure(os_error::describe_errno(err)); }

// Loops because write may take only part of the bytes: of 10 bytes with 4 taken, the next round
// offers the remaining 6. The fault is asked for once, before the first byte, so it applies to
// empty content too. `target` serves only that question; the bytes go to `fd`.
Status write_all(int fd, const fs::path& target, std::string_view bytes) {
  if (const int err = write_faults::injected(write_faults::Call::Write, target); err != 0) {
    return errno_failure(err);
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::success();
}

}  // namespace

// One atomic counter serves both ways of creating a sibling, so two threads replacing the same
// target get different names.
std::uint64_t next_unique() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

// For a target `state` in process 4242 with the counter at 7, the sibling is `state.4242.7.tmp`.
// It sits in the target's own folder because rename cannot cross file systems. On success the
// caller owns the open descriptor and must pass it on to be closed.
KIV_HOOK_ROAD Result<Sibling> create_sibling(const fs::path& target, unsigned mode) {
  const std::string stem =
      target.filename().native() + "." + std::to_string(process::current_pid()) + ".";
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path tmp = target.parent_path() / (stem + std::to_string(next_unique()) + ".tmp");
    if (const int err = write_faults::injected(write_faults::Call::Create, target); err != 0) {
      return Error{os_error::describe_errno(err)};
    }
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // a leftover of an earlier process with our pid
      return Error{os_error::describe_errno(errno)};
    }
    // The mode given to open is narrowed by the umask, fchmod's is not: 0644 under a umask of 077
    // would otherwise end as 0600. Only the nine permission bits are taken from `mode`.
    if ((mode & 0777) != 0600 && ::fchmod(fd, mode & 0777) != 0) {
      // Kept first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error{os_error::describe_errno(err)};
    }
    return Sibling{fd, tmp};
  }
  return Error{"cannot create a temporary file beside " + target.string()};
}

namespace {

// Renames the sibling over the target. A rename that answers an error is
// looked at first: when the sibling is gone and the target is there, the
// name moved, and the answer is success.
Status rename_over(const fs::path& from, const fs::path& target) {
  // An injected Rename fault skips the real rename, so the sibling is still there and the error
  // stands. RenameDone reports an error after a real rename, which leads into the look below.
  int err = write_faults::injected(write_faults::Call::Rename, target);
  if (err == 0) {
    if (::rename(from.c_str(), target.c_str()) == 0) {
      err = write_faults::injected(write_faults::Call::RenameDone, target);
    } else {
      err = errno;
    }
  }
  if (err == 0) return Status::success();
  struct stat st {};
  // Both halves are needed: a missing sibling alone could also mean that someone removed it. `err`
  // holds the rename's own error, since these calls change errno.
  if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT && ::lstat(target.c_str(), &st) == 0) {
    return Status::success();
  }
  return errno_failure(err);
}

Status sync_folder(const fs::path& target) {
  if (const int err = write_faults::injected(write_faults::Call::SyncFolder, target); err != 0) {
    return errno_failure(err);
  }
  return private_fs::sync_file(target.parent_path());
}

// Takes over the sibling's descriptor and closes it on every path, even when `written` arrives as
// a failure.
Replacement commit(Sibling sibling, const fs::path& target, Status written, Flush flush,
                   const std::function<Status()>& before_rename) {
  if (written.ok() && flush != Flush::None) {
    if (const int err = write_faults::injected(write_faults::Call::Sync, target); err != 0) {
      written = errno_failure(err);
    } else if (::fsync(sibling.fd) != 0) {
      written = errno_failure(errno);
    }
  }
  // An interrupted close is not counted as a failure, and a close error never replaces an earlier
  // one.
  if (::close(sibling.fd) != 0 && written.ok() && errno != EINTR) written = errno_failure(errno);
  if (written.ok() && before_rename) written = before_rename();
  if (written.ok()) written = rename_over(sibling.path, target);
  if (!written.ok()) {
    ::unlink(sibling.path.c_str());
    return {written, false};
  }
  // The rename itself is on disk once the directory is.
  if (flush == Flush::ContentAndName) return {sync_folder(target), true};
  return {written, true};
}

}  // namespace

KIV_HOOK_ROAD Status commit_sibling(Sibling sibling, const fs::path& target, Status written,
                                    Flush flush, const std::function<Status()>& before_rename) {
  return commit(std::move(sibling), target, std::move(written), flush, before_rename).status;
}

KIV_HOOK_ROAD Replacement replace_checked(const fs::path& target, std::string_view text,
                                          unsigned mode, Flush flush,
                                          const std::function<Status()>& before_rename) {
  auto sibling = create_sibling(target, mode);
  if (!sibling.ok()) return {Status::failure(sibling.error()), false};
  // Copied out first: the call below both moves the sibling and writes to it, and arguments are
  // evaluated in no fixed order. The write is finished before commit starts.
  const int fd = sibling->fd;
  return commit(std::move(*sibling), target, write_all(fd, target, text), flush, before_rename);
}

KIV_HOOK_ROAD Status replace(const fs::path& target, std::string_view text, unsigned mode,
                             Flush flush, const std::function<Status()>& before_rename) {
  return replace_checked(target, text, mode, flush, before_rename).status;
}

Status replace_in(const folder_handle::Folder& folder, std::string_view name,
                  std::string_view text, unsigned mode, Flush flush) {
  if (!folder_handle::Folder::is_entry_name(name)) {
    return Status::failure("not a name in the folder: " + std::string(name));
  }
  const int dir = folder.descriptor();
  const std::string target_name(name);
  // For the fault seam and for messages only: nothing is opened by it.
  const fs::path target = folder.path() / target_name;
  const std::string stem = target_name + "." + std::to_string(process::current_pid()) + ".";
  std::string tmp;
  int fd = -1;
  // Only a name already taken leads to another round, with the next number; any other error
  // returns at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (const int err = write_faults::injected(write_faults::Call::Create, target); err != 0) {
      return errno_failure(err);
    }
    tmp = stem + std::to_string(next_unique()) + ".tmp";
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno_failure(errno);
  }
  if (fd < 0) return Status::failure("cannot create a temporary file beside " + target.string());
  Status written = Status::success();
  // From here a failure is recorded instead of returned, so that the descriptor is closed and the
  // temporary name removed below.
  if ((mode & 0777) != 0600 && ::fchmod(fd, mode & 0777) != 0) written = errno_failure(errno);
  if (written.ok()) written = write_all(fd, target, text);
  if (written.ok() && flush != Flush::None) {
    if (const int err = write_faults::injected(write_faults::Call::Sync, target); err != 0) {
      written = errno_failure(err);
    } else if (::fsync(fd) != 0) {
      written = errno_failure(errno);
    }
  }
  if (::close(fd) != 0 && written.ok() && errno != EINTR) written = errno_failure(errno);
  if (written.ok()) {
    if (const int err = write_faults::injected(write_faults::Call::Rename, target); err != 0) {
      written = errno_failure(err);
    } else if (::renameat(dir, tmp.c_str(), dir, target_name.c_str()) != 0) {
      written = errno_failure(errno);
    }
  }
  if (!written.ok()) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return written;
  }
  if (flush != Flush::ContentAndName) return written;
  // The name has already moved, so a failure from here on is answered with the new content in
  // place.
  if (const int err = write_faults::injected(write_faults::Call::SyncFolder, target); err != 0) {
    return errno_failure(err);
  }
  if (::fsync(dir) != 0) return errno_failure(errno);
  return written;
}

Status write_record(const fs::path& target, std::string_view text) {
  Replacement done = replace_checked(target, text, 0600, Flush::ContentAndName);
  // Settles the two clear cases: all done, or the target not replaced. What remains is a record in
  // place whose folder flush failed.
  if (done.status.ok() || !done.in_place) return done.status;
  if (sync_folder(target).ok()) return Status::success();
  const auto back = private_fs::read_regular_file(target);
  if (back.ok() && *back == text) return Status::success();
  return done.status;
}

Status remove_record(const fs::path& path) {
  // An injected ENOENT is treated like a real one and answers success.
  int err = write_faults::injected(write_faults::Call::Remove, path);
  if (err == 0) {
    if (::unlink(path.c_str()) == 0) return Status::success();
    err = errno;
  }
  if (err == ENOENT) return Status::success();
  return errno_failure(err);
}

}  // namespace common::atomic_write
