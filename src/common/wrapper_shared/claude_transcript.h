// Finding a Claude Code session's transcript, and reading the prompts it
// holds.
//
// Claude Code keeps each session as <projects root>/<folder>/<session
// id>.jsonl, the folder named after the session's working directory
// (encode_project_path). The client names some folders otherwise than that
// encoding: a name over 200 characters is cut and given a hash, and a
// character outside the Basic Multilingual Plane becomes two dashes. The
// session id is what identifies a transcript, so when the encoded folder
// does not hold it, every folder of the projects root is looked in.
//
// Read only; the client appends to the file while its session runs, so a
// last line may be incomplete and is then passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::claude_transcript {

/// The transcript of session `session_id` whose working directory was
/// `project_dir`: in the folder the encoding names, else in any folder of
/// `projects_root`; nothing when no regular file of that name is found or
/// the id is not a session id.
std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& projects_root,
                                                     const std::filesystem::path& project_dir,
                                                     std::string_view session_id);

/// The texts of the prompts in transcript `path` (each a "user" line whose
/// content is a text or holds text items and no tool result: what the
/// session was asked), oldest first; empty when the file cannot be read or
/// holds none. Reads at most the last `MAX_TAIL_BYTES` of the file.
std::vector<std::string> recent_prompts(const std::filesystem::path& path);

/// How much of a transcript's end recent_prompts reads.
inline constexpr std::size_t MAX_TAIL_BYTES = 8u << 20;

}  // namespace common::claude_transcript
