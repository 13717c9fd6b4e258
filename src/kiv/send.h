// Delivery of one message to a perch: straight to its loopback listener when
// one is registered and reachable, otherwise into its spool. The `send`
// command is its command-line face; other subsystems call deliver_body
// in-process.
//
// A message is spooled whenever its frame was not written, and a delivery
// that could do neither says so in its result: nothing is lost silently.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/result.h"

namespace kiv::send {

/// Limit on opening the connection to a registered address.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

/// How long a sender waits for the listener to take its frame. A listener
/// that has not closed the connection by then still holds the frame in its
/// queue, and the frame counts as delivered.
inline constexpr std::chrono::seconds ACK_TIMEOUT{2};

/// Which road a delivered message took.
enum class Route { Listener, Spool };

/// Writes one frame to the target's listener, or spools the message when
/// that is not possible (no row, a dead owner, a refused or failed
/// connection, a payload too large for a frame). Fails only when the message
/// could be neither written nor spooled.
common::Result<Route> deliver_or_spool(std::string_view target, std::string_view from,
                                       std::string_view body);

/// deliver_or_spool with a named sender.
common::Result<Route> deliver_body(std::string_view target, std::string_view from,
                                   std::string_view body);

/// deliver_or_spool with an empty sender: the frame has no header line and
/// the spool row an empty sender.
common::Result<Route> deliver_body_anonymous(std::string_view target, std::string_view body);

/// Standard input read whole: the body of a message command.
std::string read_body_from_stdin();

/// True when the perch record of `id` exists.
bool perch_exists(std::string_view id);

/// True when the perch of `id` is up and its owner (or, failing that, the
/// Claude process of its session) is alive; a record without a numeric pid
/// counts as alive.
bool is_target_alive(std::string_view id);

using SendArgs = cli::Commands::Send;

/// The `send` command: reads the body from standard input whole and
/// delivers it. Returns the process exit status.
int run_send(const SendArgs& args);

}  // namespace kiv::send
