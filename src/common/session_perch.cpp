#include "common/session_perch.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/file_read.h"
#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/platform/file_identity.h"
#include "common/platform/private_fs.h"
#include "common/session_id.h"
#include "common/text/json_read.h"

namespace common::session_perch {

namespace fs = std::filesystem;
using types::InfoJson;
using types::PerchState;

namespace {

constexpr const char* kReadyFile = "ready";

// Kinds that belong to background processes rather than a user's session.
bool is_background(PerchState state) {
  return state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch;
}

// The record of the perch in `dir` when it is up and belongs to a session.
std::optional<InfoJson> self_record(const fs::path& dir) {
  if (!private_fs::is_own_regular_file(dir / kReadyFile)) return std::nullopt;
  auto record = types::read_info_in(dir);
  if (!record || is_background(record->state)) return std::nullopt;
  return record;
}

// Calls `visit(entry)` for every directory in the kivery, in listing order,
// until it answers true. False when the kivery cannot be listed.
template <typename Visit>
bool for_each_perch_dir(Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(kivery::kivery_dir(), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    if (visit(*it)) break;
  }
  return true;
}

// --- Session cache -------------------------------------------------------
//
// One file per session id, named by it, of two lines: the text of the
// kivery's change file (kivery::perch_changes_file) read before the scan
// behind the entry began, then what that scan found:
//   "holder DIR"    the one up perch whose record held the session, by the
//                   name of its directory;
//   "none CLAUDE"   no up perch held it, and none named the Claude process
//                   CLAUDE (a pid, or "-" when there was none) as its parent;
//   "none *"        no up perch held it, and none named any parent;
//   "none ?"        no up perch held it; the parents were not looked at.
// A "none" line ends with one more field, the kivery directory's
// modification time (nanoseconds since the epoch) read before the scan.
// Every change that can move an answer (a "ready" file created or removed,
// a record replaced or its session rewritten, a perch directory removed)
// gives the change file a new text after it is made, so an entry whose text
// is not the current one is void; a "none CLAUDE" entry also rests on the
// Claude process above the caller, which is looked up again.
//
// Builds older than the change file still run in sessions started before
// an update, and set perches up without renewing it. A "holder" entry
// checks its perch's record anyway; a "none" entry is also void once the
// kivery's modification time moves, as it does whenever a perch directory
// is made, by any build. An older build that sets up again a perch whose
// directory already exists moves only that directory's time, which no
// check of constant cost can see.

constexpr std::string_view kHolder = "holder ";
constexpr std::string_view kNone = "none ";
constexpr std::string_view kAnyParent = "*";
constexpr std::string_view kParentsUnread = "?";

struct CacheEntry {
  std::string token;
  bool holder = false;
  std::string value;             // the directory name, or what a "none" entry rests on
  std::int64_t kivery_time = 0;  // of a "none" entry
};

// File times come from a coarse clock, and some file systems keep whole
// seconds: a change made this soon after another may carry the same time.
constexpr std::int64_t kSettleNanos = 2'000'000'000;

// The modification time of the kivery directory `kivery`, nanoseconds since
// the epoch; nothing when it cannot be read.
std::optional<std::int64_t> read_kivery_time(const fs::path& kivery) {
  const auto identity = file_identity::identity_of(kivery);
  if (!identity) return std::nullopt;
  return identity->mtime_ns;
}

// The kivery's modification time `time`, when it is old enough that no
// change still to come can carry the same time; read before a scan whose
// "no perch" answer is kept under it.
std::optional<std::int64_t> settled(const std::optional<std::int64_t>& time) {
  using namespace std::chrono;
  const std::int64_t now =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  if (!time || *time > now - kSettleNanos) return std::nullopt;
  return time;
}

// The number that is all of `text`.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The cache directory, made private when missing; false when it is another
// user's or cannot be closed to others (the cache then goes unused: its
// entries could be anyone's).
bool cache_dir_usable() {
  return private_fs::ensure_private_dir(session_cache_dir(), "session cache directory").ok();
}

fs::path cache_entry_path(std::string_view session_id) {
  return session_cache_dir() / std::string(session_id);
}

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
  entry.token = std::string(all.substr(0, first_end));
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
    const auto time = whole_number(answer.substr(space + 1));
    if (!time) return std::nullopt;
    entry.kivery_time = *time;
    answer = answer.substr(0, space);
  } else {
    return std::nullopt;
  }
  entry.value = std::string(answer);
  return entry;
}

