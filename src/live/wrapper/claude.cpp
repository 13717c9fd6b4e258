#include "live/wrapper/claude.h"

#include <fmt/core.h>

#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <utility>

#include "common/home/kivery.h"
#include "common/ids/session_id.h"
#include "common/platform/append_file.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/platform/spawn.h"
#include "common/text/time.h"
#include "common/text/unicode.h"
#include "common/text/utf8.h"
#include "common/tracked/tracked_session_log.h"
#include "common/wrapper_shared/claude_transcript.h"
#include "common/wrapper_shared/client_sources.h"
#include "common/wrapper_shared/control_message.h"
#include "common/wrapper_shared/turn_fault.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "kiv/echo_commune.h"
#include "live/psyche_status.h"
#include "live/wrapper/hold.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/passive_context.h"
#include "live/wrapper/turn_decision.h"

namespace live::wrapper {

namespace {

constexpr std::string_view kPsycheMd =
#include "live/wrapper/psyche_md.inc"
    ;

constexpr std::string_view kSessionIdEnv = "KIV_SESSION_ID";

// One kind of turn: the word of its log lines and the name of its
// write-failed line.
struct TurnWords {
  std::string_view word;      // "final", "resume", "init"
  std::string_view function;  // "final_session", ...
};
constexpr TurnWords kFinal{"final", "final_session"};
constexpr TurnWords kResume{"resume", "resume_session_with_exit"};
constexpr TurnWords kInit{"init", "init_session"};

// What a turn that ran and was waited for left, decoded.
struct TurnOutput {
  std::string out;
  std::string err;
  std::int32_t exit_code = 0;
  int term_signal = 0;
};

std::int64_t system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// "1800s", or "300ms" for a limit of no whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// One run of the program: what it left (nothing when it could not be
// started or waited for) and how it ended.
struct TurnRun {
  std::optional<TurnOutput> out;
  TurnEnd end;
};

// Runs the program once with `input`; no output when it could not be
// started (nothing logged) or not waited for (logged). Keeps whether the
// client said the session does not exist, for the next turn.
TurnRun run_program(WrapperState& state, const TurnWords& kind, std::vector<std::string> args,
                    const std::string& input, const TurnSettings& settings);

// How a run ended, from what it left. `ran`: the program started (a turn
// past its time limit included); `not_started`: the fault of a run that
// left no output. A program that a signal ended was stopped only when this
// wrapper was asked to stop (`stop_asked`: `live stop` and a closed
// terminal signal the wrapper before its turn, so the request is seen by
// the time the turn's end is); any other signal (the kernel's
// out-of-memory killer, a crash) failed the turn, and it counts.
TurnRun end_run(WrapperState& state, std::optional<TurnOutput> out,
                std::optional<common::turn_fault::TurnFault> not_started, bool ran,
                bool stop_asked) {
  TurnEnd end;
  end.ran = ran;
  if (out) {
    end.exit_code = out->exit_code;
    end.error_result = common::claude_output::reports_error(out->out);
    end.stopped = out->term_signal != 0 && stop_asked;
  }
  if (end.failed()) {
    end.session_missing = out && common::turn_fault::session_not_found(out->out, out->err);
    end.fault = out ? common::turn_fault::fault_of_output(out->out, out->err, state.self_id)
                    : std::move(not_started);
  }
  state.turn.session_not_kept = end.session_missing;
  return {std::move(out), std::move(end)};
}

TurnRun run_program(WrapperState& state, const TurnWords& kind, std::vector<std::string> args,
                    const std::string& input, const TurnSettings& settings) {
  log_block(state, fmt::format("[STDIN] {} bytes to {}:", input.size(), kind.word), input);
  common::spawn::LimitedChild child;
  child.args = std::move(args);
  child.input = input;
  // Marked as a run of ours, so that kiv's hooks inside it stay silent: a
  // psyche turn is no user's session (no offer, no primer, no perch, no
  // messages taken).
  // It reads no memory file or project settings another user could have
  // left above or in the store (client_sources.h).
  common::spawn::EnvList set = common::client_sources::own_sources_env();
  set.emplace_back(kiv::echo_commune::ECHO_COMMUNE_ENV, "1");
  child.env = common::spawn::environment_with(set);
  child.unset_env = {std::string(kSessionIdEnv)};
  child.cwd = common::kivery::psyche_dir();
  child.limit = settings.limit;
  // Only the wrapper enforces the limit: a turn must not run on unbounded
  // after the wrapper was killed.
  child.end_with_caller = true;
  // The client retries a refused login for minutes before it gives up; its
  // first retry event already tells that no retry will help.
  std::optional<common::turn_fault::TurnFault> retry_fault;
  child.stop_on_out_line = [&](std::string_view line) {
    retry_fault = common::turn_fault::fault_of_retry_line(line, state.self_id);
    return retry_fault.has_value();
  };
  const auto ran = common::spawn::spawn_capture_limited(state.cli_binary, child);
  if (ran.input_error) {
    log(state, fmt::format("[STDIN] {} write failed: {}", kind.function, *ran.input_error));
  }
  switch (ran.end) {
    case common::spawn::LimitedRun::End::StartFailed:
      return end_run(state, std::nullopt,
                     common::turn_fault::not_started(state.cli_binary, ran.error, state.self_id),
                     false, false);
    case common::spawn::LimitedRun::End::TimedOut:
      log(state, fmt::format("[PSYCHE] {} wait failed: no end within {}; its process group "
                             "was killed",
                             kind.word, limit_text(settings.limit)));
      return end_run(state, std::nullopt, std::nullopt, true, false);
    case common::spawn::LimitedRun::End::IoFailed:
      log(state, fmt::format("[PSYCHE] {} wait failed: {}", kind.word, ran.error));
      return end_run(state, std::nullopt, std::nullopt, true, false);
    case common::spawn::LimitedRun::End::Exited:
      break;
  }
  if (ran.stopped_on && retry_fault) {
    log(state, fmt::format("[PSYCHE] {} ended: the client retries a refused login ({}); its "
                           "process group was killed",
                           kind.word, retry_fault->cause));
    return end_run(state, std::nullopt, std::move(retry_fault), true, false);
  }
  const bool stop_asked = settings.stop();
  if (const int signal = ran.output.term_signal; signal != 0) {
    log(state, stop_asked
                   ? fmt::format("[PSYCHE] {} ended by signal {} during a stop of this wrapper; "
                                 "not counted as a failed turn",
                                 kind.word, signal)
                   : fmt::format("[PSYCHE] {} ended by signal {} that nobody here asked for; a "
                                 "failed turn",
                                 kind.word, signal));
  }
  TurnOutput out{common::utf8::to_lossy(ran.output.out), common::utf8::to_lossy(ran.output.err),
                 ran.output.exit_code, ran.output.term_signal};
  TurnRun run = end_run(state, std::move(out), std::nullopt, true, stop_asked);
  if (ran.input_error) {
    // The program answered part of its input, or none: a failed turn, so
    // that the input waits for another rather than counting as answered.
    run.end.input_cut = true;
    log(state, fmt::format("[PSYCHE] {} did not get its input whole; a failed turn", kind.word));
  }
  return run;
}

// Whether the session shows that it holds `message`, which an earlier turn
// in it carried: the client keeps a prompt before the model answers it,
// unless that turn failed before the client kept anything. Only the
// session's transcript can show it (any of its recent prompts, since the
// continuations of later attempts stand after it). Without a config root,
// without a transcript, or with one that cannot be read or holds no
// prompt of a form we know, nothing shows it: the input is sent whole
// again, since a duplicate is allowed and a loss is not.
bool prompt_in_session(const WrapperState& state, std::string_view message) {
  const auto config = common::kivery::claude_config_root();
  if (!config) return false;
  const auto transcript = common::claude_transcript::find_transcript(
      *config / "projects", common::kivery::psyche_dir(), state.session_uuid);
  if (!transcript) return false;
  for (const auto& prompt : common::claude_transcript::recent_prompts(*transcript)) {
    if (prompt.find(message) != std::string::npos) return true;
  }
  return false;
}

// A turn of the psyche's current session; a session id that is not a
// Claude session id never becomes an argument (logged, nothing run).
// `held`: an earlier turn in this session carried the message, so it may
// stand there already. When the turn carries the input of the loop's
// record, the record learns that the session holds it once the program
// has run (unless the client said the session does not exist).
TurnRun run_turn(WrapperState& state, const TurnWords& kind, const std::string& message,
                 const TurnSettings& settings, bool held) {
  if (!common::session_id::is_uuid_shape(state.session_uuid)) {
    log(state, fmt::format("[PSYCHE] {} skipped: no valid session id ({} bytes)", kind.word,
                           state.session_uuid.size()));
    return {};
  }
  const std::int64_t now = settings.now();
  const bool retry = held;
  // The note of a dropped input stands in this turn's input, or, for a
  // continuation, in the prompt the session kept.
  const bool carries_note = state.turn.dropped_note.has_value();
  TurnRun out;
  if (state.turn.session_not_kept) {
    // Its first turn failed before the client kept the session: this turn
    // creates it, with the standing instructions first.
    log(state, fmt::format("[PSYCHE] session {} not kept by the client; this turn starts it "
                           "(psyche.md first)",
                           state.session_uuid));
    out = run_program(
        state, kind, turn_args("--session-id", state.session_uuid),
        psyche_instructions(state.self_id) + "\n\n" + compose_turn_input(state, message, now),
        settings);
  } else if (retry && prompt_in_session(state, message)) {
    log(state, fmt::format("[RETRY] the session holds the input already; {} turn sends a "
                           "continuation in its place",
                           kind.word));
    out = run_program(state, kind, turn_args("--resume", state.session_uuid),
                      compose_continuation(state, now), settings);
  } else {
    if (retry) {
      log(state, fmt::format("[RETRY] the session's transcript does not show the input; {} turn "
                             "sends it whole again",
                             kind.word));
    }
    out = run_program(state, kind, turn_args("--resume", state.session_uuid),
                      compose_turn_input(state, message, now), settings);
  }
  if (carries_note && !out.end.failed()) {
    state.turn.dropped_note.reset();
    if (!clear_dropped_note(state.psyche_id).ok()) state.turn.owed.clear_note = true;
  }
  return out;
}

// Whether the session holds the input of the loop's record `message`.
bool record_holds(const WrapperState& state, std::string_view message) {
  const auto& input = state.turn.input;
  return input && input->delivery == message && !input->session.empty() &&
         input->session == state.session_uuid;
}

// After a turn on the record's input: the session holds it once the
// program ran, unless the client said the session was not there.
void note_held(WrapperState& state, std::string_view message, const TurnEnd& end) {
  auto& input = state.turn.input;
  if (input && input->delivery == message && end.ran && !end.session_missing) {
    input->session = state.session_uuid;
  }
}

// One final turn, its output logged; the reply when it went well, and how
// it ended.
std::pair<std::optional<std::string>, TurnEnd> final_turn(WrapperState& state,
                                                          const std::string& message,
                                                          const TurnSettings& settings, bool held) {
  const TurnRun run = run_turn(state, kFinal, message, settings, held);
  const auto& out = run.out;
  if (!out) return {std::nullopt, run.end};
  if (out->out.empty()) {
    log(state, fmt::format("[PSYCHE] final (exit={}): (no output)", out->exit_code));
  } else {
    log_block(state, fmt::format("[PSYCHE] final (exit={}):", out->exit_code),
              extract_result_text(out->out));
  }
  if (!common::unicode::is_blank(out->err)) log_block(state, "[PSYCHE] final stderr:", out->err);
  if (run.end.failed()) return {std::nullopt, run.end};
  return {extract_result_text(out->out), run.end};
}

void report_first_turn(WrapperState& state, const TurnEnd& end) {
  using common::turn_fault::FirstTurn;
  const FirstTurn fate = end.fault ? FirstTurn{FirstTurn::State::Blocked, end.fault}
                                   : FirstTurn{FirstTurn::State::Ended, std::nullopt};
  if (auto written = common::turn_fault::write_first_turn(state.psyche_id, fate); !written.ok()) {
    log(state, fmt::format("[PSYCHE] first-turn.json not written: {}", written.error()));
  }
  if (end.fault) {
    log(state, fmt::format("[FAULT] the first turn cannot run: {}; {}", end.fault->cause,
                           end.fault->advice));
  }
}

bool is_usable(const std::optional<std::string>& reply, std::int32_t exit_code) {
  return exit_code == 0 && reply && !common::unicode::is_blank(*reply);
}

// The session-log row of a turn; its failure never stops the turn.
void record_session_row(std::string_view self_id, std::string_view session_id,
                        std::string_view trigger) {
  (void)common::tracked::append_session_entry(self_id, session_id, trigger);
}

}  // namespace

TurnSettings TurnSettings::standard() {
  TurnSettings settings;
  settings.wall_now = system_now;
  return settings;
}

std::int64_t TurnSettings::now() const { return wall_now ? wall_now() : system_now(); }

void TurnSettings::sleep(std::chrono::milliseconds duration) const {
  if (sleep_for) return sleep_for(duration);
  // In slices, so that a stop asked for meanwhile ends the wait soon.
  constexpr std::chrono::milliseconds kSlice{100};
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stop()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
}

bool TurnSettings::stop() const {
  return stop_requested ? stop_requested() : common::signals::stop_requested();
}

std::vector<std::string> turn_args(std::string_view session_flag, std::string_view session_uuid,
                                   bool full_rights) {
  std::vector<std::string> args{"-p",
                                std::string(session_flag),
                                std::string(session_uuid),
                                "--model",
                                "sonnet",
                                "--fallback-model",
                                "opus",
                                "--effort",
                                "medium"};
  if (full_rights) {
    // The client refuses to skip its permission checks as root. Edits in
    // the working directory (the tracked store, where the psyche keeps its
    // files) go through without asking in this mode, which is all the
    // psyche's tools need.
    args.insert(args.end(), {"--permission-mode", "acceptEdits"});
  } else {
    args.emplace_back("--dangerously-skip-permissions");
  }
  // Every message of the turn, not only the last: a marker written before
  // a tool call stands in an earlier one. The streamed form needs
  // --verbose in print mode.
  args.insert(args.end(), {"--disable-slash-commands", "--tools", "Read,Edit,Write",
                           "--output-format", "stream-json", "--verbose"});
  const auto sources = common::client_sources::own_sources_args();
  args.insert(args.end(), sources.begin(), sources.end());
  return args;
}

std::vector<std::string> turn_args(std::string_view session_flag, std::string_view session_uuid) {
  return turn_args(session_flag, session_uuid, common::process::runs_with_full_rights());
}

std::string compose_turn_input(const WrapperState& state, std::string_view message,
                               std::int64_t now) {
  std::string note;
  if (state.turn.dropped_note) note = *state.turn.dropped_note + "\n";
  return fmt::format("[Current time: {}]\n{}{}{}", common::time::format_rfc3339_local(now), note,
                     message, compose_passive_context(state, now));
}

std::string compose_continuation(const WrapperState& state, std::int64_t now) {
  return fmt::format("[Current time: {}]\n{}{}", common::time::format_rfc3339_local(now),
                     CONTINUATION_TEXT, compose_passive_context(state, now));
}

std::string psyche_instructions(std::string_view self_id) {
  static constexpr std::string_view kPlaceholder = "{{SELF_ID}}";
  std::string text;
  std::size_t from = 0;
  for (std::size_t at; (at = kPsycheMd.find(kPlaceholder, from)) != std::string_view::npos;) {
    text.append(kPsycheMd.substr(from, at - from));
    text.append(self_id);
    from = at + kPlaceholder.size();
  }
  text.append(kPsycheMd.substr(from));
  return text;
}

void log_block(const WrapperState& state, std::string_view label, std::string_view text) {
  log(state, label);
  // One write, so the block's lines stay together.
  (void)common::append_file::append_private(state.log_path, block_lines(text));
}

std::string block_lines(std::string_view text) {
  std::string block;
  if (common::unicode::is_blank(text)) {
    block = ">>>  (empty)\n";
  } else {
    // A text that ends in a line feed has no empty line after it.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
      block.append(">>>  ").append(line).push_back('\n');
      start = end + 1;
    }
  }
  return block;
}

