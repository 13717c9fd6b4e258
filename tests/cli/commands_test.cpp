// The conversion from matches into records, with matches that the command
// tree would never produce: the three conversion errors.
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <memory>

#include "cli/matches.h"

namespace {

using cli::Commands;
using cli::ConversionError;
using cli::LiveCommands;
using cli::Matches;

// Wraps `sub` as the chosen subcommand `name`. Calls nest from the outside in: choosing("live",
// choosing("pulse-wait", wait)) stands for `live pulse-wait` with the values in `wait`.
Matches choosing(std::string name, Matches sub) {
  Matches m;
  m.subcommand = std::move(name);
  m.subcommand_matches = std::make_shared<Matches>(std::move(sub));
  return m;
}

// The error of a conversion, or a marker error when it succeeded.
template <typename T>
ConversionError error_of(const cli::Converted<T>& converted) {
  if (const auto* err = std::get_if<ConversionError>(&converted)) return *err;
  // The marker shares its kind with a real error, so only the message tells an unexpected success
  // apart. Tests that use this helper should therefore compare the message as well as the kind.
  return {ConversionError::Kind::MissingSubcommand, "<converted without error>"};
}

TEST(CommandsTest, MissingSubcommand) {
  const auto err = error_of(Commands::from_matches(Matches{}));
  EXPECT_EQ(err.kind, ConversionError::Kind::MissingSubcommand);
  EXPECT_EQ(err.message, "a subcommand is required but one was not provided");

  // Here the outer name is accepted and the inner level has no choice. The nested error must come
  // out of Commands::from_matches unchanged, with the same kind and text as at the top.
  const auto live = error_of(Commands::from_matches(choosing("live", Matches{})));
  EXPECT_EQ(live.kind, ConversionError::Kind::MissingSubcommand);
  EXPECT_EQ(live.message, "a subcommand is required but one was not provided");
}

TEST(CommandsTest, InvalidSubcommand) {
  // On the command line `deliver` is another word for `send`, but the conversion knows only the
  // canonical name, so an alias that reaches it untranslated is refused.
  const auto err = error_of(Commands::from_matches(choosing("deliver", Matches{})));
  EXPECT_EQ(err.kind, ConversionError::Kind::InvalidSubcommand);
  EXPECT_EQ(err.message, "the subcommand 'deliver' wasn't recognized");

  // The message names just the inner word, without the `live` before it.
  const auto live =
      error_of(Commands::from_matches(choosing("live", choosing("timed-pulse", Matches{}))));
  EXPECT_EQ(live.kind, ConversionError::Kind::InvalidSubcommand);
  EXPECT_EQ(live.message, "the subcommand 'timed-pulse' wasn't recognized");
}

TEST(CommandsTest, FirstMissingRequiredFieldIsNamed) {
  Matches wrapper;
  wrapper.values["self_id"] = {"s"};
  wrapper.values["gen"] = {"3"};  // period, before gen, is missing
  // The error names one field, the first one missing in the record's order; having the later `gen`
  // does not hide the gap before it.
  const auto err = error_of(Commands::from_matches(choosing("_psyche-wrapper", wrapper)));
  EXPECT_EQ(err.kind, ConversionError::Kind::MissingRequiredArgument);
  EXPECT_EQ(err.message, "the following required argument was not provided: period");

  // A flag needs its value too: the tree always gives one.
  Matches poll;
  poll.values["id"] = {"P"};
  poll.values["mode"] = {"listen"};
  // An absent flag is not read as false: with `id` and `mode` present, the conversion still stops
  // at `setup`.
  EXPECT_EQ(error_of(Commands::from_matches(choosing("poll", poll))).message,
            "the following required argument was not provided: setup");

  // A value the field cannot hold counts as missing.
  Matches wait;
  // The text is there but does not convert, and the message is the same as for an absent value.
  wait.values["seconds"] = {"-1"};
  EXPECT_EQ(
      error_of(Commands::from_matches(choosing("live", choosing("pulse-wait", wait)))).message,
      "the following required argument was not provided: seconds");
}

TEST(CommandsTest, OptionalFieldsAndListsNeverFail) {
  Matches save;
  save.values["self_id"] = {"A"};
  // Only the required `self_id` is given. The absent list becomes an empty one, shown as `summary:
  // []`, and an absent optional field, as in `reboot` below, becomes None.
  auto converted = LiveCommands::from_matches(choosing("context-save", save));
  ASSERT_TRUE(std::holds_alternative<LiveCommands>(converted));
  EXPECT_EQ(std::get<LiveCommands>(converted).debug_fmt(),
            R"(ContextSave { self_id: "A", summary: [] })");

  auto stop = Commands::from_matches(choosing("reboot", Matches{}));
  ASSERT_TRUE(std::holds_alternative<Commands>(stop));
  EXPECT_EQ(std::get<Commands>(stop).debug_fmt(), "Reboot { id: None }");
}

TEST(CommandsTest, CliLeavesUnknownSubcommandsAbsent) {
  // At the top level an unknown name is no error: the conversion succeeds and leaves `command`
  // empty, so callers must check it before use.
  auto cli = cli::Cli::from_matches(choosing("help", Matches{}));
  ASSERT_TRUE(std::holds_alternative<cli::Cli>(cli));
  EXPECT_FALSE(std::get<cli::Cli>(cli).command.has_value());

  // A known name is different: an error inside its record still fails the whole conversion.
  auto failed = cli::Cli::from_matches(choosing("setup", Matches{}));
  EXPECT_EQ(error_of(failed).message, "the following required argument was not provided: id");
}

// Aliases (`deliver`, `ask`), the built-in `help` and other letter cases are all refused, while
// names with a leading underscore count like the rest.
TEST(CommandsTest, SubcommandNamesAreExact) {
  EXPECT_TRUE(Commands::has_subcommand("cleanup-session"));
  EXPECT_TRUE(Commands::has_subcommand("_echo-commune"));
  EXPECT_FALSE(Commands::has_subcommand("deliver"));
  EXPECT_FALSE(Commands::has_subcommand("ask"));
  EXPECT_FALSE(Commands::has_subcommand("help"));
  EXPECT_FALSE(Commands::has_subcommand("Setup"));
  EXPECT_TRUE(LiveCommands::has_subcommand("pick-spec"));
  EXPECT_FALSE(LiveCommands::has_subcommand("timed-pulse"));
}

TEST(CommandsTest, DebugTextEscapesAndNests) {
  Commands alarm{
      Commands::NewAlarm{"a", "+1h", std::filesystem::path("/tmp/x y"), {"t\tab", "\x01"}}};
  EXPECT_EQ(
      alarm.debug_fmt(),
      R"(NewAlarm { self_id: "a", time_spec: "+1h", message_file: Some("/tmp/x y"), message: ["t\tab", "\u{1}"] })");
  Commands live{Commands::Live{LiveCommands{LiveCommands::ListPsyches{}}}};
  EXPECT_EQ(live.debug_fmt(), "Live { command: ListPsyches }");
  // The path is chosen by the record's type, so the two Stop types stay apart by the `live` prefix
  // alone.
  EXPECT_EQ(cli::command_path<LiveCommands::Stop>(), "live stop");
  EXPECT_EQ(cli::command_path<Commands::Stop>(), "stop");
}

}  // namespace
