/*
 * Checks how a running wrapper picks a newer installed build to hand over to. The path runs from
 * the plugin record under the configuration root, through the install path and version of its
 * first entry, to an executable there with the running program's name, which must pass checks on
 * version, ownership, permissions and file identity. An environment variable can name the target
 * outright and bypass that path, so the tests of the real rule clear it first. Builds are real
 * files copied into temporary directories.
 */
#include "common/wrapper_shared/handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/file_identity.h"
#include "common/platform/process.h"
#include "support/temp_home.h"

using namespace common::handoff;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// The values are spelled out here because a process that sets a variable and one that reads it
// must agree on the exact text; changing a constant has to fail a test.
TEST(Handoff, MarkerNamesAndDeferExitCode) {
  EXPECT_EQ(std::string(UNDER_WRAPPER_ENV), "KIV_UNDER_WRAPPER");
  EXPECT_EQ(std::string(WRAPPER_HANDOFF_ENV), "NUQ_WRAPPER_HANDOFF");
  EXPECT_EQ(std::string(HANDOFF_CHILD_ENV), "KIV_HANDOFF_CHILD");
  EXPECT_EQ(std::string(TRAMPOLINE_GUARD_ENV), "NUQ_TRAMPOLINE_GUARD");
  EXPECT_EQ(HANDOFF_DEFER_EXIT_CODE, 2);
}

// The entries are put in unchecked, so callers can also build malformed records, such as a string
// where the array belongs.
ordered_json record_with(const ordered_json& entries) {
  return {{"version", 2}, {"plugins", {{"nuq@vantor", entries}}}};
}

// A new build: a small program copied to `dir`/`name`, which the rule
// accepts (not group- or world-writable, nor its directory).
fs::path copy_build_into(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  // Set outright because the umask may leave a new directory group-writable, which would make the
  // rule refuse the build for a reason the test did not intend.
  fs::permissions(dir, fs::perms(0755));
  const fs::path exe = dir / name;
  fs::copy_file(testing_support::fakes_dir() / "handoff_successor", exe,
                fs::copy_options::overwrite_existing);
  // The mode of the source file would otherwise carry over to the copy.
  fs::permissions(exe, fs::perms(0755));
  return exe;
}

TEST(Handoff, TestSeamNamesATarget) {
  // The seam makes a handoff pending whatever the installed builds say, and
  // set to nothing it leaves the rule in charge: tests of the real rule and
  // of the real processes run with it empty or unset.
  testing_support::TempDir dir;
  ScopedEnv env;
  // Points the rule at an empty temporary root, so a plugin record of the user running the tests
  // cannot change the result.
  env.set("CLAUDE_CONFIG_DIR", (dir.path() / "claude").string());
  env.unset("KIV_TEST_HANDOFF_EXE");
  EXPECT_EQ(handoff_available(), std::nullopt);  // no record, no build
  // Nothing is created at this path: the variable's value is returned as it stands, space
  // included.
  env.set("KIV_TEST_HANDOFF_EXE", "/opt/newer build/kiv");
  EXPECT_EQ(handoff_available(), fs::path("/opt/newer build/kiv"));

  const fs::path build_dir = dir.path() / "plugins" / "nuq" / "1.10.21";
  // The copy takes the running executable's name, since that is the name the rule looks for in the
  // install directory.
  const fs::path build = copy_build_into(
      build_dir, common::process::executable_name(common::process::self_exe().value()));
  write_file(
      dir.path() / "claude" / "plugins" / "installed_plugins.json",
      record_with(ordered_json::array({{{"installPath", build_dir}, {"version", "1.10.21"}}}))
          .dump());
  // A valid record and build are now in place, and the variable still wins over them.
  EXPECT_EQ(handoff_available(), fs::path("/opt/newer build/kiv"));
  env.set("KIV_TEST_HANDOFF_EXE", "");
  EXPECT_EQ(handoff_available(), build);
  env.unset("KIV_TEST_HANDOFF_EXE");
  EXPECT_EQ(handoff_available(), build);
}

