// The files beside the spool's table, in the perch directory: overflow
// files (rows that could not wait for the lock), shown records (marks a hook
// could not wait for) and the marker. Their forms, how they are read and
// written, and the moves that take them into the table: absorb and
// apply_shown.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "common/messaging/spool_shared.h"
#include "common/messaging/spool_statements.h"
#include "common/messaging/tried_after_pauses.h"
#include "common/platform/atomic_write.h"
#include "common/platform/marker_file.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/regular_file.h"

namespace common::spool {

namespace {

// Only a folder of ours that is not a link may be read: a link could hand
// us another perch's rows, or rows someone else wrote. A folder of ours
// found open to others (moved in from elsewhere, or left open with the
// home) is closed first, so nothing more arrives in it from them.
bool own_dir(const fs::path& dir) {
  auto info = private_fs::inspect(dir);
  return info.ok() && info->exists && private_fs::refusal_reason(*info, true).empty() &&
         private_fs::tighten_or_refuse(dir, *info).empty();
}

// The regular files of ours in `dir` whose names end in `suffix`, by name.
// `unlisted` is set when the folder is there but could not be read through.
std::vector<fs::path> own_files(const fs::path& dir, std::string_view suffix,
                                bool* unlisted = nullptr) {
  std::vector<fs::path> files;
  if (!own_dir(dir)) return files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.ends_with(suffix) && private_fs::is_own_regular_file(it->path())) {
      files.push_back(it->path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory && unlisted != nullptr) *unlisted = true;
  std::sort(files.begin(), files.end());
  return files;
}

std::string unique_name(std::string_view tail) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Zero-padded, so names sort in the order of writing.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(nanos));
  return std::string(stamp) + "-" + std::to_string(process::current_pid()) + "-" +
         std::to_string(atomic_write::next_unique()) + std::string(tail);
}

// The files of ours in folder `folder` named with `suffix` that `parse`
// reads, oldest first; `unknown` counts those that start with `magic` but
// that this build cannot read; `unread`, when given, names the first file
// (or the folder) that is there but could not be read (an I/O error), for a
// caller that must not act as if it were not there.
template <typename T>
std::vector<T> readable_files(
    const fs::path& folder, std::string_view suffix, std::string_view magic,
    const std::function<std::optional<T>(const fs::path&, std::string_view)>& parse,
    std::size_t* unknown, std::optional<UnreadFile>* unread = nullptr) {
  std::vector<T> items;
  bool unlisted = false;
  for (const fs::path& file : own_files(folder, suffix, &unlisted)) {
    // Only a file no one else can have written: a home once open to
    // others may hold a file of ours whose text they wrote (a shown record
    // would mark a dead claimant's rows delivered unseen), or one they can
    // still write through another name.
    auto read = regular_file::read_no_follow(file);
    if (!read.ok()) {
      // Gone since the listing (another reader applied it), or unreadable.
      std::error_code ec;
      const auto written = fs::last_write_time(file, ec);
      if (!ec && unread != nullptr && !*unread) *unread = UnreadFile{file, written};
      continue;
    }
    if (!read->owned_by_caller || !read->closed_to_writers()) continue;
    if (auto item = parse(file, read->bytes)) {
      items.push_back(std::move(*item));
    } else if (unknown != nullptr && read->bytes.starts_with(magic)) {
      ++*unknown;
    }
  }
  if (unlisted && unread != nullptr && !*unread) {
    std::error_code ec;
    const auto written = fs::last_write_time(folder, ec);
    if (!ec) *unread = UnreadFile{folder, written};
  }
  return items;
}

}  // namespace

