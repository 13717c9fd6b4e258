/*
 * Decides whether a project folder, or a file in it, may be taken as the user's, and reports what
 * is refused. Each check answers with the reason as text, where an empty string means accepted, so
 * a caller can pass a refusal straight on to say_left_alone. The path overloads look the name up
 * afresh on each call, while the others judge a folder already open or a file already read. Only
 * the reporting half keeps state: the set of lines already said.
 */
#include "common/project/project_file.h"

#include <fmt/core.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "common/platform/private_fs.h"

namespace common::project_file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOthersWriteIn = "other users can write in it";
constexpr std::string_view kOthersWrite = "other users can write it";

}  // namespace

std::string folder_refusal(const fs::path& dir) {
  if (dir.empty()) return {};
  auto info = private_fs::inspect(dir);
  // A failed inspection refuses with its own error text, whereas an entry that is merely missing
  // passes on the next line.
  if (!info.ok()) return info.error();
  if (!info->exists) return {};
  if (std::string why = private_fs::refusal_reason(*info, true); !why.empty()) return why;
  if (private_fs::others_can_write(*info)) return std::string(kOthersWriteIn);
  return {};
}

std::string file_refusal(const fs::path& path) {
  auto info = private_fs::inspect(path);
  if (!info.ok()) return info.error();
  if (!info->exists) return {};
  if (std::string why = private_fs::refusal_reason(*info, false); !why.empty()) return why;
  if (!info->is_regular) return "it is not a regular file";
  if (private_fs::others_can_write(*info)) return std::string(kOthersWrite);
  return {};
}

std::string folder_refusal(const folder_handle::Folder& folder) {
  const auto facts = folder.facts();
  if (!facts) return "it cannot be examined";
  if (!facts->owned_by_caller) {
    return fmt::format("it is owned by another user (uid {})", facts->owner);
  }
  if (facts->others_can_write) return std::string(kOthersWriteIn);
  return {};
}

std::string file_refusal(const folder_handle::Folder& folder, std::string_view name) {
  const auto entry = folder.entry(name);
  using folder_handle::EntryType;
  // A missing name is accepted at once; only a regular file goes on to the owner and write checks.
  switch (entry.type) {
    case EntryType::None:
      return {};
    case EntryType::Symlink:
      return "it is a symbolic link";
    case EntryType::Regular:
      break;
    default:
      return "it is not a regular file";
  }
  if (!entry.owned_by_caller) return fmt::format("it is owned by another user (uid {})", entry.owner);
  if (entry.others_can_write) return std::string(kOthersWrite);
  return {};
}

std::string file_refusal(const regular_file::RegularFile& file) {
  if (!file.owned_by_caller) return "it is owned by another user";
  if (file.others_can_write) return std::string(kOthersWrite);
  return {};
}

void say_left_alone(const fs::path& path, std::string_view why) {
  // Named as it is wherever the process runs: a relative name would say
  // nothing about which project, and would make two projects' files one.
  std::error_code ec;
  fs::path named = fs::absolute(path, ec);
  if (ec) named = path;
  std::string line = fmt::format("kiv: leaving {} alone: {}\n", named.string(), why);
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // The whole line is the key, so a path refused for a second reason is printed again. The lock
    // ends before the write, so two threads may print in either order.
    if (!said.insert(line).second) return;
  }
  std::fputs(line.c_str(), stderr);
}

}  // namespace common::project_file
