// The tests that trace their commands (the call counts, every kill-point
// road) cannot run where the kernel refuses ptrace (a container's seccomp,
// a yama scope). There they skip with one line; under CI=true, as the
// real-client tests do, they fail instead, so that a CI machine that
// cannot trace does not lose their coverage quietly.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testing_support {

/// Why this process may not trace its children, or nothing when it may.
std::optional<std::string> tracing_refused();

/// Whether the run is a CI run (CI=true), where missing coverage fails.
bool under_ci();

}  // namespace testing_support

/// In a test body or SetUp: fails under CI=true, and skips elsewhere, when
/// ptrace is refused.
#define REQUIRE_TRACING()                                                   \
  do {                                                                      \
    if (const auto kiv_refused_ = ::testing_support::tracing_refused()) {   \
      if (::testing_support::under_ci()) {                                  \
        FAIL() << "ptrace refused under CI=true (" << *kiv_refused_ << ")"; \
      }                                                                     \
      GTEST_SKIP() << "ptrace refused here (" << *kiv_refused_ << ")";      \
    }                                                                       \
  } while (false)
