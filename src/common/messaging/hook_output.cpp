#include "common/messaging/hook_output.h"

#include <algorithm>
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
#include "common/messaging/event_escape.h"
#include "common/perch.h"
#include "common/platform/private_fs.h"
#include "common/session_id.h"
#include "common/text/json_read.h"
#include "common/text/utf8.h"

namespace common::hook_output {

namespace fs = std::filesystem;
using types::InfoJson;
using types::PerchState;
using FileTime = fs::file_time_type;

namespace {

constexpr std::string_view kBlockOpen = "<kiv_messages>\n";
constexpr std::string_view kBlockClose = "</kiv_messages>\n\n";
constexpr std::string_view kMessageClose = "</kiv_message>";
constexpr const char* kReadyFile = "ready";
constexpr const char* kInfoFile = "info.json";

// A change this close before a cache entry's scan may carry a time stamp
// older than the scan itself (file times come from a coarse clock, and some
// file systems keep whole seconds), so it is re-read rather than trusted.
constexpr auto kCacheTimeSlack = std::chrono::seconds(2);

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Kinds that belong to background processes rather than a user's session.
bool is_background(PerchState state) {
  return state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch;
}

// The record of the perch in `dir` when it is up and belongs to a session.
std::optional<InfoJson> self_record(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / kReadyFile, ec)) return std::nullopt;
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
// One file per session id, named by it, holding two lines: the directory
// name of the one up perch whose record held the session, and the file-clock
// time (nanosecond count) at which the scan that found it began.

struct CacheEntry {
  std::string dir_name;
  FileTime scanned_at;
};

fs::path cache_entry_path(std::string_view session_id) {
  return session_cache_dir() / std::string(session_id);
}

std::optional<CacheEntry> read_cache_entry(std::string_view session_id) {
  const auto text = file_read::read_file(cache_entry_path(session_id));
  if (!text) return std::nullopt;
  const std::string_view all = *text;
  const auto first_end = all.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view name = all.substr(0, first_end);
  std::string_view stamp = all.substr(first_end + 1);
  if (!stamp.ends_with('\n')) return std::nullopt;
  stamp.remove_suffix(1);
  // Only a well-formed id may become a path below the kivery.
  if (!id_validate::validate_agent_id(name).ok()) return std::nullopt;
  FileTime::rep count = 0;
  const auto [end, err] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), count);
  if (err != std::errc() || end != stamp.data() + stamp.size()) return std::nullopt;
  return CacheEntry{std::string(name), FileTime(FileTime::duration(count))};
}

void remove_cache_entry(std::string_view session_id) {
  std::error_code ec;
  fs::remove(cache_entry_path(session_id), ec);
}

void write_cache_entry(std::string_view session_id, std::string_view dir_name,
                       FileTime scanned_at) {
  if (!id_validate::validate_agent_id(dir_name).ok()) {
    remove_cache_entry(session_id);
    return;
  }
  (void)private_fs::create_private_dirs(session_cache_dir());
  const std::string text =
      std::string(dir_name) + "\n" + std::to_string(scanned_at.time_since_epoch().count()) + "\n";
  (void)kivery::atomic_write_string(cache_entry_path(session_id), text);
}

// The modification time of `path`, or nothing when it does not exist.
std::optional<FileTime> modified_at(const fs::path& path) {
  std::error_code ec;
  const FileTime t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

// The answer of the entry for `session_id` when it still is the answer of a
// full scan: the perch it names is up, belongs to a session and holds the
// session id, and no other up perch has come to hold it since the entry's
// scan (any perch whose "ready" or record changed since is re-read).
std::optional<std::string> cached_answer(std::string_view session_id) {
  const auto entry = read_cache_entry(session_id);
  if (!entry) return std::nullopt;
  const FileTime checked_at = FileTime::clock::now();
  // A clock set back since the scan would make every change look old.
  if (checked_at < entry->scanned_at) return std::nullopt;
  const FileTime settled_before = entry->scanned_at - kCacheTimeSlack;

  std::optional<std::string> answer;
  bool contradicted = false;
  bool reread = false;
  const bool listed = for_each_perch_dir([&](const fs::directory_entry& e) {
    const fs::path& dir = e.path();
    const auto ready_at = modified_at(dir / kReadyFile);
    if (!ready_at) return false;  // not up: never an answer
    if (dir.filename() == entry->dir_name) {
      auto record = types::read_info_in(dir);
      if (!record || is_background(record->state) || record->session_id != session_id) {
        contradicted = true;
        return true;
      }
      answer = std::move(record->kiv_id);
      return false;
    }
    const auto record_at = modified_at(dir / kInfoFile);
    if (!record_at) return false;  // no record: not a session's perch
    if (*ready_at < settled_before && *record_at < settled_before) return false;
    reread = true;
    const auto record = types::read_info_in(dir);
    if (record && !is_background(record->state) && record->session_id == session_id) {
      contradicted = true;  // a second holder: the scan decides between them
      return true;
    }
    return false;
  });
  if (!listed || contradicted) return std::nullopt;
  // Every perch changed since the entry's scan has now been read again and
  // found not to hold the session: this check stands for a scan begun at
  // `checked_at`. Restamping the entry keeps later lookups from re-reading
  // those perches until they change again.
  if (answer && reread) write_cache_entry(session_id, entry->dir_name, checked_at);
  return answer;
}

// One up perch of a session with the name of its directory.
struct FoundPerch {
  std::string dir_name;
  InfoJson record;
};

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
  return kivery::atomic_write_string(path, out).ok();
}

