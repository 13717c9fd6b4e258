/*
 * Checks which entries file_replace agrees to open, and that its two ways of replacing a file
 * leave the right bytes, mode and links behind. Opening yields a handle that later calls work
 * from: a directory handle for lookups by name, a file handle as the source of a copy. The
 * replacing tests also scan the directory for leftover ".tmp" entries, after a success and after a
 * refusal.
 */
#include "common/platform/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace fr = common::file_replace;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Follows links, and keeps only the permission bits: a regular file's 0100640 becomes 0640. If
// stat fails, the test is marked failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Looks at direct entries only, not into subdirectories.
bool has_tmp(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().string().ends_with(".tmp")) return true;
  }
  return false;
}

TEST(FileReplaceTest, TrustsOnlyOwnUnsharedEntriesOfTheRightKind) {
  TempDir dir;
  const fs::path d = dir.path();
  ::chmod(d.c_str(), 0755);
  write_file(d / "exe", "x");
  ::chmod((d / "exe").c_str(), 0755);
  write_file(d / "plain", "x");
  ::chmod((d / "plain").c_str(), 0644);
  write_file(d / "shared", "x");
  ::chmod((d / "shared").c_str(), 0775);
  fs::create_symlink(d / "exe", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);

  auto parent = fr::open_trusted(d, fr::Kind::Directory);
  ASSERT_TRUE(parent.ok() && *parent);
  // Missing is not an error: the result is ok but holds no handle, while Refused is a failed
  // result. Callers have to test both layers.
  struct Case {
    std::string name;
    fr::Kind kind;
    enum { Trusted, Missing, Refused } outcome;
  };
  // "plain" appears twice because the answer depends on the kind asked for: 0644 has no execute
  // bit. "shared" differs from "exe" only in the group write bit, 0775 against 0755.
  const std::vector<Case> cases = {
      {"exe", fr::Kind::Executable, Case::Trusted},
      {"plain", fr::Kind::RegularFile, Case::Trusted},
      {"plain", fr::Kind::Executable, Case::Refused},
      {"shared", fr::Kind::Executable, Case::Refused},
      {"link", fr::Kind::Executable, Case::Refused},
      {"fifo", fr::Kind::RegularFile, Case::Refused},
      {"exe", fr::Kind::Directory, Case::Refused},
      {"absent", fr::Kind::Executable, Case::Missing},
      {"..", fr::Kind::Directory, Case::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = fr::open_trusted_at(**parent, c.name, c.kind);
    switch (c.outcome) {
      case Case::Trusted:
        EXPECT_TRUE(opened.ok() && *opened);
        break;
      case Case::Missing:
        EXPECT_TRUE(opened.ok() && !*opened);
        break;
      case Case::Refused:
        EXPECT_FALSE(opened.ok());
        break;
    }
  }
  EXPECT_TRUE(fr::entry_exists_at(**parent, "link"));
  EXPECT_FALSE(fr::entry_exists_at(**parent, "absent"));
  // The link points at the very directory that was opened successfully above, so only the link
  // itself can cause the refusal.
  fs::create_directory_symlink(d, dir.path() / "dirlink");
  EXPECT_FALSE(fr::open_trusted(dir.path() / "dirlink", fr::Kind::Directory).ok());
}

TEST(FileReplaceTest, CopyReplacesARunningFileWhole) {
  TempDir dir;
  write_file(dir.path() / "src", "new bytes");
  ::chmod((dir.path() / "src").c_str(), 0750);
  write_file(dir.path() / "dst", "old");
  ::chmod((dir.path() / "dst").c_str(), 0600);
  auto from = fr::open_trusted(dir.path() / "src", fr::Kind::Executable);
  ASSERT_TRUE(from.ok() && *from);
  ASSERT_TRUE(fr::copy_replace(**from, dir.path() / "dst").ok());
  EXPECT_EQ(read_file(dir.path() / "dst"), "new bytes");
  // The mode comes from the source, 0750, and not from the 0600 of the file that was replaced.
  EXPECT_EQ(mode_of(dir.path() / "dst"), 0750u);
  EXPECT_FALSE(has_tmp(dir.path()));
  // Into a directory that is not there: an error and nothing left behind.
  EXPECT_FALSE(fr::copy_replace(**from, dir.path() / "no" / "dst").ok());
}

TEST(FileReplaceTest, ReplaceContentsKeepsModeAndLinkAndHonoursTheLastCheck) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  write_file(real, "old");
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, dir.path() / "link");

  ASSERT_TRUE(fr::replace_contents(dir.path() / "link", "new").ok());
  // Renaming a new file over the given path would have turned the link into a regular file and
  // left "real" with its old bytes.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);

  // The callback can still veto the replacement: its failure text comes back unchanged as the
  // error, and the file keeps "new".
  const auto refused = fr::replace_contents(
      real, "newer", [] { return common::Status::failure("changed meanwhile"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "changed meanwhile");
  EXPECT_EQ(read_file(real), "new");
  EXPECT_FALSE(has_tmp(dir.path()));
  // A target that does not exist is an error, so this call cannot be used to create a file.
  EXPECT_FALSE(fr::replace_contents(dir.path() / "missing", "x").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
