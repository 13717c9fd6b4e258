/*
 * Reads two file timestamps, one through statx and the other through lstat, and turns a failed
 * call into an empty optional.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "common/platform/file_times.h"

namespace common::file_times {

std::optional<std::chrono::system_clock::time_point> creation_time(
    const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &stx) != 0) {
    return std::nullopt;
  }
  // statx can succeed without a birth time; the mask tells which fields were filled, and without
  // this test a zeroed field would pass for 1970.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  const auto since =
      std::chrono::seconds(stx.stx_btime.tv_sec) + std::chrono::nanoseconds(stx.stx_btime.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::optional<std::int64_t> status_change_time_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace common::file_times
