#include "common/platform/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace aw = common::atomic_write;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(AtomicWriteTest, SiblingNamesTakenBeforeArePassedOverNeverFollowed) {
  // Names a crashed process with our pid left behind, and a link planted
  // at the next name: the write goes past both and touches neither.
  TempDir dir;
  const fs::path target = dir.path() / "state";
  const fs::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "untouched");
  const std::string stem = "state." + std::to_string(::getpid()) + ".";
  const std::uint64_t next = aw::next_unique() + 1;
  write_file(dir.path() / (stem + std::to_string(next) + ".tmp"), "leftover");
  fs::create_symlink(elsewhere, dir.path() / (stem + std::to_string(next + 1) + ".tmp"));

  ASSERT_TRUE(aw::replace(target, "new", 0640, aw::Flush::ContentAndName).ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(elsewhere), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(AtomicWriteTest, AFailedCommitLeavesTheTargetAndNoSibling) {
  TempDir dir;
  const fs::path target = dir.path() / "state";
  write_file(target, "old");
  for (const aw::Flush flush : {aw::Flush::None, aw::Flush::Content, aw::Flush::ContentAndName}) {
    const auto refused = aw::replace(target, "new", 0600, flush,
                                     [] { return common::Status::failure("stale"); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "stale");
  }
  // A directory cannot be renamed over.
  fs::create_directory(dir.path() / "dir");
  EXPECT_FALSE(aw::replace(dir.path() / "dir", "x", 0600, aw::Flush::None).ok());
  EXPECT_EQ(read_file(target), "old");
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
