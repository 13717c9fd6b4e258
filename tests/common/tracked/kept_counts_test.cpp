#include "common/tracked/kept_counts.h"

#include <gtest/gtest.h>

#include <string>

#include "support/git_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::git::read_counted;
using common::git::repository_fingerprint;
using testing_support::add_commit;
using testing_support::git_ok;
using testing_support::ScopedCwd;
using testing_support::TempHomeTest;

namespace {

class KeptCountsTest : public TempHomeTest {
 protected:
  KeptCountsTest() {
    head_ = testing_support::make_repo(origin(), "first");
    git_ok(root(), {"clone", "-q", origin().string(), clone().string()});
    fs::create_directories(home());
  }
  fs::path origin() const { return root() / "origin"; }
  fs::path clone() const { return root() / "clone"; }
  fs::path kept() const { return home() / "counts.json"; }

  std::string head_;
};

TEST_F(KeptCountsTest, AnUnmovedRepositoryIsAnsweredWithoutGit) {
  const ScopedCwd cwd(clone());
  const auto first = read_counted(kept(), head_);
  ASSERT_EQ(first.stamp.head_sha, head_);
  EXPECT_EQ(first.stamp.branch, "main");
  EXPECT_EQ(first.stamp.head_subject, "first");
  EXPECT_EQ(first.stamp.project, "clone");
  EXPECT_EQ(first.since, 0u);
  EXPECT_EQ(first.unpulled, 0u);
  ASSERT_TRUE(fs::exists(kept()));
  // With no git to run, only the kept answer can give the head.
  env_.set("PATH", (root() / "no-bin").string());
  const auto again = read_counted(kept(), head_);
  EXPECT_EQ(again.stamp, first.stamp);
  EXPECT_EQ(again.since, 0u);
  EXPECT_EQ(again.unpulled, 0u);
}

TEST_F(KeptCountsTest, EveryMoveOfTheRepositoryIsCountedAfresh) {
  const ScopedCwd cwd(clone());
  (void)read_counted(kept(), head_);
  // A commit of our own: one since the stored head, one ahead of upstream.
  const std::string mine = add_commit(clone(), "mine");
  auto now = read_counted(kept(), head_);
  EXPECT_EQ(now.stamp.head_sha, mine);
  EXPECT_EQ(now.stamp.head_subject, "mine");
  EXPECT_EQ(now.since, 1u);
  EXPECT_EQ(now.unpulled, 0u);
  // The upstream moves and is fetched: one to pull.
  add_commit(origin(), "theirs");
  git_ok(clone(), {"fetch", "-q"});
  now = read_counted(kept(), head_);
  EXPECT_EQ(now.since, 1u);
  EXPECT_EQ(now.unpulled, 1u);
  // Refs packed away: the same answer, from the packed file.
  git_ok(clone(), {"pack-refs", "--all"});
  now = read_counted(kept(), head_);
  EXPECT_EQ(now.stamp.head_sha, mine);
  EXPECT_EQ(now.unpulled, 1u);
  // Another stored head is another question.
  now = read_counted(kept(), mine);
  EXPECT_EQ(now.since, 0u);
  // A branch switch.
  git_ok(clone(), {"checkout", "-q", "-b", "side"});
  add_commit(clone(), "side");
  now = read_counted(kept(), head_);
  EXPECT_EQ(now.stamp.branch, "side");
  EXPECT_EQ(now.since, 2u);
  EXPECT_FALSE(now.unpulled.has_value());
}

TEST_F(KeptCountsTest, AnUnusualRepositoryIsLeftToGit) {
  // A detached head.
  git_ok(clone(), {"checkout", "-q", "--detach"});
  EXPECT_FALSE(repository_fingerprint(clone()).has_value());
  // A linked worktree, whose .git is a file.
  git_ok(clone(), {"checkout", "-q", "main"});
  git_ok(clone(), {"worktree", "add", "-q", (root() / "linked").string(), "-b", "linked"});
  EXPECT_FALSE(repository_fingerprint(root() / "linked").has_value());
  EXPECT_TRUE(repository_fingerprint(clone()).has_value());
  // Outside any repository.
  EXPECT_FALSE(repository_fingerprint(root()).has_value());
  // And no answer is kept for them.
  const ScopedCwd cwd(root() / "linked");
  const auto reading = read_counted(kept(), head_);
  EXPECT_EQ(reading.stamp.branch, "linked");
  EXPECT_FALSE(fs::exists(kept()));
}

TEST_F(KeptCountsTest, AKeptFileThatDoesNotReadIsReplaced) {
  const ScopedCwd cwd(clone());
  testing_support::write_file(kept(), "{not json");
  const auto reading = read_counted(kept(), head_);
  EXPECT_EQ(reading.stamp.head_sha, head_);
  EXPECT_EQ(reading.since, 0u);
  EXPECT_NE(testing_support::read_file(kept()).find(head_), std::string::npos);
}

}  // namespace
