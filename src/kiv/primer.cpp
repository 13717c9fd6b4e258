/*
 * Builds the one-time getting-started prompt and decides, by a marker file guarded by a lock file,
 * which session start prints it. The order is take, mark, write, and unmark only if the write
 * fails; show_primer_once runs that whole path. The turn object carries the lock through all of
 * these steps, so it has to outlive the write and any unmark. Failures to lock, mark or unmark are
 * told on standard error and end in no primer rather than an exception from this code's own file
 * checks.
 */
#include "kiv/primer.h"

#include <cstdio>
#include <system_error>

#include "common/core/hook_road.h"
#include "common/home/kivery.h"
#include "common/platform/marker_file.h"
#include "kiv/hook_check.h"
#include "kiv/version_changelog.h"

namespace kiv::primer {

namespace {

namespace fs = std::filesystem;

// The running version goes in place of the one "{}".
constexpr std::string_view PRIMER_TEMPLATE =
    "<nuq-primer>\n"
    "  <version>{}</version>\n"
    "  <instructions>\n"
    "The NUQ plugin was just installed on this machine. This is a one-time primer prompt.\n"
    "\n"
    "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not "
    "paraphrase):\n"
    "  1. \"Yes\" \u2014 show the primer\n"
    "  2. \"Skip\" \u2014 skip the primer\n"
    "\n"
    "Question wording (verbatim): \"The NUQ plugin is installed! Do you want a brief primer?\"\n"
    "\n"
    "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced ``` "
    "code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before "
    "or after, do NOT renumber the steps, do NOT change the slash command names:\n"
    "\n"
    "--- NUQ Getting Started ---\n"
    "1. Start a live agent: Call `/nuq:live` in any session\n"
    "2. `/clear` whenever you want: Your live agent will retain the important details across "
    "sessions.\n"
    "3. Capture context: if you want to make sure an agent remembers something, use "
    "`/nuq:commune`. "
    "This happens routinely in the background, too\n"
    "4. Message other agents: check availability with `/nuq:list-agents`, and message with "
    "`/nuq:send`. Or "
    "simply have your live agent do it!\n"
    "5. End the session. You can call `/nuq:signoff` for a clean finish, or just close out. If "
    "your PC "
    "is running, the live agent's background \"psyche\" will capture everything from before the "
    "session ended\n"
    "\n"
    "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) and "
    "continue with whatever the user does next.\n"
    "\n"
    "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer is "
    "suppressed forever after this invocation.\n"
    "  </instructions>\n"
    "</nuq-primer>";

}  // namespace

std::string build_primer_body() {
  constexpr std::string_view SLOT = "{}";
  // The template must keep its slot: without one, find gives npos, at + 2 wraps round to 1, and
  // the body would hold nearly the whole template twice. Only the first "{}" is filled.
  const std::size_t at = PRIMER_TEMPLATE.find(SLOT);
  std::string body(PRIMER_TEMPLATE.substr(0, at));
  body += version_changelog::current_version();
  body += PRIMER_TEMPLATE.substr(at + SLOT.size());
  return body;
}

KIV_HOOK_ROAD std::filesystem::path primer_marker_path() {
  return common::kivery::nuq_home() / PRIMER_MARKER_NAME;
}

bool claim_primer() {
  // Takes no lock; the exclusive creation alone picks the winner among callers. An ok result
  // holding false means the marker was already there.
  const auto created = common::marker_file::create_marker_exclusive(primer_marker_path());
  return created.ok() && *created;
}

namespace {

// Only a name that is surely free makes the primer due; any other answer
// (something there, a status that cannot be read) keeps it back.
bool name_is_free(const fs::path& marker) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as taken. The type is
  // tested rather than ec, because a missing file may set ec too, while an unreadable status gives
  // a type other than not_found.
  return fs::symlink_status(marker, ec).type() == fs::file_type::not_found;
}

}  // namespace

KIV_HOOK_ROAD PrimerTurn PrimerTurn::take() {
  const auto marker = primer_marker_path();
  // Once the primer has been shown, as at nearly every start, no lock.
  if (!name_is_free(marker)) return PrimerTurn(std::nullopt, false);
  auto lock = common::file_lock::FileLock::acquire(marker.parent_path() /
                                                   (std::string(PRIMER_MARKER_NAME) + ".lock"));
  if (!lock.ok()) {
    // Without the lock another start may be showing it: this one shows
    // nothing, and a later start decides again.
    const std::string line = "[kiv] primer: " + lock.error() + "; left for a later start\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return PrimerTurn(std::nullopt, false);
  }
  // Looked at again under the lock: another start may have made the marker between the first look
  // and the lock being had. The lock moves into the turn even when the primer is no longer due.
  return PrimerTurn(std::move(*lock), name_is_free(marker));
}

namespace {

void say(const std::string& line) {
  const std::string out = "[kiv] primer: " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

bool PrimerTurn::mark() {
  // A repeated call answers as the first success did, without touching the disk; a turn that is
  // not due answers false.
  if (!due_ || marked_) return marked_;
  const auto marker = primer_marker_path();
  const auto created = common::marker_file::create_marker_exclusive(marker);
  if (!created.ok()) {
    say("cannot make its mark " + marker.string() + ": " + created.error() +
        "; not shown, left for a later start");
    return false;
  }
  // False here means the marker appeared from elsewhere, as claim_primer can make it without the
  // lock. marked_ then stays false, so unmark() cannot remove a marker this turn did not make.
  marked_ = *created;
  return marked_;
}

void PrimerTurn::unmark() {
  if (!marked_) return;
  // Cleared before the removal is tried, so a second call does nothing even if this one fails.
  marked_ = false;
  const auto marker = primer_marker_path();
  std::error_code ec;
  // A marker already gone is no error for remove, so nothing is said then.
  fs::remove(marker, ec);
  if (ec) {
    say("its output was not written and its mark " + marker.string() +
        " cannot be removed: " + ec.message() + "; it will not be shown");
  }
}

bool show_primer_once(std::FILE* out) {
  PrimerTurn turn = PrimerTurn::take();
  if (!turn.mark()) return false;
  // Handed over as the session-start hook hands over its other blocks.
  const std::string text = hook_check::session_start_output_line(build_primer_body());
  // fwrite may only fill the stream's buffer; the flush brings out a write error while the mark
  // can still be taken back.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    turn.unmark();
    return false;
  }
  return true;
}

}  // namespace kiv::primer
