/*
 * Provides the stamps and the file access on which kept scan answers rest. A scan first takes a
 * Stamp, and its answer is stored under the line head_line makes of it; a later reader gets the
 * stamp back with parse_head and asks names_hold, then time_holds where absence matters. No state
 * lives in memory: everything is read from disk on each call. Failures come out as nothing, false
 * or silence, which leaves the caller to scan.
 */
#include "common/session/session_cache.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include "common/core/hook_road.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/platform/file_identity.h"
#include "common/platform/private_fs.h"

namespace common::session_cache {

namespace fs = std::filesystem;

namespace {

// File times come from a coarse clock, and some file systems keep whole
// seconds: a change made this soon after another may carry the same time.
constexpr std::int64_t kSettleNanos = 2'000'000'000;

}  // namespace

KIV_HOOK_ROAD fs::path cache_dir() { return kivery::kivery_dir() / DIR_NAME; }

KIV_HOOK_ROAD bool cache_dir_usable() {
  return private_fs::ensure_private_dir(cache_dir(), "session cache directory").ok();
}

void clear() {
  std::error_code ec;
  fs::remove_all(cache_dir(), ec);
}

KIV_HOOK_ROAD std::optional<std::string> current_token() {
  return file_read::read_file(kivery::perch_changes_file());
}

KIV_HOOK_ROAD std::optional<std::string> token_before_scan() {
  if (auto token = current_token()) return token;
  // The change file lives in the cache directory, so that directory must exist and be private
  // before the file is made.
  if (!cache_dir_usable()) return std::nullopt;
  kivery::note_perch_change();
  // Read back from disk, since another process may have renewed the text in between and the stamp
  // must match what later readers find.
  return current_token();
}

bool is_usable_token(const std::optional<std::string>& text) {
  return kivery::is_usable_change_text(text);
}

std::optional<std::int64_t> kivery_time(const fs::path& kivery) {
  const auto identity = file_identity::identity_of(kivery);
  if (!identity) return std::nullopt;
  return identity->mtime_ns;
}

std::optional<std::int64_t> settled(const std::optional<std::int64_t>& time) {
  using namespace std::chrono;
  const std::int64_t now =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // With now at 10 s, a time of 8 s passes and one of 8.5 s does not. A time in the future is
  // refused as well.
  if (!time || *time > now - kSettleNanos) return std::nullopt;
  return time;
}

KIV_HOOK_ROAD std::optional<Stamp> stamp_before_scan(std::optional<std::string> token_read,
                                                     std::optional<std::int64_t>* time_read) {
  // The text first: a change made after it renews it, whatever the scan
  // then sees; the time next, before the listing begins.
  auto token = is_usable_token(token_read) ? std::move(token_read) : token_before_scan();
  if (!is_usable_token(token)) return std::nullopt;
  const auto time = kivery_time(kivery::kivery_dir());
  if (time_read) *time_read = time;
  // An unsettled time does not void the stamp: it is returned without one, which still serves
  // answers that name perches.
  return Stamp{std::move(*token), settled(time)};
}

KIV_HOOK_ROAD bool names_hold(std::string_view token) {
  const auto now = current_token();
  return now && *now == token;
}

KIV_HOOK_ROAD bool time_holds(const Stamp& kept, const fs::path& kivery,
                              std::optional<std::int64_t>* time_read) {
  // Needed before the comparison: a kept stamp without a time would otherwise equal a time that
  // cannot be read, both being empty. `time_read` stays untouched on this path.
  if (!kept.kivery_time) return false;
  const auto time = kivery_time(kivery);
  if (time_read) *time_read = time;
  return time == kept.kivery_time;
}

std::string head_line(const Stamp& stamp) {
  if (!stamp.kivery_time) return stamp.token;
  return stamp.token + " " + std::to_string(*stamp.kivery_time);
}

KIV_HOOK_ROAD std::optional<Stamp> parse_head(std::string_view line) {
  if (line.empty()) return std::nullopt;
  Stamp stamp;
  // "7-42-1 900" gives token "7-42-1" and time 900. The split is at the first space, so "7-42-1
  // 900 x" fails as a number, and so does a trailing space with nothing after it.
  if (const auto space = line.find(' '); space != std::string_view::npos) {
    stamp.kivery_time = whole_number(line.substr(space + 1));
    if (!stamp.kivery_time) return std::nullopt;
    line = line.substr(0, space);
  }
  // Catches a line such as " 900", whose token part is empty.
  if (line.empty()) return std::nullopt;
  stamp.token = std::string(line);
  return stamp;
}

KIV_HOOK_ROAD std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 and only the
  // end check refuses it. Overflow is reported through err; a leading minus is accepted, a plus or
  // a space is not.
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

KIV_HOOK_ROAD std::optional<std::string> read_file(std::string_view name) {
  return file_read::read_file(cache_dir() / std::string(name));
}

KIV_HOOK_ROAD void write_file(std::string_view name, std::string_view text) {
  if (!cache_dir_usable()) return;
  (void)kivery::atomic_write_string(cache_dir() / std::string(name), text);
}

void remove_file(std::string_view name) {
  std::error_code ec;
  fs::remove(cache_dir() / std::string(name), ec);
}

}  // namespace common::session_cache
