/*
 * Runs the built kiv doctor in a temporary home and checks its rows, its closing summary and its
 * exit status. The fixture's tests bring the home into a healthy or broken state with library
 * calls or direct file edits, then call doctor(), which splits a run's output into a Report. A
 * repair is usually followed through three runs: a plain one that names the fault, one with --fix
 * that mends it, and a plain one that finds it gone. A Fail row makes the status 1, while Warn
 * rows leave it at 0. The last test calls the rendering functions directly.
 */
#include "kiv/doctor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/registry.h"
#include "common/platform/process.h"
#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_seed.h"
#include "common/tracked/tracked_session_log.h"
#include "common/tracked/tracked_worktree.h"
#include "support/forked_child.h"
#include "support/kiv_child.h"
#include "support/perch_fixture.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::types::PerchState;
using kiv::doctor::DiagRow;
using kiv::doctor::DiagStatus;
using testing_support::dead_pid;
using testing_support::is_ready;
using testing_support::make_perch;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// What one run printed, split up for the checks. The status starts at -1, so a report that was not
// filled in passes for neither 0 nor 1.
struct Report {
  int status = -1;
  std::vector<std::string> lines;  ///< the rows, without the closing line
  std::string summary;
  std::string err;

  // Matches a whole line, so text before or after it makes the check fail. Use count or starting
  // where part of the row varies.
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  /// Lines containing `part`.
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so a line counts once however often it holds the part.
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  /// The first line that starts with `prefix`; empty when none does.
  std::string starting(const std::string& prefix) const {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return {};
  }
  // Streamed into the failure messages, so a failed check shows the whole run, stderr included.
  std::string all() const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text + summary + "\n" + err;
  }
};

// Adds to the tracked fixture a way to run doctor and read its output, and helpers that make
// agents and registry rows for it to find.
class DoctorTest : public testing_support::TrackedTest {
 protected:
  Report doctor(bool fix = false) {
    std::vector<std::string> args = {"doctor"};
    if (fix) args.push_back("--fix");
    const auto run = testing_support::run_kiv_in(args, root());
    Report report;
    report.status = run.status;
    report.err = run.err;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) report.lines.push_back(line);
    // The last line is taken as the summary whatever it says. With no output the summary stays
    // empty, as back() on an empty vector is undefined.
    if (!report.lines.empty()) {
      report.summary = report.lines.back();
      report.lines.pop_back();
    }
    return report;
  }
  fs::path make_agent(const std::string& id) {
    const auto dir = common::tracked::ensure_agent_worktree(id);
    EXPECT_TRUE(dir.ok()) << dir.error().message();
    // On failure the caller gets an empty path, and the EXPECT above has already failed the test.
    return dir.ok() ? *dir : fs::path();
  }
  /// An agent whose branch holds a context, a memory format and a session
  /// log.
  void make_agent_with_files(const std::string& id) {
    const fs::path dir = make_agent(id);
    write_file(dir / "live_context.md", "ctx\n");
    write_file(dir / "memformat.xml", "<m/>\n");
    // The entry has to be logged before the commit, which names sessions.log among its files. A
    // failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(common::tracked::append_session_entry(id, "u", "boot").ok());
    const auto done = common::tracked::commit_agent_payload(
        id, {"live_context.md", "memformat.xml", "sessions.log"}, "first");
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  // Writes the row with SQL because register_address is not given a pid, and the tests need rows
  // for a dead process as well as a live one. Opening the registry first creates it when the home
  // has none.
  void register_row(const std::string& id, std::uint32_t pid) {
    auto db = common::registry::open_registry(common::kivery::kivery_dir());
    ASSERT_TRUE(db.ok()) << db.error();
    auto stmt =
        db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, id).ok());
    ASSERT_TRUE(stmt->bind(2, std::string_view("127.0.0.1:9")).ok());
    ASSERT_TRUE(stmt->bind(3, static_cast<std::int64_t>(pid)).ok());
    ASSERT_TRUE(stmt->bind(4, std::string_view("then")).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
};

