// The parsed command line of kiv as plain records: `Cli` holds one `Commands`
// case per top-level subcommand, and the case `Live` holds one
// `LiveCommands` case per `kiv live` subcommand. Each case's fields are its
// arguments, named after the argument ids, in declaration order.
//
// Every case names itself twice: `CASE` is the record's name (used by
// `debug_fmt`) and `NAME` the subcommand's name on the command line. Its
// static `fields` visits the fields in order with their ids; the conversion
// from parser matches, the diagnostic text and the command-line declaration
// (tree.cpp) all walk the fields through it, so record and command line
// cannot drift apart silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

struct Matches;

/// An error of the conversion from parser matches into records. It arises
/// only when the matches do not come from this command tree.
struct ConversionError {
  enum class Kind { MissingRequiredArgument, InvalidSubcommand, MissingSubcommand };
  Kind kind;
  std::string message;

  /// "the following required argument was not provided: <id>"
  static ConversionError missing_required_argument(std::string_view id);
  /// "the subcommand '<name>' wasn't recognized"
  static ConversionError invalid_subcommand(std::string_view name);
  /// "a subcommand is required but one was not provided"
  static ConversionError missing_subcommand();
};

/// A converted record, or the error that stopped the conversion.
template <typename T>
using Converted = std::variant<T, ConversionError>;

/// `kiv live <command>`.
struct LiveCommands {
  struct Start {
    static constexpr std::string_view CASE = "Start", NAME = "start";
    std::string id;
    std::optional<std::uint64_t> period;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("period", s.period);
    }
  };
  struct Stop {
    static constexpr std::string_view CASE = "Stop", NAME = "stop";
    std::optional<std::string> id;
    bool all = false;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("all", s.all);
    }
  };
  struct List {
    static constexpr std::string_view CASE = "List", NAME = "list";
    bool all = false;
    bool offline = false;
    bool here = false;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("all", s.all);
      f("offline", s.offline);
      f("here", s.here);
    }
  };
  struct Commune {
    static constexpr std::string_view CASE = "Commune", NAME = "commune";
    std::optional<std::string> self_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
    }
  };
  struct PulseWait {
    static constexpr std::string_view CASE = "PulseWait", NAME = "pulse-wait";
    std::uint64_t seconds = 0;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("seconds", s.seconds);
    }
  };
  struct ListPsyches {
    static constexpr std::string_view CASE = "ListPsyches", NAME = "list-psyches";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct ContextSave {
    static constexpr std::string_view CASE = "ContextSave", NAME = "context-save";
    std::string self_id;
    std::vector<std::string> summary;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
      f("summary", s.summary);
    }
  };
  struct PsycheDownload {
    static constexpr std::string_view CASE = "PsycheDownload", NAME = "psyche-download";
    std::optional<std::string> self_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
    }
  };
  struct ClearPsyche {
    static constexpr std::string_view CASE = "ClearPsyche", NAME = "clear-psyche";
    std::optional<std::string> self_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
    }
  };
  struct SuppressDrift {
    static constexpr std::string_view CASE = "SuppressDrift", NAME = "suppress-drift";
    std::string self_id;
    std::string project;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
      f("project", s.project);
    }
  };
  struct Revive {
    static constexpr std::string_view CASE = "Revive", NAME = "revive";
    std::string id;
    std::optional<std::uint64_t> period;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("period", s.period);
    }
  };
  struct BootSpine {
    static constexpr std::string_view CASE = "BootSpine", NAME = "boot-spine";
    std::string id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
    }
  };
  struct Signoff {
    static constexpr std::string_view CASE = "Signoff", NAME = "signoff";
    std::string id;
    std::optional<std::string> has_psyche;
    std::optional<std::string> message;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("has_psyche", s.has_psyche);
      f("message", s.message);
    }
  };
  struct AmendSignoff {
    static constexpr std::string_view CASE = "AmendSignoff", NAME = "amend-signoff";
    std::string self_id;
    std::vector<std::string> message;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
      f("message", s.message);
    }
  };
  struct Fork {
    static constexpr std::string_view CASE = "Fork", NAME = "fork";
    std::string src;
    std::string new_id;
    std::optional<std::uint64_t> period;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("src", s.src);
      f("new_id", s.new_id);
      f("period", s.period);
    }
  };
  struct PickSpec {
    static constexpr std::string_view CASE = "PickSpec", NAME = "pick-spec";
    std::optional<std::string> resolve;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("resolve", s.resolve);
    }
  };

  /// The cases in declaration order (the order of the help listing too).
  using Variant = std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, ContextSave,
                               PsycheDownload, ClearPsyche, SuppressDrift, Revive, BootSpine,
                               Signoff, AmendSignoff, Fork, PickSpec>;
  Variant value;

  /// The case name, then each field by name with its value, e.g.
  /// `Fork { src: "A", new_id: "B", period: None }`; a case without fields
  /// prints its bare name. For diagnostics only; nothing parses it.
  std::string debug_fmt() const;

  /// True exactly when `name` is one of the 16 subcommand names.
  static bool has_subcommand(std::string_view name);
  /// Converts the matches of `live` (its chosen subcommand and that one's
  /// matches) into a case.
  static Converted<LiveCommands> from_matches(const Matches& live);
  /// Declares the 16 subcommands on the `live` command under construction.
  static CLI::App& add_subcommands(CLI::App& live);
};

