#include "support/loop_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "support/child_process.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// A system tool such as mkfs.ext4, which a user's PATH often leaves out.
std::optional<fs::path> find_tool(const std::string& name) {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string all(path);
    for (std::size_t at = 0; at <= all.size();) {
      const auto colon = all.find(':', at);
      const auto end = colon == std::string::npos ? all.size() : colon;
      if (end > at) dirs.emplace_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(dir);
  for (const auto& dir : dirs) {
    const fs::path file = dir / name;
    if (::access(file.c_str(), X_OK) == 0) return file;
  }
  return std::nullopt;
}

// `tool` with `args` run to its end; empty when it exited 0, else what it
// said (its first line) or how it ended.
std::string run_tool(const std::string& tool, std::vector<std::string> args) {
  const auto program = find_tool(tool);
  if (!program) return tool + " is not installed";
  ChildSpec spec;
  spec.program = *program;
  spec.args = std::move(args);
  spec.discard_stdout = true;
  const RunResult run = run_child(spec);
  if (run.exit.exited && run.exit.code == 0) return {};
  std::string said = run.err.substr(0, run.err.find('\n'));
  if (said.empty()) {
    said = run.timed_out     ? "timed out"
           : run.exit.exited ? "exit code " + std::to_string(run.exit.code)
                             : "signal " + std::to_string(run.exit.signal);
  }
  return tool + ": " + said;
}

}  // namespace

LoopMount::LoopMount(const fs::path& image, const fs::path& dir, std::uint64_t bytes,
                     unsigned block_size)
    : image_(image), dir_(dir) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  fs::create_directories(image_.parent_path(), ec);
  if (::truncate(image_.c_str(), 0) != 0 && errno != ENOENT) {
    refusal_ = "cannot reset " + image_.string() + ": " + std::strerror(errno);
    return;
  }
  {
    // Sparse: the image takes only the blocks the file system writes.
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      refusal_ = "cannot make " + image_.string() + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
  }
  refusal_ = run_tool("mkfs.ext4",
                      {"-q", "-F", "-m", "0", "-b", std::to_string(block_size), image_.string()});
  if (!refusal_.empty()) return;
  // mount(8) sets the loop device up to go when the file system is
  // unmounted, and takes it back itself when the mount fails.
  refusal_ = run_tool("mount", {"-t", "ext4", "-o", "loop", image_.string(), dir_.string()});
  if (!refusal_.empty()) return;
  if (::chmod(dir_.c_str(), 0700) != 0) {
    refusal_ = "chmod " + dir_.string() + ": " + std::strerror(errno);
    ::umount2(dir_.c_str(), MNT_DETACH);
    return;
  }
  mounted_ = true;
  // What mkfs made at the root is not the test's.
  fs::remove_all(dir_ / "lost+found", ec);
}

LoopMount::~LoopMount() {
  // A child the test left behind may still hold a file there: the file
  // system then goes when that child does.
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove(image_, ec);
}

}  // namespace testing_support
