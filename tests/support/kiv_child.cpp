/*
 * Spawns a program with its three standard streams bound to files in a scratch directory, so no
 * pipe can fill up and stall the child. The constructor writes the input file and starts the
 * process, wait() reaps it, and the destructor kills and reaps a child that wait() did not. The
 * output files can be read while the child runs; a caller who wants all of the output calls wait()
 * first, as run_kiv_in does.
 */
#include "support/kiv_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/temp_home.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Stream files of children started by one test never share a name.
std::string next_stem() {
  static std::atomic<int> counter{0};
  return "child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

KivChild::KivChild(const fs::path& program, const std::vector<std::string>& args,
                   const fs::path& scratch, const std::string& input) {
  const std::string stem = next_stem();
  const fs::path in_path = scratch / (stem + ".in");
  out_path_ = scratch / (stem + ".out");
  err_path_ = scratch / (stem + ".err");
  write_file(in_path, input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string exe = program.string();
  // argv takes writable char pointers, so the constant arguments are copied; argv points into
  // these copies, which must stay unchanged until the spawn.
  std::vector<std::string> copies = args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A process group of its own, as ChildProcess does: a child a test stops
  // is then never hung up by the end of whatever started the test run.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 gives the child a new group numbered like its own pid; the spawn heeds it only with
  // the flag set below.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);
}

KivChild::~KivChild() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// A second call finds nothing left to collect and gives -1, as does a failed waitpid; an
// interrupted one is retried.
int KivChild::wait() {
  if (reaped_) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string KivChild::out() const { return read_file(out_path_); }
std::string KivChild::err() const { return read_file(err_path_); }

KivRun run_kiv_in(const std::vector<std::string>& args, const fs::path& scratch,
                  const std::string& input) {
  KivChild child(kiv_exe(), args, scratch, input);
  KivRun run;
  run.status = child.wait();
  run.out = child.out();
  run.err = child.err();
  return run;
}

}  // namespace testing_support
