// Starting a live agent: `live start <ID> [--period <PERIOD>]` (and the
// start that `live revive` and `live fork` end with). A start records the id
// in the project's agent-id list, brings up the Self's perch and the
// psyche's perch, starts the psyche wrapper (`_psyche-wrapper <id> <period>
// <gen> <session_name>`) detached, and writes the "boot" row of the
// psyche's fresh Claude session once the wrapper has published it in the
// psyche's wrapper-state.json; the agent's status file then names the new
// generation.
//
// Files and who shares them:
// - the pid file <home>/status/.psyche-wrapper-<id>.pid names the running
//   wrapper (decimal, no line feed), replaced whole through an atomic
//   rename: the start writes it right after the spawn, the wrapper writes it
//   again, a handoff rewrites it with the successor's pid, and stops and
//   health checks read it as a hint (wrapper_finder.h);
// - the wrapper's log, whose last run a start copies to
//   <logs>/<id>/previous/ before the new wrapper writes its own;
// - wrapper-state.json in the psyche's perch, written by the wrapper and
//   polled here (a stale one is removed before the spawn, so it can never
//   yield the boot row);
// - first-turn.json in the psyche's perch (common/wrapper_shared/turn_fault.h),
//   in which the wrapper reports its first turn; removed before the spawn,
//   read after it, so that a start whose psyche cannot run fails with the
//   cause and leaves no wrapper behind;
// - the session log, written only through the tracked store, which
//   serialises its writers.
// Two starts of one id take turns on the agent's start lock
// (<home>/status/.start-<id>.lock): the second finds the first one's
// wrapper running and refuses, so one wrapper runs per agent. A `live
// stop` takes no lock: a psyche whose perch went down or whose wrapper
// ended while the start waited is reported as stopped, never as started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/platform/spawn.h"
#include "common/project/agent_ids.h"

namespace live::start {

/// The pulse period when --period is not given, in seconds.
inline constexpr std::uint64_t DEFAULT_PERIOD = 1200;
/// The shortest pulse period accepted: a pulse every 0 s would run one
/// Claude turn after another.
inline constexpr std::uint64_t MIN_PERIOD = 1;

/// Reads of wrapper-state.json while waiting for the wrapper's session, and
/// the pause between two reads.
/// How long a start waits for the psyche's first turn to end, and how often
/// it looks: a turn that the client refuses (a missing `claude`, a refused
/// login) ends within seconds, and then the start fails with its cause.
inline constexpr std::chrono::seconds FIRST_TURN_WAIT{15};
inline constexpr std::chrono::milliseconds FIRST_TURN_POLL{100};
/// The line after the start's next step: Claude Code's Monitor tool ends a
/// stream after a few minutes, and the Self must run the poll again then.
inline constexpr std::string_view MONITOR_REARM_LINE =
    "Claude Code ends a Monitor stream after a few minutes (\"Monitor expired after 5m ... "
    "Re-arm it\"): when it does, run the same poll under the Monitor tool again; messages that "
    "come meanwhile wait for it.\n";
inline constexpr int BOOT_STATE_READS = 8;
inline constexpr std::chrono::milliseconds BOOT_STATE_INTERVAL{250};

/// <home>/status/.psyche-wrapper-<self_id>.pid; creates the status directory
/// (mode 0700) when missing. The id is joined as given: callers pass ids
/// they have validated.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

/// Seals the agent's session log under the generation of its status file (1
/// without one), then waits for the wrapper's session in the psyche's
/// wrapper-state.json (BOOT_STATE_READS reads, BOOT_STATE_INTERVAL apart)
/// and appends its "boot" row. Never fails: every failure, and a session
/// that never shows, is a warning line on standard error.
void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id);

/// Copies `source` (a regular file, never a link) to `dest_dir`/`name`,
/// creating the directory (mode 0700) when missing, then empties `source`.
/// A missing source does nothing; a failed copy leaves the source as it was.
/// Reports nothing.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view name);

/// "<self_id>-psyche-<gen>-<HH>-<MM>" with the local hour and minute of
/// `epoch`.
std::string session_name_for(std::string_view self_id, std::uint32_t gen, std::int64_t epoch);

/// The program started as the wrapper: our own executable. Test builds
/// (KIV_TEST_SEAMS) start the program in KIV_TEST_PSYCHE_WRAPPER_EXE instead
/// when that variable is set and not empty.
std::optional<std::filesystem::path> wrapper_executable();

/// Our environment without NUQ_WRAPPER_HANDOFF, KIV_UNDER_WRAPPER and
/// KIV_HANDOFF_CHILD, which would make a fresh wrapper take itself for a
/// handoff successor or an inner poll.
common::spawn::EnvList wrapper_environment();

/// Where the psyche wrapper keeps its log for an agent; the wrapper owns the
/// place, the start only moves the last log aside.
using WrapperLogPath = std::filesystem::path (*)(std::string_view self_id);

/// One start.
struct StartRequest {
  std::string id;
  /// DEFAULT_PERIOD when absent.
  std::optional<std::uint64_t> period;
  /// Start, or Revive for `live revive`.
  common::agent_ids::BumpEvent event = common::agent_ids::BumpEvent::Start;
};

/// The checks a start of `request` makes before it touches anything, for a
/// command (`command`, such as "live fork") that must not begin its own
/// work when the start would be refused: the ids, the period, what the
/// perches are, a running wrapper, another session. The exit status of the
/// refusal, its line printed on standard error; nothing when the start may
/// go on. The start makes them again itself.
std::optional<int> preflight(const StartRequest& request, const std::string& command);

/// Starts the agent (see the top of this file) and prints two lines on
/// success: what was started, and the command with which the Self streams
/// its perch next. Warns on standard error, and still starts, when no
/// `claude` is on PATH. Returns the exit status: 0 started; 1 for an invalid id, an id
/// that is a psyche's inbox, a perch (the agent's or its psyche's) that is
/// a Spine's or a Touch's, a wrapper already running, an id up under
/// another live Claude session or psyche wrapper, a failed set-up or spawn,
/// or a wrapper that ended before the start was done; 2 for a period below
/// MIN_PERIOD. Refusals write nothing.
int start_live_agent(const StartRequest& request, WrapperLogPath wrapper_log);

/// `live start <ID> [--period <PERIOD>]`.
int run_start(const cli::LiveCommands::Start& args, WrapperLogPath wrapper_log);

/// `live revive <ID> [--period <PERIOD>]`: stops the agent as `live stop`
/// does, then starts it with the Revive event. Refused, before anything is
/// stopped, for an id that never was a live agent (no running wrapper, no
/// live record, no status file) and for an id up under another live Claude
/// session.
int run_revive(const cli::LiveCommands::Revive& args, WrapperLogPath wrapper_log);

/// The Claude process of another live session that has `id`'s perch up,
/// when there is one: the perch's ready file exists, its session is not
/// ours (KIV_SESSION_ID), and its Claude process (the record's parent_pid,
/// else the Claude ancestor of its numeric pid) runs and is not ours.
std::optional<std::uint32_t> owner_in_other_session(std::string_view id);

}  // namespace live::start