// --- overflow files ------------------------------------------------------------
//
// A message that cannot be inserted because another process holds the
// spool's write lock past INSERT_LOCK_WAIT is written as one file into
// "spool.overflow/" instead, by a rename, so a reader sees a whole file or
// none. Every reader that takes the write lock moves the files into the
// table first (`absorb`), each row remembering its file's name, and removes
// the files after the commit; a file whose removal was cut short is not
// taken twice.
//
// Name: "{nanoseconds, 20 digits}-{pid}-{n}.row", so names sort in the order
// of writing. A held copy adds its hold before the suffix:
// "...-{n}.held-{until}-{poll pid}-{poll start}.row"; builds that do not
// know holds read it as a plain row.
//
// Contents, form 1 (the only form this build writes):
//   "kiv-spool-row 1 {created_at} {deferred 0|1} {sender bytes}\n"
//   then the sender, then the body to the end of the file.
// Form 2, written by an earlier build for a held copy, which this build
// reads:
//   "kiv-spool-row 2 {created_at} {deferred} {held_until} {poll pid} {poll start}
//    {sender bytes}\n" (one line), then sender and body as in form 1.
// A file that starts like a row but in another form, or does not parse, is
// left where it is, untouched: it may be a form a newer build writes, and it
// keeps the marker up for that build's readers. Anything else in the folder
// is no row of any build: left alone too, and it keeps no marker up.

namespace {

constexpr std::string_view kOverflowMagic = "kiv-spool-row ";
constexpr std::string_view kOverflowSuffix = ".row";
constexpr std::string_view kHeldInName = ".held-";

std::string overflow_text(std::string_view from, std::string_view body, bool deferred) {
  std::string text(kOverflowMagic);
  text += "1 " + std::to_string(unix_now_secs()) + (deferred ? " 1 " : " 0 ");
  text += std::to_string(from.size());
  text += '\n';
  text.append(from).append(body);
  return text;
}

// The hold a file's name carries, if any.
Hold hold_in_name(std::string_view name) {
  const auto at = name.rfind(kHeldInName);
  if (at == std::string_view::npos) return {};
  const std::string rest(name.substr(at + kHeldInName.size()));
  Hold hold;
  char extra = 0;
  if (std::sscanf(rest.c_str(), "%" SCNd64 "-%" SCNd64 "-%" SCNd64 ".ro%c", &hold.until,
                  &hold.poll.pid, &hold.poll.started, &extra) != 4 ||
      extra != 'w' || hold.until <= 0) {
    return {};
  }
  return hold;
}

std::optional<OverflowRow> parse_overflow(std::string name, std::string_view text) {
  if (!text.starts_with(kOverflowMagic)) return std::nullopt;
  text.remove_prefix(kOverflowMagic.size());
  const bool held = text.starts_with("2 ");
  if (!held && !text.starts_with("1 ")) return std::nullopt;
  text.remove_prefix(2);
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  OverflowRow row;
  int deferred = 0;
  std::size_t from_len = 0;
  const std::string header(text.substr(0, eol));
  char extra = 0;
  const bool parsed =
      held ? std::sscanf(header.c_str(), "%" SCNd64 " %d %" SCNd64 " %" SCNd64 " %" SCNd64 " %zu%c",
                         &row.created_at, &deferred, &row.hold.until, &row.hold.poll.pid,
                         &row.hold.poll.started, &from_len, &extra) == 6
           : std::sscanf(header.c_str(), "%" SCNd64 " %d %zu%c", &row.created_at, &deferred,
                         &from_len, &extra) == 3;
  if (!parsed || (deferred != 0 && deferred != 1)) return std::nullopt;
  text.remove_prefix(eol + 1);
  if (from_len > text.size()) return std::nullopt;
  row.from = std::string(text.substr(0, from_len));
  row.body = std::string(text.substr(from_len));
  row.deferred = deferred == 1;
  if (!held) row.hold = hold_in_name(name);
  // A send holds its copy for COPY_HOLD at most: a hold that reaches
  // further was not written by one, and would keep the row from every
  // reader for as long as it says.
  row.hold.until = std::min(row.hold.until, unix_now_secs() + waits::COPY_HOLD.count());
  row.name = std::move(name);
  return row;
}

}  // namespace

