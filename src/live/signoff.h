// A signoff ends a live agent's session gracefully: the Self hands its
// psyche an init_signoff envelope (with an optional final commune), on
// which the psyche takes a last context-saving turn and its wrapper ends;
// the psyche's session gets its "signoff" row in the agent's session log;
// and the Self's own perch is stopped (its poll ended, its markers removed,
// its record kept).
//
//   <EVENT type="init_signoff" timestamp="{ts}" machine="…" project="…"[ …]>
//     Signoff initiated by Self[<br><br>FINAL COMMUNE:<br>{escaped commune}]</EVENT>
//
// compose_init_signoff_payload is the one composer of that envelope; the
// psyche wrapper builds its own signoffs (a signoff file drop, a Self gone
// for good) with it too. The final commune is escaped like a commune body:
// unescaped, a line feed in it would make the psyche's poll wrap the whole
// envelope as an ordinary message (so the wrapper never saw the signoff),
// and a "</EVENT>" in it would cut the envelope short.
//
// Who shares what: the psyche's spool with its wrapper's poll, the Self's
// perch with its poll (ended here only while it runs our executable and
// serves the perch), and the session log with every writer of the tracked
// store, which serialises them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/core/result.h"
#include "common/tracked/git.h"
#include "kiv/send.h"

namespace live::signoff {

/// The result of signoff_result.
struct SignoffOutcome {
  /// Always true.
  bool signed_off = true;
  /// The has_psyche argument, whether or not the psyche was reached.
  bool has_psyche = false;
  /// Where the envelope went; nothing when none was sent or it reached
  /// neither the listener nor the spool.
  std::optional<kiv::send::Route> delivered;
  /// True when the psyche was up (its ready file existed) and a send was
  /// tried.
  bool psyche_was_up = false;
  bool operator==(const SignoffOutcome&) const = default;
};

/// The init_signoff envelope: `timestamp` as given, the stamp's attributes,
/// and "Signoff initiated by Self", followed by "<br><br>FINAL COMMUNE:<br>"
/// and the final commune (line ends normalised, then event_body_escape)
/// when there is one, even an empty one.
std::string compose_init_signoff_payload(std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         const std::optional<std::string>& final_commune);

/// Appends the "signoff" row of the psyche's current session (its
/// wrapper-state.json) to the agent's session log. Never fails: a missing
/// session or a failed append is a warning line on standard error.
void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id);

/// Signs `id` off: when `has_psyche` and the psyche's ready file exists,
/// sends the envelope (with `message` as the final commune) and, once it
/// reached the listener or the spool, moves the Self's commune cursor and
/// writes the signoff row (a failed send is a warning and moves nothing);
/// then always stops the Self's perch. The only error is "INVALID_ID:<id>".
common::Result<SignoffOutcome> signoff_result(std::string_view id, bool has_psyche,
                                              const std::optional<std::string>& message);

/// HAS_PSYCHE as typed: true/yes/1 or false/no/0 in any letter case;
/// nothing for any other text.
std::optional<bool> parse_has_psyche(std::string_view text);

/// `live signoff <ID> [HAS_PSYCHE] [--message <MESSAGE>]`. An omitted
/// HAS_PSYCHE means "the psyche's perch has a record". Exit 0 when signed
/// off, 1 for an invalid id, 2 for a HAS_PSYCHE that is not a yes or a no.
int run(const cli::LiveCommands::Signoff& args);

/// The hidden `signoff <ID> [HAS_PSYCHE]`: one deprecation line on standard
/// error, then `live signoff` without a final commune.
int run_deprecated_signoff(const cli::Commands::Signoff& args);

/// The hidden `stash <ID> [HAS_PSYCHE]`: the same as the hidden signoff.
int run_deprecated_stash(const cli::Commands::Stash& args);

}  // namespace live::signoff
