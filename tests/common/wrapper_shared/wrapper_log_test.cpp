/*
 * Checks appending to an agent's wrapper log against real files in a temporary home: which path
 * and modes result, how loose modes are tightened, and what happens when another user owns part of
 * the path. The tests build a directory tree with chosen permissions, append through the log
 * functions, then read text and mode bits back from disk.
 */
#include "common/wrapper_shared/wrapper_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::wrapper_log::append_line;
using common::wrapper_log::wrapper_log_path;
using testing_support::read_file;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

class WrapperLogTest : public TempHomeTest {
 protected:
  // Uses lstat, so a symlink reports its own mode and not its target's. On failure it returns
  // 07777, which matches none of the expected modes, so a missing path fails the check.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
  }
  // Permissions are set in a separate step because the umask trims the mode at creation. Only the
  // last directory gets them; parents created on the way keep the default mode.
  static void make(const fs::path& dir, fs::perms perms) {
    fs::create_directories(dir);
    fs::permissions(dir, perms);
  }
};

TEST_F(WrapperLogTest, LinesGoIntoAPrivateFileOfTheAgent) {
  const fs::path log = wrapper_log_path("vic");
  EXPECT_EQ(log, home() / "logs" / "vic" / "wrapper.log");
  append_line(log, "one");
  append_line(log, "two");
  const std::string text = read_file(log);
  // The time varies, so only the length is compared: each line is 15 bytes, 30 in total.
  ASSERT_EQ(text.size(), 2 * std::string("[HH:MM:SS] one\n").size()) << text;
  EXPECT_TRUE(text.ends_with("] two\n")) << text;
  EXPECT_EQ(mode_of(home() / "logs"), 0700u);
  EXPECT_EQ(mode_of(home() / "logs" / "vic"), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(WrapperLogTest, OurOwnLooseLogIsClosedBeforeItIsWritten) {
  make(home(), fs::perms::all);
  make(home() / "logs" / "vic", fs::perms::all);
  write_file(home() / "logs" / "vic" / "wrapper.log", "");
  fs::permissions(home() / "logs" / "vic" / "wrapper.log",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  append_line(wrapper_log_path("vic"), "turn");
  EXPECT_TRUE(read_file(home() / "logs" / "vic" / "wrapper.log").ends_with("] turn\n"));
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(mode_of(home() / "logs" / "vic"), 0700u);
  EXPECT_EQ(mode_of(home() / "logs" / "vic" / "wrapper.log"), 0600u);
}

TEST_F(WrapperLogTest, APlantedLogDirectoryOrFileIsNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  constexpr uid_t kOther = 65534;
  enum class Planted { LogsDirectory, AgentDirectory, LogFile };
  struct Case {
    std::string name;
    Planted planted;
  };
  const std::vector<Case> cases = {
      {"logs/", Planted::LogsDirectory},
      {"logs/vic/", Planted::AgentDirectory},
      {"logs/vic/wrapper.log", Planted::LogFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty home, so ownership changed in the previous case does not
    // carry over.
    fs::remove_all(home());
    // A home others could write in, and what another user left in it.
    make(home(), fs::perms::all);
    const fs::path logs = home() / "logs";
    const fs::path dir = logs / "vic";
    const fs::path log = dir / "wrapper.log";
    make(dir, fs::perms::all);
    write_file(log, "");
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read |
                             fs::perms::others_write);
    ASSERT_EQ(::chown(log.c_str(), kOther, kOther), 0);
    // Ownership nests: the file is foreign in each case, its directory in two, and logs/ in one.
    if (c.planted != Planted::LogFile) {
      ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
    }
    if (c.planted == Planted::LogsDirectory) {
      ASSERT_EQ(::chown(logs.c_str(), kOther, kOther), 0);
    }

    append_line(wrapper_log_path("vic"), "commune text");

    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(mode_of(home()) & 022, 0u);
  }
}

}  // namespace
