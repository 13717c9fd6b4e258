/*
 * Checks the JSON that build_spec makes for choosing an agent, mostly byte by byte. A test writes
 * the project's agent-id list and the perch records, enters the project with ScopedCwd, and
 * compares the compact JSON with the expected text. Without a name, the spec depends on which
 * listed agents are online; with a name, it tells what is known about that one. The records must
 * be in place before build_spec runs, and the current directory must be the project, since that
 * decides which list is read and which perches count as elsewhere. The last test runs the real
 * command in a child process.
 */
#include "live/pick_spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/platform/process.h"
#include "common/text/time.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;
using live::pick_spec::build_spec;
using live::pick_spec::to_compact_json;
using testing_support::dead_pid;
using testing_support::write_file;

namespace {

constexpr const char* kDash = "\xE2\x80\x94";  // the em dash U+2014 in UTF-8

// Enters a directory for one test and goes back afterwards.
class ScopedCwd {
 public:
  // The old directory is saved before the new one is entered. If entering throws, nothing has
  // changed and the destructor does not run. The current directory belongs to the whole process,
  // so two of these may only be nested, not used side by side in threads.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    // Uses the form that reports through an error code, because an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  // A copy would go back to the saved directory when it ends, while the original is still meant to
  // hold the new one.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved_;
};

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The UTC activity time `seconds` before now (after now when negative), in
// the form the agent-id list records.
std::string ago(std::int64_t seconds) {
  const std::chrono::sys_seconds tp{std::chrono::seconds{now() - seconds}};
  // Splits the time into a date and the rest of the day. For 1778832000 the day starts at
  // 1778803200, which is 2026-05-15, and the remaining 28800 seconds give 08:00:00, so the result
  // is "2026-05-15T08:00:00Z".
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{tp - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

struct HistoryEntry {
  std::string id;
  // Kept as plain text and not as a time, so that a case can also record something unreadable such
  // as "not a time".
  std::string last_active;
};

// Writes the project's agent-id list in `project`, entries in the given order.
void write_history(const fs::path& project, const std::vector<HistoryEntry>& entries) {
  std::string ids;
  for (const auto& e : entries) {
    if (!ids.empty()) ids += ",";
    // Id and time go into the JSON without escaping, so an entry must not contain quotes or
    // backslashes.
    ids += R"({"id":")" + e.id + R"(","last_active":")" + e.last_active + R"("})";
  }
  write_file(project / ".claude" / "LIVE_AGENT_IDS.json",
             R"({"version":2,"ids":[)" + ids + R"(],"last_used":""})");
}

// How the process of a perch record stands.
enum class Proc { Alive, Dead, Busy };

// One perch record to plant. The directory name and the agent id are separate because one agent
// can have several perches, such as "stranger" and "stranger-2". With the defaults the perch
// counts as online.
struct Perch {
  std::string dir;  // the perch directory's name
  std::string kiv_id;
  Proc proc = Proc::Busy;
  bool ready = true;
  // Without a value the record names no directory. The spec then says "this repo" for a listed
  // agent, and "<unknown>" for a name outside the list.
  std::optional<std::string> cwd{};
};

// Stores a perch record in the home. The ASSERT inside ends only this helper: a failed write marks
// the test as failed, but the caller goes on.
void write_perch(const Perch& p) {
  auto info = InfoJson::create(p.kiv_id, "listen", 0, "S", PerchState::Live, std::nullopt, p.cwd);
  switch (p.proc) {
    case Proc::Alive:
      // The test's own process is certain to be running while the spec is built.
      info.pid = PidValue::number(common::process::current_pid());
      break;
    case Proc::Dead:
      info.pid = PidValue::number(dead_pid());
      break;
    case Proc::Busy:
      // A record with this text in place of a number counts as online as long as its ready file
      // exists.
      info.pid = PidValue::text("BUSY");
      break;
  }
  ASSERT_TRUE(common::kivery::write_info(p.dir, info).ok()) << p.dir;
  // An empty file is enough, since its presence alone makes the difference. A perch without it is
  // offline even when its process runs.
  if (p.ready) write_file(common::kivery::ready_file(p.dir), "");
}

// A project directory named "repo" beside one named "other-repo", inside a
// fresh home; the test runs in "repo".
class PickSpecTest : public testing_support::TempHomeTest {
 protected:
  // Both directories must exist before repo_cwd or other_cwd is called, because fs::canonical
  // fails for a path that does not exist.
  PickSpecTest() {
    fs::create_directories(repo());
    fs::create_directories(other());
  }
  fs::path repo() const { return root() / "repo"; }
  fs::path other() const { return root() / "other-repo"; }
  // Links in the temporary path are resolved, so the recorded directory has the same form as the
  // one the system reports for the running test.
  std::string repo_cwd() const { return fs::canonical(repo()).string(); }
  std::string other_cwd() const { return fs::canonical(other()).string(); }
};

// The exact compact JSON of "prompt-new" for starter labels with `prefix`.
std::string prompt_new_json(const std::string& prefix) {
  const std::string d = kDash;
  // The joining dash belongs to the prefix, so without a prefix the labels are bare: "repo" gives
  // "repo-planner", and an empty prefix gives "planner".
  const std::string p = prefix.empty() ? "" : prefix + "-";
  // clang-format off
  return std::string(R"({"kind":"prompt-new","header":"Agent",)") +
      R"("question":"No agents in this repo's history yet. Pick a starter or type your own.",)" +
      R"("options":[)" +
      R"({"label":")" + p + R"(bug-handler","description":"starter: bug investigation specialist"},)" +
      R"({"label":")" + p + R"(executor","description":"starter: task execution"},)" +
      R"({"label":")" + p + R"(planner","description":"starter: planning and design"}],)" +
      R"("body_addendum":"No agents in this repo's history yet. Pick a starter or type your own )" +
      R"(short single-word ID.\n\nFull starter pool:\n)" +
      "- " + p + "bug-handler " + d + " starter: bug investigation specialist\\n" +
      "- " + p + "executor " + d + " starter: task execution\\n" +
      "- " + p + "planner " + d + " starter: planning and design\\n" +
      "- " + p + "reviewer " + d + " starter: code review\\n" +
      "- " + p + "architect " + d + " starter: system architecture\\n" +
      "- " + p + "debugger " + d + " starter: debugging deep-dives\\n" +
      "- " + p + "scout " + d + " starter: codebase exploration\\n" +
      "- " + p + "mapper " + d + " starter: dependency/structure mapping\\n" +
      "- " + p + "tester " + d + " starter: test authoring\\n" +
      "- " + p + "runner " + d + " starter: build/CI runs" +
      R"(\n\n(Or type any other ID )" + d + R"j( must match [A-Za-z0-9_-]{1,64}.)"})j";
  // clang-format on
}

// The prefix comes from the name of the current directory. Only the first three starters become
// options, while the addendum names all ten.
TEST_F(PickSpecTest, PromptNewInARepoDirectoryIsExactBytes) {
  ScopedCwd here(repo());
  const std::string json = to_compact_json(build_spec(std::nullopt));
  EXPECT_EQ(json, prompt_new_json("repo"));
  // The line every caller relies on: one starter of the pool, with its dash.
  EXPECT_NE(json.find(std::string("- repo-runner ") + kDash + " starter: build/CI runs"),
            std::string::npos);
}

// The kind follows from the valid listed agents. With none it is "prompt-new"; with all of them
// online, "all-live"; with exactly one offline, "auto" with that id; with more offline, "pick".
// Online agents are left out of a "pick", and both "pick" and "all-live" offer at most three
// options, newest first.
TEST_F(PickSpecTest, HistoryKindsFollowTheAgentsAndTheirPerches) {
  const std::string here = repo_cwd();
  const std::string there = other_cwd();
  const std::string d = kDash;
  // These pieces hold the fixed text around the options. In the raw literals \n stays a backslash
  // and an n, which is how a line feed looks inside JSON; the ordinary literals below have to
  // write \\n for the same bytes. The delimiter j is needed where the text itself contains a
  // closing parenthesis followed by a quote.
  const std::string all_live_head =
      R"({"kind":"all-live","header":"Agent","question":"All known agents in this repo are )"
      R"(currently live. Fork one or type a fresh name in Other.","options":[)";
  const std::string pick_head =
      R"({"kind":"pick","header":"Agent","question":"Which agent to launch?","options":[)";
  const std::string pick_tail = R"j(\n\n(Or type a different name as 'Other'.)"})j";
  // One character more than an agent id may have.
  const std::string sixty_five(65, 'x');

  struct Case {
    std::string name;
    std::vector<HistoryEntry> history;  // empty: no file at all
    std::vector<Perch> perches;
    std::string want;
  };
  // Times are taken when the table is built and read a moment later, which does not change the
  // wording: an hour and a few seconds is still "1h ago". The unreadable time is treated as the
  // epoch, so its expected age is computed with relative_time(0, now()) and not written out, as it
  // grows with the years.
  const std::vector<Case> cases = {
      {"no history file", {}, {}, prompt_new_json("repo")},
      {"only invalid ids count as none",
       {{"../evil", ago(kHour)}, {"two words", ago(kHour)}, {sixty_five, ago(kHour)}},
       {},
       prompt_new_json("repo")},
      {"one agent, offline", {{"alpha", ago(kHour)}}, {}, R"({"kind":"auto","id":"alpha"})"},
      {"invalid ids beside a valid one are left out",
       {{"../../etc", ago(kHour)}, {"alpha", ago(kDay)}, {"a.b", ago(kHour)}},
       {},
       R"({"kind":"auto","id":"alpha"})"},
      {"one agent online, record without cwd",
       {{"alpha", ago(2 * kHour)}},
       {{"alpha", "alpha", Proc::Busy}},
       all_live_head + R"j({"label":"Fork alpha","description":"live (2h ago, this repo)"}]})j"},
      {"online agents, in this and another directory, three newest",
       {{"old", ago(9 * kDay)},
        {"mid", ago(3 * kDay)},
        {"new", ago(2 * kHour)},
        {"newer", ago(kHour)}},
       {{"old", "old", Proc::Alive, true, here},
        {"mid", "mid", Proc::Alive, true, there},
        {"new", "new", Proc::Busy, true, here},
        {"newer", "newer", Proc::Alive, true, there + "/"}},
       all_live_head + R"j({"label":"Fork newer","description":"live (1h ago, other repo)"},)j" +
           R"j({"label":"Fork new","description":"live (2h ago, this repo)"},)j" +
           R"j({"label":"Fork mid","description":"live (3d ago, other repo)"}]})j"},
      {"two online, one offline",
       {{"on1", ago(kHour)}, {"off", ago(5 * kDay)}, {"on2", ago(kHour)}},
       {{"on1", "on1", Proc::Alive}, {"on2", "on2", Proc::Busy}},
       R"({"kind":"auto","id":"off"})"},
      {"dead pid and missing ready are offline",
       {{"dead", ago(kHour)}, {"down", ago(kDay)}},
       {{"dead", "dead", Proc::Dead}, {"down", "down", Proc::Alive, false}},
       pick_head + R"({"label":"dead","description":"1h ago"},)" +
           R"({"label":"down","description":"1d ago"}],)" +
           R"("body_addendum":"All known agents in this repo:\n- dead )" + d + " 1h ago\\n- down " +
           d + " 1d ago" + pick_tail},
      {"three offline, newest first",
       {{"b", ago(kDay)}, {"c", ago(5 * kDay)}, {"a", ago(3 * kHour)}},
       {},
       pick_head + R"({"label":"a","description":"3h ago"},{"label":"b","description":"1d ago"},)" +
           R"({"label":"c","description":"5d ago"}],)" +
           R"("body_addendum":"All known agents in this repo:\n- a )" + d + " 3h ago\\n- b " + d +
           " 1d ago\\n- c " + d + " 5d ago" + pick_tail},
      {"five offline and one online: three options, five lines",
       {{"e", ago(5 * kDay)},
        {"live1", ago(60)},
        {"d", ago(4 * kDay)},
        {"c", ago(3 * kDay)},
        {"b", ago(2 * kDay)},
        {"a", ago(kDay)}},
       {{"live1", "live1", Proc::Alive}},
       pick_head + R"({"label":"a","description":"1d ago"},{"label":"b","description":"2d ago"},)" +
           R"({"label":"c","description":"3d ago"}],)" +
           R"("body_addendum":"All known agents in this repo:\n- a )" + d + " 1d ago\\n- b " + d +
           " 2d ago\\n- c " + d + " 3d ago\\n- d " + d + " 4d ago\\n- e " + d + " 5d ago" +
           pick_tail},
      {"equal times: smaller id first; future time: 0s ago; unreadable time: last, in years",
       {{"zed", ago(kDay)}, {"never", "not a time"}, {"ahead", ago(-kHour)}, {"abe", ago(kDay)}},
       {},
       pick_head + R"({"label":"ahead","description":"0s ago"},)" +
           R"({"label":"abe","description":"1d ago"},{"label":"zed","description":"1d ago"}],)" +
           R"("body_addendum":"All known agents in this repo:\n- ahead )" + d + " 0s ago\\n- abe " +
           d + " 1d ago\\n- zed " + d + " 1d ago\\n- never " + d + " " +
           common::time::relative_time(0, now()) + pick_tail},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lists and perches of the previous case would change the kind, so both places start empty. A
    // case without history then has no list at all, not an empty one.
    fs::remove_all(repo() / ".claude");
    fs::remove_all(home());
    if (!c.history.empty()) write_history(repo(), c.history);
    for (const Perch& p : c.perches) write_perch(p);
    ScopedCwd in_repo(repo());
    EXPECT_EQ(to_compact_json(build_spec(std::nullopt)), c.want);
  }
}

