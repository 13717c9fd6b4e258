// The receiving side of a perch: `kiv poll`. It registers the perch's
// listener, takes deliveries from the listener and the spool, and prints
// each as one EVENT line (or a group of EVENT-PART lines) on standard
// output, flushed at once. The poll of a live agent's own perch also fires
// the agent's due alarms and announces its file drops to its psyche.
//
// It ends after one event (--once), after a quiet pulse interval
// (--pulse-interval), when stopped (SIGINT, SIGTERM, SIGHUP), when its
// perch's `ready` file is removed, or by handing over to a newer build. A
// poll that ends in any way but a handoff leaves its perch armed: registry
// row removed, record pid "BUSY", frames still queued moved to the spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace kiv::poll {

using PollArgs = cli::Commands::Poll;

/// Environment variable present in a poll started by a handoff.
inline constexpr const char* HANDOFF_CHILD_ENV = "KIV_HANDOFF_CHILD";

/// The arguments a poll hands its successor: "poll", then "--psyche" (which
/// wins) or "--live" when set, then "--", id, "listen".
std::vector<std::string> argv_rewrite(const std::string& id, bool live, bool psyche);

/// True when KIV_HANDOFF_CHILD is present (any value, empty included).
bool is_handoff_child();

/// The instant a round's wait ends: `base_ms` from now, or earlier when the
/// next alarm (Unix seconds) comes sooner; never in the past.
std::chrono::steady_clock::time_point compute_loop_deadline(
    std::uint64_t base_ms, std::optional<std::int64_t> next_alarm);

/// The pulse line: "PULSE_TRIGGER (<UTC time>)".
std::string pulse_line();

/// Runs `kiv poll`; returns the process exit status (0 for every normal
/// end, 1 when the perch cannot be set up, 2 when a handoff is deferred to
/// the wrapper).
int run_poll(const PollArgs& args);

}  // namespace kiv::poll
