// `live list` and `live list-psyches`, run as an agent runs them: the built
// kiv, with psyche_wrapper stand-ins as the running wrappers.
#include "live/list.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/home/perch.h"
#include "live/psyche_status.h"
#include "support/git_fixture.h"
#include "support/perch_fixture.h"
#include "support/standin_wrapper.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::types::PerchState;
using testing_support::make_perch;

namespace {

// A table as rows of cells, the header first: columns are separated by two
// blanks or more, and a cell holds no two blanks in a row.
std::vector<std::vector<std::string>> cells(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    // Split by hand: clang 14 cannot compile std::views::split over
    // libstdc++ 12's ranges.
    std::vector<std::string> row;
    std::size_t start = 0;
    for (;;) {
      const std::size_t gap = line.find("  ", start);
      std::string text = line.substr(start, gap == std::string::npos ? gap : gap - start);
      while (text.starts_with(' ')) text.erase(0, 1);
      if (!text.empty()) row.push_back(text);
      if (gap == std::string::npos) break;
      start = gap + 2;
    }
    rows.push_back(row);
  }
  return rows;
}

class LiveListTest : public testing_support::StandInWrapperTest {};

TEST_F(LiveListTest, FlagsAndHereChooseTheAgents) {
  // alpha: online, its wrapper running, generation 1, worked on repo-a.
  // beta: offline (no ready file), generation 7, worked on repo-b.
  // gamma: online, no wrapper, no status, worked on repo-b.
  // Perches of other kinds never show.
  make_perch({.id = "alpha", .state = PerchState::Live, .history = {"repo-a"}});
  ASSERT_EQ(kiv({"live", "start", "alpha"}, {{"STANDIN_PUBLISH_MS", "50"}}).exit.code, 0);
  make_perch({.id = "beta", .state = PerchState::Live, .ready = false, .history = {"repo-b"}});
  live::context::write_psyche_status("beta", {7, "beta-psyche-7-00-00", "x"});
  make_perch({.id = "gamma", .state = PerchState::Live, .cwd = "/w/repo-b", .history = {"repo-b"}});
  make_perch({.id = "listener", .state = PerchState::Listener, .history = {"repo-b"}});
  make_perch({.id = "sp", .state = PerchState::Spine, .history = {"repo-b"}});
  fs::create_directories(root() / "repo-b");

  const std::string here = fs::current_path().string();
  const struct {
    std::vector<std::string> flags;
    bool in_repo_b;
    std::vector<std::vector<std::string>> want;  // rows after the header, or one line
  } cases[] = {
      {{}, false, {{"alpha", "yes", "yes", "1"}, {"gamma", "yes", "no", "-"}}},
      {{"--all"},
       false,
       {{"alpha", "yes", "yes", "1"}, {"beta", "no", "no", "7"}, {"gamma", "yes", "no", "-"}}},
      {{"--offline"}, false, {{"beta", "no", "no", "7"}}},
      {{"--here"}, true, {{"gamma", "yes", "no", "-"}}},
      {{"--all", "--here"}, true, {{"beta", "no", "no", "7"}, {"gamma", "yes", "no", "-"}}},
      {{"--offline", "--here"}, true, {{"beta", "no", "no", "7"}}},
      {{"--here"}, false, {{"No online live agents for this repository."}}},
  };
  for (const auto& c : cases) {
    std::string name = "live list";
    for (const auto& f : c.flags) name += " " + f;
    SCOPED_TRACE(name + (c.in_repo_b ? " in repo-b" : ""));
    std::vector<std::string> args = {"live", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::optional<testing_support::ScopedCwd> cwd;
    if (c.in_repo_b) cwd.emplace(root() / "repo-b");
    const auto run = kiv(args);
    ASSERT_EQ(run.exit.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    if (c.want.size() == 1 && c.want[0].size() == 1) {
      EXPECT_EQ(run.out, c.want[0][0] + "\n");
      continue;
    }
    const auto rows = cells(run.out);
    ASSERT_EQ(rows.size(), c.want.size() + 1) << run.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ID", "ONLINE", "PSYCHE", "GEN", "AGE", "CWD"}));
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      ASSERT_EQ(rows[i + 1].size(), 6u);
      EXPECT_EQ(std::vector<std::string>(rows[i + 1].begin(), rows[i + 1].begin() + 4), c.want[i])
          << run.out;
      EXPECT_TRUE(rows[i + 1][4].ends_with(" ago") || rows[i + 1][4] == "-") << run.out;
      const std::string& id = rows[i + 1][0];
      EXPECT_EQ(rows[i + 1][5], id == "alpha" ? here : id == "gamma" ? "/w/repo-b" : "-");
    }
  }

  // Nothing live at all: one line per mode.
  fs::remove_all(home() / "kivery");
  EXPECT_EQ(kiv({"live", "list"}).out, "No online live agents.\n");
  EXPECT_EQ(kiv({"live", "list", "--all"}).out, "No live agents.\n");
  EXPECT_EQ(kiv({"live", "list", "--offline"}).out, "No offline live agents.\n");
}

TEST_F(LiveListTest, ListPsychesShowsWrappersAndPsychesWithoutOne) {
  EXPECT_EQ(kiv({"live", "list-psyches"}).out, "No psyche wrappers running.\n");

  ASSERT_EQ(
      kiv({"live", "start", "alpha", "--period", "90"}, {{"STANDIN_PUBLISH_MS", "50"}}).exit.code,
      0);
  const auto pid = (*wait_for_record())["pid"].get<pid_t>();
  // A psyche perch that is up with nobody serving it, and one that is down.
  make_perch({.id = "beta-psyche", .state = PerchState::Psyche});
  live::context::write_psyche_status("beta", {4, "beta-psyche-4-00-00", "x"});
  make_perch({.id = "gamma-psyche", .state = PerchState::Psyche, .ready = false});

  const auto run = kiv({"live", "list-psyches"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  const auto rows = cells(run.out);
  ASSERT_EQ(rows.size(), 3u) << run.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"SELF_ID", "PID", "GEN", "PERIOD", "SESSION"}));
  ASSERT_EQ(rows[1].size(), 5u);
  EXPECT_EQ(rows[1][0], "alpha");
  EXPECT_EQ(rows[1][1], std::to_string(pid));
  EXPECT_EQ(rows[1][2], "1");
  EXPECT_EQ(rows[1][3], "90");
  EXPECT_TRUE(rows[1][4].starts_with("alpha-psyche-1-")) << run.out;
  EXPECT_EQ(rows[2],
            (std::vector<std::string>{"beta", "-", "4", "-",
                                      "(perch beta-psyche is up, but no psyche wrapper runs)"}));
}

}  // namespace
