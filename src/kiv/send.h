// Delivery of one message to a perch: straight to its loopback listener when
// one is registered and reachable, otherwise into its spool. The `send`
// command is its command-line face; other subsystems call deliver_body
// in-process.
//
// A frame counts as delivered only once the listener has taken it, which it
// does after printing it: it then closes the connection in order. A listener
// that dies first resets the connection, and one that neither closes nor
// resets within TAKE_TIMEOUT (stopped, or stuck writing its output) is cut
// off with a reset of our own, so it can never print the frame later; in
// both cases the message goes to the spool. A delivery that could do
// neither says so in its result: nothing is lost silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/core/result.h"
#include "common/messaging/waits.h"

namespace kiv::send {

/// Limit on opening the connection to a registered address.
inline constexpr auto CONNECT_TIMEOUT = common::waits::CONNECT_TIMEOUT;

/// The longest a delivery waits, from the start of its connection attempt,
/// for the listener to take its frame; past it the message is spooled and
/// the connection reset. A poll that is up takes a frame within
/// milliseconds, so only a stopped or stuck one costs a sender this long.
inline constexpr auto TAKE_TIMEOUT = common::waits::TAKE_TIMEOUT;

/// Which road a delivered message took.
enum class Route { Listener, Spool };

/// Hands one frame to the target's listener, or spools the message when
/// that is not possible (no row, a dead owner, a refused or failed
/// connection, a payload too large for a frame, a listener that did not take
/// the frame within TAKE_TIMEOUT). Fails only when the message could be
/// neither taken by a listener nor spooled.
common::Result<Route> deliver_or_spool(std::string_view target, std::string_view from,
                                       std::string_view body);

/// deliver_or_spool with a named sender.
common::Result<Route> deliver_body(std::string_view target, std::string_view from,
                                   std::string_view body);

/// deliver_body once more after a failure of kind Unsure: straight to the
/// spool, which first looks for the row the failed try may have stored
/// (spool::spool_message_again), so a retry never stores the message twice.
common::Result<Route> deliver_body_again(std::string_view target, std::string_view from,
                                         std::string_view body, std::int64_t unsure_row);

/// deliver_or_spool with an empty sender: the frame has no header line and
/// the spool row an empty sender.
common::Result<Route> deliver_body_anonymous(std::string_view target, std::string_view body);

/// Standard input read whole: the body of a message command. Fails with
/// "standard input could not be read: <cause>" when a read fails: the part
/// read before it is not the body, so the caller stores none of it.
common::Result<std::string> read_body_from_stdin();

/// True when the perch record of `id` exists.
bool perch_exists(std::string_view id);

/// True when the perch of `id` is up and its owner (or, failing that, the
/// Claude process of its session, checked by its start when the record
/// keeps it) is alive. A missing or unreadable record, and a "BUSY" record
/// that names no Claude process, count as alive.
bool is_target_alive(std::string_view id);

using SendArgs = cli::Commands::Send;

/// The line `send` writes on standard error when standard input is a
/// terminal, so a person who typed no body knows what it waits for.
inline constexpr const char* TERMINAL_HINT =
    "kiv: send: reading the message from standard input until end of file (Ctrl-D)";

/// The `send` command: reads the body from standard input whole and
/// delivers it. Returns the process exit status.
int run_send(const SendArgs& args);

}  // namespace kiv::send
