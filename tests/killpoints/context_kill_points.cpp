// Every kill point of the commands that commit an agent's context to the
// tracked store: `live context-save` and `live amend-signoff`, kiv or one
// of its git runs killed at each state-changing call. The road's finish
// holds for a failing write as well. The promise: a command that says it is done
// left the text in the agent's branch, under its own subject, and the
// worktree as committed; one that says it is not names the file and the
// cause; no commit of the branch ever has an empty subject; and the same
// command run later commits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/child_process.h"
#include "support/git_fixture.h"
#include "support/kill_points.h"
#include "support/tracing_required.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using testing_support::KillPointRoad;
using testing_support::PointMode;
using testing_support::TraceRequest;
using testing_support::TraceResult;

namespace {

struct ContextCommand {
  const char* name;
  const char* command;
  /// The subject's kind, and what the command prints when done.
  const char* kind;
  const char* done;
};

void PrintTo(const ContextCommand& c, std::ostream* os) { *os << c.name; }

class ContextKillPointTest
    : public testing_support::TrackedTest,
      public ::testing::WithParamInterface<std::tuple<ContextCommand, PointMode>> {
 protected:
  ContextKillPointTest() { env_.unset("KIV_SESSION_ID"); }

  void SetUp() override { REQUIRE_TRACING(); }

  // Each run in a home of its own, with a context to amend.
  void fresh_home() {
    const fs::path fresh = root() / ("home-" + std::to_string(++runs_));
    env_.set("NUQ_HOME", fresh.string());
    tracked_ = fresh / "psyches" / "tracked";
    const auto first = testing_support::run_kiv({"live", "context-save", "alpha", "first"});
    ASSERT_EQ(first.exit.code, 0) << first.err;
  }

  std::string in_worktree(const std::vector<std::string>& args) const {
    return testing_support::git_ok(tracked_ / "agents" / "alpha", args);
  }

  // Where the agent's branch stands: its text is in HEAD under `subject`,
  // and the worktree holds nothing uncommitted of it.
  void expect_committed(const std::string& words, const std::string& subject) const {
    EXPECT_EQ(in_worktree({"log", "-1", "--format=%s"}), subject);
    EXPECT_NE(in_worktree({"show", "HEAD:live_context.md"}).find(words), std::string::npos);
    EXPECT_EQ(in_worktree({"status", "--porcelain", "--", "live_context.md"}), "");
  }

  int runs_ = 0;
  fs::path tracked_;
};

TEST_P(ContextKillPointTest, CommitsTheContext) {
  const ContextCommand& c = std::get<0>(GetParam());
  const std::string subject = std::string(c.kind) + ": alpha live_context \u2014 second words";
  KillPointRoad road;
  road.name = c.command;
  // The store's files are git's, left to its guarantees.
  road.power_loss = false;
  road.start = [&] {
    fresh_home();
    TraceRequest request;
    request.argv = {
        testing_support::kiv_exe().string(), "live", c.command, "alpha", "second", "words"};
    request.cwd = root();
    return request;
  };
  road.finish = [&](long, const TraceResult& run) {
    testing_support::expect_done_or_told(run);
    if (!run.killed && run.status == 0) {
      EXPECT_EQ(run.out, std::string(c.done) + "\n");
      expect_committed("second words", subject);
    }
    std::istringstream subjects(in_worktree({"log", "--format=%s"}));
    for (std::string line; std::getline(subjects, line);) {
      EXPECT_FALSE(line.empty()) << "a commit without a subject:\n" << subjects.str();
    }
    // The store goes on: the same command, run again, commits.
    // A later command meets no lock file the killed git left: it is old by
    // then, as it is for a user's next save.
    testing_support::age_lock_files(tracked_);
    const auto again = testing_support::run_kiv({"live", c.command, "alpha", "second", "words"});
    EXPECT_EQ(again.exit.code, 0) << again.err;
    expect_committed("second words", subject);
  };
  testing_support::enumerate_kill_points(road, std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ContextKillPointTest,
    ::testing::Combine(::testing::Values(ContextCommand{"ContextSave", "context-save",
                                                        "context-save", "context saved for alpha"},
                                         ContextCommand{"AmendSignoff", "amend-signoff",
                                                        "amend-signoff",
                                                        "context amended for alpha"}),
                       ::testing::Values(PointMode::Kill, PointMode::FailingWrite)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             testing_support::point_mode_name(std::get<1>(info.param));
    });

}  // namespace
