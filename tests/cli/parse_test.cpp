// Command lines through the real parser: the record each one gives (by its
// diagnostic text), or its usage error, help or version outcome.
#include "cli/parse.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "kiv/poll.h"

namespace {

using cli::ParseOutcome;

// The kind picks the branch in check() and with it the meaning of Case::expected. ERROR and
// MISSING_SUBCOMMAND both arrive as cli::UsageError; they differ in what the text must hold, an
// "error: ..." line for the first and a help page for the second.
enum class Want { RECORD, ERROR, HELP, MISSING_SUBCOMMAND, VERSION };

// The tables fill this by position, so the field order is part of every row: words, kind, expected
// text.
struct Case {
  std::vector<std::string> args;  // after the program name
  Want want;
  // RECORD: the command's debug_fmt; ERROR: the error message; HELP and
  // MISSING_SUBCOMMAND: the usage line the page must show; VERSION: the text
  // printed.
  std::string expected;
};

// Joins the words with single spaces and no quoting, so {"a b"} and {"a", "b"} print alike. That
// is enough for a failure trace, and ValueOptionTableCoversTheTree also uses it to build set keys
// from command paths. With no words it gives just "kiv".
std::string show(const std::vector<std::string>& args) {
  std::string out = "kiv";
  for (const auto& a : args) out += " " + a;
  return out;
}

// cli::parse expects the program name in front, which the tables leave out, so it is put back
// here. No TreeScope is passed, so the rows are judged on the parser's default scope.
ParseOutcome parse_args(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"kiv"};
  argv.insert(argv.end(), args.begin(), args.end());
  return cli::parse(argv);
}

// Returns void because the ASSERT_ macros need it: a failed one leaves this function only, so a
// loop over a table goes on with its next row. An EXPECT_ failure lets the remaining checks of the
// same row run.
void check(const Case& c) {
  // Adds the command line to every failure reported until this function returns. Without it a
  // failing row could not be told from its neighbours, since all rows fail at the same source
  // lines.
  SCOPED_TRACE(show(c.args));
  ParseOutcome outcome = parse_args(c.args);
  switch (c.want) {
    case Want::RECORD: {
      // get_if gives null when the outcome holds another kind, so a mismatch becomes a reported
      // failure instead of an exception from std::get.
      auto* parsed = std::get_if<cli::Cli>(&outcome);
      // The streamed text is built only when the assertion fails. A usage error is the likeliest
      // wrong outcome, so its message is shown; the holds_alternative test keeps std::get from
      // throwing for help or version.
      ASSERT_NE(parsed, nullptr) << (std::holds_alternative<cli::UsageError>(outcome)
                                         ? std::get<cli::UsageError>(outcome).message
                                         : "not a record");
      // A Cli can exist without a command, as the empty one in WholeRecordText does, so this must
      // hold before the optional is dereferenced below.
      ASSERT_TRUE(parsed->command.has_value());
      EXPECT_EQ(parsed->command->debug_fmt(), c.expected);
      break;
    }
    case Want::ERROR: {
      auto* err = std::get_if<cli::UsageError>(&outcome);
      ASSERT_NE(err, nullptr) << "expected a usage error";
      EXPECT_EQ(err->message, c.expected);
      // The message is the bare sentence and the text is what surrounds it. With "ID is required"
      // the text must contain "error: ID is required" and then a line end, so extra words after
      // the message on that line fail the check.
      EXPECT_NE(err->text.find("error: " + c.expected + "\n"), std::string::npos) << err->text;
      EXPECT_NE(err->text.find("For more information, try '--help'."), std::string::npos);
      break;
    }
    case Want::HELP: {
      auto* help = std::get_if<cli::ShowHelp>(&outcome);
      ASSERT_NE(help, nullptr) << "expected help";
      // The line breaks on both sides pin the whole usage line. A page that shows "kiv poll
      // [OPTIONS] <ID> [MODE]" followed by anything more on the same line does not match, and a
      // page that opens with its usage line does not either.
      EXPECT_NE(help->text.find("\nUsage: " + c.expected + "\n"), std::string::npos) << help->text;
      break;
    }
    case Want::MISSING_SUBCOMMAND: {
      // A usage error whose text is the command's help page.
      auto* err = std::get_if<cli::UsageError>(&outcome);
      ASSERT_NE(err, nullptr) << "expected a usage error";
      // The message is the same at every level, so the row's expected field is free to name the
      // usage line, "kiv <COMMAND>" or "kiv live <COMMAND>".
      EXPECT_EQ(err->message, "a subcommand is required but one was not provided");
      EXPECT_NE(err->text.find("\nUsage: " + c.expected + "\n"), std::string::npos) << err->text;
      // The heading must stand on a line of its own; it shows that the error text carries the
      // command list and not just a usage line.
      EXPECT_NE(err->text.find("\nCommands:\n"), std::string::npos) << err->text;
      break;
    }
    case Want::VERSION: {
      auto* version = std::get_if<cli::ShowVersion>(&outcome);
      ASSERT_NE(version, nullptr) << "expected the version";
      // Compared whole, so the closing line break in the row's expected text counts too.
      EXPECT_EQ(version->text, c.expected);
      break;
    }
  }
}

// Must stay above the tables: they join it into their rows while being initialised, and objects at
// this level are initialised in the order they are defined in the file. Moved below them, it would
// be read before it was constructed.
const std::string POLL_DEFAULTS_TAIL =
    R"(setup: false, live: false, psyche: false, timeout: 500, session_id: None, pulse_interval: None, once: false })";

