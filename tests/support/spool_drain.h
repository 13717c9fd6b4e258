// Drains of a perch's spool for tests: every free row (or the oldest, or
// those not deferred) claimed, handed out as delivery texts and marked
// delivered, the way a poll takes them. The system's own readers are the
// poll (claim and mark) and the hooks (show_pending); tests use these to
// read what a spool holds for its readers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace testing_support {

/// Every pending or announced row, deferred ones included, oldest first.
common::Result<std::vector<std::string>> drain_all(std::string_view id,
                                                   const std::filesystem::path& kivery_dir);
/// The same for rows that are not deferred; deferred rows stay undelivered.
common::Result<std::vector<std::string>> drain_non_deferred(
    std::string_view id, const std::filesystem::path& kivery_dir);
/// The oldest such row, deferred or not; nothing when none.
common::Result<std::optional<std::string>> drain_one(std::string_view id,
                                                     const std::filesystem::path& kivery_dir);

}  // namespace testing_support
