/*
 * Checks the shape of a version text before converting it, so the conversion can step over the
 * dots without looking at them.
 */
#include "common/core/version.h"

#include <charconv>
#include <system_error>

#include "common/core/hook_road.h"

namespace common::version {

KIV_HOOK_ROAD bool is_plain_semver(std::string_view text) {
  int parts = 1;
  bool part_empty = true;
  for (const char c : text) {
    if (c == '.') {
      if (part_empty) return false;
      ++parts;
      part_empty = true;
    } else if (c >= '0' && c <= '9') {
      part_empty = false;
    } else {
      return false;
    }
  }
  // No dot follows the last part, so its emptiness is tested here: "1.2." counts three parts yet
  // fails.
  return parts == 3 && !part_empty;
}

KIV_HOOK_ROAD std::optional<Version> parse_version(std::string_view text) {
  if (!is_plain_semver(text)) return std::nullopt;
  std::uint32_t parts[3] = {};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::uint32_t& part : parts) {
    const auto [next, ec] = std::from_chars(p, end, part);
    // With the shape already checked, what fails here is a part beyond 32 bits, such as
    // 4294967296.
    if (ec != std::errc()) return std::nullopt;
    p = next + 1;  // past the "." (or the end, for the last part)
  }
  return Version{parts[0], parts[1], parts[2]};
}

Version package_version() {
  // Parsed on the first call and kept, as the constant cannot change.
  static const Version ours = parse_version(PACKAGE_VERSION).value_or(Version{});
  return ours;
}

}  // namespace common::version
