// Parsing one command line of kiv: the argument vector goes through the
// command tree (tree.cpp) and comes out as one of four outcomes — the
// command's record, a help page, the version text, or a usage error.
//
// Beyond what the argument parser does by itself, the parse:
//   - answers the root, or `live`, given nothing further with a usage error
//     whose text is its help page, and answers the `help` subcommand
//     (`kiv help live start`);
//   - ends a list argument's words only at the end of the line: once its
//     first word is taken, every later word is one of its values, even one
//     that begins with "-";
//   - refuses a word like "-5" where an option or a positional may stand,
//     instead of taking it as a value (after "--" it is a value);
//   - refuses an option followed by another option of its command in place
//     of its value (`--reply-to --deferred`) as given without its value,
//     instead of taking the option's name as the value;
//   - names an unknown subcommand as such.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"

namespace cli {

/// Help was asked for: the page to print on standard output.
struct ShowHelp {
  std::string text;
};

/// The version was asked for: the text to print on standard output.
struct ShowVersion {
  std::string text;
};

/// The command line does not fit the tree, or does not convert.
struct UsageError {
  std::string message;  ///< the error alone, e.g. "--offline excludes --all"
  std::string text;     ///< what to print on standard error
};

using ParseOutcome = std::variant<Cli, ShowHelp, ShowVersion, UsageError>;

/// How much of the command tree a parse builds: what the command line can
/// reach (see tree.h), or all of it. Both give the same outcome; the whole
/// tree serves to check that.
enum class TreeScope { REACHED, WHOLE };

/// Parses `argv`, whose first element is the program's name (not used: the
/// program calls itself "kiv" in its texts). Builds the command tree afresh,
/// except for the version flags alone and, in the REACHED scope, the name
/// alone of a command that takes no options or arguments (the hook
/// handlers), whose outcomes are known without it.
ParseOutcome parse(const std::vector<std::string>& argv, TreeScope scope = TreeScope::REACHED);

}  // namespace cli
