#include "common/home/perch.h"

#include <atomic>
#include <charconv>
#include <chrono>

#include "common/core/fatal.h"
#include "common/core/hook_road.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/platform/atomic_write.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/text/unicode.h"
#include "common/text/utf8.h"

namespace common::kivery {

namespace {

constexpr const char* kPerchDirWhat = "perch directory";
constexpr const char* kInboxDir = "inbox";
constexpr const char* kPerchChangesFile = ".changes";
constexpr const char* kMessageExtension = ".msg";
// Markers whose removal takes a perch down, "ready" first.
// ".has-messages" is not one of them: it says what the spool holds, and the
// spool keeps it exact.
constexpr std::string_view kUpMarkers[] = {READY_FILE_NAME, "poison", ".idle-ready"};

// True when `id` joined under kivery stays one directory below it.
bool is_plain_dir_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

bool is_perch_online(std::string_view id) {
  // A "ready" file another user planted does not bring a perch up.
  if (!private_fs::is_own_regular_file(ready_file(id))) return false;
  const auto info = read_info(id);
  if (!info) return false;
  if (const auto pid = info->pid.as_number()) return types::is_process_alive(*pid);
  // A text pid ("BUSY"): no listener serves the perch now, and it stays up
  // for its session, as long as the Claude process its record names runs.
  // A record that names none (a psyche's, a Spine's or a Touch's perch,
  // which their own processes take down) stays up.
  return !info->parent_pid || types::recorded_parent_runs(*info);
}

KIV_HOOK_ROAD std::optional<KiveryScan> scan_kivery(const PerchFilter& filter,
                                                    std::error_code* error) {
  std::error_code ec;
  fs::directory_iterator it(kivery_dir(), ec);
  if (ec) {
    if (error) *error = ec;
    return std::nullopt;
  }
  KiveryScan scan;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const bool is_dir = filter.no_links
                            ? it->symlink_status(entry_ec).type() == fs::file_type::directory
                            : it->is_directory(entry_ec);
    if (!is_dir) continue;
    ++scan.dirs;
    const fs::path& dir = it->path();
    std::string name = dir.filename().native();
    if (filter.text_names && !utf8::is_valid(name)) continue;
    if (filter.valid_ids && !id_validate::validate_agent_id(name).ok()) continue;
    if (filter.no_workers && is_worker_perch(name)) continue;
    // A "ready" file another user planted does not bring a perch up.
    if (filter.up && !private_fs::is_own_regular_file(dir / READY_FILE_NAME)) continue;
    auto record = types::read_info_in(dir);
    if (!record) {
      // A directory without a record holds only a spool so far.
      if (filter.unreadable &&
          fs::symlink_status(dir / INFO_FILE_NAME, entry_ec).type() != fs::file_type::not_found &&
          !entry_ec) {
        scan.perches.push_back(ScannedPerch{std::move(name), std::nullopt});
      }
      continue;
    }
    if (filter.sessions_only && types::is_background_perch(record->state)) continue;
    scan.perches.push_back(ScannedPerch{std::move(name), std::move(record)});
  }
  if (ec) scan.whole = false;
  return scan;
}

std::vector<PerchEntry> enumerate_perches() {
  std::vector<PerchEntry> perches;
  PerchFilter filter;
  filter.text_names = true;
  auto scan = scan_kivery(filter);
  if (!scan) return perches;
  for (ScannedPerch& p : scan->perches) {
    perches.push_back(PerchEntry{std::move(p.name), std::move(*p.record)});
  }
  return perches;
}

fs::path more_done_sentinel_path(std::string_view self_id) {
  return perch_dir(id_validate::psyche_perch_id(self_id)) / MORE_DONE_FILE_NAME;
}

bool is_worker_perch(std::string_view id) {
  const std::size_t at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digits = id.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void write_last_commune_epoch(std::string_view id, std::uint64_t epoch) {
  // Only into an existing perch directory of ours: the write's temporary
  // file would otherwise land wherever a planted link points.
  if (!private_fs::check_private_dir(perch_dir(id), kPerchDirWhat).ok()) return;
  (void)atomic_write_string(last_commune_epoch_path(id), std::to_string(epoch));
}

void bump_last_commune_epoch(std::string_view id) {
  write_last_commune_epoch(id, now_epoch_secs());
}

std::int64_t read_last_commune_epoch(std::string_view id) {
  const auto text = file_read::read_file(last_commune_epoch_path(id));
  if (!text) return 0;
  const std::string_view digits = unicode::trim_white_space(*text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0) return 0;
  return value;
}

void advance_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  if (epoch > read_last_commune_epoch(id)) {
    write_last_commune_epoch(id, static_cast<std::uint64_t>(epoch));
  }
}

KIV_HOOK_ROAD std::uint64_t now_epoch_secs() {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void touch_has_messages(std::string_view id) {
  // A missing perch directory fails the check; nothing creates it here.
  const fs::path dir = perch_dir(id);
  if (!private_fs::check_private_dir(dir, kPerchDirWhat).ok()) return;
  (void)private_fs::write_private_file(dir / HAS_MESSAGES_FILE_NAME, "");
}

std::string generate_session_id() {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  if (nanos < 0) {
    fatal("System clock before UNIX epoch: the clock reads " + std::to_string(-nanos) +
          " ns before 1970-01-01T00:00:00Z");
  }
  return std::to_string(nanos) + "-" + std::to_string(process::current_pid());
}

std::string to_forward_slash(const fs::path& path) {
  std::string text = utf8::to_lossy(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  constexpr std::string_view kExtendedPrefix = "//?/";
  if (text.rfind(kExtendedPrefix, 0) == 0) text.erase(0, kExtendedPrefix.size());
  return text;
}

std::optional<types::InfoJson> read_info(std::string_view id) {
  auto info = types::read_info_in(perch_dir(id));
  // A record that names another perch (its directory renamed, or swapped
  // with another's) is not this perch's: read as no record at all.
  if (info && info->kiv_id != id) return std::nullopt;
  return info;
}

Status ensure_perch_dir(const fs::path& dir) {
  return private_fs::ensure_private_dir(dir, kPerchDirWhat);
}

KIV_HOOK_ROAD fs::path perch_changes_file() {
  return kivery_dir() / SESSION_CACHE_DIR_NAME / kPerchChangesFile;
}

void renew_change_file(const fs::path& file) {
  // Unique among all writers ever: a pid is not reused while its process
  // runs, the clock moves on, and the counter tells apart the changes one
  // process makes within one clock tick.
  std::error_code ec;
  if (!fs::is_directory(file.parent_path(), ec)) return;
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  (void)atomic_write_string(file, std::to_string(process::current_pid()) + "-" +
                                      std::to_string(nanos) + "-" +
                                      std::to_string(atomic_write::next_unique()));
}

KIV_HOOK_ROAD bool is_usable_change_text(const std::optional<std::string>& text) {
  return text && !text->empty() && text->find('\n') == std::string::npos;
}

void note_perch_change() { renew_change_file(perch_changes_file()); }

Status write_info(std::string_view id, const types::InfoJson& info) {
  if (!is_plain_dir_name(id)) {
    return Status::failure("invalid perch id: " + utf8::to_lossy(id));
  }
  if (auto st = ensure_perch_dir(perch_dir(id)); !st.ok()) return st;
  return replace_record_text(info_file(id), types::to_json_text(info));
}

namespace {

// `st` with the file it is about named, when its message does not name it
// already: a write's own error is the system's cause alone.
Status naming(const fs::path& file, Status st) {
  if (st.ok() || st.error().find(file.string()) != std::string::npos) return st;
  return Status(st.error_value().with_context(file.string()));
}

}  // namespace

Status replace_record_text(const fs::path& record, std::string_view text) {
  auto st = private_fs::check_private_dir(record.parent_path(), kPerchDirWhat);
  if (st.ok()) {
    st = atomic_write_string(record, text);
    // The write's own error is the system's cause alone; which record could
    // not be written is what the user needs beside it.
    st = naming(record, std::move(st));
  }
  note_perch_change();
  return st;
}

void remove_perch_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  note_perch_change();
}

Status write_ready_file(std::string_view id) {
  if (!is_plain_dir_name(id)) {
    return Status::failure("invalid perch id: " + utf8::to_lossy(id));
  }
  if (auto st = ensure_perch_dir(perch_dir(id)); !st.ok()) return st;
  auto st = private_fs::write_private_file(ready_file(id), "");
  note_perch_change();
  return naming(ready_file(id), std::move(st));
}

void kill_pid(std::uint32_t pid) { (void)process::terminate(pid); }

void kill_child_pid(std::uint32_t pid) { (void)process::terminate(pid); }

void soft_stop_perch(const fs::path& perch_dir, std::string_view /*id*/) {
  std::error_code ec;
  for (const auto marker : kUpMarkers) fs::remove(perch_dir / marker, ec);
  note_perch_change();

  // Only an inbox that is a folder, never a link to one: its messages are
  // removed, and a link could name a folder anywhere.
  const fs::path inbox = perch_dir / kInboxDir;
  if (fs::symlink_status(inbox, ec).type() != fs::file_type::directory) return;
  fs::directory_iterator it(inbox, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    // extension() of ".msg" alone is empty, so a bare ".msg" file stays.
    if (entry.filename().extension() != kMessageExtension) continue;
    std::error_code entry_ec;
    // fs::remove would also take an empty directory; only files (and links) go.
    if (it->symlink_status(entry_ec).type() == fs::file_type::directory) continue;
    fs::remove(entry, entry_ec);
  }
}

}  // namespace common::kivery