// Rows are checked by position here, so this test also fixes the order of the checks: home, disk,
// owners, stores, perches, registry, tracked.
TEST_F(DoctorTest, FreshHome) {
  const Report r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  ASSERT_EQ(r.lines.size(), 7u) << r.all();
  EXPECT_EQ(r.lines[0], "[Pass] home: home at " + home().string() + ", kivery at " +
                            (home() / "kivery").string());
  // The machine's own disk: its figures vary, its row stands second.
  EXPECT_EQ(r.lines[1].rfind("[", 0), 0u);
  EXPECT_NE(r.lines[1].find("] disk: "), std::string::npos) << r.all();
  EXPECT_EQ(r.lines[2], "[Pass] owners: everything under the home is yours alone");
  EXPECT_EQ(r.lines[3], "[Pass] stores: no spools or registry yet");
  EXPECT_EQ(r.lines[4], "[Pass] perches: 0 record(s), none stale");
  EXPECT_EQ(r.lines[5], "[Pass] registry: no registry yet");
  EXPECT_EQ(r.lines[6],
            "[Pass] tracked: not yet initialized (will auto-init on first commune/signoff)");
  // The seven passes include the disk row, so this test needs a machine with room to spare.
  EXPECT_EQ(r.summary, "7 pass, 0 warn, 0 fail");
  // Looking must not set anything up: the seed is still missing after the run.
  EXPECT_FALSE(fs::exists(seed()));
}

TEST_F(DoctorTest, CleanAgentThenDirtyWarnsButPasses) {
  const fs::path ada = make_agent("ada");
  Report r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(r.has("[Pass] tracked: seed initialized at " + seed().string())) << r.all();
  // An agent's row reads id, branch, state, joined by arrows; the branch is the id with "a-" in
  // front.
  EXPECT_TRUE(r.has("[Pass] tracked:agent:ada: ada \u2192 a-ada \u2192 clean")) << r.all();

  write_file(ada / "uncommitted.md", "wip\n");
  r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  // The file is new to git and not an edited one, yet the row counts it as modified.
  EXPECT_TRUE(r.has("[Warn] tracked:agent:ada: ada \u2192 a-ada \u2192 dirty (1 modified)"))
      << r.all();
  // The seven checks of a fresh home still pass, and the agent's own row is the eighth.
  EXPECT_EQ(r.summary, "7 pass, 1 warn, 0 fail") << r.all();

  // A worktree with commits of its own is healthy.
  fs::remove(ada / "uncommitted.md");
  ASSERT_TRUE(common::tracked::append_session_entry("ada", "u", "boot").ok());
  ASSERT_TRUE(common::tracked::seal_and_rotate("ada", 1).ok());
  ASSERT_TRUE(common::tracked::commit_agent_payload("ada", {"sessions.log"}, "empty").ok());
  r = doctor();
  // The calls above leave two commits on a-ada that the seed's own branch lacks, and the row
  // reports them as a healthy state, not as something to fix.
  EXPECT_TRUE(r.has("[Pass] tracked:agent:ada: ada \u2192 a-ada \u2192 2 local")) << r.all();
}

TEST_F(DoctorTest, OrphanWorktreeIsPrunedByFix) {
  make_agent("ada");
  make_agent("bo");
  // Takes away the folder alone. Git's entry for it stays in the seed, and an entry without a
  // folder is what doctor calls an orphan.
  fs::remove_all(agent("ada"));
  const std::string orphan_row =
      "[Warn] tracked: orphan worktree at seed/worktrees/ada (run --fix to prune)";

  Report r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(r.has(orphan_row)) << r.all();
  // The orphan is reported once, under "tracked", and gets no agent row besides.
  EXPECT_EQ(r.count("tracked:agent:ada"), 0u) << r.all();
  // The plain run pruned nothing: both entries are still there.
  EXPECT_EQ(worktree_entries(), (std::vector<std::string>{"ada", "bo"}));

  r = doctor(true);
  EXPECT_EQ(r.status, 0) << r.all();
  // A fixing run prints the finding as well as the repair, so both rows are expected.
  EXPECT_TRUE(r.has(orphan_row)) << r.all();
  EXPECT_TRUE(r.has("[Pass] tracked: pruned 1 orphan worktree(s)")) << r.all();
  EXPECT_EQ(worktree_entries(), std::vector<std::string>{"bo"});

  r = doctor();
  EXPECT_EQ(r.count("orphan"), 0u) << r.all();
  EXPECT_EQ(r.count("pruned"), 0u) << r.all();
  EXPECT_TRUE(r.has("[Pass] tracked:agent:bo: bo \u2192 a-bo \u2192 clean")) << r.all();
}