void remove_cache_entry(std::string_view session_id) {
  std::error_code ec;
  fs::remove(cache_entry_path(session_id), ec);
}

void write_cache_entry(std::string_view session_id, const std::optional<std::string>& token,
                       std::string_view answer) {
  if (!kivery::is_usable_change_text(token) || !cache_dir_usable()) return;
  (void)kivery::atomic_write_string(cache_entry_path(session_id),
                                    *token + "\n" + std::string(answer) + "\n");
}

std::string claude_text(const std::optional<std::uint32_t>& claude) {
  return claude ? std::to_string(*claude) : std::string("-");
}

// One up perch of a session with the name of its directory.
struct FoundPerch {
  std::string dir_name;
  InfoJson record;
};

// For every parent pid named by an up record of a session, the directory of
// the first such perch in listing order, kept in the file ".parents" of the
// cache directory (no session id starts with a dot) as the change file's
// text, then, after a space, the kivery's modification time when it was
// settled (see `settled`) before the scan, and then one "PID DIR"
// line per pid. A pid the list names is checked against that perch's
// record; a pid it does not name is "no perch" only under that same time.
using ParentList = std::vector<std::pair<std::uint32_t, std::string>>;
constexpr const char* kParentListFile = ".parents";

struct KeptParents {
  ParentList parents;
  std::optional<std::int64_t> kivery_time;
};

std::optional<KeptParents> read_parent_list() {
  const auto text = file_read::read_file(session_cache_dir() / kParentListFile);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const auto first_end = rest.find('\n');
  if (first_end == std::string_view::npos || first_end == 0) return std::nullopt;
  std::string_view head = rest.substr(0, first_end);
  KeptParents kept;
  if (const auto space = head.find(' '); space != std::string_view::npos) {
    kept.kivery_time = whole_number(head.substr(space + 1));
    if (!kept.kivery_time) return std::nullopt;
    head = head.substr(0, space);
  }
  const auto token = current_change_token();
  if (!token || *token != head) return std::nullopt;
  rest.remove_prefix(first_end + 1);
  ParentList& parents = kept.parents;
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
    parents.emplace_back(pid, std::string(dir));
  }
  return kept;
}

// --- One scan per hook ---------------------------------------------------
//
// While a ScanOnce lives, the perches a scan found are kept in memory under
// the change file's text and the kivery's time read before it, and a later
// lookup that reads the same text and time takes them instead of listing
// the kivery again: no change was noted in between, and no perch directory
// was made (as a build that renews no change file makes them), so a new
// scan would find the same. The parent list is kept on disk only when the
// outermost scope ends, and only while the change file still holds the text
// it was scanned under: a hook that then rewrites a record (a session start
// adopting its perch) would void it at once.

struct PendingParents {
  std::string token;
  std::optional<std::int64_t> kivery_time;
  ParentList parents;
};

// The up perches of one listing, with the kivery's time read before it
// when it was settled (for the "no perch" answers kept under it).
struct Scan {
  std::optional<std::int64_t> settled_time;
  std::vector<FoundPerch> perches;
};

// A scan kept for the scope, under the change file's text and the kivery's
// time read before it: a build that renews no change file still moves that
// time when it makes a perch directory.
struct KeptScan {
  std::string token;
  std::int64_t kivery_time = 0;
  Scan scan;
};

int scan_scopes = 0;
std::optional<KeptScan> kept_scan;
std::optional<PendingParents> pending_parents;

void store_parent_list(const std::string& token, const std::optional<std::int64_t>& kivery_time,
                       const ParentList& parents) {
  std::string text = token;
  if (kivery_time) {
    text += ' ';
    text += std::to_string(*kivery_time);
  }
  text += '\n';
  for (const auto& [pid, dir] : parents) text += std::to_string(pid) + " " + dir + "\n";
  if (!cache_dir_usable()) return;
  (void)kivery::atomic_write_string(session_cache_dir() / kParentListFile, text);
}

void write_parent_list(const std::optional<std::string>& token,
                       const std::optional<std::int64_t>& kivery_time, const ParentList& parents) {
  if (!kivery::is_usable_change_text(token)) return;
  if (scan_scopes > 0) {
    pending_parents = PendingParents{*token, kivery_time, parents};
    return;
  }
  store_parent_list(*token, kivery_time, parents);
}

