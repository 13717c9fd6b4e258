// The package version of this build: what `kiv --version` reports and what
// the version-change notice compares with the last version the machine saw.
// One constant, so the two can never disagree.
#pragma once

#include <string_view>

namespace common::version {

/// The package version, a plain X.Y.Z version text.
inline constexpr std::string_view PACKAGE_VERSION = "1.10.20";

}  // namespace common::version