/// `kiv <command>`.
struct Commands {
  struct Setup {
    static constexpr std::string_view CASE = "Setup", NAME = "setup";
    std::string id;
    std::string mode;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("mode", s.mode);
    }
  };
  struct Poll {
    static constexpr std::string_view CASE = "Poll", NAME = "poll";
    std::string id;
    std::string mode;
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 0;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_interval;
    bool once = false;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("mode", s.mode);
      f("setup", s.setup);
      f("live", s.live);
      f("psyche", s.psyche);
      f("timeout", s.timeout);
      f("session_id", s.session_id);
      f("pulse_interval", s.pulse_interval);
      f("once", s.once);
    }
  };
  struct Send {
    static constexpr std::string_view CASE = "Send", NAME = "send";
    std::string target;
    std::optional<std::string> from;
    std::optional<std::string> reply_to;
    bool deferred = false;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("target", s.target);
      f("from", s.from);
      f("reply_to", s.reply_to);
      f("deferred", s.deferred);
    }
  };
  struct Ring {
    static constexpr std::string_view CASE = "Ring", NAME = "ring";
    std::string target;
    std::optional<std::string> from;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("target", s.target);
      f("from", s.from);
    }
  };
  struct List {
    static constexpr std::string_view CASE = "List", NAME = "list";
    bool all = false;
    bool offline = false;
    bool here = false;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("all", s.all);
      f("offline", s.offline);
      f("here", s.here);
    }
  };
  struct Whoami {
    static constexpr std::string_view CASE = "Whoami", NAME = "whoami";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct Stop {
    static constexpr std::string_view CASE = "Stop", NAME = "stop";
    std::optional<std::string> id;
    bool all = false;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("all", s.all);
    }
  };
  struct CleanupSession {
    static constexpr std::string_view CASE = "CleanupSession", NAME = "cleanup-session";
    std::optional<std::string> session_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("session_id", s.session_id);
    }
  };
  struct GsdSetup {
    static constexpr std::string_view CASE = "GsdSetup", NAME = "gsd-setup";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct Reboot {
    static constexpr std::string_view CASE = "Reboot", NAME = "reboot";
    std::optional<std::string> id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
    }
  };
  struct Signoff {
    static constexpr std::string_view CASE = "Signoff", NAME = "signoff";
    std::string id;
    std::optional<std::string> has_psyche;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("has_psyche", s.has_psyche);
    }
  };
  struct Stash {
    static constexpr std::string_view CASE = "Stash", NAME = "stash";
    std::string id;
    std::optional<std::string> has_psyche;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("id", s.id);
      f("has_psyche", s.has_psyche);
    }
  };
  struct Reply {
    static constexpr std::string_view CASE = "Reply", NAME = "reply";
    std::string sender;
    std::optional<std::string> my_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("sender", s.sender);
      f("my_id", s.my_id);
    }
  };
  struct SessionResume {
    static constexpr std::string_view CASE = "SessionResume", NAME = "session-resume";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct PluginSessionStart {
    static constexpr std::string_view CASE = "PluginSessionStart", NAME = "plugin-session-start";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct Live {
    static constexpr std::string_view CASE = "Live", NAME = "live";
    LiveCommands command;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("command", s.command);
    }
  };
  struct NewAlarm {
    static constexpr std::string_view CASE = "NewAlarm", NAME = "new-alarm";
    std::string self_id;
    std::string time_spec;
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> message;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
      f("time_spec", s.time_spec);
      f("message_file", s.message_file);
      f("message", s.message);
    }
  };
  struct VersionRemind {
    static constexpr std::string_view CASE = "VersionRemind", NAME = "version-remind";
    std::string old;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("old", s.old);
    }
  };
  struct HookSubagentStart {
    static constexpr std::string_view CASE = "HookSubagentStart", NAME = "hook-subagent-start";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct HookSubagentStop {
    static constexpr std::string_view CASE = "HookSubagentStop", NAME = "hook-subagent-stop";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct ListWorking {
    static constexpr std::string_view CASE = "ListWorking", NAME = "list-working";
    std::optional<std::string> self_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
    }
  };
  struct PsycheWrapper {
    static constexpr std::string_view CASE = "PsycheWrapper", NAME = "_psyche-wrapper";
    std::string self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id);
      f("period", s.period);
      f("gen", s.gen);
      f("session_name", s.session_name);
    }
  };
  struct SpineWrapper {
    static constexpr std::string_view CASE = "SpineWrapper", NAME = "_spine-wrapper";
    std::string spine_id;
    std::string touch_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("spine_id", s.spine_id);
      f("touch_id", s.touch_id);
    }
  };
  struct TouchWrapper {
    static constexpr std::string_view CASE = "TouchWrapper", NAME = "_touch-wrapper";
    std::string spine_id;
    std::string touch_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("spine_id", s.spine_id);
      f("touch_id", s.touch_id);
    }
  };
  struct HookCheck {
    static constexpr std::string_view CASE = "HookCheck", NAME = "hook-check";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct HookIdle {
    static constexpr std::string_view CASE = "HookIdle", NAME = "hook-idle";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct HookPrompt {
    static constexpr std::string_view CASE = "HookPrompt", NAME = "hook-prompt";
    template <typename S, typename F>
    static void fields(S&, F&&) {}
  };
  struct Doctor {
    static constexpr std::string_view CASE = "Doctor", NAME = "doctor";
    bool fix = false;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("fix", s.fix);
    }
  };
  struct EchoCommune {
    static constexpr std::string_view CASE = "EchoCommune", NAME = "_echo-commune";
    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
    template <typename S, typename F>
    static void fields(S& s, F&& f) {
      f("force", s.force);
      f("forward_to_self", s.forward_to_self);
      f("session_uuid", s.session_uuid);
      f("self_id", s.self_id);
      f("psyche_id", s.psyche_id);
    }
  };

  /// The cases in declaration order (the order of the help listing too).
  using Variant = std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession,
                               GsdSetup, Reboot, Signoff, Stash, Reply, SessionResume,
                               PluginSessionStart, Live, NewAlarm, VersionRemind, HookSubagentStart,
                               HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper,
                               TouchWrapper, HookCheck, HookIdle, HookPrompt, Doctor, EchoCommune>;
  Variant value;

  /// The case name, then each field by name with its value, e.g.
  /// `Ring { target: "A", from: Some("B") }`; `Live` nests its live case.
  std::string debug_fmt() const;

  /// True exactly when `name` is one of the 29 subcommand names (aliases are
  /// not among them).
  static bool has_subcommand(std::string_view name);
  /// Converts the root's matches (its chosen subcommand and that one's
  /// matches) into a case.
  static Converted<Commands> from_matches(const Matches& root);
  /// Declares the 29 subcommands on the root command under construction.
  static CLI::App& add_subcommands(CLI::App& root);
};

