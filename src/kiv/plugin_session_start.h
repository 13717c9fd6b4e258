// The `plugin-session-start` command: Claude Code's SessionStart hook, run
// at every start of a session (fresh, resumed, cleared, compacted, and for
// subagents) with the hook's JSON on standard input. In a fixed order it
//   1. reads standard input once, capped, and parses it once (invalid
//      UTF-8 and input over the cap count as empty; see hook_input.h),
//   2. appends the KIV, LIVE and KIV_SESSION_ID lines to the session
//      environment file in one write (the last only for a usable id),
//   3. keeps the session id the perch of this Claude Code process held,
//   4. moves that perch's record to the new session id,
//   5. runs the version trampoline and 6. the settings sync,
//   7. re-orients a cleared or compacted session (and then ends: its psyche
//      is asked to fire an echo commune over the session that just ended),
//   8. offers a fresh session without a perch the live-agent picker,
//   9. prints the resume context of every perch of the session.
// Steps 1 to 7 run whatever the input says; each reads only the members it
// needs from the parsed input and does nothing when they cannot be used.
//
// Output: standard output carries at most one line, the SessionStart output
// line: Claude Code reads a hook's standard output as one JSON object, and
// rejects two lines whole. It holds the re-orientation block alone, or the
// offer, the one-time primer (to a fresh user session, once per machine) and
// the resume text, in this order; nothing when none of them has anything to
// say. The primer is marked as shown before that line is written, and the
// mark taken back when the line could not be. Diagnostics go to standard
// error. A session environment file that cannot be appended to is said there
// in one line naming the file and the cause, and the hook, having run every
// other step and printed its line, ends with status 1: Claude Code shows a
// failed hook's standard error and still takes its context. Nothing else
// fails the hook: otherwise it ends with status 0 unless the home cannot be
// created.
//
// Shared file: the primer's marker and its lock (see primer.h).
//
// Shared files: the perch record (rewritten whole by rename; a listener
// writing it at the same moment writes the same session id), the session
// environment file, the plugin cache and settings.json (see
// version_trampoline.h), the project's agent-id list (see resume.h).
//
// The picker spec and the psyche's context come from the live layer above
// this module; the command line hands them in as LiveServices.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/core/result.h"
#include "common/wrapper_shared/control_message.h"
#include "kiv/hook_input.h"
#include "kiv/resume.h"

namespace kiv::plugin_session_start {

/// What this hook needs from the live layer. Empty functions stand for an
/// empty picker spec and no psyche context.
struct LiveServices {
  /// The agent picker's spec for the current directory as compact JSON.
  std::function<std::string()> pick_spec_json;
  resume::PsycheDownload psyche_download;
};

using common::control_message::FIRE_ECHO_COMMUNE_NOW_PREFIX;

// --- Session identity ----------------------------------------------------

/// Appends, in one write, the KIV and LIVE lines for the running executable
/// and the KIV_SESSION_ID line for the input's usable session id; nothing
/// when CLAUDE_ENV_FILE is unset or empty. Fails with the one line that
/// tells the user which lines, the file and the cause.
common::Status write_session_env(const hook_input::HookInput& input);

/// The perch of this Claude Code process (find_perch_by_parent_pid), looked
/// up once for all the steps of one start: each lookup may list the kivery.
/// The steps change only the session id of a record, never which record
/// names a Claude process as its parent, so the first answer holds for all.
/// It also carries the start's one scan of the kivery, which every lookup
/// of the start is given.
class ParentPerch {
 public:
  const std::optional<std::string>& get();
  common::session_perch::KeptScan* scan() { return &scan_; }

