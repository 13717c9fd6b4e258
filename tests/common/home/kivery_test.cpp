/*
 * Checks where the home, its directories and the Claude configuration root are found, and what
 * happens when they cannot be used. The getters resolve the home from the environment, create what
 * is missing with mode 0700, close directories of ours that others can enter, and stop with a
 * FatalError naming the path when one is a refused link, another user's or impossible to create.
 * The tests steer them through env_ and then look at the disk. The last ones cover project path
 * encoding and atomic file replacement, also with several threads on one target.
 */
#include "common/home/kivery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "common/core/fatal.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::kivery;
using testing_support::read_file;
using testing_support::TempHomeTest;

namespace {

// Adds nothing to its base, which supplies root(), home() and env_.
class KiveryTest : public TempHomeTest {};

TEST_F(KiveryTest, NuqHomeIsTakenVerbatimAndCreatedPrivate) {
  // Several levels are missing at once, so the parents have to be created as well.
  fs::path want = root() / "not" / "yet" / "there";
  env_.set("NUQ_HOME", want.string());
  EXPECT_EQ(nuq_home(), want);
  EXPECT_TRUE(fs::is_directory(want));
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Walks down the fallbacks by emptying or removing one variable to reach the next: LOCALAPPDATA,
// USERPROFILE, XDG_DATA_HOME, then HOME. With none of them left the call is a fatal stop.
TEST_F(KiveryTest, DefaultHomeRules) {
  env_.set("NUQ_HOME", "");
  env_.set("LOCALAPPDATA", (root() / "local").string());
  EXPECT_EQ(nuq_home(), root() / "local" / "nuq");
  EXPECT_TRUE(fs::is_directory(root() / "local" / "nuq"));

  env_.set("LOCALAPPDATA", "");
  env_.set("USERPROFILE", (root() / "profile").string());
  EXPECT_EQ(platform_default_nuq_home(), root() / "profile" / "AppData" / "Local" / "nuq");

  env_.unset("USERPROFILE");
  env_.set("XDG_DATA_HOME", (root() / "xdg").string());
  EXPECT_EQ(platform_default_nuq_home(), root() / "xdg" / "nuq");

  env_.unset("XDG_DATA_HOME");
  EXPECT_EQ(platform_default_nuq_home(), root() / "user" / ".local" / "share" / "nuq");

  env_.unset("HOME");
  try {
    platform_default_nuq_home();
    FAIL() << "expected a fatal stop";
  } catch (const common::FatalError& e) {
    // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(
        std::string(e.what()).rfind("LOCALAPPDATA or USERPROFILE must be set on Windows: ", 0), 0u);
  }
}

TEST(HomeRootFrom, AnotherEnvironmentResolvesByTheSameRules) {
  using Vars = std::map<std::string, std::string>;
  const struct {
    Vars vars;
    std::optional<fs::path> want;
  } cases[] = {
      {{{"NUQ_HOME", "/n"}, {"HOME", "/h"}}, fs::path("/n")},
      {{{"NUQ_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.local/share/nuq")},
      {{{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, fs::path("/l/nuq")},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", ""}, {"HOME", "/h"}}, fs::path("AppData/Local/nuq")},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x/nuq")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.local/share/nuq")},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The lookup keeps unset (nothing) apart from set but empty (an empty string), because the
    // rules treat them differently: an empty NUQ_HOME or LOCALAPPDATA passes on to the next rule,
    // and an empty HOME yields no root.
    const auto got = home_root_from([&](const char* name) -> std::optional<std::string> {
      const auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want) << (c.want ? c.want->string() : "none");
  }
}

// The message of the fatal stop `call` ends with; empty when it returns.
template <typename Call>
std::string fatal_message(Call call) {
  // Another type of exception is not caught here and fails the test by itself.
  try {
    call();
  } catch (const common::FatalError& e) {
    return e.what();
  }
  return {};
}

TEST_F(KiveryTest, DirectoriesThatCannotBeCreatedStopNamingThePath) {
  // A regular file in the middle of the path fails with ENOTDIR (20) for root too, where a
  // directory closed by permissions would not stop root.
  testing_support::write_file(root() / "blocker", "x");
  const fs::path blocked = root() / "blocker" / "home";
  env_.set("NUQ_HOME", blocked.string());
  EXPECT_EQ(fatal_message([] { nuq_home(); }), "Failed to create NUQ_HOME directory " +
                                                   blocked.string() +
                                                   ": Not a directory (os error 20)");

  // A home that is a file is used as it is; the kivery below it cannot be.
  env_.set("NUQ_HOME", (root() / "blocker").string());
  EXPECT_EQ(fatal_message([] { kivery_dir(); }), "Failed to create kivery directory " +
                                                     (root() / "blocker" / "kivery").string() +
                                                     ": Not a directory (os error 20)");
  EXPECT_EQ(fatal_message([] { pulse_dir(); }), "Failed to create pulse directory " +
                                                    (root() / "blocker" / "pulses").string() +
                                                    ": Not a directory (os error 20)");
}

TEST_F(KiveryTest, EveryCreatedDirectoryIsPrivateWhateverTheUmask) {
  // With a mask of 0 nothing is taken off the mode asked for, so 0700 below must come from the
  // getters. The mask belongs to the whole process and is put back before any check can leave the
  // test.
  const mode_t old_mask = ::umask(0);
  kivery_dir();
  pulse_dir();
  status_dir();
  bin_dir();
  psyche_dir();
  ::umask(old_mask);
  // The empty name is the home itself. The parent psyches is listed beside psyches/tracked because
  // a directory made on the way must be private as well.
  for (const char* dir : {"", "kivery", "pulses", "status", "bin", "psyches", "psyches/tracked"}) {
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(::lstat((home() / dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// The link cases need no privilege and run first; those that give a directory away need root, and
// come last behind the skip.
TEST_F(KiveryTest, HomeOrKiveryThatIsALinkOrAnotherUsersIsRefused) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere / "kivery");

  // The home itself a link.
  fs::create_directory_symlink(elsewhere, root() / "linked-home");
  env_.set("NUQ_HOME", (root() / "linked-home").string());
  EXPECT_EQ(fatal_message([] { nuq_home(); }), "Refusing to use NUQ_HOME directory " +
                                                   (root() / "linked-home").string() +
                                                   ": it is a symbolic link");
  // The slash matters: lstat on "linked-home/" follows the link and sees a plain directory, so the
  // check has to look at the path without it.
  env_.set("NUQ_HOME", (root() / "linked-home").string() + "/");
  EXPECT_NE(fatal_message([] { kivery_dir(); }).find("it is a symbolic link"), std::string::npos);

  // The kivery a link inside a home of ours.
  env_.set("NUQ_HOME", home().string());
  fs::create_directories(home());
  fs::create_directory_symlink(elsewhere / "kivery", home() / "kivery");
  EXPECT_EQ(fatal_message([] { kivery_dir(); }), "Refusing to use kivery directory " +
                                                     (home() / "kivery").string() +
                                                     ": it is a symbolic link");
  // perch_dir builds on the kivery, so it must stop at the same check instead of answering a path
  // through the link.
  EXPECT_EQ(fatal_message([] { perch_dir("a"); }).rfind("Refusing to use kivery directory ", 0),
            0u);
  // Removes the link and not its target, after which the getter can make a real directory in its
  // place.
  fs::remove(home() / "kivery");
  EXPECT_EQ(kivery_dir(), home() / "kivery");

  // Another user's: only root can make one to try.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  // The kivery is given away while the home is still ours, so that the refusal names the kivery
  // and not the home.
  ASSERT_EQ(::chown((home() / "kivery").c_str(), 54321, 54321), 0);
  EXPECT_EQ(fatal_message([] { kivery_dir(); }), "Refusing to use kivery directory " +
                                                     (home() / "kivery").string() +
                                                     ": it is owned by another user (uid 54321)");
  ASSERT_EQ(::chown(home().c_str(), 54321, 54321), 0);
  EXPECT_EQ(fatal_message([] { nuq_home(); }), "Refusing to use NUQ_HOME directory " +
                                                   home().string() +
                                                   ": it is owned by another user (uid 54321)");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // 07777 equals no mode the tests expect, so a path that cannot be read fails the comparison.
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Closed all the way, as kiv makes them: a folder others can still read or
// enter keeps what is in it within their reach.
TEST_F(KiveryTest, DirectoriesOpenToOthersAreClosedToThem) {
  const std::vector<std::string> dirs = {"",    "kivery",  "status",         "pulses",
                                         "bin", "psyches", "psyches/tracked"};
  for (const auto& dir : dirs) {
    fs::create_directories(home() / dir);
    fs::permissions(home() / dir, fs::perms::all);
  }
  // bin becomes 0770 where the rest are 0777: access for the group alone must be closed too.
  fs::permissions(home() / "bin", fs::perms::owner_all | fs::perms::group_all);
  // No call names psyches or the home itself; they have to be closed on the way to the directories
  // below them.
  kivery_dir();
  status_dir();
  pulse_dir();
  bin_dir();
  psyche_dir();
  for (const auto& dir : dirs) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(mode_of(home() / dir), 0700u);
  }
}

// The sticky bit makes the difference: a home of 0777 is quietly closed to 0700, while one of
// 01777 looks like a directory shared on purpose, as /tmp is, and is refused.
TEST_F(KiveryTest, ASharedStickyHomeIsRefusedWithTheFix) {
  fs::create_directories(home());
  fs::permissions(home(), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(fatal_message([] { nuq_home(); }),
            "Refusing to use NUQ_HOME directory " + home().string() +
                ": other users can write in it; fix: chmod 700 " + home().string());
  // The refusal comes without a chmod, so the mode is still the one set above.
  EXPECT_EQ(mode_of(home()), 01777u);
}

TEST_F(KiveryTest, AnotherUsersDirectoryInTheHomeIsRefused) {
  // A link of ours stands for a tree kept elsewhere; the pulses are fired
  // into the session, so theirs must be a real directory.
  fs::create_directories(root() / "elsewhere");
  fs::create_directories(home());
  fs::create_directory_symlink(root() / "elsewhere", home() / "bin");
  EXPECT_EQ(bin_dir(), home() / "bin");
  fs::create_directory_symlink(root() / "elsewhere", home() / "pulses");
  EXPECT_EQ(fatal_message([] { pulse_dir(); }), "Refusing to use pulse directory " +
                                                    (home() / "pulses").string() +
                                                    ": it is a symbolic link");
  fs::remove(home() / "pulses");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  struct Case {
    std::string dir;
    std::string what;
    fs::path (*getter)();
  };
  // For psyche_dir the refused path is the parent, psyches, and not the psyches/tracked that it
  // returns.
  const std::vector<Case> cases = {
      {"pulses", "pulse directory", pulse_dir},
      {"psyches", "psyche directory", psyche_dir},
      {"bin", "bin directory", bin_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Takes away the bin link made above; where nothing exists, remove just returns false.
    fs::remove(home() / c.dir);
    fs::create_directories(home() / c.dir);
    ASSERT_EQ(::chown((home() / c.dir).c_str(), 65534, 65534), 0);
    EXPECT_EQ(fatal_message(c.getter), "Refusing to use " + c.what + " " +
                                           (home() / c.dir).string() +
                                           ": it is owned by another user (uid 65534)");
  }
}

TEST_F(KiveryTest, GettersCreateTheirDirectories) {
  struct Case {
    fs::path (*getter)();
    fs::path relative;
  };
  // psyche_dir and tracked_root answer the same directory.
  const Case cases[] = {
      {kivery_dir, "kivery"}, {psyche_dir, "psyches/tracked"}, {tracked_root, "psyches/tracked"},
      {status_dir, "status"}, {pulse_dir, "pulses"},           {bin_dir, "bin"},
  };
  for (const auto& c : cases) {
    // The call has to come before the check below, since it is what creates the directory.
    EXPECT_EQ(c.getter(), home() / c.relative);
    EXPECT_TRUE(fs::is_directory(home() / c.relative)) << c.relative;
  }
}

TEST_F(KiveryTest, PathOperationsCreateOnlyTheirGetter) {
  // Asking for a path creates the directory its getter stands for, here psyches/tracked, but not
  // the last part: seed, agents/x_1 and projects/foo are still absent afterwards.
  EXPECT_EQ(seed_path(), tracked_root() / "seed");
  EXPECT_EQ(agent_worktree_path("x_1"), tracked_root() / "agents" / "x_1");
  EXPECT_EQ(project_worktree_path("foo"), tracked_root() / "projects" / "foo");
  EXPECT_FALSE(fs::exists(seed_path()));
  EXPECT_FALSE(fs::exists(agent_worktree_path("x_1")));
  EXPECT_FALSE(fs::exists(project_worktree_path("foo")));
  EXPECT_EQ(echo_input_path(1713600000), psyche_dir() / "echo-input-1713600000.jsonl");
  EXPECT_EQ(last_commune_epoch_path("a"), kivery_dir() / "a" / ".last-commune-epoch");
  EXPECT_EQ(info_file("a"), kivery_dir() / "a" / "info.json");
  EXPECT_EQ(ready_file("a"), kivery_dir() / "a" / "ready");
  // Three paths below this perch were asked for and it still does not exist, so code that writes
  // one of those files must create the perch first.
  EXPECT_FALSE(fs::exists(perch_dir("a")));
  EXPECT_EQ(last_seen_version_file(), home() / "last-seen-version.json");
}

TEST_F(KiveryTest, BranchNamesAreMechanical) {
  EXPECT_EQ(agent_branch("x"), "a-x");
  // The name is kept as it is, underscore included, unlike in encode_project_path, which would
  // turn "my_agent" into "my-agent".
  EXPECT_EQ(agent_branch("my_agent"), "a-my_agent");
  EXPECT_EQ(project_branch("foo"), "p-foo");
}

// The root comes from CLAUDE_CONFIG_DIR, then USERPROFILE, then HOME; the last two get ".claude"
// added, the first is used as given. An empty CLAUDE_CONFIG_DIR passes on to the next.
TEST_F(KiveryTest, ClaudeProjectsRootRules) {
  EXPECT_EQ(claude_projects_root(), root() / "claude" / "projects");
  env_.set("CLAUDE_CONFIG_DIR", "");
  env_.set("USERPROFILE", (root() / "profile").string());
  EXPECT_EQ(claude_projects_root(), root() / "profile" / ".claude" / "projects");
  // A profile variable set but empty names no directory, never a relative one.
  env_.set("USERPROFILE", "");
  // An empty USERPROFILE ends the search even though HOME is still set; HOME is used once the
  // variable is removed. claude_config_root reports the lack as an empty optional, and
  // claude_projects_root turns it into a fatal stop.
  EXPECT_EQ(claude_config_root(), std::nullopt);
  EXPECT_THROW(claude_projects_root(), common::FatalError);
  env_.unset("USERPROFILE");
  EXPECT_EQ(claude_projects_root(), root() / "user" / ".claude" / "projects");
  // Settings, plugins and transcripts lie under the one root.
  env_.set("CLAUDE_CONFIG_DIR", (root() / "cfg").string());
  EXPECT_EQ(claude_settings_file(*claude_config_root()), root() / "cfg" / "settings.json");
  EXPECT_EQ(installed_plugins_record(*claude_config_root()),
            root() / "cfg" / "plugins" / "installed_plugins.json");
  EXPECT_EQ(claude_projects_root(), root() / "cfg" / "projects");
  env_.set("CLAUDE_CONFIG_DIR", "");
  env_.unset("HOME");
  EXPECT_THROW(claude_projects_root(), common::FatalError);
}

// ASCII letters, digits and dashes stay, and runs are not merged: in "C:\" the colon and the
// backslash give one dash each, hence "C--". The result cannot be turned back, as "my_tool" and
// "my-tool" encode alike.
TEST(EncodeProjectPath, ReplacesEveryOtherCharacterByOneDash) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\someone\\Documents\\projects\\my_tool",
       "C--Users-someone-Documents-projects-my-tool"},
      {"C:\\Users\\someone\\.claude\\app\\tracked", "C--Users-someone--claude-app-tracked"},
      {"/home/u/my.proj", "-home-u-my-proj"},
      {"/tmp/caf\xC3\xA9", "-tmp-caf-"},  // one non-ASCII character, one dash
      {"/tmp/\xFF"
       "x",
       "-tmp--x"},  // invalid byte: one replacement char
      {"A--b", "A--b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_project_path(in), want) << in;
}

TEST_F(KiveryTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  fs::path target = root() / "cursor";
  ASSERT_TRUE(atomic_write_string(target, "123").ok());
  ASSERT_TRUE(atomic_write_string(target, "456").ok());
  // "456" and not "123456": the second write replaces the file.
  EXPECT_EQ(read_file(target), "456");
  for (const auto& e : fs::directory_iterator(root())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(KiveryTest, AtomicWriteIntoMissingDirectoryFails) {
  fs::path target = root() / "missing" / "file";
  auto st = atomic_write_string(target, "x");
  EXPECT_FALSE(st.ok());
  // The failure has to carry a text for the caller to show, and the missing parent is not created
  // to make the write succeed.
  EXPECT_FALSE(st.error().empty());
  EXPECT_FALSE(fs::exists(root() / "missing"));
}

TEST_F(KiveryTest, ConcurrentAtomicWritersNeverMix) {
  fs::path target = root() / "shared";
  // Long enough that writes sharing one temporary file would be likely to show as a mix of both
  // letters.
  const std::string a(200000, 'a'), b(200000, 'b');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest is shared by
    // reference, which holds as the threads are joined before the test ends. Threads 1 and 3 write
    // a, 0 and 2 write b, 20 times each.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(atomic_write_string(target, t % 2 ? a : b).ok());
    });
  }
  for (auto& w : writers) w.join();
  std::string got = read_file(target);
  EXPECT_TRUE(got == a || got == b);
  int entries = 0;
  for (auto it = fs::directory_iterator(root()); it != fs::directory_iterator(); ++it) ++entries;
  // The target alone: a temporary left behind under any name would raise the count. This needs a
  // root with nothing else in it, so the test calls no getter.
  EXPECT_EQ(entries, 1);
}

}  // namespace
