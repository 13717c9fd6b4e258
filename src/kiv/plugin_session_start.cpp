#include "kiv/plugin_session_start.h"

#include <cstdio>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/env.h"
#include "common/handoff.h"
#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/perch.h"
#include "common/session_id.h"
#include "common/types.h"
#include "common/utf8.h"
#include "kiv/hook_check.h"
#include "kiv/primer.h"
#include "kiv/send.h"
#include "kiv/session_env.h"
#include "kiv/version_trampoline.h"

namespace kiv::plugin_session_start {

namespace {

namespace hook_output = common::hook_output;
using common::id_validate::validate_agent_id;
using nlohmann::ordered_json;

constexpr std::string_view kSessionId = "session_id";
constexpr std::string_view kSource = "source";
constexpr std::string_view kAgentType = "agent_type";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kPsycheSuffix = "-psyche";

using Members = std::map<std::string_view, std::optional<std::string>>;

// The `names` members of the input: each a string, or absent when missing
// or null. Nothing when the input is not one JSON object, a named member
// holds another type or is given twice. Every step reads the input through
// this by itself, so a member another step cannot use never stops this one.
std::optional<Members> read_members(std::string_view input,
                                    std::initializer_list<std::string_view> names) {
  if (input.starts_with(kUtf8Bom)) return std::nullopt;
  int depth = 0;
  bool duplicate = false;
  std::set<std::string> seen;
  auto watch = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
    switch (event) {
      case ordered_json::parse_event_t::object_start:
      case ordered_json::parse_event_t::array_start:
        ++depth;
        break;
      case ordered_json::parse_event_t::object_end:
      case ordered_json::parse_event_t::array_end:
        --depth;
        break;
      case ordered_json::parse_event_t::key:
        if (depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
          for (const auto name : names) {
            if (parsed.get_ref<const std::string&>() == name) duplicate = true;
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  const ordered_json doc = ordered_json::parse(input.begin(), input.end(), watch, false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;
  Members members;
  for (const auto name : names) {
    const auto it = doc.find(std::string(name));
    if (it == doc.end() || it->is_null()) {
      members[name] = std::nullopt;
    } else if (it->is_string()) {
      members[name] = it->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return members;
}

// The input's session id when it parses and is not empty.
std::optional<std::string> new_session_id(std::string_view input) {
  if (input.empty()) return std::nullopt;
  auto members = read_members(input, {kSessionId});
  if (!members) return std::nullopt;
  auto& id = (*members)[kSessionId];
  if (!id || id->empty()) return std::nullopt;
  return std::move(id);
}

bool is_live_perch(std::string_view id) {
  const auto record = common::kivery::read_info(id);
  return record && record->state == common::types::PerchState::Live;
}

void log_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void show_primer() { (void)primer::show_primer_once(stdout); }

// Runs the auto-pick step, then the primer step: the picker is offered when
// the session qualifies; the one-time primer to a fresh user session,
// whether or not it already has a perch.
void offer_auto_pick_and_primer(std::string_view input, const LiveServices& live) {
  const AutoPickEnvSnapshot env = AutoPickEnvSnapshot::capture();
  const AutoPickSourceInput src = parse_auto_pick_source_input(input);
  const bool ppid_has_perch = hook_output::find_perch_by_parent_pid().has_value();
  if (!is_fresh_user_session(env, src)) return;
  if (ppid_has_perch) {
    show_primer();
    return;
  }
  std::string spec;
  if (live.pick_spec_json) {
    try {
      spec = live.pick_spec_json();
    } catch (const std::exception&) {
      spec.clear();
    }
  }
  emit_auto_pick(spec);
  show_primer();
}

}  // namespace

bool write_env_vars() {
  const auto exe = session_env::running_exe_text();
  if (!exe) return false;
  const auto file = session_env::env_file_path();
  if (!file) return false;
  const auto lines = session_env::exe_lines(*exe);
  if (!lines) return false;
  return session_env::append(*file, *lines);
}

void write_session_id(std::string_view input) {
  const auto id = new_session_id(input);
  if (!id) return;
  const auto file = session_env::env_file_path();
  if (!file) return;
  if (const auto line = session_env::export_line("KIV_SESSION_ID", *id)) {
    (void)session_env::append(*file, *line);
  }
}

std::optional<std::string> snapshot_prior_session_id(std::string_view input) {
  if (!new_session_id(input)) return std::nullopt;
  // By the Claude process alone: a lookup by the new id would adopt the
  // perch and overwrite the very id kept here.
  const auto perch = hook_output::find_perch_by_parent_pid();
  if (!perch || !validate_agent_id(*perch).ok()) return std::nullopt;
  const auto record = common::kivery::read_info(*perch);
  if (!record || record->session_id.empty()) return std::nullopt;
  return record->session_id;
}

void refresh_info_json_session_id(std::string_view input) {
  const auto id = new_session_id(input);
  // The id later names a transcript and becomes an argument of the echo
  // commune: an id of another shape is never recorded.
  if (!id || !common::session_id::is_valid_session_id(*id)) return;
  if (hook_output::find_perch_by_session(*id)) return;  // found or adopted
  const auto perch = hook_output::find_perch_by_parent_pid();
  if (perch && validate_agent_id(*perch).ok()) hook_output::patch_session_id(*perch, *id);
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
  const std::string target = std::string(self_id) + std::string(kPsycheSuffix);
  if (!validate_agent_id(self_id).ok() || !validate_agent_id(target).ok()) return;
  // The hook's output is already out; nothing of the delivery may end the
  // process before the remaining steps, not even a home that cannot be made.
  try {
    (void)send::deliver_body(target, self_id, *body);
  } catch (...) {
  }
}

std::optional<std::string> resolve_agent_id_for_reorientation() {
  std::optional<std::string> found;
  // Looked up without adopting: a stale id in this variable must not move
  // the record back from the session step 5 gave it.
  const auto session = common::env::get_non_empty("KIV_SESSION_ID");
  if (session && common::session_id::is_valid_session_id(*session)) {
    found = hook_output::find_perch_holding_session(*session);
  }
  if (!found) found = hook_output::find_perch_by_parent_pid();
  if (found && !validate_agent_id(*found).ok()) return std::nullopt;
  return found;
}

bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior_session,
                                    const resume::PsycheDownload& download) {
  if (input.empty()) return false;
  auto members = read_members(input, {kSource, kAgentType});
  if (!members) return false;
  if ((*members)[kAgentType]) return false;
  if (common::env::get("CLAUDE_CODE_TEAM_NAME")) return false;
  const auto& source = (*members)[kSource];
  if (!source || (*source != "clear" && *source != "compact")) return false;
  const auto perch = resolve_agent_id_for_reorientation();
  if (!perch) return false;

  const bool is_live = is_live_perch(*perch);
  resume::inject_reorientation(*perch, is_live, download);
  if (is_live && prior_session) dispatch_fire_echo_commune(*perch, *prior_session, *source);
  return true;
}

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  const auto present = [](const char* name) { return common::env::get(name).has_value(); };
  AutoPickEnvSnapshot snapshot;
  snapshot.handoff_child = present(common::handoff::HANDOFF_CHILD_ENV);
  snapshot.trampoline_guard = present(common::handoff::TRAMPOLINE_GUARD_ENV);
  snapshot.echo_commune = present("KIV_ECHO_COMMUNE");
  snapshot.skip_resume = present("KIV_SKIP_RESUME");
  snapshot.team_name = present("CLAUDE_CODE_TEAM_NAME");
  return snapshot;
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view input) {
  auto members = read_members(input, {kSource, kAgentType});
  if (!members) return {};
  return AutoPickSourceInput{std::move((*members)[kSource]), std::move((*members)[kAgentType])};
}

bool is_fresh_user_session(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src) {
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

std::string auto_pick_block(std::string_view pick_spec_json) {
  return "<nuq-live-auto-pick>\n" + std::string(pick_spec_json) + "\n</nuq-live-auto-pick>";
}

void emit_auto_pick(std::string_view pick_spec_json) {
  (void)hook_check::write_stdout(
      hook_check::session_start_output_line(auto_pick_block(pick_spec_json)));
}

void run(const LiveServices& live) {
  (void)write_env_vars();
  std::string input = hook_check::read_hook_input();
  if (!common::utf8::is_valid(input)) input.clear();
  write_session_id(input);
  const std::optional<std::string> prior = snapshot_prior_session_id(input);
  refresh_info_json_session_id(input);
  version_trampoline::version_trampoline();
  version_trampoline::sync_settings_json();
  if (inject_reorientation_if_needed(input, prior, live.psyche_download)) return;
  offer_auto_pick_and_primer(input, live);
  resume::run_with_input(input, live.psyche_download);
}

int run_command(const cli::Commands::PluginSessionStart& /*args*/, const LiveServices& live) {
  run(live);
  return 0;
}

}  // namespace kiv::plugin_session_start
