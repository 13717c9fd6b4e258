/*
 * Writes space-padded text over a file of known length through one descriptor. Both entry points
 * open without following a final link and settle the length first: create sets it with ftruncate,
 * overwrite takes it from fstat. The text then goes through padded_write and write_at_start, and
 * close_after ends both paths.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/platform/fixed_file.h"
#include "common/platform/os_error.h"

namespace common::fixed_file {

namespace {

Status errno_failure(int err) { return Status::failure(os_error::describe_errno(err)); }

// Writes `bytes` at offset 0 of `fd`, whole.
Status write_at_start(int fd, std::string_view bytes) {
  std::size_t done = 0;
  // pwrite may take fewer bytes than asked, so each round resumes at done: if 60 of 100 bytes went
  // in, the next call writes 40 at offset 60.
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    // No progress counts as an I/O error; otherwise the loop might never end.
    if (n == 0) return errno_failure(EIO);
    done += static_cast<std::size_t>(n);
  }
  return Status::success();
}

Status padded_write(int fd, std::string_view text, std::size_t size) {
  if (text.size() > size) return Status::failure("the text does not fit the file");
  std::string bytes(text);
  // The spaces are written too, so no tail of a longer old text remains: "ab" at size 5 becomes
  // "ab" and three spaces.
  bytes.resize(size, ' ');
  return write_at_start(fd, bytes);
}

Status close_after(int fd, Status written) {
  // close runs first in the condition, so the descriptor is released even after a failed write,
  // whose error is then the one returned.
  if (::close(fd) != 0 && written.ok() && errno != EINTR) return errno_failure(errno);
  return written;
}

}  // namespace

Status create(const std::filesystem::path& path, std::string_view text, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_failure(errno);
  Status written = Status::success();
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) written = errno_failure(errno);
  if (written.ok()) written = padded_write(fd, text, size);
  return close_after(fd, std::move(written));
}

Status overwrite(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_failure(errno);
  struct stat st {};
  Status written = Status::success();
  if (::fstat(fd, &st) != 0) {
    written = errno_failure(errno);
  } else if (!S_ISREG(st.st_mode)) {
    written = Status::failure("not a regular file");
  } else {
    written = padded_write(fd, text, static_cast<std::size_t>(st.st_size));
  }
  return close_after(fd, std::move(written));
}

}  // namespace common::fixed_file
