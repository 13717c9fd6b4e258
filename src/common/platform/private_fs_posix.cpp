#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/core/hook_road.h"
#include "common/platform/atomic_write.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"

namespace common::private_fs {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure (a delayed write error).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// `path` without trailing slashes: lstat of "link/" would follow the link.
KIV_HOOK_ROAD std::string without_trailing_slash(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string errno_text(int err) { return os_error::describe_errno(err); }

// Opens `path` for writing, creating it 0600 when missing, never through a
// link and never blocking on a pipe; then checks what was opened.
Result<int> open_for_writing(const fs::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Error{"refusing " + path.string() + ": it is a symbolic link"};
    return Error{"cannot open " + path.string() + ": " + errno_text(err)};
  }
  if (std::string why = open_file_refusal(fd); !why.empty()) {
    ::close(fd);
    return Error{"refusing " + path.string() + ": " + why};
  }
  return fd;
}

// Writes all of `text` to `fd`; 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

KIV_HOOK_ROAD Result<PathInfo> inspect(const fs::path& path) {
  struct stat st {};
  if (::lstat(without_trailing_slash(path).c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return PathInfo{};
    return Error{errno_text(err)};
  }
  PathInfo info;
  info.exists = true;
  info.is_symlink = S_ISLNK(st.st_mode);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.owner = st.st_uid;
  info.mode = st.st_mode & 07777;
  return info;
}

namespace {

// Every owner check asks, and a hook makes a dozen of them: kiv never
// switches users, so the id is asked once. A forked child asks again (a
// child may become another user before it touches the home).
constexpr std::uint32_t kUnknownUid = UINT32_MAX;
std::atomic<std::uint32_t> known_uid{kUnknownUid};
void forget_uid_in_child() { known_uid.store(kUnknownUid, std::memory_order_relaxed); }

}  // namespace

KIV_HOOK_ROAD std::uint32_t current_uid() {
  std::uint32_t uid = known_uid.load(std::memory_order_relaxed);
  if (uid != kUnknownUid) return uid;
  static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_uid_in_child) == 0;
  uid = static_cast<std::uint32_t>(::geteuid());
  if (registered) known_uid.store(uid, std::memory_order_relaxed);
  return uid;
}

std::string open_file_refusal(int fd, bool closed_to_others) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != current_uid()) {
    return "it is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if (closed_to_others && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("other users could open it (mode ") + mode + ")";
  }
  return {};
}

KIV_HOOK_ROAD bool is_own_regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == current_uid();
}

KIV_HOOK_ROAD std::string refusal_reason(const PathInfo& info, bool need_directory) {
  if (info.is_symlink) return "it is a symbolic link";
  if (info.owner != current_uid()) {
    return "it is owned by another user (uid " + std::to_string(info.owner) + ")";
  }
  if (need_directory && !info.is_directory) return "it is not a directory";
  return {};
}

bool others_can_write(const PathInfo& info) { return (info.mode & (S_IWGRP | S_IWOTH)) != 0; }

bool open_to_others(const PathInfo& info) { return (info.mode & (S_IRWXG | S_IRWXO)) != 0; }

