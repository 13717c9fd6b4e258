#include "support/json_mutations.h"

#include <random>

namespace testing_support {

std::vector<std::string> json_mutations(std::string_view text, std::uint32_t seed, int count) {
  // Bytes that change what a JSON text means: structure, escapes, signs,
  // number parts, the letters of the literals, white space in and out of
  // JSON's set, a control byte, and the first byte of a UTF-8 sequence.
  static constexpr std::string_view kInserts = "{}[]\",: -+.eE019\\nultrf \t\n\r\f\x01\xc3";
  std::mt19937 rng(seed);
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string s(text);
    const std::size_t edits = 1 + below(3);
    for (std::size_t e = 0; e < edits; ++e) {
      switch (below(3)) {
        case 0:  // flip: any byte at all
          if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
          break;
        case 1:  // delete
          if (!s.empty()) s.erase(below(s.size()), 1);
          break;
        default:  // insert
          s.insert(s.begin() + below(s.size() + 1), kInserts[below(kInserts.size())]);
          break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace testing_support
