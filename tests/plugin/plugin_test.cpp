// The plugin as Claude Code loads it: every hook of plugin/hooks/hooks.json
// run through a shell below the stand-in Claude Code, as Claude Code runs
// it, and the install step's version layout, which the version trampoline
// and the changelog notice read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/parse.h"
#include "common/home/kivery.h"
#include "common/home/types.h"
#include "common/messaging/spool.h"
#include "kiv/primer.h"
#include "kiv/resume.h"
#include "support/child_process.h"
#include "support/hook_host.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::HookHost;
using testing_support::read_file;
using testing_support::write_file;

namespace {

const fs::path kSource = KIV_SOURCE_DIR;
constexpr const char* kSession = "0d5c1a7e-3f4b-4c2a-9e8d-1b2c3d4e5f60";
constexpr const char* kExeWord = "\"${CLAUDE_PLUGIN_ROOT}/kiv\"";

struct HookEntry {
  std::string event;
  std::string matcher;
  std::string command;
};

std::vector<HookEntry> registered_hooks(const fs::path& hooks_json) {
  const json doc = json::parse(read_file(hooks_json));
  std::vector<HookEntry> entries;
  for (const auto& [event, groups] : doc.at("hooks").items()) {
    for (const auto& group : groups) {
      for (const auto& hook : group.at("hooks")) {
        EXPECT_EQ(hook.at("type"), "command");
        EXPECT_GT(hook.at("timeout").get<int>(), 0);
        entries.push_back({event, group.value("matcher", ""), hook.at("command")});
      }
    }
  }
  return entries;
}

// The words after the executable, for a command of the only form the plugin
// uses: the quoted executable under the plugin root, then plain words.
std::vector<std::string> kiv_words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words.front() != kExeWord) return {};
  words.erase(words.begin());
  return words;
}

// A hook input as Claude Code writes it for `event`.
json hook_input(const std::string& event) {
  json in = {
      {"session_id", kSession},
      {"transcript_path", "/home/u/.claude/projects/-home-u-p/" + std::string(kSession) + ".jsonl"},
      {"cwd", "/home/u/p"},
      {"hook_event_name", event}};
  if (event == "SessionStart") {
    in["source"] = "startup";
  } else if (event == "PreToolUse") {
    in["permission_mode"] = "default";
    in["tool_name"] = "Bash";
    in["tool_input"] = {{"command", "ls"}, {"description", "List files"}};
  } else if (event == "UserPromptSubmit") {
    in["permission_mode"] = "default";
    in["prompt"] = "what changed?";
  } else if (event == "Notification") {
    in["message"] = "Claude is waiting for your input";
    in["notification_type"] = "idle_prompt";
  } else if (event == "SubagentStart") {
    in["agent_id"] = "agent-1";
    in["agent_type"] = "Explore";
  } else if (event == "SubagentStop") {
    in["agent_id"] = "agent-1";
    in["agent_type"] = "Explore";
    in["stop_hook_active"] = false;
  }
  return in;
}

class PluginTest : public testing_support::TempHomeTest {
 protected:
  PluginTest() {
    env_.unset("KIV_SESSION_ID");
    env_.unset("KIV_ECHO_COMMUNE");
    env_.unset("CLAUDE_CODE_TEAM_NAME");
    env_.unset("NUQ_OVERRIDE_PKG_VERSION");
    env_.set("CLAUDE_ENV_FILE", (root() / "session.env").string());
  }

  // Runs `command` as Claude Code runs a hook command: through a shell, as a
  // child of the Claude process, with CLAUDE_PLUGIN_ROOT set.
  HookHost::Outcome run_hook(const std::string& command, const std::string& input,
                             const fs::path& plugin_root) {
    testing_support::ScopedEnv env;
    env.set("CLAUDE_PLUGIN_ROOT", plugin_root.string());
    HookHost host({"/bin/sh", "-c", command}, input, root());
    return host.run();
  }

  // Runs the install step into `dir` with the executable under test.
  testing_support::RunResult install(const fs::path& dir) {
    testing_support::ChildSpec spec;
    spec.program = kSource / "scripts" / "install-plugin.sh";
    spec.args = {"--exe", testing_support::kiv_exe().string(), dir.string()};
    testing_support::ChildProcess child(spec);
    testing_support::RunResult result;
    if (auto exit = child.finish()) result.exit = *exit;
    result.out = child.out();
    result.err = child.err();
    return result;
  }

