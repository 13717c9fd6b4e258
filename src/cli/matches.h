// What the argument parser found on one command line, in a form that does not
// depend on the parser library: the values given for each argument (by the
// argument's id) and the subcommand chosen, with its own matches. The command
// records are converted from this, so the conversion can be exercised with
// hand-made matches as well as with real parses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cli {

struct Matches {
  /// Values by argument id, in command-line order. A flag always holds "true"
  /// or "false"; an argument with a default holds it when not given; an
  /// optional argument or a list that was not given has no entry.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  /// Name of the chosen subcommand (its own name, never an alias); empty when
  /// none was chosen.
  std::string subcommand;
  /// Matches of the chosen subcommand; set exactly when `subcommand` is.
  std::shared_ptr<const Matches> subcommand_matches;
};

}  // namespace cli