// Number rows sit on the limits: 18446744073709551615 (2^64 - 1) parses as a timeout and one more
// is refused, as 4294967296 is for GEN. In new-alarm the first plain message word ends option
// reading, so "reminder body --message-file /tmp/x.txt" is four message words, while the same
// option before the message sets message_file. The first "--" is dropped and a second one is kept
// as a word. An unknown "-x" and a number-like "-5" are refused with different messages.
const std::vector<Case> TOP_LEVEL = {
    // Defaults, flags and options.
    {{"setup", "A"}, Want::RECORD, R"(Setup { id: "A", mode: "listen" })"},
    {{"setup", "A", "other"}, Want::RECORD, R"(Setup { id: "A", mode: "other" })"},
    {{"poll", "P"}, Want::RECORD, R"(Poll { id: "P", mode: "listen", )" + POLL_DEFAULTS_TAIL},
    {{"poll", "P", "--timeout", "0", "--session-id", "0d5c-uuid", "--setup"},
     Want::RECORD,
     R"(Poll { id: "P", mode: "listen", setup: true, live: false, psyche: false, timeout: 0, session_id: Some("0d5c-uuid"), pulse_interval: None, once: false })"},
    {{"poll", "P", "--timeout=18446744073709551615"},
     Want::RECORD,
     R"(Poll { id: "P", mode: "listen", setup: false, live: false, psyche: false, timeout: 18446744073709551615, session_id: None, pulse_interval: None, once: false })"},
    {{"poll", "P", "--timeout", "18446744073709551616"},
     Want::ERROR,
     "--timeout: invalid value '18446744073709551616': expected a whole number from 0 to "
     "18446744073709551615"},
    {{"poll", "P", "--timeout", "0x10"},
     Want::ERROR,
     "--timeout: invalid value '0x10': expected a whole number from 0 to 18446744073709551615"},
    {{"poll", "P", "--pulse-interval", "soon"},
     Want::ERROR,
     "--pulse-interval: invalid value 'soon': expected a whole number from 0 to "
     "18446744073709551615"},
    {{"poll", "P", "--session-id"}, Want::ERROR, "--session-id: 1 required SESSION_ID missing"},
    {{"poll", "--once"}, Want::ERROR, "ID is required"},
    {{"send", "A"},
     Want::RECORD,
     R"(Send { target: "A", from: None, reply_to: None, deferred: false })"},
    {{"send", "A", "B"},
     Want::RECORD,
     R"(Send { target: "A", from: Some("B"), reply_to: None, deferred: false })"},
    {{"deliver", "A"},
     Want::RECORD,
     R"(Send { target: "A", from: None, reply_to: None, deferred: false })"},
    {{"send", "--deferred", "A", "B", "--reply-to", "C"},
     Want::RECORD,
     R"(Send { target: "A", from: Some("B"), reply_to: Some("C"), deferred: true })"},
    {{"send", "A", "B", "C"}, Want::ERROR, "The following argument was not expected: C"},
    // A value that is no option of the command stays a value, and so does
    // one given with "=".
    {{"send", "A", "--reply-to", "-x"},
     Want::RECORD,
     R"(Send { target: "A", from: None, reply_to: Some("-x"), deferred: false })"},
    {{"send", "A", "--reply-to", "--once"},
     Want::RECORD,
     R"(Send { target: "A", from: None, reply_to: Some("--once"), deferred: false })"},
    {{"send", "A", "--reply-to=--deferred"},
     Want::RECORD,
     R"(Send { target: "A", from: None, reply_to: Some("--deferred"), deferred: false })"},
    {{"ask", "A", "B"}, Want::RECORD, R"(Ring { target: "A", from: Some("B") })"},
    {{"ring", "A"}, Want::RECORD, R"(Ring { target: "A", from: None })"},
    {{"list"}, Want::RECORD, "List { all: false, offline: false, here: false }"},
    {{"list", "--all", "--here"}, Want::RECORD, "List { all: true, offline: false, here: true }"},
    {{"list", "--offline"}, Want::RECORD, "List { all: false, offline: true, here: false }"},
    {{"list", "--all", "--offline"}, Want::ERROR, "--all excludes --offline"},
    {{"list", "--offline", "--all"}, Want::ERROR, "--all excludes --offline"},
    {{"whoami"}, Want::RECORD, "Whoami"},
    {{"whoami", "extra"}, Want::ERROR, "The following argument was not expected: extra"},
    {{"stop"}, Want::RECORD, "Stop { id: None, all: false }"},
    {{"stop", "--all"}, Want::RECORD, "Stop { id: None, all: true }"},
    {{"stop", "A"}, Want::RECORD, R"(Stop { id: Some("A"), all: false })"},
    {{"cleanup-session"}, Want::RECORD, "CleanupSession { session_id: None }"},
    {{"cleanup-session", "S"}, Want::RECORD, R"(CleanupSession { session_id: Some("S") })"},
    {{"gsd-setup"}, Want::RECORD, "GsdSetup"},
    {{"reboot"}, Want::RECORD, "Reboot { id: None }"},
    {{"signoff", "A"}, Want::RECORD, R"(Signoff { id: "A", has_psyche: None })"},
    {{"stash", "A", "yes"}, Want::RECORD, R"(Stash { id: "A", has_psyche: Some("yes") })"},
    {{"reply", "S"}, Want::RECORD, R"(Reply { sender: "S", my_id: None })"},
    {{"session-resume"}, Want::RECORD, "SessionResume"},
    {{"plugin-session-start"}, Want::RECORD, "PluginSessionStart"},
    {{"version-remind", "1.10.9"}, Want::RECORD, R"(VersionRemind { old: "1.10.9" })"},
    {{"version-remind"}, Want::ERROR, "OLD is required"},
    {{"hook-subagent-start"}, Want::RECORD, "HookSubagentStart"},
    {{"hook-subagent-stop"}, Want::RECORD, "HookSubagentStop"},
    {{"list-working"}, Want::RECORD, "ListWorking { self_id: None }"},
    {{"hook-check"}, Want::RECORD, "HookCheck"},
    {{"hook-idle"}, Want::RECORD, "HookIdle"},
    {{"hook-prompt"}, Want::RECORD, "HookPrompt"},
    {{"doctor"}, Want::RECORD, "Doctor { fix: false }"},
    {{"doctor", "--fix"}, Want::RECORD, "Doctor { fix: true }"},
    {{"doctor", "--fix=false"}, Want::ERROR, "fix was given a disallowed flag override"},
    {{"bogus"}, Want::ERROR, "unrecognized subcommand 'bogus'"},
    {{"--bogus"}, Want::ERROR, "unexpected argument '--bogus' found"},
    {{"--"}, Want::ERROR, "A subcommand is required"},

    // new-alarm and its trailing message words.
    {{"new-alarm", "test-id", "+1h", "reminder", "body"},
     Want::RECORD,
     R"(NewAlarm { self_id: "test-id", time_spec: "+1h", message_file: None, message: ["reminder", "body"] })"},
    {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
     Want::RECORD,
     R"(NewAlarm { self_id: "test-id", time_spec: "+30m", message_file: Some("/tmp/x.txt"), message: [] })"},
    {{"new-alarm", "--message-file", "rel/../x.txt", "test-id", "+30m", "body"},
     Want::RECORD,
     R"(NewAlarm { self_id: "test-id", time_spec: "+30m", message_file: Some("rel/../x.txt"), message: ["body"] })"},
    {{"new-alarm", "test-id", "+1h"},
     Want::RECORD,
     R"(NewAlarm { self_id: "test-id", time_spec: "+1h", message_file: None, message: [] })"},
    {{"new-alarm", "test-id", "+1h", "reminder", "body", "--message-file", "/tmp/x.txt"},
     Want::RECORD,
     R"(NewAlarm { self_id: "test-id", time_spec: "+1h", message_file: None, message: ["reminder", "body", "--message-file", "/tmp/x.txt"] })"},
    {{"new-alarm", "test-id", "+1h", "--", "-x", "--", "more"},
     Want::RECORD,
     R"(NewAlarm { self_id: "test-id", time_spec: "+1h", message_file: None, message: ["-x", "--", "more"] })"},
    {{"new-alarm", "test-id", "+1h", "-x"},
     Want::ERROR,
     "The following argument was not expected: -x"},
    {{"new-alarm", "test-id", "+1h", "-x", "more"},
     Want::ERROR,
     "The following argument was not expected: -x"},
    {{"new-alarm", "--bogus", "test-id", "+1h", "more", "-y"},
     Want::ERROR,
     "The following argument was not expected: --bogus"},
    {{"new-alarm", "test-id", "+1h", "-5", "degrees"},
     Want::ERROR,
     "unexpected argument '-5' found; to pass '-5' as a value, use '-- -5'"},
    {{"new-alarm", "test-id"}, Want::ERROR, "TIME_SPEC is required"},

    // Internal commands.
    {{"_psyche-wrapper", "test-self", "120", "3", "t-psyche-0-00-00"},
     Want::RECORD,
     R"(PsycheWrapper { self_id: "test-self", period: 120, gen: 3, session_name: "t-psyche-0-00-00" })"},
    {{"_psyche-wrapper", "s", "18446744073709551615", "4294967295", "n"},
     Want::RECORD,
     R"(PsycheWrapper { self_id: "s", period: 18446744073709551615, gen: 4294967295, session_name: "n" })"},
    {{"_psyche-wrapper", "s", "120", "4294967296", "n"},
     Want::ERROR,
     "GEN: invalid value '4294967296': expected a whole number from 0 to 4294967295"},
    {{"_psyche-wrapper", "s", "-1", "3", "n"},
     Want::ERROR,
     "unexpected argument '-1' found; to pass '-1' as a value, use '-- -1'"},
    {{"_psyche-wrapper", "s", "--", "-1", "3", "n"},
     Want::ERROR,
     "PERIOD: invalid value '-1': expected a whole number from 0 to 18446744073709551615"},
    {{"_psyche-wrapper", "s", "+5", "3", "n"},
     Want::ERROR,
     "PERIOD: invalid value '+5': expected a whole number from 0 to 18446744073709551615"},
    {{"_psyche-wrapper", "s", "120", "3"}, Want::ERROR, "SESSION_NAME is required"},
    {{"_spine-wrapper", "sp", "to"},
     Want::RECORD,
     R"(SpineWrapper { spine_id: "sp", touch_id: "to" })"},
    {{"_touch-wrapper", "sp", "to"},
     Want::RECORD,
     R"(TouchWrapper { spine_id: "sp", touch_id: "to" })"},
    {{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
      "test-self-psyche"},
     Want::RECORD,
     R"(EchoCommune { force: true, forward_to_self: false, session_uuid: "test-uuid-1234-aaaa-bbbb-cccccccccccc", self_id: "test-self", psyche_id: "test-self-psyche" })"},
    {{"_echo-commune", "U", "S", "P", "--forward-to-self", "--force"},
     Want::RECORD,
     R"(EchoCommune { force: true, forward_to_self: true, session_uuid: "U", self_id: "S", psyche_id: "P" })"},

    // Agent ids that are also command names stay ids.
    {{"send", "list"},
     Want::RECORD,
     R"(Send { target: "list", from: None, reply_to: None, deferred: false })"},
    {{"stop", "doctor"}, Want::RECORD, R"(Stop { id: Some("doctor"), all: false })"},
    {{"poll", "live", "setup"},
     Want::RECORD,
     R"(Poll { id: "live", mode: "setup", )" + POLL_DEFAULTS_TAIL},
    {{"send", "help"},
     Want::RECORD,
     R"(Send { target: "help", from: None, reply_to: None, deferred: false })"},

    // Ids may begin with "-", after "--".
    {{"setup", "--", "-x"}, Want::RECORD, R"(Setup { id: "-x", mode: "listen" })"},
    {{"poll", "-x", "listen"}, Want::ERROR, "The following argument was not expected: -x"},

    // Texts are taken as given, the empty text included.
    {{"send", "", "a \"b\"\n\\"},
     Want::RECORD,
     R"(Send { target: "", from: Some("a \"b\"\n\\"), reply_to: None, deferred: false })"},

    // Help and version.
    {{}, Want::MISSING_SUBCOMMAND, "kiv <COMMAND>"},
    {{"--help"}, Want::HELP, "kiv <COMMAND>"},
    {{"-h"}, Want::HELP, "kiv <COMMAND>"},
    {{"help"}, Want::HELP, "kiv <COMMAND>"},
    {{"help", "poll"}, Want::HELP, "kiv poll [OPTIONS] <ID> [MODE]"},
    {{"help", "deliver"}, Want::HELP, "kiv send [OPTIONS] <TARGET> [FROM]"},
    {{"help", "hook-check"}, Want::HELP, "kiv hook-check"},
    {{"help", "bogus"}, Want::ERROR, "unrecognized subcommand 'bogus'"},
    {{"poll", "--help"}, Want::HELP, "kiv poll [OPTIONS] <ID> [MODE]"},
    {{"new-alarm", "-h"}, Want::HELP, "kiv new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]..."},
    {{"_echo-commune", "--help"},
     Want::HELP,
     "kiv _echo-commune [OPTIONS] <SESSION_UUID> <SELF_ID> <PSYCHE_ID>"},
    {{"--version"}, Want::VERSION, "kiv 1.10.20\n"},
    {{"-V"}, Want::VERSION, "kiv 1.10.20\n"},
    {{"send", "A", "--version"}, Want::ERROR, "The following argument was not expected: --version"},
    {{"live", "-V"}, Want::ERROR, "unexpected argument '-V' found"},
};

