#include "kiv/cleanup.h"

#include <filesystem>

#include "common/core/env.h"
#include "common/display/console.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/session/session_perch.h"
#include "common/text/utf8.h"
#include "kiv/perch_process.h"

namespace kiv::cleanup {

namespace fs = std::filesystem;
using common::types::PerchState;

namespace {

// Takes one perch of the session down; false when it was left alone.
bool clean_perch(const fs::path& dir, const std::string& name, const std::string& record) {
  auto info = common::types::parse_info_json(record);
  // Without a kind the perch might be a psyche's, which must survive.
  if (!info.ok() || info->state == PerchState::Psyche) return false;
  if (const auto pid = info->pid.as_number()) {
    (void)perch_process::end_serving_process(dir, name, *pid);
  }
  if (info->state == PerchState::Working) {
    common::kivery::remove_perch_dir(dir);
  } else {
    common::kivery::soft_stop_perch(dir, name);
  }
  return true;
}

}  // namespace

std::string match_text(std::string_view session_id) {
  std::string text = "\"session_id\":\"";
  text.append(session_id);
  text.push_back('"');
  return text;
}

std::string settle_session_id(const std::optional<std::string>& arg) {
  if (arg) return *arg;
  if (auto env = common::env::get("KIV_SESSION_ID")) return *env;
  return common::kivery::generate_session_id();
}

void cleanup(const std::optional<std::string>& session_id) {
  const std::string session = settle_session_id(session_id);
  common::session_perch::clear_session_cache();
  // Records of perches set up without a session hold an empty id; an empty
  // id names no session, so it must not take all of those down.
  if (session.empty()) return;
  const std::string needle = match_text(session);

  std::error_code ec;
  fs::directory_iterator it(common::kivery::kivery_dir(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    const fs::path dir = it->path();
    const auto record = common::file_read::read_file(dir / common::kivery::INFO_FILE_NAME);
    if (!record || record->find(needle) == std::string::npos) continue;
    const std::string name = common::utf8::to_lossy(dir.filename().native());
    if (!clean_perch(dir, name, *record)) continue;
    common::console::eprint_status_line(CLEANED_ICON, "CLEANED:" + name + " (session cleanup)");
  }
}

int run_cleanup_session(const cli::Commands::CleanupSession& args) {
  cleanup(args.session_id);
  return 0;
}

}  // namespace kiv::cleanup
