#include "kiv/plugin_session_start.h"

#include <cstdio>
#include <vector>

#include "common/core/env.h"
#include "common/core/hook_road.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/ids/session_id.h"
#include "common/session/session_perch.h"
#include "common/text/utf8.h"
#include "common/wrapper_shared/handoff.h"
#include "kiv/hook_check.h"
#include "kiv/hook_input.h"
#include "kiv/primer.h"
#include "kiv/send.h"
#include "kiv/session_env.h"
#include "kiv/version_trampoline.h"

namespace kiv::plugin_session_start {

namespace {

namespace session_perch = common::session_perch;
using common::id_validate::validate_agent_id;
using hook_input::HookInput;

// `source` and `agent_type` when both can be used.
KIV_HOOK_ROAD std::optional<AutoPickSourceInput> source_members(const HookInput& input) {
  if (!input.source.usable || !input.agent_type.usable) return std::nullopt;
  return AutoPickSourceInput{input.source.text, input.agent_type.text};
}

bool is_live_perch(std::string_view id) {
  const auto record = common::kivery::read_info(id);
  return record && record->state == common::types::PerchState::Live;
}

// True when the record of `id` names the Claude process above this hook.
bool runs_under_this_claude(std::string_view id) {
  const auto record = common::kivery::read_info(id);
  if (!record || !record->parent_pid) return false;
  const auto claude = common::types::get_parent_pid();
  return claude && *claude == *record->parent_pid;
}

void log_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Adds `block` to the context of the one output line, on a line of its own.
KIV_HOOK_ROAD void append_block(std::string& context, std::string_view block) {
  if (block.empty()) return;
  if (!context.empty() && !context.ends_with('\n')) context += '\n';
  context += block;
}

// The picker's offer when the session qualifies; nothing otherwise.
std::string offer_block(const HookInput& input, const LiveServices& live, ParentPerch& parent) {
  const AutoPickEnvSnapshot env = AutoPickEnvSnapshot::capture();
  const AutoPickSourceInput src = auto_pick_source_input(input);
  const bool ppid_has_perch = parent.get().has_value();
  if (!should_emit_auto_pick(env, src, ppid_has_perch)) return {};
  std::string spec;
  if (live.pick_spec_json) {
    try {
      spec = live.pick_spec_json();
    } catch (const std::exception&) {
      spec.clear();
    }
  }
  return auto_pick_block(spec);
}

// The offer, the one-time primer and the resume context of a start that was
// not re-oriented, as one output line: Claude Code reads a hook's standard
// output as one JSON object, so two lines would lose every block. The primer
// goes to a fresh user session whether or not it has a perch. It is marked
// as shown before it goes out: a primer that went out without its mark would
// come again at the next fresh start, indistinguishable from the first. A
// line that could not be written takes the mark back.
void print_start_context(const HookInput& input, std::string_view text, const LiveServices& live,
                         ParentPerch& parent) {
  const std::string offer = offer_block(input, live, parent);
  const std::string resume_text = resume::run_with_input(text, live.psyche_download, parent.scan());
  std::optional<primer::PrimerTurn> primer_turn;
  if (is_fresh_user_session(AutoPickEnvSnapshot::capture(), auto_pick_source_input(input))) {
    primer_turn = primer::PrimerTurn::take();
  }
  const bool with_primer = primer_turn && primer_turn->due() && primer_turn->mark();
  std::string context;
  append_block(context, offer);
  if (with_primer) append_block(context, primer::build_primer_body());
  append_block(context, resume_text);
  if (context.empty()) return;
  const bool written = hook_check::write_stdout(hook_check::session_start_output_line(context));
  if (!written && with_primer) primer_turn->unmark();
}

}  // namespace

KIV_HOOK_ROAD const std::optional<std::string>& ParentPerch::get() {
  if (!looked_up_) {
    perch_ = session_perch::find_perch_by_parent_pid(&scan_);
    looked_up_ = true;
  }
  return perch_;
}

KIV_HOOK_ROAD common::Status write_session_env(const HookInput& input) {
  const auto file = session_env::env_file_path();
  if (!file) return common::Status::success();
  std::string lines;
  std::vector<std::string_view> names;
  if (const auto exe = session_env::running_exe_text()) {
    if (const auto exe_lines = session_env::exe_lines(*exe)) {
      lines += *exe_lines;
      names.insert(names.end(), {"KIV", "LIVE"});
    }
  }
  if (const auto id = hook_input::session_id(input)) {
    if (const auto line = session_env::export_line("KIV_SESSION_ID", *id)) {
      lines += *line;
      names.push_back("KIV_SESSION_ID");
    }
  }
  if (lines.empty()) return common::Status::success();
  auto appended = session_env::append(*file, lines);
  if (appended.ok()) return appended;
  std::string named;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) named += i + 1 == names.size() ? " and " : ", ";
    named += names[i];
  }
  return common::Status::failure("[kiv] session environment: could not append " + named + " to " +
                                 file->string() + ": " + appended.error());
}