// An empty value is still a value: "--resolve=" and "--resolve" followed by an empty word both
// give Some(""), while leaving the option out gives None. "-m-h" is -m with "-h" attached, not a
// request for help. "live start start" shows that a command name in an argument's place is taken
// as the id.
const std::vector<Case> LIVE = {
    {{"live", "start", "A"}, Want::RECORD, R"(Live { command: Start { id: "A", period: None } })"},
    {{"live", "start", "A", "--period", "120"},
     Want::RECORD,
     R"(Live { command: Start { id: "A", period: Some(120) } })"},
    {{"live", "start", "start"},
     Want::RECORD,
     R"(Live { command: Start { id: "start", period: None } })"},
    {{"live", "start"}, Want::ERROR, "ID is required"},
    {{"live", "start", "A", "--period"}, Want::ERROR, "--period: 1 required PERIOD missing"},
    {{"live", "stop"}, Want::RECORD, "Live { command: Stop { id: None, all: false } }"},
    {{"live", "stop", "--all"}, Want::RECORD, "Live { command: Stop { id: None, all: true } }"},
    {{"live", "list"},
     Want::RECORD,
     "Live { command: List { all: false, offline: false, here: false } }"},
    {{"live", "list", "--all", "--here"},
     Want::RECORD,
     "Live { command: List { all: true, offline: false, here: true } }"},
    {{"live", "list", "--offline", "--here"},
     Want::RECORD,
     "Live { command: List { all: false, offline: true, here: true } }"},
    {{"live", "list", "--all", "--offline"}, Want::ERROR, "--all excludes --offline"},
    {{"live", "commune"}, Want::RECORD, "Live { command: Commune { self_id: None } }"},
    {{"live", "commune", "A"}, Want::RECORD, R"(Live { command: Commune { self_id: Some("A") } })"},
    {{"live", "pulse-wait", "0"}, Want::RECORD, "Live { command: PulseWait { seconds: 0 } }"},
    {{"live", "pulse-wait", "soon"},
     Want::ERROR,
     "SECONDS: invalid value 'soon': expected a whole number from 0 to 18446744073709551615"},
    {{"live", "pulse-wait"}, Want::ERROR, "SECONDS is required"},
    {{"live", "list-psyches"}, Want::RECORD, "Live { command: ListPsyches }"},
    {{"live", "list-psyches", "x"}, Want::ERROR, "The following argument was not expected: x"},
    {{"live", "context-save", "A"},
     Want::RECORD,
     R"(Live { command: ContextSave { self_id: "A", summary: [] } })"},
    {{"live", "context-save", "A", "one", "two"},
     Want::RECORD,
     R"(Live { command: ContextSave { self_id: "A", summary: ["one", "two"] } })"},
    {{"live", "psyche-download"},
     Want::RECORD,
     "Live { command: PsycheDownload { self_id: None } }"},
    {{"live", "clear-psyche", "A"},
     Want::RECORD,
     R"(Live { command: ClearPsyche { self_id: Some("A") } })"},
    {{"live", "suppress-drift", "A", "proj"},
     Want::RECORD,
     R"(Live { command: SuppressDrift { self_id: "A", project: "proj" } })"},
    {{"live", "suppress-drift", "A"}, Want::ERROR, "PROJECT is required"},
    {{"live", "revive", "A", "--period", "60"},
     Want::RECORD,
     R"(Live { command: Revive { id: "A", period: Some(60) } })"},
    {{"live", "boot-spine", "S"}, Want::RECORD, R"(Live { command: BootSpine { id: "S" } })"},
    {{"live", "signoff", "A"},
     Want::RECORD,
     R"(Live { command: Signoff { id: "A", has_psyche: None, message: None } })"},
    {{"live", "signoff", "A", "yes", "-m", "done"},
     Want::RECORD,
     R"(Live { command: Signoff { id: "A", has_psyche: Some("yes"), message: Some("done") } })"},
    {{"live", "signoff", "A", "yes", "--message", "done"},
     Want::RECORD,
     R"(Live { command: Signoff { id: "A", has_psyche: Some("yes"), message: Some("done") } })"},
    {{"live", "signoff", "A", "-m"}, Want::ERROR, "--message: 1 required MESSAGE missing"},
    {{"live", "amend-signoff", "A", "note", "-x", "more"},
     Want::RECORD,
     R"(Live { command: AmendSignoff { self_id: "A", message: ["note", "-x", "more"] } })"},
    {{"live", "amend-signoff", "A", "--", "-x", "more"},
     Want::RECORD,
     R"(Live { command: AmendSignoff { self_id: "A", message: ["-x", "more"] } })"},
    {{"live", "amend-signoff", "A", "-x", "more"},
     Want::ERROR,
     "The following argument was not expected: -x"},
    {{"live", "context-save", "A", "-x", "one", "two"},
     Want::ERROR,
     "The following argument was not expected: -x"},
    {{"live", "signoff", "A", "-m-h"},
     Want::RECORD,
     R"(Live { command: Signoff { id: "A", has_psyche: None, message: Some("-h") } })"},
    {{"live", "amend-signoff", "A"},
     Want::RECORD,
     R"(Live { command: AmendSignoff { self_id: "A", message: [] } })"},
    {{"live", "fork", "A", "B"},
     Want::RECORD,
     R"(Live { command: Fork { src: "A", new_id: "B", period: None } })"},
    {{"live", "fork", "A", "B", "--period", "120"},
     Want::RECORD,
     R"(Live { command: Fork { src: "A", new_id: "B", period: Some(120) } })"},
    {{"live", "fork", "A"}, Want::ERROR, "NEW_ID is required"},
    {{"live", "pick-spec"}, Want::RECORD, "Live { command: PickSpec { resolve: None } }"},
    {{"live", "pick-spec", "--resolve", "N"},
     Want::RECORD,
     R"(Live { command: PickSpec { resolve: Some("N") } })"},
    {{"live", "pick-spec", "--resolve="},
     Want::RECORD,
     R"(Live { command: PickSpec { resolve: Some("") } })"},
    {{"live", "pick-spec", "--resolve", ""},
     Want::RECORD,
     R"(Live { command: PickSpec { resolve: Some("") } })"},
    {{"send", "A", "--reply-to=", "B"},
     Want::RECORD,
     R"(Send { target: "A", from: Some("B"), reply_to: Some(""), deferred: false })"},
    {{"live", "timed-pulse", "X", "+1h", "body"},
     Want::ERROR,
     "unrecognized subcommand 'timed-pulse'"},
    {{"live", "--"}, Want::ERROR, "A subcommand is required"},
    {{"live"}, Want::MISSING_SUBCOMMAND, "kiv live <COMMAND>"},
    {{"live", "--help"}, Want::HELP, "kiv live <COMMAND>"},
    {{"live", "help"}, Want::HELP, "kiv live <COMMAND>"},
    {{"help", "live"}, Want::HELP, "kiv live <COMMAND>"},
    {{"live", "help", "signoff"}, Want::HELP, "kiv live signoff [OPTIONS] <ID> [HAS_PSYCHE]"},
    {{"help", "live", "context-save"}, Want::HELP, "kiv live context-save <SELF_ID> [SUMMARY]..."},
    {{"live", "fork", "-h"}, Want::HELP, "kiv live fork [OPTIONS] <SRC> <NEW_ID>"},
};

