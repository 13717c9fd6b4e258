// Stands in for Claude Code running one hook or shell command: its name holds
// "claude", so the program it starts finds it as the Claude process above.
//
// Usage: claude_hook_host PIDFILE GOFILE IN OUT ERR PROGRAM [ARG]...
//
// Writes its pid to PIDFILE, waits until GOFILE exists (so the test can set
// up perch records that name this pid), then runs PROGRAM with ARGs, standard
// input from IN and standard output and error into OUT and ERR, waits for it
// and exits with its exit status (128 + the signal when it was killed). Dies
// with its parent; gives up after a minute without GOFILE.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pid_file.h"

namespace {

bool wait_for(const std::string& path) {
  struct stat st;
  for (int i = 0; i < 6000; ++i) {
    if (::stat(path.c_str(), &st) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

bool redirect(const char* path, int flags, int target) {
  const int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::dup2(fd, target) == target;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 7) {
    std::fprintf(stderr, "usage: claude_hook_host PIDFILE GOFILE IN OUT ERR PROGRAM [ARG]...\n");
    return 2;
  }
  if (!write_pid_file(argv[1])) return 3;
  if (!wait_for(argv[2])) return 4;

  const pid_t child = ::fork();
  if (child < 0) return 5;
  if (child == 0) {
    if (!redirect(argv[3], O_RDONLY, 0) || !redirect(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 1) ||
        !redirect(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 2)) {
      ::_exit(126);
    }
    std::vector<char*> args(argv + 6, argv + argc);
    args.push_back(nullptr);
    ::execv(argv[6], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
