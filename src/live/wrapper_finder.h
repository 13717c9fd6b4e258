// Finding the running psyche wrapper of a live agent, and the other hidden
// commands of ours that run for long (the Spine and its Touch).
//
// A process is the wrapper of agent <id> only while it is this user's and
// runs our own executable (kiv::perch_process::runs_our_executable: the
// same file, or another installed build of ours) with the arguments
// `_psyche-wrapper <id> ...`, for our home: its environment resolves to the
// same home directory as ours (by the rules every path of the home follows:
// NUQ_HOME, else the platform default from HOME, XDG_DATA_HOME and the
// rest), since an agent of the same name under another home is another
// agent, and a process whose environment we cannot read is not ours. Nothing else makes a process a
// wrapper: the pid file (live::start::psyche_wrapper_pid_file) is only a
// hint, since the id it names may have passed to any other program, and is
// checked the same way before it is believed. Without a confirmed hint the
// whole process list is read. The Spine and the Touch are recognised by the
// same rule, with their own command and first argument.
//
// Reads only; shares nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live::wrapper_finder {

/// The hidden command that runs a psyche wrapper.
inline constexpr std::string_view PSYCHE_WRAPPER_COMMAND = "_psyche-wrapper";

/// A running psyche wrapper and the agent it serves, with the rest of the
/// arguments it was started with (`_psyche-wrapper <self_id> <period> <gen>
/// <session_name>`), each empty when missing.
struct RunningWrapper {
  std::uint32_t pid = 0;
  std::string self_id;
  std::string period;
  std::string gen;
  std::string session_name;
  bool operator==(const RunningWrapper&) const = default;
};

/// True while `pid` runs our executable with the arguments
/// `<command> <first_arg> ...` for our home. False for 0, ids above INT_MAX
/// and the calling process.
bool runs_command_for(std::uint32_t pid, std::string_view command, std::string_view first_arg);

/// Every running process of ours (as runs_command_for) with the arguments
/// `<command> <first_arg> ...`, by pid.
std::vector<std::uint32_t> find_command(std::string_view command, std::string_view first_arg);

/// True while `pid` runs our executable with the arguments
/// `_psyche-wrapper <self_id> ...` for our home.
bool is_wrapper_of(std::uint32_t pid, std::string_view self_id);

/// The pid the agent's pid file names: decimal digits only, no line feed,
/// not 0 and within 32 bits. Nothing for a missing or malformed file. Only
/// a hint: check it with is_wrapper_of.
std::optional<std::uint32_t> read_pid_file(std::string_view self_id);

/// The psyche wrapper of our home that `pid` runs, whatever its agent
/// (a well-formed id); nothing when it runs none.
std::optional<RunningWrapper> wrapper_at(std::uint32_t pid);

/// Every running psyche wrapper of our home whose agent id is well formed,
/// by pid.
std::vector<RunningWrapper> list_wrappers();

/// The running wrapper of `self_id` (a valid agent id): the pid file's
/// process when it is one, else the first found in the process list.
std::optional<RunningWrapper> find_running_wrapper(std::string_view self_id);

/// The pid of find_running_wrapper.
std::optional<std::uint32_t> find_wrapper(std::string_view self_id);

/// The period a wrapper was started with, when its argument is a whole
/// number of seconds (decimal digits only, within 64 bits).
std::optional<std::uint64_t> period_of(const RunningWrapper& wrapper);

}  // namespace live::wrapper_finder
