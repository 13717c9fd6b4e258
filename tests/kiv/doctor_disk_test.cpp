// The doctor's row on the room left on the home's file system: its status
// at each level, and the figures of a real file system that is full.
#include "kiv/doctor_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_home.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using common::disk_space::Room;
using kiv::doctor::DiagStatus;

namespace {

// The 64-bit type matters: 20 * 1024 * kMiB is 21474836480 bytes, more than 32 bits hold, and has
// to print as 20.0 GiB.
constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(DoctorDiskTest, StatusFollowsTheRoomLeft) {
  struct Case {
    const char* name;
    // Filled in the order free bytes, total bytes, free inodes, total inodes.
    Room room;
    DiagStatus status;
    const char* says;
  };
  // A total of 0 inodes means the file system does not count them and passes, while 0 free of
  // 1000000 fails even with 10 GiB left.
  const Case cases[] = {
      {"plenty",
       {10 * 1024 * kMiB, 20 * 1024 * kMiB, 500000, 1000000},
       DiagStatus::Pass,
       "500000 of 1000000 inodes free"},
      {"inodes not counted",
       {10 * 1024 * kMiB, 20 * 1024 * kMiB, 0, 0},
       DiagStatus::Pass,
       "10.0 GiB free of 20.0 GiB on"},
      {"space low",
       {10 * kMiB, 20 * 1024 * kMiB, 500000, 1000000},
       DiagStatus::Warn,
       "running low"},
      {"inodes low",
       {10 * 1024 * kMiB, 20 * 1024 * kMiB, 12, 1000000},
       DiagStatus::Warn,
       "12 of 1000000 inodes free"},
      {"no space", {0, 20 * 1024 * kMiB, 500000, 1000000}, DiagStatus::Fail, "0 bytes free"},
      {"no inode",
       {10 * 1024 * kMiB, 20 * 1024 * kMiB, 0, 1000000},
       DiagStatus::Fail,
       "cannot store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = kiv::doctor::disk_row("/home/x", c.room);
    EXPECT_EQ(row.name, "disk");
    EXPECT_EQ(row.status, c.status) << row.detail;
    EXPECT_NE(row.detail.find(c.says), std::string::npos) << row.detail;
    EXPECT_NE(row.detail.find("/home/x"), std::string::npos) << row.detail;
  }
}

TEST(DoctorDiskTest, AFullFileSystemFailsAndAMissingHomeIsLookedAtAbove) {
  testing_support::TempDir root;
  const fs::path mounted = root.path() / "small";
  testing_support::TmpfsMount mount(mounted, "256k");
  if (!mount.ok()) {
    // Under CI a missing tmpfs is a failure, so this test cannot drop out there unnoticed as a
    // skip.
    if (testing_support::under_ci()) FAIL() << "cannot mount a tmpfs";
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const auto before = kiv::doctor::check_disk_room(mounted / "not-made-yet" / "home");
  // Just Fail is ruled out: the mount still has room, but 256k in all may well count as low.
  EXPECT_NE(before.status, DiagStatus::Fail) << before.detail;
  EXPECT_NE(before.detail.find(mounted.string()), std::string::npos) << before.detail;

  const int fd = ::open((mounted / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  // A short write still returns more than 0 and the loop goes on; it ends when write returns -1
  // because no room is left.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  const auto full = kiv::doctor::check_disk_room(mounted);
  EXPECT_EQ(full.status, DiagStatus::Fail) << full.detail;
  EXPECT_NE(full.detail.find("0 bytes free"), std::string::npos) << full.detail;
}

}  // namespace