 private:
  common::session_perch::KeptScan scan_;
  bool looked_up_ = false;
  std::optional<std::string> perch_;
};

/// The session id the record of this Claude Code process's perch holds
/// before this start; nothing when there is no new session id, no perch or
/// no recorded id.
std::optional<std::string> snapshot_prior_session_id(const hook_input::HookInput& input);
std::optional<std::string> snapshot_prior_session_id(const hook_input::HookInput& input,
                                                     ParentPerch& parent);

/// Sets the record of the session's perch to the input's session id, when
/// that id is well formed.
void refresh_info_json_session_id(const hook_input::HookInput& input);
void refresh_info_json_session_id(const hook_input::HookInput& input, ParentPerch& parent);

// --- Re-orientation after clear and compact -------------------------------

/// True when `text` is 36 bytes of ASCII hex digits with "-" at 8, 13, 18
/// and 23.
bool is_claude_uuid_shape(std::string_view text);

/// The FIRE_ECHO_COMMUNE_NOW body for `prior_session` and `source`; nothing
/// when the prior id is not a Claude session id.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session,
                                                        std::string_view source);

/// Sends the body to "<self_id>-psyche" from `self_id`; every failure,
/// a fatal one included, is absorbed.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session,
                                std::string_view source);

/// The perch to re-orient: the one holding KIV_SESSION_ID when that is a
/// well-formed session id and the perch's record names this Claude Code
/// process as its parent (a claude started from another agent's shell
/// inherits that agent's variable); else the one holding `new_session`, the
/// input's session id that the refresh recorded; else the perch of this
/// Claude Code process. Writes nothing.
std::optional<std::string> resolve_agent_id_for_reorientation(
    const std::optional<std::string>& new_session);
std::optional<std::string> resolve_agent_id_for_reorientation(
    const std::optional<std::string>& new_session, ParentPerch& parent);

/// Re-orients a cleared or compacted session of a user (no subagent, no
/// team member) that has a perch; true when it did.
bool inject_reorientation_if_needed(const hook_input::HookInput& input,
                                    const std::optional<std::string>& prior_session,
                                    const resume::PsycheDownload& download = {});
bool inject_reorientation_if_needed(const hook_input::HookInput& input,
                                    const std::optional<std::string>& prior_session,
                                    const resume::PsycheDownload& download, ParentPerch& parent);

// --- Auto-pick offer --------------------------------------------------------

/// Presence of the variables that rule out the offer.
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     ///< KIV_HANDOFF_CHILD
  bool trampoline_guard = false;  ///< NUQ_TRAMPOLINE_GUARD
  bool echo_commune = false;      ///< KIV_ECHO_COMMUNE
  bool skip_resume = false;       ///< KIV_SKIP_RESUME
  bool team_name = false;         ///< CLAUDE_CODE_TEAM_NAME

  /// Reads the five variables once; a value that is not UTF-8 counts as
  /// absent, any other value (the empty one too) as present.
  static AutoPickEnvSnapshot capture();
};

/// The two members of the hook input the offer looks at.
struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
  bool operator==(const AutoPickSourceInput&) const = default;
};

/// `source` and `agent_type` of the input; both absent when either of them
/// is unusable (see hook_input.h).
AutoPickSourceInput auto_pick_source_input(const hook_input::HookInput& input);

/// auto_pick_source_input of the text parsed.
AutoPickSourceInput parse_auto_pick_source_input(std::string_view input);

/// Gates 1 to 5 of the auto-pick offer: a fresh user session (source
/// "startup", no agent type), not a handoff successor or trampoline run,
/// not an echo-commune run, not scripted (KIV_SKIP_RESUME) or in a team.
/// The one-time primer goes to such a session whether or not it has a perch.
bool is_fresh_user_session(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src);

/// A fresh user session with no active perch.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch);

/// The offer's block around `pick_spec_json`.
std::string auto_pick_block(std::string_view pick_spec_json);

// --- The hook ---------------------------------------------------------------

/// Runs the steps over standard input; the exit status: 1 when the session
/// environment file could not be appended to, else 0.
int run(const LiveServices& live = {});

/// The command's handler; the status of run.
int run_command(const cli::Commands::PluginSessionStart& args, const LiveServices& live = {});

}  // namespace kiv::plugin_session_start