// Each way a worktree can be left broken: doctor fails on it by name, --fix
// repairs it, and a save afterwards commits every file again.
TEST_F(DoctorTest, BrokenWorktreesFailAndFixRepairsThem) {
  // how picks the damage that make_half_made does, and problem is the part of the row that has to
  // tell it. The two interrupted states share one text, because the lock is what doctor reports
  // for both.
  const struct {
    const char* id;
    HalfMade how;
    const char* problem;
  } cases[] = {
      {"sx", HalfMade::HeadOfZeros, "interrupted (locked: initializing)"},
      {"ex", HalfMade::EmptyCheckout, "interrupted (locked: initializing)"},
      {"lx", HalfMade::LockedFolderGone, "its folder is gone"},
  };
  // All five worktrees are broken before the first run, which shows that a bad one does not keep
  // doctor from reaching the others.
  for (const auto& c : cases) {
    make_agent_with_files(c.id);
    make_half_made(c.id, c.how);
  }
  // A HEAD that does not parse, without git's lock.
  make_agent_with_files("hx");
  write_file(admin_of("hx") / "HEAD", std::string(40, '0') + "\n");
  // A folder whose worktree entry is gone.
  make_agent_with_files("gx");
  // The reverse of an orphan: the folder with its files stays and the seed's entry for it is
  // removed.
  fs::remove_all(admin_of("gx"));

  Report r = doctor();
  EXPECT_EQ(r.status, 1) << r.all();
  for (const auto& c : cases) {
    const std::string row = std::string("[Fail] tracked:agent:") + c.id + ": " + c.id +
                            " \u2192 a-" + c.id + " \u2192 ";
    EXPECT_EQ(r.count(row), 1u) << c.id << "\n" << r.all();
    const std::string line = r.starting(row);
    EXPECT_NE(line.find(c.problem), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" (run --fix to repair)")) << line;
  }
  EXPECT_TRUE(
      r.has("[Fail] tracked:agent:hx: hx \u2192 a-hx \u2192 HEAD does not parse "
            "(run --fix to repair)"))
      << r.all();
  EXPECT_TRUE(
      r.has("[Fail] tracked:agent:gx: gx \u2192 a-gx \u2192 its worktree entry "
            "seed/worktrees/gx is gone (run --fix to repair)"))
      << r.all();
  // Three from the table, plus hx and gx.
  EXPECT_EQ(r.count("[Fail]"), 5u) << r.all();
  EXPECT_EQ(r.count("clean"), 0u) << r.all();

  r = doctor(true);
  EXPECT_EQ(r.count("\u2192 repaired"), 5u) << r.all();
  // Each repaired worktree is one Pass row, naming what was wrong; none is
  // also a failure of the fixing run.
  EXPECT_EQ(r.count("[Fail]"), 0u) << r.all();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(
      r.has("[Pass] tracked:agent:hx: hx \u2192 a-hx \u2192 HEAD does not parse "
            "\u2192 repaired"))
      << r.all();
  // A second plain run looks at the worktrees afresh, so the repairs are not taken on the word of
  // the run that made them.
  r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.count("[Fail]"), 0u) << r.all();

  for (const std::string id : {"sx", "ex", "lx", "hx", "gx"}) {
    SCOPED_TRACE(id);
    // Asks for the worktree the way a later save would, and has to get a usable folder back after
    // the repair.
    const auto dir = common::tracked::ensure_agent_worktree(id);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    write_file(*dir / "live_context.md", "ctx v2\n");
    const auto saved = common::tracked::commit_agent_payload(
        id, {"live_context.md", "memformat.xml"}, "save after repair");
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    // The save names two files, yet sessions.log has to be in the tree too. It comes from the
    // first commit, so a repair that lost the branch's files would show here.
    EXPECT_EQ(in_seed({"ls-tree", "--name-only", "-r", "a-" + id}),
              "live_context.md\nmemformat.xml\nsessions.log");
    // The front subject has to be the newest commit, which shows that the save landed on the
    // agent's own branch.
    EXPECT_EQ(subjects("a-" + id).front(), "save after repair");
  }
}

