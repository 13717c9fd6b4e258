// Test helper: a piece of test code run in a forked child process, for cases
// that need a second process (another owner of a registry row, a sender
// running as another user). The child is killed and reaped on destruction,
// so a failing test never leaves it behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/tracing_required.h"

namespace testing_support {

class ForkedChild {
 public:
  /// Forks and runs `body` in the child, whose return value becomes its exit
  /// status. The child never returns into the test.
  explicit ForkedChild(std::function<int()> body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  /// Waits for the child to end; its exit status, or -1 when it did not
  /// exit normally.
  int wait();
  /// Waits at most `timeout` for the child to end: its exit status, -1 when
  /// it did not exit normally, nothing when it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

/// Forks `count` children that run `body(i)` all at the same moment (each
/// waits on one gate that opens once every child is forked), waits for them
/// and gives their exit statuses in order (-1 for one that did not exit
/// normally).
std::vector<int> run_together(int count, const std::function<int(int)>& body);

/// True when the tests run as root (and so can act as another user).
bool running_as_root();

/// In a child: switches to the unprivileged "nobody" ids (65534); false on
/// failure.
bool become_nobody();

/// The pid of a child that has ended and been reaped: no process holds it
/// (until the system hands it out again, which takes a full round of pids).
std::uint32_t dead_pid();

/// The uid become_nobody() switches to.
inline constexpr uid_t NOBODY_UID = 65534;

}  // namespace testing_support

/// In a test body: a test that must plant files as another user skips with
/// one line where it cannot (not root), and fails under CI=true, which runs
/// as root.
#define REQUIRE_ANOTHER_USER()                                               \
  do {                                                                       \
    if (!::testing_support::running_as_root()) {                             \
      if (::testing_support::under_ci()) FAIL() << "not root under CI=true"; \
      GTEST_SKIP() << "needs root to act as another user";                   \
    }                                                                        \
  } while (false)
