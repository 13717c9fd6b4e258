#include "common/project/project_history.h"

#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/text/json_read.h"
#include "common/text/utf8.h"
#include "common/tracked/git.h"

namespace common::kivery {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kHistoryKey = "project_history";

/// The perch's record as a generic document (every key kept, in order), or
/// nothing when it cannot be read or parsed.
std::optional<ordered_json> read_record(std::string_view id) {
  const auto text = file_read::read_file(info_file(id));
  if (!text) return std::nullopt;
  return json_read::parse_lenient(*text);
}

/// The last component of `dir` when it is valid text.
std::optional<std::string> last_component(const fs::path& dir) {
  const std::string name = dir.filename().native();
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace

void append_project_history(std::string_view id, const std::vector<std::string>& names) {
  if (names.empty()) return;
  auto doc = read_record(id);
  if (!doc || !doc->is_object()) return;

  ordered_json history = ordered_json::array();
  std::set<std::string> known;
  if (auto it = doc->find(kHistoryKey); it != doc->end() && it->is_array()) {
    history = *it;
    for (const auto& item : history) {
      if (item.is_string()) known.insert(item.get<std::string>());
    }
  }
  bool appended = false;
  for (const auto& name : names) {
    if (known.insert(name).second) {
      history.push_back(name);
      appended = true;
    }
  }
  if (!appended) return;  // the record keeps its exact bytes

  (*doc)[kHistoryKey] = std::move(history);
  const std::string text = doc->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  (void)replace_record_text(info_file(id), text);
}

bool perch_has_repo_history(std::string_view id, std::string_view name) {
  const auto doc = read_record(id);
  if (!doc || !doc->is_object()) return false;
  const auto it = doc->find(kHistoryKey);
  if (it == doc->end() || !it->is_array()) return false;
  for (const auto& item : *it) {
    if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (perch_has_repo_history(id, name)) return true;
  }
  return false;
}

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  std::vector<std::string> names;
  if (auto root = git_root_basename(cwd)) {
    names.push_back(*root);
    if (auto remote = git_remote_basename(cwd); remote && *remote != *root) {
      names.push_back(*remote);
    }
  } else if (auto own = last_component(cwd)) {
    names.push_back(*own);
  }
  return names;
}

std::optional<std::string> git_root_basename(const fs::path& dir) {
  fs::path current = dir;
  while (!current.empty()) {
    std::error_code ec;
    // Any entry counts: a directory, or the file of a linked worktree.
    if (fs::exists(fs::symlink_status(current / ".git", ec))) return last_component(current);
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }
  return std::nullopt;
}

std::optional<std::string> git_remote_basename(const fs::path& dir) {
  // Through the stamp's runner, as every git outside the store: no GIT_*
  // variable of the caller's, and a bound in time, so a FIFO where git
  // looks for a repository in a folder above (`.git/HEAD`) costs a poll at
  // most that bound.
  const auto url = git::run_git_in({"remote", "get-url", "origin"}, dir);
  if (!url) return std::nullopt;
  return parse_remote_basename(*url);
}

std::optional<std::string> parse_remote_basename(std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::string_view name = url;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(colon + 1);
  }
  constexpr std::string_view kSuffix = ".git";
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace common::kivery