// Every up perch of a session, in listing order, as a scan begun after the
// change file read `token` finds them; nothing when the kivery cannot be
// listed.
std::optional<Scan> scan_self_perches(const std::optional<std::string>& token) {
  const bool keep = scan_scopes > 0 && kivery::is_usable_change_text(token);
  const auto kivery_time = read_kivery_time(kivery::kivery_dir());
  if (keep && kept_scan && kept_scan->token == *token && kivery_time == kept_scan->kivery_time) {
    return kept_scan->scan;
  }
  Scan scan;
  scan.settled_time = settled(kivery_time);
  const bool listed = for_each_perch_dir([&](const fs::directory_entry& e) {
    if (auto record = self_record(e.path())) {
      scan.perches.push_back(FoundPerch{e.path().filename().native(), std::move(*record)});
    }
    return false;
  });
  if (!listed) return std::nullopt;
  // Under a time too recent to be sure of, as for a "no perch" entry,
  // nothing is kept.
  if (keep && scan.settled_time) kept_scan = KeptScan{*token, *scan.settled_time, scan};
  return scan;
}

// The answer the entry for `session_id` holds (an empty one for "no perch")
// while it is still the answer of a full scan; nothing when there is no
// such entry. `adopt` tells whether the lookup would fall back to the perch
// of the Claude process above.
std::optional<std::optional<std::string>> cached_answer(std::string_view session_id, bool adopt) {
  // The kivery's path is built once: making it costs more than the stat.
  const fs::path cache_dir = session_cache_dir();
  const fs::path kivery = cache_dir.parent_path();
  const auto entry = read_cache_entry(cache_dir / std::string(session_id));
  if (!entry) return std::nullopt;
  const auto token = current_change_token();
  if (!token || *token != entry->token) return std::nullopt;
  if (entry->holder) {
    auto record = self_record(kivery / entry->value);
    if (!record || record->session_id != session_id) return std::nullopt;
    return std::optional<std::string>(std::move(record->kiv_id));
  }
  if (adopt && entry->value == kParentsUnread) return std::nullopt;
  // A build that renews no change file may have made a perch since.
  if (read_kivery_time(kivery) != entry->kivery_time) return std::nullopt;
  if (!adopt || entry->value == kAnyParent) return std::optional<std::string>();
  if (claude_text(types::get_parent_pid()) != entry->value) return std::nullopt;
  return std::optional<std::string>();
}

// Sets `session_id` in the record of `perch_id`, keeping every other key as
// it is. True when the record was rewritten.
bool write_session_id(std::string_view perch_id, std::string_view session_id) {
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
  // The change file is renewed either way: what this scope scanned before
  // is void, and there is nothing left to check at its end.
  kept_scan.reset();
  pending_parents.reset();
  return written;
}

}  // namespace

std::optional<std::vector<SelfPerch>> list_self_perches() {
  std::vector<SelfPerch> perches;
  const bool listed = for_each_perch_dir([&](const fs::directory_entry& e) {
    if (auto record = self_record(e.path())) {
      std::string id = record->kiv_id;
      perches.push_back(SelfPerch{std::move(id), std::move(*record)});
    }
    return false;
  });
  if (!listed) return std::nullopt;
  return perches;
}

namespace {

std::optional<std::string> scan_parent_perch() {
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
    } else if (cached->kivery_time &&
               read_kivery_time(kivery::kivery_dir()) == cached->kivery_time) {
      return std::nullopt;
    }
  }

  // Read before the scan, which reads the kivery's time before it lists.
  const auto token = change_token_before_scan();
  const auto scan = scan_self_perches(token);
  if (!scan) return std::nullopt;
  ParentList parents;
  std::vector<std::string> ids;  // the record ids, beside `parents`
  bool cacheable = true;
  for (const FoundPerch& p : scan->perches) {
    if (!p.record.parent_pid) continue;
    const std::uint32_t pid = *p.record.parent_pid;
    const bool seen = std::any_of(parents.begin(), parents.end(),
                                  [pid](const auto& known) { return known.first == pid; });
    if (seen) continue;
    cacheable = cacheable && id_validate::validate_agent_id(p.dir_name).ok();
    parents.emplace_back(pid, p.dir_name);
    ids.push_back(p.record.kiv_id);
  }
  if (cacheable) write_parent_list(token, scan->settled_time, parents);
  const auto at = position_of(parents);
  if (!at) return std::nullopt;
  return ids[*at];
}

}  // namespace

