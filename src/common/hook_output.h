// What the hook handlers that Claude Code starts need from messaging: the
// <kiv_messages> block in which a session that does not stream its poll sees
// its undelivered messages, and the answer to "which perch is this session's".
//
// The block:
//
//   <kiv_messages>\n
//   <kiv_message from="{from}" priority="{high|info}">{body}</kiv_message>\n   (one per message)
//   </kiv_messages>\n\n
//   {banner}                                                                   (no line feed)
//
// A block longer than MAX_HOOK_BLOCK_BYTES is cut there, on a UTF-8 boundary,
// and TRUNCATION_NOTE is appended; a cut block may lose its closing tag and
// banner. build_hook_block also says how many messages the cut left whole,
// so a caller marks delivered only what Claude was actually shown.
//
// The lookups see only perches that are up (their "ready" file exists), whose
// record reads, and that belong to a user's session: psyche, spine and touch
// perches are never answered. A perch is answered by the `kiv_id` inside its
// record. Lookups answer nothing instead of failing.
//
// The session cache ("kivery/.session-cache", one file per session id naming
// the perch last found for it) is a fast path only: every lookup answers the
// same with or without it. An entry is written only when exactly one up perch
// holds the session, and it is trusted only after the named perch is re-read
// and every other up perch is shown, by the modification times of its
// "ready" file and record, to be unchanged since the scan behind the entry
// (or is re-read). Records are replaced by rename and markers created anew,
// so each change moves those times.
//
// Concurrency: no locks. Records are rewritten by other processes while a
// lookup reads them; a record that cannot be read at that moment is skipped.
// patch_session_id may race with another writer of the same record (the last
// rename wins). Cache entries are written by rename, so a reader sees a whole
// entry or none.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace common::hook_output {

/// The longest block, in bytes, kept whole; a longer one is cut to at most
/// this many bytes before TRUNCATION_NOTE is appended.
inline constexpr std::size_t MAX_HOOK_BLOCK_BYTES = 9500;

/// Appended to a cut block. "$KIV" is for Claude's shell to expand.
inline constexpr std::string_view TRUNCATION_NOTE =
    "\n[Messages truncated. Run $KIV poll to see remaining.]";

/// Closes a block holding at least one message of priority "high".
inline constexpr std::string_view HIGH_PRIORITY_BANNER =
    "[KIV SYSTEM - HIGHEST PRIORITY] You have received kiv messages above. STOP your current "
    "task and acknowledge each message BEFORE continuing with any tool use. If you are about to "
    "spawn subagent(s), run them in the background so you remain available for incoming "
    "messages.";

/// Closes every other block, the empty one included.
inline constexpr std::string_view INFO_BANNER =
    "[KIV SYSTEM] Informational kiv messages above \u2014 no acknowledgment needed. Continue your "
    "current task.";

/// A body holding this text anywhere is informational.
inline constexpr std::string_view WORKING_PERCH_NOTICE = "[WORKING_PERCH_NOTICE]";

/// The name of the session cache directory inside the kivery.
inline constexpr std::string_view SESSION_CACHE_DIR_NAME = ".session-cache";

/// One message as the block shows it.
struct MessagePair {
  std::string from;
  std::string body;
};

/// A block and how many of its messages, from the first, it shows whole.
struct HookBlock {
  std::string text;
  std::size_t shown = 0;
};

/// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;" ("&" first); nothing else
/// changes, double quotes and line feeds included.
std::string xml_escape(std::string_view text);

/// True when `body` contains WORKING_PERCH_NOTICE (case counts).
bool is_informational(std::string_view body);

/// The block of `messages` in the given order, cut past MAX_HOOK_BLOCK_BYTES.
/// Invalid UTF-8 in a sender or body shows as U+FFFD, so the block is always
/// valid UTF-8.
std::string format_kiv_messages(const std::vector<MessagePair>& messages);

/// format_kiv_messages, with the number of leading messages whose line
/// (through its closing tag) lies wholly before the cut; all of them when
/// nothing was cut.
HookBlock build_hook_block(const std::vector<MessagePair>& messages);

/// One up perch that belongs to a user's session: the id inside its record
/// (not necessarily its directory name) and the record.
struct SelfPerch {
  std::string id;
  types::InfoJson record;
};

/// Every perch directory that holds "ready" and a readable record whose state
/// is not psyche, spine or touch, in directory order; nothing when the kivery
/// cannot be listed.
std::optional<std::vector<SelfPerch>> list_self_perches();

/// The first perch, in directory order, whose record's `parent_pid` is the
/// Claude process above this one (types::get_parent_pid()); nothing when
/// there is none or either side cannot be read.
std::optional<std::string> find_perch_by_parent_pid();

/// The perch whose record holds `session_id` (the first in directory order
/// when several do); failing that, find_perch_by_parent_pid(), whose record
/// then gets `session_id` (patch_session_id) so the next lookup finds it
/// directly. Consults the session cache first when `session_id` is well
/// formed (session_id::is_valid_session_id); a malformed one is still looked
/// up, without the cache.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

/// The perch whose record holds `session_id`, as find_perch_by_session
/// finds it, but without the fallback: nothing when no record holds it, and
/// no record is ever written. For lookups that must not move a session.
std::optional<std::string> find_perch_holding_session(std::string_view session_id);

/// Rewrites `session_id` in the record of perch `perch_id`, keeping every
/// other field. Best effort: an invalid perch id, a missing or unreadable
/// record and a failed write are ignored.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

/// kivery/.session-cache; creates the kivery when missing, not this
/// directory.
std::filesystem::path session_cache_dir();

/// Removes the session cache directory and everything in it; a missing
/// directory and every failure pass in silence.
void clear_session_cache();

}  // namespace common::hook_output