// The list comes with the project, a cloned one too, and the spec goes into
// every fresh session's context: a long list shows its newest agents by
// name and counts the rest in one line.
TEST_F(PickSpecTest, ALongListNamesItsNewestAgentsAndCountsTheRest) {
  // The limit is taken from the code under test, so the expectations below move with it.
  const std::size_t listed = live::pick_spec::MAX_LISTED_AGENTS;
  std::vector<HistoryEntry> history;
  // The entry i is (listed + 50 - i) minutes old. If listed were 20, there would be 70 entries:
  // agent-69 is one minute old and comes first, agent-50 is the last one named, and agent-0 to
  // agent-49 are only counted.
  for (std::size_t i = 0; i < listed + 50; ++i) {
    // Oldest first in the file; a minute apart.
    history.push_back(
        {"agent-" + std::to_string(i), ago(static_cast<std::int64_t>((listed + 50 - i) * 60))});
  }
  write_history(repo(), history);
  ScopedCwd in_repo(repo());
  const auto spec = build_spec(std::nullopt);
  ASSERT_EQ(spec["kind"], "pick");
  const std::string body = spec["body_addendum"].get<std::string>();
  std::vector<std::string> lines;
  // Cuts the text at its line feeds. The condition allows at to equal the size, so a final line
  // feed would show up as one more, empty line and break the count below.
  for (std::size_t at = 0, nl; at <= body.size(); at = nl + 1) {
    nl = body.find('\n', at);
    if (nl == std::string::npos) nl = body.size();
    lines.push_back(body.substr(at, nl - at));
  }
  // The heading, the listed agents, the count, an empty line, the closing
  // hint.
  ASSERT_EQ(lines.size(), 1 + listed + 1 + 2) << body;
  // The space after the number keeps "agent-50" from also matching a longer number such as
  // "agent-500".
  EXPECT_TRUE(lines[1].starts_with("- agent-" + std::to_string(listed + 49) + " ")) << lines[1];
  EXPECT_TRUE(lines[listed].starts_with("- agent-50 ")) << lines[listed];
  EXPECT_EQ(lines[listed + 1], "- \xE2\x80\xA6 and 50 more, each less recently active");
  // The options start with the same newest agent as the lines do, although the list on disk has it
  // last.
  EXPECT_EQ(spec["options"][0]["label"], "agent-" + std::to_string(listed + 49));
}

