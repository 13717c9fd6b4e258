/*
 * Runs saves of agent files against a real git store in a temporary home and reads the results
 * back with git. Most fixture tests take the same path: the agent's worktree is created or reused,
 * a file is written into it, the save names that file relative to the worktree, and the commit is
 * then looked up on the agent's branch, "a-" plus the id, in the seed. Commits beyond `main` on
 * that branch are the agent's saves, which is what the `main..HEAD` counts measure. The subject
 * and cap tests work on strings alone and need neither store nor fixture.
 */
#include "common/tracked/tracked_commit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "common/tracked/git.h"
#include "common/tracked/tracked_status.h"
#include "common/tracked/tracked_worktree.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::git::TrailerScope;
using common::tracked::cap_short_50;
using common::tracked::commit_agent_payload;
using common::tracked::commit_agent_payload_with_timeout;
using common::tracked::compose_commit_subject;
using common::tracked::ensure_agent_worktree;
using common::tracked::TrackedError;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::chrono_literals;

namespace {

class TrackedCommitTest : public testing_support::TrackedTest {
 protected:
  // Creates the agent's worktree or reuses the one it has. ASSERT cannot be used in a function
  // that returns a value, so a failure is recorded and an empty path returned; the calling test
  // goes on, and later failures in it may only follow from this one.
  fs::path worktree(const std::string& id) {
    const auto dir = ensure_agent_worktree(id);
    EXPECT_TRUE(dir.ok()) << dir.error().message();
    return dir.ok() ? *dir : fs::path();
  }
  // Takes the raw output of git_run: `%B` ends in the message's own newline and git log adds
  // another, and the exact comparison below counts both. Results of git_ok are compared without a
  // final newline.
  std::string last_message(const std::string& id) {
    return testing_support::git_run(agent(id), {"log", "-1", "--format=%B"}).out;
  }
};

// The trailers describe the repository the process stands in, not the agent's worktree that
// receives the commit. The change of directory therefore has to come before the save, and the head
// of `some-project` is the one expected.
TEST_F(TrackedCommitTest, MessageIsSubjectBlankLineAndTheCurrentDirectorysTrailers) {
  const fs::path repo = root() / "some-project";
  const std::string head = testing_support::make_repo(repo, "feat: the user's work");
  testing_support::ScopedCwd cwd(repo);
  write_file(worktree("ada") / "live_context.md", "hello world\n");

  const std::string subject = compose_commit_subject("commune", "ada", "echo", "hello world");
  const auto done = commit_agent_payload("ada", {"live_context.md"}, subject);
  ASSERT_TRUE(done.ok()) << done.error().message();

  EXPECT_EQ(last_message("ada"),
            "commune: ada echo \u2014 hello world\n\nMachine: " + common::git::machine_name() +
                "\nProject: some-project\nBranch: main\nHead-SHA: " + head +
                "\nHead-Subject: feat: the user's work\n\n");
  // Author and committer are both the fixed bootstrap identity, whoever runs the save.
  EXPECT_EQ(git_ok(agent("ada"), {"log", "-1", "--format=%an <%ae> / %cn <%ce>"}),
            "nuq-bootstrap <nuq-bootstrap@localhost> / nuq-bootstrap <nuq-bootstrap@localhost>");
}

// Sets no directory of its own, so the save runs where the fixture left the process. With no
// repository there, the three trailers taken from git are left out altogether instead of being
// written empty.
TEST_F(TrackedCommitTest, OutsideAnyRepositoryTheTrailersHoldMachineAndProjectOnly) {
  write_file(worktree("bo") / "live_context.md", "x\n");
  const auto done = commit_agent_payload_with_timeout(
      "bo", {"live_context.md"},
      compose_commit_subject("migrate", "bo", "live_context", "from migration"), 2000ms);
  ASSERT_TRUE(done.ok()) << done.error().message();
  const std::string message = last_message("bo");
  // rfind with position 0 can match only at the start, so this is a prefix test; the machine's
  // name after it varies and is left open.
  EXPECT_EQ(message.rfind("migrate: bo live_context \u2014 from migration\n\nMachine: ", 0), 0u)
      << message;
  EXPECT_NE(message.find("\nProject: cwd\n"), std::string::npos) << message;
  for (const char* absent : {"Branch:", "Head-SHA:", "Head-Subject:"}) {
    EXPECT_EQ(message.find(absent), std::string::npos) << message;
  }
}

TEST_F(TrackedCommitTest, TwoFilesInOneCommitAndNothingChangedIsAFailure) {
  const fs::path dir = worktree("cy");
  write_file(dir / "live_context.md", "ctx\n");
  write_file(dir / "memformat.xml", "<m/>\n");
  const std::vector<std::string> files = {"live_context.md", "memformat.xml"};
  const std::string subject =
      compose_commit_subject("context-save", "cy", "live_context", "with memformat");
  ASSERT_TRUE(commit_agent_payload("cy", files, subject).ok());
  // The empty format drops the commit header, leaving just the paths the commit touched.
  EXPECT_EQ(git_ok(dir, {"show", "--name-only", "--format=", "HEAD"}),
            "live_context.md\nmemformat.xml");

  // The same files with the same content leave git nothing to commit. That comes back as
  // GitFailed, not as a quiet success, so callers that may save unchanged files have to expect it.
  const auto again = commit_agent_payload("cy", files, subject);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_EQ(git_ok(dir, {"rev-list", "--count", "main..HEAD"}), "1");

  // A name that does not exist fails too, and the detail has to carry the name so the caller can
  // tell which file was meant.
  const auto missing = commit_agent_payload("cy", {"no-such-file"}, subject);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_NE(missing.error().detail.find("no-such-file"), std::string::npos);
}

TEST_F(TrackedCommitTest, CallerIdentityVariablesChangeNoAuthor) {
  write_file(worktree("di") / "live_context.md", "x\n");
  // Git prefers the GIT_AUTHOR_* and GIT_COMMITTER_* variables to user.name and user.email from
  // its configuration, so setting the identity by configuration alone would let these through.
  env_.set("GIT_AUTHOR_NAME", "Intruder");
  env_.set("GIT_COMMITTER_EMAIL", "intruder@example.invalid");
  env_.set("EMAIL", "intruder@example.invalid");
  ASSERT_TRUE(commit_agent_payload("di", {"live_context.md"}, "s").ok());
  env_.unset("GIT_AUTHOR_NAME");
  env_.unset("GIT_COMMITTER_EMAIL");
  EXPECT_EQ(git_ok(agent("di"), {"log", "-1", "--format=%an <%ae> / %cn <%ce>"}),
            "nuq-bootstrap <nuq-bootstrap@localhost> / nuq-bootstrap <nuq-bootstrap@localhost>");
}

TEST_F(TrackedCommitTest, PathsOutsideTheWorktreeAreRefusedBeforeGit) {
  const fs::path dir = worktree("ed");
  write_file(root() / "outside.txt", "secret\n");
  // An absolute path, one that climbs out at once, one that goes down first, the parent itself and
  // an empty name. "a/../../x" enters `a`, returns to the worktree, then leaves it, ending at
  // "../x"; looking only at the first component would miss it.
  for (const std::string& file : std::vector<std::string>{
           (root() / "outside.txt").string(), "../../../../outside.txt", "a/../../x", "..", ""}) {
    const auto got = commit_agent_payload("ed", {file}, "s");
    ASSERT_FALSE(got.ok()) << file;
    EXPECT_EQ(got.error(),
              TrackedError::git_failed("refusing to stage a path outside the worktree: " + file));
  }
  // No commit and an empty status together show that the refusal came before anything was staged.
  EXPECT_EQ(git_ok(dir, {"rev-list", "--count", "main..HEAD"}), "0");
  EXPECT_EQ(git_ok(dir, {"status", "--porcelain"}), "");
}

TEST_F(TrackedCommitTest, LeftoverGitLocksOfAKilledGit) {
  const fs::path dir = worktree("fa");
  // In a linked worktree `.git` is a file, so git is asked for the real directory. The index and
  // its lock belong to this one worktree, while branches are shared, which is why the ref lock
  // lies in the seed.
  const std::string git_dir = git_ok(dir, {"rev-parse", "--absolute-git-dir"});
  const fs::path index_lock = fs::path(git_dir) / "index.lock";
  const fs::path ref_lock = seed() / "refs" / "heads" / "a-fa.lock";

  // Older than the limit: left by a git that was killed; removed.
  write_file(index_lock, "");
  write_file(ref_lock, "");
  // The age of a lock is judged by its modification time, so moving it ten seconds back stands in
  // for waiting.
  const auto old = fs::file_time_type::clock::now() - 10s;
  fs::last_write_time(index_lock, old);
  fs::last_write_time(ref_lock, old);
  write_file(dir / "live_context.md", "one\n");
  testing::internal::CaptureStderr();
  const auto done = commit_agent_payload("fa", {"live_context.md"}, "one");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_FALSE(fs::exists(index_lock));
  EXPECT_FALSE(fs::exists(ref_lock));
  EXPECT_NE(err.find("WARNING: removed stale git lock " + index_lock.string()), std::string::npos)
      << err;

  // Not older than the limit: somebody's git may be at work; left alone.
  write_file(index_lock, "");
  // A time in the future gives a negative age, so the lock cannot pass the limit however slowly
  // the test runs. With the lock in place git refuses to touch the index, and the save fails.
  fs::last_write_time(index_lock, fs::file_time_type::clock::now() + 60s);
  write_file(dir / "live_context.md", "two\n");
  const auto refused = commit_agent_payload("fa", {"live_context.md"}, "two");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_TRUE(fs::exists(index_lock));
}

// Two gate files line the children up. Each waits for `go`, makes its worktree, writes its file
// and reports with its ready file; the parent opens `commit_now` only when all have reported.
// Creation and committing are thus each raced on their own.
TEST_F(TrackedCommitTest, ProcessesRacingOnAnEmptyHome) {
  // Four processes share one agent, four have their own; all start at once
  // on a home without a store, and then all commit a file of their own at
  // once.
  const std::vector<std::string> ids = {"shared", "shared", "shared", "shared",
                                        "solo0",  "solo1",  "solo2",  "solo3"};
  const fs::path go = root() / "go";
  const fs::path commit_now = root() / "commit-now";
  auto ready = [&](std::size_t i) { return root() / ("ready" + std::to_string(i)); };
  auto wait_for = [](const fs::path& p) {
    while (!fs::exists(p)) std::this_thread::sleep_for(1ms);
  };
  std::vector<std::unique_ptr<testing_support::ForkedChild>> children;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // `i` is captured by value so that each child keeps its own number while the loop moves on.
    children.push_back(std::make_unique<testing_support::ForkedChild>([&, i] {
      wait_for(go);
      const auto dir = ensure_agent_worktree(ids[i]);
      // Different exit codes show which step failed: 10 for the worktree, 11 for the commit.
      if (!dir) return 10;
      const std::string file = "file" + std::to_string(i) + ".txt";
      write_file(*dir / file, "from " + std::to_string(i) + "\n");
      // Reported only after the file is written, so when the commits start the shared worktree
      // already holds the files of all four children. A save that staged everything it found would
      // sweep up its neighbours' files.
      write_file(ready(i), "");
      wait_for(commit_now);
      const auto done = commit_agent_payload_with_timeout(ids[i], {file}, "commit " + file, 20s);
      if (!done) {
        std::fprintf(stderr, "child %zu: %s\n", i, done.error().message().c_str());
        return 11;
      }
      return 0;
    }));
  }
  write_file(go, "");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(ready(i)); })) << i;
  }
  write_file(commit_now, "");
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);

  // Searches all branches: two processes that each made a seed commit would show the subject
  // twice.
  EXPECT_EQ(in_seed({"log", "--all", "--format=%s", "--grep=init: tracked seed"}),
            "init: tracked seed");
  // Eight children but five ids: the four that use "shared" must end up in one worktree.
  EXPECT_EQ(worktree_entries().size(), 5u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string file = "file" + std::to_string(i) + ".txt";
    EXPECT_EQ(in_seed({"show", "a-" + ids[i] + ":" + file}), "from " + std::to_string(i)) << file;
    // Each commit holds its own file only: the commits took turns.
    EXPECT_EQ(
        in_seed({"log", "-1", "--format=", "--name-only", "--grep=commit " + file, "a-" + ids[i]}),
        file);
  }
  EXPECT_EQ(subjects("a-shared").size(), 5u);  // four commits and the bootstrap
}