std::pair<std::string, std::string> message_preview(std::string_view message) {
  const std::string valid = common::utf8::to_lossy(common::unicode::trim_white_space(message));
  std::vector<std::string_view> lines;
  const std::string_view text = valid;
  if (!text.empty()) {
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      start = end + 1;
    }
  }
  std::string first;
  if (!lines.empty()) first = std::string(common::utf8::prefix_scalars(lines.front(), 40));
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) rest.append(lines[i]).push_back(' ');
  rest = std::string(common::unicode::trim_white_space(common::utf8::prefix_scalars(rest, 100)));
  return {first, rest};
}

FinalEnd final_session(WrapperState& state, const std::string& message,
                       const TurnSettings& settings) {
  log(state, "INIT_SIGNOFF detected, firing final context save");
  // Until a final turn went well its input waits in pending-turn.json, as a
  // stale signoff: a wrapper killed in the turn, or one whose final turns
  // did not go well, leaves it to the agent's next start, which hands it to
  // the psyche without being ended by it. Each write the turn depends on is
  // held until it goes through: a turn run without its record would run
  // again at the next start. False once a stop came first.
  const auto held = [&](std::string_view doing, const std::function<common::Status()>& step) {
    for (;;) {
      const common::Status done = step();
      if (done.ok()) {
        end_hold(state, HoldStep::Final);
        return true;
      }
      begin_hold(state, HoldStep::Final, fmt::format("{}: {}", doing, done.error()));
      if (settings.stop()) return false;
      wait_in_hold(state, [&](std::chrono::milliseconds d) { settings.sleep(d); });
      if (settings.stop()) return false;
    }
  };
  const auto stopped_unrecorded = [&] {
    log(state, fmt::format("[HOLD] stopped before the final turn's record was written; its input "
                           "({} bytes) stays where it came from for the agent's next start",
                           message.size()));
    return FinalEnd::NotRecorded;
  };
  PendingTurn kept;
  if (!held("pending-turn.json could not be written", [&] {
        SignoffRecord folded = fold_into_signoff(state.psyche_id, "", message);
        kept = folded.record;
        return folded.saved;
      })) {
    return stopped_unrecorded();
  }
  const auto logged = [&](const common::Status& saved) {
    if (!saved.ok()) {
      log(state, "[RETRY] " + record_not_written(saved.error()));
    }
  };
  std::optional<std::string> reply;
  TurnEnding ending = TurnEnding::Ran;
  // A failed final turn may leave its input in the session: the next
  // attempt sends the continuation where the transcript shows it.
  bool in_session = false;
  for (;;) {
    if (kept.attempts > 0) {
      log(state, fmt::format("[RETRY] final turn failed; running it again (attempt {}/{})",
                             kept.attempts + 1, MAX_TURN_ATTEMPTS));
    }
    // A turn whose start could not be marked would be taken, after a kill
    // in it, for one that failed: it does not run until it is marked.
    if (!held("pending-turn.json could not be written",
              [&] { return begin_turn(state.psyche_id, kept); })) {
      kept.running = false;
      ending = TurnEnding::Stopped;
      break;
    }
    TurnEnd end;
    std::tie(reply, end) = final_turn(state, message, settings, in_session);
    if (end.ran && !end.session_missing) {
      in_session = true;
      kept.session = state.session_uuid;
    }
    ending = ending_of(end, settings.stop());
    const TurnDecision decision = decide_turn(TurnKind::Final, kept.attempts, ending);
    logged(end_turn(state.psyche_id, kept, decision.attempts));
    if (ending == TurnEnding::Fault) tell_self_of_fault(state, *end.fault);
    if (decision.next != NextStep::TryAgain) break;
  }
  if (ending == TurnEnding::Ran) {
    // Each input the final turn carried is answered to its own sender.
    route_markers(state, message, parse_markers(*reply));
    // The wrapper ends after this turn: its removal is held until it goes
    // through (a stop meanwhile leaves it, said), after any marker whose
    // delivery failed. Until then the record reads as settled, listing the
    // markers still owed, so that the next start delivers those and does
    // not hand its stale signoff to the psyche again.
    auto& owed = state.turn.owed;
    owed.record = kept;
    owed.record_lists.reset();
    const auto settled = [&](common::Status done) {
      if (!done.ok()) (void)keep_record_settled(state);
      return done;
    };
    if (!held("the final turn's answer", [&] { return settled(deliver_owed_markers(state)); }) ||
        !held("pending-turn.json could not be removed",
              [&] { return settled(finish_input(state.psyche_id)); })) {
      log(state, owed.record_lists
                     ? "[RETRY] stopped with pending-turn.json not removed; it reads as settled: "
                       "the next start delivers the markers it lists and removes it"
                     : "[RETRY] stopped with pending-turn.json neither removed nor rewritten as "
                       "settled; the next start hands its stale signoff to the psyche again");
    }
    owed.record.reset();
    owed.record_lists.reset();
    state.turn.input.reset();
  } else {
    // The next start runs it in a fresh session, with turns of its own.
    logged(end_turn(state.psyche_id, kept, 0));
    state.turn.input = kept;
    log(state, fmt::format("[RETRY] the final turn did not go well ({}); its input ({} bytes) "
                           "waits in pending-turn.json for the agent's next start, as {}",
                           ending == TurnEnding::Stopped ? "stopped"
                           : ending == TurnEnding::Fault ? "a fault"
                                                         : "failed",
                           message.size(), common::control_message::STALE_SIGNOFF_TYPE));
  }
  // The context lives in files the psyche edits itself; there is nothing
  // further to commit here.
  log(state, "auto-commit: git_commit_context after final_session");
  log(state, "Final psyche invocation complete, wrapper exiting");
  return FinalEnd::Kept;
}

