// The declaration of the command tree: which subcommands exist, their about
// texts, visibility and aliases, and for every argument its form, help text,
// default and conflicts. The value kind of each argument (text, number, flag,
// path, list) is not restated here: it comes from the type of the record
// field the argument fills, so the tree and the records always agree.
#include "cli/tree.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <stdexcept>

#include "cli/arg_names.h"
#include "cli/cli11.h"
#include "cli/commands.h"
#include "cli/decimal.h"
#include "common/core/version.h"

namespace cli {
namespace {

constexpr std::string_view ABOUT = "Dudediv kiv messaging for Claude Code";
constexpr std::string_view VERSION = common::version::PACKAGE_VERSION;

// The two aliases below let a table row say `.form = LONG` without the enum's name. POSITIONAL is
// the default in ArgDecl, so a row spells out a form only for arguments typed with dashes.
enum class Form { POSITIONAL, LONG };
constexpr Form POSITIONAL = Form::POSITIONAL;
constexpr Form LONG = Form::LONG;

// One argument as the tables spell it. The members have defaults so that a row names only what
// differs. Its `id` has to equal the id under which the record presents the field, because
// find_arg joins the two by that text.
struct ArgDecl {
  std::string_view id;  // empty: unused slot
  Form form = POSITIONAL;
  std::string_view help = {};
  // Beyond appearing in the help, a non-empty default makes a text or number argument optional:
  // the declare overloads call required() only when this is empty. An empty string therefore means
  // "no default" and cannot itself be one.
  std::string_view default_value = {};
  // Enough on one side of the pair: CLI11's excludes() works in both directions, so `offline`
  // naming `all` refuses the two flags in either order. The named flag is looked up by its long
  // option name.
  std::string_view conflicts_with = {};  // id of a flag of the same command
  char short_name = 0;
};

// One subcommand as the tables spell it. `name` is matched against the NAME of a record type in
// find_decl and against the typed word in named, so it must be unique within its table.
struct CommandDecl {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::string_view alias = {};  // hidden alias
  // Unfilled slots keep an empty id and are skipped by the lookups. The size is that of the
  // longest row, `poll`, which fills all nine; a row with a tenth argument does not compile until
  // the array grows.
  std::array<ArgDecl, 9> args = {};
};

// Names for the bare bool in the rows, where a plain true or false would say little.
constexpr bool HIDDEN = true;
constexpr bool SHOWN = false;

// The top-level subcommands. Their order in the tree (and the help listing)
// is the order of `Commands::Variant`, not of this table.
constexpr CommandDecl COMMAND_DECLS[] = {
    {"setup",
     "Register a perch (listener inbox)",
     SHOWN,
     {},
     {{{.id = "id"}, {.id = "mode", .default_value = "listen"}}}},
    {"poll",
     "Poll for incoming messages",
     SHOWN,
     {},
     {{{.id = "id"},
       {.id = "mode", .default_value = "listen"},
       {.id = "setup", .form = LONG},
       {.id = "live", .form = LONG},
       {.id = "psyche", .form = LONG},
       {.id = "timeout",
        .form = LONG,
        .help = "TCP accept timeout in milliseconds (default: 500)",
        .default_value = "500"},
       {.id = "session_id",
        .form = LONG,
        .help = "Use this session ID instead of generating one (accepts Claude Code UUID)"},
       {.id = "pulse_interval",
        .form = LONG,
        .help = "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds "
                "with no message"},
       {.id = "once",
        .form = LONG,
        .help = "Exit after delivering one event (legacy one-shot mode for Bash fallback "
                "callers). Default behavior is stream mode (long-running, one <EVENT> line per "
                "delivery)"}}}},
    {"send",
     "Send a message to a target perch (fire-and-forget)",
     SHOWN,
     "deliver",
     {{{.id = "target"},
       {.id = "from"},
       {.id = "reply_to",
        .form = LONG,
        .help = "Reply to a sender (formerly standalone reply command)"},
       {.id = "deferred",
        .form = LONG,
        .help = "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"}}}},
    {"ring",
     "Send a message and wait for reply (alias: ask)",
     SHOWN,
     "ask",
     {{{.id = "target"}, {.id = "from"}}}},
    {"list",
     "List active perches. Default: shows only online perches. Use --all to include offline, "
     "--offline for offline-only, --here to filter by current repo (matched via "
     "info.json.project_history overlap)",
     SHOWN,
     {},
     {{{.id = "all", .form = LONG, .help = "Include offline perches alongside online ones"},
       {.id = "offline",
        .form = LONG,
        .help = "Show only offline perches (mutually exclusive with --all)",
        .conflicts_with = "all"},
       {.id = "here",
        .form = LONG,
        .help = "Filter perches by current-cwd repo-name overlap (project_history)"}}}},
    {"whoami", "Identify which active perch belongs to this session"},
    {"stop",
     "Stop a perch or all perches",
     SHOWN,
     {},
     {{{.id = "id"}, {.id = "all", .form = LONG}}}},
    {"cleanup-session", "Clean up a session", SHOWN, {}, {{{.id = "session_id"}}}},
    {"gsd-setup", "Set up GSD workflow"},
    {"reboot", "Reboot an agent", SHOWN, {}, {{{.id = "id"}}}},
    {"signoff",
     "Deprecated: use `live signoff` instead",
     HIDDEN,
     {},
     {{{.id = "id"}, {.id = "has_psyche"}}}},
    {"stash",
     "Deprecated: use signoff instead",
     HIDDEN,
     {},
     {{{.id = "id"}, {.id = "has_psyche"}}}},
    {"reply",
     "Deprecated: use `send --reply-to` instead",
     HIDDEN,
     {},
     {{{.id = "sender"}, {.id = "my_id"}}}},
    {"session-resume", "Resume a session"},
    {"plugin-session-start",
     "Plugin SessionStart hook handler (env var injection + session-resume)"},
    {"live", "Live agent subcommands", SHOWN, {}, {{{.id = "command"}}}},
    {"new-alarm",
     "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
     "relocated under $KIV because the Self listener owns firing. See Phase 18.7)",
     SHOWN,
     {},
     {{{.id = "self_id"},
       {.id = "time_spec"},
       {.id = "message_file",
        .form = LONG,
        .help = "Optional path to a file whose contents are used as the alarm body. Takes "
                "precedence over stdin when set. Positional message args still win over both "
                "(MSYS-safe transports, D-14)"},
       {.id = "message"}}}},
    {"version-remind",
     "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
     "infinite-loop risk (sentinel rollback → next Stop fires immediately → loop). "
     "Subcommand retained for any in-flight invocations from older block payloads; do NOT "
     "advertise. Future cleanup: full removal in a later milestone",
     HIDDEN,
     {},
     {{{.id = "old",
        .help = "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match "
                "the `old` value from the <nuq-version-changelog> block Claude received — "
                "the subcommand has no way to infer it otherwise"}}}},
    {"hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)", HIDDEN},
    {"hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)", HIDDEN},
    {"list-working", "List active working perches", SHOWN, {}, {{{.id = "self_id"}}}},
    {"_psyche-wrapper",
     "Hidden: Psyche wrapper loop (spawned by live start)",
     HIDDEN,
     {},
     {{{.id = "self_id"}, {.id = "period"}, {.id = "gen"}, {.id = "session_name"}}}},
    {"_spine-wrapper",
     "Hidden: Spine wrapper loop (spawned by boot-spine)",
     HIDDEN,
     {},
     {{{.id = "spine_id"}, {.id = "touch_id"}}}},
    {"_touch-wrapper",
     "Hidden: Touch health-check loop (spawned by Spine wrapper)",
     HIDDEN,
     {},
     {{{.id = "spine_id"}, {.id = "touch_id"}}}},
    {"hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)", HIDDEN},
    {"hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", HIDDEN},
    {"hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", HIDDEN},
    {"doctor",
     "Run diagnostic checks on kiv/nuq health",
     SHOWN,
     {},
     {{{.id = "fix",
        .form = LONG,
        .help = "Auto-fix issues (clean stale perches, registry entries)"}}}},
    {"_echo-commune",
     "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
     HIDDEN,
     {},
     {{{.id = "force",
        .form = LONG,
        .help = "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES "
                "the `KIV_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` "
                "invariant unconditionally. Defaults to false so the existing Stop-hook and "
                "cadence callers stay backward compatible"},
       {.id = "forward_to_self",
        .form = LONG,
        .help = "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
                "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the "
                "existing Psyche-bundle delivery. Defaults to false so cadence + Stop-hook fires "
                "stay Psyche-only"},
       {.id = "session_uuid"},
       {.id = "self_id"},
       {.id = "psyche_id"}}}},
};

// The level below `live`, kept apart from the root table because names repeat between them:
// `stop`, `list` and `signoff` exist in both with different arguments. Here too the order in the
// tree comes from the variant, LiveCommands::Variant, and not from the rows.
constexpr CommandDecl LIVE_DECLS[] = {
    {"start", "Start a live agent", SHOWN, {}, {{{.id = "id"}, {.id = "period", .form = LONG}}}},
    {"stop",
     "Stop a live agent or all live agents",
     SHOWN,
     {},
     {{{.id = "id"}, {.id = "all", .form = LONG}}}},
    {"list",
     "List live agents. Default: shows only online agents. Use --all to include offline, "
     "--offline for offline-only, --here to filter by current repo",
     SHOWN,
     {},
     {{{.id = "all", .form = LONG, .help = "Include offline live agents alongside online ones"},
       {.id = "offline",
        .form = LONG,
        .help = "Show only offline live agents (mutually exclusive with --all)",
        .conflicts_with = "all"},
       {.id = "here",
        .form = LONG,
        .help = "Filter live agents by current-cwd repo-name overlap (project_history)"}}}},
    {"commune",
     "Send a communal update (reads message body from stdin)",
     SHOWN,
     {},
     {{{.id = "self_id"}}}},
    {"pulse-wait", "Wait for a pulse", SHOWN, {}, {{{.id = "seconds"}}}},
    {"list-psyches", "List psyche processes"},
    {"context-save",
     "Save context for a live agent",
     SHOWN,
     {},
     {{{.id = "self_id"}, {.id = "summary"}}}},
    {"psyche-download", "Download psyche state", SHOWN, {}, {{{.id = "self_id"}}}},
    {"clear-psyche", "Clear psyche state", SHOWN, {}, {{{.id = "self_id"}}}},
    {"suppress-drift",
     "Write a per-(self_id, project) drift suppression marker so future psyche-download "
     "invocations skip the same-project drift directive (D-09 \"Don't ask again\" option)",
     SHOWN,
     {},
     {{{.id = "self_id"}, {.id = "project"}}}},
    {"revive", "Revive a live agent", SHOWN, {}, {{{.id = "id"}, {.id = "period", .form = LONG}}}},
    {"boot-spine", "Start the Spine supervisor", SHOWN, {}, {{{.id = "id"}}}},
    {"signoff",
     "Graceful signoff with INIT_SIGNOFF",
     SHOWN,
     {},
     {{{.id = "id"},
       {.id = "has_psyche"},
       {.id = "message",
        .form = LONG,
        .help = "Optional final commune message bundled with signoff",
        .short_name = 'm'}}}},
    {"amend-signoff",
     "Amend Psyche context after signoff with additional notes",
     SHOWN,
     {},
     {{{.id = "self_id"}, {.id = "message"}}}},
    {"fork",
     "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
     "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
     "validated against id_validate regex",
     SHOWN,
     {},
     {{{.id = "src",
        .help = "Source agent ID — must have an existing context file in psyches/tracked/"},
       {.id = "new_id", .help = "New agent ID — must not already have an kivery perch"},
       {.id = "period", .form = LONG}}}},
    {"pick-spec",
     "Build an AskUserQuestion-ready JSON spec for /nuq:live no-arg picker. Without --resolve, "
     "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
     "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
     "name",
     SHOWN,
     {},
     {{{.id = "resolve",
        .form = LONG,
        .help = "Resolve a user-typed agent name against project + kivery state. When set, "
                "output kind is \"resolve\" instead of auto/pick/prompt-new"}}}},
};

constexpr std::string_view LIVE_ABOUT = "Live agent subcommands";
constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view HELP_ARG_HELP = "Print help for the subcommand(s)";

// Reports a disagreement between the tables and the record types, which is a programming error and
// not something a user typed; hence logic_error and not a usage error. It surfaces when the tree
// is built, for example as "command tree: a flag needs a long name: " followed by the id.
[[noreturn]] void mismatch(std::string_view what, std::string_view name) {
  throw std::logic_error("command tree: " + std::string(what) + ": " + std::string(name));
}

// Finds a row by its own name only; aliases are left to named. A miss throws, since the name comes
// from a record type that must have a row. The reference points into a constexpr table and so
// stays valid for the whole run.
const CommandDecl& find_decl(std::span<const CommandDecl> decls, std::string_view name) {
  for (const auto& d : decls) {
    if (d.name == name) return d;
  }
  mismatch("no declaration for the subcommand", name);
}

const ArgDecl& find_arg(const CommandDecl& d, std::string_view id) {
  for (const auto& a : d.args) {
    // The test for an empty id keeps unused slots out of the search, so that an empty `id` cannot
    // match one of them.
    if (!a.id.empty() && a.id == id) return a;
  }
  mismatch(std::string(d.name) + " declares no argument", id);
}

// The CLI11 name of an argument: the value name for a positional, the long
// (and short) option name otherwise.
std::string cli_name(const ArgDecl& a) {
  // Without leading dashes CLI11 takes the name as a positional.
  if (a.form == POSITIONAL) return value_name(a.id);
  std::string name = "--" + long_name(a.id);
  // The braces build a two-character string from the dash and the letter. CLI11 reads the comma as
  // a separator between names of one option, so the `message` of `live signoff`, with short name
  // 'm', gets "-m," in front of its long name.
  if (a.short_name != 0) name = std::string{'-', a.short_name} + "," + name;
  return name;
}

// Checks that a word converts to T while the line is still being parsed, so a bad number is
// reported as an error of its option. The upper bound in the message follows T: for a 64-bit field
// it reads "from 0 to 18446744073709551615".
template <typename T>
CLI::Validator unsigned_check() {
  // The empty second argument is the validator's description; CLI11 would otherwise add that text
  // to the option's type in the help.
  return CLI::Validator(
      [](std::string& v) -> std::string {
        // An empty string means "accepted" to CLI11. The word arrives by non-const reference
        // because a validator may rewrite it; this one leaves it as typed.
        if (parse_decimal<T>(v)) return {};
        return "invalid value '" + v + "': expected a whole number from 0 to " +
               std::to_string(std::numeric_limits<T>::max());
      },
      "");
}

// Common part of the options that take a value. The callback is empty, so the parser does not
// write into a record: the words stay with the option. Whether the option is required or checked
// is left to the declare overload that calls this.
CLI::Option* add_value(CLI::App& app, const ArgDecl& a) {
  CLI::Option* opt = app.add_option(cli_name(a), CLI::callback_t{}, std::string(a.help));
  opt->type_name(value_name(a.id));
  // Sets only the text of the default; it does not go through the number check here, so a default
  // in the tables has to be a valid value of its field.
  if (!a.default_value.empty()) opt->default_str(std::string(a.default_value));
  return opt;
}

// One overload per field type: how a field of that type is declared.

void declare(CLI::App& app, const ArgDecl& a, std::string&) {
  // The field parameter has no name because only its type matters: it selects the overload, and
  // its value is not read. A plain string has no way to say "not given", so the argument is
  // required unless the table supplies a default.
  auto* opt = add_value(app, a);
  if (a.default_value.empty()) opt->required();
}

// std::is_unsigned_v<bool> is true, so a bool field satisfies this constraint as well. It still
// reaches the flag overload below because a non-template function wins over an equally good
// template; turning that overload into a template would upset this.
template <typename T>
requires std::is_unsigned_v<T>
void declare(CLI::App& app, const ArgDecl& a, T&) {
  auto* opt = add_value(app, a)->check(unsigned_check<T>());
  if (a.default_value.empty()) opt->required();
}

// A flag is never marked required: leaving it out is how it says false.
void declare(CLI::App& app, const ArgDecl& a, bool&) {
  if (a.form != LONG) mismatch("a flag needs a long name", a.id);
  // The const matters. Given a non-const string variable, CLI11's add_flag takes it as the place
  // to store the flag's value and not as the help text.
  const std::string help(a.help);
  // Disabling the override makes CLI11 refuse a value that contradicts the flag, such as
  // `--all=false`.
  app.add_flag(cli_name(a), help)->disable_flag_override();
}

// An optional field can hold "not given" itself, so neither this overload nor the two after it
// calls required(), whatever the table says about a default.
void declare(CLI::App& app, const ArgDecl& a, std::optional<std::string>&) { add_value(app, a); }

// The number is checked just as for a plain unsigned field, but only when the option is present.
void declare(CLI::App& app, const ArgDecl& a, std::optional<std::uint64_t>&) {
  add_value(app, a)->check(unsigned_check<std::uint64_t>());
}

// The path is taken as plain text. Whether the file exists is not tested while parsing.
void declare(CLI::App& app, const ArgDecl& a, std::optional<std::filesystem::path>&) {
  add_value(app, a);
}

// A list is the trailing positional: one or more words, all the rest of the
// line once it has begun (see the normalisation in parse.cpp).
void declare(CLI::App& app, const ArgDecl& a, std::vector<std::string>&) {
  // Without this, a list given a long name in the table would become an option that swallows the
  // words after it.
  if (a.form != POSITIONAL) mismatch("a list must be positional", a.id);
  // The bounds 1 and -1 mean at least one word and no upper limit, once the list is given. As
  // required() is not called, a line without any word for it still parses.
  add_value(app, a)->expected(1, -1)->allow_extra_args();
}

// The parser's `help` subcommand, last on every command with subcommands.
void add_help_subcommand(CLI::App& app) {
  // Added without asking the focus, so `help` is present at its level even in a tree cut down to
  // one command. Its words are merely collected here, and a bare `help` is accepted because the
  // option is not required.
  CLI::App* help = app.add_subcommand(std::string(HELP_COMMAND), std::string(HELP_ABOUT));
  help->add_option(value_name("command"), CLI::callback_t{}, std::string(HELP_ARG_HELP))
      ->type_name(value_name("command"))
      ->expected(1, -1)
      ->allow_extra_args();
}

using Path = std::vector<std::string>;

// True when the subcommand at `path` is to be built.
bool reaches(const TreeFocus& focus, const Path& path) {
  // Otherwise the path must be a leading part of the focus. With the focus {"live", "start"}, the
  // paths {"live"} and {"live", "start"} are built, while {"live", "stop"} and {"setup"} are not.
  if (focus.all) return true;
  // The length test has to come first: this form of std::equal reads as many elements from the
  // focus as `path` has, and would run past the end of a shorter one.
  return focus.path.size() >= path.size() &&
         std::equal(path.begin(), path.end(), focus.path.begin());
}

// Declared ahead of its definition because the functions call each other in a circle: add_cases
// calls add_arguments, which calls add_live_cases for the `live` group, which calls add_cases
// again one level down.
template <typename Variant>
void add_cases(CLI::App& parent, std::span<const CommandDecl> decls, const TreeFocus& focus,
               const Path& at);

// Fills the `live` group. `help` comes after the cases so that it is listed last, and
// require_subcommand(1) demands exactly one subcommand, with `help` counting as one.
void add_live_cases(CLI::App& live, const TreeFocus& focus, const Path& at) {
  add_cases<LiveCommands::Variant>(live, LIVE_DECLS, focus, at);
  add_help_subcommand(live);
  live.require_subcommand(1);
}

// The empty path marks the top level, so the paths compared with the focus begin with the
// command's own name.
void add_root_cases(CLI::App& root, const TreeFocus& focus) {
  add_cases<Commands::Variant>(root, COMMAND_DECLS, focus, {});
  add_help_subcommand(root);
}

// Declares the arguments of one case, in field order; the `live` group's
// field brings its own subcommands.
template <typename Case>
void add_arguments(CLI::App& sub, const CommandDecl& d, const TreeFocus& focus, const Path& at) {
  // The record is created only so that its fields can be visited; their types drive the
  // declarations, and the object is dropped at the end.
  Case probe{};
  std::size_t declared = 0;
  Case::fields(probe, [&](std::string_view id, auto& field) {
    // Looked up for the `live` group too, although the result is not used there: the row must
    // still list `command`, both for this lookup and for the count at the end.
    const ArgDecl& a = find_arg(d, id);
    // This has to be `if constexpr`: no declare overload takes a LiveCommands, so the other branch
    // must not be compiled for it.
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, LiveCommands>) {
      add_live_cases(sub, focus, at);
    } else {
      declare(sub, a, field);
    }
    ++declared;
  });
  // Conflicts are set in a second pass, once all options of the command exist, so a row may name a
  // flag that is listed after it.
  std::size_t listed = 0;
  for (const auto& a : d.args) {
    if (a.id.empty()) continue;
    ++listed;
    if (a.conflicts_with.empty()) continue;
    // The variant that does not throw is used so that a wrong id in the table is reported through
    // mismatch, with the id in the message.
    CLI::Option* other = sub.get_option_no_throw("--" + long_name(a.conflicts_with));
    if (!other) mismatch("conflict with an unknown flag", a.conflicts_with);
    sub.get_option(cli_name(a))->excludes(other);
  }
  // The visit above has already shown that each field has a row entry. With distinct ids, equal
  // counts then show the reverse, that no entry lacks a field: a row with four arguments for a
  // record with three fields ends here.
  if (listed != declared) mismatch("arguments without a field in", Case::NAME);
}

// Walks the alternatives of the variant in their order and builds a subcommand for those the focus
// reaches. `at` is the path of the parent, to which each case adds its own name.
template <typename Variant>
void add_cases(CLI::App& parent, std::span<const CommandDecl> decls, const TreeFocus& focus,
               const Path& at) {
  for_each_case<Variant>([&](auto tag) {
    using Case = typename decltype(tag)::type;
    // Done before the focus is consulted, so a record type without a row is reported even when its
    // command would be skipped. A focus on `setup` thus checks the names of the whole top level,
    // but not those under `live`, which is not entered.
    const CommandDecl& d = find_decl(decls, Case::NAME);
    Path here = at;
    here.emplace_back(Case::NAME);
    if (!reaches(focus, here)) return;

    CLI::App* sub = parent.add_subcommand(std::string(Case::NAME), std::string(d.about));
    // CLI11 leaves a subcommand with an empty group out of the help listing but still parses it.
    if (d.hidden) sub->group("");
    // A second name for the same subcommand and not a copy of it: `kiv ask` runs into the app
    // named `ring`.
    if (!d.alias.empty()) sub->alias(std::string(d.alias));
    add_arguments<Case>(*sub, d, focus, here);
  });
}

// The subcommand of a level named by `word`, by its own name or its alias.
const CommandDecl* named(std::span<const CommandDecl> level, const std::string& word) {
  // The typed word is compared exactly, including case. The alias is tested for being empty first,
  // because an empty word on the command line would otherwise match the first command that has no
  // alias.
  for (const auto& d : level) {
    if (d.name == word || (!d.alias.empty() && d.alias == word)) return &d;
  }
  // Unlike find_decl this does not throw: the word comes from the user, and focus_of answers a
  // miss by building everything.
  return nullptr;
}

// Shared by the full and the focused tree, so that they differ only in which commands are present
// and not in the root's flags, description or rules.
void add_root_args(CLI::App& root, const TreeFocus& focus) {
  // Subcommands copy the help flag of their parent when they are created.
  root.set_help_flag("-h,--help", "Print help");
  add_root_cases(root, focus);
  root.description(std::string(ABOUT));
  root.set_version_flag("-V,--version", version_line(), "Print version");
  root.require_subcommand(1);
}

}  // namespace

