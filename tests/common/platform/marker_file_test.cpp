/*
 * Checks two ways of putting a marker file on disk. empty_marker_in leaves an empty file under a
 * name in a directory, reusing one that is already there, while create_marker_exclusive tells its
 * caller whether that call was the one that made the file. Both are tried against links planted at
 * the marker's name, and the tests then look at the link's target to see that nothing was created
 * or emptied through it.
 */
#include "common/platform/marker_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::marker_file::create_marker_exclusive;
using common::marker_file::empty_marker_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Uses lstat, so a link would answer with its own inode and not its target's.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(EmptyMarkerTest, CreatesThenTruncatesInPlace) {
  TempDir dir;
  ASSERT_TRUE(empty_marker_in(dir.path(), ".m").ok());
  const fs::path m = dir.path() / ".m";
  ASSERT_TRUE(fs::is_regular_file(m));
  EXPECT_EQ(fs::file_size(m), 0u);
  EXPECT_EQ(fs::status(m).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // An equal inode number afterwards shows that the same file was emptied and not swapped for a
  // new one. This relies on write_file writing in place too.
  const ino_t first = inode_of(m);
  write_file(m, "left over");
  ASSERT_TRUE(empty_marker_in(dir.path(), ".m").ok());
  EXPECT_EQ(inode_of(m), first);
  EXPECT_EQ(fs::file_size(m), 0u);
}

TEST(EmptyMarkerTest, RefusesLinksMissingDirectoriesAndOddNames) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "precious");

  // A link planted at the marker's name, to a file and dangling.
  fs::create_directory(dir.path() / "perch");
  fs::create_symlink(victim, dir.path() / "perch" / ".m");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "perch" / ".dangling");
  EXPECT_FALSE(empty_marker_in(dir.path() / "perch", ".m").ok());
  EXPECT_FALSE(empty_marker_in(dir.path() / "perch", ".dangling").ok());
  // An open with O_CREAT that followed the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "perch" / ".m"));

  // A directory that is a link, and one that does not exist.
  fs::create_directory(dir.path() / "real");
  // "real" is a usable directory, so a marker turning up in it would mean the link had been
  // followed.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  EXPECT_FALSE(empty_marker_in(dir.path() / "linked", ".m").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "real" / ".m"));
  EXPECT_FALSE(empty_marker_in(dir.path() / "missing", ".m").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  // The name has to be a single entry of the directory: "" and "." give the directory itself, ".."
  // its parent, and "a/b" goes a level down.
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(empty_marker_in(dir.path() / "perch", name).ok());
  }
  EXPECT_EQ(read_file(victim), "precious");
}

// Opening a FIFO for writing normally blocks until a reader appears, and none ever does here, so a
// blocking open would hang the test.
TEST(EmptyMarkerTest, AFifoAtTheNameFailsInsteadOfWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / ".m").c_str(), 0600), 0);
  EXPECT_FALSE(empty_marker_in(dir.path(), ".m").ok());
}

TEST(ExclusiveMarkerTest, OnlyTheCreatorIsTold) {
  TempDir dir;
  const fs::path m = dir.path() / "shown";
  // The result has two layers: ok() says the call worked, and the bool inside says whether this
  // call created the file. An existing marker is therefore ok with false, while a missing
  // directory is an error.
  auto first = create_marker_exclusive(m);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  auto second = create_marker_exclusive(m);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);

  // A dangling link counts as taken and is not followed.
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  auto linked = create_marker_exclusive(dir.path() / "link");
  ASSERT_TRUE(linked.ok());
  EXPECT_FALSE(*linked);
  EXPECT_FALSE(fs::exists(dir.path() / "target"));

  EXPECT_FALSE(create_marker_exclusive(dir.path() / "missing" / "shown").ok());
}

// The threads spin on go so that their calls overlap as closely as possible. Of the eight, exactly
// one may be told true.
TEST(ExclusiveMarkerTest, OneOfManyConcurrentCreatorsWins) {
  TempDir dir;
  const fs::path m = dir.path() / "shown";
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto r = create_marker_exclusive(m);
      if (r.ok() && *r) ++winners;
    });
  }
  go = true;
  // Joining comes before the count is read, and before the locals the threads hold by reference go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

}  // namespace