TEST(Handoff, ExtractInstallPathTakesOnlyTheFirstEntry) {
  EXPECT_EQ(extract_install_path(record_with(
                ordered_json::array({{{"installPath", "/path/to/nuq"}, {"version", "1.8.5"}}}))),
            "/path/to/nuq");
  // Each record breaks one step on the way to the path: no entry, another plugin's key, a wrong
  // type at some level, or a first entry without a usable path. The outcome is no value rather
  // than an exception.
  const std::vector<ordered_json> none = {
      record_with(ordered_json::array()),
      {{"version", 2},
       {"plugins", {{"other@market", ordered_json::array({{{"installPath", "/x"}}})}}}},
      {{"version", 2}, {"plugins", "nuq@vantor"}},
      record_with(ordered_json::array({{{"version", "1.8.5"}}})),
      // The first entry without a path is not made up for by a later one.
      record_with(ordered_json::array({{{"version", "1"}}, {{"installPath", "/later"}}})),
      record_with(ordered_json::array({{{"installPath", 7}}})),
      record_with("not an array"),
      ordered_json::array(),
      ordered_json("text"),
  };
  for (const auto& record : none) {
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(extract_install_path(record), std::nullopt);
  }
}

TEST(Handoff, IsSameFile) {
  testing_support::TempDir dir;
  // Neither file exists, so there is no identity to compare, and equal path text is enough for a
  // match.
  EXPECT_TRUE(is_same_file("/some/path/kiv.exe", "/some/path/kiv.exe"));
  EXPECT_FALSE(is_same_file("/nonexistent/a/kiv.exe", "/nonexistent/b/kiv.exe"));
  write_file(dir.path() / "sub" / "kiv", "x");
  // Joining paths does not normalise them, so the two texts differ and the match has to come from
  // the file itself.
  EXPECT_TRUE(is_same_file(dir.path() / "sub" / "kiv", dir.path() / "sub" / "." / "kiv"));
  EXPECT_TRUE(is_same_file(dir.path() / "sub" / "kiv", dir.path() / "sub" / ".." / "sub" / "kiv"));
  // It has the same content as sub/kiv, which shows that content plays no part in the comparison.
  write_file(dir.path() / "other", "x");
  EXPECT_FALSE(is_same_file(dir.path() / "sub" / "kiv", dir.path() / "other"));
}

TEST(Handoff, EnvKeyEqIsExactOnThisPlatform) {
  EXPECT_TRUE(env_key_eq("NUQ_WRAPPER_HANDOFF", "NUQ_WRAPPER_HANDOFF"));
  EXPECT_FALSE(env_key_eq("NUQ_WRAPPER_HANDOFF", "nuq_wrapper_handoff"));
  EXPECT_FALSE(env_key_eq("NUQ_WRAPPER_HANDOFF", "NUQ_WRAPPER_HANDOFF2"));
}

// The whole rule over real files: a record under CLAUDE_CONFIG_DIR, builds
// made by copying a small program, our own running image for identity.
class HandoffRuleTest : public testing_support::TempHomeTest {
 protected:
  HandoffRuleTest() {
    // A value inherited from the caller's environment would answer for the rule in every test of
    // this class.
    env_.unset("KIV_TEST_HANDOFF_EXE");
    self_ = common::process::self_exe().value();
    name_ = common::process::executable_name(self_);
  }

  // Has to stay the place where handoff_available looks, or the refusal cases would pass merely
  // because no record is found.
  fs::path record_path() const { return root() / "claude" / "plugins" / "installed_plugins.json"; }

  void write_record(const std::string& install, const std::string& version) {
    write_file(record_path(),
               record_with(ordered_json::array({{{"installPath", install}, {"version", version}}}))
                   .dump());
  }

  // A new build: a copied program under the install directory `dir`.
  fs::path copy_build(const fs::path& dir) { return copy_build_into(dir, name_); }

