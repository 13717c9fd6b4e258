/*
 * Signs a live agent off from the command line. The current command and two deprecated spellings
 * meet in one handler, which checks the arguments, calls signoff_result and words the outcome.
 * signoff_result sends the psyche its envelope first, records the signoff once that went through,
 * and stops the Self's perch last, so a psyche that is down or unreachable does not keep the Self
 * up.
 */
#include "live/signoff.h"

#include <cstdio>
#include <filesystem>

#include "cli/dispatch.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/messaging/event_escape.h"
#include "common/platform/process.h"
#include "common/text/time.h"
#include "common/tracked/tracked_session_log.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "kiv/perch_process.h"
#include "live/command_output.h"
#include "live/commune.h"

namespace live::signoff {

namespace fs = std::filesystem;
using common::Result;
using kiv::send::Route;

namespace {

constexpr std::string_view kSignoffBody = "Signoff initiated by Self";
constexpr std::string_view kFinalCommuneLead = "<br><br>FINAL COMMUNE:<br>";

using live::command_output::write_all;

void warn(const std::string& line) { write_all(stderr, line + "\n"); }

// Ends the Self's poll (only while it is our executable serving this perch:
// a pid that has passed to another program is never signalled) and takes
// the perch down, keeping its directory, record and spool.
void stop_self_perch(std::string_view id) {
  const fs::path dir = common::kivery::perch_dir(id);
  // A record that names this very process is skipped, or the command would end itself before the
  // perch is down.
  if (const auto pid = common::types::get_pid_from_info(dir);
      pid && *pid != common::process::current_pid()) {
    (void)kiv::perch_process::end_serving_process(dir, id, *pid);
  }
  // Runs whether or not a process was found and ended, since the result above is discarded.
  common::kivery::soft_stop_perch(dir, id);
}

// Folds ASCII letters only and ignores the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int signoff_command(std::string_view command, const std::string& id,
                    const std::optional<std::string>& has_psyche_text,
                    const std::optional<std::string>& message) {
  if (!common::id_validate::validate_agent_id(id).ok()) {
    warn("INVALID_ID:" + id);
    return 1;
  }
  const std::string psyche_id = common::id_validate::psyche_perch_id(id);
  // The default asks for a record, not for a running psyche: a stopped psyche still counts here,
  // and the answer then says that it is not up. A typed HAS_PSYCHE replaces this value, even with
  // a yes for a psyche that has no perch.
  bool has_psyche = kiv::send::perch_exists(psyche_id);
  if (has_psyche_text) {
    const auto parsed = parse_has_psyche(*has_psyche_text);
    if (!parsed) {
      warn("kiv: " + std::string(command) +
           ": HAS_PSYCHE must be true, false, yes, no, 1 or 0 (got '" + *has_psyche_text + "')");
      return cli::EXIT_USAGE;
    }
    has_psyche = *parsed;
  }
  auto outcome = signoff_result(id, has_psyche, message);
  if (!outcome.ok()) {
    warn(outcome.error());
    return 1;
  }
  std::string line = "Signed off '" + id + "'";
  if (!outcome->has_psyche) {
    line += " (no psyche)";
  } else if (!outcome->psyche_was_up) {
    line += "; psyche '" + psyche_id + "' is not up, nothing sent";
  } else if (!outcome->delivered) {
    // The psyche was up but the send failed. signoff_result has already warned on standard error,
    // and the exit status stays 0 because the Self's perch was stopped all the same.
    line += "; the signoff did NOT reach psyche '" + psyche_id + "'";
  } else if (*outcome->delivered == Route::Listener) {
    line += "; signoff delivered to '" + psyche_id + "' (live)";
  } else {
    line += "; signoff spooled for '" + psyche_id + "'";
  }
  write_all(stdout, line + ".\n");
  // Output that could not be written gives 1 although the signoff itself is done by now.
  return std::ferror(stdout) ? 1 : 0;
}

}  // namespace

