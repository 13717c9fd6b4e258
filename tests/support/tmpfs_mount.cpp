/*
 * Mounts a size-limited tmpfs and uses up bytes or inodes, so that code can meet a full or
 * read-only file system. TmpfsMount keeps the reason for a refused mount in refusal_ instead of
 * throwing it. Filler knows only a path and fills whichever file system holds it until the kernel
 * answers ENOSPC; leave_free then gives part of that back, and release deletes the rest.
 */
#include "support/tmpfs_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace testing_support {

TmpfsMount::TmpfsMount(const std::filesystem::path& dir, const std::string& size,
                       std::optional<std::uint64_t> inodes)
    : dir_(dir) {
  std::filesystem::create_directories(dir_);
  std::string opts = "size=" + size + ",mode=0700";
  if (inodes) opts += ",nr_inodes=" + std::to_string(*inodes);
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  if (!mounted_) refusal_ = std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  // A plain unmount fails with EBUSY while a file in it is open; MNT_DETACH takes the mount out of
  // the tree at once.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::set_read_only(bool ro) {
  const unsigned long flags = MS_REMOUNT | (ro ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, nullptr) == 0;
}

std::uint64_t TmpfsMount::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  // f_bavail counts units of f_frsize bytes: 16 units of 4096 give 65536. A failed statvfs also
  // answers 0.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t TmpfsMount::free_inodes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  return st.f_favail;
}

Filler::Filler(std::filesystem::path where, Exhaust what) : where_(std::move(where)), what_(what) {}

Filler::~Filler() { release(); }

bool Filler::fill() {
  error_.clear();
  return what_ == Exhaust::Space ? fill_space() : fill_inodes();
}

bool Filler::fill_space() {
  // O_APPEND lets a fill after leave_free go on at the file's end instead of overwriting its
  // start.
  const int fd = ::open(where_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No inode for the file itself: the room it would take is no use to
    // anyone else either.
    if (errno == ENOSPC) return true;
    error_ = "open " + where_.string() + ": " + std::strerror(errno);
    return false;
  }
  // Big blocks first, then smaller ones for the last pages, down to the
  // byte that no longer fits.
  std::vector<char> block(1 << 20, 'f');
  std::size_t size = block.size();
  bool refused = false;
  while (!refused && error_.empty()) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSPC) {
      error_ = "write " + where_.string() + ": " + std::strerror(errno);
    } else if (size > 1) {
      // The sizes tried are 1048576, 65536, 4096, 256, 16 and 1; only a refused single byte counts
      // as full.
      size /= 16;
      if (size == 0) size = 1;
    } else {
      refused = true;
    }
  }
  ::close(fd);
  return refused;
}

bool Filler::fill_inodes() {
  std::error_code ec;
  if (!std::filesystem::is_directory(where_, ec) && ::mkdir(where_.c_str(), 0700) != 0) {
    if (errno == ENOSPC) return true;
    error_ = "mkdir " + where_.string() + ": " + std::strerror(errno);
    return false;
  }
  for (;;) {
    const std::filesystem::path file = where_ / std::to_string(files_);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ++files_;
      continue;
    }
    if (errno == EEXIST) {
      // A name that is already there is counted like a created one, so leave_free may unlink it
      // too.
      ++files_;
      continue;
    }
    if (errno == ENOSPC) return true;
    error_ = "create " + file.string() + ": " + std::strerror(errno);
    return false;
  }
}

void Filler::leave_free(std::uint64_t amount) {
  if (what_ == Exhaust::Space) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(where_, ec);
    if (ec) return;
    // Cuts from the end: 1000000 bytes with an amount of 4096 become 995904, and a larger amount
    // than the size empties the file.
    std::filesystem::resize_file(where_, size > amount ? size - amount : 0, ec);
    return;
  }
  for (; amount > 0 && files_ > 0; --amount) {
    // Files go from the highest number down, so with files_ at 10 an amount of 3 removes 9, 8 and
    // 7, and the next fill resumes at 7.
    --files_;
    ::unlink((where_ / std::to_string(files_)).c_str());
  }
}

void Filler::release() {
  std::error_code ec;
  std::filesystem::remove_all(where_, ec);
  files_ = 0;
}

}  // namespace testing_support
