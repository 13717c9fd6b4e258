/*
 * Checks the two commands that list perches, one filtered by online state and repository, the
 * other showing working perches of one agent or of all. Each test lays out perches in a temporary
 * home with make_perch, runs the command in the test process with its output captured, and picks
 * ids or cells out of the printed table. Whether a perch is online depends on its ready flag and
 * on its process being alive, so the fixtures vary both.
 */
#include "kiv/perch_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "common/home/kivery.h"
#include "common/platform/process.h"
#include "support/forked_child.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::types::PerchState;
using kiv::perch_list::PerchRow;
using kiv::perch_list::render_table;
using testing_support::dead_pid;
using testing_support::make_perch;

namespace {

// Old enough that its age is counted in years whenever the test runs.
constexpr const char* kLongAgo = "2020-01-01 00:00:00 PST";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Both captures must start before run is called and are ended by the Get calls, so every call sees
// just its own output. Captures of one stream can't be nested.
template <typename F>
Outcome capture(F&& run) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o;
  o.status = run();
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// With all three flags false the command lists online perches only.
Outcome list(bool all, bool offline, bool here) {
  cli::Commands::List args;
  args.all = all;
  args.offline = offline;
  args.here = here;
  return capture([&] { return kiv::perch_list::run_list(args); });
}

Outcome list_working(std::optional<std::string> self) {
  cli::Commands::ListWorking args;
  args.self_id = std::move(self);
  return capture([&] { return kiv::perch_list::run_list_working(args); });
}

// The first cell of every line after the header.
std::vector<std::string> ids_of(const std::string& table) {
  std::vector<std::string> ids;
  std::istringstream in(table);
  std::string line;
  // Drops the header. A "No perches." message is dropped the same way and gives an empty list, so
  // tests for empty results compare the text instead.
  std::getline(in, line);
  while (std::getline(in, line)) ids.push_back(line.substr(0, line.find(' ')));
  return ids;
}

// The cells of the row of `id`, split at blanks.
std::vector<std::string> cells_of(const std::string& table, const std::string& id) {
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> cells;
    for (std::string w; words >> w;) cells.push_back(w);
    if (!cells.empty() && cells[0] == id) return cells;
  }
  // An empty result means that no row has this id; check the size before indexing.
  return {};
}

