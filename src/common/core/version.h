// The package version of this build and the version texts of plugin builds.
//
// PACKAGE_VERSION is what `kiv --version` reports, what the version-change
// notice compares with the last version the machine saw, and what a newer
// installed build must exceed before a handoff or the session-start
// trampoline moves to it. One constant, so these can never disagree.
//
// A version text is three runs of ASCII digits joined by "." ("1.10.20",
// leading zeros allowed); as a Version each part must fit in 32 bits.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace common::version {

/// The package version, a plain X.Y.Z version text.
inline constexpr std::string_view PACKAGE_VERSION = "1.10.20";

/// A version as three numbers; compares major first, then minor, then patch.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

/// True for exactly three non-empty runs of ASCII digits joined by ".".
bool is_plain_semver(std::string_view text);

/// The version of a version text; nothing for other texts and for a part
/// beyond 32 bits.
std::optional<Version> parse_version(std::string_view text);

/// parse_version(PACKAGE_VERSION).
Version package_version();

}  // namespace common::version
