/*
 * Maps an id to its folder and file under the home's logs directory and appends text there through
 * append_file and private_fs. Event lines go from wrapper_log_path to append_line, which drops any
 * failure. Text that a step depends on goes through append_text and sync, which hand back a
 * Status, as ensure_log_dir does for the folders. No open file or other state is kept between
 * calls.
 */
#include "common/wrapper_shared/wrapper_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/home/kivery.h"
#include "common/platform/append_file.h"
#include "common/platform/private_fs.h"
#include "common/text/time.h"

namespace common::wrapper_log {

namespace fs = std::filesystem;

namespace {

fs::path logs_root() { return kivery::nuq_home() / "logs"; }

}  // namespace

fs::path log_dir(std::string_view id) { return logs_root() / std::string(id); }

fs::path wrapper_log_path(std::string_view self_id) {
  const fs::path logs = logs_root();
  const fs::path dir = log_dir(self_id);
  // A directory that cannot be made, or is not ours alone, costs only the
  // lines: append_line never writes into it.
  if (private_fs::ensure_private_dir(logs, "log directory").ok()) {
    (void)private_fs::ensure_private_dir(dir, "log directory");
  }
  return dir / "wrapper.log";
}

Status ensure_log_dir(std::string_view id) {
  // The parent comes first because the id's folder is made inside it; if it is refused, the id's
  // folder is not tried.
  if (auto st = private_fs::ensure_private_dir(logs_root(), "log directory"); !st.ok()) return st;
  return private_fs::ensure_private_dir(log_dir(id), "log directory");
}

std::string timed_line(std::string_view message) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts negative seconds; -5 becomes 0 before it is formatted.
  const std::int64_t now =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return fmt::format("[{}] {}\n", common::time::format_local_time_of_day(now), message);
}

void append_line(const fs::path& log_path, std::string_view message) {
  (void)append_file::append_private(log_path, timed_line(message));
}

Status append_text(const fs::path& log_path, std::string_view text) {
  return append_file::append_private(log_path, text);
}

Status sync(const fs::path& log_path) {
  if (auto synced = private_fs::sync_file(log_path); !synced.ok()) return synced;
  // The file may be new since its folder was last flushed.
  return private_fs::sync_file(log_path.parent_path());
}

}  // namespace common::wrapper_log
