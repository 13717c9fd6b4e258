#include "support/real_wrapper.h"

#include <signal.h>

#include "common/platform/process.h"
#include "support/child_process.h"

namespace testing_support {

RealWrapperTest::RealWrapperTest() : fake_(root()) {
  for (const char* v : {"KIV_TEST_PSYCHE_WRAPPER_EXE", "KIV_SESSION_ID", "NUQ_WRAPPER_HANDOFF",
                        "KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD", "KIV_TEST_HANDOFF_EXE"}) {
    env_.unset(v);
  }
  fake_.queue_default({{"stdout", FakeClaude::json_result("Noted.")}});
}

RealWrapperTest::~RealWrapperTest() {
  // Only processes that are still what we started: an id may have passed on.
  for (const std::uint32_t pid : wrappers_) {
    const auto exe = common::process::exe_path_of(pid);
    if (exe && common::process::executable_name(*exe) == "kiv" && common::process::is_alive(pid)) {
      // The wrapper leads its own session; its inner poll is in its group.
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  for (int n = 1; n <= fake_.call_count(); ++n) {
    const auto pid = fake_.call(n).pid;
    if (pid && common::process::names_of(static_cast<std::uint32_t>(*pid)).argv0 == "claude") {
      ::kill(*pid, SIGKILL);
    }
  }
}

void RealWrapperTest::adopt_wrapper(std::uint32_t pid) { wrappers_.push_back(pid); }

bool RealWrapperTest::call_done(int n) {
  return eventually([&] { return fake_.call_count() >= n && fake_.call(n).done; });
}

}  // namespace testing_support
