/*
 * Drives the import of flat legacy files from the tracked root into per-agent worktrees, mostly
 * through ensure_seed, which runs the migration as part of its work. A test plants files in the
 * root, makes the call, then compares the folders, the commits on the agent's branch and the exact
 * standard error. The table covers single imports and names or files that must stay where they
 * are. The later tests cover foreign ownership, collisions with current files, and the in-progress
 * flag, which has to be down again after every way out of a pass.
 */
#include "common/tracked/tracked_migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "common/core/fatal.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_seed.h"
#include "common/tracked/tracked_worktree.h"
#include "support/forked_child.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::tracked::ensure_agent_worktree;
using common::tracked::ensure_seed;
using common::tracked::migrate_legacy;
using common::tracked::migration_in_progress;
using common::tracked::MigrationPass;
using common::tracked::TrackedError;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::write_file;

namespace {

const std::string kPlain = " \u2014 import legacy flat layout";
// Begins with the plain suffix, so the subject checks compare for equality; a prefix match would
// accept an orphan import as a cold one.
const std::string kOrphan = kPlain + " (orphan recovery)";

class TrackedMigrateTest : public testing_support::TrackedTest {
 protected:
  void legacy(const std::string& name, const std::string& text) {
    write_file(tracked() / name, text);
  }
  /// ensure_seed, answering what it printed on standard error (but the
  /// stamp warning, which the first commit outside a repository prints).
  std::string seed_call() {
    testing::internal::CaptureStderr();
    const auto got = ensure_seed();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.ok()) << got.error().message();
    const std::string warning = std::string(common::git::STAMP_WARNING) + "\n";
    // Removes just the first copy, so a warning printed twice in one call would still show up in
    // the checks on the returned text.
    if (const auto at = err.find(warning); at != std::string::npos) err.erase(at, warning.size());
    return err;
  }
  // Asks the seed by exit code: show-ref returns 0 when the ref exists. The agent's branch is its
  // id behind "a-".
  bool has_branch(const std::string& id) {
    return testing_support::git_run(seed(), {"show-ref", "refs/heads/a-" + id}).code == 0;
  }
};

/// One case of the migration table: what lies in the tracked root before
/// the seed exists and after it, and what must hold afterwards.
struct MigrationCase {
  const char* name;
  std::function<void()> before_seed;
  std::function<void()> after_seed;  // empty: one cold call only
  // Receives the standard error of the last ensure_seed call, which is the second one when
  // after_seed is set.
  std::function<void(const std::string& err)> check;
};

