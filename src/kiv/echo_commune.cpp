/*
 * Turns the new part of an agent's session transcript into short briefs, written by a model run in
 * a child process, and delivers them as event envelopes. run_echo_commune drives it all: it checks
 * the ids, takes a lock, extracts the lines past a stored cursor, runs the model, picks the briefs
 * from its answer and dispatches them. The cursor is the state shared between runs, read and moved
 * under the lock. Whether a failing step moves it decides if the next run sees the same lines
 * again.
 */
#include "kiv/echo_commune.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/ids/session_id.h"
#include "common/messaging/event_escape.h"
#include "common/platform/file_lock.h"
#include "common/project/agent_ids.h"
#include "common/text/time.h"
#include "common/text/unicode.h"
#include "common/text/utf8.h"
#include "common/wrapper_shared/claude_output.h"
#include "common/wrapper_shared/claude_transcript.h"
#include "common/wrapper_shared/client_sources.h"
#include "common/wrapper_shared/markers.h"
#include "common/wrapper_shared/wrapper_log.h"
#include "kiv/echo_excerpt.h"
#include "kiv/send.h"

namespace kiv::echo_commune {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTag = "[ECHO-COMMUNE]";
constexpr std::string_view kLockName = ".echo-commune.lock";

std::int64_t system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is raised to 0.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// One run's log, printing its failure on standard error as well.
class RunLog {
 public:
  explicit RunLog(fs::path path) : path_(std::move(path)) {}
  void line(std::string_view text) const {
    common::wrapper_log::append_line(path_, fmt::format("{} {}", kTag, text));
  }
  // Answers the exit code 1, so that a caller can log and leave in one statement. The text is
  // printed with its length because a string_view need not end in a null character.
  int fail(std::string_view text) const {
    line(text);
    std::fprintf(stderr, "kiv: _echo-commune: %.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
  }

 private:
  fs::path path_;
};

// Removes the run's excerpt whichever way the run ends.
struct ExcerptFile {
  // Empty until a file was created; the destructor then removes nothing.
  fs::path path;
  ~ExcerptFile() {
    // With an error code the removal reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// Runs the model; its answer, or nothing (logged) when it could not give one.
std::optional<std::string> run_model(const RunLog& log, const PreparedChild& command,
                                     const std::string& prompt, std::chrono::milliseconds limit) {
  common::spawn::LimitedChild child;
  child.args = command.args;
  // The prompt goes in as the child's input, not as an argument.
  child.input = prompt;
  child.env = common::spawn::environment_with(command.set_env);
  child.unset_env = command.unset_env;
  child.cwd = command.cwd;
  child.limit = limit;
  const auto ran = common::spawn::spawn_capture_limited(command.program, child);
  // Every end but Exited logs its own reason and answers nothing; the caller then leaves the
  // cursor where it was.
  switch (ran.end) {
    case common::spawn::LimitedRun::End::StartFailed:
      log.line(fmt::format("model not started: {}", ran.error));
      return std::nullopt;
    case common::spawn::LimitedRun::End::TimedOut:
      log.line(fmt::format("model gave no answer within {}s; its process group was killed",
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      return std::nullopt;
    case common::spawn::LimitedRun::End::IoFailed:
      log.line(fmt::format("model wait failed: {}", ran.error));
      return std::nullopt;
    case common::spawn::LimitedRun::End::Exited:
      break;
  }
  // The child may write bytes that are not valid UTF-8; they are converted before the text is
  // parsed. The sizes logged below are those of the raw output.
  const std::string out = common::utf8::to_lossy(ran.output.out);
  log.line(fmt::format("model exited code={} stdout={} bytes stderr={} bytes", ran.output.exit_code,
                       ran.output.out.size(), ran.output.err.size()));
  // An exit code of 0 is not enough: the output itself can report an error, and that text must not
  // be delivered as a brief.
  if (ran.output.exit_code != 0 || common::claude_output::reports_error(out)) {
    log.line("model run failed; no brief");
    return std::nullopt;
  }
  return common::claude_output::extract_result_text(out);
}

}  // namespace

// Only describes the child; run_model starts it. Both added directories are passed on as given,
// and psyche_dir is where the child starts, which is where haiku_prompt tells the model to find
// the excerpt.
PreparedChild build_haiku_command(const fs::path& psyche_dir, std::string_view add_dir_1,
                                  std::string_view add_dir_2) {
  PreparedChild child;
  child.program = "claude";
  // The JSON output format is what run_model's error check and text extraction read, so the two
  // must change together. The tool list is one argument with spaces between its entries, and its
  // git entries are limited to log, diff and status.
  child.args = {"-p",
                "--model",
                "haiku",
                "--effort",
                "low",
                "--output-format",
                "json",
                "--no-session-persistence",
                "--disable-slash-commands",
                "--allowed-tools",
                "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                "--add-dir",
                std::string(add_dir_1),
                "--add-dir",
                std::string(add_dir_2)};
  // Nothing another user could have left above the store or in the
  // project reaches the model (client_sources.h).
  const auto sources = common::client_sources::own_sources_args();
  child.args.insert(child.args.end(), sources.begin(), sources.end());
  child.cwd = psyche_dir;
  // The recursion guard: inside the model's session the hooks neither mark
  // the Self idle nor offer an agent pick.
  child.set_env = common::client_sources::own_sources_env();
  // Added after the assignment above, which would otherwise overwrite it.
  child.set_env.emplace_back(ECHO_COMMUNE_ENV, "1");
  child.unset_env = {"KIV_SESSION_ID"};
  common::spawn::no_console_window(child);
  return child;
}

// The stamp's attributes follow the timestamp's closing quote directly, so a non-empty stamp has
// to bring its own leading space. They go in as they come, while the other values are escaped
// here, for an attribute or for the body.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const common::git::Stamp& stamp, std::string_view note,
                                 std::string_view body) {
  return fmt::format(
      "<EVENT type=\"echo_commune\" from=\"{}\" timestamp=\"{}\"{} note=\"{}\">{}</EVENT>",
      common::event_attr_escape(from), common::event_attr_escape(timestamp),
      common::git::event_attrs(stamp), common::event_attr_escape(note),
      common::event_body_escape(body));
}

// Sends each brief to the psyche first and then, if asked, the same envelope to the Self. Three
// briefs of which one is empty make two deliveries, or four with forwarding.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_target,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const common::git::Stamp& stamp, bool forward_to_self,
                              const PsycheDeliverer& deliver_to_psyche,
                              const SelfDeliverer& deliver_to_self) {
  // Derived from self_id, not from psyche_target: the target says where the envelope goes, this
  // says whom it is from.
  const std::string sender = common::id_validate::psyche_perch_id(self_id);
  for (const std::string& brief : briefs) {
    if (brief.empty()) continue;
    const std::string envelope =
        compose_echo_commune(sender, timestamp, stamp, ECHO_COMMUNE_NOTE, brief);
    deliver_to_psyche(std::string(psyche_target), envelope);
    if (forward_to_self) deliver_to_self(std::string(self_id), sender, envelope);
  }
}

// The excerpt is named without its folder, so it must lie in the directory the child starts in.
// The block names in the text have to match BRIEF_MARKER, or briefs_from_answer will not find the
// blocks. A literal brace added to the text must be doubled for fmt.
std::string haiku_prompt(std::string_view self_id, std::string_view excerpt_name) {
  return fmt::format(
      "Read the file {excerpt} in the current directory. It holds the newest lines of the "
      "Claude Code session transcript of the agent {self}, as JSON Lines, oldest first.\n"
      "\n"
      "Write a brief for the agent's psyche, which keeps the agent's long-term memory: what "
      "the agent worked on, what it decided or learned, and what is still open. Facts only, "
      "no advice and no greeting; at most about 150 words. You may read files in the "
      "directories you can see and run git log, git diff and git status for context.\n"
      "\n"
      "Put the brief between a line [BRIEF] and a line [/BRIEF]. When the excerpt covers "
      "clearly separate pieces of work, write one such block for each. Nothing outside the "
      "blocks is delivered.\n",
      fmt::arg("excerpt", excerpt_name), fmt::arg("self", self_id));
}

// An answer without any brief block is taken whole, trimmed, as one brief. An empty block still
// counts as a block: the result then holds an empty string and the fallback stays off. A blank
// answer gives an empty list.
std::vector<std::string> briefs_from_answer(std::string_view answer) {
  std::vector<std::string> briefs;
  bool any_marker = false;
  for (const auto& marker : common::markers::parse_markers(answer)) {
    if (marker.type != BRIEF_MARKER) continue;
    any_marker = true;
    briefs.push_back(marker.content);
  }
  if (!any_marker && !common::unicode::is_blank(answer)) {
    briefs.emplace_back(common::unicode::trim_white_space(answer));
  }
  return briefs;
}

// Returns 0 when briefs were dispatched or there was nothing new, and 1 when a check or step
// before that failed. A failed delivery is logged but does not change the result.
int run_echo_commune(const EchoCommuneArgs& args, const RunSettings& settings) {
  const auto now = [&settings] { return settings.wall_now ? settings.wall_now() : system_now(); };
  // Every one of these becomes part of a path or an argument.
  for (const std::string* id : {&args.self_id, &args.psyche_id}) {
    // Printed directly, since the log's own path is built from self_id and cannot be used before
    // the id is checked.
    if (auto valid = common::id_validate::validate_agent_id(*id); !valid.ok()) {
      std::fprintf(stderr, "kiv: _echo-commune: %s\n", valid.error().c_str());
      return 1;
    }
  }
  const RunLog log(common::wrapper_log::wrapper_log_path(args.self_id));
  // The id becomes part of the transcript's file name below.
  if (!common::session_id::is_uuid_shape(args.session_uuid)) {
    return log.fail("SESSION_UUID is not a Claude session id; nothing to excerpt");
  }
  log.line(fmt::format("run: session={} self={} psyche={} force={} forward_to_self={}",
                       args.session_uuid, args.self_id, args.psyche_id, args.force,
                       args.forward_to_self));

  const auto record = common::kivery::read_info(args.self_id);
  if (!record || !record->cwd || record->cwd->empty()) {
    return log.fail(fmt::format("no project directory in the record of {}", args.self_id));
  }
  const fs::path project(*record->cwd);

  // One run per Self at a time: a second run waits, then finds the cursor
  // moved past what the first one briefed.
  const fs::path self_dir = common::kivery::perch_dir(args.self_id);
  // The lock file lies in this directory, so the directory has to exist first.
  if (auto st = common::kivery::ensure_perch_dir(self_dir); !st.ok()) {
    return log.fail(fmt::format("echo lock not taken: {}", st.error()));
  }
  // Held until the function returns, so the excerpt, the model run, the cursor's move and the
  // deliveries all happen under it.
  auto lock = common::file_lock::FileLock::acquire(self_dir / kLockName);
  if (!lock.ok()) return log.fail(fmt::format("echo lock not taken: {}", lock.error()));

  // Read only once the lock is held: a value read before the wait would be out of date, and the
  // second run would brief the same lines again.
  const std::int64_t cursor = common::kivery::read_last_commune_epoch(args.self_id);
  const fs::path projects = common::kivery::claude_projects_root();
  // Found by its id: the client names some folders otherwise than the
  // encoding (long paths, characters outside the Basic Multilingual Plane).
  const fs::path transcript =
      common::claude_transcript::find_transcript(projects, project, args.session_uuid)
          .value_or(projects / common::kivery::encode_project_path(project) /
                    (args.session_uuid + ".jsonl"));
  const fs::path transcript_dir = transcript.parent_path();
  // Taken before the transcript is read, and the value the cursor moves to later. If it is 1000
  // and the model answers at 1060, the cursor becomes 1000, so a line written at 1030 is left for
  // the next run.
  const std::int64_t taken_at = now();

  // Declared after the lock and so destroyed before it: the excerpt is gone when a waiting run
  // starts.
  ExcerptFile excerpt;
  ExcerptSource source;
  if (auto created = create_excerpt_file(taken_at); created.ok()) {
    // Set before the extraction, so that a partly written excerpt is removed as well.
    excerpt.path = *created;
    source = ExcerptSource::from(extract_excerpt(transcript, excerpt.path, cursor, EXCERPT_CAP));
  } else {
    // A file that could not be created is treated like a failed extraction, with one handling for
    // both in the switch below.
    source.kind = ExcerptSource::Kind::IoErr;
    source.error = created.error();
  }
  const ExcerptTag tag = excerpt_source_tag(source);
  log.line(fmt::format("excerpt {} bytes={} lines={} unreadable={} cursor={}", tag.tag,
                       tag.bytes_written, tag.lines_written, tag.unreadable_lines, cursor));
  switch (source.kind) {
    case ExcerptSource::Kind::Missing:
      return log.fail(fmt::format("transcript {} not found; cursor kept", transcript.string()));
    case ExcerptSource::Kind::IoErr:
      // Unlike a missing transcript, this moves the cursor: the lines up to taken_at are given up,
      // and the next run starts after them.
      common::kivery::advance_last_commune_epoch(args.self_id, taken_at);
      return log.fail(fmt::format("excerpt failed: {}; cursor advanced", source.error));
    case ExcerptSource::Kind::Ok:
      break;
  }
  // The transcript was read but held nothing past the cursor. That is a success, and it saves
  // starting the model.
  if (source.counts.lines_written == 0) {
    common::kivery::advance_last_commune_epoch(args.self_id, taken_at);
    log.line("no new lines; no model run");
    return 0;
  }

  const PreparedChild command = build_haiku_command(
      common::kivery::psyche_dir(), common::kivery::psyche_dir().string(), transcript_dir.string());
  const auto answer =
      run_model(log, command, haiku_prompt(args.self_id, excerpt.path.filename().string()),
                settings.haiku_limit);
  if (!answer) return log.fail("no brief this time; cursor kept for the next run");
  const std::vector<std::string> briefs = briefs_from_answer(*answer);
  // Also true for an empty list, so a blank answer and an answer of empty blocks both end here.
  if (std::none_of(briefs.begin(), briefs.end(), [](const auto& b) { return !b.empty(); })) {
    return log.fail("the model's answer held no brief; cursor kept for the next run");
  }
  // Moved before the deliveries: a run that dies while delivering does not send its briefs twice,
  // and a brief that fails to arrive is not written again.
  common::kivery::advance_last_commune_epoch(args.self_id, taken_at);

  // The clock is read again here, so the envelopes carry the time after the model run, not
  // taken_at. All briefs of a run share this timestamp and the stamp.
  const std::string timestamp = common::time::format_rfc3339_local(now());
  const common::git::Stamp stamp = common::git::stamp_at(project);
  std::size_t delivered = 0;
  const auto report = [&](const std::string& target, const auto& route) {
    // Counted before the result is looked at, so the total in the last log line is of attempts,
    // failed ones included.
    ++delivered;
    if (route.ok()) {
      log.line(fmt::format("brief to {} ({})", target,
                           *route == kiv::send::Route::Listener ? "listener" : "spool"));
    } else {
      log.line(fmt::format("brief to {} not delivered: {}", target, route.error()));
    }
  };
  dispatch_commune_markers(
      args.self_id, args.psyche_id, briefs, timestamp, stamp, args.forward_to_self,
      [&](const std::string& target, const std::string& body) {
        // No sender is passed on this way; the envelope's own "from" attribute names it.
        report(target, kiv::send::deliver_body_anonymous(target, body));
      },
      [&](const std::string& target, const std::string& sender, const std::string& body) {
        report(target, kiv::send::deliver_body(target, sender, body));
      });
  // Reached only after a run that produced a brief, whether or not its deliveries succeeded.
  common::agent_ids::bump(project / common::agent_ids::agent_ids_path(), args.self_id,
                          common::agent_ids::BumpEvent::EchoCommune);
  log.line(fmt::format(
      "done: {} brief(s), {} delivery(ies)",
      std::count_if(briefs.begin(), briefs.end(), [](const auto& b) { return !b.empty(); }),
      delivered));
  return 0;
}

// Runs with RunSettings at its defaults and hands the result on unchanged.
int run_echo_commune_command(const EchoCommuneArgs& args) {
  return run_echo_commune(args, RunSettings{});
}

}  // namespace kiv::echo_commune
