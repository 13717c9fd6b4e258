// The psyche's turns: each one a non-interactive run of the Claude program
// in the psyche's session, with the text on standard input:
//
//   <cli_binary> -p --resume <session_uuid> --model sonnet --fallback-model
//       opus --effort medium --dangerously-skip-permissions
//       --disable-slash-commands --tools Read,Edit,Write
//       --output-format stream-json --verbose --setting-sources user
//
// (as root "--permission-mode acceptEdits" stands for the permission
// option), run in the tracked-store root (psyche_dir), with our environment
// less KIV_SESSION_ID and marked KIV_ECHO_COMMUNE=1 (kiv's hooks stay
// silent in a run of ours) and CLAUDE_CODE_DISABLE_CLAUDE_MDS=1 (with the
// last option: no memory file or project settings another user could have
// left, common/wrapper_shared/client_sources.h), and the input
// "[Current time: <local RFC 3339>]\n" + message + passive-context block.
// A fresh session (init_session) is the same command with "--session-id
// <new uuid>" in place of "--resume", given the psyche's standing
// instructions (psyche.md, compiled in).
//
// Everything a turn sends and gets is written to the wrapper log: the input
// as a block, the reply (drawn from the output by extract_result_text) and
// standard error as blocks. Turns that printed something record the
// session's "pulse" row in the agent's session log.
//
// A turn that fails is retried by the loop; the client keeps a prompt in
// its session before the model answers, so once a turn on the loop's input
// (TurnRecord::input) has run in a session, a later turn on it in that
// session sends CONTINUATION_TEXT instead of the message again, but only
// when the session's transcript shows a prompt holding it. Where nothing
// shows it (no config root, no transcript, one that cannot be read or
// holds no prompt of a form we know) the message is sent whole again: a
// duplicate is allowed, a loss is not. A turn ended by a
// terminating signal from outside (a stop) reports so, and is not counted
// by the loop as a failure. A session the client never kept (its first turn failed
// early) is created by the next turn, with the standing instructions
// first. Each turn reports how it ended (TurnEnd, loop.h), a failure that
// trying again will not cure as a TurnFault (common/wrapper_shared/turn_fault.h);
// the loop decides what follows. The first turn's fate goes to
// first-turn.json for `live start`. The client retries a refused login for
// minutes by itself: a turn whose streamed output shows such a retry is
// ended there (its process group killed) and reports the fault at once.
//
// A turn is bounded: one that outlives its limit has its process group
// killed and counts as a failed wait (exit -1), so one hung `claude` never
// stops the psyche. A turn also ends when the wrapper dies, however it
// dies, since only the wrapper holds its limit. One turn at a time, on the
// wrapper's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/wrapper_shared/claude_output.h"
#include "live/wrapper/loop.h"
#include "live/wrapper/state.h"

namespace live::wrapper {

using common::claude_output::extract_result_text;

/// How long one psyche turn may run before its process group is killed.
inline constexpr std::chrono::minutes PSYCHE_TURN_LIMIT{30};

/// The alternative Claude front-end that the pulse recovery falls back to.
inline constexpr std::string_view ZUB_BINARY = "zub";

/// How turns run. Tests shorten the limit and fix the clock.
struct TurnSettings {
  std::chrono::milliseconds limit = PSYCHE_TURN_LIMIT;
  /// Unix seconds now: the time line of the input and the alarms still due.
  std::function<std::int64_t()> wall_now;
  /// Whether a stop from outside was asked for (the signal handlers'
  /// flag when unset).
  std::function<bool()> stop_requested;
  /// Blocks the wrapper's thread for a hold's wait (hold.h), returning
  /// early once a stop is asked for; in slices of the real clock when
  /// unset.
  std::function<void(std::chrono::milliseconds)> sleep_for;

