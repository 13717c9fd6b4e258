#include "cli/parse.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "cli/arg_names.h"
#include "cli/cli11.h"
#include "cli/help.h"
#include "cli/matches.h"
#include "cli/tree.h"

namespace cli {
namespace {

// The subcommand of `app` called `word` by its name or an alias.
const CLI::App* find_subcommand(const CLI::App& app, const std::string& word) {
  auto found = app.get_subcommands([&](const CLI::App* s) { return s->check_name(word); });
  return found.empty() ? nullptr : found.front();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What CLI11 treats as an option rather than a value.
bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

UsageError usage_error(const CLI::App& app, std::string message) {
  std::string text = usage_error_text(app, message);
  return UsageError{std::move(message), std::move(text)};
}

// True when `w` names an option or flag that `app` declares (help included),
// in any of its spellings ("--reply-to", "--reply-to=B", "-m").
bool is_declared_option(const CLI::App& app, const std::string& w) {
  return looks_like_option(w) && app.get_option_no_throw(w.substr(0, w.find('='))) != nullptr;
}

// What the parser says of an option given without its value.
std::string missing_value_message(const CLI::Option& opt) {
  return CLI::ArgumentMismatch::TypedAtLeast(opt.get_name(), 1, opt.get_type_name()).what();
}

// The words of a command line that CLI11 is not to see: those of its leaf's
// list argument, from the first on, which the parse hands to the argument
// itself. CLI11 would read a later "-x" there as an option; and with a "--"
// put in front of them instead, CLI11 lists that "--" among the unexpected
// words of a usage error the user did not write it in.
struct ListWords {
  std::size_t from = 0;  ///< index of the first word in the command line
  std::vector<std::string> words;
};

// Walks the words of a leaf command as CLI11 will: finds where its list
// argument begins, refuses words like "-5" before that point, and refuses an
// option whose value would be another declared option ("--reply-to
// --deferred"), which CLI11 would take as the value.
std::variant<std::monostate, ListWords, UsageError> prepare_leaf(const CLI::App& app,
                                                                 std::vector<std::string>& words,
                                                                 std::size_t from) {
  std::optional<std::size_t> list_index;
  std::size_t index = 0;
  for (const CLI::Option* opt :
       app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    if (opt->get_allow_extra_args()) list_index = index;
    ++index;
  }

  std::size_t position = 0;
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (looks_like_option(w)) {
      const std::size_t eq = w.find('=');
      const std::string name = w.substr(0, eq);
      const CLI::Option* opt = app.get_option_no_throw(name);
      if (!opt && is_digit(w[1])) {
        return usage_error(app, "unexpected argument '" + w + "' found; to pass '" + w +
                                    "' as a value, use '-- " + w + "'");
      }
      if (!opt || opt->get_expected_max() == 0) continue;
      if (eq == std::string::npos) {
        if (w.starts_with("--") || w.size() == 2) {  // the value is the next word
          if (i + 1 < words.size() && is_declared_option(app, words[i + 1])) {
            return usage_error(app, missing_value_message(*opt));
          }
          ++i;
        }
      } else if (eq + 1 == w.size()) {
        // "--name=" gives the empty text; CLI11 would take the next word.
        words[i] = name;
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, "");
        ++i;
      }
      continue;
    }
    if (list_index && position == *list_index) {
      return ListWords{
          i, std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end())};
    }
    ++position;
  }
  return std::monostate{};
}

// What the walk ahead of CLI11 found: an outcome that ends the parse, or the
// leaf's list words when it has some.
struct Prepared {
  std::optional<ParseOutcome> outcome;
  std::optional<ListWords> list;
};

// Walks the subcommand words ahead of CLI11 for what it does not do itself:
// help for a command with subcommands given nothing further, a clear error
// for an unknown subcommand, and the leaf's words (see prepare_leaf).
Prepared prepare(const CLI::App& root, std::vector<std::string>& words) {
  const CLI::App* app = &root;
  std::size_t i = 0;
  while (has_subcommands(*app)) {
    if (i == words.size()) {
      // A command that needs a subcommand and got none is a usage error; its
      // help page is the most useful thing to show for it.
      if (app->get_require_subcommand_min() > 0) {
        return {UsageError{ConversionError::missing_subcommand().message, help_text(*app)}, {}};
      }
      return {};
    }
    const std::string& w = words[i];
    const CLI::App* sub = find_subcommand(*app, w);
    if (!sub) {
      if (w == "--" || is_declared_option(*app, w)) return {};  // --help, -V: CLI11's
      // CLI11 would only say that a subcommand is required.
      if (looks_like_option(w)) {
        return {usage_error(*app, "unexpected argument '" + w + "' found"), {}};
      }
      return {usage_error(*app, "unrecognized subcommand '" + w + "'"), {}};
    }
    app = sub;
    ++i;
  }
  auto leaf = prepare_leaf(*app, words, i);
  if (auto* err = std::get_if<UsageError>(&leaf)) return {std::move(*err), {}};
  if (auto* list = std::get_if<ListWords>(&leaf)) return {{}, std::move(*list)};
  return {};
}

// The chosen subcommand at each level, from the root down.
CLI::App& deepest_chosen(CLI::App& root) {
  CLI::App* app = &root;
  for (auto chosen = app->get_subcommands(); !chosen.empty(); chosen = app->get_subcommands()) {
    app = chosen.front();
  }
  return *app;
}

