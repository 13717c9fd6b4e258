#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/append_file.h"
#include "common/kivery.h"
#include "common/private_fs.h"

namespace common::append_file {

namespace {

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int err) { return kivery::describe_errno(err); }

// Writes `bytes` with one write call; a short write is an error.
Status write_once(int fd, std::string_view bytes, const std::filesystem::path& path) {
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::failure(errno_text(errno));
  if (static_cast<std::size_t>(n) != bytes.size()) {
    return Status::failure("short write to " + path.string());
  }
  return Status::success();
}

// The directory holding `path`, which must be a private one of ours.
Status check_directory(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  return private_fs::check_private_dir(dir.empty() ? "." : dir, "directory");
}

}  // namespace

Status append_private(const std::filesystem::path& path, std::string_view bytes) {
  if (auto dir = check_directory(path); !dir.ok()) return dir;
  const int raw = ::open(path.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (raw < 0) return Status::failure(errno_text(errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::failure(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Status::failure("refusing " + path.string() + ": not a file");
  if (st.st_uid != ::geteuid()) {
    return Status::failure("refusing " + path.string() + ": it is owned by another user (uid " +
                           std::to_string(st.st_uid) + ")");
  }
  // A file of ours that others could read or write (left by an older build,
  // say) is made private before anything more goes into it.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) {
    return Status::failure(errno_text(errno));
  }
  return write_once(fd.get(), bytes, path);
}

Status append_lines(const std::filesystem::path& path, std::string_view lines) {
  // The user's file may be a link (it is theirs, outside the home), so an
  // existing one is opened through links; a new one is created where the
  // name is, never through a dangling link.
  int raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Created by someone else in between: theirs to have made, ours to append to.
    if (raw < 0 && errno == EEXIST) {
      raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    }
  }
  if (raw < 0) return Status::failure(errno_text(errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::failure(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Status::failure("refusing " + path.string() + ": not a file");
  std::string text;
  if (st.st_size > 0) {
    char last = '\n';
    const ssize_t n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    if (n < 0) return Status::failure(errno_text(errno));
    if (n == 1 && last != '\n') text += '\n';
  }
  text += lines;
  return write_once(fd.get(), text, path);
}

}  // namespace common::append_file