// The command lines kiv builds when it starts itself again, and what their
// handlers expect.
const std::vector<Case> SELF_INVOCATIONS = {
    {{"poll", "test-self-psyche", "listen", "--psyche", "--pulse-interval", "300", "--once"},
     Want::RECORD,
     R"(Poll { id: "test-self-psyche", mode: "listen", setup: false, live: false, psyche: true, timeout: 500, session_id: None, pulse_interval: Some(300), once: true })"},
    {{"_psyche-wrapper", "test-self", "120", "3", "test-self-psyche-3-14-30"},
     Want::RECORD,
     R"(PsycheWrapper { self_id: "test-self", period: 120, gen: 3, session_name: "test-self-psyche-3-14-30" })"},
    {{"_echo-commune", "U", "S", "P"},
     Want::RECORD,
     R"(EchoCommune { force: false, forward_to_self: false, session_uuid: "U", self_id: "S", psyche_id: "P" })"},
    {{"_echo-commune", "--force", "U", "S", "P"},
     Want::RECORD,
     R"(EchoCommune { force: true, forward_to_self: false, session_uuid: "U", self_id: "S", psyche_id: "P" })"},
    {{"_echo-commune", "--forward-to-self", "U", "S", "P"},
     Want::RECORD,
     R"(EchoCommune { force: false, forward_to_self: true, session_uuid: "U", self_id: "S", psyche_id: "P" })"},
    {{"_echo-commune", "--force", "--forward-to-self", "U", "S", "P"},
     Want::RECORD,
     R"(EchoCommune { force: true, forward_to_self: true, session_uuid: "U", self_id: "S", psyche_id: "P" })"},
    {{"poll", "test-self", "listen"},
     Want::RECORD,
     R"(Poll { id: "test-self", mode: "listen", )" + POLL_DEFAULTS_TAIL},
    {{"poll", "test-self", "listen", "--psyche"},
     Want::RECORD,
     R"(Poll { id: "test-self", mode: "listen", setup: false, live: false, psyche: true, timeout: 500, session_id: None, pulse_interval: None, once: false })"},
    {{"poll", "test-self", "listen", "--live"},
     Want::RECORD,
     R"(Poll { id: "test-self", mode: "listen", setup: false, live: true, psyche: false, timeout: 500, session_id: None, pulse_interval: None, once: false })"},
    {{"_spine-wrapper", "spine", "spine-touch"},
     Want::RECORD,
     R"(SpineWrapper { spine_id: "spine", touch_id: "spine-touch" })"},
    {{"_touch-wrapper", "spine", "spine-touch"},
     Want::RECORD,
     R"(TouchWrapper { spine_id: "spine", touch_id: "spine-touch" })"},
};

