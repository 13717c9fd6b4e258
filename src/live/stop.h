// Stopping live agents: `live stop [ID] [--all]`, and the stop that
// `live revive` begins with. Stopping an agent takes its psyche's perch down
// (its ready file goes, so a wrapper between two polls ends by itself),
// ends the agent's psyche wrapper together with the processes it started
// (a poll, a Claude turn), and stops the Self's perch as `kiv stop` does.
//
// Only a process confirmed as the agent's wrapper (wrapper_finder.h) and
// the descendants found under it then are signalled: asked to end first,
// ended at once only after a grace period. A pid file naming anything else
// (a reused id, another command of ours) leads to no signal at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace live::stop {

/// How long a wrapper and its children may take to end when asked.
inline constexpr std::chrono::milliseconds WRAPPER_STOP_GRACE{2000};

/// What stopping one agent did.
struct AgentStop {
  /// The wrapper found running, if any.
  std::optional<std::uint32_t> wrapper;
  /// False when a wrapper was found and still runs.
  bool wrapper_ended = true;
  /// False when the Self's perch is still up (its ready file remains).
  bool self_down = true;
  /// False when the psyche's perch is still up (its ready file remains).
  bool psyche_down = true;
};

/// Takes agent `id`'s psyche perch down and ends its verified wrapper with
/// the processes under it (asked first, at once after WRAPPER_STOP_GRACE);
/// prints nothing. The wrapper found, if any, and whether it ended.
AgentStop end_wrapper(const std::string& id);

/// Stops agent `id` (a valid agent id) and prints one line per step taken
/// (the wrapper's, then `kiv stop`'s line for the Self's perch).
AgentStop stop_live_agent(const std::string& id);

/// The agents `live stop --all` stops, sorted: every live perch that is up
/// or whose psyche is up, and every agent with a running wrapper.
std::vector<std::string> running_live_agents();

/// `live stop [ID] [--all]`. No ID: the session's own live agent. Exit 0
/// when every agent is down, 1 when one is not, or for an invalid, unknown
/// or unresolvable id.
int run_stop(const cli::LiveCommands::Stop& args);

}  // namespace live::stop
