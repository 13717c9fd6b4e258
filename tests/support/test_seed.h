// Test helper: the seed of a test's random choices, printed by the test and
// given back through KIV_TEST_SEED to make the same choices as a run that
// failed.
#pragma once

#include <cstdint>
#include <optional>

namespace testing_support {

/// The variable that replays a seed.
inline constexpr const char* TEST_SEED_ENV = "KIV_TEST_SEED";

/// KIV_TEST_SEED when set, else a fresh seed; nothing when the variable is
/// not a number from 0 to 4294967295.
std::optional<std::uint32_t> test_seed();

}  // namespace testing_support
