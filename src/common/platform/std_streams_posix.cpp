// POSIX implementation of the standard streams (see std_streams.h).
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/platform/os_error.h"
#include "common/platform/std_streams.h"

namespace common::std_streams {

namespace {

int fd_of(Stream stream) {
  switch (stream) {
    case Stream::In:
      return STDIN_FILENO;
    case Stream::Out:
      return STDOUT_FILENO;
    case Stream::Err:
      return STDERR_FILENO;
  }
  return -1;
}

}  // namespace

Status write_all(Stream stream, std::string_view bytes) {
  const int fd = fd_of(stream);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Status::failure(os_error::describe_errno(n < 0 ? errno : EIO));
  }
  return Status::success();
}

Result<std::string> read_to_end(Stream stream) {
  const int fd = fd_of(stream);
  std::string bytes;
  // A page at a time: what is read here is mostly a line or two, and stdio
  // would first look the descriptor over and take a buffer of its own.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return Result<std::string>::failure(os_error::describe_errno(errno));
    }
  }
}

}  // namespace common::std_streams
