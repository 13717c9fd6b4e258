#include "kiv/perch_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <thread>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/registry.h"
#include "common/platform/process.h"
#include "support/forked_child.h"
#include "support/kiv_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kiv::perch_process::end_serving_process;
using kiv::perch_process::EndOutcome;
using kiv::perch_process::runs_our_executable;
using testing_support::dead_pid;
using testing_support::eventually;
using testing_support::ForkedChild;
using testing_support::KivChild;

namespace {

class PerchProcessTest : public testing_support::TempHomeTest {
 protected:
  // A program other than ours that runs until it is ended.
  std::unique_ptr<KivChild> start_other_program() {
    return std::make_unique<KivChild>("/bin/sleep", std::vector<std::string>{"60"}, root());
  }

  // A stand-in for a kiv process whose command line is "child_probe echo
  // <names[0]> echo <names[1]> ... sleep 60": a copy of the probe program
  // under the file name of our own executable, which idles. The first name
  // stands where a command's first argument stands.
  std::unique_ptr<ForkedChild> start_copy_of_ours(const std::vector<std::string>& names) {
    const fs::path copy = root() / "bin" / common::process::self_exe()->filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(testing_support::fakes_dir() / "child_probe", copy,
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> args{"child_probe"};
    for (const auto& name : names) {
      args.push_back("echo");
      args.push_back(name);
    }
    args.push_back("sleep");
    args.push_back("60");
    return std::make_unique<ForkedChild>([copy, args] {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(copy.c_str(), argv.data());
      return 127;
    });
  }

  void write_record(const std::string& id, std::uint32_t pid) {
    auto info = common::types::InfoJson::create(
        id, "listen", pid, "S", common::types::PerchState::Listener, std::nullopt, std::nullopt);
    ASSERT_TRUE(common::kivery::write_info(id, info).ok());
  }
};

// Stands in for a kiv process: a fork of the test binary runs the same
// executable as the test itself.
int idle_forever() {
  for (;;) ::pause();
}

TEST_F(PerchProcessTest, OnlyOtherRunningCopiesOfOurExecutableCount) {
  ForkedChild copy(idle_forever);
  EXPECT_TRUE(runs_our_executable(static_cast<std::uint32_t>(copy.pid())));

  auto other = start_other_program();
  EXPECT_FALSE(runs_our_executable(static_cast<std::uint32_t>(other->pid())));

  EXPECT_FALSE(runs_our_executable(common::process::current_pid()));
  EXPECT_FALSE(runs_our_executable(0));
  EXPECT_FALSE(runs_our_executable(static_cast<std::uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(runs_our_executable(UINT32_MAX));
  EXPECT_FALSE(runs_our_executable(dead_pid()));
}

// A process counts as ours only when it is this user's and runs our very
// executable, or a build of ours no one else could have put there: a file
// name alone proves nothing.
TEST_F(PerchProcessTest, OnlyThisUsersProcessesOfOurExecutableCount) {
  const fs::path copy = root() / "bin" / common::process::self_exe()->filename();
  {
    auto ours = start_copy_of_ours({"p"});
    const auto pid = static_cast<std::uint32_t>(ours->pid());
    ASSERT_TRUE(
        eventually([&] { return common::process::exe_path_of(pid) == fs::canonical(copy); }));
    EXPECT_TRUE(runs_our_executable(pid)) << "an installed build of ours";
  }
  {
    auto planted = start_copy_of_ours({"p"});
    const auto pid = static_cast<std::uint32_t>(planted->pid());
    ASSERT_TRUE(
        eventually([&] { return common::process::exe_path_of(pid) == fs::canonical(copy); }));
    fs::permissions(copy, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(runs_our_executable(pid)) << "a file of our name others can write";
    if (testing_support::running_as_root()) {
      fs::permissions(copy, fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      ASSERT_EQ(::chown(copy.c_str(), testing_support::NOBODY_UID, testing_support::NOBODY_UID), 0);
      EXPECT_FALSE(runs_our_executable(pid)) << "a file of our name of another user";
    }
  }
  if (!testing_support::running_as_root()) {
    std::cout << "[  SKIPPED ] a process of another user: needs root\n";
    return;
  }
  // Our very executable, run by another user.
  ForkedChild neighbour([] { return testing_support::become_nobody() ? idle_forever() : 1; });
  const auto pid = static_cast<std::uint32_t>(neighbour.pid());
  ASSERT_TRUE(
      eventually([&] { return common::process::owner_of(pid) == testing_support::NOBODY_UID; }));
  EXPECT_FALSE(runs_our_executable(pid));
}

TEST_F(PerchProcessTest, AnotherProgramIsLeftRunning) {
  auto other = start_other_program();
  const auto pid = static_cast<std::uint32_t>(other->pid());
  write_record("p", pid);
  EXPECT_EQ(end_serving_process(common::kivery::perch_dir("p"), "p", pid), EndOutcome::NotOurs);
  EXPECT_TRUE(common::process::is_alive(pid));
  EXPECT_EQ(common::kivery::read_info("p")->pid.as_number(), pid);
}

TEST_F(PerchProcessTest, AProcessThatIsGoneIsNotSignalled) {
  const auto pid = dead_pid();
  EXPECT_EQ(end_serving_process(common::kivery::perch_dir("p"), "p", pid), EndOutcome::NotRunning);
  EXPECT_EQ(end_serving_process(common::kivery::perch_dir("p"), "p", 0), EndOutcome::NotRunning);
}

TEST_F(PerchProcessTest, AProcessThatIgnoresTheRequestIsEndedAndTidiedAfter) {
  const fs::path kdir = common::kivery::kivery_dir();
  ForkedChild stubborn([kdir] {
    ::signal(SIGTERM, SIG_IGN);
    if (!common::registry::register_address("p", "127.0.0.1:9", kdir).ok()) return 3;
    return idle_forever();
  });
  const auto pid = static_cast<std::uint32_t>(stubborn.pid());
  ASSERT_TRUE(eventually([&] { return common::registry::lookup_pid("p", kdir) == pid; }));
  write_record("p", pid);

  EXPECT_EQ(end_serving_process(common::kivery::perch_dir("p"), "p", pid), EndOutcome::Ended);
  EXPECT_EQ(stubborn.wait(), -1);  // ended by a signal, not by itself
  EXPECT_EQ(common::registry::lookup_address("p", kdir), std::nullopt);
  EXPECT_EQ(common::kivery::read_info("p")->pid.as_text(), "BUSY");
}

TEST_F(PerchProcessTest, ARowAndRecordOfALaterProcessStay) {
  const fs::path kdir = common::kivery::kivery_dir();
  auto old_poll = start_copy_of_ours({"p"});
  const auto pid = static_cast<std::uint32_t>(old_poll->pid());
  ASSERT_TRUE(eventually([&] { return kiv::perch_process::serves_perch(pid, "p"); }));
  // A later poll of the perch registered and rewrote the record since.
  ASSERT_TRUE(common::registry::register_address("p", "127.0.0.1:9", kdir).ok());
  write_record("p", common::process::current_pid());

  EXPECT_EQ(end_serving_process(common::kivery::perch_dir("p"), "p", pid), EndOutcome::Ended);
  EXPECT_EQ(common::registry::lookup_pid("p", kdir), common::process::current_pid());
  EXPECT_EQ(common::kivery::read_info("p")->pid.as_number(), common::process::current_pid());
}

// A process of ours serves a perch when the perch's registry row names it
// or its arguments name the perch; a record alone is not enough.
TEST_F(PerchProcessTest, OnlyAProcessThatServesThePerchIsEnded) {
  const fs::path kdir = common::kivery::kivery_dir();
  auto other_perch = start_copy_of_ours({"realone", "listen"});
  const auto pid = static_cast<std::uint32_t>(other_perch->pid());
  ASSERT_TRUE(eventually([&] { return kiv::perch_process::serves_perch(pid, "realone"); }));
  EXPECT_FALSE(kiv::perch_process::serves_perch(pid, "victim"));
  // Another word of the line is no perch.
  EXPECT_FALSE(kiv::perch_process::serves_perch(pid, "listen"));
  EXPECT_FALSE(kiv::perch_process::serves_perch(pid, "echo"));
  write_record("victim", pid);
  EXPECT_EQ(end_serving_process(common::kivery::perch_dir("victim"), "victim", pid),
            EndOutcome::NotServing);
  EXPECT_TRUE(common::process::is_alive(pid));
  EXPECT_EQ(common::kivery::read_info("victim")->pid.as_number(), pid);

  // Named by the perch's registry row, it serves that perch.
  ForkedChild registered(idle_forever);
  const auto registered_pid = static_cast<std::uint32_t>(registered.pid());
  ASSERT_TRUE(common::registry::register_address("victim", "127.0.0.1:9", kdir).ok());
  auto db = common::registry::open_registry(kdir);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec(("UPDATE agents SET pid = " + std::to_string(registered_pid)).c_str()).ok());
  EXPECT_TRUE(kiv::perch_process::serves_perch(registered_pid, "victim"));
}

}  // namespace
