#include "common/platform/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/platform/folder_handle.h"
#include "common/platform/os_error.h"
#include "common/platform/write_faults.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace aw = common::atomic_write;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(AtomicWriteTest, SiblingNamesTakenBeforeArePassedOverNeverFollowed) {
  // Names a crashed process with our pid left behind, and a link planted
  // at the next name: the write goes past both and touches neither.
  TempDir dir;
  const fs::path target = dir.path() / "state";
  const fs::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "untouched");
  const std::string stem = "state." + std::to_string(::getpid()) + ".";
  const std::uint64_t next = aw::next_unique() + 1;
  write_file(dir.path() / (stem + std::to_string(next) + ".tmp"), "leftover");
  fs::create_symlink(elsewhere, dir.path() / (stem + std::to_string(next + 1) + ".tmp"));

  ASSERT_TRUE(aw::replace(target, "new", 0640, aw::Flush::ContentAndName).ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(elsewhere), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(AtomicWriteTest, AFailedCommitLeavesTheTargetAndNoSibling) {
  TempDir dir;
  const fs::path target = dir.path() / "state";
  write_file(target, "old");
  for (const aw::Flush flush : {aw::Flush::None, aw::Flush::Content, aw::Flush::ContentAndName}) {
    const auto refused =
        aw::replace(target, "new", 0600, flush, [] { return common::Status::failure("stale"); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "stale");
  }
  // A directory cannot be renamed over.
  fs::create_directory(dir.path() / "dir");
  EXPECT_FALSE(aw::replace(dir.path() / "dir", "x", 0600, aw::Flush::None).ok());
  EXPECT_EQ(read_file(target), "old");
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// The call a case fails, and with which error.
common::write_faults::Call g_call;
int g_err = 0;

int fail_call(common::write_faults::Call call, const fs::path&) {
  return call == g_call ? g_err : 0;
}

// Clears the injector on every way out of a test.
struct Failing {
  Failing(common::write_faults::Call call, int err) {
    g_call = call;
    g_err = err;
    common::write_faults::set_injector(fail_call);
  }
  ~Failing() { common::write_faults::set_injector(nullptr); }
};

// Each call of a replacement failing in turn: the target holds the old
// content or the new one, never half; a failure says whether the new one
// is in place, and a record counts as written exactly when it is there to
// be read. A rename that answered an error after it took effect is looked
// at, and answers success.
TEST(AtomicWriteTest, AFailingCallIsToldFromOneThatTookEffect) {
  using Call = common::write_faults::Call;
  struct Case {
    Call call;
    int err;
    bool in_place;        // the new content is in place afterwards
    bool status_ok;       // replace_checked answers success
    bool record_written;  // write_record answers success
  };
  const std::vector<Case> cases{
      {Call::Create, ENOSPC, false, false, false}, {Call::Write, ENOSPC, false, false, false},
      {Call::Write, EDQUOT, false, false, false},  {Call::Sync, EIO, false, false, false},
      {Call::Rename, EIO, false, false, false},    {Call::RenameDone, EIO, true, true, true},
      {Call::SyncFolder, EIO, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    TempDir dir;
    const fs::path target = dir.path() / "record.json";
    write_file(target, "old");
    {
      Failing failing(c.call, c.err);
      const aw::Replacement done =
          aw::replace_checked(target, "new", 0600, aw::Flush::ContentAndName);
      EXPECT_EQ(done.in_place, c.in_place);
      EXPECT_EQ(done.status.ok(), c.status_ok);
      if (!c.status_ok) {
        EXPECT_EQ(done.status.error(), common::os_error::describe_errno(c.err));
      }
      EXPECT_EQ(read_file(target), c.in_place ? "new" : "old");
      write_file(target, "old");
      EXPECT_EQ(aw::write_record(target, "new").ok(), c.record_written);
      EXPECT_EQ(read_file(target), c.in_place ? "new" : "old");
    }
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
  }
}

TEST(AtomicWriteTest, ARecordGoneIsRemovedAndAFailedRemovalSaysWhy) {
  TempDir dir;
  const fs::path record = dir.path() / "record.json";
  EXPECT_TRUE(aw::remove_record(record).ok());
  write_file(record, "x");
  {
    Failing failing(common::write_faults::Call::Remove, EIO);
    const auto refused = aw::remove_record(record);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), common::os_error::describe_errno(EIO));
    EXPECT_TRUE(fs::exists(record));
  }
  EXPECT_TRUE(aw::remove_record(record).ok());
  EXPECT_FALSE(fs::exists(record));
  // Not a file: refused, left.
  fs::create_directories(record / "inside");
  EXPECT_FALSE(aw::remove_record(record).ok());
  EXPECT_TRUE(fs::is_directory(record));
}

// A project's agent list is written through its `.claude` folder as it was
// opened and judged: another user who can write in the project folder and
// swaps `.claude` for a link to a folder of theirs in between gets nothing
// written there, and a name that would leave the folder is refused.
TEST(AtomicWriteTest, AWriteInAnOpenFolderLandsInTheFolderJudged) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path claude = project / ".claude";
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(claude);
  fs::create_directories(theirs);
  auto folder = common::folder_handle::Folder::open(claude);
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  const auto swap = [&] {
    std::error_code ec;
    fs::rename(claude, project / "moved", ec);
    if (!ec) fs::create_directory_symlink(theirs, claude, ec);
    return ec ? 1 : 0;
  };
  if (testing_support::running_as_root()) {
    for (const fs::path& open : {dir.path(), project, theirs}) {
      fs::permissions(open, fs::perms::all, fs::perm_options::replace);
    }
    testing_support::ForkedChild neighbour([&] {
      if (!testing_support::become_nobody()) return 2;
      return swap();
    });
    ASSERT_EQ(neighbour.wait(), 0);
  } else {
    std::cerr << "skipped: the swap as another user needs root; swapped by the test itself\n";
    ASSERT_EQ(swap(), 0);
  }

  ASSERT_TRUE(aw::replace_in(*folder, "LIVE_AGENT_IDS.json", "the list", 0600,
                             aw::Flush::ContentAndName)
                  .ok());
  EXPECT_EQ(read_file(project / "moved" / "LIVE_AGENT_IDS.json"), "the list");
  EXPECT_TRUE(fs::is_empty(theirs));
  for (const char* name : {"../escaped", "", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(aw::replace_in(*folder, name, "x", 0600, aw::Flush::None).ok());
  }
  EXPECT_FALSE(fs::exists(project / "escaped"));
  // Only the list: no temporary sibling left behind.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(project / "moved")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"LIVE_AGENT_IDS.json"});
}

}  // namespace
