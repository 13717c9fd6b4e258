#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/append_file.h"
#include "common/kivery.h"

namespace common::append_file {

Status append_private(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::failure(kivery::describe_errno(errno));
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) return Status::failure(kivery::describe_errno(write_errno));
  if (static_cast<std::size_t>(n) != bytes.size()) {
    return Status::failure("short write to " + path.string());
  }
  return Status::success();
}

}  // namespace common::append_file
