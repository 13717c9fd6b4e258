/*
 * Runs a callable in a forked process and reports its exit code, or -1 when a signal ended it. The
 * constructor forks, and the parent collects the child through wait() or a polling wait with a
 * limit. Both set one reaped flag, which tells the destructor whether a process is left to kill.
 */
#include "support/forked_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/child_process.h"

namespace testing_support {

ForkedChild::ForkedChild(std::function<int()> body) {
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Stays the exit code when the body throws, so an exception shows up as status 99.
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int ForkedChild::wait() {
  if (reaped_) return -1;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> ForkedChild::wait_for(std::chrono::milliseconds timeout) {
  if (reaped_) return -1;
  int status = 0;
  pid_t got = 0;
  const bool ended = eventually(
      [&] {
        got = ::waitpid(pid_, &status, WNOHANG);
        return got != 0 && !(got < 0 && errno == EINTR);
      },
      timeout);
  if (!ended) return std::nullopt;
  if (got != pid_) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint32_t dead_pid() {
  ForkedChild child([] { return 0; });
  const auto pid = static_cast<std::uint32_t>(child.pid());
  child.wait();
  return pid;
}

std::vector<int> run_together(int count, const std::function<int(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::unique_ptr<ForkedChild>> children;
  for (int i = 0; i < count; ++i) {
    children.push_back(std::make_unique<ForkedChild>([&, i] {
      ::close(gate[1]);
      // The read returns only when no process holds a write end, which is why each child first
      // closes the copy it inherited.
      char c;
      (void)::read(gate[0], &c, 1);  // end of file once the parent closes its end
      return body(i);
    }));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (auto& child : children) statuses.push_back(child->wait());
  return statuses;
}

bool running_as_root() { return ::geteuid() == 0; }

bool become_nobody() {
  // The group ids go first, because a process that has given up root's uid may no longer change
  // them.
  return ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(NOBODY_UID, NOBODY_UID, NOBODY_UID) == 0;
}

}  // namespace testing_support
