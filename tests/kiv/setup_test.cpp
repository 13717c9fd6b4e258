/*
 * Runs the setup command as a child process in a temporary home and inspects what it leaves on
 * disk. One test checks the modes and the record of a fresh perch; the others prepare a hostile
 * perch directory first, then expect exit status 1, a message naming the path, and an unchanged
 * victim file.
 */
#include "kiv/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/platform/process.h"
#include "support/kiv_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_kiv_in;
using testing_support::write_file;

namespace {

class SetupTest : public testing_support::TempHomeTest {
 protected:
  SetupTest() { env_.unset("KIV_SESSION_ID"); }

  // A file of the victim's that a planted link points at.
  fs::path victim() {
    const fs::path path = root() / "victim" / "secrets";
    // Written only when missing, so the call from victim_untouched() cannot put back contents that
    // a run has overwritten.
    if (!fs::exists(path)) write_file(path, "precious");
    return path;
  }
  bool victim_untouched() { return read_file(victim()) == "precious"; }
};

TEST_F(SetupTest, SetsUpAPrivatePerch) {
  const auto run = run_kiv_in({"setup", "bob"}, root());
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat st {};
  // lstat does not follow links, so a link at the ready path would fail the S_ISREG check instead
  // of passing as its target.
  ASSERT_EQ(::lstat(common::kivery::ready_file("bob").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(common::kivery::perch_dir("bob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No poll serves it yet: it is up while the process that set it up from
  // (here the test, standing in for the session's Claude process) runs, the
  // one with the start its record keeps.
  const auto info = common::kivery::read_info("bob");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid.as_text(), "BUSY");
  const auto me = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(info->parent_pid, me);
  EXPECT_EQ(info->parent_start, common::process::start_time_of(me));
  EXPECT_TRUE(common::kivery::is_perch_online("bob"));
}

TEST_F(SetupTest, NeverWritesThroughAPlantedLink) {
  struct Case {
    const char* name;
    // Plants something in the perch directory of "bob" (already made).
    void (*plant)(const fs::path& perch, const fs::path& victim);
    std::string refusal;  // after the perch directory's path
  };
  const std::vector<Case> cases = {
      {"ready is a link",
       [](const fs::path& perch, const fs::path& victim) {
         fs::create_directories(perch);
         fs::create_symlink(victim, perch / "ready");
       },
       "/ready: it is a symbolic link"},
      {"the perch is a link",
       [](const fs::path& perch, const fs::path& victim) {
         // Here the perch path itself leads into the victim's directory, so a check of the ready
         // file alone would come too late.
         fs::create_directory_symlink(victim.parent_path(), perch);
         fs::create_symlink(victim, victim.parent_path() / "ready");
       },
       ": it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh: the first leaves a real directory at the path where the second must
    // create a link.
    fs::remove_all(common::kivery::kivery_dir());
    fs::remove_all(root() / "victim");
    const fs::path perch = common::kivery::kivery_dir() / "bob";
    c.plant(perch, victim());
    const auto run = run_kiv_in({"setup", "bob"}, root());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(perch.string() + c.refusal + "\n"), std::string::npos) << run.err;
    // The first newline is also the last character, so the refusal is the only line on stderr.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_TRUE(victim_untouched());
  }
}

TEST_F(SetupTest, RefusesAPerchDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const fs::path perch = common::kivery::kivery_dir() / "bob";
  fs::create_directories(perch);
  fs::create_symlink(victim(), perch / "ready");
  // lchown changes the link itself; chown would follow it and give away the victim file.
  ASSERT_EQ(::lchown((perch / "ready").c_str(), 54321, 54321), 0);
  ASSERT_EQ(::chown(perch.c_str(), 54321, 54321), 0);

  // Root could write here whatever the owner or mode, so the refusal has to come from an ownership
  // check, not from a failed write.
  const auto run = run_kiv_in({"setup", "bob"}, root());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kiv: setup: cannot write the record of 'bob': refusing perch directory " +
                         perch.string() + ": it is owned by another user (uid 54321)\n");
  EXPECT_TRUE(victim_untouched());
  // The refusal must come before the record is written, leaving nothing of it in the other user's
  // directory.
  EXPECT_FALSE(fs::exists(perch / "info.json"));
}

}  // namespace
