#include "kiv/version_trampoline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiv/session_env.h"
#include "support/session_hook_fixture.h"

namespace fs = std::filesystem;
namespace vt = kiv::version_trampoline;
using nlohmann::ordered_json;
using testing_support::hook_input;
using testing_support::read_file;
using testing_support::SessionHookTest;
using testing_support::write_file;

namespace {

TEST(ParseVersionTest, ThreeDecimalNumbersOnly) {
  EXPECT_EQ(vt::parse_version("1.10.20"), (vt::Version{1, 10, 20}));
  EXPECT_EQ(vt::parse_version("01.2.3"), (vt::Version{1, 2, 3}));
  EXPECT_EQ(vt::parse_version("4294967295.0.0"), (vt::Version{4294967295u, 0, 0}));
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-beta", "1.2.x", "1..3", "4294967296.0.0", "",
                          "+1.2.3", " 1.2.3", "1.2.3 "}) {
    EXPECT_EQ(vt::parse_version(bad), std::nullopt) << bad;
  }
}

TEST(ComputeSettingsUpdateTest, RepairsOnlyDriftAndKeepsEverythingElse) {
  struct Case {
    std::string name;
    std::string root;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"in step", R"({"env":{"KIV":"X","LIVE":"X live"}})", std::nullopt},
      {"LIVE missing", R"({"env":{"KIV":"X"}})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {"env a text", R"({"env":"oops"})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {"env null", R"({"a":1,"env":null,"b":2})",
       R"({"a":1,"env":{"KIV":"X","LIVE":"X live"},"b":2})"},
      {"no env", R"({"permissions":{"allow":["Bash"]}})",
       R"({"permissions":{"allow":["Bash"]},"env":{"KIV":"X","LIVE":"X live"}})"},
      {"KIV of another type", R"({"env":{"KIV":1,"LIVE":"X live"}})",
       R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {"members kept in place", R"({"env":{"A":"1","LIVE":"OLD live","B":"2","KIV":"OLD"}})",
       R"({"env":{"A":"1","LIVE":"X live","B":"2","KIV":"X"}})"},
      {"array root", R"([1,2])", std::nullopt},
      {"text root", R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto update = vt::compute_settings_update(ordered_json::parse(c.root), "X", "X live");
    if (!c.expected) {
      EXPECT_EQ(update, std::nullopt);
    } else {
      ASSERT_TRUE(update);
      EXPECT_EQ(update->dump(), *c.expected);
    }
  }
  const auto old =
      ordered_json::parse(R"({"permissions":{"allow":[]},"env":{"KIV":"OLD","LIVE":"OLD live"}})");
  EXPECT_EQ(vt::compute_settings_update(old, "NEW", "NEW live")->dump(),
            R"({"permissions":{"allow":[]},"env":{"KIV":"NEW","LIVE":"NEW live"}})");
}

// --- settings.json sync, in process -----------------------------------------

class SettingsSyncTest : public SessionHookTest {
 protected:
  // The home's settings are Claude Code's only without CLAUDE_CONFIG_DIR.
  SettingsSyncTest() { env_.unset("CLAUDE_CONFIG_DIR"); }

  fs::path settings() const { return root() / "user" / ".claude" / "settings.json"; }

  // Runs the sync with KIV = /opt/kiv in the environment file; its standard
  // error.
  std::string sync() {
    write_file(env_file(), "export KIV=\"/old/kiv\"\nexport KIV=\"/opt/kiv\"\n");
    testing::internal::CaptureStderr();
    vt::sync_settings_json();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(SettingsSyncTest, LeavesFilesItCannotReadAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "[kiv] settings.json sync: malformed JSON, skipping\n"},
      {"array root", "[]", "[kiv] settings.json sync: malformed JSON, skipping\n"},
      {"not JSON", "{", "[kiv] settings.json sync: malformed JSON, skipping\n"},
      {"duplicate key", R"({"env":{},"env":{}})",
       "[kiv] settings.json sync: malformed JSON, skipping\n"},
      {"missing", std::nullopt, "[kiv] settings.json sync: file missing, skipping\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings().parent_path());
    if (c.text) write_file(settings(), *c.text);
    EXPECT_EQ(sync(), c.line);
    if (c.text) {
      EXPECT_EQ(read_file(settings()), *c.text);
    } else {
      EXPECT_FALSE(fs::exists(settings()));
    }
  }
}

TEST_F(SettingsSyncTest, NoHomeMeansNoSync) {
  env_.set("USERPROFILE", "");
  EXPECT_EQ(sync(), "[kiv] settings.json sync: no home dir\n");
  env_.unset("USERPROFILE");
  env_.set("HOME", "");
  EXPECT_EQ(sync(), "[kiv] settings.json sync: no home dir\n");
}

// With CLAUDE_CONFIG_DIR set Claude Code reads the settings there and never
// the home's: the sync edits that file, and the home's stays as it was.
TEST_F(SettingsSyncTest, TheConfigurationDirectoryComesFirst) {
  const fs::path config = root() / "claude-config";
  env_.set("CLAUDE_CONFIG_DIR", config.string());
  env_.set("USERPROFILE", (root() / "profile").string());
  write_file(settings(), "{}");
  write_file(root() / "profile" / ".claude" / "settings.json", "{}");
  EXPECT_EQ(sync(), "[kiv] settings.json sync: file missing, skipping\n");
  EXPECT_FALSE(fs::exists(config / "settings.json"));

  write_file(config / "settings.json", R"({"model":"m"})");
  EXPECT_EQ(sync(), "[kiv] synced settings.json env: KIV=/opt/kiv LIVE=/opt/kiv live\n");
  EXPECT_EQ(read_file(config / "settings.json"),
            "{\n  \"model\": \"m\",\n  \"env\": {\n    \"KIV\": \"/opt/kiv\",\n    "
            "\"LIVE\": \"/opt/kiv live\"\n  }\n}");
  EXPECT_EQ(read_file(settings()), "{}");
  EXPECT_EQ(read_file(root() / "profile" / ".claude" / "settings.json"), "{}");
  EXPECT_EQ(vt::settings_path(), config / "settings.json");
  // An empty value is no directory: the home's rules apply.
  env_.set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(vt::settings_path(), root() / "profile" / ".claude" / "settings.json");
}

TEST_F(SettingsSyncTest, UserProfileComesBeforeHome) {
  env_.set("USERPROFILE", (root() / "profile").string());
  write_file(root() / "profile" / ".claude" / "settings.json", "{}");
  EXPECT_EQ(sync(), "[kiv] synced settings.json env: KIV=/opt/kiv LIVE=/opt/kiv live\n");
  EXPECT_EQ(read_file(root() / "profile" / ".claude" / "settings.json"),
            "{\n  \"env\": {\n    \"KIV\": \"/opt/kiv\",\n    \"LIVE\": \"/opt/kiv live\"\n  }\n}");
}

TEST_F(SettingsSyncTest, WritesTheLinkTargetKeepingModeAndMembers) {
  const fs::path real = root() / "dotfiles" / "settings.json";
  write_file(real, R"({"model":"x","env":{"A":"1","KIV":"/old"},"n":1.5,"e":{},"l":[]})");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(settings().parent_path());
  fs::create_symlink(real, settings());

  EXPECT_EQ(sync(), "[kiv] synced settings.json env: KIV=/opt/kiv LIVE=/opt/kiv live\n");
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read_file(real),
            "{\n  \"model\": \"x\",\n  \"env\": {\n    \"A\": \"1\",\n    \"KIV\": \"/opt/kiv\",\n"
            "    \"LIVE\": \"/opt/kiv live\"\n  },\n  \"n\": 1.5,\n  \"e\": {},\n  \"l\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const auto& e : fs::directory_iterator(real.parent_path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
  // In step now: nothing more to write or say.
  EXPECT_EQ(sync(), "");
}

TEST_F(SettingsSyncTest, SilentWithoutAKivLine) {
  write_file(settings(), "{}");
  write_file(env_file(), "export KIV_SESSION_ID=\"abc\"\nexport KIV=\"/no/closing/quote\n");
  testing::internal::CaptureStderr();
  vt::sync_settings_json();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(settings()), "{}");
}

// --- The trampoline, in a real hook ---------------------------------------------

class TrampolineTest : public SessionHookTest {
 protected:
  TrampolineTest() {
    fs::create_directories(running_dir());
    fs::copy_file(testing_support::kiv_exe(), running_exe());
  }

  fs::path cache() const { return root() / "cache" / "nuq"; }
  fs::path running_dir() const { return cache() / "1.2.0"; }
  fs::path running_exe() const { return running_dir() / "kiv"; }

  // A version directory with an executable of its own bytes (and, when
  // asked, hooks/hooks.json naming it).
  fs::path install(const std::string& version, bool with_exe = true, bool with_hooks = true) {
    const fs::path dir = cache() / version;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    if (with_exe) {
      write_file(dir / "kiv", "#!/bin/sh\necho " + version + "\n");
      ::chmod((dir / "kiv").c_str(), 0755);
    }
    if (with_hooks) {
      write_file(dir / "hooks" / "hooks.json", "{\"version\":\"" + version + "\"}");
      ::chmod((dir / "hooks").c_str(), 0755);
      ::chmod((dir / "hooks" / "hooks.json").c_str(), 0644);
    }
    return dir;
  }

  testing_support::HookHost::Outcome start() {
    auto claude = host(hook_input("0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11", "resume"),
                       {"plugin-session-start"}, running_exe());
    return claude->run();
  }

  static bool no_tmp_in(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().filename().string().ends_with(".tmp")) return false;
    }
    return true;
  }
};

