#include "support/real_wrapper.h"

#include <signal.h>

#include "common/process/process_tree.h"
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
  // Only processes that are still the ones the test started. A test runs
  // for minutes beside others, and meanwhile the id of a process that ended
  // may pass to a process of another test: a wrapper there leads its own
  // group, which a kill by a stale id would end whole.
  for (const auto& wrapper : wrappers_) {
    if (!common::process_tree::still_runs(wrapper)) continue;
    // The wrapper leads its own session; its inner poll is in its group.
    ::kill(-static_cast<pid_t>(wrapper.pid), SIGKILL);
    ::kill(static_cast<pid_t>(wrapper.pid), SIGKILL);
  }
  // A stand-in of this test reads its records from this test's folder.
  const std::string ours = "FAKE_CLAUDE_DIR=" + fake_.record_dir().string();
  for (int n = 1; n <= fake_.call_count(); ++n) {
    const auto pid = fake_.call(n).pid;
    if (pid && environment_holds(static_cast<std::uint32_t>(*pid), ours)) ::kill(*pid, SIGKILL);
  }
}

void RealWrapperTest::adopt_wrapper(std::uint32_t pid) {
  if (const auto running = common::process_tree::identify(pid)) wrappers_.push_back(*running);
}

bool RealWrapperTest::call_done(int n) {
  return eventually([&] { return fake_.call_count() >= n && fake_.call(n).done; });
}

}  // namespace testing_support
