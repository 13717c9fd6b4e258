// The receiving side of a perch: `kiv poll`. It registers the perch's
// listener, takes deliveries from the listener and the spool, and prints
// each as one EVENT line (or a group of EVENT-PART lines) on standard
// output, flushed at once. The poll of a live agent's own perch also fires
// the agent's due alarms and announces its file drops to its psyche.
//
// A delivery counts as taken only once its line is out: a frame is taken
// off its connection after it is printed (its sender spools it otherwise),
// and a spooled row is claimed, printed, then marked delivered. Whatever
// ends the poll, even SIGKILL, a message it had not printed reaches the
// perch's next reader; a kill landing between printing a line and
// recording it can show that one message twice. A mark that fails (not
// for a busy spool) is tried twice more after a short pause.
//
// The wrapper's inner poll hands a delivery over by saving it in the
// wrapper's file of taken inputs (common/wrapper_shared/taken_inputs.h) first; a
// spooled row is then marked, and a frame taken (its sender's stored copy
// marked, when the sender gave up waiting), before it is printed, so that
// a mark that still fails can take the saved input back, and the row or
// copy stays in the spool alone rather than in both places. A mark whose
// commit failed after it reached the spool's log may still come back at the
// log's next recovery: it is settled under the spool's write lock first, so
// an input is taken back only from a row that can no longer read delivered,
// and one whose mark took effect after all goes on as marked. When the
// disk refuses both the mark and what settling it needs (the look, the
// rewrite of the wrapper's file), the input would stand in both places:
// the poll holds instead, keeping its claim so that no other reader takes
// the row, says so once on standard error, and tries again, waiting longer
// each time (waits::UNSETTLED_FIRST_WAIT up to UNSETTLED_LONGEST_WAIT),
// until one goes through. Only a stop ends that hold early, and a copy the
// poll cannot find in the spool after its mark failed may be none at all:
// each leaves the input saved, said to run once more.
//
// Only one poll serves a perch: a poll holds the perch's poll lock while it
// runs, and a second poll of the same perch takes it over, asking the first
// to end (and ending it at once if it will not) before it registers. The
// session's monitor restarting its poll must succeed even when the old one
// lingers, and the old one's output is then read by nobody.
//
// A poll sets its perch up (record, then the "ready" file), except a
// wrapper's inner poll (--psyche under the wrapper): that perch's ready file
// belongs to the wrapper's start and stop, and an inner poll that finds it
// gone ends without serving, so a stop racing the wrapper's next poll
// cannot bring the stopped perch back up.
//
// A spool it cannot read or claim from (not a busy one) is said once on
// standard error; the poll serves its listener and tries again each round,
// but one asked for a single event ends then with a failure.
//
// It ends after one event (--once), after a quiet pulse interval
// (--pulse-interval), when stopped (SIGINT, SIGTERM, SIGHUP), when its
// perch's `ready` file is removed, when taken over, or by handing over to a
// newer build. A poll that ends in any way but a handoff leaves its perch
// armed: registry row removed, record pid "BUSY", frames not yet printed
// reset so that their senders spool them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/messaging/waits.h"
#include "common/wrapper_shared/handoff.h"

namespace kiv::poll {

using PollArgs = cli::Commands::Poll;

/// The lock file, in the perch directory, that the serving poll holds.
inline constexpr const char* POLL_LOCK_FILE = "poll.lock";

/// How much longer than two stop grace periods a poll taking a perch over
/// waits for the serving poll's lock.
inline constexpr auto TAKEOVER_EXTRA = common::waits::TAKEOVER_EXTRA;

/// Spool rows a poll claims at a time.
inline constexpr std::size_t CLAIM_BATCH = 64;

/// How long a poll keeps trying to mark a printed row delivered while its
/// spool stays locked by another writer past the busy timeout.
inline constexpr auto MARK_WAIT = common::waits::MARK_WAIT;

/// Environment variable present in a poll started by a handoff.
inline constexpr const char* HANDOFF_CHILD_ENV = common::handoff::HANDOFF_CHILD_ENV;

/// The arguments a poll hands its successor: "poll", then "--psyche" (which
/// wins) or "--live" when set, then "--", id, "listen".
std::vector<std::string> argv_rewrite(const std::string& id, bool live, bool psyche);

/// The arguments a poll started with `args` hands its successor:
/// argv_rewrite's, with the bounds of the poll before "--": "--once" and
/// "--pulse-interval N" when given, and always "--timeout N", so a poll that
/// ends by itself is never replaced by one that runs on.
std::vector<std::string> successor_argv(const PollArgs& args);

/// True when KIV_HANDOFF_CHILD is present (any value, empty included).
bool is_handoff_child();

/// The instant a round's wait ends: `base_ms` from now, or earlier when the
/// next alarm (Unix seconds) comes sooner; never in the past, and the
/// latest instant the clock holds when `base_ms` reaches past it.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t base_ms,
                                                            std::optional<std::int64_t> next_alarm);

/// The pulse line: "PULSE_TRIGGER (<UTC time>)".
std::string pulse_line();

/// Runs `kiv poll`; returns the process exit status (0 for every normal
/// end, 1 when the perch cannot be set up or a message it printed could not
/// be marked delivered, said on standard error, so the next reader shows it
/// once more, when an inner poll's row could not be marked (left in the
/// spool, or said to run once more), or, with --once, when its spool cannot
/// be read or claimed from (a full disk, an I/O error: said with the file
/// and the cause); 2
/// when a handoff is deferred to the wrapper).
int run_poll(const PollArgs& args);

/// A poll of `args` run in this process for a perch that no other poll
/// serves: it never hands over to a newer build (the successor's command
/// line would not keep --once and --pulse-interval) and takes no perch
/// over. Nothing, and nothing done, when another poll holds the perch;
/// otherwise the exit status of run_poll.
std::optional<int> run_poll_unless_served(const PollArgs& args);

}  // namespace kiv::poll