// With a name the spec gives three independent answers: whether this project's list has the name,
// whether an online perch exists for it, and which other projects its perches worked in. None of
// them follows from another: a name can be live without being listed, or have other projects
// without being live.
TEST_F(PickSpecTest, ResolveAnswersHistoryLivenessAndOtherProjects) {
  const std::string here = repo_cwd();
  const std::string there = other_cwd();
  // A path that reaches this project through a link is still this project.
  fs::create_directory_symlink(repo(), root() / "link");
  // The recorded path differs from the current directory as text but leads to the same place, so
  // it must not be reported as another project.
  const std::string via_link = (root() / "link").string();

  struct Case {
    std::string name;
    std::string resolve;
    std::vector<Perch> perches;
    std::string want;
  };
  // Another project is named by the last part of its path, even when that directory no longer
  // exists, and a closing slash makes no difference. Two perches in one project give one name. The
  // perch "stranger-w1" is left out completely: its process runs, yet the answer stays offline and
  // "worker-repo" is not named. A refused name keeps the usual fields, with an error added and
  // everything else false or empty.
  const std::vector<Case> cases = {
      {"in history, online perch working here",
       "alpha",
       {{"alpha", "alpha", Proc::Alive, true, here}},
       R"({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":true,)"
       R"("other_repos":[]})"},
      {"in history, reached through a link, offline",
       "alpha",
       {{"alpha", "alpha", Proc::Dead, true, via_link}},
       R"({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":false,)"
       R"("other_repos":[]})"},
      {"in history, no perch at all",
       "alpha",
       {},
       R"({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":false,)"
       R"("other_repos":[]})"},
      {"not in history, online perch in a sibling project",
       "stranger",
       {{"stranger", "stranger", Proc::Alive, true, there}},
       R"({"kind":"resolve","name":"stranger","in_this_repo_history":false,"live":true,)"
       R"("other_repos":["other-repo"]})"},
      {"the same without its ready file",
       "stranger",
       {{"stranger", "stranger", Proc::Alive, false, there}},
       R"({"kind":"resolve","name":"stranger","in_this_repo_history":false,"live":false,)"
       R"("other_repos":["other-repo"]})"},
      {"two perches in one other project, a worker perch, a gone directory",
       "stranger",
       {{"stranger", "stranger", Proc::Dead, true, there},
        {"stranger-2", "stranger", Proc::Dead, true, there + "/"},
        {"stranger-w1", "stranger", Proc::Alive, true, "/elsewhere/worker-repo"},
        {"stranger-3", "stranger", Proc::Dead, true, "/no/such/gone-repo/"},
        {"someone", "someone", Proc::Alive, true, "/w/unrelated"}},
       R"({"kind":"resolve","name":"stranger","in_this_repo_history":false,"live":false,)"
       R"("other_repos":["gone-repo","other-repo"]})"},
      {"perches without a directory, name outside the history",
       "stranger",
       {{"stranger", "stranger", Proc::Busy}, {"stranger-b", "stranger", Proc::Dead}},
       R"({"kind":"resolve","name":"stranger","in_this_repo_history":false,"live":true,)"
       R"("other_repos":["<unknown>"]})"},
      {"perch without a directory, name in the history",
       "alpha",
       {{"alpha", "alpha", Proc::Busy}},
       R"({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":true,)"
       R"("other_repos":[]})"},
      {"history ids compare exactly",
       "Alpha",
       {},
       R"({"kind":"resolve","name":"Alpha","in_this_repo_history":false,"live":false,)"
       R"("other_repos":[]})"},
      {"a path is refused inside the spec",
       "../etc/passwd",
       {{"stranger", "stranger", Proc::Alive, true, there}},
       R"({"kind":"resolve","name":"../etc/passwd","error":"invalid id: invalid agent_id )"
       R"('../etc/passwd': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,)"
       R"("live":false,"other_repos":[]})"},
      {"the empty name is refused too",
       "",
       {},
       R"({"kind":"resolve","name":"","error":"invalid id: invalid agent_id '': must match )"
       R"([A-Za-z0-9_-]{1,64}","in_this_repo_history":false,"live":false,"other_repos":[]})"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    // Each case has the same list with alpha alone, so any other name, "Alpha" included, is
    // outside the history.
    write_history(repo(), {{"alpha", ago(kHour)}});
    for (const Perch& p : c.perches) write_perch(p);
    ScopedCwd in_repo(repo());
    auto spec = build_spec(c.resolve);
    // Other projects come in the kivery's listing order, which the file
    // system chooses; the cases list them sorted.
    std::sort(spec["other_repos"].begin(), spec["other_repos"].end());
    EXPECT_EQ(to_compact_json(spec), c.want);
  }
}

