#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/core/hook_road.h"
#include "common/platform/append_file.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"

namespace common::append_file {

namespace {

std::string errno_text(int err) { return os_error::describe_errno(err); }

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

// Appends `bytes` to the open file `fd` when it is a regular file of ours,
// made private first.
Status append_to_own(int fd, const std::filesystem::path& path, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::failure(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Status::failure("refusing " + path.string() + ": not a file");
  if (st.st_uid != private_fs::current_uid()) {
    return Status::failure("refusing " + path.string() + ": it is owned by another user (uid " +
                           std::to_string(st.st_uid) + ")");
  }
  // A file of ours that others could read or write (left by an older build,
  // say) is made private before anything more goes into it.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    return Status::failure(errno_text(errno));
  }
  return write_once(fd, bytes, path);
}

// Appends `lines` to the open file `fd`, after a line feed when the regular
// file holds something that does not end in one. The caller names the file;
// the causes here do not repeat it.
Status append_after_line_end(int fd, std::string_view lines) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::failure(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Status::failure("not a regular file");
  std::string text;
  if (st.st_size > 0) {
    char last = '\n';
    const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0) return Status::failure(errno_text(errno));
    if (n == 1 && last != '\n') text += '\n';
  }
  text += lines;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::failure(errno_text(errno));
  // What did land stays: other writers may have appended after it since.
  if (static_cast<std::size_t>(n) != text.size()) {
    return Status::failure("short write (" + std::to_string(n) + " of " +
                           std::to_string(text.size()) + " bytes)");
  }
  return Status::success();
}

}  // namespace

Status append_private(const std::filesystem::path& path, std::string_view bytes) {
  if (auto dir = check_directory(path); !dir.ok()) return dir;
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Status::failure(errno_text(errno));
  Status appended = append_to_own(fd, path, bytes);
  ::close(fd);
  return appended;
}

KIV_HOOK_ROAD Status append_lines(const std::filesystem::path& path, std::string_view lines) {
  // The user's file may be a link (it is theirs, outside the home), so an
  // existing one is opened through links; a new one is created where the
  // name is, never through a dangling link.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Created by someone else in between: theirs to have made, ours to append to.
    if (fd < 0 && errno == EEXIST)
      fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return Status::failure(errno_text(errno));
  Status appended = append_after_line_end(fd, lines);
  ::close(fd);
  return appended;
}

}  // namespace common::append_file
