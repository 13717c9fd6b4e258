/*
 * Wraps a commune read from standard input in an event envelope and hands it to the agent's
 * psyche, through the shared send when its perch is up and straight into its spool otherwise.
 * run_commune resolves the id and reads the body, commune_result checks, wraps and routes it, and
 * run_commune then words the answer from the route and the live flag. Failures travel back as
 * Result values, and the two send helpers turn standard exceptions into them.
 */
#include "live/commune.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/messaging/event_escape.h"
#include "common/messaging/spool.h"
#include "common/platform/terminal.h"
#include "common/project/agent_ids.h"
#include "common/text/time.h"
#include "common/text/utf8.h"
#include "live/command_output.h"
#include "live/self_id.h"

namespace live::commune {

namespace fs = std::filesystem;
using common::Result;
using kiv::send::Route;

namespace {

using live::command_output::fail;
using live::command_output::write_all;

Result<Route> send_to_spool(const std::string& psyche_id, const std::string& envelope) {
  try {
    auto st = common::spool::spool_message(psyche_id, "", envelope, common::kivery::kivery_dir());
    // The error value is passed on whole, not just its text, so that commune_result can still ask
    // it is_unsure().
    if (!st.ok()) return Result<Route>(st.error_value());
    return Route::Spool;
  } catch (const std::exception& e) {
    return Result<Route>::failure(e.what());
  }
}

}  // namespace

Result<Route> deliver_guarded(std::string_view target, std::string_view body) {
  try {
    return kiv::send::deliver_body_anonymous(target, body);
  } catch (const std::exception& e) {
    // Together the two handlers turn whatever the send throws into a failed Result, including
    // objects not derived from std::exception.
    return Result<Route>::failure(e.what());
  } catch (...) {
    return Result<Route>::failure("unknown failure");
  }
}

// A carriage return, alone or with a line feed after it, becomes one line feed: "a\r\nb\rc" gives
// "a\nb\nc". The result is never longer than the input, so one reservation is enough.
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the second half of a pair already written as one line feed; the bounds test comes
    // first so that a final carriage return reads nothing past the end.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string compose_commune_envelope(std::string_view timestamp, const common::git::Stamp& stamp,
                                     std::string_view body) {
  std::string line = "<EVENT type=\"commune\" timestamp=\"";
  line.append(timestamp);
  line.push_back('"');
  line.append(common::git::event_attrs(stamp));
  line.push_back('>');
  // Only the body is escaped here; the timestamp and the stamp's attributes go in as given.
  // Normalizing text that is already normalized changes nothing, so commune_result may pass its
  // own cleaned text.
  line.append(common::event_body_escape(normalize_line_ends(body)));
  line.append("</EVENT>");
  return line;
}

Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body) {
  using R = Result<CommuneOutcome>;
  // The id becomes a perch path and a file name below.
  if (!common::id_validate::validate_agent_id(self_id).ok()) {
    return R::failure("INVALID_ID:" + std::string(self_id));
  }
  const std::string text = normalize_line_ends(body);
  // This is a view into `text`, which must stay alive and unchanged until the envelope is built. A
  // body of white space alone ends up empty and is refused before any perch is looked at.
  const std::string_view trimmed = common::utf8::trim_white_space(text);
  if (trimmed.empty()) return R::failure("empty commune body");

  CommuneOutcome outcome;
  outcome.psyche_id = common::id_validate::psyche_perch_id(self_id);
  const std::string envelope =
      compose_commune_envelope(common::time::format_timestamp(), common::git::stamp(), trimmed);

  std::error_code ec;
  // A starting value only: the two branches that go on overwrite it, and the third returns.
  Result<Route> sent = Route::Spool;
  // A ready file alone is not enough: when its target is not alive, the commune takes the spool
  // branch, provided the perch exists.
  if (fs::exists(common::kivery::ready_file(outcome.psyche_id), ec) &&
      kiv::send::is_target_alive(outcome.psyche_id)) {
    // Records that the perch looked up, not that a listener took the commune; the route tells
    // that.
    outcome.live = true;
    // The shared send falls back to the spool by itself.
    sent = deliver_guarded(outcome.psyche_id, envelope);
  } else if (kiv::send::perch_exists(outcome.psyche_id)) {
    sent = send_to_spool(outcome.psyche_id, envelope);
  } else {
    return R::failure("NO_PERCH:" + outcome.psyche_id +
                      " has no perch (start a live session first)");
  }
  if (!sent.ok()) {
    // A write that failed without showing whether it took effect (the
    // spool's log sync), where the commune could not be looked for either:
    // sending it again may show it twice, not sending it may lose it.
    if (sent.error_value().is_unsure()) {
      return R::failure("could not tell whether the commune for " + outcome.psyche_id +
                        " was stored (it may reach it or not): " + sent.error());
    }
    return R::failure("commune not delivered to " + outcome.psyche_id + ": " + sent.error());
  }
  // Every failure has returned by now, so the project ids below are bumped only for a commune that
  // was delivered or spooled.
  outcome.route = *sent;
  // The commune cursor is the psyche wrapper's to move, once the commune's
  // turn has gone well: a commune whose turn failed leaves the echo commune
  // its window.
  common::agent_ids::bump_project_ids(self_id, common::agent_ids::BumpEvent::Commune);
  return outcome;
}

int run_commune(const cli::LiveCommands::Commune& args) {
  auto self = self_id::resolve_self_id(args.self_id, "SELF_ID");
  if (!self.ok()) return fail("kiv: live commune: " + self.error());
  // Checked before standard input is read, so a bad id fails at once instead of after the whole
  // body has been entered.
  if (!common::id_validate::validate_agent_id(*self).ok()) return fail("INVALID_ID:" + *self);
  if (common::terminal::stdin_is_terminal()) {
    write_all(stderr,
              "kiv: live commune: reading the commune from standard input until end of file "
              "(Ctrl-D)\n");
  }
  const auto body = kiv::send::read_body_from_stdin();
  if (!body.ok()) return fail("kiv: live commune: nothing sent: " + body.error());
  auto outcome = commune_result(*self, *body);
  if (!outcome.ok()) return fail(outcome.error());
  // The route is asked first, then `live`. A perch that looked up but whose commune went to the
  // spool has Route::Spool with `live` true and reads "no listener took it"; with `live` false it
  // reads "psyche offline".
  std::string line = "commune ";
  if (outcome->route == Route::Listener) {
    line += "delivered to " + outcome->psyche_id + " (live)";
  } else if (outcome->live) {
    line += "spooled for " + outcome->psyche_id + " (no listener took it)";
  } else {
    line += "spooled for " + outcome->psyche_id + " (psyche offline)";
  }
  write_all(stdout, line + "\n");
  return std::ferror(stdout) ? 1 : 0;
}

}  // namespace live::commune