Matches matches_of(const CLI::App& app) {
  Matches m;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt == app.get_help_ptr() || opt == app.get_version_ptr()) continue;
    std::string id = arg_id(*opt);
    if (opt->get_expected_max() == 0) {
      m.values[id] = {opt->count() > 0 ? "true" : "false"};
    } else if (opt->count() > 0) {
      m.values[id] = opt->results();
    } else if (!opt->get_default_str().empty()) {
      m.values[id] = {opt->get_default_str()};
    }
  }
  auto chosen = app.get_subcommands();
  if (!chosen.empty()) {
    m.subcommand = chosen.front()->get_name();
    m.subcommand_matches = std::make_shared<Matches>(matches_of(*chosen.front()));
  }
  return m;
}

// `kiv help [COMMAND]...`: the help of the command named by the words,
// starting from the command that holds this `help`.
ParseOutcome answer_help(const CLI::App& help) {
  const CLI::App* target = help.get_parent();
  for (const CLI::Option* opt : help.get_options()) {
    if (!opt->get_positional()) continue;
    for (const std::string& word : opt->results()) {
      const CLI::App* sub = find_subcommand(*target, word);
      if (!sub) return usage_error(help, "unrecognized subcommand '" + word + "'");
      target = sub;
    }
  }
  return ShowHelp{help_text(*target)};
}

// The record of a command without options or arguments when `words` is its
// name alone. Claude Code starts such commands (the hook handlers) at every
// tool call and prompt, and building the parser costs more than the rest of
// their run; the parser would answer the same. Every other line, aliases and
// misspellings included, goes through the parser.
std::optional<Cli> bare_command(const std::vector<std::string>& words) {
  if (words.size() != 1) return std::nullopt;
  std::optional<Cli> found;
  for_each_case<Commands::Variant>([&]<typename Case>(std::type_identity<Case>) {
    if (found || Case::NAME != words.front()) return;
    Case command{};
    bool has_fields = false;
    Case::fields(command, [&](const auto&...) { has_fields = true; });
    if (!has_fields) found = Cli{Commands{std::move(command)}};
  });
  return found;
}

// The record of `send TARGET [FROM]` when neither value could be taken for
// an option or the "--" separator. Every delivery from a shell or a hook runs
// this line, and building the parser would cost more than the lookup and
// connection that follow; the parser takes the two words as the two
// positionals and nothing else. Any other send line, the alias included,
// goes through the parser.
std::optional<Cli> plain_send(const std::vector<std::string>& words) {
  if (words.size() < 2 || words.size() > 3 || words.front() != Commands::Send::NAME) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!words[i].empty() && words[i].front() == '-') return std::nullopt;
  }
  Commands::Send send;
  send.target = words[1];
  if (words.size() == 3) send.from = words[2];
  return Cli{Commands{std::move(send)}};
}

}  // namespace

ParseOutcome parse(const std::vector<std::string>& argv, TreeScope scope) {
  std::vector<std::string> words;
  if (argv.size() > 1) words.assign(argv.begin() + 1, argv.end());
  // Answered before the parser: its answer to the flag is an exception, and
  // the first exception a static build throws costs more than the whole
  // rest of the run (the unwinder sorts every frame record first).
  if (only_version_flags(words)) return ShowVersion{version_line() + "\n"};
  // The whole tree stays the parser's alone: it is what the shortcut is
  // checked against.
  if (scope == TreeScope::REACHED) {
    if (auto bare = bare_command(words)) return std::move(*bare);
    if (auto send = plain_send(words)) return std::move(*send);
  }
  std::unique_ptr<CLI::App> root =
      focused_definition(scope == TreeScope::WHOLE ? TreeFocus::everything() : focus_of(words));

  Prepared prepared = prepare(*root, words);
  if (prepared.outcome) return std::move(*prepared.outcome);
  if (prepared.list) words.resize(prepared.list->from);

  std::reverse(words.begin(), words.end());  // CLI11 takes the words last first
  try {
    root->parse(std::move(words));
  } catch (const CLI::CallForVersion& v) {
    return ShowVersion{std::string(v.what()) + "\n"};
  } catch (const CLI::CallForHelp&) {
    return ShowHelp{help_text(deepest_chosen(*root))};
  } catch (const CLI::CallForAllHelp&) {
    return ShowHelp{help_text(deepest_chosen(*root))};
  } catch (const CLI::ParseError& e) {
    return usage_error(deepest_chosen(*root), e.what());
  }

  CLI::App& leaf = deepest_chosen(*root);
  if (prepared.list) {
    // The leaf is the one the walk found: it follows the same subcommand
    // words, and CLI11 chooses no other after them.
    auto lists = leaf.get_options(
        [](CLI::Option* o) { return o->get_positional() && o->get_allow_extra_args(); });
    if (lists.size() != 1) throw std::logic_error("command line: the list argument is gone");
    lists.front()->add_result(std::move(prepared.list->words));
  }
  if (leaf.get_name() == HELP_COMMAND) return answer_help(leaf);

  auto converted = Cli::from_matches(matches_of(*root));
  if (auto* err = std::get_if<ConversionError>(&converted)) {
    // Reported against a fresh definition, as the parse's state is spent.
    return usage_error(*Cli::command_definition(), err->message);
  }
  return std::get<Cli>(std::move(converted));
}

}  // namespace cli