TEST_F(DoctorTest, FilesLeftAsideByARepairThatNeverFinishedFailAndFixPutsThemBack) {
  make_agent_with_files("ax");
  // Never committed, so this file exists in the folder alone. Its return below proves that the
  // files came from the folder set aside and not from the branch.
  write_file(agent("ax") / "notes.md", "notes\n");
  // A repair killed after it moved the folder aside (an older build's name),
  // and a leftover whose name tells no worktree.
  fs::remove(agent("ax") / ".git");
  // The part "a-ax" is the agent's branch name, and from it doctor ties the folder to ax. The name
  // ".aside-zz.7" has no such part, so that folder gets a row without an agent.
  const fs::path aside = tracked() / ".aside-a-ax-4242";
  fs::rename(agent("ax"), aside);
  const fs::path unknown = tracked() / ".aside-zz.7";
  write_file(unknown / "f.md", "f\n");

  Report r = doctor();
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(r.has("[Fail] tracked:agent:ax: " + aside.string() +
                    " holds files of its folder that a repair moved aside and never put back "
                    "(run --fix to put them back)"))
      << r.all();
  EXPECT_TRUE(r.has("[Fail] tracked: " + unknown.string() +
                    " holds files a repair moved aside and never put back, of a folder its name "
                    "does not tell; put them back by hand"))
      << r.all();

  // The status is not checked after this run, because the folder that cannot be matched is still
  // there and still needs a person.
  r = doctor(true);
  EXPECT_TRUE(r.has("[Pass] tracked:agent:ax: put back the files a repair had left aside at " +
                    aside.string()))
      << r.all();
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(read_file(agent("ax") / "notes.md"), "notes\n");
  EXPECT_EQ(read_file(agent("ax") / "live_context.md"), "ctx\n");
  EXPECT_TRUE(fs::exists(unknown / "f.md"));  // left for a person to settle

  // Does by hand what the row asked for; until then a clean run is not possible.
  fs::remove_all(unknown);
  r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.count("aside"), 0u) << r.all();
}

TEST_F(DoctorTest, LostSeedFailsForEveryFolderAndFixRebuildsThem) {
  make_agent_with_files("W1");
  make_agent_with_files("W2");
  ASSERT_TRUE(common::tracked::ensure_project_worktree("web").ok());
  // The project's file is not committed before the seed is lost, so the rebuild has to take it
  // from the folder.
  write_file(tracked() / "projects" / "web" / "notes.md", "notes\n");
  fs::remove_all(seed());
  ASSERT_TRUE(common::tracked::ensure_seed().ok());  // what any later command does

  Report r = doctor();
  EXPECT_EQ(r.status, 1) << r.all();
  for (const std::string row :
       {"[Fail] tracked:agent:W1: W1 \u2192 a-W1 \u2192 its worktree entry seed/worktrees/W1 is "
        "gone (run --fix to repair)",
        "[Fail] tracked:agent:W2: W2 \u2192 a-W2 \u2192 its worktree entry seed/worktrees/W2 is "
        "gone (run --fix to repair)",
        "[Fail] tracked:project:web: web \u2192 p-web \u2192 its worktree entry "
        "seed/worktrees/web is gone (run --fix to repair)"}) {
    EXPECT_TRUE(r.has(row)) << row << "\n" << r.all();
  }

  r = doctor(true);
  EXPECT_EQ(r.count("\u2192 repaired"), 3u) << r.all();
  // The warning about a rebuilt folder belongs on stderr: the rows must not hold it, and the next
  // check looks for it there.
  EXPECT_EQ(r.count("WARNING: tracked folder"), 0u);
  EXPECT_NE(r.err.find("WARNING: tracked folder " + agent("W2").string()), std::string::npos)
      << r.err;
  r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  // The earlier commits went with the old seed. The one local commit is what the rebuild made from
  // the files in the folder.
  EXPECT_TRUE(r.has("[Pass] tracked:agent:W1: W1 \u2192 a-W1 \u2192 1 local")) << r.all();
  EXPECT_TRUE(r.has("[Pass] tracked:project:web: web \u2192 p-web \u2192 1 local")) << r.all();
  EXPECT_EQ(in_seed({"ls-tree", "--name-only", "-r", "a-W2"}),
            "live_context.md\nmemformat.xml\nsessions.log");
}

