// Damaged copies of a JSON text, for tests that hold a fast reader against
// the full parser: each copy has one to three bytes flipped, deleted, or
// inserted from JSON's own punctuation, digits and letters, so most land
// near the edge between the plain shape and everything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

/// `count` damaged copies of `text`, the same for the same `seed`.
std::vector<std::string> json_mutations(std::string_view text, std::uint32_t seed, int count);

}  // namespace testing_support
