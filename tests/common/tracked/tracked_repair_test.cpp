// Worktrees that are not whole: a `worktree add` another process is still
// checking out, adds killed at their limit, and a seed that was deleted
// under its worktrees. Real git throughout; the half-made states are built
// by hand, and a checkout is slowed by a git wrapper on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_seed.h"
#include "common/tracked/tracked_session_log.h"
#include "common/tracked/tracked_worktree.h"
#include "support/forked_child.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::tracked::append_session_entry;
using common::tracked::commit_agent_payload;
using common::tracked::ensure_agent_worktree;
using common::tracked::ensure_project_worktree;
using testing_support::git_ok;
using testing_support::git_run;
using testing_support::read_file;
using testing_support::write_file;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);

class TrackedRepairTest : public testing_support::TrackedTest {
 protected:
  /// An agent whose branch holds a context, a memory format and a session
  /// log with one row.
  void make_agent(const std::string& id) {
    const auto dir = ensure_agent_worktree(id);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    write_file(*dir / "live_context.md", "ctx v1\n");
    write_file(*dir / "memformat.xml", "<m/>\n");
    ASSERT_TRUE(append_session_entry(id, "u-boot", "boot").ok());
    const auto done =
        commit_agent_payload(id, {"live_context.md", "memformat.xml", "sessions.log"}, "first");
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  /// What `live context-save` does: the context file written (`text` and a
  /// line feed), then committed with the memory format when there is one.
  common::tracked::TrackedResult<void> save(const std::string& id, const std::string& text) {
    auto dir = ensure_agent_worktree(id);
    if (!dir) return dir.error();
    write_file(*dir / "live_context.md", text + "\n");
    std::vector<std::string> files = {"live_context.md"};
    if (fs::exists(*dir / "memformat.xml")) files.emplace_back("memformat.xml");
    return commit_agent_payload(id, files, "save: " + text);
  }

  /// The files of the branch's head commit.
  std::string committed_files(const std::string& branch) const {
    return in_seed({"ls-tree", "--name-only", "-r", branch});
  }

  /// Waits until `p` holds a whole line (a pid written by a shell).
  static bool eventually_read_pid(const fs::path& p) {
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (read_file(p).find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  /// Waits until `p` exists; false when it never does.
  static bool wait_for(const fs::path& p) {
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(TrackedRepairTest, HalfMadeWorktreesAreRepairedBeforeUse) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> breaks;
  } cases[] = {
      {"HEAD of zeros",
       [this](const std::string& id) { make_half_made(id, HalfMade::HeadOfZeros); }},
      {"empty checkout",
       [this](const std::string& id) { make_half_made(id, HalfMade::EmptyCheckout); }},
      {"locked entry, folder gone",
       [this](const std::string& id) { make_half_made(id, HalfMade::LockedFolderGone); }},
      {"a repository of its own in the folder",
       [this](const std::string& id) {
         fs::remove(agent(id) / ".git");
         git_ok(agent(id), {"init", "-q"});
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "sx" + std::to_string(n++);
    make_agent(id);
    c.breaks(id);

    testing::internal::CaptureStderr();
    const auto saved = save(id, "ctx v2");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_NE(err.find("WARNING: tracked folder " + agent(id).string()), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // Nothing left the commit or the disk, and the history went on.
    EXPECT_EQ(committed_files("a-" + id), "live_context.md\nmemformat.xml\nsessions.log");
    EXPECT_EQ(subjects("a-" + id).front(), "save: ctx v2");
    EXPECT_EQ(read_file(agent(id) / "memformat.xml"), "<m/>\n");
    EXPECT_NE(read_file(agent(id) / "sessions.log").find("u-boot"), std::string::npos);
    EXPECT_EQ(git_ok(agent(id), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-" + id);
    EXPECT_FALSE(fs::exists(admin_of(id) / "locked"));
    EXPECT_EQ(worktree_entries().size(), static_cast<std::size_t>(n));

    // Whole now: the next save says nothing.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(save(id, "ctx v3").ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(TrackedRepairTest, NoSaveOrRowSlipsIntoAnAddStillCheckingOut) {
  // The checkout of `worktree add` takes 1.2 s (within its limit); the
  // second writer starts as soon as the new folder's .git appears.
  const struct {
    const char* name;
    bool save_recreates;  ///< else a session row re-creates the folder
  } cases[] = {
      {"save enters while a row re-creates the folder", false},
      {"row enters while a save re-creates the folder", true},
  };
  wrap_git(R"(if [ "$1" = reset ] && [ "$2" = --hard ]; then sleep 1.2; fi)");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rx" + std::to_string(n++);
    make_agent(id);
    fs::remove_all(agent(id));

    testing::internal::CaptureStderr();
    std::thread first([&] {
      if (c.save_recreates) {
        EXPECT_TRUE(save(id, "ctx v2").ok());
      } else {
        EXPECT_TRUE(append_session_entry(id, "u-signoff", "signoff").ok());
      }
    });
    const bool entered = wait_for(agent(id) / ".git");
    if (entered) {
      if (c.save_recreates) {
        EXPECT_TRUE(append_session_entry(id, "u-signoff", "signoff").ok());
      } else {
        EXPECT_TRUE(save(id, "ctx v2").ok());
      }
    }
    first.join();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(entered);

    EXPECT_EQ(read_file(agent(id) / "memformat.xml"), "<m/>\n");
    EXPECT_EQ(read_file(agent(id) / "live_context.md"), "ctx v2\n");
    const std::string log = read_file(agent(id) / "sessions.log");
    EXPECT_NE(log.find("u-boot"), std::string::npos) << log;
    EXPECT_NE(log.find("u-signoff"), std::string::npos) << log;
    EXPECT_EQ(committed_files("a-" + id), "live_context.md\nmemformat.xml\nsessions.log");
    EXPECT_EQ(git_ok(seed(), {"show", "a-" + id + ":live_context.md"}), "ctx v2");
  }
}

TEST_F(TrackedRepairTest, ARepairKilledInItsAddIsFinishedByTheNextUse) {
  make_agent("kx");
  ASSERT_TRUE(append_session_entry("kx", "u-pulse", "pulse").ok());  // not committed yet
  write_file(agent("kx") / "notes.md", "not committed either\n");
  fs::remove(agent("kx") / ".git");  // the repair moves the folder aside
  const std::string path = std::getenv("PATH");
  const fs::path checkout = root() / "checkout.pid";
  wrap_git(R"(if [ "$1" = reset ] && [ "$2" = --hard ]; then echo $$ > ')" + checkout.string() +
           R"('; sleep 60; fi)");

  // The repair, killed with git's process group in the checkout of its add.
  testing_support::ForkedChild repair([] { return ensure_agent_worktree("kx").ok() ? 0 : 1; });
  ASSERT_TRUE(wait_for(checkout));
  ASSERT_TRUE(eventually_read_pid(checkout));
  const pid_t git_group = ::getpgid(std::stoi(read_file(checkout)));
  ASSERT_GT(git_group, 0);
  ASSERT_NE(git_group, ::getpgrp());
  ::kill(repair.pid(), SIGKILL);
  ::kill(-git_group, SIGKILL);
  EXPECT_EQ(repair.wait(), -1);
  env_.set("PATH", path);

  testing::internal::CaptureStderr();
  const auto saved = save("kx", "ctx v2");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_NE(err.find("by a repair that never finished; put them back over the checkout"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(agent("kx") / "notes.md"), "not committed either\n");
  EXPECT_NE(read_file(agent("kx") / "sessions.log").find("u-pulse"), std::string::npos);
  EXPECT_EQ(read_file(agent("kx") / "live_context.md"), "ctx v2\n");
  EXPECT_EQ(git_ok(seed(), {"show", "a-kx:live_context.md"}), "ctx v2");
  for (const auto& e : fs::directory_iterator(tracked())) {
    EXPECT_EQ(e.path().filename().string().rfind(".aside-", 0), std::string::npos) << e.path();
  }
}

TEST_F(TrackedRepairTest, LostSeedRebuildsEachWorktreeFromItsFolder) {
  make_agent("W1");
  ASSERT_TRUE(append_session_entry("W1", "u-later", "pulse").ok());  // not committed yet
  ASSERT_TRUE(ensure_project_worktree("web").ok());
  write_file(tracked() / "projects" / "web" / "notes.md", "project notes\n");
  fs::remove_all(seed());

  testing::internal::CaptureStderr();
  const auto saved = save("W1", "ctx v2");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_NE(err.find("WARNING: tracked folder " + agent("W1").string()), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // The folder's files are the new branch's first commit, the save the next.
  const auto w1 = subjects("a-W1");
  ASSERT_EQ(w1.size(), 3u);
  EXPECT_EQ(w1[0], "save: ctx v2");
  EXPECT_EQ(w1[1].rfind("rebuild: W1", 0), 0u) << w1[1];
  EXPECT_EQ(w1[2], "init: tracked seed");
  EXPECT_EQ(committed_files("a-W1"), "live_context.md\nmemformat.xml\nsessions.log");
  EXPECT_NE(git_ok(seed(), {"show", "a-W1:sessions.log"}).find("u-later"), std::string::npos);
  EXPECT_EQ(read_file(agent("W1") / "memformat.xml"), "<m/>\n");

  // Sealing and later saves work again, silently.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(append_session_entry("W1", "u-next", "boot").ok());
  EXPECT_TRUE(common::tracked::seal_and_rotate("W1", 2).ok());
  EXPECT_TRUE(save("W1", "ctx v3").ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The project is rebuilt on its first use, with its own warning.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_project_worktree("web").ok());
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find((tracked() / "projects" / "web").string()), std::string::npos) << err;
  EXPECT_EQ(committed_files("p-web"), "notes.md");
  EXPECT_EQ(git_run(seed(), {"fsck"}).code, 0);
}

TEST_F(TrackedRepairTest, EveryGitWriteOfTheStoreCarriesItsIdentity) {
  env_.set("EMAIL", "envemail@example.invalid");
  env_.set("GIT_COMMITTER_EMAIL", "committer@example.invalid");
  make_agent("idy");
  fs::remove_all(agent("idy"));  // the add's fallback writes a reflog too
  ASSERT_TRUE(save("idy", "again").ok());

  int logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(seed())) {
    if (!e.is_regular_file() || e.path().string().find("/logs/") == std::string::npos) continue;
    ++logs;
    const std::string text = read_file(e.path());
    EXPECT_EQ(text.find("example.invalid"), std::string::npos) << e.path() << "\n" << text;
    EXPECT_NE(text.find("nuq-bootstrap <nuq-bootstrap@localhost>"), std::string::npos) << e.path();
  }
  EXPECT_GT(logs, 0);
}

TEST_F(TrackedRepairTest, ANewStorePassesFsck) {
  make_agent("fk");
  const auto fsck = git_run(seed(), {"fsck", "--no-progress"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
}

}  // namespace