std::optional<std::string> find_perch_by_parent_pid() { return scan_parent_perch(); }

namespace {

// The perch whose record holds `session_id`; when none does and `adopt` is
// set, the perch of the Claude process above, whose record then takes the
// session.
std::optional<std::string> lookup_by_session(std::string_view session_id, bool adopt) {
  const bool cacheable = session_id::is_valid_session_id(session_id);
  std::optional<std::string> token;
  if (cacheable) {
    if (auto hit = cached_answer(session_id, adopt)) return *hit;
    // Read before the scan (which reads the kivery's time before it lists):
    // a later change voids the entry.
    token = change_token_before_scan();
  }

  const auto scanned = scan_self_perches(token);
  if (!scanned) return std::nullopt;
  const std::vector<FoundPerch>& perches = scanned->perches;
  const std::optional<std::int64_t>& scanned_under = scanned->settled_time;

  const FoundPerch* holder = nullptr;
  std::size_t holders = 0;
  for (const auto& p : perches) {
    if (p.record.session_id != session_id) continue;
    if (holders++ == 0) holder = &p;
  }
  if (holder) {
    // With two holders the directory order decides; no entry could keep
    // that answer without a scan, so none is kept.
    if (cacheable) {
      if (holders == 1 && id_validate::validate_agent_id(holder->dir_name).ok()) {
        write_cache_entry(session_id, token, std::string(kHolder) + holder->dir_name);
      } else {
        remove_cache_entry(session_id);
      }
    }
    return holder->record.kiv_id;
  }
  // Under a kivery time too recent to be sure of, no "none" is kept.
  const auto remember_none = [&](std::string_view rests_on) {
    if (!cacheable || !scanned_under) return;
    std::string answer(kNone);
    answer += rests_on;
    answer += ' ';
    answer += std::to_string(*scanned_under);
    write_cache_entry(session_id, token, answer);
  };
  if (!adopt) {
    remember_none(kParentsUnread);
    return std::nullopt;
  }

  // No record holds the session (a new session of a running perch, or one
  // after /clear): the perch of the Claude process above us takes it.
  const bool any_parent = std::any_of(perches.begin(), perches.end(),
                                      [](const FoundPerch& p) { return p.record.parent_pid; });
  if (!any_parent) {
    remember_none(kAnyParent);
    return std::nullopt;
  }
  const auto claude = types::get_parent_pid();
  std::optional<std::string> found;
  if (claude) {
    for (const auto& p : perches) {
      if (p.record.parent_pid && *p.record.parent_pid == *claude) {
        found = p.record.kiv_id;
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
  if (cacheable) remove_cache_entry(session_id);
  (void)write_session_id(*found, session_id);
  return found;
}

}  // namespace

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  return lookup_by_session(session_id, true);
}

std::optional<std::string> find_perch_holding_session(std::string_view session_id) {
  return lookup_by_session(session_id, false);
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  (void)write_session_id(perch_id, session_id);
}

ScanOnce::ScanOnce() { ++scan_scopes; }

ScanOnce::~ScanOnce() {
  if (--scan_scopes > 0) return;
  kept_scan.reset();
  if (!pending_parents) return;
  const PendingParents pending = std::move(*pending_parents);
  pending_parents.reset();
  // Best effort, as every cache write: nothing of it may escape.
  try {
    if (current_change_token() == pending.token) {
      store_parent_list(pending.token, pending.kivery_time, pending.parents);
    }
  } catch (...) {
  }
}

fs::path session_cache_dir() { return kivery::kivery_dir() / SESSION_CACHE_DIR_NAME; }

std::optional<std::string> change_token_before_scan() {
  if (auto token = file_read::read_file(kivery::perch_changes_file())) return token;
  if (!cache_dir_usable()) return std::nullopt;
  kivery::note_perch_change();
  return file_read::read_file(kivery::perch_changes_file());
}

std::optional<std::string> current_change_token() {
  return file_read::read_file(kivery::perch_changes_file());
}

void clear_session_cache() {
  std::error_code ec;
  fs::remove_all(session_cache_dir(), ec);
}

}  // namespace common::session_perch
