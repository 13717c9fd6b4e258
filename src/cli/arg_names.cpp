/*
 * Rewrites names one ASCII character at a time, without regard to the locale, to move between an
 * argument's id and its command-line spellings.
 */
#include "cli/arg_names.h"

#include "cli/cli11.h"

namespace cli {

std::string value_name(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string long_name(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string arg_id(const CLI::Option& opt) {
  // A positional name wins over a long one; `SESSION_ID` and `session-id` both end as
  // `session_id`.
  std::string out = opt.get_positional() || opt.get_lnames().empty() ? opt.get_name(true)
                                                                     : opt.get_lnames().front();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

}  // namespace cli