fs::path overflow_dir(const fs::path& dir) { return dir / OVERFLOW_DIR; }

std::vector<OverflowRow> readable_overflow(const fs::path& dir, std::size_t* unknown) {
  return readable_files<OverflowRow>(
      overflow_dir(dir), kOverflowSuffix, kOverflowMagic,
      [](const fs::path& file, std::string_view text) {
        return parse_overflow(file.filename().native(), text);
      },
      unknown);
}

fs::path new_overflow_file(const fs::path& dir, const Hold& hold) {
  std::string tail;
  if (hold.until > 0) {
    tail = std::string(kHeldInName) + std::to_string(hold.until) + "-" +
           std::to_string(hold.poll.pid) + "-" + std::to_string(hold.poll.started);
  }
  tail += kOverflowSuffix;
  return overflow_dir(dir) / unique_name(tail);
}

Status write_overflow(const fs::path& file, std::string_view from, std::string_view body,
                      bool deferred) {
  if (auto st = common::kivery::ensure_perch_dir(file.parent_path()); !st.ok()) return st;
  // The sender reports the message stored once this returns: it must
  // outlast a crash of the machine, as a committed row does.
  return common::kivery::durable_write_string(file, overflow_text(from, body, deferred));
}

Result<std::vector<fs::path>> absorb_overflow(sqlite::Database& db, const fs::path& dir) {
  std::vector<fs::path> taken;
  const std::vector<OverflowRow> rows = readable_overflow(dir);
  if (rows.empty()) return taken;
  auto stmt = db.prepare(kAbsorb);
  if (!stmt.ok()) return stmt.error_value();
  for (const OverflowRow& row : rows) {
    if (auto st = run_bound(*stmt, row.from, row.body, row.created_at, std::int64_t{row.deferred},
                            row.name, row.hold.until, row.hold.poll.pid, row.hold.poll.started);
        !st.ok()) {
      return st.error_value();
    }
    taken.push_back(overflow_dir(dir) / row.name);
  }
  return taken;
}

// --- shown records ---------------------------------------------------------------
//
// A hook that showed rows but could not mark them within HOOK_MARK_WAIT
// leaves one file in "spool.shown/", named "...-{pid}-{n}.shown":
//   "kiv-spool-shown 1 {hook pid} {hook start}\n"
//   then one line per row: "d {id}\n" (shown: delivered) or "a {id}\n"
//   (announced).
// The next reader holding the write lock applies it (apply_shown: only to
// rows still claimed by that hook) before it releases the claims of the
// dead, and removes it after the commit. A file in another form is left
// untouched and keeps the marker up.

namespace {

constexpr std::string_view kShownMagic = "kiv-spool-shown 1 ";
constexpr std::string_view kShownSuffix = ".shown";

fs::path shown_dir(const fs::path& dir) { return dir / SHOWN_DIR; }

std::optional<ShownRecord> parse_shown(fs::path file, std::string_view text) {
  if (!text.starts_with(kShownMagic)) return std::nullopt;
  ShownRecord record;
  record.file = std::move(file);
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < text.size()) {
    const auto eol = text.find('\n', line_start);
    if (eol == std::string_view::npos) return std::nullopt;  // cut short: not ours to trust
    const std::string line(text.substr(line_start, eol - line_start));
    line_start = eol + 1;
    char extra = 0;
    if (first) {
      first = false;
      if (std::sscanf(line.c_str() + kShownMagic.size(), "%" SCNd64 " %" SCNd64 "%c",
                      &record.hook.pid, &record.hook.started, &extra) != 2) {
        return std::nullopt;
      }
      continue;
    }
    char kind = 0;
    std::int64_t id = 0;
    if (std::sscanf(line.c_str(), "%c %" SCNd64 "%c", &kind, &id, &extra) != 2) {
      return std::nullopt;
    }
    if (kind == 'd') {
      record.delivered.push_back(id);
    } else if (kind == 'a') {
      record.announced.push_back(id);
    } else {
      return std::nullopt;
    }
  }
  if (first) return std::nullopt;
  return record;
}