// The body is shortened as by cap_short_50, and if nothing is left of it the dash goes too: "   \n
// " gives just "signoff: id init_signoff". A subject must stay on one line, or the rest would run
// into the message body.
TEST(TrackedSubjects, ComposeCommitSubject) {
  const struct {
    std::string kind, event, body, want;
  } cases[] = {
      {"commune", "echo", "phase 24 wave 2 done", "commune: id echo \u2014 phase 24 wave 2 done"},
      {"commune", "echo", "", "commune: id echo"},
      {"signoff", "init_signoff", "   \n  ", "signoff: id init_signoff"},
      {"commune", "echo", "first\nsecond", "commune: id echo \u2014 first"},
      {"commune", "echo", std::string(60, 'a'),
       "commune: id echo \u2014 " + std::string(50, 'a') + "\u2026"},
      {"signoff", "echo", "ok", "signoff: id echo \u2014 ok"},
      {"context-save", "echo", "ok", "context-save: id echo \u2014 ok"},
      {"amend-signoff", "echo", "ok", "amend-signoff: id echo \u2014 ok"},
      {"sessions", "echo", "ok", "sessions: id echo \u2014 ok"},
      {"migrate", "echo", "ok", "migrate: id echo \u2014 ok"},
  };
  for (const auto& c : cases) {
    const std::string got = compose_commit_subject(c.kind, "id", c.event, c.body);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

// The limit counts characters, not bytes: fifty of these emoji take 200 bytes and still fit. The
// ellipsis comes on top of the fifty. Only the first line counts, even when blank, so "\r\nlater"
// gives nothing. Trimming covers Unicode spaces. An invalid byte becomes one U+FFFD: after 49
// letters it is the fiftieth character, and the rest is cut.
TEST(TrackedSubjects, CapShort50) {
  std::string emoji51, emoji50;
  for (int i = 0; i < 51; ++i) emoji51 += "\U0001F389";
  for (int i = 0; i < 50; ++i) emoji50 += "\U0001F389";
  const struct {
    std::string in, want;
  } cases[] = {
      {std::string(60, 'a'), std::string(50, 'a') + "\u2026"},
      {std::string(50, 'a'), std::string(50, 'a')},
      {"short body", "short body"},
      {emoji51, emoji50 + "\u2026"},
      {"", ""},
      {"   ", ""},
      {"\n\n", ""},
      {"\r\nlater", ""},
      {"  both ends \t\nrest", "both ends"},
      {"\u3000wide blank\u00a0", "wide blank"},
      {std::string(49, 'b') + "\xff\xfe"
                              "cd",
       std::string(49, 'b') + "\uFFFD\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_short_50(c.in), c.want) << c.in;
}

// A home once open to others may hold a store configuration they wrote:
// programs named there (a file-system monitor, filter, diff and merge
// drivers, hooks, a pager, a credential helper) never run on a save or
// during the doctor's look at the store, while the save itself works.
TEST_F(TrackedCommitTest, ProgramsTheStoresConfigurationNamesNeverRun) {
  const fs::path dir = worktree("ada");
  // Every planted program appends to this file, so its mere existence proves that one ran, and its
  // content tells which.
  const fs::path ran = root() / "ran";
  const fs::path program = root() / "planted.sh";
  // The closing `cat` passes the input through, so as a filter the program would leave the saved
  // text intact; only the trace in `ran` would give it away.
  write_file(program, "#!/bin/sh\necho \"$0 $*\" >> '" + ran.string() + "'\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string p = program.string();
  {
    // Appended after the store exists, since its own settings must stay, and for keys with one
    // value git takes the last. With `required = true` git treats a filter that is missing or
    // fails as an error, so the save also has to succeed with that setting present.
    std::ofstream config(seed() / "config", std::ios::app);
    config << "[core]\n\tfsmonitor = " << p << "\n\tpager = " << p << "\n\teditor = " << p
           << "\n\thooksPath = " << root().string() << "\n[filter \"evil\"]\n\tclean = " << p
           << "\n\tsmudge = " << p << "\n\trequired = true\n[diff \"evil\"]\n\ttextconv = " << p
           << "\n\tcommand = " << p << "\n[merge \"evil\"]\n\tdriver = " << p
           << "\n[merge \"text\"]\n\tdriver = " << p << "\n[credential]\n\thelper = !" << p
           << "\n[alias]\n\tadd = !" << p << "\n\tcommit = !" << p << "\n\tstatus = !" << p << "\n";
  }
  // A filter, diff or merge driver is used only for paths whose attributes name it. Both places
  // git reads attributes from are filled, the shared info directory and the worktree itself.
  fs::create_directories(seed() / "info");
  write_file(seed() / "info" / "attributes", "* filter=evil diff=evil merge=text\n");
  write_file(dir / ".gitattributes", "* filter=evil diff=evil merge=evil\n");
  // The configured hooksPath is root(), so this is where git would look for the hook. It must be
  // executable, because git skips hooks that are not.
  write_file(root() / "post-commit", "#!/bin/sh\necho hook >> '" + ran.string() + "'\n");
  fs::permissions(root() / "post-commit", fs::perms::owner_all);

  write_file(dir / "live_context.md", "saved\n");
  const auto done = commit_agent_payload("ada", {"live_context.md"}, "commune: ada saved");
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(git_ok(seed(), {"show", "a-ada:live_context.md"}), "saved");
  (void)common::tracked::doctor_status();
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
}

// Files another user could leave in the store of a home once open cannot
// move a save: neither a worktree's own configuration naming their folder
// as its work tree, nor a `commondir` naming their repository. The save
// lands in the agent's branch of the seed, with the agent's text.
TEST_F(TrackedCommitTest, PlantedStoreFilesMoveNoSave) {
  struct Case {
    // `admin` is the worktree's own directory inside the store, `theirs` a folder or repository
    // outside it.
    std::string name;
    std::function<void(const fs::path& admin, const fs::path& theirs)> plant;
  };
  const std::vector<Case> cases = {
      {"config.worktree names their work tree",
       [&](const fs::path& admin, const fs::path& theirs) {
         // Git reads config.worktree only when this extension is on, so the shared configuration
         // has to be changed as well.
         std::ofstream(seed() / "config", std::ios::app)
             << "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n";
         // Same file name as the agent's, different text: a save that followed the planted work
         // tree would commit this one.
         write_file(theirs / "live_context.md", "their text\n");
         write_file(admin / "config.worktree",
                    "[core]\n\tbare = false\n\tworktree = " + theirs.string() + "\n");
       }},
      {"commondir names their repository",
       [&](const fs::path& admin, const fs::path& theirs) {
         testing_support::git_ok(root(), {"init", "-q", "--bare", theirs.string()});
         // `commondir` tells git where a worktree's shared objects and refs are. If followed, the
         // commit would land in this other repository and the seed's branch would lack it.
         write_file(admin / "commondir", theirs.string() + "\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case changes the seed's configuration, so each case starts by dropping the whole
    // home; worktree() then builds a new store.
    fs::remove_all(home());
    fs::remove_all(root() / "theirs");
    const fs::path dir = worktree("ada");
    const auto admin = common::git::linked_admin(dir);
    ASSERT_TRUE(admin.has_value());
    c.plant(*admin, root() / "theirs");
    // Only root can give files away. Run as root, the test also covers files owned by another
    // user; otherwise they keep the test's own owner and the save must still land in the seed.
    if (testing_support::running_as_root()) {
      for (const auto& planted : fs::recursive_directory_iterator(*admin)) {
        (void)::chown(planted.path().c_str(), testing_support::NOBODY_UID,
                      testing_support::NOBODY_UID);
      }
    }

    write_file(dir / "live_context.md", "the agent's text\n");
    const auto done = commit_agent_payload("ada", {"live_context.md"}, "commune: ada saved");
    ASSERT_TRUE(done.ok()) << done.error().message();
    // Read from the seed's branch, this checks both things at once: where the commit went and
    // whose text it holds.
    EXPECT_EQ(in_seed({"show", "a-ada:live_context.md"}), "the agent's text");
  }
}

// The seed and a worktree found open to others (a home once open to them,
// or git's own umask) are closed by the next use of the store.
TEST_F(TrackedCommitTest, TheSeedAndAWorktreeFoundOpenAreClosed) {
  const fs::path dir = worktree("ada");
  for (const fs::path& p : {seed(), dir}) {
    fs::permissions(p, fs::perms::all, fs::perm_options::replace);
  }
  // Called for its effect: asking for a worktree that already exists must also close it and the
  // seed.
  worktree("ada");
  for (const fs::path& p : {seed(), dir}) {
    // The mask leaves out the set-id and sticky bits, so only the read, write and execute bits are
    // compared: 0777 before, 0700 after.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
}

}  // namespace
