// The clock as the system shows it: the wall-clock stamp written into perch
// records, the registry and envelopes; the short age shown by the agent
// picker; and RFC 3339 local time with its numeric offset.
//
// Local time follows the TZ environment variable as it is at the call: every
// conversion re-reads the zone, so a changed TZ takes effect immediately.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::time {

/// The current local time as "%Y-%m-%d %H:%M:%S", a blank and a Pacific zone
/// label: "PST" at offset -08:00, "PDT" at -07:00, "PT" for any other offset.
/// Example: "2026-01-01 00:00:00 PST".
std::string format_timestamp();

/// format_timestamp() for the instant `epoch` (Unix seconds) instead of now.
/// An instant too far out for the calendar reads as the Unix epoch.
std::string format_timestamp(std::int64_t epoch);

/// The instant (Unix seconds) of a stamp as format_timestamp() writes it.
/// "PST" and "PDT" fix the offset (-08:00, -07:00); "PT" reads the time in
/// the current local zone. Nothing for any other text.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

/// The age of `then` seen from `now` (both Unix seconds), such as "5m ago" or
/// "2y ago". A `then` after `now` reads "0s ago"; extreme values saturate.
std::string relative_time(std::int64_t then, std::int64_t now);

/// Local time of `epoch` as "%Y-%m-%dT%H:%M:%S" followed by the zone's offset
/// "+hh:mm" or "-hh:mm" (UTC gives "+00:00"). Example:
/// "2026-01-01T00:00:00-08:00".
std::string format_rfc3339_local(std::int64_t epoch);

/// Local time of day of `epoch` as "%H:%M:%S", e.g. "07:05:09": the stamp
/// of every line of a long-running process's log.
std::string format_local_time_of_day(std::int64_t epoch);

/// A date and time of day on a wall clock, without a zone.
struct CivilTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

/// The instants (Unix seconds, ascending) at which the local clock reads
/// `civil`: one as a rule, none in the gap a clock change skips, two in the
/// hour a clock change repeats. A `civil` that names no calendar date gives
/// none.
std::vector<std::int64_t> local_instants(const CivilTime& civil);

}  // namespace common::time
