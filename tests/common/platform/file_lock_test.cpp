#include "common/platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::file_lock::FileLock;
using testing_support::ForkedChild;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

void append_line(const fs::path& log, const std::string& line) {
  std::ofstream(log, std::ios::app) << line << "\n";
}

TEST(FileLockTest, CreatesAPrivateLockFile) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "x.json.lock";
  {
    auto lock = FileLock::acquire(lock_path);
    ASSERT_TRUE(lock.ok()) << lock.error();
  }
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Released on destruction: taking it again does not wait.
  EXPECT_TRUE(FileLock::acquire(lock_path).ok());
}

TEST(FileLockTest, MissingDirectoryIsAnError) {
  TempDir dir;
  auto lock = FileLock::acquire(dir.path() / "absent" / "x.lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().find("cannot open lock file"), std::string::npos) << lock.error();
}

TEST(FileLockTest, AnotherProcessWaitsForTheHolder) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "shared.lock";
  const fs::path log = dir.path() / "log";
  const fs::path held_marker = dir.path() / "held";
  const fs::path started = dir.path() / "started";

  // Forked before the lock is taken: a child forked while it is held would
  // share the holder's open file, and with it the lock.
  ForkedChild child([&] {
    while (!fs::exists(held_marker)) {
    }
    append_line(started, "");
    auto lock = FileLock::acquire(lock_path);
    if (!lock.ok()) return 1;
    append_line(log, "child");
    return 0;
  });
  auto held = FileLock::acquire(lock_path);
  ASSERT_TRUE(held.ok());
  append_line(held_marker, "");
  while (!fs::exists(started)) {
  }
  append_line(log, "holder");
  // Moving the lock keeps it held; only the last owner releases it.
  FileLock moved = std::move(*held);
  append_line(log, "moved");
  { FileLock gone = std::move(moved); }
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(read_file(log), "holder\nmoved\nchild\n");
}

}  // namespace