// The fixture itself does not create the home, so if it exists afterwards, build_spec looked
// something up before it refused the name.
TEST_F(PickSpecTest, AnInvalidNameReadsNothing) {
  // Not even the home is created for it.
  ScopedCwd in_repo(repo());
  (void)build_spec(std::string("../x"));
  EXPECT_FALSE(fs::exists(home()));
}

// Characters that an agent id may not have are dropped one by one, not replaced. The accented
// letter is two bytes in UTF-8 and both go, so "caf\xC3\xA9-2" becomes "caf-2". When nothing is
// left, the result is no value instead of an empty string, which keeps the labels from starting
// with a lone dash.
TEST(PickSpecPrefix, SanitizeKeepsIdCharactersUpTo52) {
  using live::pick_spec::sanitize_repo_prefix;
  const std::string sixty(60, 'a');
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"my.project", "myproject"},
      {"foo bar", "foobar"},
      {"repo(1)", "repo1"},
      {"caf\xC3\xA9-2", "caf-2"},
      {".", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {sixty, std::string(52, 'a')},
      {"Ab_cd_EF_gh_ij_k", "Ab_cd_EF_gh_ij_k"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_repo_prefix(c.in), c.want) << c.in;

  // The longest prefix joined to the longest starter is still an agent id,
  // and no longer one.
  std::size_t longest = 0;
  // Each starter has to be a valid id by itself too, because it is offered without a prefix when
  // the directory gives none.
  for (const auto& s : live::pick_spec::STARTER_POOL) {
    EXPECT_TRUE(common::id_validate::validate_agent_id(s.name).ok()) << s.name;
    longest = std::max(longest, s.name.size());
  }
  EXPECT_EQ(live::pick_spec::STARTER_POOL.size(), 10u);
  // The longest starter, "bug-handler", has 11 characters, and 52 + 1 + 11 is 64. The equality
  // fails in both directions: a longer starter would produce labels that are refused as ids, and a
  // shorter maximum would cut prefixes more than needed.
  EXPECT_EQ(live::pick_spec::MAX_PREFIX_LEN + 1 + longest, common::id_validate::MAX_AGENT_ID_LEN);
}

