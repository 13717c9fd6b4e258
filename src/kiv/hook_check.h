// The `hook-check` command: Claude Code's PreToolUse hook. Before each tool
// call it shows the session's undelivered messages to Claude as the
// <kiv_messages> block, and marks delivered exactly the messages the block
// shows whole; what does not fit (a message too long for any block, or the
// rest once the block is full) stays for the next hook or a poll, and the
// block counts it in one line. No message is ever shown cut.
//
// A subagent's tool call (its hook input names an `agent_id`) runs this hook
// with the session's id; it leaves the messages pending for the main agent,
// which owns the perch, and prints nothing.
//
// Output: nothing when the session has no perch or nothing is pending;
// otherwise one line of hook JSON that puts the block into Claude's context
// (Claude Code places it right after that tool call's result; plain standard
// output of a PreToolUse hook reaches only the transcript view, never the
// model):
//
//   {"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"<block>"}}
//
// Exit status 0, so the tool call always goes on; 1 when the spool cannot be
// read or the output cannot be written (nothing is marked then).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"

namespace kiv::hook_check {

/// The hook JSON, without a line feed, that adds `block` to Claude's context
/// with `event_name` as its hookEventName.
std::string hook_event_output(std::string_view event_name, std::string_view block);

/// hook_event_output for "PreToolUse": the block reaches Claude with the
/// result of the tool call.
std::string pre_tool_use_output(std::string_view block);

/// The SessionStart output line printed when the real one cannot be built.
inline constexpr std::string_view SESSION_START_FALLBACK_LINE =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":""}})";

/// hook_event_output for "SessionStart" and a line feed: the one form in
/// which a session start hands Claude a block of context. The fallback line
/// (and a line feed) when the output cannot be serialised.
std::string session_start_output_line(std::string_view block);

/// Writes `text` to standard output with one write and flushes it; false
/// when either fails.
bool write_stdout(std::string_view text);

/// The perch of the calling session: by `session` when it is a well-formed
/// session id, else by the Claude process above.
std::optional<std::string> session_perch(const std::optional<std::string>& session);

/// Prints the pending messages of `perch` as one line of hook output for
/// `event_name` and marks delivered exactly those the block shows whole;
/// prints nothing when none is pending. `command` names the command in
/// error lines. Returns the process exit status.
int show_pending_messages(const std::string& perch, std::string_view event_name,
                          std::string_view command);

/// Reads the hook JSON from standard input as every hook reads it (see
/// kiv/hook_input.h), and, unless a subagent calls, finds the session's perch
/// by the input's session id (then by the Claude process above) and prints
/// the block of its pending messages. Returns the process exit status.
int run_hook_check(const cli::Commands::HookCheck& args);

}  // namespace kiv::hook_check
