/*
 * Implements a directory handle whose work goes through one owned descriptor. open obtains it, and
 * the lookups, reads, renames, links and removals name their entries relative to it, so the
 * folder's own path is not resolved again. Names pass single_entry before they reach a system
 * call; path_ is kept for messages and for the write_faults lookup in remove. A move hands the
 * descriptor on and leaves -1 behind, so it has one owner to close it.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "common/platform/folder_handle.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/platform/write_faults.h"

namespace common::folder_handle {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// errno is read only after a failed call, since a successful one need not reset it.
std::error_code call_result(int rc) { return rc == 0 ? std::error_code{} : last_error(); }

// A name that is one entry of the folder: anything that would reach past it
// is refused before it becomes a path.
bool single_entry(std::string_view name) {
  // The kernel stops at a NUL byte, so without the last test a name such as "a", NUL, "b" would
  // act on the entry "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

const std::error_code kNotAnEntry{EINVAL, std::generic_category()};

}  // namespace

bool Folder::is_entry_name(std::string_view name) { return single_entry(name); }

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<Folder, OpenError> Folder::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return OpenError{true, os_error::describe_errno(err)};
    // O_NOFOLLOW on a link answers ELOOP, O_DIRECTORY on a file ENOTDIR:
    // say what is there rather than the call's code.
    struct stat st {};
    // This second look only chooses the wording; the open has already failed, and when the entry
    // seems fine now the saved error is reported.
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return OpenError{false, "it is a symbolic link"};
      if (!S_ISDIR(st.st_mode)) return OpenError{false, "it is not a directory"};
    }
    return OpenError{false, os_error::describe_errno(err)};
  }
  return Folder(fd, path);
}

std::optional<FolderFacts> Folder::facts() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  FolderFacts facts;
  facts.owner = st.st_uid;
  facts.owned_by_caller = st.st_uid == private_fs::current_uid();
  // Mode 0775 gives true through the group bit, 0755 gives false.
  facts.others_can_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return facts;
}

Result<regular_file::RegularFile> Folder::read(std::string_view name,
                                               std::optional<std::size_t> max_bytes) const {
  if (!single_entry(name)) {
    return Result<regular_file::RegularFile>::failure("not a name in the folder");
  }
  return regular_file::read_no_follow_at(fd_, std::string(name), max_bytes);
}

EntryFacts Folder::entry(std::string_view name) const {
  EntryFacts facts;
  struct stat st {};
  if (!single_entry(name)) return facts;
  // The copy supplies the terminating NUL that a string_view may lack. A Folder never opened
  // passes -1 here, which fails and leaves the type None.
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return facts;
  if (S_ISREG(st.st_mode)) {
    facts.type = EntryType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    facts.type = EntryType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    facts.type = EntryType::Symlink;
  } else {
    facts.type = EntryType::Other;
  }
  facts.owner = st.st_uid;
  facts.owned_by_caller = st.st_uid == private_fs::current_uid();
  facts.others_can_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return facts;
}

// Opening "." anew gives a separate read position, so each call lists from the start; a dup would
// share the position with fd_.
Result<std::vector<std::string>> Folder::names() const {
  // fdopendir takes the descriptor it is given; the folder keeps its own.
  const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return Result<std::vector<std::string>>::failure(os_error::describe_errno(errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // A failed fdopendir leaves the descriptor with this function, which must close it; after
    // success closedir does that.
    const int err = errno;
    ::close(copy);
    return Result<std::vector<std::string>>::failure(os_error::describe_errno(err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  // A listing that broke off is dropped whole, so callers never take a partial one for complete.
  if (err != 0) return Result<std::vector<std::string>>::failure(os_error::describe_errno(err));
  return names;
}

std::error_code Folder::rename(std::string_view from, std::string_view to) const {
  if (!single_entry(from) || !single_entry(to)) return kNotAnEntry;
  // An existing file at the new name is replaced in one step, unlike in link, which fails with
  // EEXIST.
  return call_result(::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()));
}

std::error_code Folder::link(std::string_view from, std::string_view to) const {
  if (!single_entry(from) || !single_entry(to)) return kNotAnEntry;
  return call_result(::linkat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str(), 0));
}

std::error_code Folder::remove(std::string_view name) const {
  if (!single_entry(name)) return kNotAnEntry;
  // An injected error returns before unlinkat runs, so the entry stays in place.
  if (const int err = write_faults::injected(write_faults::Call::Remove, path_ / name)) {
    return {err, std::generic_category()};
  }
  // With flags 0 unlinkat refuses a directory.
  return call_result(::unlinkat(fd_, std::string(name).c_str(), 0));
}

}  // namespace common::folder_handle