std::pair<std::optional<std::string>, TurnEnd> resume_session_with_exit(
    WrapperState& state, const std::string& message, const TurnSettings& settings) {
  const auto [first, rest] = message_preview(message);
  log(state, fmt::format("[MSG] from={}: \"{}\"", first, rest));
  const TurnRun run = run_turn(state, kResume, message, settings, record_holds(state, message));
  note_held(state, message, run.end);
  const auto& out = run.out;
  if (!out) return {std::nullopt, run.end};
  if (!common::unicode::is_blank(out->err)) log_block(state, "[PSYCHE] resume stderr:", out->err);
  if (out->out.empty()) {
    log(state, fmt::format("[PSYCHE] resume (exit={}): (no output)", out->exit_code));
    return {std::nullopt, run.end};
  }
  std::string reply = extract_result_text(out->out);
  log_block(state, fmt::format("[PSYCHE] resume (exit={}):", out->exit_code), reply);
  log(state, "auto-commit: git_commit_context after resume_session_with_exit");
  record_session_row(state.self_id, state.session_uuid, "pulse");
  return {std::move(reply), run.end};
}

TurnOutcome resume_session_outcome(WrapperState& state, const std::string& message,
                                   const TurnSettings& settings) {
  auto [reply, end] = resume_session_with_exit(state, message, settings);
  if (!end.failed() && is_usable(reply, end.exit_code)) return {std::move(reply), std::move(end)};
  log(state, fmt::format("[PSYCHE] resume gave no usable reply (exit={})", end.exit_code));
  return {std::nullopt, std::move(end)};
}

