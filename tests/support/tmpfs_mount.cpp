#include "support/tmpfs_mount.h"

#include <sys/mount.h>

namespace testing_support {

TmpfsMount::TmpfsMount(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  const std::string opts = "size=" + size + ",mode=0700";
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::set_read_only(bool ro) {
  const unsigned long flags = MS_REMOUNT | (ro ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, nullptr) == 0;
}

}  // namespace testing_support