KIV_HOOK_ROAD std::optional<std::string> snapshot_prior_session_id(const HookInput& input) {
  ParentPerch parent;
  return snapshot_prior_session_id(input, parent);
}

KIV_HOOK_ROAD std::optional<std::string> snapshot_prior_session_id(const HookInput& input,
                                                                   ParentPerch& parent) {
  if (!hook_input::session_id(input)) return std::nullopt;
  // By the Claude process alone: a lookup by the new id would adopt the
  // perch and overwrite the very id kept here.
  const auto& perch = parent.get();
  if (!perch || !validate_agent_id(*perch).ok()) return std::nullopt;
  const auto record = common::kivery::read_info(*perch);
  if (!record || record->session_id.empty()) return std::nullopt;
  return record->session_id;
}

KIV_HOOK_ROAD void refresh_info_json_session_id(const HookInput& input) {
  ParentPerch parent;
  refresh_info_json_session_id(input, parent);
}

KIV_HOOK_ROAD void refresh_info_json_session_id(const HookInput& input, ParentPerch& parent) {
  const auto id = hook_input::session_id(input);
  // The id later names a transcript and becomes an argument of the echo
  // commune: an id of another shape is never recorded.
  if (!id || !common::session_id::is_valid_session_id(*id)) return;
  if (session_perch::find_perch_by_session(*id, parent.scan())) return;  // found or adopted
  const auto& perch = parent.get();
  if (perch && validate_agent_id(*perch).ok()) {
    session_perch::patch_session_id(*perch, *id, parent.scan());
  }
}

bool is_claude_uuid_shape(std::string_view text) { return common::session_id::is_uuid_shape(text); }

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session,
                                                        std::string_view source) {
  if (!is_claude_uuid_shape(prior_session)) return std::nullopt;
  return std::string(FIRE_ECHO_COMMUNE_NOW_PREFIX) + std::string(prior_session) +
         " forward_to_self=true source=" + std::string(source);
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session,
                                std::string_view source) {
  const auto body = build_fire_echo_commune_body(prior_session, source);
  if (!body) {
    log_line("[FIRE-EC] malformed prior_session, skipping");
    return;
  }
  const std::string target = common::id_validate::psyche_perch_id(self_id);
  if (!validate_agent_id(self_id).ok() || !validate_agent_id(target).ok()) return;
  // The hook's output is already out; nothing of the delivery may end the
  // process before the remaining steps, not even a home that cannot be made.
  try {
    (void)send::deliver_body(target, self_id, *body);
  } catch (...) {
  }
}

std::optional<std::string> resolve_agent_id_for_reorientation(
    const std::optional<std::string>& new_session) {
  ParentPerch parent;
  return resolve_agent_id_for_reorientation(new_session, parent);
}

std::optional<std::string> resolve_agent_id_for_reorientation(
    const std::optional<std::string>& new_session, ParentPerch& parent) {
  std::optional<std::string> found;
  // The variable is inherited: a claude started from an agent's shell
  // carries that agent's session id, so its perch counts only when it
  // belongs to this Claude process. Looked up without adopting, so a stale
  // id never moves a record either.
  const auto variable = common::env::get_non_empty("KIV_SESSION_ID");
  if (variable && common::session_id::is_valid_session_id(*variable)) {
    found = session_perch::find_perch_holding_session(*variable, parent.scan());
    if (found && !runs_under_this_claude(*found)) found.reset();
  }
  // The session step 4 recorded is this session's own, whoever started it.
  if (!found && new_session && common::session_id::is_valid_session_id(*new_session)) {
    found = session_perch::find_perch_holding_session(*new_session, parent.scan());
  }
  if (!found) found = parent.get();
  if (found && !validate_agent_id(*found).ok()) return std::nullopt;
  return found;
}