// Fills an app supplied by the caller, with the path starting at `live` as it would inside the
// full tree. Requiring a subcommand is left to the caller, unlike in add_live_cases.
CLI::App& LiveCommands::add_subcommands(CLI::App& live) {
  add_cases<Variant>(live, LIVE_DECLS, TreeFocus::everything(),
                     {std::string(Commands::Live::NAME)});
  add_help_subcommand(live);
  return live;
}

// Adds the subcommands alone, without the root's flags and description. A help flag meant for the
// subcommands must already be set on `root`, as they copy it on creation.
CLI::App& Commands::add_subcommands(CLI::App& root) {
  add_root_cases(root, TreeFocus::everything());
  return root;
}

CLI::App& Cli::add_args(CLI::App& root) {
  add_root_args(root, TreeFocus::everything());
  return root;
}

std::unique_ptr<CLI::App> Cli::command_definition() {
  return focused_definition(TreeFocus::everything());
}

namespace {

// The ends of the parser's constructor list, which the build takes out of
// the one run before main (cmake/parser_init.cmake). Weak: a build that
// links the parser's object as it was compiled has no such list, and its
// constructors ran before main.
extern "C" {
// The linker provides such start and stop symbols for a section whose name is a valid identifier.
// If the section is absent, the weak references resolve to null instead of failing the link.
[[gnu::weak]] extern void (*const __start_kiv_parser_init[])();
[[gnu::weak]] extern void (*const __stop_kiv_parser_init[])();
}

}  // namespace

