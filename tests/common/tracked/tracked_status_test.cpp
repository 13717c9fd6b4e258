/*
 * Checks doctor_status, which reports the seed, its worktrees and orphaned entries, together with
 * the parsers for git's worktree list, branch refs and prune report. The parser tests compare
 * fixed text with the expected values. The fixture tests build real worktrees, change them through
 * the commit and session log functions or directly on disk, and compare the state reported after
 * each step. Several also check that looking is free of side effects: no seed is created, no entry
 * pruned and no index rewritten.
 */
#include "common/tracked/tracked_status.h"

#include <gtest/gtest.h>

#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_session_log.h"
#include "common/tracked/tracked_worktree.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::tracked::doctor_status;
using common::tracked::DoctorStatus;
using common::tracked::parse_prune_orphans;
using common::tracked::parse_worktree_porcelain;
using common::tracked::RawWorktreeEntry;
using common::tracked::reverse_map_branch;
using common::tracked::WorktreeRow;
using common::tracked::WorktreeScope;
using common::tracked::WorktreeState;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Forty letters, the length of a SHA-1 name. The parentheses matter: with braces the string would
// hold just two characters, code 40 and the letter a.
const std::string kHash(40, 'a');

TEST(WorktreeParsers, PorcelainList) {
  const std::string text = "worktree /tmp/seed\nbare\n\nworktree /tmp/agents/ada\nHEAD " + kHash +
                           "\nbranch refs/heads/a-ada\n\n";
  // The members are path, branch ref, bare and prunable, in this order. The HEAD line of a block
  // leaves no trace in the entry.
  const RawWorktreeEntry seed{"/tmp/seed", std::nullopt, true, false};
  const RawWorktreeEntry ada{"/tmp/agents/ada", "refs/heads/a-ada", false, false};
  RawWorktreeEntry ada_prunable = ada;
  ada_prunable.prunable = true;

  // A blank line ends a block. In the case where the later key wins there is none between the two
  // worktree lines, so they form one block: /b replaces /a, and a-y replaces a-x. Blanks after the
  // path are cut. The reason behind prunable is not kept, and the word detached simply leaves the
  // branch unset.
  const struct {
    std::string name, text;
    std::vector<RawWorktreeEntry> want;
  } cases[] = {
      {"two blocks", text, {seed, ada}},
      {"prunable with its reason",
       "worktree /tmp/seed\nbare\n\nworktree /tmp/agents/ada\nHEAD " + kHash +
           "\nbranch refs/heads/a-ada\nprunable gitdir file points to non-existent location\n\n",
       {seed, ada_prunable}},
      {"bare prunable word", "worktree /x\nprunable\n", {{"/x", std::nullopt, false, true}}},
      {"CRLF", "worktree /tmp/seed\r\nbare\r\n\r\nworktree /tmp/agents/ada\r\nHEAD " + kHash +
                   "\r\nbranch refs/heads/a-ada\r\n\r\n",
       {seed, ada}},
      {"later key wins, trailing blanks go",
       "worktree /a\nbranch refs/heads/a-x\nworktree /b  \nbranch refs/heads/a-y\n",
       {{"/b", "refs/heads/a-y", false, false}}},
      {"block without a path is dropped", "HEAD " + kHash + "\nbare\n\nworktree /c\ndetached\n",
       {{"/c", std::nullopt, false, false}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_worktree_porcelain(c.text), c.want) << c.name;
}

TEST(WorktreeParsers, ReverseMapBranch) {
  using Mapped = std::optional<std::pair<WorktreeScope, std::string>>;
  // Only the first prefix decides the scope, so a-p-x is the agent p-x and not a project. A prefix
  // with no name after it, or a ref outside refs/heads/, maps to nothing.
  const struct {
    std::string ref;
    Mapped want;
  } cases[] = {
      {"refs/heads/a-ada", Mapped{{WorktreeScope::Agent, "ada"}}},
      {"refs/heads/p-web_app_2", Mapped{{WorktreeScope::Project, "web_app_2"}}},
      {"refs/heads/a-p-x", Mapped{{WorktreeScope::Agent, "p-x"}}},
      {"refs/heads/main", std::nullopt},
      {"refs/heads/x-foo", std::nullopt},
      {"refs/heads/a-", std::nullopt},
      {"refs/heads/p-", std::nullopt},
      {"a-ada", std::nullopt},
      {"refs/tags/a-ada", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reverse_map_branch(c.ref), c.want) << c.ref;
}

TEST(WorktreeParsers, PruneReport) {
  // The name runs from the slash to the first colon or blank, so "c d: x" gives c, and a line
  // without a colon still gives e. Blanks before the phrase are allowed, but "will remove" is not
  // taken for "Removing".
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Removing worktrees/A: gitdir file points to non-existent location\n"
       "Removing worktrees/B: gitdir file points to non-existent location\n",
       {"A", "B"}},
      {"  Removing worktrees/c d: x\r\n", {"c"}},
      {"Removing worktrees/e\n", {"e"}},
      {"Removing worktrees/: empty name\nRemoving other/f: no marker\nwill remove worktrees/g: x\n",
       {}},
      {"", {}},
      {"\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prune_orphans(c.text), c.want) << c.text;
}

class TrackedStatusTest : public testing_support::TrackedTest {
 protected:
  fs::path make_agent(const std::string& id) {
    const auto dir = common::tracked::ensure_agent_worktree(id);
    // EXPECT is used because a fatal gtest assertion cannot stand in a function that returns a
    // value. After a failure the caller gets an empty path.
    EXPECT_TRUE(dir.ok()) << dir.error().message();
    return dir.ok() ? *dir : fs::path();
  }
  /// The row named `name`, or nothing.
  std::optional<WorktreeRow> row(const DoctorStatus& status, const std::string& name) {
    for (const auto& r : status.worktrees) {
      // The row of the seed itself has an empty name and is passed over.
      if (r.name == name && r.scope != WorktreeScope::Bare) return r;
    }
    return std::nullopt;
  }
};

TEST_F(TrackedStatusTest, FreshHomeHasNothing) {
  EXPECT_EQ(doctor_status(), DoctorStatus{});
  EXPECT_FALSE(fs::exists(seed())) << "looking creates no seed";
}

TEST_F(TrackedStatusTest, GitMissing) {
  make_agent("ada");
  env_.set("PATH", (root() / "no-bin").string());
  DoctorStatus want;
  want.git_missing = true;
  // The whole status is compared, so the existing agent must yield no row when git cannot be run.
  EXPECT_EQ(doctor_status(), want);
}

TEST_F(TrackedStatusTest, CleanDirtyLocalAndProjectRows) {
  const fs::path ada = make_agent("ada");
  ASSERT_TRUE(common::tracked::ensure_project_worktree("web").ok());

  DoctorStatus got = doctor_status();
  EXPECT_TRUE(got.seed_initialized);
  EXPECT_FALSE(got.git_missing);
  ASSERT_EQ(got.worktrees.size(), 3u);
  // The seed's row is expected first. The other two are looked up by name, so their order does not
  // matter here.
  EXPECT_EQ(got.worktrees[0], (WorktreeRow{WorktreeScope::Bare, "", "", WorktreeState::clean()}));
  EXPECT_EQ(row(got, "ada"), (WorktreeRow{WorktreeScope::Agent, "ada", "a-ada", WorktreeState::clean()}));
  EXPECT_EQ(row(got, "web"),
            (WorktreeRow{WorktreeScope::Project, "web", "p-web", WorktreeState::clean()}));
  EXPECT_TRUE(got.orphans.empty());

  write_file(ada / "uncommitted.md", "wip\n");
  EXPECT_EQ(row(doctor_status(), "ada")->state, WorktreeState::dirty(1));
  ASSERT_TRUE(common::tracked::append_session_entry("ada", "u", "boot").ok());
  // Counts paths: the uncommitted file and the new sessions.log.
  EXPECT_EQ(row(doctor_status(), "ada")->state, WorktreeState::dirty(2));

  // Removed before the seal, so the log is the only path left that can differ afterwards.
  fs::remove(ada / "uncommitted.md");
  ASSERT_TRUE(common::tracked::seal_and_rotate("ada", 1).ok());
  // The emptied log differs from the sealed one: dirty by design.
  EXPECT_EQ(row(doctor_status(), "ada")->state, WorktreeState::dirty(1));
  ASSERT_TRUE(common::tracked::commit_agent_payload("ada", {"sessions.log"}, "empty").ok());
  // The two commits are the seal and the one just made; the bootstrap commit is not counted.
  // Before this commit the row said dirty although the seal was already there, so uncommitted
  // changes take precedence over local commits.
  EXPECT_EQ(row(doctor_status(), "ada")->state, WorktreeState::local_only(2));
}

TEST_F(TrackedStatusTest, LookingLeavesTheIndexAlone) {
  const fs::path ada = make_agent("ada");
  write_file(ada / "live_context.md", "ctx\n");
  ASSERT_TRUE(common::tracked::commit_agent_payload("ada", {"live_context.md"}, "ctx").ok());
  EXPECT_EQ(row(doctor_status(), "ada")->state, WorktreeState::local_only(1));
  // A new time on an unchanged file: a plain `git status` would refresh the
  // index and write it back.
  fs::last_write_time(ada / "live_context.md",
                      fs::last_write_time(ada / "live_context.md") + std::chrono::hours(1));
  // The index of a linked worktree lies in its administrative folder inside the seed, so git is
  // asked for the place.
  const fs::path index = fs::path(git_ok(ada, {"rev-parse", "--absolute-git-dir"})) / "index";
  const std::string before = read_file(index);
  // A rewrite with the same bytes would not show in the content, so the time is compared as well.
  const auto written = fs::last_write_time(index);
  EXPECT_EQ(row(doctor_status(), "ada")->state, WorktreeState::local_only(1));
  EXPECT_EQ(read_file(index), before);
  EXPECT_EQ(fs::last_write_time(index), written);
}

TEST_F(TrackedStatusTest, DeletedFolderIsAnOrphanWithoutARow) {
  make_agent("ada");
  make_agent("bo");
  // Only the folder goes. Its entry in the seed stays behind, and that is what makes the agent an
  // orphan.
  fs::remove_all(agent("ada"));
  const DoctorStatus got = doctor_status();
  EXPECT_EQ(got.orphans, std::vector<std::string>{"ada"}) << "listed once, from both sources";
  EXPECT_FALSE(row(got, "ada"));
  EXPECT_TRUE(row(got, "bo"));
  EXPECT_EQ(worktree_entries(), (std::vector<std::string>{"ada", "bo"})) << "nothing pruned";
}

TEST_F(TrackedStatusTest, PruneReportOnStandardErrorFindsEntriesTheListHides) {
  make_agent("ada");
  // An administrative entry without its gitdir file: git's list skips it,
  // only the prune report names it.
  fs::create_directories(seed() / "worktrees" / "stray");
  write_file(seed() / "worktrees" / "stray" / "HEAD", "ref: refs/heads/a-stray\n");
  // Equality also shows that ada, whose folder exists, is not taken for an orphan.
  EXPECT_EQ(doctor_status().orphans, std::vector<std::string>{"stray"});
  // The entry is still there, so the prune report was obtained without pruning.
  EXPECT_TRUE(fs::exists(seed() / "worktrees" / "stray"));
}

}  // namespace
