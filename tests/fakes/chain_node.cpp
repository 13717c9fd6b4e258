// One link of a chain of processes, for tests that walk real parent links.
//
// Usage: chain_node PIDFILE [PATH ARGV0]...
//
// Every link first writes its own pid to "PIDFILE.<n>", where n is the number
// of links still below it (so the last link writes "PIDFILE.0"). A link given
// PATH/ARGV0 pairs then starts PATH with ARGV0 as its argv[0], PIDFILE and the
// remaining pairs, waits for it and exits. The last link sleeps until killed
// (or for at most five minutes). Every link dies with its parent, so nothing
// outlives a test that kills the first link.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pid_file.h"

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 2 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: chain_node PIDFILE [PATH ARGV0]...\n");
    return 2;
  }
  const std::string pidfile = argv[1];
  const int below = (argc - 2) / 2;
  if (!write_pid_file(pidfile + "." + std::to_string(below))) return 3;

  if (below == 0) {
    for (int i = 0; i < 300; ++i) ::sleep(1);
    return 0;
  }

  const pid_t child = ::fork();
  if (child < 0) return 4;
  if (child == 0) {
    std::vector<char*> args = {argv[3], argv[1]};
    for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(argv[2], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return 0;
}
