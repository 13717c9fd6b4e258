#include "kiv/resume.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "common/core/hook_road.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/platform/terminal.h"
#include "common/project/agent_ids.h"
#include "common/session/session_cache.h"
#include "common/session/session_perch.h"
#include "kiv/hook_check.h"
#include "kiv/hook_input.h"

namespace kiv::resume {

namespace {

using common::id_validate::validate_agent_id;
using common::types::PerchState;

constexpr std::string_view kListenerBlock =
    "<kiv-active-perch id=\"{}\" live=\"false\">\n"
    "You have an active kiv listener running as \"{}\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> XML "
    "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $KIV "
    "reply.\n"
    "- Send messages: $KIV deliver <target> {} or $KIV send <target> {}\n"
    "- List active agents: $KIV list\n"
    "- Stop listening: /nuq:force-stop {}\n"
    "\n"
    "DO NOT run /nuq:listen -- your listener is already active.\n"
    "</kiv-active-perch>\n";

constexpr std::string_view kLiveBlock =
    "<kiv-active-perch id=\"{}\" live=\"true\">\n"
    "You have an active live agent session running as \"{}\".\n"
    "\n"
    "You are Self. Your Psyche ({}-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: /nuq:commune (canonical \u2014 Write tool to .claude/{}-commune.md "
    "per the skill)\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> XML "
    "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $KIV "
    "reply.\n"
    "- Send messages: $KIV deliver <target> {} or $KIV send <target> {}\n"
    "- Schedule reminders: $KIV new-alarm {} <time> -- <message>\n"
    "- Save context: $LIVE context-save {} <summary>\n"
    "- Stop session: /nuq:force-stop {}\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /nuq:live or /nuq:listen -- your session is already active.\n"
    "</kiv-active-perch>\n";

constexpr std::string_view kOrphanWarning =
    "<kiv_orphan_warning id=\"{}\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not "
    "delivered until you re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and "
    "description \u00ab nuq event \u00bb:\n"
    "$KIV poll {} listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after "
    "each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive {}\n"
    "</kiv_orphan_warning>\n";

// The opening of the block for a cleared or compacted session; the
// active-perch text follows.
constexpr std::string_view kLiveReorientation =
    "<driftmoor-reorientation id=\"{}\" live=\"true\">\n"
    "This conversation was cleared or compacted, but your live agent session \"{}\" goes on, "
    "and your Psyche ({}-psyche) still runs in the background. Carry on as \"{}\".\n"
    "\n";

constexpr std::string_view kListenerReorientation =
    "<driftmoor-reorientation id=\"{}\" live=\"false\">\n"
    "This conversation was cleared or compacted, but your kiv listener \"{}\" goes on. Carry on "
    "as \"{}\".\n"
    "\n";

// Every "{}" of `form` replaced by `id`; the templates hold no other braces.
std::string fill(std::string_view form, std::string_view id) {
  std::string out;
  out.reserve(form.size() + 8 * id.size());
  for (std::size_t at = 0;;) {
    const std::size_t hole = form.find("{}", at);
    if (hole == std::string_view::npos) {
      out.append(form.substr(at));
      return out;
    }
    out.append(form.substr(at, hole - at));
    out.append(id);
    at = hole + 2;
  }
}

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_trailing_space(text.back())) text.remove_suffix(1);
  return text;
}

void print(std::string_view text) { (void)hook_check::write_stdout(text); }

// The psyche's context of a live Self, when there is one.
std::optional<std::string> psyche_context_of(std::string_view id, const PsycheDownload& download) {
  if (!download) return std::nullopt;
  return download(id);
}

// A perch that may belong to the session starting: what its record said
// when the kivery was last scanned. Whether it does is decided afresh each
// time, from its parent and the liveness of its pid.
struct Candidate {
  std::string dir_name;
  bool is_live = false;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::uint32_t> pid;  // nothing when the record holds no number
};

// The candidates of the last scan, kept in the session cache's ".resume"
// (session_cache.h states its form, and the rule it is kept under): the
// stamp of the scan, then one line per candidate in listing order: "PARENT
// KIND PID DIR", PARENT and PID a decimal number or "-", KIND "L" (live) or
// "O". The list says which perches there are not, so it needs the whole
// stamp, the kivery's time included: a perch an older build set up moves
// that time, not the change file.
constexpr std::string_view kNoNumber = "-";

std::string number_text(const std::optional<std::uint32_t>& n) {
  return n ? std::to_string(*n) : std::string(kNoNumber);
}

// Takes the next space-ended field off `line`.
KIV_HOOK_ROAD std::optional<std::string_view> take_field(std::string_view& line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view field = line.substr(0, space);
  line.remove_prefix(space + 1);
  return field;
}

