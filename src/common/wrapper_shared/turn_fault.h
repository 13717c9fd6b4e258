// Why a psyche turn cannot run, when trying again will not change it, and
// how the wrapper tells `live start` what became of the psyche's first
// turn.
//
// A turn fails for two kinds of reasons. A server error, an overload or a
// turn cut short may pass by itself, and the wrapper tries the input again.
// A `claude` that cannot be started, a refused login or the client's
// refusal of an option stay until the user acts; trying again only burns
// the input's attempts. Those are a TurnFault: the client's own line, and
// what the user can do. The client retries a refused login by itself for
// minutes; its streamed retry event tells the fault at the first retry.
//
// The first-turn file, "first-turn.json" in the psyche's perch, carries the
// first turn's fate from the detached wrapper to the `live start` that
// waits for it:
//
//   {"state":"running"}                          before the first turn
//   {"state":"ended"}                            it ran (well or not)
//   {"state":"blocked","cause":"...","advice":"..."}   a TurnFault stopped it
//
// Written whole through a temporary sibling and a rename by the one wrapper
// of the agent; `live start` removes it before it starts the wrapper and
// only reads it afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace common::turn_fault {

/// A cause that trying the turn again will not cure.
struct TurnFault {
  /// The client's own line (or the system's, when it did not start).
  std::string cause;
  /// What the user can do about it.
  std::string advice;
  bool operator==(const TurnFault&) const = default;
};

/// The fault of a turn whose program could not be started: `error` is the
/// system's description.
TurnFault not_started(std::string_view program, std::string_view error, std::string_view self_id);

/// The fault a turn's output reports (its standard output in any of the
/// client's print forms, and its standard error): a refused login or a
/// refused option. Nothing for any other failure.
std::optional<TurnFault> fault_of_output(std::string_view out, std::string_view err,
                                         std::string_view self_id);

/// The fault that one line of the client's streamed output (stream-json)
/// tells while the client is still at work: its event of a retry after a
/// refused login ({"type":"system","subtype":"api_retry","error_status":401,
/// "error":"authentication_failed",...}). The client retries that for
/// minutes, in vain; a retry of anything else (an overload, a server error,
/// a rate limit) may succeed and gives nothing.
std::optional<TurnFault> fault_of_retry_line(std::string_view line, std::string_view self_id);

/// True when the output says that the session to resume does not exist.
bool session_not_found(std::string_view out, std::string_view err);

/// The first turn's fate as the first-turn file holds it.
struct FirstTurn {
  enum class State { Running, Ended, Blocked };
  State state = State::Running;
  /// Blocked: why.
  std::optional<TurnFault> fault;
};

/// kivery/<psyche_id>/first-turn.json
std::filesystem::path first_turn_path(std::string_view psyche_id);

/// Replaces the first-turn file of perch `psyche_id`.
Status write_first_turn(std::string_view psyche_id, const FirstTurn& turn);

/// The first-turn file of perch `psyche_id`; nothing when it is missing or
/// does not parse.
std::optional<FirstTurn> read_first_turn(std::string_view psyche_id);

/// Removes the first-turn file of perch `psyche_id`, if any.
void clear_first_turn(std::string_view psyche_id);

/// The lock `live start` (and `live revive`) of agent `self_id` holds from
/// before it starts the wrapper until it has told the user how the start
/// went, its wait for the first turn included: while it is held, the start
/// may still read the first-turn file and report a fault itself.
/// <status>/.start-<self_id>.lock
std::filesystem::path start_lock_path(std::string_view self_id);

}  // namespace common::turn_fault
