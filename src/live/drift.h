// Drift suppression: the "Don't ask again" answer to the download's drift
// question. One empty marker file per pair of agent id and project name,
// `<home>/suppressions/<id>__<project>.marker`, silences the question for
// that pair while it exists; nothing here removes a marker.
//
// Marker names are built only from ASCII letters, digits, "_" and "-", so a
// marker is always a plain file directly in the suppressions directory. A
// project whose name holds anything else (a dot, a blank) cannot be
// suppressed, and the download simply keeps asking.
//
// Who shares the directory: `live suppress-drift` writes markers, every
// download tests them. A marker is written whole by a rename, so two writers
// of one pair both leave the same empty marker.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/core/result.h"
#include "common/tracked/git.h"

namespace live::context {

/// The refusal of a pair outside the marker name rule.
inline constexpr std::string_view MARKER_NAME_REFUSAL =
    "self_id / project must be [a-zA-Z0-9_-] (T-23-13 mitigation)";

/// <home>/suppressions. Markers count only in a private directory of ours
/// (made when missing, closed to others, refused when another user's), and
/// only when they are regular files of ours.
std::filesystem::path suppressions_dir();

/// True when every character of `name` is an ASCII letter, digit, "_" or
/// "-" (the empty name passes).
bool marker_name_ok(std::string_view name);

/// The marker of the pair, or MARKER_NAME_REFUSAL when either name breaks
/// the rule; no path is formed for a refused pair.
common::Result<std::filesystem::path> suppression_marker_path(std::string_view self_id,
                                                              std::string_view project);

/// Writes the pair's empty marker. Errors: "INVALID_ID:<name>" (the id, then
/// the project, each checked as an agent id), "failed to create suppression
/// dir: …", "failed to write suppression marker: …".
common::Status suppress_drift_result(std::string_view self_id, std::string_view project);

/// True when the pair's marker exists; false for a pair outside the rule.
bool is_suppressed(std::string_view self_id, std::string_view project);

/// The drift rule without the marker: a stored stamp of the same project
/// (exact) whose branch, head hash or machine differs from the current one;
/// a field absent on both sides is equal. The head subject is not compared.
bool project_drifted(const std::optional<common::git::Stamp>& stored,
                     const common::git::Stamp& current);

}  // namespace live::context
