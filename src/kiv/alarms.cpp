#include "kiv/alarms.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "common/core/trace.h"
#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/messaging/spool.h"
#include "common/platform/file_lock.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/project/agent_ids.h"
#include "common/text/json_read.h"
#include "common/text/time.h"
#include "common/text/utf8.h"

namespace kiv::new_alarm {

namespace {

using common::Error;
using common::Result;
using common::Status;
using nlohmann::ordered_json;

constexpr const char* kRelativeExpected = "expected +Nm, +Nh, or +NhMm";
constexpr const char* kAbsoluteExpected =
    "expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

// A signed decimal integer: one optional "+" or "-", then ASCII digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulate downwards so that the most negative value fits too.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::string out_of_range(std::string_view spec) {
  return fmt::format("time spec '{}' is out of range", spec);
}

// hours * 3600 + minutes * 60, or nothing when it does not fit.
std::optional<std::int64_t> offset_seconds(std::int64_t hours, std::int64_t minutes) {
  std::int64_t h = 0, m = 0, sum = 0;
  if (__builtin_mul_overflow(hours, 3600, &h) || __builtin_mul_overflow(minutes, 60, &m) ||
      __builtin_add_overflow(h, m, &sum)) {
    return std::nullopt;
  }
  return sum;
}

// Exactly "YYYY-MM-DDTHH:MM:SS": fixed-width digits, nothing before or after.
std::optional<common::time::CivilTime> parse_naive(std::string_view text) {
  if (text.size() != 19) return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // A leap second reads as the last second of its minute, as in RFC 3339 texts.
  return common::time::CivilTime{
      *year,   static_cast<unsigned>(*month), static_cast<unsigned>(*day), *hour,
      *minute, std::min(*second, 59)};
}

std::optional<AlarmEntry> entry_from(const ordered_json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto epoch = element.find("epoch");
  const auto message = element.find("message");
  if (epoch == element.end() || message == element.end() || !message->is_string()) {
    return std::nullopt;
  }
  AlarmEntry entry;
  if (epoch->is_number_unsigned()) {
    const auto value = epoch->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    entry.epoch = static_cast<std::int64_t>(value);
  } else if (epoch->is_number_integer()) {
    entry.epoch = epoch->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  entry.message = message->get<std::string>();
  return entry;
}

// Debug form of the cache for trace lines: [(epoch, "message"), ...].
std::string debug_list(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", entries[i].epoch,
                       ordered_json(entries[i].message)
                           .dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
  return out + "]";
}

bool any_due(const std::vector<AlarmEntry>& entries, std::int64_t now) {
  return std::any_of(entries.begin(), entries.end(),
                     [now](const AlarmEntry& e) { return e.epoch <= now; });
}

// Spools `body` into the owner's own spool, the owner as sender.
Status spool_to_owner(std::string_view owner_id, const std::string& body) {
  // The owner id names the spool's directory.
  if (auto check = common::id_validate::validate_agent_id(owner_id); !check.ok()) {
    return check.status();
  }
  return common::spool::spool_message(owner_id, owner_id, body, common::kivery::kivery_dir());
}

}  // namespace

// ---- Time specs ----

std::int64_t now_secs() { return common::spool::unix_now_secs(); }

Result<std::int64_t> parse_time_spec(std::string_view spec) {
  const std::int64_t now = now_secs();
  if (!spec.empty() && spec[0] == '+') {
    auto offset = parse_relative_spec(spec.substr(1));
    if (!offset.ok()) return offset;
    std::int64_t due = 0;
    if (__builtin_add_overflow(now, *offset, &due)) return Error{out_of_range(spec)};
    return due;
  }
  return parse_absolute_spec(spec);
}

Result<std::int64_t> parse_relative_spec(std::string_view rest) {
  const std::size_t h = rest.find('h');
  std::int64_t hours = 0;
  std::string_view minutes_text;
  if (h != std::string_view::npos) {
    auto parsed = parse_i64(rest.substr(0, h));
    if (!parsed) return Error{fmt::format("invalid hours in '{}'", rest)};
    hours = *parsed;
    const std::string_view after = rest.substr(h + 1);
    if (after.empty()) {
      if (auto total = offset_seconds(hours, 0)) return *total;
      return Error{out_of_range("+" + std::string(rest))};
    }
    if (after.back() != 'm') {
      return Error{fmt::format("unrecognized time spec '{}': {}", rest, kRelativeExpected)};
    }
    minutes_text = after.substr(0, after.size() - 1);
  } else {
    if (rest.empty() || rest.back() != 'm') {
      return Error{fmt::format("unrecognized time spec '+{}': {}", rest, kRelativeExpected)};
    }
    minutes_text = rest.substr(0, rest.size() - 1);
  }
  auto minutes = parse_i64(minutes_text);
  if (!minutes) return Error{fmt::format("invalid minutes in '{}'", rest)};
  if (auto total = offset_seconds(hours, *minutes)) return *total;
  return Error{out_of_range("+" + std::string(rest))};
}

Result<std::int64_t> parse_absolute_spec(std::string_view spec) {
  if (auto epoch = common::agent_ids::parse_rfc3339(spec)) return *epoch;
  if (auto civil = parse_naive(spec)) {
    const std::vector<std::int64_t> instants = common::time::local_instants(*civil);
    if (instants.size() == 1) return instants.front();
    // A clock change's gap (no instant) or overlap (two): nothing to pick.
    return Error{fmt::format("ambiguous local datetime '{}'", spec)};
  }
  return Error{fmt::format("unrecognized time spec '{}': {}", spec, kAbsoluteExpected)};
}

// ---- The alarm file ----

Result<fs::path> alarm_file_path(std::string_view owner_id) {
  if (auto check = common::id_validate::validate_agent_id(owner_id); !check.ok()) {
    return Error{check.error()};
  }
  return common::kivery::pulse_dir() / (std::string(owner_id) + ".json");
}

fs::path lock_file_path(const fs::path& alarm_file) {
  return fs::path(alarm_file.native() + ".lock");
}

std::string render_alarm_file(const std::vector<AlarmEntry>& entries) {
  if (entries.empty()) return "[]";
  ordered_json array = ordered_json::array();
  for (const AlarmEntry& e : entries) {
    ordered_json object = ordered_json::object();
    object["epoch"] = e.epoch;
    object["message"] = e.message;
    array.push_back(std::move(object));
  }
  // Replacing invalid UTF-8 keeps one bad message from costing the list.
  return array.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// One line on standard error, once per process and file, for an alarm file
// that is not the user's own: a poll rereads the list each time it changes.
void say_left_alone(const fs::path& path, const std::string& why) {
  static std::mutex said_mutex;
  static std::vector<fs::path> said;
  const std::lock_guard<std::mutex> hold(said_mutex);
  if (std::find(said.begin(), said.end(), path) != said.end()) return;
  said.push_back(path);
  fmt::print(stderr, "kiv: leaving the alarm file {} alone: {}\n", path.string(), why);
  std::fflush(stderr);
}

}  // namespace

AlarmFileRead read_alarm_file(const fs::path& path) {
  AlarmFileRead read;
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) {
    // Something is there that cannot even be looked at: never treat it as absent.
    read.state = AlarmFileRead::State::Unreadable;
    read.problem = common::os_error::describe_errno(ec.value());
    return read;
  }
  if (!exists) return read;

