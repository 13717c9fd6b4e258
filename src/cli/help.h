// The texts the command line prints on its own: help pages, usage lines and
// usage errors, laid out like those of a modern command-line tool:
//
//   <about>
//
//   Usage: kiv poll [OPTIONS] <ID> [MODE]
//
//   Arguments:
//     <ID>
//     [MODE]  [default: listen]
//
//   Options:
//         --timeout <TIMEOUT>  TCP accept timeout ... [default: 500]
//     -h, --help               Print help
//
// Hidden subcommands and aliases are left out; required positionals show as
// <NAME>, optional ones as [NAME], a list as [NAME]...
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace cli {

/// Whether `app` has subcommands, hidden ones included.
bool has_subcommands(const CLI::App& app);

/// "kiv", "kiv poll", "kiv live start".
std::string command_path(const CLI::App& app);

/// The usage line without its "Usage: " label, e.g.
/// "kiv new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...".
std::string usage_line(const CLI::App& app);

/// The whole help page of `app`, ending in a line feed.
std::string help_text(const CLI::App& app);

/// The help page of the root command, from a fresh definition.
std::string root_help_text();

/// A usage error as printed: "error: <message>", the usage line of `app` and
/// a hint to run --help, ending in a line feed.
std::string usage_error_text(const CLI::App& app, std::string_view message);

}  // namespace cli
