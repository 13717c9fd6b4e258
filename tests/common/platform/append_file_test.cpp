/*
 * Checks two ways of appending text to a file by running them on real files in temporary
 * directories and reading back content, modes and links. append_private refuses a symlink and
 * judges the owner and mode of both the file and its directory. append_lines follows a link to an
 * existing file and first ends an unfinished last line. Refusals are checked for side effects too:
 * nothing created, old content kept.
 */
#include "common/platform/append_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::append_file::append_lines;
using common::append_file::append_private;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(AppendFile, CreatesAPrivateFileAndAppends) {
  TempDir dir;
  const fs::path path = dir.path() / "log";
  ASSERT_TRUE(append_private(path, "one\n").ok());
  ASSERT_TRUE(append_private(path, "two\nthree\n").ok());
  EXPECT_EQ(read_file(path), "one\ntwo\nthree\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppendFile, RefusesASymlinkAndAMissingDirectory) {
  TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  write_file(target, "kept");
  fs::create_symlink(target, dir.path() / "log");
  EXPECT_FALSE(append_private(dir.path() / "log", "x\n").ok());
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_FALSE(append_private(dir.path() / "no" / "log", "x\n").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// Uses lstat, so a link is judged itself and not its target. A failed lstat gives 07777, which
// equals none of the modes expected here, so a missing file fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(AppendFile, APrivateFileIsOnlyAppendedInADirectoryOfOursAlone) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  // Ours, but others could write in it: closed first.
  fs::permissions(logs, fs::perms::all);
  write_file(logs / "log", "old\n");
  fs::permissions(logs / "log", fs::perms::all);
  ASSERT_TRUE(append_private(logs / "log", "new\n").ok());
  EXPECT_EQ(read_file(logs / "log"), "old\nnew\n");
  EXPECT_EQ(mode_of(logs), 0700u);
  // From 0777 only the bits of group and others are dropped; the owner's execute bit stays, so the
  // result is 0700 and not 0600.
  EXPECT_EQ(mode_of(logs / "log"), 0700u);

  // Shared on purpose (sticky): refused, left as it is.
  fs::permissions(logs, fs::perms::all | fs::perms::sticky_bit);
  EXPECT_FALSE(append_private(logs / "log", "x\n").ok());
  EXPECT_EQ(read_file(logs / "log"), "old\nnew\n");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  // Back to 0700 without the sticky bit, so the next refusal can only come from the file's owner.
  fs::permissions(logs, fs::perms::owner_all);
  ASSERT_EQ(::chown((logs / "log").c_str(), 65534, 65534), 0);
  const auto theirs = append_private(logs / "log", "x\n");
  ASSERT_FALSE(theirs.ok());
  EXPECT_NE(theirs.error().find("owned by another user (uid 65534)"), std::string::npos);
  // Root could write here regardless, so this refusal comes from the ownership check and not from
  // the kernel.
  ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(append_private(logs / "other", "x\n").ok());
  EXPECT_FALSE(fs::exists(logs / "other"));
  EXPECT_EQ(read_file(logs / "log"), "old\nnew\n");
}

TEST(AppendLines, BeginOnALineOfTheirOwn) {
  TempDir dir;
  const fs::path file = dir.path() / "env";
  // Only a final \n counts as a line end: "x\r" gets one added and becomes "x\r\n", while an empty
  // file gets none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "export A=1\n"},
      {"x\n", "x\nexport A=1\n"},
      {"export B=2", "export B=2\nexport A=1\n"},
      {"x\r", "x\r\nexport A=1\n"},
  };
  for (const auto& [before, after] : cases) {
    write_file(file, before);
    ASSERT_TRUE(append_lines(file, "export A=1\n").ok());
    EXPECT_EQ(read_file(file), after) << before;
  }
}

TEST(AppendLines, CreatesAPrivateFileAndFollowsOnlyAnExistingOnesLink) {
  TempDir dir;
  // With no mask, the 0600 below must come from append_lines itself. The mask is process-wide, so
  // it is restored before the first assertion that could leave the test.
  const mode_t old_mask = ::umask(0);
  const auto created = append_lines(dir.path() / "new", "a\n");
  ::umask(old_mask);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(read_file(dir.path() / "new"), "a\n");
  EXPECT_EQ(mode_of(dir.path() / "new"), 0600u);

  // The user's file may be a link; its target is appended to.
  write_file(dir.path() / "target", "t");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  ASSERT_TRUE(append_lines(dir.path() / "link", "b\n").ok());
  EXPECT_EQ(read_file(dir.path() / "target"), "t\nb\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));

  // A dangling link is not a missing file: nothing is created through it.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_FALSE(append_lines(dir.path() / "dangling", "c\n").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // Only a regular file is written.
  fs::create_directories(dir.path() / "adir");
  EXPECT_FALSE(append_lines(dir.path() / "adir", "d\n").ok());
  // Nobody reads this fifo, so a plain blocking open for writing would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(append_lines(dir.path() / "fifo", "e\n").ok());
}

}  // namespace
