/*
 * Starts this test binary again with a filter for a single test, marks the new process through an
 * environment variable that in_test_child reads there, and collects its output and how it ended.
 */
#include "support/test_child.h"

#include <cstdlib>
#include <stdexcept>

#include "common/platform/process.h"

namespace testing_support {

namespace {
constexpr const char* kChildMarker = "KIV_TEST_CHILD";
}

bool in_test_child() {
  const char* v = std::getenv(kChildMarker);
  return v != nullptr && std::string(v) == "1";
}

RunResult run_test_in_child(const std::string& full_name,
                            const std::vector<std::pair<std::string, std::string>>& set_env) {
  const auto exe = common::process::self_exe();
  if (!exe) throw std::runtime_error("cannot find the test binary");
  ChildSpec spec;
  spec.program = *exe;
  spec.args = {"--gtest_filter=" + full_name, "--gtest_brief=1"};
  spec.set_env = set_env;
  spec.set_env.emplace_back(kChildMarker, "1");
  ChildProcess child(spec);
  RunResult result;
  const auto end = child.finish();
  // Without an end from finish() the run counts as timed out, and result.exit keeps its default.
  result.timed_out = !end;
  if (end) result.exit = *end;
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace testing_support
