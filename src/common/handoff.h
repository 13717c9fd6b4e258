// Handing a running wrapper or poll over to a newer installed build: the
// environment markers the processes of a handoff pass to each other, the
// exit code with which an inner poll leaves a pending handoff to its wrapper,
// and the question whether such a build is waiting.
//
// The marker names are a contract between builds: an old build sets them and
// a newer one reads them, so they never change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace common::handoff {

/// Set to "1" by the wrapper on its inner poll: a pending handoff is the
/// wrapper's to perform.
inline constexpr const char* UNDER_WRAPPER_ENV = "KIV_UNDER_WRAPPER";

/// Set to "1" by a wrapper on the successor it starts in a handoff.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "NUQ_WRAPPER_HANDOFF";

/// Exit code of an inner poll that leaves a pending handoff to its wrapper.
inline constexpr std::int32_t HANDOFF_DEFER_EXIT_CODE = 2;

/// The executable of a newer installed build to hand over to, or nothing.
/// Only looks; never fails (anything it cannot read means nothing).
///
/// Test builds (KIV_TEST_SEAMS) answer the path in KIV_TEST_HANDOFF_EXE
/// when that variable is set and not empty, so a test can make a pending
/// handoff appear, also in a kiv process it starts.
std::optional<std::filesystem::path> handoff_available();

}  // namespace common::handoff
