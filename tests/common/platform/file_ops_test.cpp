/*
 * Checks the file_ops calls against real entries on disk, looking both at the returned result and
 * at what the directory holds afterwards. Each test runs on its own fixture, which sets up a
 * regular file, a link to it, a directory and a FIFO, so a test may rename or append without
 * disturbing the next. Refusals are followed by reads of the untouched files, since an error
 * result alone would not show that nothing was written.
 */
#include "common/platform/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/home/kivery.h"
#include "common/platform/os_error.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::os_error::describe_errno;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace ops = common::file_ops;

namespace {

class FileOpsTest : public ::testing::Test {
 protected:
  // dir_ is constructed before this body runs, although it is declared further down, so its path
  // is usable here.
  FileOpsTest() {
    write_file(dir_.path() / "file", "bytes");
    fs::create_symlink(dir_.path() / "file", dir_.path() / "link");
    fs::create_directories(dir_.path() / "dir");
    ::mkfifo((dir_.path() / "fifo").c_str(), 0600);
  }
  fs::path at(const char* name) const { return dir_.path() / name; }
  TempDir dir_;
};

TEST_F(FileOpsTest, ReadsOnlyARegularFileAndNeverThroughALink) {
  EXPECT_EQ(*ops::read_regular_no_follow(at("file")), "bytes");
  // ELOOP is what a POSIX open with O_NOFOLLOW reports when the last path component is a link.
  EXPECT_EQ(ops::read_regular_no_follow(at("link")).error(), describe_errno(ELOOP));
  EXPECT_EQ(ops::read_regular_no_follow(at("dir")).error(), ops::NOT_REGULAR);
  EXPECT_EQ(ops::read_regular_no_follow(at("fifo")).error(), ops::NOT_REGULAR);
  EXPECT_EQ(ops::read_regular_no_follow(at("missing")).error(), describe_errno(ENOENT));
}

TEST_F(FileOpsTest, RenameNeverReplaces) {
  write_file(at("other"), "other");
  // A plain rename() would silently replace "file", so both the error kind and the old bytes are
  // checked.
  const auto refused = ops::rename_no_replace(at("other"), at("file"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(ops::is_exists_error(refused.error()));
  EXPECT_EQ(read_file(at("file")), "bytes");
  EXPECT_TRUE(ops::rename_no_replace(at("other"), at("new")).ok());
  EXPECT_EQ(read_file(at("new")), "other");
  EXPECT_FALSE(fs::exists(at("other")));
}

TEST_F(FileOpsTest, CreateNewFileNeverReplacesNorFollows) {
  ASSERT_TRUE(ops::create_new_file(at("fresh"), "new").ok());
  EXPECT_EQ(read_file(at("fresh")), "new");
  EXPECT_EQ(fs::status(at("fresh")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const char* taken : {"file", "link", "dir"}) {
    const auto refused = ops::create_new_file(at(taken), "x");
    ASSERT_FALSE(refused.ok()) << taken;
    EXPECT_TRUE(ops::is_exists_error(refused.error())) << taken;
  }
  // The link's target does not exist, so a create that followed it would succeed and make
  // "nowhere".
  fs::create_symlink(at("nowhere"), at("dangling"));
  EXPECT_FALSE(ops::create_new_file(at("dangling"), "x").ok());
  EXPECT_FALSE(fs::exists(at("nowhere")));
  EXPECT_EQ(read_file(at("file")), "bytes");
}

TEST_F(FileOpsTest, AppendOnlyToAnExistingRegularFile) {
  ASSERT_TRUE(ops::append_to_file(at("file"), " more").ok());
  EXPECT_EQ(read_file(at("file")), "bytes more");
  // Had this followed the link, "file" would end in an extra "x", which the last read would catch.
  EXPECT_FALSE(ops::append_to_file(at("link"), "x").ok());
  EXPECT_FALSE(ops::append_to_file(at("fifo"), "x").ok());  // without hanging
  EXPECT_FALSE(ops::append_to_file(at("missing"), "x").ok());
  EXPECT_FALSE(fs::exists(at("missing")));
  EXPECT_EQ(read_file(at("file")), "bytes more");
}

}  // namespace
