// The built executable: what it prints where, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.h"

extern char** environ;

namespace {

using testing_support::kiv_exe;
using testing_support::read_file;
using testing_support::TempHomeTest;

struct ExeRun {
  int status = -1;
  std::string out;
  std::string err;
};

class KivExeTest : public TempHomeTest {
 protected:
  // Runs kiv with `args`, standard input from /dev/null, and collects both
  // output streams through files.
  ExeRun run(const std::vector<std::string>& args) {
    const std::string out_path = (root() / "stdout").string();
    const std::string err_path = (root() / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string exe = kiv_exe().string();
    std::vector<char*> argv{exe.data()};
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    ExeRun r;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << exe;
    if (rc != 0) return r;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
  }
};

TEST_F(KivExeTest, HelpGoesToStandardOutput) {
  const std::vector<std::vector<std::string>> asks = {{"--help"}, {"help"}};
  for (const auto& args : asks) {
    ExeRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Dudediv kiv messaging for Claude Code\n\nUsage: kiv <COMMAND>\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\n  live                  Live agent subcommands\n"), std::string::npos);
    EXPECT_EQ(r.out.find("hook-check"), std::string::npos);
  }
}

TEST_F(KivExeTest, LiveHelpGoesToStandardOutput) {
  for (const auto& args : {std::vector<std::string>{"live", "--help"}, {"help", "live"}}) {
    ExeRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Live agent subcommands\n\nUsage: kiv live <COMMAND>\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  pick-spec  "), std::string::npos);
  }
}

// `kiv` or `kiv live` alone names no command: a usage error (status 2)
// whose text is the help page, on standard error, so a script that left out
// the command does not go on as though it had run.
TEST_F(KivExeTest, MissingSubcommandIsAUsageErrorWithTheHelpOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string page_start;
  };
  const std::vector<Case> cases = {
      {{}, "Dudediv kiv messaging for Claude Code\n\nUsage: kiv <COMMAND>\n"},
      {{"live"}, "Live agent subcommands\n\nUsage: kiv live <COMMAND>\n"},
  };
  for (const auto& c : cases) {
    ExeRun r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.page_start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nCommands:\n"), std::string::npos) << r.err;
  }
}

TEST_F(KivExeTest, Version) {
  ExeRun r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kiv 1.10.20\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(KivExeTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  ExeRun r = run({"list", "--all", "--offline"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: --all excludes --offline\n\nUsage: kiv list [OPTIONS]\n\n"
            "For more information, try '--help'.\n");

  r = run({"live", "timed-pulse", "x", "+1h", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: unrecognized subcommand 'timed-pulse'\n\nUsage: kiv live <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

// `send A --reply-to --deferred` once spooled standard input to a perch
// named "--deferred"; now nothing runs, and the home is not even created.
TEST_F(KivExeTest, OptionWithoutItsValueRunsNothing) {
  ExeRun r = run({"send", "A", "--reply-to", "--deferred"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: --reply-to: 1 required REPLY_TO missing\n\n"
            "Usage: kiv send [OPTIONS] <TARGET> [FROM]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_FALSE(std::filesystem::exists(home()));
}

// gsd-setup is the one command that does nothing: no setting up of a GSD
// workflow is described anywhere, so it guesses nothing.
TEST_F(KivExeTest, GsdSetupIsNotAvailable) {
  ExeRun r = run({"gsd-setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kiv: 'gsd-setup' is not available in this build\n");
}

// Every command of the live-agent layer runs its own handler: each `kiv live`
// subcommand and the top-level live commands, with arguments that change
// nothing (an invalid id, an agent that does not exist, a listing).
TEST_F(KivExeTest, EveryLiveCommandIsBuilt) {
  const std::vector<std::vector<std::string>> commands = {
      {"live", "start", "--", "../x"},
      {"live", "stop", "nobody"},
      {"live", "list", "--all"},
      {"live", "commune", "--", "../x"},
      {"live", "pulse-wait", "0"},
      {"live", "list-psyches"},
      {"live", "context-save", "--", "../x", "summary"},
      {"live", "psyche-download", "--", "../x"},
      {"live", "clear-psyche", "--", "../x"},
      {"live", "suppress-drift", "--", "../x", "project"},
      {"live", "revive", "--", "../x"},
      {"live", "boot-spine", "--", "../x"},
      {"live", "signoff", "--", "../x"},
      {"live", "amend-signoff", "--", "../x", "note"},
      {"live", "fork", "--", "../x", "../y"},
      {"live", "pick-spec"},
      {"reboot", "--", "../x"},
      {"signoff", "--", "../x"},
      {"stash", "--", "../x"},
      {"_spine-wrapper", "--", "../x", "y"},
      {"_touch-wrapper", "s", "s-touch"},
  };
  std::set<std::string> live_subcommands;
  for (const auto& args : commands) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    SCOPED_TRACE("kiv" + line);
    if (args[0] == "live") live_subcommands.insert(args[1]);
    const ExeRun r = run(args);
    EXPECT_NE(r.status, -1);
    EXPECT_EQ(r.out.find("not available in this build"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("not available in this build"), std::string::npos) << r.err;
    // None of them is a usage error: each reached its handler.
    EXPECT_NE(r.status, 2) << r.err;
  }
  EXPECT_EQ(live_subcommands.size(), 16u);
}

}  // namespace
