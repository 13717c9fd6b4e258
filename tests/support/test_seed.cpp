/*
 * Takes the seed from the environment, or draws a fresh one when the variable is absent.
 */
#include "support/test_seed.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>

namespace testing_support {

std::optional<std::uint32_t> test_seed() {
  const char* text = std::getenv(TEST_SEED_ENV);
  if (text == nullptr) return std::random_device{}();
  std::uint32_t seed = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, seed);
  // "12x" is refused for its leftover x, 4294967296 through ec.
  if (ec != std::errc{} || stop != end || stop == text) return std::nullopt;
  return seed;
}

}  // namespace testing_support