  fs::path self_;
  std::string name_;
};

// Most rows spoil one condition of the build that the last row shows being accepted, so a refusal
// can be put down to that condition. When adding a row, keep the rest of its setup valid for the
// same reason.
TEST_F(HandoffRuleTest, OnlyATrustedNewerOtherBuildIsATarget) {
  const fs::path plugins = root() / "plugins" / "nuq";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool target;
  };
  const auto dir = [&](const std::string& v) { return plugins / v; };
  const std::vector<Case> cases = {
      {"no record", [&] { fs::remove(record_path()); }, false},
      {"other plugin",
       [&] {
         copy_build(dir("1.10.21"));
         write_file(
             record_path(),
             ordered_json{{"version", 2},
                          {"plugins",
                           {{"nuq@elsewhere", ordered_json::array({{{"installPath", dir("1.10.21")},
                                                                    {"version", "1.10.21"}}})}}}}
                 .dump());
       },
       false},
      {"malformed record", [&] { write_file(record_path(), "{\"plugins\":"); }, false},
      {"older version",
       [&] {
         copy_build(dir("1.10.19"));
         write_record(dir("1.10.19"), "1.10.19");
       },
       false},
      {"equal version",
       [&] {
         // The directory name differs from the recorded version on purpose: 1.10.20 from the
         // record is what gets compared, and it is not newer, while 1.10.21 is.
         copy_build(dir("1.10.20b"));
         write_record(dir("1.10.20b"), "1.10.20");
       },
       false},
      {"no version text",
       [&] {
         copy_build(dir("1.10.21"));
         // The build itself would qualify; the suffix alone keeps the text from being read as a
         // version.
         write_record(dir("1.10.21"), "1.10.21-beta");
       },
       false},
      {"relative path",
       [&] {
         copy_build(dir("1.10.21"));
         // Resolved against the current directory this path does reach the build, so it is refused
         // for being relative.
         write_record(fs::relative(dir("1.10.21"), fs::current_path()), "1.10.21");
       },
       false},
      {"no executable there",
       [&] {
         fs::create_directories(dir("empty"));
         // The directory exists but holds no file of the expected name.
         write_record(dir("empty"), "1.10.21");
       },
       false},
      {"our own file", [&] { write_record(self_.parent_path(), "1.10.21"); }, false},
      {"a symbolic link to our file",
       [&] {
         fs::create_directories(dir("symlink"));
         // The path is new and the recorded version is newer, yet following the link ends at the
         // running file, so there is nothing to hand over to.
         fs::create_symlink(self_, dir("symlink") / name_);
         write_record(dir("symlink"), "1.10.21");
       },
       false},
      {"a hard link to our file",
       [&] {
         fs::create_directories(dir("hardlink"));
         std::error_code ec;
         // A hard link shares the identity of the running file without being a link that could be
         // resolved, so comparing paths would miss it.
         fs::create_hard_link(self_, dir("hardlink") / name_, ec);
         // Another file system cannot hold one; then a symbolic link stands in.
         if (ec) fs::create_symlink(self_, dir("hardlink") / name_);
         write_record(dir("hardlink"), "1.10.21");
       },
       false},
      {"not executable",
       [&] {
         const auto exe = copy_build(dir("1.10.21"));
         fs::permissions(exe, fs::perms(0644));
         write_record(dir("1.10.21"), "1.10.21");
       },
       false},
      {"group-writable file",
       [&] {
         const auto exe = copy_build(dir("1.10.21"));
         // 0775 differs from the accepted 0755 in the group write bit alone.
         fs::permissions(exe, fs::perms(0775));
         write_record(dir("1.10.21"), "1.10.21");
       },
       false},
      {"world-writable file",
       [&] {
         const auto exe = copy_build(dir("1.10.21"));
         // 0757 adds write permission for others and leaves the group without it, so the two bits
         // are tested apart.
         fs::permissions(exe, fs::perms(0757));
         write_record(dir("1.10.21"), "1.10.21");
       },
       false},
      {"group-writable directory",
       [&] {
         copy_build(dir("1.10.21"));
         // Must follow copy_build, which sets the directory back to 0755.
         fs::permissions(dir("1.10.21"), fs::perms(0775));
         write_record(dir("1.10.21"), "1.10.21");
       },
       false},
      {"a linked install directory",
       [&] {
         copy_build(dir("1.10.21"));
         // The link's target is a build that would be accepted under its own path; naming it
         // through the link is what rules it out.
         fs::create_directory_symlink(dir("1.10.21"), dir("linked"));
         write_record(dir("linked"), "1.10.21");
       },
       false},
      {"a copied build 1.10.21",
       [&] {
         copy_build(dir("1.10.21"));
         write_record(dir("1.10.21"), "1.10.21");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the last case arranged, as several share the 1.10.21 directory. remove_all
    // deletes links without following them, so the running executable survives the link cases.
    fs::remove_all(plugins, ec);
    fs::remove(record_path(), ec);
    c.arrange();
    const auto target = handoff_available();
    if (c.target) {
      ASSERT_TRUE(target.has_value());
      EXPECT_EQ(*target, dir("1.10.21") / name_);
      const auto build = newer_build();
      ASSERT_TRUE(build.has_value());
      // The version comes back parsed into numbers, not as the record's text.
      EXPECT_EQ(build->version, (common::version::Version{1, 10, 21}));
    } else {
      EXPECT_EQ(target, std::nullopt);
    }
  }
}

TEST_F(HandoffRuleTest, AnotherOwnersBuildIsNoTarget) {
  // Giving a file to another user takes root, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file away";
  const fs::path exe = copy_build(root() / "plugins" / "nuq" / "1.10.21");
  write_record(exe.parent_path(), "1.10.21");
  // Shows that the build qualifies before the change, so the owner is what turns the answer below.
  ASSERT_TRUE(handoff_available().has_value());
  ASSERT_EQ(::chown(exe.c_str(), 12345, 12345), 0);
  EXPECT_EQ(handoff_available(), std::nullopt);
}

TEST_F(HandoffRuleTest, AFileRenamedOverTheRunningOneIsAnotherBuild) {
  // The running image is known by its identity only: once a newer build is
  // renamed over its path, that path is a target, though it reads the same.
  const fs::path dir = root() / "plugins" / "nuq" / "1.10.20";
  const fs::path exe = copy_build(dir);
  // Taken before the rename, this stands in for the identity a running process would remember of
  // its own image.
  const auto running = common::file_identity::identity_of(exe).value();
  write_record(dir, "1.10.21");
  // The record claims 1.10.21, but the file there is still the running one, so the version alone
  // does not make it a target.
  EXPECT_EQ(newer_build_from(record_path(), running, name_), std::nullopt);

  const fs::path staged = root() / "staged";
  // The new file is made while the old one still exists, so the two cannot share an inode number;
  // deleting first and copying after could reuse it.
  fs::copy_file(testing_support::fakes_dir() / "handoff_successor", staged);
  fs::permissions(staged, fs::perms(0755));
  // Both paths lie under the same temporary root, which lets the rename replace the file in one
  // step.
  fs::rename(staged, exe);
  const auto build = newer_build_from(record_path(), running, name_);
  ASSERT_TRUE(build.has_value());
  EXPECT_EQ(build->exe, exe);
  EXPECT_FALSE(build->identity.same_file(running));
}

TEST_F(HandoffRuleTest, NoConfigurationRootMeansNoTarget) {
  // With these three gone there is no directory to look for the record in, and the answer is no
  // target rather than an error.
  env_.unset("CLAUDE_CONFIG_DIR");
  env_.unset("USERPROFILE");
  env_.unset("HOME");
  EXPECT_EQ(handoff_available(), std::nullopt);
}

}  // namespace
