// Building the command tree for one command line. A full tree declares 45
// subcommands and their arguments, and the parser's objects are costly
// enough that building all of them would dominate the start-up of every
// hook call. So a parse builds only what its command line can reach: the
// subcommands on its path, declared in full, and — where a help page may
// list them — the other subcommands of that level with their name, about
// text, visibility and alias alone. The parse then behaves exactly as with
// the full tree: words that name no built subcommand name none at all.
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
  /// Paths of subcommand names (own names, not aliases) from the root, e.g.
  /// {"live", "start"}: the subcommands on them are declared in full.
  std::vector<std::vector<std::string>> paths;
  /// Commands whose help may be shown, by path (the root: the empty path):
  /// they get all their subcommands, for the listing.
  std::vector<std::vector<std::string>> listed;

  static TreeFocus everything() { return TreeFocus{true, {}, {}}; }
};

/// What `words` (the command line after the program name) can reach: the
/// subcommand words at its front, past the flags of the root and of `live`,
/// and for `help` the words naming the command whose help is asked for.
TreeFocus focus_of(const std::vector<std::string>& words);

/// The root command with the focused subcommands declared in full.
std::unique_ptr<CLI::App> focused_definition(const TreeFocus& focus);

}  // namespace cli