std::optional<std::string> resume_session_checked(WrapperState& state, const std::string& message,
                                                  const TurnSettings& settings) {
  return resume_session_outcome(state, message, settings).reply;
}

TurnEnd init_session(WrapperState& state, const TurnSettings& settings) {
  auto uuid = common::session_id::generate_uuid_v4();
  if (!uuid.ok()) {
    log(state, fmt::format("[PSYCHE] init_session: no new session id: {}", uuid.error()));
    return {};
  }
  state.session_uuid = *uuid;
  // The first turn of a cold start: `live start` waits for its fate.
  const bool first = !state.hydrated_from_handoff && state.iteration == 0;
  if (first) {
    (void)common::turn_fault::write_first_turn(
        state.psyche_id, {common::turn_fault::FirstTurn::State::Running, std::nullopt});
  }
  // Published before the first turn: `live start` waits only briefly for
  // it, and a first turn takes longer than that.
  const common::wrapper_state::WrapperHandoffState published{state.session_uuid, state.gen,
                                                             settings.now()};
  if (auto written = common::wrapper_state::write_wrapper_state(state.psyche_id, published);
      !written.ok()) {
    log(state,
        fmt::format("[PSYCHE] init_session: wrapper-state.json not written: {}", written.error()));
  }
  log(state,
      fmt::format("[PSYCHE] init_session: fresh session {} (psyche.md)", state.session_uuid));
  const TurnRun run = run_program(state, kInit, turn_args("--session-id", state.session_uuid),
                                  psyche_instructions(state.self_id), settings);
  if (first) report_first_turn(state, run.end);
  const auto& out = run.out;
  if (!out) return run.end;
  if (!common::unicode::is_blank(out->err)) log_block(state, "[PSYCHE] init stderr:", out->err);
  if (out->out.empty()) {
    log(state, fmt::format("[PSYCHE] init (exit={}): (no output)", out->exit_code));
  } else {
    log_block(state, fmt::format("[PSYCHE] init (exit={}):", out->exit_code),
              extract_result_text(out->out));
  }
  return run.end;
}

