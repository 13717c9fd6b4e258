/*
 * Fills a preallocated string from getrandom, looping until it is full, so a caller gets the whole
 * count or an error.
 */
#include <sys/random.h>

#include <cerrno>

#include "common/platform/os_error.h"
#include "common/platform/random_bytes.h"

namespace common::random_bytes {

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::string>::failure(os_error::describe_errno(errno));
    }
    // A call may deliver fewer bytes than asked; the next continues after them.
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace common::random_bytes