KIV_HOOK_ROAD std::string tighten_or_refuse(const fs::path& dir, const PathInfo& info) {
  if (!info.is_directory || info.is_symlink || !open_to_others(info)) return {};
  // Closed all the way, as it would have been made: a folder others can
  // still read or enter keeps its files in their reach (saved logs, a lock
  // file they may open). Only one they can write in is refused when it
  // cannot be closed.
  const std::string refusal = others_can_write(info)
                                  ? "other users can write in it; fix: chmod 700 " + dir.string()
                                  : std::string();
  // A sticky directory is there for everyone to create in: not ours to close.
  if ((info.mode & S_ISVTX) != 0) return refusal;
  // Changed through a descriptor of the very directory that was checked.
  const int raw =
      ::open(without_trailing_slash(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return refusal;
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != current_uid() || (st.st_mode & S_ISVTX) != 0) {
    return refusal;
  }
  if (::fchmod(fd.get(), st.st_mode & 07777 & ~(S_IRWXG | S_IRWXO)) != 0) return refusal;
  return {};
}

std::string close_file_to_others(const fs::path& path) {
  // O_PATH opens the entry itself, a link or a pipe included, without
  // following, reading or blocking on it.
  const int raw = ::open(without_trailing_slash(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return errno_text(errno);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_text(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (st.st_uid != current_uid()) {
    return "it is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if (st.st_nlink > 1) {
    return "it has " + std::to_string(st.st_nlink) +
           " hard links, and another of its names may lie outside the home";
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
  // fchmod does not take a descriptor opened with O_PATH; its name in
  // /proc/self/fd reaches the same file, whatever has happened to `path`.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(self.c_str(), st.st_mode & 07777 & ~(S_IRWXG | S_IRWXO)) != 0) {
    return errno_text(errno);
  }
  return {};
}

namespace {

// The file's parent folder flushed: a rename in it is on disk once it is.
int sync_parent(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int raw = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return errno;
  Fd fd(raw);
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

Result<Renewal> renew_file(const fs::path& path) {
  const int raw = ::open(without_trailing_slash(path).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP) return Error{"it is a symbolic link"};
    return Error{errno_text(errno)};
  }
  Fd fd(raw);
  struct stat old {};
  if (::fstat(fd.get(), &old) != 0) return Error{errno_text(errno)};
  if (!S_ISREG(old.st_mode)) return Error{"it is not a regular file"};
  if (old.st_uid != current_uid()) {
    return Error{"it is owned by another user (uid " + std::to_string(old.st_uid) + ")"};
  }
  if (old.st_nlink > 1) {
    return Error{"it has " + std::to_string(old.st_nlink) +
                 " hard links, and another of its names may lie outside the home"};
  }
  auto sibling = atomic_write::create_sibling(path, 0600);
  if (!sibling.ok()) return Error{"cannot create a file beside it: " + sibling.error()};
  const fs::path tmp = sibling->path;
  Fd out(sibling->fd);
  const auto give_up = [&](int err) -> Result<Renewal> {
    ::unlink(tmp.c_str());
    return Error{errno_text(err)};
  };
  // Copied through the descriptor that was checked, whatever the name
  // reaches by now.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    if (const int err = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      return give_up(err);
    }
  }
  if (::fsync(out.get()) != 0) return give_up(errno);
  if (out.close() != 0) return give_up(errno);
  // Exchanged rather than renamed over: what comes back under the
  // temporary name shows whether the file copied is the one replaced. A
  // writer that replaced it in between keeps its new file.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    return give_up(errno);
  }
  struct stat back {};
  if (::lstat(tmp.c_str(), &back) != 0 || back.st_dev != old.st_dev || back.st_ino != old.st_ino) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
      // Both are whole files of the user's; the copy stays, and the newer
      // one keeps the temporary name rather than being lost.
      return Error{"replaced while it was renewed; the newer file is at " + tmp.string()};
    }
    ::unlink(tmp.c_str());
    return Renewal::Replaced;
  }
  ::unlink(tmp.c_str());
  if (const int err = sync_parent(path)) return Error{errno_text(err)};
  return Renewal::Renewed;
}

Status replace_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Status::failure("cannot rename " + from.string() + " to " + to.string() + ": " +
                           errno_text(errno));
  }
  if (const int err = sync_parent(to)) {
    return Status::failure("cannot flush the folder of " + to.string() + ": " + errno_text(err));
  }
  return Status::success();
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Status::failure("cannot remove " + path.string() + ": " + errno_text(errno));
  }
  return Status::success();
}

