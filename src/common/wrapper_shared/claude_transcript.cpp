/*
 * Locates a session's JSONL file by its id and pulls the user's prompts out of the end of such a
 * file. find_transcript tries the folder computed from the project path and then scans the folders
 * directly below the root. recent_prompts loads a bounded tail into memory, cuts it into lines and
 * lets prompt_of decide on each. A line that does not parse or is no prompt is dropped without
 * ending the read.
 */
#include "common/wrapper_shared/claude_transcript.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/home/kivery.h"
#include "common/ids/session_id.h"

namespace common::claude_transcript {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The prompt text of one transcript line; nothing for any other line.
std::optional<std::string> prompt_of(std::string_view line) {
  const auto doc = nlohmann::json::parse(line, nullptr, false);
  if (!doc.is_object() || doc.value("type", "") != "user") return std::nullopt;
  if (doc.value("isMeta", false)) return std::nullopt;
  const auto message = doc.find("message");
  if (message == doc.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::string text;
  bool any = false;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    const std::string type = item.value("type", "");
    // One tool result rejects the whole line, even when text items were already collected from it.
    if (type == "tool_result") return std::nullopt;
    if (type == "text" && item.contains("text") && item["text"].is_string()) {
      if (any) text.push_back('\n');
      text += item["text"].get<std::string>();
      any = true;
    }
  }
  // The flag decides, not an empty text, so a prompt whose only text item is empty still counts.
  if (!any) return std::nullopt;
  return text;
}

}  // namespace

std::optional<fs::path> find_transcript(const fs::path& projects_root, const fs::path& project_dir,
                                        std::string_view session_id) {
  // The id becomes a file name: only a session id's shape may.
  if (!common::session_id::is_uuid_shape(session_id)) return std::nullopt;
  const std::string name = std::string(session_id) + ".jsonl";
  const fs::path encoded = projects_root / common::kivery::encode_project_path(project_dir) / name;
  if (is_file(encoded)) return encoded;
  std::error_code ec;
  fs::directory_iterator it(projects_root, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // An entry whose type cannot be read is skipped, and the search goes on.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const fs::path candidate = it->path() / name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> recent_prompts(const fs::path& path) {
  std::vector<std::string> prompts;
  std::ifstream in(path, std::ios::binary);
  if (!in) return prompts;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return prompts;
  // The limit is 8388608 bytes: a file of 8388708 is read from offset 100, a smaller one from 0.
  const std::streamoff start =
      size > static_cast<std::streamoff>(MAX_TAIL_BYTES) ? size - MAX_TAIL_BYTES : 0;
  in.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Fewer bytes than asked for may arrive; without the cut the rest would stay as zero bytes.
  tail.resize(static_cast<std::size_t>(in.gcount()));
  // A tail that begins mid-line starts after its first line feed.
  std::size_t from = 0;
  if (start > 0) {
    from = tail.find('\n');
    // No line feed means the whole tail lies inside one line whose beginning was not read.
    if (from == std::string::npos) return prompts;
    ++from;
  }
  while (from < tail.size()) {
    // The last line may lack its line feed; if it was caught half written, it fails to parse and
    // yields nothing.
    std::size_t end = tail.find('\n', from);
    if (end == std::string::npos) end = tail.size();
    if (auto prompt = prompt_of(std::string_view(tail).substr(from, end - from))) {
      prompts.push_back(std::move(*prompt));
    }
    from = end + 1;
  }
  return prompts;
}

}  // namespace common::claude_transcript
