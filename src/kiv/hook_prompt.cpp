#include "kiv/hook_prompt.h"

#include <string>

#include "common/core/env.h"
#include "common/core/hook_road.h"
#include "common/ids/id_validate.h"
#include "kiv/echo_commune.h"
#include "kiv/hook_check.h"
#include "kiv/hook_input.h"
#include "kiv/version_changelog.h"

namespace kiv::hook_prompt {

KIV_HOOK_ROAD int run_hook_prompt(const cli::Commands::HookPrompt& /*args*/) {
  hook_input::bound_lock_waits();
  const auto input = hook_input::parse(hook_input::read_capped());
  // A `claude` run of ours (a psyche turn, the echo commune's model) has
  // no perch of its own.
  if (common::env::get_non_empty(echo_commune::ECHO_COMMUNE_ENV)) return 0;
  // The session's messages are the main agent's, never a subagent's.
  if (hook_input::is_subagent_call(input)) return 0;
  const auto perch = hook_input::find_session_perch(hook_input::session_id(input));
  if (!perch || !common::id_validate::validate_agent_id(*perch).ok()) return 0;
  (void)version_changelog::version_prompt(*perch);
  return hook_check::show_pending_messages(*perch, "UserPromptSubmit", "hook-prompt");
}

}  // namespace kiv::hook_prompt