// The rows are independent of each other: every check() call parses afresh, so they can be
// reordered or extended freely. TableLinesParseLikeTheWholeTree walks the same tables, so a new
// row is tested there as well.
TEST(ParseTest, TopLevelCommandLines) {
  for (const auto& c : TOP_LEVEL) check(c);
}

TEST(ParseTest, LiveCommandLines) {
  for (const auto& c : LIVE) check(c);
}

TEST(ParseTest, SelfInvocations) {
  for (const auto& c : SELF_INVOCATIONS) check(c);
}

// Every subcommand of `app`, hidden ones included.
std::vector<const CLI::App*> subcommands_of(const CLI::App& app) {
  // The filter that accepts everything is needed: in CLI11 get_subcommands() without an argument
  // returns the subcommands met during a parse, which is none on a tree that has not parsed
  // anything.
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// The subcommand of `app` called `word`, or null.
const CLI::App* child(const CLI::App& app, const std::string& word) {
  // check_name matches aliases as well as the own name, so a word such as "deliver" finds the
  // command named "send".
  auto found = app.get_subcommands([&](const CLI::App* s) { return s->check_name(word); });
  // Null is an ordinary answer here; command_at relies on it to find where the command path ends.
  return found.empty() ? nullptr : found.front();
}

// Calls `f(path, app)` for every command of the whole tree, the root first.
void each_command(const std::function<void(const std::vector<std::string>&, const CLI::App&)>& f) {
  // Owns the tree. The references handed to f point into it, so f must not keep them after
  // each_command returns.
  auto root = cli::Cli::command_definition();
  // A std::function and not auto, because the lambda calls itself and so needs a name whose type
  // is already known inside its body. It captures itself by reference, which holds as long as it
  // is used within this call.
  std::function<void(std::vector<std::string>&, const CLI::App&)> walk =
      [&](std::vector<std::string>& path, const CLI::App& app) {
        // The parent is reported before its children, so f sees "live" before "live start".
        f(path, app);
        for (const CLI::App* sub : subcommands_of(app)) {
          // One path vector serves the whole walk: a name is pushed before going down and popped
          // on the way back. For "live start" f sees {"live", "start"}, and then the path is
          // {"live"} again. A callback that wants to keep a path has to copy it. Aliases get no
          // visit of their own, since get_name gives the own name.
          path.push_back(sub->get_name());
          walk(path, *sub);
          path.pop_back();
        }
      };
  std::vector<std::string> path;
  // The root is visited with an empty path, which show() turns into plain "kiv".
  walk(path, *root);
}

// The successor a poll starts when it hands over to a newer build: the
// line must give the poll the same id and mode flag, whatever the id.
TEST(ParseTest, PollSuccessorLineParsesBackToTheSameCommand) {
  // Apart from the first, the ids look like something the parser acts on: an unknown option, a
  // negative number, a lone dash, the separator, help requests and one of poll's own flags. Put on
  // the line unprotected, "--help" would give a help page in place of a record.
  for (const std::string id : {"test-self", "-x", "-5", "-", "--", "-h", "--help", "--psyche"}) {
    for (const bool live : {false, true}) {
      for (const bool psyche : {false, true}) {
        cli::Commands::Poll want;
        want.id = id;
        want.mode = "listen";
        // The timeout the parser fills in when the line has no --timeout, as POLL_DEFAULTS_TAIL
        // also shows.
        want.timeout = 500;
        want.psyche = psyche;
        // The two flags are not carried together: psyche wins. With live and psyche both true the
        // successor is expected to show psyche: true, live: false; with live alone it shows live:
        // true.
        want.live = live && !psyche;
        // argv_rewrite must give the words after the program name, because parse_args adds "kiv"
        // itself. The expected text comes from the same debug_fmt as the parsed record, so the
        // comparison covers every field that text shows.
        check({kiv::poll::argv_rewrite(id, live, psyche), Want::RECORD,
               cli::Commands{want}.debug_fmt()});
      }
    }
  }
}

// A bounded poll's successor parses back to the same bounds: a one-shot or
// pulsed poll stays one, whatever the id.
TEST(ParseTest, BoundedPollSuccessorKeepsItsBounds) {
  // Hides the outer Case inside this test. The braced argument of check() below still builds the
  // outer one, since its type comes from check's parameter.
  struct Case {
    bool once;
    std::optional<std::uint64_t> pulse_interval;
    std::uint64_t timeout;
  };
  // The four pairings of once and pulse interval: once alone, interval alone, both, neither. The
  // timeouts include the default 500 and two others, so a successor that dropped its timeout would
  // show 500 where 100 or 2000 is wanted.
  const Case cases[] = {
      {true, std::nullopt, 500}, {false, 30, 500}, {true, 7, 100}, {false, std::nullopt, 2000}};
  // The id "--once" is the sharp one: in the rows where once is false, reading the id as the flag
  // would turn an unlimited or pulsed poll into a one-shot.
  for (const std::string id : {"test-self", "-x", "--once"}) {
    for (const Case& c : cases) {
      cli::Commands::Poll args;
      args.id = id;
      args.mode = "listen";
      args.live = true;
      // Set so that there is something to lose: if the successor line passed this id on, the
      // record would show Some("s-1") where None is expected.
      args.session_id = "s-1";
      args.once = c.once;
      args.pulse_interval = c.pulse_interval;
      args.timeout = c.timeout;
      // Copied from the input and then changed in one field, so every other field set above has to
      // survive the round trip, live included.
      cli::Commands::Poll want = args;
      want.session_id.reset();  // a successor makes its own
      check({kiv::poll::successor_argv(args), Want::RECORD, cli::Commands{want}.debug_fmt()});
    }
  }
}

// An option that takes a value, on a command line of its command.
struct ValueOption {
  // The arguments make the line complete apart from the value under test, so the missing value is
  // what is wrong with it. They must not name a subcommand of the command they follow, or
  // command_at would walk past it.
  std::vector<std::string> command;  // the command's path and its required arguments
  // Can differ from the name below: "-m" on the line is reported as "--message".
  std::string spelling;              // as written
  std::string name;                  // as the error names it
  // The placeholder in the message, such as TIMEOUT in "--timeout: 1 required TIMEOUT missing".
  std::string value_name;
};

// An option with a short and a long form needs a row for each, as -m and --message have, because
// ValueOptionTableCoversTheTree compares spellings and not options. A new option that takes a
// value has to be added here, or that test fails.
const std::vector<ValueOption> VALUE_OPTIONS = {
    {{"poll", "P"}, "--timeout", "--timeout", "TIMEOUT"},
    {{"poll", "P"}, "--session-id", "--session-id", "SESSION_ID"},
    {{"poll", "P"}, "--pulse-interval", "--pulse-interval", "PULSE_INTERVAL"},
    {{"send", "A"}, "--reply-to", "--reply-to", "REPLY_TO"},
    {{"new-alarm", "test-id", "+1h"}, "--message-file", "--message-file", "MESSAGE_FILE"},
    {{"live", "start", "A"}, "--period", "--period", "PERIOD"},
    {{"live", "revive", "A"}, "--period", "--period", "PERIOD"},
    {{"live", "signoff", "A"}, "-m", "--message", "MESSAGE"},
    {{"live", "signoff", "A"}, "--message", "--message", "MESSAGE"},
    {{"live", "fork", "A", "B"}, "--period", "--period", "PERIOD"},
    {{"live", "pick-spec"}, "--resolve", "--resolve", "RESOLVE"},
};

// The subcommand path of a command line: its words up to the first that
// names no subcommand.
const CLI::App* command_at(const CLI::App& root, const std::vector<std::string>& words) {
  // Starts at the root and goes down one level per matching word. {"live", "fork", "A", "B"}
  // passes live and fork and stops at "A". The result is never null, being the root itself when
  // the first word matches nothing, and it points into the caller's tree, which has to outlive it.
  const CLI::App* app = &root;
  for (const auto& w : words) {
    const CLI::App* sub = child(*app, w);
    if (!sub) break;
    app = sub;
  }
  return app;
}

// An option followed by another option of its own command in place of its
// value has no value, whatever that other option is.
TEST(ParseTest, OptionFollowedByAnotherOfItsCommandHasNoValue) {
  // Kept for the whole test because the command and option pointers below point into it.
  auto root = cli::Cli::command_definition();
  for (const auto& v : VALUE_OPTIONS) {
    const CLI::App* app = command_at(*root, v.command);
    std::vector<std::string> followers;
    for (const CLI::Option* opt : app->get_options()) {
      // Positionals are written without a dash, so they cannot stand as a following option.
      if (opt->get_positional()) continue;
      // CLI11 keeps names without their dashes, so these are put back. The "=x" form is tried as
      // well, even for flags, because a word with a value attached must also be recognised as an
      // option and not swallowed as the value. The option's own name is among the followers, which
      // covers "--timeout --timeout".
      for (const auto& l : opt->get_lnames()) {
        followers.push_back("--" + l);
        followers.push_back("--" + l + "=x");
      }
      for (const auto& s : opt->get_snames()) followers.push_back("-" + s);
    }
    for (const auto& follower : followers) {
      // A fresh copy for every follower, so that the words added below do not pile up from one
      // line to the next.
      auto args = v.command;
      args.push_back(v.spelling);
      args.push_back(follower);
      // For {"live", "signoff", "A", "-m"} followed by any of signoff's options the message is
      // "--message: 1 required MESSAGE missing". An option of some other command is a different
      // matter: TOP_LEVEL has "send A --reply-to --once", where "--once" is taken as the value.
      check({args, Want::ERROR, v.name + ": 1 required " + v.value_name + " missing"});
    }
  }
}

// The table above holds every option of the tree that takes a value.
TEST(ParseTest, ValueOptionTableCoversTheTree) {
  // Sets, so neither the order of the tree nor that of the table matters. A key is the command
  // line up to the option, such as "kiv live signoff -m".
  std::set<std::string> in_tree;
  each_command([&](const std::vector<std::string>& path, const CLI::App& app) {
    for (const CLI::Option* opt : app.get_options()) {
      // A maximum of zero expected values marks a plain flag. Flags and positionals are left out
      // because the table holds neither.
      if (opt->get_positional() || opt->get_expected_max() == 0) continue;
      std::string where = show(path);
      // Every spelling becomes its own key, so a newly added short form or second long name is
      // noticed too.
      for (const auto& l : opt->get_lnames()) in_tree.insert(where + " --" + l);
      for (const auto& s : opt->get_snames()) in_tree.insert(where + " -" + s);
    }
  });
  auto root = cli::Cli::command_definition();
  std::set<std::string> in_table;
  for (const auto& v : VALUE_OPTIONS) {
    std::vector<std::string> path;
    // Climbs from the command to the root through the parents. The root has none and ends the
    // loop, so its own name is not added; show() supplies "kiv" in its place.
    for (const CLI::App* app = command_at(*root, v.command); app->get_parent() != nullptr;
         app = app->get_parent()) {
      // Inserted in front because the climb runs from the inside out: for {"live", "fork", "A",
      // "B"} "fork" goes in first and "live" before it, giving "kiv live fork". The arguments fall
      // away, which makes the key comparable with one from the tree.
      path.insert(path.begin(), app->get_name());
    }
    in_table.insert(show(path) + " " + v.spelling);
  }
  // Equality works in both directions: it fails for an option of the tree without a row and for a
  // row whose option is gone or has been renamed.
  EXPECT_EQ(in_table, in_tree);
}

// check() compares the text of the command alone; this covers the Cli wrapper around it, with a
// command and without one. "ask" is an alias, and the record carries the name Ring.
TEST(ParseTest, WholeRecordText) {
  auto outcome = parse_args({"ask", "A"});
  // Has to be fatal, as std::get on the next line would throw for any other outcome.
  ASSERT_TRUE(std::holds_alternative<cli::Cli>(outcome));
  EXPECT_EQ(std::get<cli::Cli>(outcome).debug_fmt(),
            R"(Cli { command: Some(Ring { target: "A", from: None }) })");
  EXPECT_EQ(cli::Cli{}.debug_fmt(), "Cli { command: None }");
}

// What an outcome shows, to compare two parses.
std::string shown(const ParseOutcome& outcome) {
  // The prefix keeps the kinds apart. A missing subcommand gives an error whose text is a help
  // page, and without the prefix it could compare equal to real help with the same page.
  if (auto* c = std::get_if<cli::Cli>(&outcome)) return "record: " + c->debug_fmt();
  if (auto* h = std::get_if<cli::ShowHelp>(&outcome)) return "help: " + h->text;
  if (auto* v = std::get_if<cli::ShowVersion>(&outcome)) return "version: " + v->text;
  // The fallback for whatever is not a record, help or version. It uses the full text and not the
  // message, so a difference in the surrounding page or hint counts as well.
  return "error: " + std::get<cli::UsageError>(outcome).text;
}

// Builds the same words as parse_args, kept apart because the comparison below needs one argv for
// two parses.
std::vector<std::string> argv_of(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"kiv"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A parse builds only the part of the tree its command line reaches; that
// must never change the outcome.
void expect_like_the_whole_tree(const std::vector<std::string>& args) {
  // Names the line on failure, which matters for the grid, where the lines are generated and
  // appear in no table.
  SCOPED_TRACE(show(args));
  const auto argv = argv_of(args);
  // Nothing here says which outcome is right, only that both scopes agree; the tables check the
  // outcome itself. A command missing from the partial tree would show up as a different error or
  // a shorter help page.
  EXPECT_EQ(shown(cli::parse(argv)), shown(cli::parse(argv, cli::TreeScope::WHOLE)));
}

// A flag of each kind: unknown; the root's version and help flags; a flag of
// some commands; options of some commands, long, short and with "=".
const std::vector<std::vector<std::string>> GRID_FLAGS = {
    {"--bogus"}, {"-V"},      {"--version"},           {"-h"},
    {"--all"},   {"-m", "B"}, {"--message-file", "B"}, {"--period=B"},
};

// The words that name a subcommand of `app` (own names and aliases).
std::vector<std::string> subcommand_words(const CLI::App& app) {
  // Aliases are listed next to the own names because either can be typed, and the partial tree has
  // to be chosen correctly for both.
  std::vector<std::string> words;
  for (const CLI::App* sub : subcommands_of(app)) {
    words.push_back(sub->get_name());
    for (const auto& alias : sub->get_aliases()) words.push_back(alias);
  }
  return words;
}

// Help asked for in every way, at the root and in `live`, of every
// subcommand, of an unknown word and of "--", with nothing more or with a
// flag before the help word, after it or at the end (and the same lines
// without a help word).
TEST(ParseTest, HelpGridParsesLikeTheWholeTree) {
  auto root = cli::Cli::command_definition();
  const CLI::App* live = child(*root, "live");
  // Fatal, because live is dereferenced below when its subcommand words are collected.
  ASSERT_NE(live, nullptr);
  // Pairs the words that lead to a level with the command found there, so the same loops serve the
  // root and live.
  const std::vector<std::pair<std::vector<std::string>, const CLI::App*>> levels = {
      {{}, root.get()}, {{"live"}, live}};
  // The empty form gives the lines without a help word, and the last form puts the separator
  // between the help word and its target.
  const std::vector<std::vector<std::string>> help_forms = {
      {}, {"-h"}, {"--help"}, {"help"}, {"help", "--"}};
  // A set because many combinations give the same words. With no help word and no target, a flag
  // before, between and after yields one line, which is then parsed once and not three times.
  std::set<std::vector<std::string>> lines;
  // Plain names rather than a structured binding: the lambda below uses
  // `level`, and clang before 16 refuses to capture a binding.
  for (const auto& entry : levels) {
    const std::vector<std::string>& level = entry.first;
    const CLI::App* app = entry.second;
    // No target, a word that names no command, and the separator; the real command words are added
    // next.
    std::vector<std::vector<std::string>> targets = {{}, {"bogus"}, {"--"}};
    for (const auto& word : subcommand_words(*app)) targets.push_back({word});
    for (const auto& help : help_forms) {
      for (const auto& target : targets) {
        // Order on the line: level, before, help word, between, target, after. For live, "help"
        // and "fork", the flag {"-m", "B"} placed between gives "kiv live help -m B fork". The
        // lambda holds references to level, help and target, so it is made anew for every target
        // and not kept.
        const auto line = [&](const std::vector<std::string>& before,
                              const std::vector<std::string>& between,
                              const std::vector<std::string>& after) {
          std::vector<std::string> out = level;
          // Loops over pointers so that the parts are not copied; the order in these braces is the
          // order on the command line.
          for (const auto* part : {&before, &help, &between, &target, &after}) {
            out.insert(out.end(), part->begin(), part->end());
          }
          return out;
        };
        // The line without a flag, added once outside the flag loop.
        lines.insert(line({}, {}, {}));
        for (const auto& flag : GRID_FLAGS) {
          lines.insert(line(flag, {}, {}));
          lines.insert(line({}, flag, {}));
          lines.insert(line({}, {}, flag));
        }
      }
    }
  }
  // Parsed after all lines are collected, so duplicates are already gone; each remaining line
  // costs two parses.
  for (const auto& args : lines) expect_like_the_whole_tree(args);
}

TEST(ParseTest, TableLinesParseLikeTheWholeTree) {
  // Pointers again, to avoid copying the tables. Together with the tests above this shows that the
  // whole tree meets the same expectations, since the default scope is checked against the rows
  // and the whole tree against the default scope.
  for (const auto* table : {&TOP_LEVEL, &LIVE, &SELF_INVOCATIONS}) {
    for (const auto& c : *table) expect_like_the_whole_tree(c.args);
  }
}

// `send TARGET [FROM]`, the line of every delivery, is answered without the
// parser; it and its neighbours (dashes, the separator, a word too many,
// command names as values, the alias) parse as the whole tree parses them.
TEST(ParseTest, SendLinesParseLikeTheWholeTree) {
  // The short way must answer exactly like the parser or leave the line to it. "send" lacks its
  // target and "send A B C" has a word too many, so both must stay errors, while an empty word, a
  // word with a space and "help" or "list" after send are plain values.
  const std::vector<std::vector<std::string>> lines = {
      {"send"},
      {"send", "A"},
      {"send", "A", "B"},
      {"send", "", ""},
      {"send", "a b", "x=y"},
      {"send", "A", "B", "C"},
      {"send", "-"},
      {"send", "-", "B"},
      {"send", "A", "-"},
      {"send", "-x"},
      {"send", "A", "-5"},
      {"send", "A", "--"},
      {"send", "--", "A"},
      {"send", "A", "--deferred"},
      {"send", "help"},
      {"send", "A", "help"},
      {"send", "list", "live"},
      {"deliver", "A", "B"},
  };
  for (const auto& args : lines) expect_like_the_whole_tree(args);
}

// The names in the "Commands:" section of a help page, in order.
std::vector<std::string> listed_commands(const std::string& help) {
  // Stays empty when the page has no "Commands:" line, so a missing section shows up as a list
  // mismatch in the callers.
  std::vector<std::string> names;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "Commands:") {
      inside = true;
    } else if (inside && line.empty()) {
      // The first empty line ends the section; without this stop, lines of later sections would be
      // read as command names.
      break;
    } else if (inside) {
      // Extraction skips the indent and takes the first word as the name. This needs one command
      // per line: a description continued on a second line would add its first word as a name.
      std::istringstream words(line);
      std::string name;
      words >> name;
      names.push_back(name);
    }
  }
  return names;
}

