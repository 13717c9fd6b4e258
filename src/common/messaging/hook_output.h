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
// `from` is escaped as an EVENT attribute value (event_attr_escape: the
// double quote too, so a sender can never add attributes), the body with
// xml_escape. format_kiv_messages cuts a block longer than
// MAX_HOOK_BLOCK_BYTES there, on a UTF-8 boundary, and appends
// TRUNCATION_NOTE; a cut block may lose its closing tag and banner.
//
// hook-check shows its block on every tool call, so it must never cut: a cut
// message could only be shown cut again and again, and would hold back the
// messages behind it. build_hook_block instead shows, in order, the messages
// that fit whole; one too long for any block is passed over, and the first
// that does not fit beside those already taken ends the block. What is left
// waits undelivered for the next hook, and one line between the closing tag
// and the banner counts it:
//
//   [kiv messages not shown here: {N}. Run $KIV poll to see them.]\n
//
// A message too long for any block is left out of the block and its count;
// the hook says once, in one informational line (too_long_notice), that it
// waits for a poll, and never again. When nothing else is pending there is
// no block and no banner at all: a notice repeated on every tool call would
// derail the session.
//
// The block always stays within MAX_HOOK_BLOCK_BYTES, shows at least one
// message unless every pending one is too long for any block, and says
// exactly which messages it showed, so a caller marks only those delivered.
//
// The lookups see only perches that are up (their "ready" file exists), whose
// record reads, and that belong to a user's session: psyche, spine and touch
// perches are never answered. A perch is answered by the `kiv_id` inside its
// record. Lookups answer nothing instead of failing.
//
// The session cache ("kivery/.session-cache", one file per session id naming
// the perch last found for it, or that none was) is a fast path only: every
// lookup answers the same with or without it. An entry holds the text of the
// kivery's change file (kivery::perch_changes_file) as it was before the
// scan behind the entry; every writer that creates or removes a "ready"
// file, replaces a record or its session, or removes a perch directory gives
// that file a new text (kivery::note_perch_change), which voids every entry.
// Builds older than that file, still run by sessions started before an
// update, set perches up without renewing it: an entry naming a perch is
// checked against that perch's record anyway, and one that says no perch
// holds the session also keeps the kivery directory's modification time,
// which every new perch directory moves, and is void under any other. (Such
// a build setting up again a perch whose directory exists moves only that
// directory's time: nothing of constant cost sees it.) So a lookup with a
// live entry reads two small files and, for a perch, that perch's record,
// for none, the kivery directory's status, however many perches the kivery
// holds. An entry is written only when exactly one up perch holds the
// session, or when none does and the kivery's time is old enough that no
// later change can share it; an entry that says no perch holds it and none
// belongs to the Claude process above also names that process, and serves
// only a caller with the same one above it.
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

#include "common/perch.h"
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
inline constexpr std::string_view SESSION_CACHE_DIR_NAME = kivery::SESSION_CACHE_DIR_NAME;

/// One message as the block shows it.
struct MessagePair {
  std::string from;
  std::string body;
};

/// A block and which of its messages it shows.
struct HookBlock {
  std::string text;
  /// Positions, in the list given, of the messages the block shows whole,
  /// in increasing order.
  std::vector<std::size_t> shown;
  /// How many messages of the list it leaves out for a later block (and
  /// counts in its note).
  std::size_t waiting = 0;
  /// Positions of the messages too long for any block, in increasing order;
  /// neither shown nor counted in the note.
  std::vector<std::size_t> too_long;
};

/// The line that counts `waiting` messages a hook block leaves out, without
/// its line feed.
std::string waiting_note(std::size_t waiting);

/// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;" ("&" first); nothing else
/// changes, double quotes and line feeds included.
std::string xml_escape(std::string_view text);

/// True when `body` contains WORKING_PERCH_NOTICE (case counts).
bool is_informational(std::string_view body);

/// The block of `messages` in the given order, cut past MAX_HOOK_BLOCK_BYTES.
/// Invalid UTF-8 in a sender or body shows as U+FFFD, so the block is always
/// valid UTF-8.
std::string format_kiv_messages(const std::vector<MessagePair>& messages);

/// The block that hook-check shows for `messages`: format_kiv_messages when
/// that fits within MAX_HOOK_BLOCK_BYTES, else the messages that fit whole
/// (see the top of this file) and the waiting note. Never longer than
/// MAX_HOOK_BLOCK_BYTES; the banner is the high one when any message shown
/// or waiting is not informational. Messages too long for any block are
/// listed apart; when nothing else is left, the text is empty: no block and
/// no banner.
/// `behind`: how many more messages wait after these that the caller did
/// not read; they are counted in the note as waiting.
HookBlock build_hook_block(const std::vector<MessagePair>& messages, std::size_t behind = 0);

/// The one line with which a hook says, once, that a message waits that is
/// too long for its block: its sender, its size, and how to read it. With
/// `poll_running` (a poll serves the perch) that poll prints it: a second
/// poll would take the perch over and end the session's running one.
std::string too_long_notice(std::string_view from, std::size_t body_bytes,
                            std::string_view perch_id, bool poll_running);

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

/// The text of the kivery's change file (kivery::perch_changes_file), to be
/// read before a scan whose result is kept under it: a change made after
/// it gives the file a new text and so voids what the scan keeps. Made
/// (with the cache directory) when missing; nothing when it cannot be read.
std::optional<std::string> change_token_before_scan();

/// The change file's text as it is now, to check a kept result against;
/// nothing when there is none.
std::optional<std::string> current_change_token();

/// Removes the session cache directory and everything in it; a missing
/// directory and every failure pass in silence.
void clear_session_cache();

}  // namespace common::hook_output