// Must run before the first CLI::App is created, since the parser's own global objects may not
// have been constructed yet. The function-local static makes the constructors run once, however
// often this is called and from whichever thread.
void prepare_parser() {
  static const bool constructed = [] {
    // Runs the constructors in list order. Without a list both ends are null and therefore equal,
    // so the loop body is not entered.
    for (auto* run = __start_kiv_parser_init; run != __stop_kiv_parser_init; ++run) (*run)();
    return true;
  }();
  (void)constructed;
  // Constructing an ios_base::Init guarantees that the standard streams are ready for use from
  // here on.
  static const std::ios_base::Init streams;
}

std::unique_ptr<CLI::App> focused_definition(const TreeFocus& focus) {
  // Every parser is built here, and CLI11 may write to the streams.
  prepare_parser();
  // The name is fixed and does not depend on how the program was started. Subcommands keep a
  // pointer to their parent, so the root lives on the heap, where its address stays the same while
  // ownership passes to the caller.
  auto root = std::make_unique<CLI::App>(std::string(), "kiv");
  add_root_args(*root, focus);
  return root;
}

// True for `-V` or `-V --version`, false for `-V list`. The test for emptiness is needed because
// std::all_of is true for an empty range, which would turn a bare `kiv` into a request for the
// version.
bool only_version_flags(const std::vector<std::string>& words) {
  const auto is_version_flag = [](const std::string& w) { return w == "-V" || w == "--version"; };
  return !words.empty() && std::all_of(words.begin(), words.end(), is_version_flag);
}

