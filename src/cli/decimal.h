// Unsigned numbers on the command line: plain decimal digits only, within the
// type's range. No sign, no blanks, no hexadecimal or octal prefixes, so "-1"
// never wraps around to the largest value.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace cli {

/// The value of `text` when it is one or more decimal digits within the range
/// of `T`, else nothing.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace cli