std::string compose_init_signoff_payload(std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         const std::optional<std::string>& final_commune) {
  std::string line = "<EVENT type=\"init_signoff\" timestamp=\"";
  line.append(timestamp);
  line.push_back('"');
  line.append(common::git::event_attrs(stamp));
  line.push_back('>');
  line.append(kSignoffBody);
  // Tests for presence, not content: an empty commune still adds the lead, while an absent one
  // leaves the body at the plain signoff sentence.
  if (final_commune) {
    line.append(kFinalCommuneLead);
    line.append(common::event_body_escape(commune::normalize_line_ends(*final_commune)));
  }
  line.append("</EVENT>");
  return line;
}

void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id) {
  const auto state = common::wrapper_state::read_wrapper_state(psyche_id);
  // The row is keyed by the psyche's session, so without a session uuid there is nothing to write,
  // and the signoff goes on without the row.
  if (!state || state->session_uuid.empty()) {
    warn("WARNING: wrapper-state.json missing or empty session_uuid for signoff of " +
         std::string(self_id) + "; sessions.log row skipped");
    return;
  }
  auto appended = common::tracked::append_session_entry(self_id, state->session_uuid, "signoff");
  if (!appended.ok()) {
    warn("WARNING: sessions log signoff append failed for " + std::string(self_id) + ": " +
         appended.error().message() + " (continuing)");
  }
}

Result<SignoffOutcome> signoff_result(std::string_view id, bool has_psyche,
                                      const std::optional<std::string>& message) {
  // Checked here as well because this function is public and can be called without going through
  // signoff_command; the id goes into paths and into the psyche's id below.
  if (!common::id_validate::validate_agent_id(id).ok()) {
    return Result<SignoffOutcome>::failure("INVALID_ID:" + std::string(id));
  }
  SignoffOutcome outcome;
  outcome.has_psyche = has_psyche;
  if (has_psyche) {
    const std::string psyche_id = common::id_validate::psyche_perch_id(id);
    std::error_code ec;
    // An error while looking counts as not up, because the error code is not read; nothing is sent
    // then.
    if (fs::exists(common::kivery::ready_file(psyche_id), ec)) {
      outcome.psyche_was_up = true;
      const std::string envelope = compose_init_signoff_payload(common::time::format_timestamp(),
                                                                common::git::stamp(), message);
      auto sent = commune::deliver_guarded(psyche_id, envelope);
      if (sent.ok()) {
        // Set only on success, so an empty route together with psyche_was_up means a failed send.
        // The cursor and the log row follow the delivery for the same reason: moved earlier, they
        // would record a commune that the psyche did not get.
        outcome.delivered = *sent;
        common::kivery::bump_last_commune_epoch(id);
        emit_signoff_trigger(id, psyche_id);
      } else {
        warn("WARNING: signoff not delivered to " + psyche_id + ": " + sent.error() +
             " (cursor not moved; stopping the perch anyway)");
      }
    }
  }
  // Reached after a delivery, a failed send and a skipped one alike.
  stop_self_perch(id);
  return outcome;
}

std::optional<bool> parse_has_psyche(std::string_view text) {
  std::string folded;
  for (char c : text) folded.push_back(lower(c));
  // The whole text has to match: "YES" folds to "yes" and gives true, while "y", " yes" and an
  // empty text fall through to nothing.
  if (folded == "true" || folded == "yes" || folded == "1") return true;
  if (folded == "false" || folded == "no" || folded == "0") return false;
  return std::nullopt;
}

int run(const cli::LiveCommands::Signoff& args) {
  return signoff_command("live signoff", args.id, args.has_psyche, args.message);
}

int run_deprecated_signoff(const cli::Commands::Signoff& args) {
  warn("kiv: 'signoff' is deprecated; use 'kiv live signoff' instead");
  return signoff_command("signoff", args.id, args.has_psyche, std::nullopt);
}

int run_deprecated_stash(const cli::Commands::Stash& args) {
  warn("kiv: 'stash' is deprecated; use 'kiv live signoff' instead");
  return signoff_command("stash", args.id, args.has_psyche, std::nullopt);
}

}  // namespace live::signoff
