/*
 * Checks files through their open descriptors and replaces files through temporary siblings. Both
 * open functions pass their result to finish_open, which wraps the descriptor in a Trusted only
 * after check accepts it. copy_replace reads from such a descriptor, so its bytes come from the
 * very file that was checked, while replace_contents takes new text and keeps the mode of the
 * existing file. Both leave the final rename to atomic_write.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/platform/atomic_write.h"
#include "common/platform/file_replace.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"

namespace common::file_replace {

namespace {

constexpr unsigned kPermissionBits = 0777;

Status errno_failure(int err) { return Status::failure(os_error::describe_errno(err)); }

// O_NOFOLLOW guards only the last component, so a name with a slash, or "..", could lead out of
// the checked directory.
bool is_one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The descriptor's checks: kind, owner and who may write it. Root's own
// files pass as well, since a system-wide install is owned by root.
// The permission bits of a descriptor that passes, else the reason.
Result<unsigned> check(int fd, Kind kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{os_error::describe_errno(errno)};
  const bool is_dir = S_ISDIR(st.st_mode);
  // RegularFile and Executable both need a regular file here; the execute bits are looked at last.
  if (kind == Kind::Directory ? !is_dir : !S_ISREG(st.st_mode)) {
    return Error{kind == Kind::Directory ? "not a directory" : "not a regular file"};
  }
  if (st.st_uid != private_fs::current_uid() && st.st_uid != 0) {
    return Error{"owned by another user"};
  }
  // Mode 0755 passes and 0775 is refused, whoever belongs to the group.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error{"writable by group or others"};
  // One execute bit of any class is enough: 0700 passes, 0644 does not.
  if (kind == Kind::Executable && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Error{"not executable"};
  }
  // The mask drops the file type and the set-id and sticky bits, so 0104755 becomes 0755 and a
  // copy does not inherit them.
  return static_cast<unsigned>(st.st_mode & kPermissionBits);
}

int open_flags(Kind kind) {
  // O_NONBLOCK: a FIFO planted at the name must not hold the hook waiting
  // for a writer; the check then refuses it.
  const int base = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  return kind == Kind::Directory ? base | O_DIRECTORY : base | O_NONBLOCK;
}

// Reads errno of the open that just failed, so callers pass the open's result straight in, with no
// other call between. A missing entry is a success holding an empty optional, which callers must
// tell apart from an error.
Result<std::optional<Trusted>> finish_open(int fd, Kind kind) {
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Trusted>();
    // O_NOFOLLOW on a link answers ELOOP, O_DIRECTORY on a file ENOTDIR.
    if (errno == ELOOP) return Error{"a symbolic link"};
    return Error{os_error::describe_errno(errno)};
  }
  const Result<unsigned> mode = check(fd, kind);
  if (!mode.ok()) {
    ::close(fd);
    return Error{mode.error()};
  }
  return std::optional<Trusted>(Trusted(fd, *mode));
}

}  // namespace

Trusted::~Trusted() {
  if (fd_ >= 0) ::close(fd_);
}

Trusted::Trusted(Trusted&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_) {}

Trusted& Trusted::operator=(Trusted&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source keeps -1, so the descriptor is closed once, by its new owner.
    fd_ = std::exchange(other.fd_, -1);
    mode_ = other.mode_;
  }
  return *this;
}

Result<std::optional<Trusted>> open_trusted(const fs::path& path, Kind kind) {
  return finish_open(::open(path.c_str(), open_flags(kind)), kind);
}

Result<std::optional<Trusted>> open_trusted_at(const Trusted& dir, std::string_view name,
                                               Kind kind) {
  if (!is_one_component(name)) return Error{"not a file name: " + std::string(name)};
  // The string copy supplies the terminating null that a string_view need not have; it lives until
  // openat has returned.
  return finish_open(::openat(dir.fd(), std::string(name).c_str(), open_flags(kind)), kind);
}

bool entry_exists_at(const Trusted& dir, std::string_view name) {
  if (!is_one_component(name)) return false;
  struct stat st {};
  return ::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status copy_replace(const Trusted& from, const fs::path& target) {
  auto tmp = atomic_write::create_sibling(target, from.mode());
  if (!tmp.ok()) return Status::failure(tmp.error());
  Status written = Status::success();
  // The read offset belongs to the open file and stays at the end after a copy; rewinding lets one
  // Trusted be copied to several targets.
  if (::lseek(from.fd(), 0, SEEK_SET) < 0) written = errno_failure(errno);
  char buf[1 << 16];
  while (written.ok()) {
    const ssize_t n = ::read(from.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      written = errno_failure(errno);
      break;
    }
    if (n == 0) break;
    // Writes may be partial: if 40000 of 65536 bytes are taken, the next round writes 25536 from
    // there. An interrupted write leaves the position alone and is repeated.
    for (ssize_t at = 0; written.ok() && at < n;) {
      const ssize_t put = ::write(tmp->fd, buf + at, static_cast<std::size_t>(n - at));
      if (put < 0 && errno != EINTR) written = errno_failure(errno);
      if (put > 0) at += put;
    }
  }
  // A failed copy comes through here too, carrying its error in written, so that the sibling is
  // dealt with in one place.
  return atomic_write::commit_sibling(std::move(*tmp), target, std::move(written),
                                      atomic_write::Flush::Content);
}

Status replace_contents(const fs::path& path, std::string_view text,
                        const std::function<Status()>& before_rename) {
  std::error_code ec;
  // The file a link names is what its owner keeps; the link stays in place.
  const fs::path target = fs::canonical(path, ec);
  // canonical needs an existing file, so a missing path or a dangling link ends here and no file
  // is created.
  if (ec) return Status::failure(ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return Status::failure("not a regular file");
  return atomic_write::replace(target, text, st.st_mode & kPermissionBits,
                               atomic_write::Flush::Content, before_rename);
}

}  // namespace common::file_replace