TEST_F(TrampolineTest, MovesTheSessionToTheNewestTrustedBuild) {
  install("1.3.0");
  const fs::path orphaned = install("1.10.0");
  write_file(orphaned / ".orphaned_at", "");
  install("2.0.0", false);
  const fs::path group_writable = install("1.4.0");
  ::chmod((group_writable / "kiv").c_str(), 0775);
  const fs::path writable_hooks = install("1.4.1");
  ::chmod((writable_hooks / "hooks" / "hooks.json").c_str(), 0666);
  // A version directory that is a link, and an executable that is a link.
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "kiv", "#!/bin/sh\necho elsewhere\n");
  ::chmod((elsewhere / "kiv").c_str(), 0755);
  fs::create_directory_symlink(elsewhere, cache() / "1.5.0");
  const fs::path linked_exe = install("1.6.0", false);
  fs::create_symlink(elsewhere / "kiv", linked_exe / "kiv");
  if (::geteuid() == 0) {
    const fs::path foreign = install("1.7.0");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((foreign / "kiv").c_str(), 65534, 65534), 0);
  }
  // Two KIV lines, a LIVE line and a session line, with CRLF ends.
  write_file(env_file(),
             "export KIV=\"A\"\r\nexport LIVE=\"A live\"\r\nexport KIV_SESSION_ID=\"s\"\r\n"
             "export KIV=\"B\"\r\n");

  const auto run = start();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("[kiv] version trampoline: upgrading from 1.2.0 to 1.3.0\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("backfill"), std::string::npos) << run.err;

  const std::string new_exe = (cache() / "1.3.0" / "kiv").string();
  const std::string kiv = "export KIV=\"" + new_exe + "\"\n";
  const std::string live = "export LIVE=\"" + new_exe + " live\"\n";
  EXPECT_EQ(read_file(env_file()), kiv + live + "export KIV_SESSION_ID=\"s\"\n" + kiv + kiv + live +
                                       "export KIV_SESSION_ID=\"0b7c5f52-4a0e-4d35-9d0e-"
                                       "3b1f2f0c9a11\"\n");
  EXPECT_EQ(read_file(running_exe()), "#!/bin/sh\necho 1.3.0\n");
  EXPECT_EQ(::access(running_exe().c_str(), X_OK), 0);
  EXPECT_EQ(read_file(running_dir() / "hooks" / "hooks.json"), "{\"version\":\"1.3.0\"}");
  EXPECT_TRUE(no_tmp_in(cache()));
  EXPECT_TRUE(no_tmp_in(env_file().parent_path()));
}

TEST_F(TrampolineTest, NothingNewerMeansNothingWrittenOrSaid) {
  install("1.1.0");
  const fs::path orphaned = install("1.9.0");
  write_file(orphaned / ".orphaned_at", "");
  install("1.2.0-beta");
  const auto before = read_file(running_exe());
  const auto run = start();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find("trampoline"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(running_exe()), before);
  EXPECT_FALSE(fs::exists(running_dir() / "hooks"));
  const std::string exe = running_exe().string();
  EXPECT_EQ(read_file(env_file()),
            "export KIV=\"" + exe + "\"\nexport LIVE=\"" + exe +
                " live\"\nexport KIV_SESSION_ID=\"0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11\"\n");
}

}  // namespace
