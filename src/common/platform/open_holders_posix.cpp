#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/platform/open_holders.h"
#include "common/platform/os_error.h"

namespace common::open_holders {

namespace {

// A directory stream closed on every path out of a scope.
class Dir {
 public:
  explicit Dir(DIR* dir) : dir_(dir) {}
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The number a /proc entry names, or 0 when it names none.
std::uint32_t number_of(const char* name) {
  if (*name == '\0' || std::strlen(name) > 10) return 0;
  std::uint64_t value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return value <= 0x7fffffffu ? static_cast<std::uint32_t>(value) : 0;
}

// True when one of the descriptors in /proc/<pid>/fd is the file `file`.
// stat of a descriptor's entry reaches the open file itself, whatever has
// become of its name since. A process we may not look into holds nothing
// we can see.
bool holds(std::uint32_t pid, const file_identity::FileIdentity& file) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  Dir dir(::opendir(fd_dir.c_str()));
  if (dir.get() == nullptr) return false;
  const int base = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(base, entry->d_name, &st, 0) != 0) continue;
    if (st.st_dev == file.device && st.st_ino == file.inode) return true;
  }
  return false;
}

std::string short_name(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

Result<std::vector<Holder>> holders_of(const file_identity::FileIdentity& file) {
  Dir proc(::opendir("/proc"));
  if (proc.get() == nullptr) return Error{"/proc: " + os_error::describe_errno(errno)};
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const uid_t user = ::geteuid();
  std::vector<Holder> found;
  errno = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::uint32_t pid = number_of(entry->d_name);
    if (pid == 0 || pid == self) continue;
    // Only the user's own: another user's descriptor is what a renewal
    // cuts off, and root sees every process.
    struct stat owner {};
    if (::fstatat(::dirfd(proc.get()), entry->d_name, &owner, 0) != 0 || owner.st_uid != user) {
      errno = 0;
      continue;
    }
    if (holds(pid, file)) found.push_back(Holder{pid, short_name(pid)});
    errno = 0;
  }
  if (errno != 0) return Error{"/proc: " + os_error::describe_errno(errno)};
  std::sort(found.begin(), found.end(),
            [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace common::open_holders