TEST(ParseTest, RootHelpListsTheVisibleCommandsInOrder) {
  auto outcome = parse_args({"--help"});
  ASSERT_TRUE(std::holds_alternative<cli::ShowHelp>(outcome));
  // Refers into outcome, which therefore has to stay in scope to the end of the test.
  const std::string& help = std::get<cli::ShowHelp>(outcome).text;
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // page begins with the title.
  EXPECT_EQ(help.rfind("Dudediv kiv messaging for Claude Code\n", 0), 0u) << help;
  // Hidden commands must be absent: "reply", "signoff" and "_psyche-wrapper" all parse in
  // TOP_LEVEL but do not appear here, and neither does the alias "deliver". A new visible command
  // has to be added at its place in the order.
  EXPECT_EQ(listed_commands(help),
            (std::vector<std::string>{"setup", "poll", "send", "ring", "list", "whoami", "stop",
                                      "cleanup-session", "gsd-setup", "reboot", "session-resume",
                                      "plugin-session-start", "live", "new-alarm", "list-working",
                                      "doctor", "help"}));
  EXPECT_NE(help.find("-V, --version"), std::string::npos);
}

TEST(ParseTest, LiveHelpListsItsCommandsInOrder) {
  auto outcome = parse_args({"live", "--help"});
  ASSERT_TRUE(std::holds_alternative<cli::ShowHelp>(outcome));
  const std::string& help = std::get<cli::ShowHelp>(outcome).text;
  // The title line of the subcommand's page comes first, as on the root page.
  EXPECT_EQ(help.rfind("Live agent subcommands\n", 0), 0u) << help;
  EXPECT_EQ(listed_commands(help),
            (std::vector<std::string>{"start", "stop", "list", "commune", "pulse-wait",
                                      "list-psyches", "context-save", "psyche-download",
                                      "clear-psyche", "suppress-drift", "revive", "boot-spine",
                                      "signoff", "amend-signoff", "fork", "pick-spec", "help"}));
  // The version flag belongs to the root alone; accordingly "live -V" is a usage error in
  // TOP_LEVEL.
  EXPECT_EQ(help.find("--version"), std::string::npos);
}

