/*
 * Finds out whether the seed folder takes writes by really writing there, and uses the answer to
 * put a cause ahead of the detail of a failed commit's error.
 */
#include "common/tracked/store_write_check.h"

#include <filesystem>
#include <system_error>

#include "common/home/kivery.h"
#include "common/platform/process.h"

namespace common::tracked {

namespace fs = std::filesystem;

std::optional<std::string> store_refuses_writes() {
  const fs::path probe =
      kivery::seed_path() / (".kiv-write-check." + std::to_string(process::current_pid()));
  auto written = kivery::durable_write_string(probe, "kiv\n");
  std::error_code ec;
  // Removed before the result is looked at, so a write that failed partway leaves no probe; ec
  // keeps a failed removal from throwing.
  fs::remove(probe, ec);
  if (written.ok()) return std::nullopt;
  return probe.parent_path().string() + ": " + written.error();
}

TrackedError naming_refused_store_write(TrackedError error) {
  // A refused id or trigger never reached the disk.
  if (error.kind == TrackedError::Kind::InvalidId ||
      error.kind == TrackedError::Kind::InvalidTrigger) {
    return error;
  }
  if (const auto refused = store_refuses_writes()) {
    error.detail = "the store takes no write: " + *refused + "\n" + error.detail;
  }
  return error;
}

}  // namespace common::tracked
