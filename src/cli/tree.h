// Building the command tree for one command line. A full tree declares 45
// subcommands and their arguments, and the parser's objects are costly
// enough that building all of them would dominate the start-up of every
// hook call. Yet a command line that opens with its command's name (`kiv
// send A`, `kiv live start A`) can reach no other command: the parser takes
// a subcommand's name in first place as that subcommand, and once one is
// chosen at a level it chooses no second. Such a line gets a tree that holds
// its command alone (besides the parser's `help`), and a line of version
// flags alone gets the bare root, as its answer names no command. Every
// other line (help pages, the `help` command, anything in front of the
// command's name) gets the whole tree; those are typed by hand, not run on
// every hook call.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

/// What to build of the tree.
struct TreeFocus {
  /// Every subcommand in full, as `Cli::command_definition` builds it.
  bool all = false;
  /// Otherwise the subcommands on this path of own names (not aliases) from
  /// the root, e.g. {"live", "start"}, declared in full; empty: none.
  std::vector<std::string> path;

  static TreeFocus everything() { return TreeFocus{true, {}}; }
};

/// What `words` (the command line after the program name) needs of the
/// tree, by the rule above.
TreeFocus focus_of(const std::vector<std::string>& words);

/// True when `words` is one or more of the version flags and nothing else.
bool only_version_flags(const std::vector<std::string>& words);

/// What the version flags print, without the line feed: "kiv <version>".
std::string version_line();

/// The root command with the focused subcommands declared in full.
std::unique_ptr<CLI::App> focused_definition(const TreeFocus& focus);

}  // namespace cli
