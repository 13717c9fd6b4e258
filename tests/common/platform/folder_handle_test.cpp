// A folder held open acts on the folder that was opened, whatever happens
// to its path afterwards.
#include "common/platform/folder_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::folder_handle::EntryType;
using common::folder_handle::Folder;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class FolderHandleTest : public testing_support::TempHomeTest {
 protected:
  fs::path mine() const { return root() / "project" / ".claude"; }
  fs::path theirs() const { return root() / "elsewhere"; }
};

// The race of a project folder open to another user: the folder is judged,
// then swapped for a link to another folder before the claim's rename, read
// and removal. Every call lands in the folder that was judged.
TEST_F(FolderHandleTest, AFolderSwappedForALinkAfterItsOpenIsNotFollowed) {
  write_file(mine() / "x-commune.md", "the agent's");
  write_file(theirs() / "x-commune.md", "someone else's");
  auto opened = Folder::open(mine());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const Folder& folder = *opened;

  fs::rename(mine(), root() / "project" / "moved");
  fs::create_directory_symlink(theirs(), mine());

  ASSERT_FALSE(folder.rename("x-commune.md", ".claimed"));
  const auto read = folder.read(".claimed");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->bytes, "the agent's");
  EXPECT_FALSE(folder.remove(".claimed"));
  EXPECT_FALSE(fs::exists(root() / "project" / "moved" / ".claimed"));
  EXPECT_EQ(read_file(theirs() / "x-commune.md"), "someone else's");
}

TEST_F(FolderHandleTest, WhatIsNoFolderOfItsOwnIsNotOpened) {
  write_file(theirs() / "x-commune.md", "someone else's");
  write_file(root() / "a-file", "text");
  fs::create_directories(mine().parent_path());
  fs::create_directory_symlink(theirs(), mine());
  const struct {
    fs::path path;
    bool gone;
    const char* message;
  } cases[] = {
      {mine(), false, "it is a symbolic link"},
      {root() / "a-file", false, "it is not a directory"},
      {root() / "nothing", true, nullptr},
  };
  for (const auto& c : cases) {
    const auto opened = Folder::open(c.path);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error().gone, c.gone) << c.path;
    if (c.message != nullptr) {
      EXPECT_EQ(opened.error().message, c.message) << c.path;
    }
  }
}

// Names are entries of the folder; anything that reaches past it acts on
// nothing.
TEST_F(FolderHandleTest, ANameThatLeavesTheFolderIsRefused) {
  write_file(mine() / "x-commune.md", "the agent's");
  write_file(mine().parent_path() / "outside", "outside");
  auto opened = Folder::open(mine());
  ASSERT_TRUE(opened.ok());
  const Folder& folder = *opened;
  for (const std::string name : {"../outside", "..", ".", "", "sub/x"}) {
    EXPECT_FALSE(folder.read(name).ok()) << name;
    EXPECT_TRUE(folder.remove(name)) << name;
    EXPECT_TRUE(folder.rename("x-commune.md", name)) << name;
    EXPECT_EQ(folder.entry(name).type, EntryType::None) << name;
  }
  EXPECT_TRUE(fs::exists(mine().parent_path() / "outside"));
  EXPECT_EQ(read_file(mine() / "x-commune.md"), "the agent's");
}

TEST_F(FolderHandleTest, EntriesAreSeenWithoutFollowingLinks) {
  write_file(mine() / "plain", "text");
  write_file(theirs() / "target", "text");
  fs::create_symlink(theirs() / "target", mine() / "link");
  fs::create_directory(mine() / "sub");
  auto opened = Folder::open(mine());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->entry("plain").type, EntryType::Regular);
  EXPECT_TRUE(opened->entry("plain").owned_by_caller);
  EXPECT_EQ(opened->entry("link").type, EntryType::Symlink);
  EXPECT_EQ(opened->entry("sub").type, EntryType::Directory);
  EXPECT_EQ(opened->entry("none").type, EntryType::None);
  EXPECT_FALSE(opened->read("link").ok());
  auto names = opened->names();
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"link", "plain", "sub"}));
  // A second name never replaces an entry.
  EXPECT_TRUE(opened->link("plain", "link"));
  EXPECT_FALSE(opened->link("plain", "again"));
  EXPECT_EQ(opened->entry("again").type, EntryType::Regular);
}

}  // namespace