Status write_shown(const fs::path& dir, const Process& hook, const Shown& shown) {
  const fs::path sdir = shown_dir(dir);
  if (auto st = common::kivery::ensure_perch_dir(sdir); !st.ok()) return st;
  std::string text(kShownMagic);
  text += std::to_string(hook.pid) + " " + std::to_string(hook.started) + "\n";
  for (std::int64_t id : shown.shown) text += "d " + std::to_string(id) + "\n";
  for (std::int64_t id : shown.announced) text += "a " + std::to_string(id) + "\n";
  return common::kivery::atomic_write_string(sdir / unique_name(kShownSuffix), text);
}

}  // namespace

std::vector<ShownRecord> readable_shown(const fs::path& dir, std::size_t* unknown,
                                        std::optional<UnreadFile>* unread) {
  return readable_files<ShownRecord>(shown_dir(dir), kShownSuffix, "kiv-spool-shown ", parse_shown,
                                     unknown, unread);
}

Status write_shown_again(const fs::path& dir, const Process& hook, const Shown& shown) {
  const Status st = waits::tried_after_pauses(waits::SHOWN_RECORD_RETRIES,
                                              [&] { return write_shown(dir, hook, shown); });
  if (st.ok()) return st;
  return Error{"cannot leave a shown record in " + shown_dir(dir).string() + ": " + st.error(),
               st.error_value().kind};
}

Result<AppliedShown> apply_shown(sqlite::Database& db, const fs::path& dir) {
  AppliedShown result;
  std::vector<fs::path>& applied = result.files;
  std::optional<UnreadFile> unread;
  std::vector<ShownRecord> records = readable_shown(dir, nullptr, &unread);
  if (unread) {
    result.keep_dead_claims =
        fs::file_time_type::clock::now() - unread->written < waits::UNREAD_SHOWN_WAIT;
  }
  if (records.empty()) return result;
  auto mark = db.prepare(kMark);
  if (!mark.ok()) return mark.error_value();
  auto announce = db.prepare(kAnnounce);
  if (!announce.ok()) return announce.error_value();
  for (const ShownRecord& record : records) {
    for (std::int64_t id : record.delivered) {
      if (auto st = run_bound(*mark, id, record.hook.pid, record.hook.started); !st.ok()) {
        return st.error_value();
      }
    }
    for (std::int64_t id : record.announced) {
      if (auto st = run_bound(*announce, id, record.hook.pid, record.hook.started); !st.ok()) {
        return st.error_value();
      }
    }
    applied.push_back(record.file);
  }
  return result;
}

// --- the marker ------------------------------------------------------------------

namespace {

// Whether an overflow file waits for this build or another.
bool any_overflow(const fs::path& dir) {
  std::size_t unknown = 0;
  return !readable_overflow(dir, &unknown).empty() || unknown > 0;
}

bool any_shown(const fs::path& dir) {
  std::size_t unknown = 0;
  std::optional<UnreadFile> unread;
  return !readable_shown(dir, &unknown, &unread).empty() || unknown > 0 || unread;
}

}  // namespace

void touch_marker(const fs::path& dir) {
  (void)marker_file::empty_marker_in(dir, HAS_MESSAGES_FILE);
}

void settle_marker(sqlite::Database& db, const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / HAS_MESSAGES_FILE, ec);
  bool waiting = any_overflow(dir) || any_shown(dir);
  if (!waiting) {
    auto stmt = db.prepare(kAnyUndelivered);
    if (!stmt.ok()) {
      waiting = true;  // cannot tell: keep the marker
    } else {
      auto row = stmt->step();
      waiting = !row.ok() || *row;
    }
  }
  if (waiting) touch_marker(dir);
}

}  // namespace common::spool