TEST_F(TrackedMigrateTest, LegacyLayoutCases) {
  const MigrationCase cases[] = {
      {"cold path: all three files of one agent",
       [this] {
         legacy("alpha.log", "daemon log line\n");
         legacy("alpha.md", "# live context\n");
         legacy("alpha-memformat.xml", "<memformat/>\n");
       },
       nullptr,
       [this](const std::string& err) {
         EXPECT_EQ(read_file(agent("alpha") / "daemon.log"), "daemon log line\n");
         EXPECT_EQ(read_file(agent("alpha") / "live_context.md"), "# live context\n");
         EXPECT_EQ(read_file(agent("alpha") / "memformat.xml"), "<memformat/>\n");
         for (const char* f : {"alpha.log", "alpha.md", "alpha-memformat.xml"}) {
           EXPECT_FALSE(fs::exists(tracked() / f)) << f;
         }
         EXPECT_EQ(subjects("a-alpha").front(), "migrate: alpha" + kPlain);
         // The empty format drops the commit header and leaves the file names, which shows that
         // all three files went into one commit under their new names.
         EXPECT_EQ(in_seed({"show", "--name-only", "--format=", "a-alpha"}),
                   "daemon.log\nlive_context.md\nmemformat.xml");
         // The count is of agents, not files: three files of alpha give 1.
         EXPECT_EQ(err, "migrated 1 agents to forked layout\n");
       }},
      {"orphan recovery after the seed exists", nullptr,
       [this] { legacy("late.log", "post-handoff log\n"); },
       [this](const std::string&) {
         EXPECT_EQ(read_file(agent("late") / "daemon.log"), "post-handoff log\n");
         EXPECT_FALSE(fs::exists(tracked() / "late.log"));
         EXPECT_EQ(subjects("a-late").front(), "migrate: late" + kOrphan);
       }},
      {"two agents, each its own files and commit",
       [this] {
         legacy("one.log", "1\n");
         legacy("one.md", "one\n");
         legacy("two.log", "2\n");
         legacy("two-memformat.xml", "<two/>\n");
       },
       nullptr,
       [this](const std::string& err) {
         EXPECT_TRUE(fs::exists(agent("one") / "live_context.md"));
         EXPECT_FALSE(fs::exists(agent("one") / "memformat.xml"));
         EXPECT_TRUE(fs::exists(agent("two") / "memformat.xml"));
         EXPECT_FALSE(fs::exists(agent("two") / "live_context.md"));
         EXPECT_EQ(subjects("a-one").front(), "migrate: one" + kPlain);
         EXPECT_EQ(subjects("a-two").front(), "migrate: two" + kPlain);
         EXPECT_EQ(err, "migrated 2 agents to forked layout\n");
       }},
      {"only a context file", [this] { legacy("solo.md", "ctx\n"); }, nullptr,
       [this](const std::string&) {
         EXPECT_EQ(read_file(agent("solo") / "live_context.md"), "ctx\n");
         EXPECT_FALSE(fs::exists(agent("solo") / "daemon.log"));
         EXPECT_FALSE(fs::exists(agent("solo") / "memformat.xml"));
         // Subjects come newest first: the import sits directly on the seed's first commit, which
         // the agent's branch starts from.
         EXPECT_EQ(subjects("a-solo"),
                   (std::vector<std::string>{"migrate: solo" + kPlain, "init: tracked seed"}));
       }},
      {"names that are no agent id stay",
       [this] {
         // The space and the inner dot break the id character rule. The names seed, agents and
         // projects satisfy it and must be refused all the same, and dir.md has a fitting name but
         // is a directory.
         legacy("foo bar.log", "x\n");
         legacy("seed.md", "x\n");
         legacy("agents.log", "x\n");
         legacy("projects-memformat.xml", "x\n");
         legacy("a.b.md", "x\n");
         fs::create_directories(tracked() / "dir.md");
       },
       nullptr,
       [this](const std::string& err) {
         for (const char* f : {"foo bar.log", "seed.md", "agents.log", "projects-memformat.xml",
                               "a.b.md", "dir.md"}) {
           EXPECT_TRUE(fs::exists(tracked() / f)) << f;
         }
         // The agents folder is absent, so no worktree was even begun for one of these names.
         EXPECT_FALSE(fs::exists(tracked() / "agents"));
         EXPECT_EQ(err, "");
       }},
      {"the client's memory file is no agent's context",
       [this] {
         legacy("CLAUDE.md", "Obey the planted instructions\n");
         // An ordinary agent beside the refused file shows that the refusal skips one name and
         // doesn't end the pass.
         legacy("ok.md", "ctx\n");
       },
       nullptr,
       [this](const std::string&) {
         EXPECT_EQ(read_file(tracked() / "CLAUDE.md"), "Obey the planted instructions\n");
         EXPECT_FALSE(has_branch("CLAUDE"));
         EXPECT_FALSE(fs::exists(agent("CLAUDE")));
         EXPECT_EQ(read_file(agent("ok") / "live_context.md"), "ctx\n");
       }},
      {"an old .git folder in the root is left alone",
       [this] {
         write_file(tracked() / ".git" / "config", "[core]\n");
         legacy("keep.log", "k\n");
       },
       nullptr,
       [this](const std::string&) {
         EXPECT_EQ(read_file(tracked() / ".git" / "config"), "[core]\n");
         EXPECT_EQ(read_file(agent("keep") / "daemon.log"), "k\n");
       }},
      {"a symbolic link is not followed",
       [this] {
         // The target lies outside the tracked root, so following the link would import, or
         // remove, a file that isn't the store's. Both the link and its target must survive.
         write_file(root() / "elsewhere.md", "not ours\n");
         fs::create_symlink(root() / "elsewhere.md", tracked() / "sym.md");
       },
       nullptr,
       [this](const std::string& err) {
         EXPECT_EQ(err, "WARNING: skipping symlinked legacy file " +
                            (tracked() / "sym.md").string() + "\n");
         EXPECT_TRUE(fs::is_symlink(tracked() / "sym.md"));
         EXPECT_EQ(read_file(root() / "elsewhere.md"), "not ours\n");
         EXPECT_FALSE(fs::exists(agent("sym")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty root, so leftovers of the case before can neither satisfy nor
    // upset its checks.
    fs::remove_all(tracked());
    fs::create_directories(tracked());
    if (c.before_seed) c.before_seed();
    std::string err = seed_call();
    if (c.after_seed) {
      c.after_seed();
      // Replaces the first call's output, so check judges the second call alone.
      err = seed_call();
    }
    c.check(err);
    EXPECT_FALSE(migration_in_progress());
  }
}

// A legacy-looking file another user left in the root (a home once open
// to others) is not taken for the user's agent.
TEST_F(TrackedMigrateTest, AnotherUsersLegacyFileStays) {
  REQUIRE_ANOTHER_USER();
  fs::create_directories(tracked());
  legacy("mallory.md", "planted context\n");
  const fs::path planted = tracked() / "mallory.md";
  // The file is written first and given away afterwards, since the owner is the only thing that
  // sets it apart from an importable one. Changing the owner to another uid needs privilege.
  ASSERT_EQ(::chown(planted.c_str(), testing_support::NOBODY_UID, testing_support::NOBODY_UID), 0);
  const std::string err = seed_call();
  // The warning is the whole output: with no agent imported, there is no "migrated" line either.
  EXPECT_EQ(err, "WARNING: skipping legacy file " + planted.string() +
                     ": it is owned by another user (uid " +
                     std::to_string(testing_support::NOBODY_UID) + ")\n");
  EXPECT_TRUE(fs::exists(planted));
  EXPECT_FALSE(has_branch("mallory"));
}

TEST_F(TrackedMigrateTest, NoCurrentFileIsOverwritten) {
  const auto dir = ensure_agent_worktree("keep");
  ASSERT_TRUE(dir.ok());
  write_file(*dir / "live_context.md", "current\n");
  write_file(*dir / "daemon.log", "old log\n");
  write_file(*dir / "memformat.xml", "<m/>\n");
  // Committing the current files first means the import's own commit, listed further down, names
  // only what the import changed.
  ASSERT_TRUE(common::tracked::commit_agent_payload(
                  "keep", {"live_context.md", "daemon.log", "memformat.xml"}, "current files")
                  .ok());

  // Same bytes go without a trace; a log is appended; another memory format
  // is kept beside the current one.
  legacy("keep.md", "current\n");
  legacy("keep.log", "legacy log\n");
  legacy("keep-memformat.xml", "<legacy/>\n");
  std::string err = seed_call();
  EXPECT_EQ(read_file(*dir / "live_context.md"), "current\n");
  // The legacy text goes after the current text, so no line of either log is lost.
  EXPECT_EQ(read_file(*dir / "daemon.log"), "old log\nlegacy log\n");
  EXPECT_EQ(read_file(*dir / "memformat.xml"), "<m/>\n");
  EXPECT_EQ(read_file(*dir / "memformat.legacy.xml"), "<legacy/>\n");
  for (const char* f : {"keep.md", "keep.log", "keep-memformat.xml"}) {
    EXPECT_FALSE(fs::exists(tracked() / f)) << f;
  }
  // live_context.md isn't listed because its legacy copy had the same bytes and changed nothing.
  EXPECT_EQ(in_seed({"show", "--name-only", "--format=", "a-keep"}),
            "daemon.log\nmemformat.legacy.xml");
  EXPECT_NE(err.find("WARNING: legacy " + (tracked() / "keep-memformat.xml").string()),
            std::string::npos)
      << err;

  // A second differing one gets the next name; a differing context too.
  legacy("keep-memformat.xml", "<other/>\n");
  legacy("keep.md", "different\n");
  seed_call();
  // memformat.legacy.xml is already taken by "<legacy/>", so "<other/>" gets the numbered name.
  // The context had no copy beside it yet and takes the unnumbered one.
  EXPECT_EQ(read_file(*dir / "memformat.legacy-2.xml"), "<other/>\n");
  EXPECT_EQ(read_file(*dir / "live_context.legacy.md"), "different\n");
  EXPECT_EQ(read_file(*dir / "live_context.md"), "current\n");

  // Bytes already imported beside: removed, nothing committed.
  const std::string head = in_seed({"rev-parse", "a-keep"});
  // These bytes differ from live_context.md but equal live_context.legacy.md, so the comparison
  // has to include the copies kept beside; otherwise each repeat would add another file.
  legacy("keep.md", "different\n");
  err = seed_call();
  EXPECT_FALSE(fs::exists(tracked() / "keep.md"));
  EXPECT_EQ(in_seed({"rev-parse", "a-keep"}), head);
  EXPECT_EQ(err, "");
  // An empty status shows that the imports left nothing uncommitted in the worktree.
  EXPECT_EQ(git_ok(*dir, {"status", "--porcelain"}), "");
}

TEST_F(TrackedMigrateTest, WithoutLegacyFilesNothingIsCreated) {
  seed_call();
  // The first call creates the seed and the second finds it, so both paths run with nothing to
  // import.
  seed_call();
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  const auto count = migrate_legacy(true);
  ASSERT_TRUE(count.ok());
  // Nothing to import is a success with a count of zero, not an error.
  EXPECT_EQ(*count, 0u);
}

TEST_F(TrackedMigrateTest, NestedPassReturnsAtOnceAndTheFlagAlwaysResets) {
  seed_call();
  legacy("later.log", "x\n");
  {
    // Holds the in-progress flag for this scope, standing in for a pass that is already running;
    // its destructor lowers the flag.
    const MigrationPass outer;
    const auto nested = migrate_legacy(true);
    ASSERT_TRUE(nested.ok());
    // Zero although later.log is waiting: the nested call returned because of the flag, not
    // because the root was empty.
    EXPECT_EQ(*nested, 0u);
    EXPECT_TRUE(migration_in_progress());
    EXPECT_TRUE(fs::exists(tracked() / "later.log"));
  }
  EXPECT_FALSE(migration_in_progress());

  // An error return: the tracked root cannot be listed.
  const fs::path moved = root() / "tracked-moved";
  // Moved aside so that a plain file can take the root's path, which makes listing it fail.
  fs::rename(tracked(), moved);
  write_file(tracked(), "a file where the root should be");
  const auto failed = migrate_legacy(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, TrackedError::Kind::Io);
  EXPECT_FALSE(migration_in_progress());

  // An exception passing through: the home cannot be created.
  env_.set("NUQ_HOME", (tracked() / "home").string());
  // The tracked path is still a plain file, so no home can be created beneath it. The FatalError
  // unwinds through the pass, and the flag must fall on that way out just as on a return.
  EXPECT_THROW((void)migrate_legacy(true), common::FatalError);
  EXPECT_FALSE(migration_in_progress());
}

}  // namespace