std::string version_line() { return "kiv " + std::string(VERSION); }

// Chooses the smallest tree that still gives the right outcome for the words, which exclude the
// program's name. When the first words do not settle the command, the answer is the whole tree, so
// a wrong guess cannot hide a command.
TreeFocus focus_of(const std::vector<std::string>& words) {
  if (only_version_flags(words)) return TreeFocus{};
  // Only the first word is tried. A leading option such as `-h`, an unknown word and `help` all
  // miss the table, and so get the whole tree; `help` needs it because its words may name any
  // command.
  const CommandDecl* command = words.empty() ? nullptr : named(COMMAND_DECLS, words[0]);
  if (!command) return TreeFocus::everything();
  // The focus carries the row's name and not the word typed, because reaches compares it with the
  // record's NAME: `ask` gives {"ring"}.
  if (command->name != Commands::Live::NAME) return TreeFocus{false, {std::string(command->name)}};
  // `live` alone, or followed by `help`, an option or an unknown word, also falls back to the
  // whole tree. `live start x` gives {"live", "start"}, and the words after that do not matter
  // here.
  const CommandDecl* live_command = words.size() < 2 ? nullptr : named(LIVE_DECLS, words[1]);
  if (!live_command) return TreeFocus::everything();
  return TreeFocus{false, {std::string(command->name), std::string(live_command->name)}};
}

}  // namespace cli