/// The whole parsed command line.
struct Cli {
  /// Present when a subcommand was given.
  std::optional<Commands> command;

  /// `Cli { command: Some(...) }` or `Cli { command: None }`.
  std::string debug_fmt() const;

  /// Converts the root's matches; the command stays absent when no known
  /// subcommand was chosen.
  static Converted<Cli> from_matches(const Matches& root);
  /// A fresh, complete definition of the root command `kiv` (a record's
  /// field already holds the name `command`, hence the longer name).
  static std::unique_ptr<CLI::App> command_definition();
  /// Adds the subcommands, about text, version and help flags to the root.
  static CLI::App& add_args(CLI::App& root);
};

/// True when `Case` is one of the alternatives of the variant `V`.
template <typename Case, typename V>
inline constexpr bool is_case_of = false;
template <typename Case, typename... Cases>
inline constexpr bool is_case_of<Case, std::variant<Cases...>> = (std::is_same_v<Case, Cases> ||
                                                                  ...);

/// Calls `f(std::type_identity<Case>{})` for each case of the variant `V`, in
/// declaration order.
template <typename V>
struct CaseList;
template <typename... Cases>
struct CaseList<std::variant<Cases...>> {
  template <typename F>
  static void each(F&& f) {
    (f(std::type_identity<Cases>{}), ...);
  }
};
template <typename V, typename F>
void for_each_case(F&& f) {
  CaseList<V>::each(std::forward<F>(f));
}

/// The command-line path of a case: "send", or "live start" for a live case.
template <typename Case>
std::string command_path() {
  if constexpr (is_case_of<Case, LiveCommands::Variant>) {
    return "live " + std::string(Case::NAME);
  } else {
    return std::string(Case::NAME);
  }
}

}  // namespace cli
