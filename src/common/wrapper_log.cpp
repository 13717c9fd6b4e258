/*
 * Appends time-stamped lines to a log file kept in one folder per id. wrapper_log_path creates the
 * folders on the way and returns the path, which append_line then takes. Folder errors and the
 * result of the append are dropped, so callers do not learn of them.
 */
#include "common/wrapper_log.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "common/append_file.h"
#include "common/kivery.h"
#include "common/time.h"

namespace common::wrapper_log {

namespace fs = std::filesystem;

namespace {

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // True only when this call made the folder, so an existing one keeps its permissions.
  if (fs::create_directory(dir, ec)) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

}  // namespace

fs::path wrapper_log_path(std::string_view self_id) {
  const fs::path logs = kivery::nuq_home() / "logs";
  const fs::path dir = logs / std::string(self_id);
  // create_directory makes a single level, so the parent must come first.
  make_private_dir(logs);
  make_private_dir(dir);
  return dir / "wrapper.log";
}

void append_line(const fs::path& log_path, std::string_view message) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const std::string line =
      fmt::format("[{}] {}\n", common::time::format_local_time_of_day(now), message);
  (void)append_file::append_private(log_path, line);
}

}  // namespace common::wrapper_log