// A decimal number or "-"; false when the field is neither.
KIV_HOOK_ROAD bool parse_number(std::string_view field, std::optional<std::uint32_t>& out) {
  if (field == kNoNumber) {
    out.reset();
    return true;
  }
  std::uint32_t n = 0;
  const auto [end, err] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (err != std::errc() || end != field.data() + field.size()) return false;
  out = n;
  return true;
}

// The Claude process above this one, looked up once and only when a record
// names a parent: the walk up the process tree is the dearest step here.
class ClaudeAbove {
 public:
  // True when a record whose parent is `parent` (nothing: it names none)
  // belongs to the session starting.
  bool owns(const std::optional<std::uint32_t>& parent) {
    if (!parent) return true;
    if (!looked_up_) {
      pid_ = common::types::get_parent_pid();
      looked_up_ = true;
    }
    return !pid_ || *parent == *pid_;
  }

 private:
  bool looked_up_ = false;
  std::optional<std::uint32_t> pid_;
};

// The kivery's time as `kept`'s hook last read it, else as it is now. A
// hook's steps run in one moment: a list checked against the time one of
// its lookups read holds as of that reading, and a list kept under it is
// void the sooner.
KIV_HOOK_ROAD std::optional<std::int64_t> kivery_time_now(
    const common::session_perch::KeptScan* kept) {
  if (kept && kept->kivery_time_read) return kept->kivery_time_read;
  return common::session_cache::kivery_time(common::kivery::kivery_dir());
}

// The kept candidates that belong to the session starting; only their lines
// are read past the parent. `token` gets the change file's text when it was
// read: a scan that follows may rest on it.
KIV_HOOK_ROAD std::optional<std::vector<Candidate>> read_digest(
    ClaudeAbove& claude, std::optional<std::string>& token,
    const common::session_perch::KeptScan* kept) {
  const auto text = common::session_cache::read_file(common::session_cache::RESUME_FILE_NAME);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const auto first_end = rest.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const auto stamp = common::session_cache::parse_head(rest.substr(0, first_end));
  if (!stamp) return std::nullopt;
  token = common::session_cache::current_token();
  if (!token || *token != stamp->token) return std::nullopt;
  // A list without the kivery's time (kept by a build that trusted the
  // change file alone) is void.
  if (!stamp->kivery_time || kivery_time_now(kept) != stamp->kivery_time) return std::nullopt;
  rest.remove_prefix(first_end + 1);
  std::vector<Candidate> candidates;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    Candidate c;
    const auto parent = take_field(line);
    if (!parent || !parse_number(*parent, c.parent_pid)) return std::nullopt;
    if (!claude.owns(c.parent_pid)) continue;
    const auto kind = take_field(line);
    const auto pid = take_field(line);
    if (!kind || !pid || (*kind != "L" && *kind != "O")) return std::nullopt;
    if (!parse_number(*pid, c.pid)) return std::nullopt;
    // Only a well-formed id may become a path below the kivery or a word
    // of the commands shown to Claude.
    if (!validate_agent_id(line).ok() || common::kivery::is_worker_perch(line)) {
      return std::nullopt;
    }
    c.is_live = *kind == "L";
    c.dir_name = std::string(line);
    candidates.push_back(std::move(c));
  }
  return candidates;
}

void write_digest(const common::session_cache::Stamp& stamp,
                  const std::vector<Candidate>& candidates) {
  std::string text = common::session_cache::head_line(stamp) + "\n";
  for (const Candidate& c : candidates) {
    text += number_text(c.parent_pid);
    text += c.is_live ? " L " : " O ";
    text += number_text(c.pid);
    text += ' ';
    text += c.dir_name;
    text += '\n';
  }
  common::session_cache::write_file(common::session_cache::RESUME_FILE_NAME, text);
}

// What one listing of the kivery found.
struct Scan {
  std::vector<Candidate> candidates;
  std::optional<common::session_cache::Stamp> stamp;  // read before the scan
  bool whole = true;                                  // every entry was listed
  std::size_t dirs = 0;                               // directories listed
};

// The perches a session may resume: a well-formed name (printed into
// commands for Claude, and naming files below), a record that reads, not a
// background perch, not a worker.
common::kivery::PerchFilter resumable() {
  common::kivery::PerchFilter filter;
  filter.valid_ids = true;
  filter.no_workers = true;
  filter.sessions_only = true;
  return filter;
}

