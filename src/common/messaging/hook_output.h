// The <kiv_messages> block in which a session that does not stream its poll
// sees its undelivered messages, as the hook handlers that Claude Code starts
// show it. Which perch is the session's is common/session/session_perch.h.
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
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>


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

}  // namespace common::hook_output
