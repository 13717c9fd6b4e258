/*
 * Checks that NUQ_TRACE is read afresh at each call: unset, empty or exactly "0" is off, while
 * "00", "false" and a lone space turn tracing on.
 */
#include "common/core/trace.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

TEST(TraceTest, SwitchFollowsTheVariableAtEveryCall) {
  testing_support::ScopedEnv env;
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"yes", true}, {"00", true}, {"false", true},
      {" ", true}, {"0", false},  {"", false},
  };
  for (const auto& [value, want] : cases) {
    env.set("NUQ_TRACE", value);
    EXPECT_EQ(common::trace::enabled(), want) << "NUQ_TRACE='" << value << "'";
  }
  env.unset("NUQ_TRACE");
  EXPECT_FALSE(common::trace::enabled());
}

}  // namespace
