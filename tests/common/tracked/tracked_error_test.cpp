/*
 * Checks the texts a TrackedError shows, how git errors turn into tracked errors, and which
 * characters an id may hold. The unavailable-git warning is printed once per process, so it needs
 * a pair of tests: one is a body that skips itself unless it runs in a child, the other starts
 * that child and compares its standard error. The remaining tests call the functions directly and
 * share no state.
 */
#include "common/tracked/tracked_error.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_child.h"

namespace {

using common::git::GitError;
using common::tracked::map_git_error;
using common::tracked::TrackedError;
using common::tracked::validate_id_chars;
using Kind = TrackedError::Kind;

TEST(TrackedError, DisplayAndDiagnosticTexts) {
  const struct {
    TrackedError error;
    std::string display, diagnostic;
  } cases[] = {
      {TrackedError::git_unavailable(), "git unavailable \u2014 tracked-dir not versioned",
       "GitUnavailable"},
      {TrackedError::git_failed("git timed out"), "git failed: git timed out",
       "GitFailed(\"git timed out\")"},
      {TrackedError::io("Permission denied (os error 13)"),
       "io error: Permission denied (os error 13)", "Io(\"Permission denied (os error 13)\")"},
      {TrackedError::invalid_id("../etc"), "invalid id: ../etc (must match [A-Za-z0-9_-]+)",
       "InvalidId(\"../etc\")"},
      {TrackedError::worktree_failed("fatal: bad\n"), "worktree add failed: fatal: bad\n",
       "WorktreeFailed(\"fatal: bad\\n\")"},
      {TrackedError::invalid_trigger("x\"y"),
       "invalid trigger: x\"y (must be one of boot|pulse|commune|signoff)",
       "InvalidTrigger(\"x\\\"y\")"},
  };
  // The message carries its text raw, while the diagnostic quotes and escapes it: the line feed
  // after "fatal: bad" stays a line feed in the first and becomes a backslash and an n in the
  // second.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(TrackedError, GitErrorsMapOntoTrackedErrors) {
  EXPECT_EQ(map_git_error({GitError::Kind::TimedOut, {}}),
            TrackedError::git_failed("git timed out"));
  // Git's text passes through untrimmed, with its leading spaces and final line feed.
  EXPECT_EQ(map_git_error({GitError::Kind::NonZeroExit, "  fatal: x\n"}),
            TrackedError::git_failed("  fatal: x\n"));
  EXPECT_EQ(map_git_error({GitError::Kind::Io, "Broken pipe (os error 32)"}),
            TrackedError::io("Broken pipe (os error 32)"));
}

TEST(TrackedError, UnavailableWarningChildBody) {
  if (!testing_support::in_test_child()) GTEST_SKIP() << "runs only as a child process";
  // Three mappings in one process, so a warning printed on each call would reach the parent as
  // three lines.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(map_git_error({GitError::Kind::SpawnFailed, {}}).kind, Kind::GitUnavailable);
  }
}

TEST(TrackedError, UnavailableWarningPrintsOncePerProcess) {
  const auto run = testing_support::run_test_in_child("TrackedError.UnavailableWarningChildBody");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit.code, 0) << run.out;
  // Equality on the whole stream proves both that the warning appears and that it isn't repeated.
  EXPECT_EQ(run.err,
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still "
            "functional)\n");
}

TEST(TrackedError, IdCharacters) {
  for (const std::string& id :
       std::vector<std::string>{"a1", "X-Y-Z-9", "agent_007", "-", "_", std::string(300, 'a')}) {
    EXPECT_TRUE(validate_id_chars(id)) << id;
  }
  // The empty string holds no bad character, yet is refused because at least one is required.
  for (const std::string& id :
       std::vector<std::string>{"", "../etc", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b",
                                "a`b", "a\nb", "caf\u00e9", "a\tb", ".."}) {
    EXPECT_FALSE(validate_id_chars(id)) << id;
  }
}

}  // namespace