std::error_code create_private_dirs(const fs::path& dir) {
  const std::string text = without_trailing_slash(dir);
  if (::mkdir(text.c_str(), kDirMode) == 0) {
    // mkdir's mode passes through the umask; the directory must be 0700 as
    // it stands, and nobody else can have reached it yet.
    ::chmod(text.c_str(), kDirMode);
    return {};
  }
  const int err = errno;
  if (err == EEXIST) return {};
  if (err != ENOENT) return std::error_code(err, std::generic_category());
  const fs::path parent = fs::path(text).parent_path();
  if (parent.empty() || parent == fs::path(text)) {
    return std::error_code(err, std::generic_category());
  }
  if (auto ec = create_private_dirs(parent)) return ec;
  if (::mkdir(text.c_str(), kDirMode) == 0) {
    ::chmod(text.c_str(), kDirMode);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::error_code(errno, std::generic_category());
}

KIV_HOOK_ROAD Status check_private_dir(const fs::path& dir, std::string_view what) {
  auto info = inspect(dir);
  if (!info.ok()) {
    return Error{"cannot use " + std::string(what) + " " + dir.string() + ": " + info.error()};
  }
  if (!info->exists) {
    return Error{"cannot use " + std::string(what) + " " + dir.string() + ": " +
                 errno_text(ENOENT)};
  }
  std::string why = refusal_reason(*info, true);
  if (why.empty()) why = tighten_or_refuse(dir, *info);
  if (!why.empty()) return Error{"refusing " + std::string(what) + " " + dir.string() + ": " + why};
  return Status::success();
}

KIV_HOOK_ROAD Status ensure_private_dir(const fs::path& dir, std::string_view what) {
  auto info = inspect(dir);
  if (info.ok() && !info->exists) {
    if (auto ec = create_private_dirs(dir)) {
      return Error{"cannot create " + std::string(what) + " " + dir.string() + ": " +
                   errno_text(ec.value())};
    }
  }
  // Checked after creating too: a concurrent creator may have been someone else.
  return check_private_dir(dir, what);
}

Status check_writable_dir(const fs::path& dir, std::string_view what) {
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Error{"cannot write " + std::string(what) + " " + dir.string() + ": " +
                 errno_text(errno)};
  }
  return Status::success();
}

Status write_private_file(const fs::path& path, std::string_view text) {
  auto opened = open_for_writing(path);
  if (!opened.ok()) return Error{opened.error()};
  Fd fd(*opened);
  // Truncated only now that the file is known to be ours.
  if (::ftruncate(fd.get(), 0) != 0) {
    return Error{"cannot write " + path.string() + ": " + errno_text(errno)};
  }
  if (int err = write_all(fd.get(), text)) {
    return Error{"cannot write " + path.string() + ": " + errno_text(err)};
  }
  if (fd.close() != 0) return Error{"cannot write " + path.string() + ": " + errno_text(errno)};
  return Status::success();
}

std::error_code write_new_private_file(const fs::path& path, std::string_view text) {
  const int raw =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (raw < 0) return std::error_code(errno, std::generic_category());
  Fd fd(raw);
  int err = write_all(fd.get(), text);
  if (fd.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return std::error_code(err, std::generic_category());
  }
  return {};
}

namespace {

// Whose file a read takes, and what becomes of one of ours that others
// could write.
enum class Owner {
  Any,
  Own,          // closed to others, then read
  OwnUnshared,  // refused: what others wrote may be in it already
};

KIV_HOOK_ROAD Result<std::string> read_regular(const fs::path& path, int extra_flags,
                                               Owner owner = Owner::Any) {
  const bool own_only = owner != Owner::Any;
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (raw < 0) return Error{errno_text(errno)};
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  if (own_only && st.st_uid != current_uid()) {
    return Error{"it is owned by another user (uid " + std::to_string(st.st_uid) + ")"};
  }
  if (owner == Owner::OwnUnshared && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error{std::string("other users could write it (mode ") + mode + ")"};
  }
  // A file of ours that others may change is closed first, on the very
  // descriptor read, as the home's directories are.
  if (own_only && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::fchmod(fd.get(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) {
    return Error{"others can write it"};
  }
  // Read straight into the text, with room for a byte more than the size so
  // that the end shows without growing it: no buffer on the stack to fault
  // in for every file a hook reads. /proc files report size 0; read until
  // the end either way.
  std::string text;
  text.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path) {
  return read_regular(path, O_NOFOLLOW);
}

KIV_HOOK_ROAD Result<std::string> read_own_file(const fs::path& path) {
  return read_regular(path, O_NOFOLLOW, Owner::Own);
}

KIV_HOOK_ROAD Result<std::string> read_unshared_file(const fs::path& path) {
  return read_regular(path, O_NOFOLLOW, Owner::OwnUnshared);
}

KIV_HOOK_ROAD Result<std::string> read_regular_file_through_links(const fs::path& path) {
  return read_regular(path, 0);
}

Status sync_file(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return Status::failure(errno_text(errno));
  Fd fd(raw);
  if (::fsync(fd.get()) != 0) return Status::failure(errno_text(errno));
  return Status::success();
}

}  // namespace common::private_fs