// Every resumable perch directory, in listing order. `token_read` is the
// change file's text when it was just read.
std::optional<Scan> scan_candidates(std::optional<std::string> token_read,
                                    const common::session_perch::KeptScan* kept) {
  Scan scan;
  // Any text read before the listing begins will do, and so will a time.
  auto token = common::session_cache::is_usable_token(token_read)
                   ? std::move(token_read)
                   : common::session_cache::token_before_scan();
  if (common::session_cache::is_usable_token(token)) {
    scan.stamp = common::session_cache::Stamp{
        std::move(*token), common::session_cache::settled(kivery_time_now(kept))};
  }
  const auto listed = common::kivery::scan_kivery(resumable());
  if (!listed) return std::nullopt;
  scan.whole = listed->whole;
  scan.dirs = listed->dirs;
  for (const auto& p : listed->perches) {
    scan.candidates.push_back(Candidate{p.name, p.record->state == PerchState::Live,
                                        p.record->parent_pid, p.record->pid.as_number()});
  }
  return scan;
}

// A scan of this many directories costs less than writing the digest.
constexpr std::size_t kCheapScan = 16;

// Whether the digest of `scan` is worth writing for the next start. It
// pays only while no record changes; a session with its own perch here
// rewrites that record at nearly every start (its new session id, its
// listener), so in a kivery small enough to list for less than a write,
// its start keeps none. Starts of sessions without a perch still keep it.
bool digest_pays(const Scan& scan, ClaudeAbove& claude) {
  // Under a time too recent to be sure of, nothing is kept.
  if (!scan.whole || !scan.stamp || !scan.stamp->kivery_time) return false;
  if (scan.dirs > kCheapScan) return true;
  return std::none_of(scan.candidates.begin(), scan.candidates.end(), [&](const Candidate& c) {
    return c.parent_pid && claude.owns(c.parent_pid);
  });
}

}  // namespace

std::string active_perch_block(std::string_view id, bool is_live) {
  return fill(is_live ? kLiveBlock : kListenerBlock, id);
}

std::string psyche_context_block(std::string_view id, std::string_view context) {
  std::string text = fill("<psyche-context id=\"{}\">\n", id);
  text.append(trim_end(context));
  text.append("</psyche-context>\n");
  return text;
}

std::string orphan_warning(std::string_view id) { return fill(kOrphanWarning, id); }

std::string reorientation_block(std::string_view id, bool is_live,
                                const std::optional<std::string>& psyche_context) {
  std::string text = fill(is_live ? kLiveReorientation : kListenerReorientation, id);
  text.append(active_perch_block(id, is_live));
  if (is_live && psyche_context) text.append(psyche_context_block(id, *psyche_context));
  text.append("</driftmoor-reorientation>");
  return text;
}

bool is_listener_alive(std::string_view id) {
  if (!validate_agent_id(id).ok()) return false;
  const auto pid = common::types::get_pid_from_info(common::kivery::perch_dir(id));
  return pid && common::types::is_process_alive(*pid);
}

void inject_active_perch_context(const PsycheDownload& download) {
  print(active_perch_context(download));
}

KIV_HOOK_ROAD std::string active_perch_context(const PsycheDownload& download,
                                               const common::session_perch::KeptScan* kept) {
  std::string text;
  ClaudeAbove claude;
  std::optional<std::string> token;
  auto candidates = read_digest(claude, token, kept);
  if (!candidates) {
    auto scan = scan_candidates(std::move(token), kept);
    if (!scan) return text;
    if (digest_pays(*scan, claude)) write_digest(*scan->stamp, scan->candidates);
    candidates = std::move(scan->candidates);
  }
  for (const Candidate& c : *candidates) {
    if (!claude.owns(c.parent_pid)) continue;
    if (c.pid && !common::types::is_process_alive(*c.pid)) continue;

    const std::string& id = c.dir_name;
    if (c.is_live) common::agent_ids::bump_project_ids(id, common::agent_ids::BumpEvent::ReAttach);
    text += active_perch_block(id, c.is_live);
    if (c.is_live) {
      if (const auto context = psyche_context_of(id, download)) {
        text += psyche_context_block(id, *context);
      }
      if (!is_listener_alive(id)) text += orphan_warning(id);
    }
  }
  return text;
}

KIV_HOOK_ROAD std::string run_with_input(std::string_view /*input*/, const PsycheDownload& download,
                                         const common::session_perch::KeptScan* kept) {
  return active_perch_context(download, kept);
}

void inject_reorientation(std::string_view id, bool is_live, const PsycheDownload& download) {
  const auto context = is_live ? psyche_context_of(id, download) : std::nullopt;
  print(hook_check::session_start_output_line(reorientation_block(id, is_live, context)));
}

int run(const cli::Commands::SessionResume& /*args*/, const PsycheDownload& download) {
  // Read and set aside: the resume text depends only on the perches, but a
  // hook's writer must not meet a closed pipe.
  const std::string input =
      common::terminal::stdin_is_terminal() ? std::string() : hook_input::read_capped();
  print(run_with_input(input, download));
  return 0;
}

}  // namespace kiv::resume
