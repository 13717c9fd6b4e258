// The `hook-prompt` command: Claude Code's UserPromptSubmit hook. At each
// prompt of a session that does not stream its poll, it first hands the
// version-change notice to the session's perch when the plugin was updated
// since the machine last announced a version, then shows the perch's pending
// messages exactly as hook-check does, so the notice reaches the agent with
// the same prompt.
//
// Output: nothing for an echo-commune child (KIV_ECHO_COMMUNE not empty), for
// a subagent's prompt (see hook_check.h: the messages wait for the main agent),
// when the session has no perch, or when nothing is pending; otherwise one
// line of hook JSON:
//
//   {"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<block>"}}
//
// Exit status as hook-check's.
#pragma once

#include "cli/commands.h"

namespace kiv::hook_prompt {

/// Reads the hook JSON from standard input once, finds the session's perch
/// without writing any record (hook_input::find_session_perch), announces a
/// version change to it and prints its pending messages. Returns the
/// process exit status.
int run_hook_prompt(const cli::Commands::HookPrompt& args);

}  // namespace kiv::hook_prompt