// Two ways to have no prefix: the root directory has no name, and a removed directory cannot be
// read.
TEST_F(PickSpecTest, NoPrefixWithoutANameGivesBareStarters) {
  {
    // The inner block ends the stay in the root directory before the next part enters its own.
    ScopedCwd at_root("/");
    EXPECT_EQ(live::pick_spec::current_repo_prefix(), std::nullopt);
  }
  // A current directory that is gone cannot be read: no prefix, no history.
  const fs::path gone = root() / "gone";
  fs::create_directory(gone);
  // The directory is entered first and removed afterwards, since a removed one could not be
  // entered. The process then stands in a place without a path.
  ScopedCwd in_gone(gone);
  fs::remove(gone);
  EXPECT_EQ(live::pick_spec::current_repo_prefix(), std::nullopt);
  EXPECT_EQ(to_compact_json(build_spec(std::nullopt)), prompt_new_json(""));
  // "resolve" still works there: every recorded directory is another project.
  write_perch({"stranger", "stranger", Proc::Alive, true, repo_cwd()});
  EXPECT_EQ(to_compact_json(build_spec(std::string("stranger"))),
            R"({"kind":"resolve","name":"stranger","in_this_repo_history":false,"live":true,)"
            R"("other_repos":["repo"]})");
}

// Runs the built program, so argument handling, the closing line feed and the exit code are
// covered along with the JSON. In the last case the byte 0xFF comes back as U+FFFD, in the name as
// well as in the error text.
TEST_F(PickSpecTest, CommandPrintsCompactJsonAndALineFeed) {
  write_history(repo(), {{"alpha", ago(kHour)}});
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"live", "pick-spec"}, R"({"kind":"auto","id":"alpha"})"},
      {{"live", "pick-spec", "--resolve", "alpha"},
       R"({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":false,)"
       R"("other_repos":[]})"},
      // Bytes that are no UTF-8 do not break the output.
      {{"live", "pick-spec", "--resolve", "\xFF"},
       "{\"kind\":\"resolve\",\"name\":\"\xEF\xBF\xBD\",\"error\":\"invalid id: invalid agent_id "
       "'\xEF\xBF\xBD': must match [A-Za-z0-9_-]{1,64}\",\"in_this_repo_history\":false,"
       "\"live\":false,\"other_repos\":[]}"},
  };
  // The program runs in the project through spec.cwd, so the test's own current directory does not
  // matter here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing_support::ChildSpec spec;
    spec.program = testing_support::kiv_exe();
    spec.args = c.args;
    spec.cwd = repo();
    testing_support::ChildProcess kiv(spec);
    const auto end = kiv.finish();
    // A child that was ended by a signal has no exit code to compare, so the test stops here in
    // that case.
    ASSERT_TRUE(end && end->exited);
    // A refused name is no failure of the command: it also ends with 0 and prints nothing on the
    // error stream, and the caller finds the error inside the JSON.
    EXPECT_EQ(end->code, 0);
    EXPECT_EQ(kiv.out(), c.want + "\n");
    EXPECT_EQ(kiv.err(), "");
  }
}

}  // namespace
