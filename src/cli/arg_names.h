// The naming rule that ties record fields to the command line: an argument's
// id is its field's name (`session_id`), its long option name the id with
// "-" for "_" (`--session-id`), and its value name the id in capitals
// (`SESSION_ID`).
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class Option;
}

namespace cli {

/// The name of the parser's own help subcommand.
inline constexpr std::string_view HELP_COMMAND = "help";

/// `session_id` -> `SESSION_ID`.
std::string value_name(std::string_view id);
/// `session_id` -> `session-id` (without the leading dashes).
std::string long_name(std::string_view id);
/// The id of a declared argument: its value name in lower case for a
/// positional, its long name with "_" for "-" otherwise.
std::string arg_id(const CLI::Option& opt);

}  // namespace cli
