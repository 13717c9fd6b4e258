/*
 * Fixes the marker names and the defer exit code, and checks that handoff_available answers
 * nothing until KIV_TEST_HANDOFF_EXE holds a path.
 */
#include "common/handoff.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_home.h"

using namespace common::handoff;
using testing_support::ScopedEnv;

namespace {

TEST(Handoff, MarkerNamesAndDeferExitCode) {
  EXPECT_EQ(std::string(UNDER_WRAPPER_ENV), "KIV_UNDER_WRAPPER");
  EXPECT_EQ(std::string(WRAPPER_HANDOFF_ENV), "NUQ_WRAPPER_HANDOFF");
  EXPECT_EQ(HANDOFF_DEFER_EXIT_CODE, 2);
}

TEST(Handoff, NothingPendingUnlessATestSetsATarget) {
  ScopedEnv env;
  env.unset("KIV_TEST_HANDOFF_EXE");
  EXPECT_EQ(handoff_available(), std::nullopt);
  // Set but empty counts as unset.
  env.set("KIV_TEST_HANDOFF_EXE", "");
  EXPECT_EQ(handoff_available(), std::nullopt);
  // The space shows that the value is taken whole.
  env.set("KIV_TEST_HANDOFF_EXE", "/opt/newer build/kiv");
  EXPECT_EQ(handoff_available(), std::filesystem::path("/opt/newer build/kiv"));
}

}  // namespace
