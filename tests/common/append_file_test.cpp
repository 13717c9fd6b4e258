/*
 * Runs append_private on real files in a temporary directory: a first call creates the file, a
 * second extends it, and a symlink or a missing parent directory makes the call fail. The failure
 * cases also look at the disk, where nothing may have changed.
 */
#include "common/append_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_home.h"

namespace fs = std::filesystem;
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
  // The mask drops the file type bits that st_mode also carries.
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

}  // namespace