TEST(ParseTest, HelpShowsArgumentsDefaultsAndTexts) {
  auto outcome = parse_args({"help", "poll"});
  ASSERT_TRUE(std::holds_alternative<cli::ShowHelp>(outcome));
  const std::string& help = std::get<cli::ShowHelp>(outcome).text;
  // Shows the default as the page prints it for a positional; the same "listen" is what a poll or
  // setup line without a mode gets in its record.
  EXPECT_NE(help.find("  [MODE]  [default: listen]\n"), std::string::npos) << help;
  EXPECT_NE(help.find("--timeout <TIMEOUT>"), std::string::npos);
  // The default stands here twice, once in the option's own description and once in the suffix in
  // brackets. Changing the value or the wording means changing this line.
  EXPECT_NE(help.find("TCP accept timeout in milliseconds (default: 500) [default: 500]"),
            std::string::npos);
  EXPECT_EQ(help.find("--version"), std::string::npos);

  // The outcome is a temporary, so auto takes its own copy of the text that outlives the
  // statement. There is no check before std::get: any other outcome throws, which gtest reports as
  // a failure of this test.
  auto signoff = std::get<cli::ShowHelp>(parse_args({"live", "signoff", "--help"})).text;
  // Both spellings have to share one line, short form first, followed by the value's placeholder.
  EXPECT_NE(signoff.find("  -m, --message <MESSAGE>"), std::string::npos) << signoff;
  auto fork = std::get<cli::ShowHelp>(parse_args({"help", "live", "fork"})).text;
  // The dash in this text is not ASCII, so the match also requires the help page to pass its bytes
  // through unchanged.
  EXPECT_NE(fork.find("Source agent ID — must have an existing context file"), std::string::npos);
}

}  // namespace
