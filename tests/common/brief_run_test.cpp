#include "common/brief_run.h"

#include <gtest/gtest.h>

namespace {

using common::brief_run::Kept;
using common::brief_run::Scope;

TEST(BriefRunTest, KeepsAnAnswerOnlyForTheRunInProgress) {
  Kept<int> kept;
  kept.keep(1);  // no run in progress: nothing is kept
  EXPECT_EQ(kept.get(), nullptr);
  {
    const Scope run;
    EXPECT_EQ(kept.get(), nullptr);
    kept.keep(2);
    ASSERT_NE(kept.get(), nullptr);
    EXPECT_EQ(*kept.get(), 2);
    {
      const Scope nested;  // part of the same run
      ASSERT_NE(kept.get(), nullptr);
      EXPECT_EQ(*kept.get(), 2);
    }
    ASSERT_NE(kept.get(), nullptr);
  }
  EXPECT_EQ(kept.get(), nullptr);  // the run is over
  const Scope next;
  EXPECT_EQ(kept.get(), nullptr);  // a new run asks afresh
}

}  // namespace
