#include "live/drift.h"

#include <system_error>

#include "common/id_validate.h"
#include "common/kivery.h"

namespace live::context {

namespace fs = std::filesystem;

fs::path suppressions_dir() {
  const fs::path dir = common::kivery::nuq_home() / "suppressions";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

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
  if (!marker_name_ok(self_id) || !marker_name_ok(project)) {
    return common::Result<fs::path>::failure(std::string(MARKER_NAME_REFUSAL));
  }
  return suppressions_dir() / (std::string(self_id) + "__" + std::string(project) + ".marker");
}

common::Status suppress_drift_result(std::string_view self_id, std::string_view project) {
  if (!common::id_validate::validate_agent_id(self_id).ok()) {
    return common::Status::failure("INVALID_ID:" + std::string(self_id));
  }
  if (!common::id_validate::validate_agent_id(project).ok()) {
    return common::Status::failure("INVALID_ID:" + std::string(project));
  }
  const fs::path dir = common::kivery::nuq_home() / "suppressions";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::Status::failure("failed to create suppression dir: " + ec.message());
  auto marker = suppression_marker_path(self_id, project);
  if (!marker.ok()) return common::Status::failure(marker.error());
  auto written = common::kivery::atomic_write_string(*marker, "");
  if (!written.ok()) {
    return common::Status::failure("failed to write suppression marker: " + written.error());
  }
  return {};
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
  auto marker = suppression_marker_path(self_id, project);
  if (!marker.ok()) return false;
  std::error_code ec;
  return fs::exists(*marker, ec);
}

bool project_drifted(const std::optional<common::git::Stamp>& stored,
                     const common::git::Stamp& current) {
  if (!stored || stored->project != current.project) return false;
  return stored->branch != current.branch || stored->head_sha != current.head_sha ||
         stored->machine != current.machine;
}

}  // namespace live::context
