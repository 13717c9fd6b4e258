/*
 * Turns a CLI11 command tree into printed text, reading names, descriptions, defaults and options
 * from the tree itself. help_text gathers rows for subcommands, positionals and named options, and
 * put_section lays out each group. The usage line is built in one place, so help pages and usage
 * errors show the same form. No state is kept between calls.
 */
#include "cli/help.h"

#include <utility>
#include <vector>

#include "cli/arg_names.h"
#include "cli/cli11.h"
#include "cli/commands.h"

namespace cli {
namespace {

// parse.cpp sorts flags and lists by these same CLI11 properties, so a change here alone would
// make the help disagree with the parse.
bool is_flag(const CLI::Option& opt) { return opt.get_expected_max() == 0; }
bool is_list(const CLI::Option& opt) { return opt.get_allow_extra_args(); }

bool is_builtin(const CLI::App& app, const CLI::Option* opt) {
  return opt == app.get_help_ptr() || opt == app.get_version_ptr();
}

std::vector<const CLI::Option*> positionals(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

// Declared options and flags first, then help and version.
std::vector<const CLI::Option*> named_options(const CLI::App& app) {
  std::vector<const CLI::Option*> out = app.get_options(
      [&](const CLI::Option* o) { return !o->get_positional() && !is_builtin(app, o); });
  // Either pointer is null when the command has no such flag.
  if (app.get_help_ptr()) out.push_back(app.get_help_ptr());
  if (app.get_version_ptr()) out.push_back(app.get_version_ptr());
  return out;
}

// An empty group is how CLI11 marks a subcommand as hidden.
std::vector<const CLI::App*> visible_subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
}

std::string positional_text(const CLI::Option& opt) {
  const std::string name = value_name(arg_id(opt));
  std::string out = opt.get_required() ? "<" + name + ">" : "[" + name + "]";
  if (is_list(opt)) out += "...";
  return out;
}

// Both prefixes are six characters wide ("  -h, " or six blanks), so the long names line up. The
// option must have a long name, since front() needs a non-empty list.
std::string option_text(const CLI::Option& opt) {
  std::string out;
  if (!opt.get_snames().empty()) {
    out = "  -" + opt.get_snames().front() + ", ";
  } else {
    out = "      ";
  }
  out += "--" + opt.get_lnames().front();
  if (!is_flag(opt)) out += " <" + value_name(arg_id(opt)) + ">";
  return out;
}

std::string described(const CLI::Option& opt) {
  std::string text = opt.get_description();
  if (!opt.get_default_str().empty()) {
    if (!text.empty()) text += ' ';
    text += "[default: " + opt.get_default_str() + "]";
  }
  return text;
}

// Two columns: the left texts padded to a common width, then the help.
void put_section(std::string& out, std::string_view title,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& [left, right] : rows) {
    out += left;
    if (!right.empty()) {
      // width is the longest left text, so the subtraction cannot wrap. With width 10, a 6-byte
      // text gets 6 blanks and a 10-byte one gets 2; both descriptions start at column 12.
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += '\n';
  }
}

}  // namespace

bool has_subcommands(const CLI::App& app) {
  return !app.get_subcommands([](const CLI::App*) { return true; }).empty();
}

std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  // Climbs to the root, putting each parent in front: "start", "live start", "kiv live start".
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

std::string usage_line(const CLI::App& app) {
  std::string out = command_path(app);
  for (const CLI::Option* opt : named_options(app)) {
    // One declared option is enough for the label; a command with only help or version gets none.
    if (!is_builtin(app, opt)) {
      out += " [OPTIONS]";
      break;
    }
  }
  for (const CLI::Option* opt : positionals(app)) out += " " + positional_text(*opt);
  // Hidden subcommands count here too, so <COMMAND> can appear without a Commands section.
  if (has_subcommands(app)) out += " <COMMAND>";
  return out;
}

std::string help_text(const CLI::App& app) {
  std::string out;
  if (!app.get_description().empty()) out += app.get_description() + "\n\n";
  out += "Usage: " + usage_line(app) + "\n";

  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::App* sub : visible_subcommands(app)) {
    rows.emplace_back("  " + sub->get_name(), sub->get_description());
  }
  put_section(out, "Commands", rows);

  // The rows are reused, so without clearing them the subcommands would show up again under
  // Arguments.
  rows.clear();
  for (const CLI::Option* opt : positionals(app)) {
    rows.emplace_back("  " + positional_text(*opt), described(*opt));
  }
  put_section(out, "Arguments", rows);

  rows.clear();
  for (const CLI::Option* opt : named_options(app)) {
    rows.emplace_back(option_text(*opt), described(*opt));
  }
  put_section(out, "Options", rows);
  return out;
}

std::string root_help_text() { return help_text(*Cli::command_definition()); }

std::string usage_error_text(const CLI::App& app, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: " + usage_line(app) + "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace cli
