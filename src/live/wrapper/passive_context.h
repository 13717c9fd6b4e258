// What the wrapper adds to the psyche's turns on its own account, and when
// the psyche wakes:
//
// - the passive-context block appended to the input of every psyche turn,
//   listing the Self's alarms that have not fired yet (read, never written,
//   from the alarm file pulses/<self_id>.json kept by the one-shot alarms):
//
//     (empty line)
//     [PASSIVE_CONTEXT kind="OUTSTANDING_PULSES"]
//       epoch 1767225600: "stand-up \"daily\""
//     File path: /home/u/.local/share/nuq/pulses/t.json
//     [/PASSIVE_CONTEXT]
//
//   every line ending in a line feed; each message in the quoted form of
//   quote_message, so it always takes exactly one line;
// - the pulse interval of the next inner poll.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "live/wrapper/state.h"

namespace live::wrapper {

/// `message` between double quotes, on one line: the quote, backslash, tab,
/// carriage return, line feed and NUL as \" \\ \t \r \n \0; grapheme
/// extenders and every other character of the Other and Separator general
/// categories but the space as \u{hex} (lower-case hex, no leading zeros);
/// everything else, the single quote and characters beyond ASCII included,
/// unchanged.
std::string quote_message(std::string_view message);

/// The passive-context block of the Self's alarms that fire after `now`
/// (Unix seconds), in the order of the file; the empty text when there is
/// none, or the file is missing, unreadable, not UTF-8, not a JSON array.
/// Elements that are not {"epoch": integer, "message": string} are
/// skipped. Creates the pulses directory when missing.
std::string compose_passive_context(const WrapperState& state, std::int64_t now);

/// compose_passive_context at the current time (a clock before 1970 counts
/// as 0).
std::string compose_passive_context(const WrapperState& state);

/// The pulse interval of the next inner poll: a pending
/// next_pulse_override (which is then cleared), else `period`; never more
/// than `period`, so an override can only make the wait shorter.
std::uint64_t select_pulse_period(WrapperState& state);

}  // namespace live::wrapper
