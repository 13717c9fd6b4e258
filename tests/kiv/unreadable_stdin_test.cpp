// Every command that reads its body from standard input, given one whose
// read fails (a folder: EISDIR; a descriptor open for writing only: EBADF):
// the part read before the failure is not the body, so the command stores
// nothing, exits 1 and says so in one line naming standard input and the
// cause.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "kiv/alarms.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::run_child;
using testing_support::run_kiv;

namespace {

struct BodyCommand {
  const char* name;
  std::vector<std::string> args;
  /// How the command names standard input in its line.
  const char* names_input;
  /// Sets the command's world up before the run.
  std::function<void()> before;
  /// Whether anything of the body was stored, after the run.
  std::function<bool()> stored;
};

struct BadInput {
  const char* name;
  /// The shell redirection that makes standard input ("$d": a scratch folder).
  const char* redirect;
  int error;
};

bool spool_holds_any(const std::string& id) {
  auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
  return !rows.ok() || !rows->empty();
}

fs::path context_of(const std::string& id) {
  return common::kivery::agent_worktree_path(id) / "live_context.md";
}

std::vector<BodyCommand> body_commands() {
  const auto offline = [](const std::string& id) {
    return [id] { testing_support::make_perch({.id = id, .ready = false}); };
  };
  return {
      {"Send",
       {"send", "alice"},
       "standard input",
       offline("alice"),
       [] { return spool_holds_any("alice"); }},
      {"Ring",
       {"ring", "alice"},
       "standard input",
       offline("alice"),
       [] { return spool_holds_any("alice"); }},
      {"Commune",
       {"live", "commune", "alpha"},
       "standard input",
       offline("alpha-psyche"),
       [] { return spool_holds_any("alpha-psyche"); }},
      {"ContextSave",
       {"live", "context-save", "alpha"},
       "standard input",
       [] {},
       [] { return fs::exists(context_of("alpha")); }},
      {"AmendSignoff",
       {"live", "amend-signoff", "alpha"},
       "standard input",
       [] {
         const auto first = run_kiv({"live", "context-save", "alpha", "first", "words"});
         ASSERT_EQ(first.exit.code, 0) << first.err;
       },
       [] {
         return testing_support::read_file(context_of("alpha")).find("Amendment") !=
                std::string::npos;
       }},
      // Its words have long said "stdin".
      {"NewAlarm",
       {"new-alarm", "alpha", "+1h"},
       "stdin",
       [] {},
       [] {
         auto path = kiv::new_alarm::alarm_file_path("alpha");
         return !path.ok() || fs::exists(*path);
       }},
  };
}

class UnreadableStdinTest : public testing_support::TempHomeTest {
 protected:
  UnreadableStdinTest() { env_.unset("KIV_SESSION_ID"); }
};

TEST_F(UnreadableStdinTest, StoresNothingAndSaysSo) {
  const std::vector<BadInput> inputs = {
      {"Folder", "< \"$d\"", EISDIR},
      {"WriteOnly", "0>> \"$d/write-only\"", EBADF},
  };
  int round = 0;
  for (const BadInput& input : inputs) {
    for (const BodyCommand& c : body_commands()) {
      SCOPED_TRACE(std::string(c.name) + " with " + input.name);
      // A home of its own for each run.
      env_.set("NUQ_HOME", (root() / ("home-" + std::to_string(++round))).string());
      c.before();
      const fs::path scratch = root() / ("scratch-" + std::to_string(round));
      fs::create_directories(scratch);

      testing_support::ChildSpec spec;
      spec.program = "/bin/sh";
      // $0 is the kiv to run, $1 the scratch folder, the rest its arguments.
      spec.args = {"-c",
                   std::string("k=\"$0\"; d=\"$1\"; shift; exec \"$k\" \"$@\" ") + input.redirect,
                   testing_support::kiv_exe().string(), scratch.string()};
      spec.args.insert(spec.args.end(), c.args.begin(), c.args.end());
      spec.cwd = root();
      const auto run = run_child(spec);

      EXPECT_EQ(run.exit.code, 1) << run.err;
      EXPECT_EQ(run.out, "");
      const std::string cause = std::strerror(input.error);
      int lines = 0;
      int naming = 0;
      std::istringstream said(run.err);
      for (std::string line; std::getline(said, line);) {
        ++lines;
        if (line.find(c.names_input) != std::string::npos &&
            line.find(cause) != std::string::npos) {
          ++naming;
        }
      }
      EXPECT_EQ(lines, 1) << run.err;
      EXPECT_EQ(naming, 1) << run.err;
      EXPECT_FALSE(c.stored()) << "the command stored what it could not read whole";
    }
  }
}

}  // namespace
