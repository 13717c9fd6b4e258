#include "common/tracked/tracked_session_log.h"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/home/kivery.h"
#include "common/messaging/tried_after_pauses.h"
#include "common/platform/private_fs.h"
#include "common/project/agent_ids.h"
#include "common/text/json_read.h"
#include "common/text/utf8.h"
#include "common/tracked/store_write_check.h"
#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_lock.h"
#include "common/tracked/tracked_worktree.h"

namespace common::tracked {

namespace fs = std::filesystem;
using git::TrailerScope;

namespace {

constexpr std::array<std::string_view, 4> kTriggers = {"boot", "pulse", "commune", "signoff"};

/// `value` as a JSON string: standard escaping, other characters as they
/// are, invalid UTF-8 as U+FFFD.
std::string json_string(std::string_view value) {
  return nlohmann::json(utf8::to_lossy(value))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// One line of a log as a row, when it is one.
std::optional<SessionEntry> parse_row(std::string_view line) {
  if (!utf8::is_valid(line)) return std::nullopt;
  const auto doc = json_read::parse_strict(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  SessionEntry row;
  for (auto [key, field] : {std::pair{"ts", &row.ts}, std::pair{"session_uuid", &row.session_uuid},
                            std::pair{"trigger", &row.trigger}}) {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return row;
}

/// The bytes of the log; empty text when there is no log. An error when a
/// log is there but cannot be read (a link, a directory, no permission) or
/// is another user's (a home once open to others may hold one they left;
/// its rows are not taken for the agent's, and the doctor moves it aside).
Result<std::string> read_log(const fs::path& log) {
  std::error_code ec;
  const auto status = fs::symlink_status(log, ec);
  if (status.type() == fs::file_type::not_found) return std::string();
  auto text = private_fs::read_own_file(log);
  if (!text.ok()) return Error{"cannot read " + log.string() + ": " + text.error()};
  return std::move(*text);
}

/// True when the agent's branch holds `text` as its committed log: an
/// earlier seal committed these rows and then could not empty the file.
/// Caller holds the worktree lock.
bool branch_holds(const fs::path& folder, const std::string& text) {
  auto committed = git::run_git_streams(
      {"-C", folder.native(), "cat-file", "blob", "HEAD:" + std::string(SESSIONS_LOG)},
      std::nullopt, COMMIT_LIMIT);
  return committed && committed->out == utf8::to_lossy(text);
}

}  // namespace

bool validate_trigger(std::string_view trigger) {
  for (const auto word : kTriggers) {
    if (trigger == word) return true;
  }
  return false;
}

std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger) {
  return "{\"ts\":" + json_string(ts) + ",\"session_uuid\":" + json_string(session_uuid) +
         ",\"trigger\":" + json_string(trigger) + "}\n";
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
  std::vector<SessionEntry> rows;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.empty()) continue;
    if (auto row = parse_row(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::string session_ts_now() { return agent_ids::current_iso_utc(); }

TrackedResult<void> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                         std::string_view trigger) {
  if (!validate_id_chars(agent_id)) return TrackedError::invalid_id(std::string(agent_id));
  if (!validate_trigger(trigger)) return TrackedError::invalid_trigger(std::string(trigger));
  auto folder = ensure_agent_worktree(agent_id);
  if (!folder) return folder.error();

  // Read, change and rewrite in one turn: a row another process writes
  // meanwhile would otherwise be rewritten away.
  auto lock = lock_worktree(TrailerScope::Agent, agent_id);
  if (!lock) return lock.error();
  const fs::path log = *folder / SESSIONS_LOG;
  auto text = read_log(log);
  // Rewriting from nothing would replace the whole log with one row.
  if (!text.ok()) return TrackedError::io(text.error());

  std::vector<SessionEntry> rows = parse_session_lines(*text);
  const std::string now = session_ts_now();
  bool found = false;
  for (auto& row : rows) {
    if (row.session_uuid == session_uuid && row.trigger == trigger) {
      row.ts = now;
      found = true;
      break;
    }
  }
  if (!found) rows.push_back({now, std::string(session_uuid), std::string(trigger)});

  std::string out;
  for (const auto& row : rows) out += compose_session_line(row.ts, row.session_uuid, row.trigger);
  if (auto written = kivery::atomic_write_string(log, out); !written.ok()) {
    return TrackedError::io(written.error());
  }
  return {};
}

namespace {

// The pauses before a seal is tried again after a failure: a disk that was
// full for a moment, an I/O error that passed.
constexpr std::array<std::chrono::milliseconds, 2> kSealRetries = {std::chrono::milliseconds{100},
                                                                   std::chrono::milliseconds{500}};

TrackedResult<void> seal_once(std::string_view agent_id, std::uint32_t gen);

}  // namespace

TrackedResult<void> seal_and_rotate(std::string_view agent_id, std::uint32_t gen) {
  if (!validate_id_chars(agent_id)) return TrackedError::invalid_id(std::string(agent_id));
  // Each try commits what the log holds (or sees the branch holds it
  // already) and only then empties it, so trying again neither loses a row
  // nor commits one twice.
  // A git that cannot start will not start a moment later either.
  auto sealed = waits::tried_after_pauses(
      kSealRetries, [&] { return seal_once(agent_id, gen); },
      [](const TrackedResult<void>& failed) {
        return failed.error().kind != TrackedError::Kind::GitUnavailable;
      });
  if (sealed) return sealed;
  return naming_refused_store_write(sealed.error());
}

namespace {

TrackedResult<void> seal_once(std::string_view agent_id, std::uint32_t gen) {
  auto folder = ensure_agent_worktree(agent_id);
  if (!folder) return folder.error();

  // The commit and the emptying in one turn: a row appended between them
  // would be emptied away without having been committed.
  auto lock = lock_worktree(TrailerScope::Agent, agent_id);
  if (!lock) return lock.error();
  const fs::path log = *folder / SESSIONS_LOG;
  std::error_code ec;
  if (fs::symlink_status(log, ec).type() == fs::file_type::not_found) return {};
  const auto read = read_log(log);
  const std::string text = read.ok() ? *read : std::string();
  if (utf8::trim_white_space(text).empty()) return {};

  const std::string subject = fmt::format("sessions: {} seal gen {}", agent_id, gen);
  auto committed = commit_worktree_payload_locked(*folder, {std::string(SESSIONS_LOG)}, subject,
                                                  TrailerScope::Agent, COMMIT_LIMIT);
  // git refuses a commit with nothing new; when the branch already holds
  // exactly these rows, the seal is done but for the emptying.
  if (!committed && !branch_holds(*folder, text)) return committed.error();

  if (auto emptied = kivery::atomic_write_string(log, ""); !emptied.ok()) {
    return TrackedError::io(log.string() + ": " + emptied.error());
  }
  return {};
}

}  // namespace

}  // namespace common::tracked