// One message's line of the block, with its line feed; `informational`
// tells its priority.
std::string message_line(const MessagePair& message, bool& informational) {
  const std::string body = utf8::to_lossy(message.body);
  informational = is_informational(body);
  std::string line = "<kiv_message from=\"";
  line += event_attr_escape(utf8::to_lossy(message.from));
  line += "\" priority=\"";
  line += informational ? "info" : "high";
  line += "\">";
  line += xml_escape(body);
  line += kMessageClose;
  line += '\n';
  return line;
}

// The block of message `lines` (each with its line feed), with `note` (empty,
// or a line with its line feed) between the closing tag and the banner.
std::string assemble(const std::vector<std::string>& lines, std::string_view banner,
                     std::string_view note) {
  std::size_t size = kBlockOpen.size() + kBlockClose.size() + note.size() + banner.size();
  for (const auto& line : lines) size += line.size();
  std::string text;
  text.reserve(size);
  text += kBlockOpen;
  for (const auto& line : lines) text += line;
  text += kBlockClose;
  text += note;
  text += banner;
  return text;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

bool is_informational(std::string_view body) {
  return body.find(WORKING_PERCH_NOTICE) != std::string_view::npos;
}

std::string too_long_notice(std::string_view from, std::size_t body_bytes,
                            std::string_view perch_id) {
  std::string line = "[KIV SYSTEM] A kiv message from \"";
  line += event_attr_escape(utf8::to_lossy(from.empty() ? std::string_view("(anonymous)") : from));
  line += "\" (" + std::to_string(body_bytes) +
          " bytes) is too long to show here. It waits for you: run $KIV poll ";
  line += utf8::to_lossy(perch_id);
  line += " --once to read it.";
  return line;
}

std::string waiting_note(std::size_t waiting) {
  return "[kiv messages not shown here: " + std::to_string(waiting) +
         ". Run $KIV poll to see them.]";
}

HookBlock build_hook_block(const std::vector<MessagePair>& messages) {
  // A message whose raw text alone exceeds the limit can never be shown, so
  // its line is never built: a waiting message may be megabytes long, and
  // this runs before every tool call until a poll takes it.
  constexpr std::size_t kNeverFits = std::numeric_limits<std::size_t>::max() / 4;
  std::vector<std::string> lines(messages.size());
  std::vector<std::size_t> sizes(messages.size());
  std::size_t all_lines = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const MessagePair& message = messages[i];
    if (message.from.size() + message.body.size() > MAX_HOOK_BLOCK_BYTES) {
      sizes[i] = kNeverFits;
    } else {
      bool informational = false;
      lines[i] = message_line(message, informational);
      sizes[i] = lines[i].size();
    }
    all_lines = std::min(all_lines + sizes[i], kNeverFits);  // never wraps
  }
  const auto banner_for = [&messages](const std::vector<std::size_t>& taken) {
    const bool any_high = std::any_of(taken.begin(), taken.end(), [&messages](std::size_t i) {
      return !is_informational(messages[i].body);
    });
    return any_high ? HIGH_PRIORITY_BANNER : INFO_BANNER;
  };
  // Sized for the banner of every message that may be listed; the banner of
  // those finally listed is never longer.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (sizes[i] != kNeverFits) candidates.push_back(i);
  }
  const std::size_t frame = kBlockOpen.size() + kBlockClose.size() + banner_for(candidates).size();

  HookBlock block;
  if (frame + all_lines <= MAX_HOOK_BLOCK_BYTES) {
    for (std::size_t i = 0; i < messages.size(); ++i) block.shown.push_back(i);
    if (!messages.empty()) block.text = assemble(lines, banner_for(block.shown), "");
    return block;
  }
  // Room for the note with the largest count it can carry.
  const std::size_t budget =
      MAX_HOOK_BLOCK_BYTES - frame - waiting_note(messages.size()).size() - 1;
  std::vector<std::string> kept;
  std::vector<std::size_t> waiting;
  std::size_t used = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (sizes[i] > budget) {
      block.too_long.push_back(i);  // no block can hold it: only a poll shows it
    } else if (!waiting.empty() || used + sizes[i] > budget) {
      waiting.push_back(i);  // the next hook shows it
    } else {
      used += sizes[i];
      kept.push_back(std::move(lines[i]));
      block.shown.push_back(i);
    }
  }
  block.waiting = waiting.size();
  if (block.shown.empty()) return block;  // only messages no block can hold
  std::vector<std::size_t> listed = block.shown;
  listed.insert(listed.end(), waiting.begin(), waiting.end());
  block.text = assemble(kept, banner_for(listed),
                        block.waiting > 0 ? waiting_note(block.waiting) + "\n" : "");
  return block;
}

