/*
 * Turns parsed command arguments into calls of the context, download and drift cores, and their
 * results into output and an exit status. The save and the amendment check the id, gather the text
 * from the words or standard input, call the core, and report success only when the file is both
 * written and committed. The download differs: its id may be omitted, and a missing context still
 * exits with 0.
 */
#include "live/context_commands.h"

#include <cstdio>
#include <string_view>

#include "common/ids/id_validate.h"
#include "common/platform/terminal.h"
#include "kiv/send.h"
#include "live/command_output.h"
#include "live/context.h"
#include "live/download.h"
#include "live/drift.h"
#include "live/self_id.h"

namespace live::context {

namespace {

using live::command_output::fail;
using live::command_output::succeed;
using live::command_output::write_all;

bool id_ok(std::string_view id) { return common::id_validate::validate_agent_id(id).ok(); }

std::string invalid_id(std::string_view id) { return "INVALID_ID:" + std::string(id); }

}  // namespace

common::Result<std::string> words_or_stdin(const std::vector<std::string>& words) {
  if (words.empty()) {
    // Does not wait for someone to type: the empty text goes on to the core, which refuses it as
    // an empty body.
    if (common::terminal::stdin_is_terminal()) return std::string();
    return kiv::send::read_body_from_stdin();
  }
  std::string text;
  for (const std::string& word : words) {
    // Tests the text so far, not the word's position: "a", "", "b" gives two blanks between a and
    // b, while an empty first word adds none. A single empty word still counts as words, so
    // standard input is not read.
    if (!text.empty()) text.push_back(' ');
    text.append(word);
  }
  return text;
}

int run_save(const cli::LiveCommands::ContextSave& args) {
  // Before the input is gathered, so a bad id fails at once without reading standard input.
  if (!id_ok(args.self_id)) return fail(invalid_id(args.self_id));
  const auto summary = words_or_stdin(args.summary);
  if (!summary.ok()) {
    return fail("context for " + args.self_id + " not saved: " + summary.error());
  }
  auto outcome = context_save_result(args.self_id, *summary);
  if (!outcome.ok()) return fail(outcome.error());
  // Written but not in the agent's history: a later save or a fork would
  // not find it there, so the caller must not take it for saved.
  if (outcome->not_committed) {
    return fail("context for " + args.self_id + " written to " + outcome->file.string() +
                " but not committed: " + *outcome->not_committed);
  }
  return succeed("context saved for " + args.self_id);
}

int run_amend_signoff(const cli::LiveCommands::AmendSignoff& args) {
  if (!id_ok(args.self_id)) return fail(invalid_id(args.self_id));
  const auto message = words_or_stdin(args.message);
  if (!message.ok()) {
    return fail("context for " + args.self_id + " not amended: " + message.error());
  }
  auto outcome = amend_signoff_result(args.self_id, *message);
  if (!outcome.ok()) return fail(outcome.error());
  // As a save's: an amendment outside the agent's history is not kept.
  if (outcome->not_committed) {
    return fail("amended context for " + args.self_id + " written to " + outcome->file.string() +
                " but not committed: " + *outcome->not_committed);
  }
  return succeed("context amended for " + args.self_id);
}

int run_download(const cli::LiveCommands::PsycheDownload& args) {
  auto self = self_id::resolve_self_id(args.self_id, "SELF_ID");
  if (!self.ok()) return fail("kiv: live psyche-download: " + self.error());
  // download_payload also returns nothing for an invalid id, so without this check a bad id would
  // be reported as a missing context, with exit 0.
  if (!id_ok(*self)) return fail(invalid_id(*self));
  auto text = download_payload(*self);
  if (!text) {
    write_all(stderr, no_context_token(*self) + "\n");
    return 0;
  }
  write_all(stdout, *text);
  // There is no success line here, so the stream's error flag decides whether the output counts as
  // delivered.
  return std::ferror(stdout) ? 1 : 0;
}

int run_suppress_drift(const cli::LiveCommands::SuppressDrift& args) {
  if (!id_ok(args.self_id)) return fail(invalid_id(args.self_id));
  // Only the id is checked here; the project is passed on as given.
  auto done = suppress_drift_result(args.self_id, args.project);
  if (!done.ok()) return fail(done.error());
  return succeed("drift suppressed for " + args.self_id + " in " + args.project);
}

}  // namespace live::context