// Enters a directory for one test and goes back afterwards.
class ScopedCwd {
 public:
  // The old directory is saved before the change. The working directory belongs to the whole
  // process, so leaving it changed would affect later tests.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

using PerchListTest = testing_support::TempHomeTest;

TEST_F(PerchListTest, TableColumnsLineUp) {
  // Each column is as wide as its widest cell plus two blanks: "alpha" has 5 letters, so "ID" is
  // padded to 7. The last column gets no padding.
  const std::vector<PerchRow> rows = {
      {"alpha", "listener", "yes", "4242", "5m ago", "/home/u/proj"},
      {"b", "working", "no", "BUSY", "-", "-"},
  };
  EXPECT_EQ(render_table(rows),
            "ID     STATE     ONLINE  PID   AGE     CWD\n"
            "alpha  listener  yes     4242  5m ago  /home/u/proj\n"
            "b      working   no      BUSY  -       -\n");
}

TEST_F(PerchListTest, ModesPickOnlineAndOfflinePerchesSortedById) {
  // The test's own process is sure to be alive, so zeta counts as online.
  const auto me = common::process::current_pid();
  make_perch({.id = "zeta", .pid = me, .started = kLongAgo, .cwd = "/w/zeta"});
  make_perch({.id = "alpha"});
  make_perch({.id = "down", .ready = false, .started = "not a stamp"});
  // Ready but with a process that has ended, so it is offline, just as "down" is for not being
  // ready.
  make_perch({.id = "dead", .pid = dead_pid()});

  Outcome o = list(false, false, false);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(ids_of(o.out), (std::vector<std::string>{"alpha", "zeta"}));
  // rfind from position 0 tests for a prefix.
  EXPECT_EQ(o.out.rfind("ID  ", 0), 0u) << o.out;
  const auto zeta = cells_of(o.out, "zeta");
  ASSERT_EQ(zeta.size(), 7u) << o.out;  // the age is two words
  EXPECT_EQ(zeta[1], "listener");
  EXPECT_EQ(zeta[2], "yes");
  EXPECT_EQ(zeta[3], std::to_string(me));
  EXPECT_EQ(zeta[4].back(), 'y') << zeta[4];
  EXPECT_EQ(zeta[6], "/w/zeta");

  o = list(true, false, false);
  EXPECT_EQ(ids_of(o.out), (std::vector<std::string>{"alpha", "dead", "down", "zeta"}));
  o = list(false, true, false);
  EXPECT_EQ(ids_of(o.out), (std::vector<std::string>{"dead", "down"}));
  // A stamp that cannot be read has no age.
  EXPECT_EQ(cells_of(o.out, "down"),
            (std::vector<std::string>{"down", "listener", "no", "BUSY", "-", "-"}));
}

TEST_F(PerchListTest, NothingToShowSaysSo) {
  make_perch({.id = "down", .ready = false});
  EXPECT_EQ(list(false, false, false).out, "No online perches.\n");
  EXPECT_EQ(list(false, true, true).out, "No offline perches for this repository.\n");
  // Writing the same id again as ready turns the perch online, which leaves none offline.
  make_perch({.id = "down", .ready = true});
  EXPECT_EQ(list(false, true, false).out, "No offline perches.\n");
  // A missing directory is reported as having no perches, not as an error.
  std::filesystem::remove_all(common::kivery::kivery_dir());
  EXPECT_EQ(list(true, false, false).out, "No perches.\n");
}

TEST_F(PerchListTest, HereKeepsPerchesThatWorkedOnThisRepository) {
  // The repository is known by its directory name, so "myproj" must equal the entry in the
  // histories. It may stand anywhere in a history, and a perch without one, like "fresh", is left
  // out.
  const fs::path project = root() / "myproj";
  fs::create_directories(project);
  make_perch({.id = "ours", .history = {"elsewhere", "myproj"}});
  make_perch({.id = "theirs", .history = {"elsewhere"}});
  make_perch({.id = "fresh"});
  make_perch({.id = "ours-down", .ready = false, .history = {"myproj"}});

  ScopedCwd cwd(project);
  EXPECT_EQ(ids_of(list(false, false, true).out), std::vector<std::string>{"ours"});
  EXPECT_EQ(ids_of(list(true, false, true).out), (std::vector<std::string>{"ours", "ours-down"}));
  EXPECT_EQ(ids_of(list(false, false, false).out),
            (std::vector<std::string>{"fresh", "ours", "theirs"}));
}

// A perch counts as a worker through its Working state, as "helper" does, or through an id ending
// like "-w1". The parent is either recorded or is the id without its last such suffix, so
// "boss-w1-w4" belongs to "boss-w1". "boss-w3" is left out for being offline.
TEST_F(PerchListTest, ListWorkingShowsOnlineWorkersOfAnyOrOneAgent) {
  make_perch({.id = "boss"});
  make_perch({.id = "boss-w1"});
  make_perch({.id = "helper", .state = PerchState::Working, .parent_id = "boss"});
  make_perch({.id = "other-w2"});
  make_perch({.id = "boss-w3", .ready = false});
  make_perch({.id = "boss-w1-w4"});  // a worker of boss-w1, not of boss

  Outcome o = list_working(std::nullopt);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(ids_of(o.out),
            (std::vector<std::string>{"boss-w1", "boss-w1-w4", "helper", "other-w2"}));
  EXPECT_EQ(ids_of(list_working("boss").out), (std::vector<std::string>{"boss-w1", "helper"}));
  EXPECT_EQ(list_working("nobody").out, "No working perches of 'nobody' online.\n");

  // The slash is not an allowed character, so the id is refused with status 1 and no table is
  // printed.
  o = list_working("bad/id");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "kiv: list-working: invalid agent_id 'bad/id': must match [A-Za-z0-9_-]{1,64}\n");
}

// An online perch that is no worker must not keep the message from appearing.
TEST_F(PerchListTest, ListWorkingWithNoneOnline) {
  make_perch({.id = "boss"});
  EXPECT_EQ(list_working(std::nullopt).out, "No working perches online.\n");
}

}  // namespace
