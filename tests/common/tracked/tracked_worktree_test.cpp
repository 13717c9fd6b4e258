/*
 * Checks how ensure_agent_worktree, ensure_project_worktree and the ensure_worktree call that
 * takes a scope turn a name into a folder checked out on its own branch of the seed. The tests
 * cover first creation, a repeated call, a folder that was deleted, a folder that exists without
 * git, and refused names. Some first commit a file through commit_agent_payload, so that committed
 * content can be told from what lay in the folder.
 */
#include "common/tracked/tracked_worktree.h"

#include <gtest/gtest.h>

#include "common/tracked/tracked_commit.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::git::TrailerScope;
using common::tracked::commit_agent_payload;
using common::tracked::ensure_agent_worktree;
using common::tracked::ensure_project_worktree;
using common::tracked::TrackedError;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class TrackedWorktreeTest : public testing_support::TrackedTest {
 protected:
  /// A worktree of `id` with one committed file.
  void make_with_file(const std::string& id, const std::string& file, const std::string& text) {
    const auto dir = ensure_agent_worktree(id);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    write_file(*dir / file, text);
    // Together with the bootstrap commit the branch now has two commits, which is why one more
    // makes three in the test of the deleted folder.
    const auto committed = commit_agent_payload(id, {file}, "add " + file);
    ASSERT_TRUE(committed.ok()) << committed.error().message();
  }
};

TEST_F(TrackedWorktreeTest, CreatedOnceAndFoundAfterwards) {
  const auto first = ensure_agent_worktree("alpha");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, agent("alpha"));
  // In a linked worktree .git is a file that points into the seed, not a folder.
  EXPECT_TRUE(fs::is_regular_file(agent("alpha") / ".git"));
  EXPECT_EQ(testing_support::git_run(seed(), {"show-ref", "refs/heads/a-alpha"}).code, 0);
  // A new branch starts at main's bootstrap commit and adds none of its own.
  EXPECT_EQ(in_seed({"rev-parse", "a-alpha"}), in_seed({"rev-parse", "main"}));

  // Recording starts after the first call, which needs git to build the seed and the worktree.
  record_git_runs();
  const auto second = ensure_agent_worktree("alpha");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(recorded_git_runs(), "") << "an existing worktree runs no git";
  env_.unset("PATH");
  EXPECT_EQ(worktree_entries().size(), 1u);
}

TEST_F(TrackedWorktreeTest, ProjectWorktree) {
  const auto dir = ensure_project_worktree("web_app_2");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, tracked() / "projects" / "web_app_2");
  EXPECT_TRUE(fs::is_regular_file(*dir / ".git"));
  // The prefix p- keeps a project's branch apart from that of an agent with the same name, which
  // has a-.
  EXPECT_EQ(testing_support::git_run(seed(), {"show-ref", "refs/heads/p-web_app_2"}).code, 0);
  EXPECT_EQ(git_ok(*dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "p-web_app_2");
}

TEST_F(TrackedWorktreeTest, DeletedFolderComesBackWithItsFiles) {
  make_with_file("beta", "live_context.md", "ctx\n");
  // git is not told about this, so the seed still holds the branch and the old entry. The next
  // call must check the files out again without adding a second entry.
  fs::remove_all(agent("beta"));
  const auto again = ensure_agent_worktree("beta");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(fs::is_regular_file(agent("beta") / ".git"));
  EXPECT_EQ(read_file(agent("beta") / "live_context.md"), "ctx\n");
  EXPECT_EQ(worktree_entries().size(), 1u);
  // The history goes on on the same branch.
  write_file(agent("beta") / "memformat.xml", "<m/>\n");
  ASSERT_TRUE(commit_agent_payload("beta", {"memformat.xml"}, "more").ok());
  EXPECT_EQ(subjects("a-beta").size(), 3u);
}

TEST_F(TrackedWorktreeTest, StrayFolderWithoutGit) {
  const struct {
    const char* name;
    bool branch_exists;
    bool empty;
  } cases[] = {
      {"empty, no branch", false, true},
      {"empty, branch left", true, true},
      {"files, no branch", false, false},
      {"files, branch left", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "stray" + std::to_string(n++);
    // Committing a file and deleting the folder leaves the branch behind; the folder made next has
    // no .git and is no worktree.
    if (c.branch_exists) {
      make_with_file(id, "notes.md", "committed\n");
      fs::remove_all(agent(id));
    }
    fs::create_directories(agent(id));
    if (!c.empty) {
      write_file(agent(id) / "notes.md", "stray version\n");
      write_file(agent(id) / "sub" / "deep.txt", "deep\n");
    }
    // Captures only the call under test, so the count of warning lines belongs to it.
    testing::internal::CaptureStderr();
    const auto dir = ensure_agent_worktree(id);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_TRUE(fs::is_regular_file(agent(id) / ".git"));
    EXPECT_EQ(git_ok(agent(id), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-" + id);
    if (c.empty) {
      EXPECT_EQ(err.find("WARNING: "), std::string::npos) << err;
      if (c.branch_exists) {
        EXPECT_EQ(read_file(agent(id) / "notes.md"), "committed\n");
      }
    } else {
      // Files found in the folder win over the checkout, also where the branch has its own
      // notes.md.
      EXPECT_EQ(read_file(agent(id) / "notes.md"), "stray version\n");
      EXPECT_EQ(read_file(agent(id) / "sub" / "deep.txt"), "deep\n");
      // rfind from position 0 can match only at the start, so the text must begin with the
      // warning; one line feed means one line.
      EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      if (c.branch_exists) {
        // The committed version stays in the history, and the stray text is a change on top of it.
        EXPECT_EQ(git_ok(agent(id), {"show", "HEAD:notes.md"}), "committed");
      }
    }
  }
  // Nothing is left aside in the tracked root.
  for (const auto& e : fs::directory_iterator(tracked())) {
    EXPECT_EQ(e.path().filename().string().rfind(".aside-", 0), std::string::npos) << e.path();
  }
}

TEST_F(TrackedWorktreeTest, InvalidNamesAreRefusedBeforeAnything) {
  env_.set("PATH", "");  // even without git
  // The last name is valid but for its final line feed, so a check that ignores line ends would
  // let it pass.
  for (const std::string& name :
       std::vector<std::string>{"../etc", "", "a/b", "a.b", "a b", "a;b", "..", "x\n"}) {
    for (const auto scope : {TrailerScope::Agent, TrailerScope::Project}) {
      const auto got = common::tracked::ensure_worktree(scope, name);
      ASSERT_FALSE(got.ok()) << name;
      // git is out of reach, so a name checked too late would give git_unavailable instead.
      EXPECT_EQ(got.error(), TrackedError::invalid_id(name));
    }
  }
  EXPECT_EQ(ensure_agent_worktree("../etc").error().message(),
            "invalid id: ../etc (must match [A-Za-z0-9_-]+)");
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(tracked() / "projects"));
  EXPECT_FALSE(fs::exists(seed()));
}

TEST_F(TrackedWorktreeTest, GitMissingWithoutASeed) {
  env_.set("PATH", "");
  EXPECT_EQ(ensure_agent_worktree("gamma").error(), TrackedError::git_unavailable());
  // The failure comes before the agent's folder is made, so no stray folder is left for a later
  // call.
  EXPECT_FALSE(fs::exists(agent("gamma")));
}

}  // namespace