  const fs::file_time_type mtime = fs::last_write_time(path, ec);
  if (!ec) read.mtime = mtime;
  read.state = AlarmFileRead::State::Unreadable;
  // Never through a link, and only the user's own file: its alarms fire as
  // the agent's own reminders, and a home once open to others may hold a
  // list someone else wrote.
  const auto look = common::private_fs::inspect(path);
  if (look.ok() && look->exists &&
      (look->is_symlink ||
       (look->is_regular && look->owner != common::private_fs::current_uid()))) {
    read.problem = look->is_symlink ? "it is a symbolic link" : "it is owned by another user";
    say_left_alone(path, read.problem);
    return read;
  }
  // Its alarms fire as the user's own: one of ours that others could write
  // is left alone too, not closed (their text may be in it already).
  auto bytes = common::private_fs::read_unshared_file(path);
  if (!bytes.ok()) {
    read.problem = bytes.error();
    if (look.ok() && look->is_regular && common::private_fs::others_can_write(*look)) {
      say_left_alone(path, read.problem);
    }
    return read;
  }
  if (!common::utf8::is_valid(*bytes)) {
    read.problem = "not valid UTF-8";
    return read;
  }
  const std::optional<ordered_json> doc = common::json_read::parse_lenient(*bytes);
  if (!doc) {
    read.problem = "not valid JSON";
    return read;
  }
  if (!doc->is_array()) {
    read.problem = "not a JSON array";
    return read;
  }
  read.state = AlarmFileRead::State::Valid;
  for (const ordered_json& element : *doc) {
    if (auto entry = entry_from(element)) read.entries.push_back(std::move(*entry));
  }
  return read;
}

LoadedAlarms load_with_mtime(const fs::path& path) {
  AlarmFileRead read = read_alarm_file(path);
  return LoadedAlarms{std::move(read.entries), read.mtime};
}

