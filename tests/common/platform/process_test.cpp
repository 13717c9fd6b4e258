#include "common/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "support/process_chain.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::process;
using testing_support::ProcessChain;
using testing_support::TempDir;

namespace {

// A forked child that waits to be signalled; killed and reaped on every path,
// and gone after two minutes by itself should a test lose track of it.
class PausedChild {
 public:
  PausedChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(120);
      for (;;) ::pause();
    }
  }
  ~PausedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  /// Waits for the end of the child and answers the signal that ended it (0 if none).
  int wait_for_signal() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(ProcessTest, TheCallingProcess) {
  const std::uint32_t self = current_pid();
  EXPECT_EQ(self, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(is_alive(self));
  EXPECT_EQ(parent_of(self), static_cast<std::uint32_t>(::getppid()));
  const auto exe = self_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "kiv_tests");
  EXPECT_EQ(exe_path_of(self), exe);
  EXPECT_EQ(names_of(self).comm, "kiv_tests");
  EXPECT_EQ(names_of(self).argv0, "kiv_tests");
}

TEST(ProcessTest, IdsWithSpecialMeaningAreNeverAlive) {
  for (std::uint32_t pid :
       {0u, static_cast<std::uint32_t>(INT_MAX) + 1u, 4294967294u, 4294967295u}) {
    EXPECT_FALSE(is_alive(pid)) << pid;
    EXPECT_FALSE(parent_of(pid).has_value()) << pid;
    EXPECT_FALSE(exe_path_of(pid).has_value()) << pid;
  }
}

TEST(ProcessTest, EndedAndZombieProcessesAreNotAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Wait for the end but leave the child unreaped: a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(is_alive(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(is_alive(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(parent_of(static_cast<std::uint32_t>(child)).has_value());
  EXPECT_EQ(names_of(static_cast<std::uint32_t>(child)).comm, "");
}

TEST(ProcessTest, TerminateKillsAndRequestStopAsksToEnd) {
  const std::pair<bool (*)(std::uint32_t), int> cases[] = {{terminate, SIGKILL},
                                                           {request_stop, SIGTERM}};
  for (const auto& [operation, signal] : cases) {
    PausedChild child;
    EXPECT_TRUE(is_alive(child.pid()));
    EXPECT_TRUE(operation(child.pid()));
    EXPECT_EQ(child.wait_for_signal(), signal);
  }
}

TEST(ProcessTest, NeverSignalsOurselvesOrOurGroup) {
  // Run the attempts in a child with a process group of its own, so a fault
  // ends only that child and shows in its status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    const std::uint32_t self = current_pid();
    const bool any_sent = terminate(0) || request_stop(0) || terminate(self) || request_stop(self);
    ::_exit(any_sent ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessTest, SignallingAnEndedProcessFails) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(terminate(static_cast<std::uint32_t>(child)));
}

TEST(ProcessTest, NamesAndParentOfAChildWithAnAwkwardName) {
  TempDir dir;
  // The kernel name holds a blank and parentheses, as the stat line's
  // command field may; the parent id must still be found after it.
  const fs::path odd = dir.path() / "a) 1 (b";
  fs::create_symlink(testing_support::chain_node_program(), odd);
  ProcessChain chain({{odd, "/opt/tools/Claude-Code"}}, dir.path());

  EXPECT_TRUE(is_alive(chain.leaf()));
  EXPECT_EQ(parent_of(chain.leaf()), current_pid());
  const ProcessNames names = names_of(chain.leaf());
  EXPECT_EQ(names.comm, "a) 1 (b");
  EXPECT_EQ(names.argv0, "Claude-Code");
  EXPECT_EQ(exe_path_of(chain.leaf()), fs::canonical(testing_support::chain_node_program()));
}

}  // namespace