std::string format_kiv_messages(const std::vector<MessagePair>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  bool any_high = false;
  for (const auto& message : messages) {
    bool informational = false;
    lines.push_back(message_line(message, informational));
    any_high = any_high || !informational;
  }
  std::string text = assemble(lines, any_high ? HIGH_PRIORITY_BANNER : INFO_BANNER, "");
  if (text.size() <= MAX_HOOK_BLOCK_BYTES) return text;
  // Never split a character: the block is shown as text.
  text.resize(utf8::floor_boundary(text, MAX_HOOK_BLOCK_BYTES));
  text += TRUNCATION_NOTE;
  return text;
}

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

std::optional<std::string> find_perch_by_parent_pid() {
  // The process walk is done only once a candidate perch turns up, and the
  // scan stops at the first match: a hook in a session without a perch pays
  // for no more than the records that are up.
  std::optional<std::optional<std::uint32_t>> claude;
  std::optional<std::string> answer;
  const bool listed = for_each_perch_dir([&](const fs::directory_entry& e) {
    const auto record = self_record(e.path());
    if (!record) return false;
    if (!claude) claude = types::get_parent_pid();
    if (!*claude) return true;
    if (record->parent_pid && *record->parent_pid == **claude) {
      answer = record->kiv_id;
      return true;
    }
    return false;
  });
  if (!listed) return std::nullopt;
  return answer;
}

namespace {

// The perch whose record holds `session_id`; when none does and `adopt` is
// set, the perch of the Claude process above, whose record then takes the
// session.
std::optional<std::string> lookup_by_session(std::string_view session_id, bool adopt) {
  const bool cacheable = session_id::is_valid_session_id(session_id);
  if (cacheable) {
    if (auto hit = cached_answer(session_id)) return hit;
  }

  const FileTime scan_started = FileTime::clock::now();
  std::vector<FoundPerch> perches;
  const bool listed = for_each_perch_dir([&](const fs::directory_entry& e) {
    if (auto record = self_record(e.path())) {
      perches.push_back(FoundPerch{e.path().filename().native(), std::move(*record)});
    }
    return false;
  });
  if (!listed) return std::nullopt;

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
      if (holders == 1) {
        write_cache_entry(session_id, holder->dir_name, scan_started);
      } else {
        remove_cache_entry(session_id);
      }
    }
    return holder->record.kiv_id;
  }
  if (cacheable) remove_cache_entry(session_id);
  if (!adopt) return std::nullopt;

  // No record holds the session (a new session of a running perch, or one
  // after /clear): the perch of the Claude process above us takes it.
  std::optional<std::string> found;
  if (!perches.empty()) {
    if (const auto claude = types::get_parent_pid()) {
      for (const auto& p : perches) {
        if (p.record.parent_pid && *p.record.parent_pid == *claude) {
          found = p.record.kiv_id;
          break;
        }
      }
    }
  }
  if (!found) return std::nullopt;
  if (write_session_id(*found, session_id) && cacheable) {
    write_cache_entry(session_id, *found, scan_started);
  }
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

fs::path session_cache_dir() { return kivery::kivery_dir() / SESSION_CACHE_DIR_NAME; }

void clear_session_cache() {
  std::error_code ec;
  fs::remove_all(session_cache_dir(), ec);
}

}  // namespace common::hook_output
