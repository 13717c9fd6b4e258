// SQLite's shared mapping of the log's index on an ext4 whose blocks
// (1 KiB) are smaller than a memory page: on a full disk a connection that
// cannot get the index's blocks fails with an error naming the file and the
// cause, where a write through the mapping would have been a SIGBUS. The
// connection on the full disk runs in a child process, so that a signal
// ends the child and fails the test, not the test program.
//
// Making and mounting the file system needs privileges: where they are
// refused the tests say so and skip, except under CI=true.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/messaging/sqlite_db.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/loop_mount.h"
#include "support/temp_home.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using common::sqlite::Database;

namespace {

class SmallBlockIndexTest : public testing_support::TempHomeTest {
 protected:
  SmallBlockIndexTest() : disk_(root() / "disk.img", root() / "disk", 16 << 20, 1024) {}

  void SetUp() override {
    if (disk_.ok()) return;
    if (testing_support::under_ci()) {
      FAIL() << "cannot mount an ext4 with 1 KiB blocks (" << disk_.refusal()
             << "); under CI the small-block disk must be tried";
    }
    GTEST_SKIP() << "cannot mount an ext4 with 1 KiB blocks (" << disk_.refusal()
                 << "): not tried here";
  }

  fs::path db_path() const { return root() / "disk" / "t.db"; }
  fs::path index_path() const { return root() / "disk" / "t.db-shm"; }

  // A database in write-ahead-log mode with one row, its index kept.
  void make_database() {
    auto db = Database::open(db_path());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->use_write_ahead_log(std::chrono::seconds(5)).ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('first')").ok());
  }

  testing_support::LoopMount disk_;
};

TEST_F(SmallBlockIndexTest, AConnectionOnAFullDiskFailsNamingTheIndex) {
  make_database();
  testing_support::Filler filler(root() / "disk" / "filler", testing_support::Exhaust::Space);
  ASSERT_TRUE(filler.fill()) << filler.error();
  testing_support::ForkedChild child([&] {
    // Done, or refused as a full disk, naming the file that could not grow.
    const auto judged = [](const common::Error& error) {
      const std::string& said = error.message;
      const bool named = said.find("t.db-shm: No space left on device") != std::string::npos ||
                         said.find("t.db-wal: No space left on device") != std::string::npos;
      if (error.is_storage() && named) return 0;
      std::fprintf(stderr, "not the disk's refusal with its file: %s\n", said.c_str());
      return 1;
    };
    auto db = Database::open(db_path());
    if (!db.ok()) return judged(db.error_value());
    const auto st = db->exec("INSERT INTO t VALUES ('on the full disk')");
    return st.ok() ? 0 : judged(st.error_value());
  });
  const auto status = child.wait_for(testing_support::WAIT_LIMIT);
  ASSERT_TRUE(status.has_value()) << "the connection hung";
  EXPECT_NE(*status, -1) << "the connection died of a signal";
  EXPECT_EQ(*status, 0) << "the connection failed otherwise (see its stderr)";
}

}  // namespace