// A git status that fails lists no changes, and an empty list must not be read as a clean
// worktree.
TEST_F(DoctorTest, AFailedGitQueryIsNeverClean) {
  make_agent_with_files("ix");
  write_file(admin_of("ix") / "index", "not an index");
  const Report r = doctor();
  EXPECT_EQ(r.status, 1) << r.all();
  // Counted by its beginning, since git's own words follow and may differ between versions.
  EXPECT_EQ(r.count("[Fail] tracked:agent:ix: ix \u2192 a-ix \u2192 git status failed: "), 1u)
      << r.all();
}

TEST_F(DoctorTest, FixPrunesUnderTheStoreLock) {
  make_agent("ada");
  fs::remove_all(agent("ada"));
  const fs::path seen = root() / "lock-at-prune";
  // Puts a script around git that acts when the prune command comes by. flock -n does not wait: if
  // it gets the lock, nobody held it and "free" is written, otherwise "held".
  wrap_git("case \"$*\" in *'worktree prune --expire=now'*) if flock -n '" +
           (tracked() / ".store.lock").string() + "' true; then echo free >> '" + seen.string() +
           "'; else echo held >> '" + seen.string() + "'; fi;; esac");
  const Report r = doctor(true);
  EXPECT_TRUE(r.has("[Pass] tracked: pruned 1 orphan worktree(s)")) << r.all();
  // The script appends, so the exact text also shows that the prune ran once; a second one would
  // add another line.
  EXPECT_EQ(testing_support::read_file(seen), "held\n");
}

TEST_F(DoctorTest, FixCleansStalePerchesAndDeadRegistryRowsOnly) {
  const std::uint32_t dead = dead_pid();
  // The test's own pid, which is sure to be alive for as long as the checks run.
  const std::uint32_t alive = common::process::current_pid();
  make_perch({.id = "stale", .pid = dead});
  make_perch({.id = "up", .pid = alive});
  // A dead pid is no fault here: the perch is not marked ready, so nothing claims that it is up.
  make_perch({.id = "down", .pid = dead, .ready = false});
  make_perch({.id = "busy"});  // the text "BUSY": its listener ended on its own
  // A dead poll whose Claude session is still there is not stale.
  auto with_parent = common::types::InfoJson::create("kept", "listen", dead, "S",
                                                     PerchState::Listener, alive, std::nullopt);
  ASSERT_TRUE(common::kivery::write_info("kept", with_parent).ok());
  // write_info stores the record and no ready mark. Without the mark "kept" would pass for being
  // down, and its live parent would not be put to the test.
  write_file(common::kivery::ready_file("kept"), "");
  write_file(common::kivery::info_file("broken"), "{not json");
  register_row("gone", dead);
  register_row("here", alive);

  Report r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(r.has("[Warn] perch:stale: stale listener perch: ready, but pid " +
                    std::to_string(dead) + " is dead and no live parent (run --fix to clean)"))
      << r.all();
  EXPECT_TRUE(r.has("[Warn] perch:broken: record " + common::kivery::info_file("broken").string() +
                    " cannot be read; write a fresh one with 'kiv setup broken' (for a live "
                    "agent: 'kiv live revive broken')"))
      << r.all();
  EXPECT_TRUE(
      r.has("[Warn] registry:gone: pid " + std::to_string(dead) + " is dead (run --fix to remove)"))
      << r.all();
  // Healthy perches and live registry rows get no line of their own; they appear in the totals
  // alone.
  for (const char* fine : {"perch:up", "perch:down", "perch:busy", "perch:kept", "registry:here"}) {
    EXPECT_EQ(r.count(fine), 0u) << fine << "\n" << r.all();
  }
  // The plain run named the faults and left the ready mark and the dead row in place.
  EXPECT_TRUE(is_ready("stale"));
  EXPECT_TRUE(common::registry::lookup("gone", common::kivery::kivery_dir()));

  r = doctor(true);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(r.has("[Pass] perch:stale: cleaned stale perch")) << r.all();
  EXPECT_TRUE(r.has("[Pass] registry:gone: removed dead row (pid " + std::to_string(dead) + ")"))
      << r.all();
  EXPECT_FALSE(is_ready("stale"));
  EXPECT_TRUE(fs::exists(common::kivery::info_file("stale"))) << "a soft stop keeps the record";
  EXPECT_FALSE(common::registry::lookup("gone", common::kivery::kivery_dir()));
  EXPECT_TRUE(common::registry::lookup("here", common::kivery::kivery_dir()));
  for (const char* kept : {"up", "busy", "kept"}) EXPECT_TRUE(is_ready(kept)) << kept;

  // --fix does not mend an unreadable record, so the test removes it; otherwise its warning would
  // remain in the last run.
  fs::remove(common::kivery::info_file("broken"));
  r = doctor();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.summary, "7 pass, 0 warn, 0 fail") << r.all();
  // The five are stale, up, down, busy and kept. The cleaned perch still counts because its record
  // was kept, and it is not stale now that its ready mark is gone.
  EXPECT_TRUE(r.has("[Pass] perches: 5 record(s), none stale")) << r.all();
  EXPECT_TRUE(r.has("[Pass] registry: 1 row(s), all live")) << r.all();
}

