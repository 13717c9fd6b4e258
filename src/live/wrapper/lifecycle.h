// Birth, log and end of a psyche wrapper process: the check of its
// arguments, the construction of its state (cold, or rehydrated from a
// predecessor's handoff), its private log, the start-up drain of stale
// signoffs, the conversion of its fresh-launch instant to and from Unix
// seconds for a handoff, its pid file, and the clean-up after its loop.
//
// The log, <home>/logs/<self_id>/wrapper.log, holds the psyche's turn text,
// so its directory is 0700 and the file 0600. Every line is one append
// (open, one write, close): lines of a wrapper and of a successor starting
// beside it never mix, and a line is on disk when log() returns. The live
// agents' start relocates the previous generation's log.
//
// The pid file (live::start::psyche_wrapper_pid_file) names the running
// wrapper: written at start, rewritten with the successor's pid by a
// handoff, removed by the clean-up only while it still names this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "live/wrapper/state.h"

namespace live::wrapper {

/// The longest Self id whose psyche id (id + "-psyche") is still a
/// well-formed agent id.
inline constexpr std::size_t MAX_SELF_ID_LEN = 57;

/// Success when the `_psyche-wrapper` arguments can run a wrapper: a
/// well-formed agent id of at most MAX_SELF_ID_LEN bytes and a period of at
/// least one second; otherwise the reason, one line.
common::Status validate_wrapper_args(std::string_view self_id, std::uint64_t period);

/// <home>/logs/<self_id>/wrapper.log. Creates the directories (0700) when
/// missing; a directory that cannot be created only means lost log lines.
std::filesystem::path wrapper_log_path(std::string_view self_id);

/// True when this wrapper was started by a handoff: NUQ_WRAPPER_HANDOFF is
/// "1" (any other value, or none, means a cold start).
bool started_by_handoff();

/// The state of a new wrapper for arguments that passed
/// validate_wrapper_args. A handoff start consumes the psyche's
/// wrapper-state.json and, when it held a state, takes the session,
/// generation and fresh-launch time from it and writes the file back for
/// its other readers; a missing or malformed file means a cold start.
WrapperState new_state(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                       const std::string& session_name);

/// Appends "[HH:MM:SS] message\n" (local time of day) to the log. Never
/// fails: a line that cannot be written is lost.
void log(const WrapperState& state, std::string_view message);

/// A cold start's signoff step could not be taken (`what`, one line naming
/// the file and the cause): the wrapper holds (hold.h), waits, and answers
/// true to have the step tried again, false once a stop was asked for.
/// Without one, the step is given up (logged) as if nothing waited.
using StartHold = std::function<bool(const std::string& what)>;

/// The ids of the pending rows of the psyche's spool that hold an
/// init_signoff envelope, oldest first. A cold start takes them before its
/// first turn: they were sent to a wrapper that is gone, and are the
/// start's stale signoffs. A signoff that arrives after that (during the
/// first turn) is the current one. A spool that cannot be read is held
/// until it reads (a signoff in it taken later for the current one would
/// end the psyche); nothing when a stop came first or, without `hold`, at
/// once.
std::optional<std::vector<std::int64_t>> waiting_signoff_ids(const WrapperState& state,
                                                             const StartHold& hold = {});

/// Takes the stale signoffs out of the psyche's spool: of the pending rows
/// whose ids are in `stale`, those holding an init_signoff envelope are
/// marked delivered and logged as discarded, so that none can end this
/// wrapper; what they say is not lost but waits, as stale_signoff envelopes
/// (common::control_message::as_stale_signoff), in the psyche's
/// pending-turn.json (after any input already waiting there), which the
/// loop runs before its first poll. It is written before the rows are
/// marked: a wrapper killed in between hands it over twice, never not at
/// all. Each step that fails (the spool's read, the claim, the record's
/// write, a mark) is held and tried again: a row left pending would reach
/// the loop as a current signoff. Other rows keep their order. False when
/// a stop came before it was done.
bool drain_stale_init_signoffs(WrapperState& state, const std::vector<std::int64_t>& stale,
                               const StartHold& hold = {});

/// A cold start's view of the signoffs its predecessor had already taken
/// (in pending-turn.json or taken-inputs.json, left by a wrapper that was
/// killed or stopped): they were meant for that wrapper, so they are
/// rewritten as stale signoffs, which the psyche hears without this wrapper
/// ending. A rewrite that fails is held and tried again; false when a stop
/// came first.
bool stale_saved_signoffs(WrapperState& state, const StartHold& hold = {});

/// The monotonic instant of the Unix second `epoch`, seen from the
/// monotonic reading `mono_now` taken at the Unix second `wall_now`: now
/// for an epoch not in the past, and for one further back than the
/// monotonic clock reaches.
MonotonicClock::time_point epoch_to_instant(std::int64_t epoch, MonotonicClock::time_point mono_now,
                                            std::int64_t wall_now);

/// The Unix second of `instant`, seen from the same pair of readings.
std::int64_t instant_to_epoch(MonotonicClock::time_point instant,
                              MonotonicClock::time_point mono_now, std::int64_t wall_now);

/// The two conversions against the clocks now (a wall clock before 1970
/// counts as 0).
MonotonicClock::time_point epoch_to_instant(std::int64_t epoch);
std::int64_t instant_to_epoch(MonotonicClock::time_point instant);

/// Writes this process's pid to the Self's pid file, replacing it whole.
common::Status write_pid_file(const WrapperState& state);

/// The end of a run: soft-stops the psyche's perch (its ready file and
/// markers go; directory, record and spool stay) and removes the pid file
/// when it names this process.
void cleanup(const WrapperState& state);

}  // namespace live::wrapper