KIV_HOOK_ROAD bool inject_reorientation_if_needed(const HookInput& input,
                                                  const std::optional<std::string>& prior_session,
                                                  const resume::PsycheDownload& download) {
  ParentPerch parent;
  return inject_reorientation_if_needed(input, prior_session, download, parent);
}

KIV_HOOK_ROAD bool inject_reorientation_if_needed(const HookInput& input,
                                                  const std::optional<std::string>& prior_session,
                                                  const resume::PsycheDownload& download,
                                                  ParentPerch& parent) {
  const auto members = source_members(input);
  if (!members) return false;
  if (members->agent_type) return false;
  if (common::env::get("CLAUDE_CODE_TEAM_NAME")) return false;
  const auto& source = members->source;
  if (!source || (*source != "clear" && *source != "compact")) return false;
  const auto perch = resolve_agent_id_for_reorientation(hook_input::session_id(input), parent);
  if (!perch) return false;

  const bool is_live = is_live_perch(*perch);
  resume::inject_reorientation(*perch, is_live, download);
  if (is_live && prior_session) dispatch_fire_echo_commune(*perch, *prior_session, *source);
  return true;
}

KIV_HOOK_ROAD AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  const auto present = [](const char* name) { return common::env::get(name).has_value(); };
  AutoPickEnvSnapshot snapshot;
  snapshot.handoff_child = present(common::handoff::HANDOFF_CHILD_ENV);
  snapshot.trampoline_guard = present(common::handoff::TRAMPOLINE_GUARD_ENV);
  snapshot.echo_commune = present("KIV_ECHO_COMMUNE");
  snapshot.skip_resume = present("KIV_SKIP_RESUME");
  snapshot.team_name = present("CLAUDE_CODE_TEAM_NAME");
  return snapshot;
}

KIV_HOOK_ROAD AutoPickSourceInput auto_pick_source_input(const HookInput& input) {
  return source_members(input).value_or(AutoPickSourceInput{});
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view input) {
  return auto_pick_source_input(hook_input::parse(input));
}

KIV_HOOK_ROAD bool is_fresh_user_session(const AutoPickEnvSnapshot& env,
                                         const AutoPickSourceInput& src) {
  if (!src.source || *src.source != "startup") return false;
  if (src.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  return !(env.skip_resume || env.team_name);
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch) {
  return is_fresh_user_session(env, src) && !parent_pid_has_active_perch;
}

KIV_HOOK_ROAD std::string auto_pick_block(std::string_view pick_spec_json) {
  return "<nuq-live-auto-pick>\n" + std::string(pick_spec_json) + "\n</nuq-live-auto-pick>";
}

KIV_HOOK_ROAD int run(const LiveServices& live) {
  hook_input::bound_lock_waits();
  // Every step looks for the Claude process above; it stays the same while
  // the hook runs.
  const common::types::ParentPidOnce one_walk;
  // A `claude` run of ours (a psyche turn, the echo commune's model) is no
  // user's session: it gets no offer or primer, adopts no perch, changes
  // no settings and starts no successor.
  if (AutoPickEnvSnapshot::capture().echo_commune) {
    (void)hook_input::read_capped();
    return 0;
  }
  std::string text = hook_input::read_capped();
  if (!common::utf8::is_valid(text)) text.clear();
  const HookInput input = hook_input::parse(text);
  // All three lines in one append, after the input is read: a failing file
  // then holds none of them or all, rarely a part.
  const common::Status env = write_session_env(input);
  // A session without its lines runs `$KIV` as an empty command. Claude
  // Code (2.1.347) counts a hook that exits 1 as failed, shows its standard
  // error, and still hands the context of its output to the session; so the
  // start goes on with every step and its output, and ends with 1 (never
  // 2, which would block).
  if (!env.ok()) log_line(env.error());
  const int status = env.ok() ? 0 : 1;
  ParentPerch parent;
  const std::optional<std::string> prior = snapshot_prior_session_id(input, parent);
  refresh_info_json_session_id(input, parent);
  version_trampoline::version_trampoline();
  version_trampoline::sync_settings_json();
  if (inject_reorientation_if_needed(input, prior, live.psyche_download, parent)) return status;
  print_start_context(input, text, live, parent);
  return status;
}

KIV_HOOK_ROAD int run_command(const cli::Commands::PluginSessionStart& /*args*/,
                              const LiveServices& live) {
  return run(live);
}

}  // namespace kiv::plugin_session_start
