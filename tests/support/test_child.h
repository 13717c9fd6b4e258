// Running one test of this test binary in a fresh process, for behaviour
// that happens once per process (a warning printed at most once) and so
// cannot be seen again in a process where an earlier test set it off.
//
// The body is an ordinary test that returns at once unless it runs as such
// a child:
//   TEST(Thing, ChildBody) {
//     if (!in_test_child()) GTEST_SKIP() << "runs only as a child";
//     ...
//   }
// and the parent runs it with run_test_in_child("Thing.ChildBody").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

/// True inside a process started by run_test_in_child.
bool in_test_child();

/// Runs the test `full_name` ("Suite.Name") of this binary alone in a new
/// process with the test's environment plus `set_env`; answers how it ended
/// and what it printed. Its exit status is 0 when the test passed.
RunResult run_test_in_child(const std::string& full_name,
                            const std::vector<std::pair<std::string, std::string>>& set_env = {});

}  // namespace testing_support
