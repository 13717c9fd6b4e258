/*
 * Waits for evidence that a process had its chance to act: a canary's report in a log, or a
 * child's stop after SIGSTOP.
 */
#include "support/watch_signs.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "common/home/types.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace testing_support {

bool touch_checked_twice_since(const std::filesystem::path& touch_log,
                               const std::string& canary_self) {
  const std::string psyche = canary_self + "-psyche";
  make_perch({.id = psyche, .state = common::types::PerchState::Psyche});
  const std::string report = "reported PSYCHE_DEAD: " + psyche;
  // Searches the whole log, so an older report for the same canary would match at once.
  return eventually([&] { return read_file(touch_log).find(report) != std::string::npos; });
}

bool was_sent_no_ending_signal(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  siginfo_t info{};
  for (;;) {
    info = {};
    // WNOWAIT leaves an ended child for its owner to reap.
    const int st = ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
    if (st == 0) break;
    if (errno != EINTR) return false;
  }
  if (info.si_code != CLD_STOPPED) return false;
  ::kill(pid, SIGCONT);
  return true;
}

}  // namespace testing_support