  // The live perch of the session, with its psyche's perch up.
  void make_session_perch() {
    testing_support::make_perch(
        {.id = "alice", .session = kSession, .state = common::types::PerchState::Live});
    testing_support::make_perch({.id = "alice-psyche",
                                 .session = "psyche-session",
                                 .state = common::types::PerchState::Psyche});
  }

  void spool_for_alice(const std::string& body) {
    ASSERT_TRUE(
        common::spool::spool_message("alice", "bob", body, common::kivery::kivery_dir()).ok());
  }
};

// What a hook may print: nothing, or one line of JSON whose hook output
// names its event. Answers the additionalContext, if any.
std::string hook_context(const HookHost::Outcome& run, const std::string& event) {
  EXPECT_EQ(run.status, 0) << event << ": " << run.err;
  if (run.out.empty()) return {};
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << event << " printed more than one line";
  const json out = json::parse(run.out, nullptr, false);
  EXPECT_TRUE(out.is_object()) << event << ": " << run.out;
  if (!out.is_object()) return {};
  const auto& specific = out.value("hookSpecificOutput", json::object());
  EXPECT_EQ(specific.value("hookEventName", ""), event) << run.out;
  return specific.value("additionalContext", "");
}

TEST_F(PluginTest, EveryRegisteredHookIsAKivCommandForItsEvent) {
  const std::map<std::string, std::string> expected = {
      {"SessionStart", "plugin-session-start"}, {"PreToolUse", "hook-check"},
      {"UserPromptSubmit", "hook-prompt"},      {"Notification", "hook-idle"},
      {"SubagentStart", "hook-subagent-start"}, {"SubagentStop", "hook-subagent-stop"},
  };
  std::map<std::string, std::string> registered;
  for (const auto& hook : registered_hooks(kSource / "plugin" / "hooks" / "hooks.json")) {
    SCOPED_TRACE(hook.command);
    const auto words = kiv_words(hook.command);
    ASSERT_FALSE(words.empty()) << "not a command of the plugin's kiv";
    std::vector<std::string> argv = {"kiv"};
    argv.insert(argv.end(), words.begin(), words.end());
    EXPECT_TRUE(std::holds_alternative<cli::Cli>(cli::parse(argv))) << "not in kiv's command tree";
    registered[hook.event] = words.front();
    if (hook.event == "SessionStart") {
      EXPECT_EQ(hook.matcher, "startup|resume|clear|compact");
    } else if (hook.event == "Notification") {
      EXPECT_EQ(hook.matcher, "idle_prompt");
    }
  }
  EXPECT_EQ(registered, expected);
}

