#include "common/project/agent_ids.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/core/hook_road.h"
#include "common/platform/atomic_write.h"
#include "common/platform/folder_handle.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/platform/regular_file.h"
#include "common/project/project_file.h"
#include "common/text/utf8.h"

namespace common::agent_ids {

namespace {

using nlohmann::ordered_json;
namespace chr = std::chrono;

constexpr std::uint32_t kCurrentVersion = 2;
constexpr std::uint32_t kFirstVersion = 1;

AgentIdsState empty_state() { return AgentIdsState{kCurrentVersion, {}, {}}; }

// Unix seconds as "%Y-%m-%dT%H:%M:%SZ", from calendar arithmetic alone so
// that the local time zone plays no part.
std::string format_utc(std::int64_t epoch) {
  const chr::sys_seconds tp{chr::seconds{epoch}};
  const chr::sys_days day = chr::floor<chr::days>(tp);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{tp - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// A cursor over an RFC 3339 text; every step fails on the first byte that
// does not fit.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  bool digits(std::size_t count, int& out) {
    if (text_.size() - pos_ < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }
  bool literal(char want) {
    if (pos_ >= text_.size() || text_[pos_] != want) return false;
    ++pos_;
    return true;
  }
  bool one_of(std::string_view set, char& out) {
    if (pos_ >= text_.size() || set.find(text_[pos_]) == std::string_view::npos) return false;
    out = text_[pos_++];
    return true;
  }
  // An optional "." followed by at least one digit; the fraction is dropped.
  bool optional_fraction() {
    if (!literal('.')) return true;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Rfc3339Reader r(text);
  int year, month, day, hour, minute, second;
  char sep;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
      !r.digits(2, day) || !r.one_of("Tt ", sep) || !r.digits(2, hour) || !r.literal(':') ||
      !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second) || !r.optional_fraction()) {
    return std::nullopt;
  }
  std::int64_t offset = 0;
  char zone;
  if (!r.one_of("Zz+-", zone)) return std::nullopt;
  if (zone == '+' || zone == '-') {
    int off_hour, off_minute;
    if (!r.digits(2, off_hour) || !r.literal(':') || !r.digits(2, off_minute)) {
      return std::nullopt;
    }
    if (off_hour > 23 || off_minute > 59) return std::nullopt;
    offset = (off_hour * 3600 + off_minute * 60) * (zone == '-' ? -1 : 1);
  }
  if (!r.at_end()) return std::nullopt;

  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A leap second counts as the last second of its minute: Unix time has no
  // slot of its own for it.
  if (second == 60) second = 59;
  const std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

namespace {

ordered_json to_json(const AgentIdsState& state) {
  ordered_json ids = ordered_json::array();
  for (const AgentEntry& e : state.ids) {
    ordered_json entry = ordered_json::object();
    entry["id"] = e.id;
    entry["last_active"] = e.last_active;
    ids.push_back(std::move(entry));
  }
  ordered_json doc = ordered_json::object();
  doc["version"] = kCurrentVersion;
  doc["ids"] = std::move(ids);
  doc["last_used"] = state.last_used;
  return doc;
}

// One element of "ids", or nothing when it gives no entry; its last_active
// stays empty when the element gives none.
std::optional<AgentEntry> entry_from(const ordered_json& element) {
  if (element.is_string()) return AgentEntry{element.get<std::string>(), {}};
  if (!element.is_object()) return std::nullopt;
  AgentEntry entry;
  if (auto id = element.find("id"); id != element.end() && id->is_string()) {
    entry.id = id->get<std::string>();
  }
  if (entry.id.empty()) return std::nullopt;
  if (auto t = element.find("last_active"); t != element.end() && t->is_string()) {
    entry.last_active = t->get<std::string>();
  }
  return entry;
}

}  // namespace

KIV_HOOK_ROAD fs::path agent_ids_path() { return fs::path(".claude") / "LIVE_AGENT_IDS.json"; }

std::string folder_refusal(const fs::path& dir) {
  const std::string why = project_file::folder_refusal(dir);
  return why.empty() ? why : "refusing " + dir.string() + ": " + why;
}

namespace {

// The list in `text`, read from `path` (whose time is the entries'
// backfill).
AgentIdsState parse_list(const fs::path& path, const std::string& text) {
  ordered_json doc;
  try {
    doc = ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    // Not only syntax errors: a number too large for a double is an
    // out_of_range error, and the file is just as unusable.
    fmt::print(stderr, "[agent_ids] malformed JSON at {}: {} — treating as empty\n", path.string(),
               e.what());
    return empty_state();
  }

  AgentIdsState state{kFirstVersion, {}, {}};
  if (!doc.is_object()) return state;
  if (auto v = doc.find("version"); v != doc.end()) {
    if (v->is_number_unsigned()) {
      state.version = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      state.version = static_cast<std::uint32_t>(v->get<std::int64_t>());
    }
  }
  if (auto u = doc.find("last_used"); u != doc.end() && u->is_string()) {
    state.last_used = u->get<std::string>();
  }
  // An entry without a time of its own takes the list's; the file's time is
  // asked only then.
  std::optional<std::string> backfill;
  if (auto ids = doc.find("ids"); ids != doc.end() && ids->is_array()) {
    for (const ordered_json& element : *ids) {
      auto entry = entry_from(element);
      if (!entry) continue;
      if (entry->last_active.empty()) {
        if (!backfill) backfill = mtime_iso_utc(path);
        entry->last_active = *backfill;
      }
      state.ids.push_back(std::move(*entry));
    }
  }
  return state;
}

// The list at `path` as read_from() answers it, and whether a file is there
// that could not be read whole or was left alone (too large, unreadable, not
// surely the user's): such a file is never written over, since the list in
// it is unknown or not ours. `too_large` ends the line that says a list is
// over the size limit.
struct ReadList {
  AgentIdsState state;
  bool unread = false;
  bool said = false;  // why it was not read, on standard error
};

KIV_HOOK_ROAD ReadList read_list(const fs::path& path, std::string_view too_large) {
  // One look at the file tells both whether it is there and its size.
  std::error_code size_ec;
  const auto size = fs::file_size(path, size_ec);
  std::error_code ec;
  if (size_ec && (size_ec == std::errc::no_such_file_or_directory || !fs::exists(path, ec))) {
    return {empty_state()};
  }
  // A list in a folder others can write in, or behind a link in place of
  // the folder, is not the project's own. The folder is judged as it is
  // open and the list read through it: one swapped for a link meanwhile is
  // never read.
  const auto folder = folder_handle::Folder::open(path.parent_path().empty() ? fs::path(".")
                                                                              : path.parent_path());
  std::string folder_why;
  if (!folder.ok()) {
    if (folder.error().gone) return {empty_state()};
    folder_why = folder.error().message;
  } else {
    folder_why = project_file::folder_refusal(*folder);
  }
  if (!folder_why.empty()) {
    project_file::say_left_alone(path, "folder " + path.parent_path().string() + ": " + folder_why);
    return {empty_state(), true, true};
  }
  const auto over_limit = [&] {
    fmt::print(stderr, "[agent_ids] {} is larger than {} bytes — {}\n", path.string(),
               MAX_LIST_BYTES, too_large);
    return ReadList{empty_state(), true, true};
  };
  if (!size_ec && size > MAX_LIST_BYTES) return over_limit();
  auto file = folder->read(path.filename().string(), MAX_LIST_BYTES);
  if (!file.ok()) {
    // It may have grown since it was measured.
    if (file.error().starts_with("larger than")) return over_limit();
    return {empty_state(), true};
  }
  if (std::string why = project_file::file_refusal(*file); !why.empty()) {
    project_file::say_left_alone(path, "file: " + why);
    return {empty_state(), true, true};
  }
  if (!utf8::is_valid(file->bytes)) return {empty_state(), true};
  return {parse_list(path, file->bytes)};
}

}  // namespace

KIV_HOOK_ROAD AgentIdsState read_from(const fs::path& path) {
  return read_list(path, "treating as empty").state;
}

Status write_to(const fs::path& path, const AgentIdsState& state) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Status::failure(os_error::describe_errno(ec.value()));
  }
  // Checked once it surely exists, as it is open: the folder may come with
  // the project, and a link in its place would have the list written
  // wherever it points. The write goes through the folder judged, so one
  // swapped for a link after the check is never written into.
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  auto folder = folder_handle::Folder::open(dir);
  if (!folder.ok()) {
    return Status::failure("refusing " + dir.string() + ": " + folder.error().message);
  }
  if (std::string why = project_file::folder_refusal(*folder); !why.empty()) {
    return Status::failure("refusing " + dir.string() + ": " + why);
  }
  const std::string text =
      to_json(state).dump(2, ' ', false, ordered_json::error_handler_t::replace);
  // Not flushed: the list is rewritten at every live session's start, on
  // the hooks' path, and a crash of the machine costs at most a bump (two
  // bumpers at once may lose one anyway); a crash of the process never
  // leaves half a list.
  return atomic_write::replace_in(*folder, path.filename().string(), text, 0600,
                                  atomic_write::Flush::None);
}

void bump(const fs::path& path, std::string_view id, BumpEvent event) {
  ReadList read = read_list(path, fmt::format("left as it is, {} not recorded", id));
  if (read.unread) {
    // Written over, the list would hold this one id and nothing else.
    if (!read.said) {
      fmt::print(stderr, "[agent_ids] cannot read {} — left as it is, {} not recorded\n",
                 path.string(), id);
    }
    return;
  }
  AgentIdsState& state = read.state;
  std::string now = current_iso_utc();
  bool found = false;
  for (AgentEntry& entry : state.ids) {
    if (entry.id == id) {
      entry.last_active = std::move(now);
      found = true;
      break;
    }
  }
  if (!found) state.ids.push_back(AgentEntry{std::string(id), std::move(now)});
  if (event == BumpEvent::Start || event == BumpEvent::Revive) state.last_used = std::string(id);
  state.version = kCurrentVersion;
  // A project directory that cannot be written simply keeps no list.
  (void)write_to(path, state);
}

void bump_project_ids(std::string_view id, BumpEvent event) { bump(agent_ids_path(), id, event); }

KIV_HOOK_ROAD AgentIdsState read_project_ids() { return read_from(agent_ids_path()); }

std::string current_iso_utc() {
  const auto now = chr::floor<chr::seconds>(chr::system_clock::now());
  return format_utc(now.time_since_epoch().count());
}

std::int64_t iso_to_epoch(std::string_view text) { return parse_rfc3339(text).value_or(0); }

std::string mtime_iso_utc(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type mtime = fs::last_write_time(path, ec);
  std::int64_t seconds = 0;
  if (!ec) {
    const auto sys = chr::file_clock::to_sys(mtime);
    seconds = chr::duration_cast<chr::seconds>(sys.time_since_epoch()).count();
    if (seconds < 0) seconds = 0;
  }
  return format_utc(seconds);
}

}  // namespace common::agent_ids
