/*
 * Checks how ensure_seed builds, completes and reuses the bare seed repository. The tests start
 * from no seed, a finished one, several half-built ones and an environment where git cannot be
 * found, then inspect the result by running git inside the seed. One shared check describes a
 * complete seed, so the different starting points must end in the same state. The warning about a
 * missing git is counted in a child process, since another test here may already have used up the
 * single warning of this process.
 */
#include "common/tracked/tracked_seed.h"

#include <gtest/gtest.h>

#include "support/test_child.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::tracked::ensure_seed;
using common::tracked::TrackedError;
using testing_support::git_ok;

namespace {

class TrackedSeedTest : public testing_support::TrackedTest {
 protected:
  /// Everything a complete seed has: one bootstrap commit on main by the
  /// store's identity, HEAD on main, the three configuration keys.
  void expect_complete(bool made_by_store = true) {
    EXPECT_TRUE(fs::exists(seed() / "HEAD"));
    EXPECT_EQ(in_seed({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(testing_support::git_run(seed(), {"show-ref", "refs/heads/main"}).code, 0);
    const std::string log = in_seed({"log", "--all", "--oneline"});
    // in_seed returns output without its final line feed, so a line feed found here means a second
    // commit on some ref.
    EXPECT_EQ(log.find('\n'), std::string::npos) << log;
    EXPECT_NE(log.find("init: tracked seed"), std::string::npos) << log;
    // When the test made the commit on main itself, the commit need not carry the store's
    // identity.
    if (made_by_store) {
      EXPECT_EQ(
          in_seed({"log", "-1", "--format=%an <%ae> / %cn <%ce>", "main"}),
          "nuq-bootstrap <nuq-bootstrap@localhost> / nuq-bootstrap <nuq-bootstrap@localhost>");
    }
    // An empty listing means the bootstrap commit has an empty tree, so branches started from main
    // begin without files.
    EXPECT_EQ(in_seed({"ls-tree", "main"}), "");
    EXPECT_EQ(in_seed({"config", "--get", "gc.worktreePruneExpire"}), "never");
    EXPECT_EQ(in_seed({"config", "--get", "core.autocrlf"}), "false");
    EXPECT_EQ(in_seed({"config", "--get", "core.eol"}), "lf");
  }
};

TEST_F(TrackedSeedTest, FirstCallBootstrapsTheSeed) {
  const auto got = ensure_seed();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, seed());
  expect_complete();
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
}

TEST_F(TrackedSeedTest, RepeatedCallChangesNothingAndRunsNoGit) {
  ASSERT_TRUE(ensure_seed().ok());
  const std::string head = in_seed({"rev-parse", "HEAD"});
  record_git_runs();
  const auto again = ensure_seed();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, seed());
  EXPECT_EQ(recorded_git_runs(), "");
  // The recording setup is undone first, because the checks below run git themselves.
  env_.unset("PROBE_RECORD");
  env_.unset("PATH");
  expect_complete();
  EXPECT_EQ(in_seed({"rev-parse", "HEAD"}), head);
}

TEST_F(TrackedSeedTest, PartialSeedsAreCompletedWithOneBootstrapCommit) {
  const struct {
    const char* name;
    void (*make)(const fs::path& seed);
  } cases[] = {
      {"folder without HEAD", [](const fs::path& s) { fs::create_directories(s); }},
      {"HEAD only, after init",
       [](const fs::path& s) {
         fs::create_directories(s);
         git_ok(s, {"init", "-q", "--bare", "."});
       }},
      {"HEAD on main but main unset",
       [](const fs::path& s) {
         fs::create_directories(s);
         git_ok(s, {"init", "-q", "--bare", "-b", "main", "."});
       }},
      {"main set but HEAD not yet moved",
       [](const fs::path& s) {
         fs::create_directories(s);
         // HEAD stays on master while main gets its commit, so only the move of HEAD and the
         // configuration keys are left to do.
         git_ok(s, {"init", "-q", "--bare", "-b", "master", "."});
         const std::string tree = git_ok(s, {"mktree"});
         const std::string commit = git_ok(s, {"commit-tree", tree, "-m", "init: tracked seed"});
         git_ok(s, {"update-ref", "refs/heads/main", commit});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tracked());
    c.make(seed());
    // Prints nothing while main does not exist; ensure_seed then has to make the commit.
    const std::string main_before =
        testing_support::git_run(seed(), {"rev-parse", "--verify", "-q", "refs/heads/main"}).out;
    const auto got = ensure_seed();
    ASSERT_TRUE(got.ok()) << got.error().message();
    expect_complete(main_before.empty());
    if (!main_before.empty()) {
      // git_run keeps the final line feed that in_seed removes, so it is added back.
      EXPECT_EQ(in_seed({"rev-parse", "refs/heads/main"}) + "\n", main_before) << "main moved";
    }
  }
}

TEST_F(TrackedSeedTest, GitMissingGivesGitUnavailableAndALaterCallBuildsTheSeed) {
  env_.set("PATH", "");
  const auto missing = ensure_seed();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), TrackedError::git_unavailable());
  EXPECT_FALSE(fs::exists(seed() / "HEAD"));
  env_.unset("PATH");
  ASSERT_TRUE(ensure_seed().ok());
  expect_complete();

  // With a seed there, a missing git fails nothing on the fast path.
  env_.set("PATH", "");
  const auto present = ensure_seed();
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, seed());
}

TEST_F(TrackedSeedTest, GitMissingChildBody) {
  if (!testing_support::in_test_child()) GTEST_SKIP() << "runs only as a child process";
  env_.set("PATH", "");
  // Each call still reports the error, while the parent test expects one warning for all three.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ensure_seed().error(), TrackedError::git_unavailable());
}

TEST_F(TrackedSeedTest, GitMissingWarnsOncePerProcess) {
  const auto run = testing_support::run_test_in_child("TrackedSeedTest.GitMissingChildBody");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit.code, 0) << run.out;
  // Standard error is compared as a whole, so a repeated warning fails.
  EXPECT_EQ(run.err,
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still "
            "functional)\n");
}

}  // namespace