// Each hook against the built kiv, in the order of a session's day: the
// session starts, the agent's perch gets messages, the user prompts, Claude
// uses a tool, goes idle and runs a subagent.
TEST_F(PluginTest, EveryRegisteredHookRunsAsClaudeCodeRunsIt) {
  const fs::path plugin_root = root() / "plugin";
  fs::create_directories(plugin_root);
  fs::copy_file(testing_support::kiv_exe(), plugin_root / "kiv");
  // This machine has shown its one-time primer already.
  write_file(kiv::primer::primer_marker_path(), "");

  std::map<std::string, std::string> commands;
  for (const auto& hook : registered_hooks(kSource / "plugin" / "hooks" / "hooks.json")) {
    commands[hook.event] = hook.command;
  }
  std::set<std::string> not_run;
  for (const auto& [event, command] : commands) not_run.insert(event);
  const auto run = [&](const std::string& event) {
    SCOPED_TRACE(event);
    EXPECT_TRUE(commands.count(event)) << "not registered";
    const auto outcome = run_hook(commands[event], hook_input(event).dump(), plugin_root);
    not_run.erase(event);
    return hook_context(outcome, event);
  };

  // A fresh session without a perch: the agent picker is offered.
  EXPECT_NE(run("SessionStart").find("<nuq-live-auto-pick>"), std::string::npos);
  const std::string env_file = read_file(root() / "session.env");
  EXPECT_NE(env_file.find("export KIV=\"" + (plugin_root / "kiv").string() + "\"\n"),
            std::string::npos)
      << env_file;
  EXPECT_NE(env_file.find("export KIV_SESSION_ID=\"" + std::string(kSession) + "\"\n"),
            std::string::npos);

  make_session_perch();
  spool_for_alice("first message");
  EXPECT_NE(run("UserPromptSubmit").find("first message"), std::string::npos);
  spool_for_alice("second message");
  EXPECT_NE(run("PreToolUse").find("second message"), std::string::npos);
  EXPECT_EQ(run("PreToolUse"), "") << "a message shown twice";

  EXPECT_EQ(run("Notification"), "");
  EXPECT_TRUE(fs::exists(common::kivery::perch_dir("alice-psyche") / ".more-done"));
  EXPECT_EQ(run("SubagentStart"), "");
  EXPECT_EQ(run("SubagentStop"), "");
  EXPECT_EQ(not_run, std::set<std::string>{});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every file under `dir`, relative to it.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

TEST_F(PluginTest, InstallLaysOutTheVersionDirectory) {
  const fs::path plugins = root() / "plugins";
  const auto first = install(plugins);
  ASSERT_EQ(first.exit.code, 0) << first.err;
  const fs::path version = plugins / "1.10.20";
  std::set<std::string> want{".claude-plugin/marketplace.json", "1.10.20/kiv",
                             "1.10.20/hooks/hooks.json", "1.10.20/.claude-plugin/plugin.json",
                             "1.10.20/CHANGELOG.md"};
  std::vector<std::string> copied{"hooks/hooks.json", ".claude-plugin/plugin.json", "CHANGELOG.md"};
  for (const auto& command : files_under(kSource / "plugin" / "commands")) {
    want.insert("1.10.20/commands/" + command);
    copied.push_back("commands/" + command);
  }
  EXPECT_EQ(files_under(plugins), want);
  EXPECT_EQ(read_file(version / "kiv"), read_file(testing_support::kiv_exe()));
  for (const auto& file : copied) {
    EXPECT_EQ(read_file(version / file), read_file(kSource / "plugin" / file)) << file;
    EXPECT_EQ(mode_of(version / file), 0644u) << file;
  }
  EXPECT_EQ(mode_of(version / "kiv"), 0755u);
  for (const auto& dir :
       {plugins, version, version / "hooks", version / ".claude-plugin", version / "commands"}) {
    EXPECT_EQ(mode_of(dir) & 022, 0u) << dir << " is writable by others";
  }
  const json manifest = json::parse(read_file(version / ".claude-plugin" / "plugin.json"));
  EXPECT_EQ(manifest.at("name"), "nuq");
  EXPECT_EQ(manifest.at("version"), "1.10.20");
  const json marketplace = json::parse(read_file(plugins / ".claude-plugin" / "marketplace.json"));
  EXPECT_EQ(marketplace.at("name"), "vantor");
  EXPECT_EQ(marketplace.at("plugins").at(0).at("name"), "nuq");
  EXPECT_EQ(marketplace.at("plugins").at(0).at("source"), "./1.10.20");

  // Again over itself, as an update of the same version: the same files.
  const auto again = install(plugins);
  ASSERT_EQ(again.exit.code, 0) << again.err;
  EXPECT_EQ(files_under(plugins), want);
}

// The slash commands kiv's texts name, as Claude Code knows a plugin's
// command: "/nuq:<name>", from the file commands/<name>.md. A bare "/live"
// is no command of the plugin; "/clear" is Claude Code's own.
std::set<std::string> slash_commands_named_in(const std::string& text) {
  std::set<std::string> names;
  for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1)) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '`') continue;
    std::size_t end = at + 1;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                 text[end] == '-' || text[end] == ':')) {
      ++end;
    }
    if (end > at + 1) names.insert(text.substr(at, end - at));
  }
  return names;
}

TEST_F(PluginTest, EverySlashCommandInKivsTextsShipsWithThePlugin) {
  std::set<std::string> named;
  for (const std::string& text :
       {kiv::primer::build_primer_body(), kiv::resume::active_perch_block("alice", false),
        kiv::resume::active_perch_block("alice", true),
        kiv::resume::reorientation_block("alice", true, std::nullopt)}) {
    for (const auto& name : slash_commands_named_in(text)) named.insert(name);
  }
  named.erase("/clear");
  EXPECT_EQ(named,
            (std::set<std::string>{"/nuq:commune", "/nuq:force-stop", "/nuq:list-agents",
                                   "/nuq:listen", "/nuq:live", "/nuq:send", "/nuq:signoff"}));
  std::set<std::string> shipped;
  for (const auto& file : files_under(kSource / "plugin" / "commands")) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(file.ends_with(".md"));
    shipped.insert("/nuq:" + file.substr(0, file.size() - 3));
    // A short command file whose frontmatter says what it does, and that has
    // Claude run kiv through the session's variables.
    const std::string text = read_file(kSource / "plugin" / "commands" / file);
    EXPECT_TRUE(text.starts_with("---\ndescription: ")) << text;
    EXPECT_TRUE(text.find("`$KIV ") != std::string::npos ||
                text.find("`$LIVE ") != std::string::npos)
        << text;
    EXPECT_LT(text.size(), 1500u);
  }
  EXPECT_EQ(shipped, named);
}

