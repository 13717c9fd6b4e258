// Finding the running psyche wrapper of a live agent.
//
// A process is the wrapper of agent <id> only while it runs our own
// executable (kiv::perch_process::runs_our_executable: the same file name,
// so another installed build counts) with the arguments
// `_psyche-wrapper <id> ...`, for our home: it was started with the same
// NUQ_HOME as ours (both without one counts as the same), since an agent of
// the same name under another home is another agent, and a process whose
// environment we cannot read is not ours. Nothing else makes a process a
// wrapper: the
// pid file (live::start::psyche_wrapper_pid_file) is only a hint, since the
// id it names may have passed to any other program, and is checked the
// same way before it is believed. Without a confirmed hint the whole
// process list is read.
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

/// A running psyche wrapper and the agent it serves.
struct RunningWrapper {
  std::uint32_t pid = 0;
  std::string self_id;
  bool operator==(const RunningWrapper&) const = default;
};

/// True while `pid` runs our executable with the arguments
/// `_psyche-wrapper <self_id> ...` for our home. False for 0, ids above
/// INT_MAX and the calling process.
bool is_wrapper_of(std::uint32_t pid, std::string_view self_id);

/// The pid the agent's pid file names: decimal digits only, no line feed,
/// not 0 and within 32 bits. Nothing for a missing or malformed file. Only
/// a hint: check it with is_wrapper_of.
std::optional<std::uint32_t> read_pid_file(std::string_view self_id);

/// Every running psyche wrapper of our home whose agent id is well formed,
/// by pid.
std::vector<RunningWrapper> list_wrappers();

/// The running wrapper of `self_id` (a valid agent id): the pid file's
/// process when it is one, else the first found in the process list.
std::optional<std::uint32_t> find_wrapper(std::string_view self_id);

}  // namespace live::wrapper_finder
