#include "common/platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/forked_child.h"
#include "support/planted_file.h"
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

// Every lock of this test process waits at most `limit` while it lives.
class WaitLimit {
 public:
  explicit WaitLimit(std::chrono::milliseconds limit) { common::file_lock::limit_waits(limit); }
  ~WaitLimit() { common::file_lock::limit_waits(std::nullopt); }
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;
};

// Whoever can open a lock file can hold its lock as long as they like: only
// a regular file of ours, reached by its own name, is ever locked, held or
// not.
TEST(FileLockTest, RefusesWhatIsNoLockFileOfOurs) {
  auto cases = testing_support::planted_files();
  cases.push_back(
      {"pipe",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "it is not a regular file"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path at = dir.path() / "x.lock";
    const fs::path outside = dir.path() / "outside";
    c.plant(at, outside);
    const std::string refused = "refusing lock file " + at.string() + ": " + c.why;
    auto waited = FileLock::acquire(at);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), refused);
    auto tried = FileLock::try_acquire(at);
    ASSERT_FALSE(tried.ok());
    EXPECT_EQ(tried.error(), refused);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  }
}

TEST(FileLockTest, AWaitEndsAtTheLimitAndALockFreedMeanwhileIsHad) {
  TempDir dir;
  const fs::path at = dir.path() / "x.lock";
  {
    auto held = FileLock::acquire(at);
    ASSERT_TRUE(held.ok());
    const WaitLimit limit(std::chrono::milliseconds(20));
    auto waited = FileLock::acquire(at);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), "lock " + at.string() + " is held by another process (waited 20 ms)");
    auto tried = FileLock::try_acquire(at);
    ASSERT_TRUE(tried.ok());
    EXPECT_FALSE(tried->has_value());
  }
  // Freed while another waits (or just before it asks): the waiter has it.
  const WaitLimit limit(std::chrono::minutes(1));
  auto held = FileLock::acquire(at);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> asking{false};
  std::thread holder([&] {
    while (!asking) std::this_thread::yield();
    FileLock gone = std::move(*held);
  });
  asking = true;
  auto waited = FileLock::acquire(at);
  holder.join();
  EXPECT_TRUE(waited.ok()) << (waited.ok() ? std::string() : waited.error());
}

}  // namespace
