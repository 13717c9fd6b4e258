/*
 * Reads file identities with stat calls and passes each result through one conversion, so
 * identities taken by path, by descriptor or through /proc can be compared with each other. A
 * HeldFile owns one descriptor, with -1 for none; a move hands it over and the destructor closes
 * it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <utility>

#include "common/core/hook_road.h"
#include "common/platform/file_identity.h"

namespace common::file_identity {

namespace {

FileIdentity from_stat(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // The cast comes before the multiplication, so the product is computed in 64 bits: 2 s and 5 ns
  // give 2000000005.
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.owner = static_cast<std::uint32_t>(st.st_uid);
  return id;
}

}  // namespace

KIV_HOOK_ROAD std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileIdentity> identity_of_open(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileIdentity> running_executable() { return identity_of("/proc/self/exe"); }

namespace {

// "/proc/<pid>" followed by `tail`, or nothing for ids with a special
// meaning to the system (0, and above INT_MAX).
bool proc_path(std::uint32_t pid, const char* tail, char (&path)[64]) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // The longest result fits easily: 6 characters of "/proc/", 10 digits, 4 of "/exe" and the
  // terminator make 21 of 64 bytes.
  std::snprintf(path, sizeof path, "/proc/%u%s", static_cast<unsigned>(pid), tail);
  return true;
}

}  // namespace

std::optional<ProcessExecutable> executable_of(std::uint32_t pid) {
  char path[64];
  if (!proc_path(pid, "/exe", path)) return std::nullopt;
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  // Identity and mode come from the same stat, so both describe one file. Mode 0775 gives true,
  // 0755 false.
  return ProcessExecutable{from_stat(st), (st.st_mode & (S_IWGRP | S_IWOTH)) != 0};
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

HeldFile::HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor this object now
    // owns.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<HeldFile> HeldFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return HeldFile(fd);
}

std::optional<FileIdentity> HeldFile::identity() const { return identity_of_open(fd_); }

}  // namespace common::file_identity
