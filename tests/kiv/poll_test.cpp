#include "kiv/poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A base too long for the clock ends as late as the clock can hold, never
// wrapped round into the past or the near future.
TEST(PollTest, LoopDeadlineOfAHugeBaseSaturates) {
  for (const std::uint64_t base : {std::uint64_t{10'000'000'000'000}, UINT64_MAX}) {
    const auto deadline = kiv::poll::compute_loop_deadline(base, std::nullopt);
    EXPECT_GT(deadline, Clock::now() + 24h * 365 * 100) << base;
  }
  // An alarm still comes first.
  const auto with_alarm = kiv::poll::compute_loop_deadline(UINT64_MAX, 0);
  EXPECT_LE(with_alarm, Clock::now());
}

}  // namespace