  /// The production settings (the system clock, PSYCHE_TURN_LIMIT).
  static TurnSettings standard();
  std::int64_t now() const;
  bool stop() const;
  void sleep(std::chrono::milliseconds duration) const;
};

/// The arguments of a turn: "-p", `session_flag` ("--resume", or
/// "--session-id" for a fresh session), the id, then the model, effort,
/// permission, tool and output options, and the setting sources. With `full_rights` (root) the
/// permission option is "--permission-mode acceptEdits", which the client
/// accepts there, in place of "--dangerously-skip-permissions".
std::vector<std::string> turn_args(std::string_view session_flag, std::string_view session_uuid,
                                   bool full_rights);
/// turn_args for the rights this process runs with.
std::vector<std::string> turn_args(std::string_view session_flag, std::string_view session_uuid);

/// What a retry sends in place of an input that the session holds already
/// (the client keeps a prompt before the model answers it).
inline constexpr std::string_view CONTINUATION_TEXT =
    "[Your turn on the message above failed before it ended, so it runs again here; the message "
    "is not sent twice. Answer it now, as that turn would have.]";

/// "[Current time: <now as local RFC 3339>]\n" + CONTINUATION_TEXT + the
/// passive-context block.
std::string compose_continuation(const WrapperState& state, std::int64_t now);

/// "[Current time: <now as local RFC 3339>]\n" + the note of a dropped
/// input (with its line feed), if one waits + message + the passive-context
/// block of alarms due after `now`.
std::string compose_turn_input(const WrapperState& state, std::string_view message,
                               std::int64_t now);

/// The psyche's standing instructions for `self_id`: psyche.md with the id
/// filled in.
std::string psyche_instructions(std::string_view self_id);

/// Each line of `text` as ">>>  <line>\n" (">>>  (empty)\n" for a blank
/// text): a block of the log.
std::string block_lines(std::string_view text);

/// Logs `label` as a line, then each line of `text` as ">>>  <line>"
/// without a time (">>>  (empty)" for a blank text).
void log_block(const WrapperState& state, std::string_view label, std::string_view text);

/// The two fields of a turn's "[MSG] from=...: \"...\"" line: the first
/// line of the trimmed message cut to 40 characters, and the further lines
/// each followed by a blank, run together, cut to 100 characters, trimmed.
std::pair<std::string, std::string> message_preview(std::string_view message);

/// What became of the final turn's input.
enum class FinalEnd {
  /// Its record was written: a turn on it went well (the record gone), or
  /// it waits in pending-turn.json for the agent's next start.
  Kept,
  /// A stop came while its record could not be written: no turn ran, and
  /// the input stays where it came from (the caller keeps it there).
  NotRecorded,
};

/// The psyche's last turn on `message`, run again while it fails (a
/// non-zero exit, a kill, its time limit, or no start), up to
/// MAX_TURN_ATTEMPTS turns in all, the later ones as continuations, and not
/// after a stop from outside. Its input waits in pending-turn.json as a
/// stale signoff (common::control_message::as_stale_signoff) from before
/// the first turn until one went well; when none did it stays there for the
/// agent's next start. A step whose record could not be written does not
/// run: the record's write, its mark before each turn and its removal after
/// the good one are held (hold.h) until they go through or a stop comes;
/// while the removal waits, the record reads as settled (keep_record_settled,
/// loop.h), so that a next start delivers the markers it lists and does not
/// hand the signoff to the psyche again. The REPLY and NOTIFY markers of a good one are routed like
/// an ordinary turn's (route_markers), so a message the final turn carried is answered to its
/// sender. The wrapper stops after it in every case.
FinalEnd final_session(WrapperState& state, const std::string& message,
                       const TurnSettings& settings);

/// One resumed turn: the reply (nothing when the program printed nothing)
/// and how it ended (its exit code -1 when it could not be started, was
/// ended by a signal, or could not be waited for, its time limit included).
std::pair<std::optional<std::string>, TurnEnd> resume_session_with_exit(
    WrapperState& state, const std::string& message, const TurnSettings& settings);

/// The loop's turn: the reply of resume_session_with_exit when the turn
/// exited 0 with a reply that is not blank, otherwise nothing (logged);
/// failed when its exit code is not 0 (-1 included: killed, timed out, not
/// started), so that its input is kept.
TurnOutcome resume_session_outcome(WrapperState& state, const std::string& message,
                                   const TurnSettings& settings);

/// The reply of resume_session_outcome.
std::optional<std::string> resume_session_checked(WrapperState& state, const std::string& message,
                                                  const TurnSettings& settings);

/// Starts a fresh psyche session: makes a new session id, publishes it
/// (with `gen` and now) in the psyche's wrapper-state.json for `live start`
/// and `live signoff`, sets session_uuid, then runs the first turn with
/// psyche.md as input, logged like a turn; how that turn ended. Without a
/// random source the session stays as it was (logged; nothing ran).
TurnEnd init_session(WrapperState& state, const TurnSettings& settings);

/// After a pulse that got no reply: tier 1 retries the turn once with the
/// current program; tier 2, when zub is on PATH and not already in use,
/// retries with zub and, when that gives a reply, keeps zub as cli_binary
/// for the rest of the wrapper's life. Whether a retry got a reply, and
/// how many it ran.
PulseRecovery handle_pulse_trigger_recovery(WrapperState& state, const std::string& message,
                                            const TurnSettings& settings);

/// The reply's markers in order (common/wrapper_shared/markers.h).
std::vector<Marker> parse_markers(std::string_view reply);

/// After a fresh session of the daily refresh: seals the agent's session
/// log under the generation of its psyche status (1 without one), then
/// appends the "boot" row of `session_id`. Failures are ignored.
void emit_inwrapper_boot(std::string_view self_id, std::string_view session_id);

}  // namespace live::wrapper