// Claude Code ends a Monitor stream after a few minutes: a command that has
// Claude stream a poll under the Monitor tool says to run it again then.
TEST_F(PluginTest, ACommandThatStreamsUnderTheMonitorToolSaysToReArmIt) {
  std::size_t streaming = 0;
  for (const auto& file : files_under(kSource / "plugin" / "commands")) {
    SCOPED_TRACE(file);
    const std::string text = read_file(kSource / "plugin" / "commands" / file);
    if (text.find("with the Monitor tool") == std::string::npos) continue;
    ++streaming;
    EXPECT_NE(text.find("\"Monitor expired after 5m"), std::string::npos) << text;
    EXPECT_NE(text.find("with the Monitor tool again"), std::string::npos) << text;
  }
  EXPECT_EQ(streaming, 2u) << "listen.md and live.md stream the poll";
}

// A session still running an older version directory beside the installed
// one is moved onto it: the layout is the one the trampoline reads and
// trusts.
TEST_F(PluginTest, InstalledVersionTakesOverAnOlderSession) {
  const fs::path plugins = root() / "plugins";
  ASSERT_EQ(install(plugins).exit.code, 0);
  const fs::path old_dir = plugins / "1.10.19";
  fs::create_directories(old_dir);
  fs::permissions(old_dir, fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::copy_file(testing_support::kiv_exe(), old_dir / "kiv");

  const auto start = run_hook("\"${CLAUDE_PLUGIN_ROOT}/kiv\" plugin-session-start",
                              hook_input("SessionStart").dump(), old_dir);
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_NE(start.err.find("[kiv] version trampoline: upgrading from 1.10.19 to 1.10.20"),
            std::string::npos)
      << start.err;
  const std::string new_exe = (plugins / "1.10.20" / "kiv").string();
  EXPECT_NE(read_file(root() / "session.env").find("export KIV=\"" + new_exe + "\"\n"),
            std::string::npos);
  EXPECT_EQ(read_file(old_dir / "hooks" / "hooks.json"),
            read_file(kSource / "plugin" / "hooks" / "hooks.json"));
}

// After an update the agent's notice is the one that read the installed
// changelog: its path and the release date of the running version.
TEST_F(PluginTest, InstalledChangelogResolvesTheUpdateNotice) {
  const fs::path plugins = root() / "plugins";
  ASSERT_EQ(install(plugins).exit.code, 0);
  const fs::path version = plugins / "1.10.20";
  std::string date;
  std::istringstream changelog(read_file(version / "CHANGELOG.md"));
  for (std::string line; std::getline(changelog, line);) {
    if (line.rfind("## [1.10.20] - ", 0) == 0) date = line.substr(15);
  }
  ASSERT_EQ(date.size(), 10u) << "no section of this version in the changelog";
  // The machine last announced 1.10.19.
  write_file(home() / "last-seen-version.json", R"({"version":"1.10.19"})");
  make_session_perch();

  const std::string kiv = "\"${CLAUDE_PLUGIN_ROOT}/kiv\" ";
  const auto start =
      run_hook(kiv + "plugin-session-start", hook_input("SessionStart").dump(), version);
  EXPECT_EQ(start.status, 0) << start.err;
  const auto prompt = run_hook(kiv + "hook-prompt", hook_input("UserPromptSubmit").dump(), version);
  // The message block shows the notice's body with its markup escaped.
  std::string context = hook_context(prompt, "UserPromptSubmit");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}}) {
    for (std::size_t at; (at = context.find(from)) != std::string::npos;) {
      context.replace(at, from.size(), to);
    }
  }
  ASSERT_NE(context.find("<nuq-version-changelog>"), std::string::npos) << context;
  EXPECT_NE(context.find("<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>"),
            std::string::npos)
      << context;
  EXPECT_NE(context.find("<new_date>" + date + "</new_date>"), std::string::npos) << context;
  EXPECT_NE(context.find("<step_count>1</step_count>"), std::string::npos);
  EXPECT_EQ(context.find("NOT_RESOLVED"), std::string::npos);
  EXPECT_EQ(read_file(home() / "last-seen-version.json"), R"({"version":"1.10.20"})");
}

}  // namespace