// These three kinds of perch belong to a wrapper that ends them itself. The run uses --fix from
// the start, to show that even then their ready marks stay.
TEST_F(DoctorTest, WrapperOwnedPerchesAreReportedButLeftAlone) {
  const std::uint32_t dead = dead_pid();
  make_perch({.id = "ada-psyche", .state = PerchState::Psyche, .pid = dead});
  make_perch({.id = "spine", .state = PerchState::Spine, .pid = dead});
  make_perch({.id = "touch", .state = PerchState::Touch, .pid = dead});
  const Report r = doctor(true);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(r.has("[Warn] perch:ada-psyche: psyche perch is up while pid " +
                    std::to_string(dead) + " is dead; left alone (its wrapper ends it)"))
      << r.all();
  EXPECT_EQ(r.count("left alone"), 3u) << r.all();
  EXPECT_EQ(r.count("cleaned"), 0u) << r.all();
  for (const char* id : {"ada-psyche", "spine", "touch"}) EXPECT_TRUE(is_ready(id)) << id;
}

TEST_F(DoctorTest, GitAbsentFails) {
  // Made while git is still on the PATH, since setting up a worktree needs it.
  make_agent("ada");
  // This folder is not created, so a search of the PATH finds no git.
  env_.set("PATH", (root() / "no-bin").string());
  const Report r = doctor(true);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(
      r.has("[Fail] tracked: git missing -- tracked-dir not versioned "
            "(commune/signoff still functional)"))
      << r.all();
  // One row stands for the whole tracked part: without git the agent's worktree cannot be
  // examined, and no row claims anything about it.
  EXPECT_EQ(r.count("tracked"), 1u) << r.all();
  EXPECT_EQ(r.summary, "6 pass, 0 warn, 1 fail") << r.all();
}

TEST_F(DoctorTest, UnusableHomeFails) {
  fs::create_directories(root() / "real-home");
  // The link can be made because home() does not exist yet; create_symlink throws if the path is
  // taken.
  fs::create_symlink(root() / "real-home", home());
  const Report r = doctor();
  EXPECT_EQ(r.status, 1) << r.all();
  // The run ends after the home row, as the other checks would all look inside a home that was
  // refused.
  ASSERT_EQ(r.lines.size(), 1u) << r.all();
  EXPECT_EQ(r.lines[0].rfind("[Fail] home: ", 0), 0u) << r.all();
  EXPECT_EQ(r.summary, "0 pass, 0 warn, 1 fail");
}

TEST(DoctorReport, RowsStayOnOneLine) {
  // Each control character becomes one space, so "\r\t" turns into two and a multi-line error
  // stays one row.
  EXPECT_EQ(kiv::doctor::render_row({"tracked", DiagStatus::Warn, "prune failed: a\nb\r\tc"}),
            "[Warn] tracked: prune failed: a b  c");
  // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, while the arrow, which is
  // valid, comes through unchanged.
  EXPECT_EQ(kiv::doctor::render_row({"registry:x\xff", DiagStatus::Pass, "ok \u2192"}),
            "[Pass] registry:x\uFFFD: ok \u2192");
  const std::vector<DiagRow> rows = {
      {"a", DiagStatus::Pass, ""}, {"b", DiagStatus::Warn, ""}, {"c", DiagStatus::Warn, ""}};
  EXPECT_EQ(kiv::doctor::render_summary(rows), "1 pass, 2 warn, 0 fail");
  // Two warnings leave the status at 0; the next line shows that a single Fail raises it to 1.
  EXPECT_EQ(kiv::doctor::exit_status(rows), 0);
  EXPECT_EQ(kiv::doctor::exit_status({{"d", DiagStatus::Fail, ""}}), 1);
}

}  // namespace
