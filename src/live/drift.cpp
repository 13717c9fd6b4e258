/*
 * Keeps the record of drift questions that were silenced and holds the test for drift itself. The
 * writer and the reader of a marker both build its path with suppression_marker_path and both
 * first require a private suppressions directory, so they agree on where a marker lies and whose
 * it is. The drift test compares two stamps and touches no file, so a caller has to combine it
 * with is_suppressed.
 */
#include "live/drift.h"

#include <cstdio>
#include <system_error>

#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/platform/private_fs.h"

namespace live::context {

namespace fs = std::filesystem;

fs::path suppressions_dir() { return common::kivery::nuq_home() / "suppressions"; }

namespace {

// The directory, made private when missing; an error naming it when it is
// another user's or cannot be closed to others (its markers could be theirs).
common::Status usable_suppressions_dir() {
  return common::private_fs::ensure_private_dir(suppressions_dir(), "suppressions directory");
}

}  // namespace

// Stops at the first character outside the rule, so "my.app" fails at the dot. The ranges are
// spelled out so that the locale plays no part.
bool marker_name_ok(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

common::Result<fs::path> suppression_marker_path(std::string_view self_id,
                                                 std::string_view project) {
  // Checked before the names are joined, since a "/" in either one could lead out of the
  // directory. The pair "ada" and "kiv" gives ada__kiv.marker.
  if (!marker_name_ok(self_id) || !marker_name_ok(project)) {
    return common::Result<fs::path>::failure(std::string(MARKER_NAME_REFUSAL));
  }
  return suppressions_dir() / (std::string(self_id) + "__" + std::string(project) + ".marker");
}

common::Status suppress_drift_result(std::string_view self_id, std::string_view project) {
  // Both ids are checked before the directory is touched, so a refused pair creates nothing on
  // disk.
  if (!common::id_validate::validate_agent_id(self_id).ok()) {
    return common::Status::failure("INVALID_ID:" + std::string(self_id));
  }
  if (!common::id_validate::validate_agent_id(project).ok()) {
    return common::Status::failure("INVALID_ID:" + std::string(project));
  }
  if (auto st = usable_suppressions_dir(); !st.ok()) {
    return common::Status::failure("failed to create suppression dir: " + st.error());
  }
  auto marker = suppression_marker_path(self_id, project);
  if (!marker.ok()) return common::Status::failure(marker.error());
  // The content is empty because is_suppressed looks only at the entry's type and owner.
  auto written = common::kivery::atomic_write_string(*marker, "");
  if (!written.ok()) {
    return common::Status::failure("failed to write suppression marker: " + written.error());
  }
  return {};
}

// Every failure here answers false, so in doubt the question is asked again rather than silenced.
bool is_suppressed(std::string_view self_id, std::string_view project) {
  auto marker = suppression_marker_path(self_id, project);
  if (!marker.ok()) return false;
  // Only a marker of ours in a directory of ours silences the notice.
  if (auto st = usable_suppressions_dir(); !st.ok()) {
    std::fprintf(stderr, "kiv: %s\n", st.error().c_str());
    return false;
  }
  auto info = common::private_fs::inspect(*marker);
  return info.ok() && info->exists && info->is_regular &&
         info->owner == common::private_fs::current_uid();
}

bool project_drifted(const std::optional<common::git::Stamp>& stored,
                     const common::git::Stamp& current) {
  // Stamps of different projects say nothing about progress, so they never count as drift. With
  // the same project, a head going from "abc" to "def" is enough.
  if (!stored || stored->project != current.project) return false;
  return stored->branch != current.branch || stored->head_sha != current.head_sha ||
         stored->machine != current.machine;
}

}  // namespace live::context
