#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/hook_road.h"
#include "common/platform/atomic_write.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"

namespace common::atomic_write {

namespace {

Status errno_failure(int err) { return Status::failure(os_error::describe_errno(err)); }

Status write_all(int fd, std::string_view bytes) {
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

std::uint64_t next_unique() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

KIV_HOOK_ROAD Result<Sibling> create_sibling(const fs::path& target, unsigned mode) {
  const std::string stem =
      target.filename().native() + "." + std::to_string(process::current_pid()) + ".";
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path tmp = target.parent_path() / (stem + std::to_string(next_unique()) + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // a leftover of an earlier process with our pid
      return Error{os_error::describe_errno(errno)};
    }
    if ((mode & 0777) != 0600 && ::fchmod(fd, mode & 0777) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error{os_error::describe_errno(err)};
    }
    return Sibling{fd, tmp};
  }
  return Error{"cannot create a temporary file beside " + target.string()};
}

KIV_HOOK_ROAD Status commit_sibling(Sibling sibling, const fs::path& target, Status written,
                                    Flush flush, const std::function<Status()>& before_rename) {
  if (written.ok() && flush != Flush::None && ::fsync(sibling.fd) != 0) {
    written = errno_failure(errno);
  }
  if (::close(sibling.fd) != 0 && written.ok() && errno != EINTR) written = errno_failure(errno);
  if (written.ok() && before_rename) written = before_rename();
  if (written.ok() && ::rename(sibling.path.c_str(), target.c_str()) != 0) {
    written = errno_failure(errno);
  }
  if (!written.ok()) {
    ::unlink(sibling.path.c_str());
    return written;
  }
  // The rename itself is on disk once the directory is.
  if (flush == Flush::ContentAndName) return private_fs::sync_file(target.parent_path());
  return written;
}

KIV_HOOK_ROAD Status replace(const fs::path& target, std::string_view text, unsigned mode,
                             Flush flush, const std::function<Status()>& before_rename) {
  auto sibling = create_sibling(target, mode);
  if (!sibling.ok()) return Status::failure(sibling.error());
  const int fd = sibling->fd;
  return commit_sibling(std::move(*sibling), target, write_all(fd, text), flush, before_rename);
}

}  // namespace common::atomic_write