PulseRecovery handle_pulse_trigger_recovery(WrapperState& state, const std::string& message,
                                            const TurnSettings& settings) {
  log(state,
      fmt::format("[RECOVERY] pulse got no reply; tier 1: one retry with {}", state.cli_binary));
  const auto [reply, end] = resume_session_with_exit(state, message, settings);
  const std::int32_t exit_code = end.exit_code;
  if (is_usable(reply, exit_code)) {
    log(state, "[RECOVERY] tier 1 recovered the pulse");
    return {true, 1};
  }
  if (state.cli_binary == ZUB_BINARY) {
    log(state, fmt::format("[RECOVERY] tier 1 failed (exit={}); already on {}, pulse dropped",
                           exit_code, ZUB_BINARY));
    return {false, 1};
  }
  if (!common::spawn::find_program(std::string(ZUB_BINARY))) {
    log(state, fmt::format("[RECOVERY] tier 1 failed (exit={}); {} not on PATH, pulse dropped",
                           exit_code, ZUB_BINARY));
    return {false, 1};
  }
  log(state, fmt::format("[RECOVERY] tier 1 failed (exit={}); tier 2: retry with {}", exit_code,
                         ZUB_BINARY));
  const std::string previous = state.cli_binary;
  state.cli_binary = std::string(ZUB_BINARY);
  const auto [zub_reply, zub_end] = resume_session_with_exit(state, message, settings);
  const std::int32_t zub_exit = zub_end.exit_code;
  if (is_usable(zub_reply, zub_exit)) {
    log(state,
        fmt::format("[RECOVERY] tier 2 recovered the pulse; cli_binary is now {}", ZUB_BINARY));
    return {true, 2};
  }
  state.cli_binary = previous;
  log(state, fmt::format("[RECOVERY] tier 2 failed (exit={}); staying on {}, pulse dropped",
                         zub_exit, previous));
  return {false, 2};
}

std::vector<Marker> parse_markers(std::string_view reply) {
  return common::markers::parse_markers(reply);
}

void emit_inwrapper_boot(std::string_view self_id, std::string_view session_id) {
  const auto status = live::context::read_psyche_status(self_id);
  (void)common::tracked::seal_and_rotate(self_id, status ? status->generation : 1);
  record_session_row(self_id, session_id, "boot");
}

}  // namespace live::wrapper
