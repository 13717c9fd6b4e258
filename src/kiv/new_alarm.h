// The `new-alarm` command: schedules a one-shot alarm for an owner id, from
// a time spec and a body taken from the message words, a message file or
// standard input. The alarm itself, its file and its firing are alarms.h.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "common/core/result.h"

namespace kiv::new_alarm {

/// The alarm body, from the first source that yields one: the words joined
/// by single blanks when that holds anything but white space (kept as
/// joined); else the message file when one is given; else `input` read to
/// its end. File and input lose their trailing CR and LF characters only.
/// Errors (all beginning "NEW-ALARM-INVALID: "): "cannot read message file
/// <path>: <error>", "message file <path> is empty", "stdin read failed:
/// <error>", and "no message body. Provide positional args, --message-file
/// <path>, or pipe on stdin.". A failing message file ends the search.
common::Result<std::string> resolve_body(const std::vector<std::string>& words,
                                         const std::optional<std::string>& message_file,
                                         std::FILE* input = stdin);

/// True when `text` (leading white space aside) looks like a POSIX-style
/// argument that the MSYS shell layer on Windows rewrote into a path: a
/// drive root followed by "Program Files/Git/", or by a rest holding
/// "gsd-", "/nuq:" or "/claude" in any case; or a text beginning "/usr/",
/// "/mingw64/", "/mingw32/", "/c/" or "/d/".
bool is_msys_mangled(std::string_view text);

/// The command `new-alarm SELF_ID TIME_SPEC [--message-file F] [MESSAGE]...`.
///
/// On success adds the alarm to SELF_ID's alarm file, prints
/// "NEW-ALARM-OK: alarm for <id> due at <local RFC 3339 time> (epoch <n>)"
/// on standard output and returns 0. Every failure schedules nothing, prints
/// one line on standard error and returns 1:
/// - input errors begin "NEW-ALARM-INVALID: ": an id that fails the agent-id
///   check, the texts of resolve_body, a body from MESSAGE words that
///   is_msys_mangled flags, and the time-spec errors of parse_time_spec;
/// - storage errors begin "NEW-ALARM-ERROR: ": the alarm file could not be
///   locked or written, or is there but unreadable (it is left as it is).
int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<std::string>& message_file,
                  const std::vector<std::string>& message);

/// The `new-alarm` command as the command line parsed it.
int run_new_alarm_command(const cli::Commands::NewAlarm& args);

}  // namespace kiv::new_alarm
