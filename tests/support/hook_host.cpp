/*
 * Starts the host program with posix_spawn and steers it through files in a folder of its own. The
 * constructor returns once the pid file exists; run() then writes the go file, polls until the
 * host ends, and reads back the output files. A positive pid_ means the host still has to be
 * reaped, which the destructor relies on.
 */
#include "support/hook_host.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/temp_home.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// The start and the run each get this limit in full, counted from their own beginning.
constexpr auto kDeadline = std::chrono::seconds(60);

}  // namespace

fs::path hook_host_program() { return fakes_dir() / "claude_hook_host"; }

HookHost::HookHost(const std::vector<std::string>& argv, const std::string& input,
                   const fs::path& scratch) {
  // Numbers the folders, so hosts sharing one scratch directory in this process do not see each
  // other's pid or go files.
  static int hosts = 0;
  dir_ = scratch / ("hook-host-" + std::to_string(hosts++));
  fs::create_directories(dir_);
  write_file(dir_ / "in", input);
  std::vector<std::string> words = {hook_host_program().string(), (dir_ / "pid").string(),
                                    (dir_ / "go").string(),       (dir_ / "in").string(),
                                    (dir_ / "out").string(),      (dir_ / "err").string()};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers lead into the strings of `words`, which must stay unchanged until the spawn has
  // been made.
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  if (::posix_spawn(&pid_, words[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + words[0]);
  }
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  while (!fs::exists(dir_ / "pid")) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("host did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HookHost::~HookHost() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

HookHost::Outcome HookHost::run() {
  write_file(dir_ / "go", "");
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Outcome outcome;
  if (done == pid_) {
    // A reaped pid may be given to another process, so the destructor must not signal it. pid() is
    // therefore of use only before this point.
    pid_ = -1;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reached after a timeout too: the status is then still -1, the output is what was written so
  // far, and the destructor kills the host.
  outcome.out = read_file(dir_ / "out");
  outcome.err = read_file(dir_ / "err");
  return outcome;
}

}  // namespace testing_support
