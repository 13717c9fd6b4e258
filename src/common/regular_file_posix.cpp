/*
 * Reads a whole regular file and its modification time through a single descriptor, so the type
 * check and the bytes concern the same file even if the name is replaced meanwhile.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kivery.h"
#include "common/regular_file.h"

namespace common::regular_file {

Result<RegularFile> read_no_follow(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Result<RegularFile>::failure(kivery::describe_errno(errno));
  // Closes the descriptor on every return below; error texts are built from errno before this
  // close can change it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Result<RegularFile>::failure(kivery::describe_errno(errno));
  if (!S_ISREG(st.st_mode)) return Result<RegularFile>::failure("not a regular file");
  RegularFile file;
  file.mtime_epoch = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Reading goes on to end of file instead of trusting a size from fstat, so a file that grows
    // meanwhile is read further.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<RegularFile>::failure(kivery::describe_errno(errno));
    }
    file.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return file;
}

}  // namespace common::regular_file