Status write_back(const fs::path& path, const std::vector<AlarmEntry>& entries) {
  if (auto st = common::kivery::atomic_write_string(path, render_alarm_file(entries)); !st.ok()) {
    return st;
  }
  // The new list is in place; a failed flush only leaves it less durable.
  (void)common::kivery::sync_file(path);
  return Status::success();
}

Status add_alarm(const fs::path& path, const AlarmEntry& entry) {
  auto lock = common::file_lock::FileLock::acquire(lock_file_path(path));
  if (!lock.ok()) return Status::failure(lock.error());
  AlarmFileRead current = read_alarm_file(path);
  if (current.state == AlarmFileRead::State::Unreadable) {
    return Status::failure(
        fmt::format("alarm file {} cannot be read as an alarm list ({}); it was "
                    "left unchanged",
                    path.string(), current.problem));
  }
  current.entries.push_back(entry);
  return write_back(path, current.entries);
}

// ---- The alarm cache and firing ----

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const AlarmEntry& e : entries) {
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  }
  return next;
}

bool fire_alarm(const AlarmEntry& entry, std::string_view owner_id) {
  const bool tracing = common::trace::enabled();
  const std::string fired = common::time::format_rfc3339_local(now_secs());
  const std::string target = common::time::format_rfc3339_local(entry.epoch);
  if (tracing) {
    fmt::print(stderr, "[FIRE] epoch={} target={} message={}\n", entry.epoch, target,
               entry.message);
  }
  const std::string body =
      fmt::format("TIMED PULSE (target={}; fired={}): {}", target, fired, entry.message);
  // One alarm's failure, however it comes, must not stop the others.
  try {
    const Status st = spool_to_owner(owner_id, body);
    if (!st.ok()) {
      fmt::print(stderr, "[FIRE-ERROR] spool write failed for {}: {}\n", owner_id, st.error());
      return false;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "[FIRE-PANIC] {}: {}\n", owner_id, e.what());
    return false;
  } catch (...) {
    fmt::print(stderr, "[FIRE-PANIC] {}: unknown failure\n", owner_id);
    return false;
  }
  if (tracing) fmt::print(stderr, "[FIRE] spooled to {}\n", owner_id);
  return true;
}

FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view owner_id) {
  const std::int64_t now = now_secs();
  FireOutcome outcome;
  for (const AlarmEntry& e : entries) {
    if (now < e.epoch || !fire_alarm(e, owner_id)) {
      outcome.remaining.push_back(e);
    } else {
      ++outcome.fired;
    }
  }
  return outcome;
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view owner_id,
                          const fs::path& path) {
  const bool tracing = common::trace::enabled();
  if (tracing) fmt::print(stderr, "[DRAIN-DEBUG] called with {} entries\n", cache.size());
  if (cache.empty()) {
    if (tracing) fmt::print(stderr, "[DRAIN-DEBUG] cache empty, returning early\n");
    return;
  }
  const std::int64_t now = now_secs();
  if (tracing) {
    fmt::print(stderr, "[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now, debug_list(cache));
  }
  if (!any_due(cache, now)) {
    if (tracing) fmt::print(stderr, "[DRAIN-DEBUG] fired=0, remaining={}\n", cache.size());
    return;
  }

  // The file, not the cache, says what is pending: a `new-alarm` may have
  // added to it, or another poll of this owner fired from it, since the
  // cache was loaded. The lock keeps both out until the rewrite is done.
  auto lock = common::file_lock::FileLock::acquire(lock_file_path(path));
  if (!lock.ok()) {
    fmt::print(stderr, "[FIRE-ERROR] alarm file lock failed for {}: {}\n", owner_id, lock.error());
    return;
  }
  AlarmFileRead current = read_alarm_file(path);
  if (current.state == AlarmFileRead::State::Unreadable) {
    if (tracing) {
      fmt::print(stderr, "[DRAIN-DEBUG] alarm file unreadable ({}), left as it is\n",
                 current.problem);
    }
    cache.clear();
    return;
  }
  FireOutcome outcome = fire_expired_inline(current.entries, owner_id);
  if (tracing) {
    fmt::print(stderr, "[DRAIN-DEBUG] fired={}, remaining={}\n", outcome.fired,
               outcome.remaining.size());
  }
  if (outcome.fired > 0) {
    if (auto st = write_back(path, outcome.remaining); !st.ok()) {
      fmt::print(stderr, "[FIRE-ERROR] could not rewrite {}: {}\n", path.string(), st.error());
    }
  }
  cache = std::move(outcome.remaining);
}

}  // namespace kiv::new_alarm
