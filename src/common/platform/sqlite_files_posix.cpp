#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/platform/private_fs.h"
#include "common/platform/sqlite_files.h"

namespace common::sqlite_files {

namespace {

thread_local std::string last_refusal;

// SQLite's file layer calls this in place of open(2): for the database, its
// write-ahead log, its shared-memory index, a directory it syncs and the
// system's random device alike. Only regular files are checked.
int guarded_open(const char* path, int flags, int mode) {
  const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode) & 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      const int err = errno;
      last_refusal = std::string("refusing ") + path + ": it is a symbolic link";
      errno = err;
    }
    return fd;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  if (st.st_uid != private_fs::current_uid()) {
    // Never a file of ours, so no lock of this process can be on it.
    ::close(fd);
    last_refusal = std::string("refusing ") + path + ": it is owned by another user (uid " +
                   std::to_string(st.st_uid) + ")";
    errno = EACCES;
    return -1;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  return fd;
}

}  // namespace

void prepare_library() {
  static const bool prepared = [] {
    // Each kiv process opens a database or two for a few small statements
    // and ends. SQLite's default suits long-lived connections instead: the
    // first page fetch sets up a block of twenty cache pages and links every
    // one into a free list, so a process touches some twenty fresh memory
    // pages before reading one database page. Without the block each page
    // comes from malloc as it is needed. Must come before the library
    // initialises, which the lookup of the file layer below does.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    if (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        vfs != nullptr && vfs->iVersion >= 3 && vfs->xSetSystemCall != nullptr) {
      (void)vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open));
    }
    return true;
  }();
  (void)prepared;
}

std::string with_refusal(std::string error) {
  std::string refused = std::exchange(last_refusal, std::string());
  if (refused.empty() || error.empty()) return error;
  return refused + "; " + error;
}

}  // namespace common::sqlite_files
