// A commune: a communal update the Self (the live agent in the user's Claude
// Code session) sends to its psyche, the background Claude session behind
// the perch `<self_id>-psyche`. The text travels as one typed EVENT line:
//
//   <EVENT type="commune" timestamp="{ts}" machine="…" project="…"[ branch="…"
//     head_sha="…" head_subject="…"]>{escaped body}</EVENT>
//
// The body is escaped (event_body_escape), so it can neither close the
// envelope nor add a line: a psyche's poll prints the line as it is, and
// the psyche wrapper hands it to the psyche's next turn. The wrapper's own
// commune envelope for a file drop comes from the same composer.
//
// A commune reaches the psyche's listener when it is up, else its spool;
// only a commune that got there records the agent's activity in the
// project's agent-id list. The Self's commune cursor (`.last-commune-epoch`)
// is not moved here: the psyche wrapper moves it to the commune's time once
// the commune's turn has gone well (loop.h), so a commune that never made
// it into a turn leaves the echo commune its window. Who shares what: the
// psyche's spool (SQLite, WAL) with the wrapper's poll; the agent-id list is
// replaced whole by an atomic rename, without a lock.
#pragma once

#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/core/result.h"
#include "common/tracked/git.h"
#include "kiv/send.h"

namespace live::commune {

/// The successful result of commune_result.
struct CommuneOutcome {
  /// `<self_id>-psyche`.
  std::string psyche_id;
  /// True when the psyche was up and the envelope went the live way.
  bool live = false;
  /// Where the envelope ended: the listener, or the spool (also when the
  /// live way found no listener that took it).
  kiv::send::Route route = kiv::send::Route::Spool;
  bool operator==(const CommuneOutcome&) const = default;
};

/// deliver_body_anonymous of `body` to `target`, inside a guard: a fault
/// escaping from the send becomes an error here (nothing is known to have
/// arrived) instead of ending the command.
common::Result<kiv::send::Route> deliver_guarded(std::string_view target, std::string_view body);

/// `text` with every CRLF and every lone CR turned into LF, so that an
/// escaped body carries no carriage return into its line.
std::string normalize_line_ends(std::string_view text);

/// The commune envelope of `body` (line ends normalised, then
/// event_body_escape), with `timestamp` as it is and the stamp's attributes.
std::string compose_commune_envelope(std::string_view timestamp, const common::git::Stamp& stamp,
                                     std::string_view body);

/// Sends `body` (trimmed of white space) as a commune of `self_id` to its
/// psyche and then moves the cursor and the agent-id list. Errors, with no
/// side effect: "INVALID_ID:<id>", "empty commune body", "NO_PERCH:<psyche>
/// has no perch (start a live session first)", and "commune not delivered
/// to <psyche>: <reason>" when neither the listener nor the spool took it.
common::Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body);

/// `live commune [SELF_ID]`: the body from standard input; an omitted id is
/// the session's live perch. Prints one line naming the psyche and the road
/// taken (exit 0), or the error on standard error (exit 1).
int run_commune(const cli::LiveCommands::Commune& args);

}  // namespace live::commune
