#include "common/session/session_perch.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/core/hook_road.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/ids/session_id.h"
#include "common/platform/private_fs.h"
#include "common/session/session_cache.h"
#include "common/text/json_read.h"

namespace common::session_perch {

namespace fs = std::filesystem;
using types::InfoJson;
using ParentList = KeptScan::ParentList;

namespace {

// The record of the perch in `dir` when it is up and belongs to a session:
// the one test of the scan (sessions_filter), for one perch.
KIV_HOOK_ROAD std::optional<InfoJson> self_record(const fs::path& dir) {
  if (!private_fs::is_own_regular_file(dir / kivery::READY_FILE_NAME)) return std::nullopt;
  auto record = types::read_info_in(dir);
  if (!record || types::is_background_perch(record->state)) return std::nullopt;
  return record;
}

// The perches the lookups answer: up, of a session.
kivery::PerchFilter sessions_filter() {
  kivery::PerchFilter filter;
  filter.up = true;
  filter.sessions_only = true;
  return filter;
}

// Where a lookup notes the kivery's time it read, for the later steps of
// its hook.
std::optional<std::int64_t>* time_read(KeptScan* kept) {
  return kept ? &kept->kivery_time_read : nullptr;
}

// --- Session entries -----------------------------------------------------
//
// One file per session id, named by it, of two lines: the change file's
// text read before the scan behind the entry began, then what that scan
// found:
//   "holder DIR"    the one up perch whose record held the session, by the
//                   name of its directory;
//   "none CLAUDE"   no up perch held it, and none named the Claude process
//                   CLAUDE (a pid, or "-" when there was none) as its parent;
//   "none *"        no up perch held it, and none named any parent;
//   "none ?"        no up perch held it; the parents were not looked at.
// A "none" line ends with one more field, the kivery's settled time read
// before the scan: the "none" answers rest on absence, and keep to that
// half of the cache's rule too (session_cache.h). A "none CLAUDE" entry
// also rests on the Claude process above the caller, which is looked up
// again.

constexpr std::string_view kHolder = "holder ";
constexpr std::string_view kNone = "none ";
constexpr std::string_view kAnyParent = "*";
constexpr std::string_view kParentsUnread = "?";

struct CacheEntry {
  session_cache::Stamp stamp;  // the time is a "none" entry's
  bool holder = false;
  std::string value;  // the directory name, or what a "none" entry rests on
};

// The entry in file `path`.
std::optional<CacheEntry> read_cache_entry(const fs::path& path) {
  const auto text = file_read::read_file(path);
  if (!text) return std::nullopt;
  std::string_view all = *text;
  const auto first_end = all.find('\n');
  if (first_end == std::string_view::npos || first_end == 0 || !all.ends_with('\n')) {
    return std::nullopt;
  }
  CacheEntry entry;
  entry.stamp.token = std::string(all.substr(0, first_end));
  std::string_view answer = all.substr(first_end + 1);
  answer.remove_suffix(1);
  if (answer.starts_with(kHolder)) {
    entry.holder = true;
    answer.remove_prefix(kHolder.size());
    // Only a well-formed id may become a path below the kivery.
    if (!id_validate::validate_agent_id(answer).ok()) return std::nullopt;
  } else if (answer.starts_with(kNone)) {
    answer.remove_prefix(kNone.size());
    // Without the kivery's time (a build that kept none) the entry is void.
    const auto space = answer.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    entry.stamp.kivery_time = session_cache::whole_number(answer.substr(space + 1));
    if (!entry.stamp.kivery_time) return std::nullopt;
    answer = answer.substr(0, space);
  } else {
    return std::nullopt;
  }
  entry.value = std::string(answer);
  return entry;
}

KIV_HOOK_ROAD void write_cache_entry(std::string_view session_id,
                                     const std::optional<session_cache::Stamp>& stamp,
                                     std::string_view answer) {
  if (!stamp) return;
  session_cache::write_file(session_id, stamp->token + "\n" + std::string(answer) + "\n");
}

KIV_HOOK_ROAD std::string claude_text(const std::optional<std::uint32_t>& claude) {
  return claude ? std::to_string(*claude) : std::string("-");
}

// --- Parent list -----------------------------------------------------------
//
// ".parents": for every parent pid named by an up record of a session, the
// directory of the first such perch in listing order, under the stamp of
// the scan. A pid the list names is checked against that perch's record; a
// pid it does not name is "no perch" only while the whole stamp holds.

std::optional<KeptScan::PendingParents> read_parent_list() {
  const auto text = session_cache::read_file(session_cache::PARENTS_FILE_NAME);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const auto first_end = rest.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  auto stamp = session_cache::parse_head(rest.substr(0, first_end));
  if (!stamp || !session_cache::names_hold(stamp->token)) return std::nullopt;
  KeptScan::PendingParents kept{std::move(*stamp), {}};
  rest.remove_prefix(first_end + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::uint32_t pid = 0;
    const auto [ptr, err] = std::from_chars(line.data(), line.data() + space, pid);
    if (err != std::errc() || ptr != line.data() + space) return std::nullopt;
    const std::string_view dir = line.substr(space + 1);
    // Only a well-formed id may become a path below the kivery.
    if (!id_validate::validate_agent_id(dir).ok()) return std::nullopt;
    kept.parents.emplace_back(pid, std::string(dir));
  }
  return kept;
}

void store_parent_list(const KeptScan::PendingParents& list) {
  std::string text = session_cache::head_line(list.stamp) + "\n";
  for (const auto& [pid, dir] : list.parents) text += std::to_string(pid) + " " + dir + "\n";
  session_cache::write_file(session_cache::PARENTS_FILE_NAME, text);
}

void write_parent_list(const std::optional<session_cache::Stamp>& stamp, ParentList parents,
                       KeptScan* kept) {
  if (!stamp) return;
  KeptScan::PendingParents list{*stamp, std::move(parents)};
  if (kept) {
    kept->pending_parents = std::move(list);
    return;
  }
  store_parent_list(list);
}

// --- One scan per hook -------------------------------------------------------
//
// A KeptScan keeps the perches a scan found, under the stamp read before
// it, and a later lookup whose stamp is the same takes them instead of
// listing the kivery again: no change was noted in between, and no perch
// directory was made (as a build that renews no change file makes them),
// so a new scan would find the same. The parent list is kept on disk only
// when the KeptScan ends, and only while the change file still holds the
// text it was scanned under: a hook that then rewrites a record (a session
// start adopting its perch) would void it at once.

// Every up perch of a session, in listing order, as a scan under `stamp`
// finds them; nothing when the kivery cannot be listed.
KIV_HOOK_ROAD std::optional<std::vector<kivery::ScannedPerch>> scan_self_perches(
    const std::optional<session_cache::Stamp>& stamp, KeptScan* kept) {
  // Kept only under a settled time, as any answer that rests on absence.
  const bool keep = kept && stamp && stamp->kivery_time;
  if (keep && kept->listing && kept->listing->stamp.token == stamp->token &&
      kept->listing->stamp.kivery_time == stamp->kivery_time) {
    return kept->listing->perches;
  }
  auto scan = kivery::scan_kivery(sessions_filter());
  if (!scan) return std::nullopt;
  if (keep) kept->listing = KeptScan::Listing{*stamp, scan->perches};
  return std::move(scan->perches);
}

// The stamp a scan's answer is kept under, on disk (for a well-formed
// session id) or in `kept`; nothing, and nothing read, when neither keeps
// it.
std::optional<session_cache::Stamp> stamp_for(bool cacheable, KeptScan* kept) {
  if (!cacheable && !kept) return std::nullopt;
  return session_cache::stamp_before_scan(std::nullopt, time_read(kept));
}

// The answer the entry for `session_id` holds (an empty one for "no perch")
// while it is still the answer of a full scan; nothing when there is no
// such entry. `adopt` tells whether the lookup would fall back to the perch
// of the Claude process above.
std::optional<std::optional<std::string>> cached_answer(std::string_view session_id, bool adopt,
                                                        KeptScan* kept) {
  // The kivery's path is built once: making it costs more than the stat.
  const fs::path cache_dir = session_cache::cache_dir();
  const fs::path kivery = cache_dir.parent_path();
  const auto entry = read_cache_entry(cache_dir / std::string(session_id));
  if (!entry) return std::nullopt;
  if (!session_cache::names_hold(entry->stamp.token)) return std::nullopt;
  if (entry->holder) {
    auto record = self_record(kivery / entry->value);
    if (!record || record->session_id != session_id) return std::nullopt;
    return std::optional<std::string>(std::move(record->kiv_id));
  }
  if (adopt && entry->value == kParentsUnread) return std::nullopt;
  // A build that renews no change file may have made a perch since.
  if (!session_cache::time_holds(entry->stamp, kivery, time_read(kept))) return std::nullopt;
  if (!adopt || entry->value == kAnyParent) return std::optional<std::string>();
  if (claude_text(types::get_parent_pid()) != entry->value) return std::nullopt;
  return std::optional<std::string>();
}

// Sets `session_id` in the record of `perch_id`, keeping every other key as
// it is. True when the record was rewritten.
bool write_session_id(std::string_view perch_id, std::string_view session_id, KeptScan* kept) {
  if (!id_validate::validate_agent_id(perch_id).ok()) return false;
  const fs::path path = kivery::info_file(perch_id);
  const auto text = file_read::read_file(path);
  if (!text || !types::parse_info_json(*text).ok()) return false;
  // Edited as a generic document so keys the record type does not know
  // survive; the text stays compact with its keys in their order.
  auto doc = json_read::parse_lenient(*text);
  if (!doc || !doc->is_object()) return false;
  (*doc)["session_id"] = std::string(session_id);
  const std::string out =
      doc->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const bool written = kivery::replace_record_text(path, out).ok();
  // The change file is renewed either way: what `kept` scanned before is
  // void, and there is nothing left to check at its end.
  if (kept) {
    kept->listing.reset();
    kept->pending_parents.reset();
  }
  return written;
}

KIV_HOOK_ROAD std::optional<std::string> scan_parent_perch(KeptScan* kept) {
  // A scan notes, for every parent pid that up records name, the first
  // perch in listing order that names it; under an unchanged change file
  // that list answers for any Claude process, and the process walk is done
  // only when some record names a parent at all.
  const auto position_of = [](const ParentList& parents) -> std::optional<std::size_t> {
    if (parents.empty()) return std::nullopt;
    const auto claude = types::get_parent_pid();
    if (!claude) return std::nullopt;
    for (std::size_t i = 0; i < parents.size(); ++i) {
      if (parents[i].first == *claude) return i;
    }
    return std::nullopt;
  };
  if (const auto cached = read_parent_list()) {
    if (const auto at = position_of(cached->parents)) {
      const auto& [pid, dir] = cached->parents[*at];
      const auto record = self_record(kivery::kivery_dir() / dir);
      if (record && record->parent_pid == pid) return record->kiv_id;
      // The perch it names no longer agrees: the scan below decides.
    } else if (session_cache::time_holds(cached->stamp, kivery::kivery_dir(), time_read(kept))) {
      return std::nullopt;
    }
  }

  const auto stamp = session_cache::stamp_before_scan(std::nullopt, time_read(kept));
  const auto perches = scan_self_perches(stamp, kept);
  if (!perches) return std::nullopt;
  ParentList parents;
  std::vector<std::string> ids;  // the record ids, beside `parents`
  bool cacheable = true;
  for (const kivery::ScannedPerch& p : *perches) {
    if (!p.record->parent_pid) continue;
    const std::uint32_t pid = *p.record->parent_pid;
    const bool seen = std::any_of(parents.begin(), parents.end(),
                                  [pid](const auto& known) { return known.first == pid; });
    if (seen) continue;
    cacheable = cacheable && id_validate::validate_agent_id(p.name).ok();
    parents.emplace_back(pid, p.name);
    ids.push_back(p.record->kiv_id);
  }
  const auto at = position_of(parents);
  if (cacheable) write_parent_list(stamp, std::move(parents), kept);
  if (!at) return std::nullopt;
  return ids[*at];
}

// The perch whose record holds `session_id`; when none does and `adopt` is
// set, the perch of the Claude process above, whose record then takes the
// session.
KIV_HOOK_ROAD std::optional<std::string> lookup_by_session(std::string_view session_id, bool adopt,
                                                           KeptScan* kept) {
  const bool cacheable = session_id::is_valid_session_id(session_id);
  if (cacheable) {
    if (auto hit = cached_answer(session_id, adopt, kept)) return *hit;
  }
  // Read before the scan: a later change voids what it keeps.
  const auto stamp = stamp_for(cacheable, kept);
  const auto scanned = scan_self_perches(stamp, kept);
  if (!scanned) return std::nullopt;
  const std::vector<kivery::ScannedPerch>& perches = *scanned;

  const kivery::ScannedPerch* holder = nullptr;
  std::size_t holders = 0;
  for (const auto& p : perches) {
    if (p.record->session_id != session_id) continue;
    if (holders++ == 0) holder = &p;
  }
  if (holder) {
    // With two holders the directory order decides; no entry could keep
    // that answer without a scan, so none is kept.
    if (cacheable) {
      if (holders == 1 && id_validate::validate_agent_id(holder->name).ok()) {
        write_cache_entry(session_id, stamp, std::string(kHolder) + holder->name);
      } else {
        session_cache::remove_file(session_id);
      }
    }
    return holder->record->kiv_id;
  }
  // Under a kivery time too recent to be sure of, no "none" is kept.
  const auto remember_none = [&](std::string_view rests_on) {
    if (!cacheable || !stamp || !stamp->kivery_time) return;
    std::string answer(kNone);
    answer += rests_on;
    answer += ' ';
    answer += std::to_string(*stamp->kivery_time);
    write_cache_entry(session_id, stamp, answer);
  };
  if (!adopt) {
    remember_none(kParentsUnread);
    return std::nullopt;
  }

  // No record holds the session (a new session of a running perch, or one
  // after /clear): the perch of the Claude process above us takes it.
  const bool any_parent =
      std::any_of(perches.begin(), perches.end(),
                  [](const kivery::ScannedPerch& p) { return p.record->parent_pid.has_value(); });
  if (!any_parent) {
    remember_none(kAnyParent);
    return std::nullopt;
  }
  const auto claude = types::get_parent_pid();
  std::optional<std::string> found;
  if (claude) {
    for (const auto& p : perches) {
      if (p.record->parent_pid && *p.record->parent_pid == *claude) {
        found = p.record->kiv_id;
        break;
      }
    }
  }
  if (!found) {
    remember_none(claude_text(claude));
    return std::nullopt;
  }
  // The rewrite renews the change file, so an entry made now would be void;
  // the next lookup finds the record and keeps that answer.
  if (cacheable) session_cache::remove_file(session_id);
  (void)write_session_id(*found, session_id, kept);
  return found;
}

}  // namespace

std::optional<std::vector<SelfPerch>> list_self_perches() {
  auto scan = kivery::scan_kivery(sessions_filter());
  if (!scan) return std::nullopt;
  std::vector<SelfPerch> perches;
  for (kivery::ScannedPerch& p : scan->perches) {
    std::string id = p.record->kiv_id;
    perches.push_back(SelfPerch{std::move(id), std::move(*p.record)});
  }
  return perches;
}

KIV_HOOK_ROAD std::optional<std::string> find_perch_by_parent_pid(KeptScan* kept) {
  return scan_parent_perch(kept);
}

KIV_HOOK_ROAD std::optional<std::string> find_perch_by_session(std::string_view session_id,
                                                               KeptScan* kept) {
  return lookup_by_session(session_id, true, kept);
}

KIV_HOOK_ROAD std::optional<std::string> find_perch_holding_session(std::string_view session_id,
                                                                    KeptScan* kept) {
  return lookup_by_session(session_id, false, kept);
}

void patch_session_id(std::string_view perch_id, std::string_view session_id, KeptScan* kept) {
  (void)write_session_id(perch_id, session_id, kept);
}

KIV_HOOK_ROAD KeptScan::~KeptScan() {
  if (!pending_parents) return;
  // Best effort, as every cache write: nothing of it may escape.
  try {
    if (session_cache::names_hold(pending_parents->stamp.token)) {
      store_parent_list(*pending_parents);
    }
  } catch (...) {
  }
}

fs::path session_cache_dir() { return session_cache::cache_dir(); }

void clear_session_cache() { session_cache::clear(); }

}  // namespace common::session_perch
