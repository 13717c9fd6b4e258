#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/disk_space.h"
#include "common/platform/private_fs.h"
#include "common/platform/sqlite_files.h"

namespace common::sqlite_files {

namespace {

thread_local std::string last_refusal;
thread_local std::optional<OsFailure> last_os_failure;
// The file whose read-write open the disk refused in the call just before,
// and why (see guarded_open).
thread_local std::optional<OsFailure> refused_read_write;

// SQLite's error log. Its file layer logs each failed system call as
// "os_unix.c:<line>: (<errno>) <call>(<path>) - <text>"; everything else
// that reaches the log (statements that failed, recoveries) is not kept.
// Only errors come here, so the common road pays nothing for it.
void note_log(void* /*unused*/, int code, const char* msg) {
  if (msg == nullptr) return;
  const int primary = code & 0xff;
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN && primary != SQLITE_FULL &&
      primary != SQLITE_READONLY) {
    return;
  }
  const std::string_view text(msg);
  if (!text.starts_with("os_unix.c:")) return;
  const auto open_paren = text.find(": (");
  if (open_paren == std::string_view::npos) return;
  const auto close_paren = text.find(')', open_paren + 3);
  if (close_paren == std::string_view::npos) return;
  int err = 0;
  for (char c : text.substr(open_paren + 3, close_paren - open_paren - 3)) {
    if (c < '0' || c > '9') return;
    err = err * 10 + (c - '0');
  }
  if (err == 0) return;
  // "<call>(<path>) - <text>": the path runs to the last ") - ".
  std::string path;
  const auto call_open = text.find('(', close_paren + 1);
  const auto call_end = text.rfind(") - ");
  if (call_open != std::string_view::npos && call_end != std::string_view::npos &&
      call_end > call_open) {
    path = std::string(text.substr(call_open + 1, call_end - call_open - 1));
  }
  // A file that is simply not there is how SQLite learns a log or journal
  // is absent; it never explains a refused write, so it does not hide an
  // earlier failure that does.
  if (err == ENOENT && last_os_failure && last_os_failure->err != ENOENT) return;
  last_os_failure = OsFailure{std::move(path), err};
}

// SQLite's file layer calls this in place of open(2): for the database, its
// write-ahead log, its shared-memory index, a directory it syncs and the
// system's random device alike. Only regular files are checked.
int guarded_open(const char* path, int flags, int mode) {
  // SQLite answers a read-write open that failed by opening the same file
  // read-only, at once. A read-only database or log cannot take the write
  // kiv opened it for, and a read-only index is worse: every connection of
  // the process to that database shares it for as long as one of them is
  // open, so one refused write would leave a long-lived process (a poll
  // holding its spool open) unable to write its spool ever after. That
  // fallback is refused with the cause of the first refusal, and the
  // connection fails now, naming the file; the next one opens afresh.
  if (auto refused = std::exchange(refused_read_write, std::nullopt);
      refused && (flags & O_ACCMODE) == O_RDONLY && refused->path == path) {
    last_os_failure = *refused;
    errno = refused->err;
    return -1;
  }
  const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode) & 0600);
  if (fd < 0) {
    // SQLite logs no failed call for an open it falls back from, and its
    // own error names neither the file nor the cause: the open keeps both
    // itself.
    if (const int err = errno; disk_space::is_storage_errno(err)) {
      last_os_failure = OsFailure{path, err};
      if ((flags & O_ACCMODE) == O_RDWR) refused_read_write = OsFailure{path, err};
      errno = err;
    }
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
  if ((st.st_mode & 077) != 0) {
    // Closed to new opens; one of theirs made before still reaches the
    // file until the doctor renews it, so the closing is noted where the
    // doctor looks. Without the note, a closed file would not show it was
    // ever open.
    (void)private_fs::write_new_private_file(was_open_mark(path), {});
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  return fd;
}

// The file open at `fd`, as the system names it; empty when it cannot say.
std::string path_of(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A read or write of SQLite's that the disk refused. SQLite logs neither:
// a write cut short by a full disk becomes "database or disk is full", a
// refused read "disk I/O error" or, when the page it needed came back
// short, "database disk image is malformed", none with the file or the
// errno. So the read and write calls of its file layer go through these,
// and a refusal is kept as a failed open's is.
void note_refused(int fd) {
  const int err = errno;
  if (disk_space::is_storage_errno(err)) last_os_failure = OsFailure{path_of(fd), err};
  errno = err;
}

using ReadCall = ssize_t (*)(int, void*, size_t);
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
using WriteCall = ssize_t (*)(int, const void*, size_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);

ReadCall system_read = nullptr;
PreadCall system_pread = nullptr;
PreadCall system_pread64 = nullptr;
WriteCall system_write = nullptr;
PwriteCall system_pwrite = nullptr;
PwriteCall system_pwrite64 = nullptr;

// The call kept in `*System`, with a refusal noted.
template <auto* System, typename... Args>
ssize_t noted(int fd, Args... args) {
  const ssize_t done = (*System)(fd, args...);
  if (done < 0) note_refused(fd);
  return done;
}

// Puts `replacement` in place of SQLite's system call `name`, keeping the call
// it replaces in `system`; a call this SQLite does not have stays as it is.
template <typename Call>
void route_through(sqlite3_vfs* vfs, const char* name, Call& system, Call replacement) {
  const sqlite3_syscall_ptr current = vfs->xGetSystemCall(vfs, name);
  if (current == nullptr) return;
  system = reinterpret_cast<Call>(current);
  if (vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) !=
      SQLITE_OK) {
    system = nullptr;
  }
}

// SQLite's own mmap(2), which mapped_with_blocks calls once the blocks are
// there.
using MmapCall = void* (*)(void*, size_t, int, int, int, off_t);
MmapCall system_mmap = nullptr;

// 0 when every byte of `fd` from `offset` for `length` (as far as the file
// reaches) lies on an allocated block, after allocating those that do not;
// the errno of the allocation that failed otherwise.
int allocate_blocks(int fd, off_t offset, size_t length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;  // the mapping itself will say what is wrong
  // A file without holes has at least as many bytes in blocks as its size:
  // the common case (every index written whole once, on any file system
  // whose blocks are a page or larger) costs this one look.
  if (st.st_blocks * 512 >= st.st_size) return 0;
  const off_t end = std::min<off_t>(st.st_size, offset + static_cast<off_t>(length));
  if (end <= offset) return 0;
  for (;;) {
    if (::fallocate(fd, 0, offset, end - offset) == 0) return 0;
    if (errno == EINTR) continue;
    // A file system that cannot allocate ahead is mapped as before.
    if (errno == EOPNOTSUPP) return 0;
    return errno;
  }
}

// SQLite's file layer calls this in place of mmap(2). It maps the log's
// index in shared, writable pieces of 32 KiB, after growing the file by
// one byte at the end of each 4 KiB page: on a file system whose blocks
// are smaller than a page (1 KiB, as mkfs makes for small disks), the other
// blocks of each page stay holes. The first write through the mapping to a
// hole must allocate its block, and on a full disk the kernel can only
// answer with SIGBUS: the process dies where it stands, with no word to
// the user and a commit perhaps half made. So the blocks of a writable
// shared mapping are allocated first, and when the disk refuses them the
// mapping fails with the disk's errno, which SQLite reports as an I/O error
// on the index (its log names the file). The allocation goes through the
// descriptor SQLite itself holds: one of our own would drop its locks when
// closed (see sqlite_files.h).
void* mapped_with_blocks(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (fd >= 0 && (prot & PROT_WRITE) != 0 && (flags & MAP_SHARED) != 0) {
    if (const int err = allocate_blocks(fd, offset, length); err != 0) {
      errno = err;
      note_refused(fd);
      return MAP_FAILED;
    }
  }
  return system_mmap(addr, length, prot, flags, fd, offset);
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
    sqlite3_config(SQLITE_CONFIG_LOG, &note_log, nullptr);
    if (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        vfs != nullptr && vfs->iVersion >= 3 && vfs->xSetSystemCall != nullptr) {
      (void)vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open));
      route_through(vfs, "mmap", system_mmap, &mapped_with_blocks);
      route_through(vfs, "read", system_read, &noted<&system_read, void*, size_t>);
      route_through(vfs, "pread", system_pread, &noted<&system_pread, void*, size_t, off_t>);
      route_through(vfs, "pread64", system_pread64, &noted<&system_pread64, void*, size_t, off_t>);
      route_through(vfs, "write", system_write, &noted<&system_write, const void*, size_t>);
      route_through(vfs, "pwrite", system_pwrite,
                    &noted<&system_pwrite, const void*, size_t, off_t>);
      route_through(vfs, "pwrite64", system_pwrite64,
                    &noted<&system_pwrite64, const void*, size_t, off_t>);
    }
    return true;
  }();
  (void)prepared;
}

std::filesystem::path was_open_mark(const std::filesystem::path& file) {
  std::string db = file.native();
  for (const std::string_view companion : {"-wal", "-shm", "-journal"}) {
    if (db.size() > companion.size() && db.ends_with(companion)) {
      db.resize(db.size() - companion.size());
      break;
    }
  }
  return std::filesystem::path(db + std::string(WAS_OPEN_SUFFIX));
}

std::string with_refusal(std::string error) {
  std::string refused = std::exchange(last_refusal, std::string());
  if (refused.empty() || error.empty()) return error;
  return refused + "; " + error;
}

std::optional<OsFailure> take_os_failure() { return std::exchange(last_os_failure, std::nullopt); }

std::optional<std::string> resolved_folders(const std::string& path) {
  const std::filesystem::path given(path);
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::canonical(given.parent_path(), ec);
  if (ec || folder == given.parent_path()) return std::nullopt;
  return (folder / given.filename()).string();
}

}  // namespace common::sqlite_files
