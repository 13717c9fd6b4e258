#include "common/tracked/git.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/platform/process.h"
#include "common/platform/spawn.h"
#include "common/tracked/tracked_worktree.h"
#include "support/git_fixture.h"
#include "support/temp_home.h"
#include "support/test_child.h"

namespace fs = std::filesystem;
using common::git::cap_subject_72;
using common::git::commit_trailers;
using common::git::commits_since_in;
using common::git::commits_unpulled_in;
using common::git::event_attrs;
using common::git::GitError;
using common::git::run_git;
using common::git::run_git_in;
using common::git::Stamp;
using common::git::stamp_at;
using common::git::trailer_value;
using common::git::TrailerScope;
using common::git::yaml_frontmatter;
using common::git::yaml_quote;
using testing_support::add_commit;
using testing_support::fakes_dir;
using testing_support::git_ok;
using testing_support::make_repo;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::chrono_literals;

namespace {

// Limit for calls whose speed is not under test, so that a slow machine does not turn a check of
// the answer into a timeout.
constexpr auto kGenerous = 20s;
/// A call bounded by a 300 or 500 ms limit ends within a fraction of a
/// second on an idle machine; the children it must not wait for run 30 s.
/// The bound leaves room for a heavily shared machine.
constexpr auto kEndsAtTheLimit = 5s;

/// "-c alias.x=!<shell>" and "x": git runs the shell line as the command,
/// which gives a test exact outputs, exit codes and hangs from real git.
std::vector<std::string> alias(const std::string& shell) {
  // The shell line is a single argument, so quotes inside it are read by the shell. A backslash
  // doubled in C++ arrives there as one, and printf turns the resulting \n into a line end.
  return {"-c", "alias.x=!" + shell, "x"};
}

class GitTest : public testing_support::TempHomeTest {
 protected:
  GitTest() {
    fs::create_directories(root() / "user");
    // A test sets no git variable of its own unless it means to.
    for (const char* v : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_AUTHOR_NAME",
                          "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "COMPUTERNAME"}) {
      // An inherited GIT_DIR or GIT_WORK_TREE would point git at another repository, and
      // COMPUTERNAME would take the place of the host's name in stamps.
      env_.unset(v);
    }
    // What git answers, not how fast, is under test; the tests of the limit
    // itself take this away.
    env_.set("KIV_TEST_GIT_LIMIT_SCALE", "20");
  }
};

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that ended but was not
// yet reaped. Only -1 with ECHILD means that no child is left. The call reaps a finished child it
// finds, so a second call could succeed where the first one failed.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// ---------------------------------------------------------------------------
// Runners

TEST_F(GitTest, OutputIsTrimmedByBothRunners) {
  const auto args = alias("printf '\\n  abc  \\n'");
  const auto got = run_git(args, std::nullopt, kGenerous);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "abc");
  EXPECT_EQ(run_git_in(args, root()), "abc");
}

TEST_F(GitTest, FailureKeepsStandardErrorWhole) {
  const auto got = run_git(alias("printf 'fatal: boom\\n' >&2; exit 3"), std::nullopt, kGenerous);
  ASSERT_FALSE(got.ok());
  // The detail keeps the final line end as git wrote it; only message() trims it.
  EXPECT_EQ(got.error(), (GitError{GitError::Kind::NonZeroExit, "fatal: boom\n"}));
  EXPECT_EQ(got.error().message(), "git: nonzero exit: fatal: boom");
  // Output written before a failing exit does not count: the exit code decides, so "out" is
  // dropped.
  EXPECT_EQ(run_git_in(alias("printf 'out'; exit 3"), root()), std::nullopt);
}

TEST_F(GitTest, GitMissingFromThePath) {
  env_.set("PATH", "");
  const auto got = run_git({"--version"}, std::nullopt, 500ms);
  ASSERT_FALSE(got.ok());
  // No git can be found on an empty PATH, so the failure comes from starting the process and is
  // told apart from a git that ran and failed.
  EXPECT_EQ(got.error().kind, GitError::Kind::SpawnFailed);
  EXPECT_EQ(got.error().message(), "git: spawn failed (binary missing?)");
  EXPECT_EQ(run_git_in({"--version"}, root()), std::nullopt);
}

TEST_F(GitTest, ErrorTexts) {
  EXPECT_EQ((GitError{GitError::Kind::TimedOut, {}}).message(), "git: timed out");
  EXPECT_EQ((GitError{GitError::Kind::Io, "Broken pipe (os error 32)"}).message(),
            "git: io error: Broken pipe (os error 32)");
  // Only the outer white space is trimmed; the line end between the two words stays.
  EXPECT_EQ((GitError{GitError::Kind::NonZeroExit, "\n  two\nlines \n"}).message(),
            "git: nonzero exit: two\nlines");
}

TEST_F(GitTest, HangWithAGrandchildHoldingThePipesTimesOutAtOnce) {
  env_.unset("KIV_TEST_GIT_LIMIT_SCALE");
  const fs::path pid_file = root() / "grandchild.pid";
  // The background sleep holds both output pipes; the foreground one hangs.
  // The limit leaves a busy machine ample time to start both and write the
  // pid; the call must still end near it, not 30 s later.
  constexpr auto limit = 3s;
  // The pid is written under a temporary name and then renamed, so the file under its final name
  // holds the complete number. Being killed in the middle of the write cannot leave half a pid for
  // stoul to read.
  const auto args = alias("sleep 30 & echo $! > '" + pid_file.string() + ".tmp'; mv '" +
                          pid_file.string() + ".tmp' '" + pid_file.string() + "'; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const auto got = run_git(args, std::nullopt, limit);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, GitError::Kind::TimedOut);
  // At most 3 + 5 = 8 s, well below the 30 s that a runner waiting for the pipes to close would
  // take.
  EXPECT_LT(took, limit + kEndsAtTheLimit);
  EXPECT_TRUE(no_child_left());
  // The helper went with git's process group.
  const std::string pid_text = read_file(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the hung git never got as far as its helper";
  // The helper is not a child of this process, so no_child_left says nothing about it. It is
  // looked up by pid, and polled because a killed process need not vanish at once.
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(pid_text));
  EXPECT_TRUE(
      testing_support::eventually([&] { return !common::process::is_alive(grandchild); }, 5s));

  const auto in_start = std::chrono::steady_clock::now();
  // No limit is passed here, so the one built into run_git_in has to end the hang.
  EXPECT_EQ(run_git_in(alias("sleep 30 & sleep 30"), root()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - in_start, kEndsAtTheLimit);
  EXPECT_TRUE(no_child_left());
}

TEST_F(GitTest, ExitWithinTheLimitButOutputHeldPastItIsATimeout) {
  env_.unset("KIV_TEST_GIT_LIMIT_SCALE");
  // git itself ends at once; an escaped helper keeps the pipes open.
  const auto got = run_git(alias("echo done; sleep 2 &"), std::nullopt, 300ms);
  ASSERT_FALSE(got.ok());
  // Exit alone does not make a success: the output is complete only when the pipe closes, which
  // the helper puts off for about 2 s, far past the 300 ms limit. The "done" already printed is
  // not returned.
  EXPECT_EQ(got.error().kind, GitError::Kind::TimedOut);
  EXPECT_TRUE(no_child_left());
}

TEST_F(GitTest, MegabyteOnBothStreams) {
  const std::string mib = "1048576";
  // Standard error first: a runner that read standard output to its end
  // before the other would stall git here.
  const auto ok = run_git(alias("head -c " + mib + " /dev/zero | tr '\\0' e >&2; head -c " + mib +
                                " /dev/zero | tr '\\0' o"),
                          std::nullopt, kGenerous);
  ASSERT_TRUE(ok.ok()) << ok.error().message().substr(0, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte each.
  EXPECT_TRUE(*ok == std::string(1 << 20, 'o'));

  // The streams come in the opposite order this time, which would stall a runner that reads
  // standard error to its end first. The exit code 1 makes standard error the text that is
  // returned.
  const auto failed = run_git(alias("head -c " + mib + " /dev/zero | tr '\\0' o; head -c " + mib +
                                    " /dev/zero | tr '\\0' e >&2; exit 1"),
                              std::nullopt, kGenerous);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().detail == std::string(1 << 20, 'e'));
}

TEST_F(GitTest, InputReachesGitAndZeroBytesCloseAtOnce) {
  // Zero bytes hashed as a tree give git's well-known empty tree id. Were the input pipe left
  // open, hash-object would wait for more and the call would run into its limit.
  const auto hashed = run_git({"hash-object", "-t", "tree", "--stdin"}, std::string(), kGenerous);
  ASSERT_TRUE(hashed.ok()) << hashed.error().message();
  EXPECT_EQ(*hashed, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

  // This is more than a Linux pipe holds by default, 65536 bytes, so the runner has to keep
  // feeding input while git reads it.
  const auto counted = run_git(alias("wc -c"), std::string(300000, 'x'), kGenerous);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, "300000");
}

TEST_F(GitTest, InvalidUtf8IsReplacedOrRefused) {
  // Octal 377 is the byte 0xFF, which is never valid UTF-8. run_git puts U+FFFD in its place,
  // while run_git_in gives up the whole output.
  const auto args = alias("printf 'a\\377b'");
  const auto got = run_git(args, std::nullopt, kGenerous);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(run_git_in(args, root()), std::nullopt);

  const auto failed = run_git(alias("printf 'x\\377' >&2; exit 1"), std::nullopt, kGenerous);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().detail, "x\xEF\xBF\xBD");
}

TEST_F(GitTest, RunGitInRunsInsideTheDirectory) {
  const fs::path repo = root() / "repo";
  const std::string head = make_repo(repo);
  fs::create_directories(repo / "sub");
  // Git searches upwards from the directory it runs in, so the subfolder finds the repository,
  // while root(), which lies above it, does not.
  EXPECT_EQ(run_git_in({"rev-parse", "HEAD"}, repo / "sub"), head);
  EXPECT_EQ(run_git_in({"rev-parse", "HEAD"}, root()), std::nullopt);
}

// Sets two kinds of interference against the store: git variables that point elsewhere, and user
// settings that turn on hooks, signing and signature display. Each would leave a trace: the hooks
// touch a marker file, the signing key does not exist and would make a commit fail, and the author
// variable would show in the log.
TEST_F(GitTest, NeitherCallerVariablesNorUserSettingsReachGit) {
  const fs::path repo = root() / "repo";
  make_repo(repo, "user subject");
  // Store commands run only in the store.
  const auto made_store = common::tracked::ensure_agent_worktree("ada");
  ASSERT_TRUE(made_store.ok()) << made_store.error().message();
  const fs::path store = *made_store;
  const std::string head = git_ok(store, {"rev-parse", "HEAD"});
  const fs::path marker = root() / "hook-ran";
  write_file(root() / "hooks" / "post-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  write_file(root() / "hooks" / "pre-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(root() / "hooks" / "post-commit", fs::perms::owner_all);
  fs::permissions(root() / "hooks" / "pre-commit", fs::perms::owner_all);
  write_file(root() / "user" / ".gitconfig",
             "[core]\n\thooksPath = " + (root() / "hooks").string() +
                 "\n[commit]\n\tgpgSign = true\n[log]\n\tshowSignature = true\n"
                 "[user]\n\tsigningKey = no-such-key\n");
  // Variables a hook or a parent git may leave behind.
  env_.set("GIT_DIR", (root() / "elsewhere").string());
  env_.set("GIT_INDEX_FILE", (root() / "elsewhere-index").string());
  env_.set("GIT_AUTHOR_NAME", "Intruder");

  // GIT_AUTHOR_NAME normally wins over user.name, even when that is given with -c, so the author
  // read back below tells whether the variable got through.
  const std::vector<std::string> identity = {"-c", "user.name=store", "-c",
                                             "user.email=store@local.invalid"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = {"-C", store.string()};
    args.insert(args.end(), identity.begin(), identity.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const auto tree = run_git(with({"rev-parse", "HEAD^{tree}"}), std::nullopt, kGenerous);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const auto made = run_git(with({"commit-tree", *tree, "-p", head, "-m", "store commit"}),
                            std::nullopt, kGenerous);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // commit-tree runs no hooks, so the marker check below depends on this ordinary commit.
  const auto committed =
      run_git(with({"commit", "-q", "--allow-empty", "-m", "store"}), std::nullopt, kGenerous);
  ASSERT_TRUE(committed.ok()) << committed.error().message();

  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
  for (const std::string& rev : {*made, std::string("HEAD")}) {
    EXPECT_EQ(git_ok(store, {"log", "-1", "--format=%an", rev}), "store");
    EXPECT_EQ(git_ok(store, {"cat-file", "commit", rev}).find("gpgsig"), std::string::npos);
  }

  // The stamp keeps the user's configuration but asks its own questions: a
  // signed head with log.showSignature would put "No signature" in the
  // subject.
  const fs::path key = root() / "signing-key";
  ASSERT_EQ(testing_support::git_run(root(), {"version"}).code, 0);
  ASSERT_TRUE(common::spawn::spawn_capture_no_inherit(
                  "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()}, {})
                  .ok());
  // The settings on the command line replace the unusable key from .gitconfig with the one just
  // made, so this commit does carry a signature.
  git_ok(repo, {"-c", "gpg.format=ssh", "-c", "user.signingKey=" + key.string(), "commit", "-q",
                "-S", "--allow-empty", "-m", "second"});
  ASSERT_NE(git_ok(repo, {"cat-file", "commit", "HEAD"}).find("gpgsig"), std::string::npos);
  fs::remove(marker);  // the test's own commit ran the user's hooks, as it should
  const Stamp s = stamp_at(repo);
  EXPECT_EQ(s.head_subject, "second");
  EXPECT_EQ(s.head_sha, git_ok(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(s.branch, "main");
  EXPECT_FALSE(fs::exists(marker));
}

// ---------------------------------------------------------------------------
// Stamps

TEST_F(GitTest, StampOfARepositorySubfolderHasAllFiveFields) {
  const fs::path repo = root() / "my-project";
  make_repo(repo, "first");
  const std::string subject = "feat: \u2728 d\u00e9j\u00e0 vu \u65e5\u672c";
  const std::string head = add_commit(repo, subject);
  fs::create_directories(repo / "deep" / "sub");
  // The subject has characters outside ASCII and must come back unchanged under the C locale too.
  env_.set("LANG", "C");

  const Stamp s = stamp_at(repo / "deep" / "sub");
  EXPECT_FALSE(s.machine.empty());
  // The name is that of the repository's top folder, not of "sub", the directory asked about.
  EXPECT_EQ(s.project, "my-project");
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.head_sha, head);
  ASSERT_TRUE(s.head_sha);
  EXPECT_EQ(s.head_sha->size(), 40u);
  EXPECT_EQ(s.head_sha->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.head_subject, subject);

  testing_support::ScopedCwd cwd(repo / "deep");
  // stamp() starts from the current directory, here "deep" and not "sub", and still gives an equal
  // stamp, since both lie in the same repository.
  EXPECT_EQ(common::git::stamp(), s);
}

TEST_F(GitTest, StampOutsideAnyRepository) {
  const fs::path dir = root() / "plain-folder";
  fs::create_directories(dir);
  const Stamp s = stamp_at(dir);
  EXPECT_FALSE(s.machine.empty());
  EXPECT_EQ(s.project, "plain-folder");
  EXPECT_EQ(s.branch, std::nullopt);
  EXPECT_EQ(s.head_sha, std::nullopt);
  EXPECT_EQ(s.head_subject, std::nullopt);
  // With a trailing slash, filename() of the path is empty, yet the folder's name must still be
  // found.
  EXPECT_EQ(stamp_at(dir / "").project, "plain-folder");
  testing_support::ScopedCwd cwd(dir);
  // A bare "." has no name to offer, hence "unknown", while stamp() does find the name of the same
  // directory.
  EXPECT_EQ(stamp_at(".").project, "unknown");
  EXPECT_EQ(common::git::stamp().project, "plain-folder");
}

TEST_F(GitTest, StampOfARepositoryWithoutCommits) {
  const fs::path repo = root() / "empty-repo";
  fs::create_directories(repo);
  git_ok(repo, {"init", "-q", "-b", "main"});
  const Stamp s = stamp_at(repo);
  EXPECT_EQ(s.project, "empty-repo");
  // The repository exists and names the project, but HEAD points to a branch that has no commit
  // yet.
  EXPECT_EQ(s.head_sha, std::nullopt);
  EXPECT_EQ(s.head_subject, std::nullopt);
}

// A usable COMPUTERNAME is taken as it stands, blanks included. An empty, unset or non-UTF-8 one
// falls back to the host's name.
TEST_F(GitTest, MachineName) {
  env_.set("COMPUTERNAME", "  host with blanks ");
  EXPECT_EQ(common::git::machine_name(), "  host with blanks ");
  env_.set("COMPUTERNAME", "");
  const std::string from_host = common::git::machine_name();
  EXPECT_FALSE(from_host.empty());
  EXPECT_NE(from_host, "");
  env_.unset("COMPUTERNAME");
  EXPECT_EQ(common::git::machine_name(), from_host);
  env_.set("COMPUTERNAME", "bad\xff");
  EXPECT_EQ(common::git::machine_name(), from_host);
}

// The warning appears once per process, so this body needs a process of its own and skips when run
// directly. Its marker line parts the stamps taken with a working git from those taken without
// one, which lets the parent test tell where the warning came from.
TEST_F(GitTest, WarningChildBody) {
  if (!testing_support::in_test_child()) GTEST_SKIP() << "runs only as a child process";
  const fs::path dir = root() / "outside";
  fs::create_directories(dir);
  const fs::path repo = root() / "repo";
  make_repo(repo);
  const fs::path empty = root() / "no-commits";
  fs::create_directories(empty);
  git_ok(empty, {"init", "-q", "-b", "main"});
  // Healthy git: a head, no repository, no commits yet.
  (void)stamp_at(repo);
  (void)stamp_at(dir);
  (void)stamp_at(empty);
  std::fputs("HEALTHY-DONE\n", stderr);
  std::fflush(stderr);
  // Two stamps follow without git, because a single one could not show that the warning is not
  // repeated.
  env_.set("PATH", (root() / "no-bin").string());
  (void)stamp_at(repo);
  (void)stamp_at(dir);
}

TEST_F(GitTest, StampWarningOnlyWhenGitFailsAndOncePerProcess) {
  const auto run = testing_support::run_test_in_child("GitTest.WarningChildBody");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit.code, 0) << run.out;
  const std::string line = std::string(common::git::STAMP_WARNING) + "\n";
  // rfind from position 0 can match only at the start, so this tests a prefix: a warning from the
  // healthy stamps would stand before the marker and fail it. The next check looks for a second
  // copy from one character past the first.
  EXPECT_EQ(run.err.rfind("HEALTHY-DONE\n" + line, 0), 0u) << run.err;
  EXPECT_EQ(run.err.find(line, run.err.find(line) + 1), std::string::npos) << run.err;
  EXPECT_EQ(line, "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
}

TEST_F(GitTest, AStampRunsAtMostTwoGitProcesses) {
  const fs::path runs = root() / "git-runs";
  env_.set("PATH", testing_support::git_wrapper_path(root() / "bin",
                                                     "echo \"$*\" >> '" + runs.string() + "'"));
  const fs::path repo = root() / "repo";
  make_repo(repo, "the subject");
  fs::create_directories(repo / "sub");
  const fs::path empty = root() / "empty";
  fs::create_directories(empty / "sub");
  git_ok(empty, {"init", "-q", "-b", "main"});
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);

  // Two runs are expected only where there is a commit to describe. Without a repository or a
  // commit, the first answer settles the stamp, and the fields after the project stay empty.
  const struct {
    fs::path dir;
    std::size_t runs;
    Stamp want;
  } cases[] = {
      {repo / "sub", 2, {"m", "repo", "main", git_ok(repo, {"rev-parse", "HEAD"}), "the subject"}},
      {empty / "sub", 1, {"m", "empty", std::nullopt, std::nullopt, std::nullopt}},
      {outside, 1, {"m", "outside", std::nullopt, std::nullopt, std::nullopt}},
  };
  env_.set("COMPUTERNAME", "m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    // Clears what was logged before, so that the count belongs to this one stamp. The wrapper
    // writes a line per run, which makes line ends the number of processes.
    fs::remove(runs);
    EXPECT_EQ(stamp_at(c.dir), c.want);
    const std::string text = read_file(runs);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.runs) << text;
  }

  // A detached head names no branch but "HEAD", as git says.
  git_ok(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(stamp_at(repo).branch, "HEAD");
}

TEST_F(GitTest, TheCurrentDirectoryIsStampedOncePerCommand) {
  const fs::path runs = root() / "git-runs";
  const fs::path repo = root() / "proj";
  make_repo(repo, "one");
  // The wrapper is installed after the repository is made, so the log holds only the runs of the
  // stamps.
  env_.set("PATH", testing_support::git_wrapper_path(root() / "bin",
                                                     "echo \"$*\" >> '" + runs.string() + "'"));
  testing_support::ScopedCwd cwd(repo);
  const Stamp first = common::git::stamp();
  EXPECT_EQ(first.head_subject, "one");
  EXPECT_EQ(common::git::stamp(), first);
  const std::string text = read_file(runs);
  // Two lines after two calls are the cost of a single stamp: the second call was served from the
  // first.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Another directory is asked afresh.
  testing_support::ScopedCwd elsewhere(root());
  EXPECT_EQ(common::git::stamp().project, root().filename().string());
}

TEST_F(GitTest, CommitCounts) {
  const fs::path repo = root() / "repo";
  const std::string first = make_repo(repo);
  add_commit(repo, "two");
  add_commit(repo, "three");
  // The range leaves out its starting commit, so "two" and "three" make 2. The first seven digits
  // of the id name the same commit.
  EXPECT_EQ(commits_since_in(repo, first), 2u);
  EXPECT_EQ(commits_since_in(repo, first.substr(0, 7)), 2u);
  EXPECT_EQ(commits_since_in(root(), std::string(40, '0')), std::nullopt);
  EXPECT_EQ(commits_unpulled_in(root()), std::nullopt);
  EXPECT_EQ(commits_unpulled_in(repo), std::nullopt) << "no upstream";

  const fs::path clone = root() / "clone";
  git_ok(root(), {"clone", "-q", repo.string(), clone.string()});
  // A clone starts level with its upstream.
  EXPECT_EQ(commits_unpulled_in(clone), 0u);
  add_commit(repo, "four");
  // The count looks at the clone's own record of the upstream, which "four" reaches only through
  // this fetch.
  git_ok(clone, {"fetch", "-q"});
  EXPECT_EQ(commits_unpulled_in(clone), 1u);

  testing_support::ScopedCwd cwd(clone);
  EXPECT_EQ(common::git::commits_unpulled(), 1u);
  // Fetching moves no local branch, so HEAD is still at "three", two commits after the first.
  EXPECT_EQ(common::git::commits_since(first), 2u);
}

TEST_F(GitTest, CommitsSinceTakesOnlyAHashAndRunsNoGitOtherwise) {
  const fs::path repo = root() / "repo";
  make_repo(repo);
  // From here "git" is a stand-in that records every run.
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  // The link puts the probe on PATH under the name git, where its canned "5" stands for git's
  // answer.
  fs::create_symlink(fakes_dir() / "child_probe", bin / "git");
  const fs::path record = root() / "git-runs";
  env_.set("PATH", bin.string());
  env_.set("PROBE_RECORD", record.string());
  env_.set("PROBE_STDOUT", "5\n");

  // Refused are ids that are too short at three characters, too long at 65, or hold anything but
  // hexadecimal digits, which covers options such as --all and expressions such as abc..def.
  for (const std::string& id :
       std::vector<std::string>{"", "abc", "HEAD", "--all", "main", "abcg", "abc..def", "^abcd",
                                std::string(65, 'a'), "abcd efgh", "abcd\n"}) {
    EXPECT_EQ(commits_since_in(repo, id), std::nullopt) << id;
  }
  // Without a record file the refusal must have come before git was started, not from git's own
  // answer.
  EXPECT_FALSE(fs::exists(record));

  EXPECT_EQ(commits_since_in(repo, "ABCDEF0123"), 5u);
  const std::string runs = read_file(record);
  // Upper-case digits pass. The range follows --end-of-options, after which git takes no argument
  // for an option.
  EXPECT_NE(runs.find("\"--end-of-options\",\"ABCDEF0123..HEAD\""), std::string::npos) << runs;
}

// Repositories in each state a reading tells apart, built with real git.
class GitStatesTest : public GitTest {
 protected:
  GitStatesTest() {
    env_.set("COMPUTERNAME", "m");
    outside_ = root() / "outside";
    fs::create_directories(outside_);
    unborn_ = root() / "unborn";
    fs::create_directories(unborn_);
    git_ok(unborn_, {"init", "-q", "-b", "main"});
    bare_ = root() / "bare.git";
    git_ok(root(), {"init", "-q", "--bare", "-b", "main", bare_.string()});

    origin_ = root() / "origin";
    first_ = make_repo(origin_, "first");
    // A subject git joins from two lines, with blanks and more than 72
    // characters: the subject must read the same whichever question asks.
    second_ = add_commit(origin_, "  feat: \u2728 second  \nwrapped line " + std::string(70, 'x'));
    // The side branch starts at first_, so side_ is a commit that origin holds but that is not in
    // the history of main.
    git_ok(origin_, {"branch", "side", first_});
    git_ok(origin_, {"checkout", "-q", "side"});
    side_ = add_commit(origin_, "on the side");
    git_ok(origin_, {"checkout", "-q", "main"});
    git_ok(origin_, {"push", "-q", bare_.string(), "main"});

    const auto clone = [&](const std::string& name, std::vector<std::string> extra = {}) {
      std::vector<std::string> args = {"clone", "-q"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back("file://" + origin_.string());
      args.push_back((root() / name).string());
      git_ok(root(), args);
      return root() / name;
    };
    at_upstream_ = clone("at-upstream");
    behind_upstream_ = clone("behind-upstream");
    gone_ = clone("gone");
    detached_ = clone("detached");
    shallow_ = clone("shallow", {"--depth", "1"});
    // Removes the tracking ref but keeps the branch's upstream setting, so the clone names an
    // upstream that it no longer has.
    git_ok(gone_, {"update-ref", "-d", "refs/remotes/origin/main"});
    git_ok(detached_, {"checkout", "-q", "--detach"});
    // Has to come after the clones: only behind_upstream_ fetches it, while at_upstream_ stays
    // level with the older upstream it knows.
    third_ = add_commit(origin_, "third");
    git_ok(behind_upstream_, {"fetch", "-q"});
  }

  fs::path outside_, unborn_, bare_, origin_, at_upstream_, behind_upstream_, gone_, detached_,
      shallow_;
  std::string first_, second_, side_, third_;
};

TEST_F(GitStatesTest, ReadingsAnswerTheCountsAsGitWouldAndAskOnlyWhatTheyLeaveOpen) {
  using common::git::HeadKind;
  using common::git::UpstreamKind;
  const fs::path runs = root() / "git-runs";
  env_.set("PATH", testing_support::git_wrapper_path(root() / "bin",
                                                     "echo \"$*\" >> '" + runs.string() + "'"));
  // Counts the logged runs and deletes the log, so each call covers only what ran since the one
  // before. Calls that ignore the result are there to discard the runs of the preceding
  // comparison.
  const auto runs_since = [&] {
    const std::string text = fs::exists(runs) ? read_file(runs) : std::string();
    fs::remove(runs);
    return std::count(text.begin(), text.end(), '\n');
  };
  const std::string zeros(40, '0');
  const struct {
    fs::path dir;
    HeadKind head;
    UpstreamKind upstream;
    // Runs expected when commits_unpulled gets the reading: 0 where the reading settles the
    // answer, 1 where git must be asked.
    int unpulled_runs;
  } places[] = {
      {outside_, HeadKind::NoRepository, UpstreamKind::Unknown, 0},
      {unborn_, HeadKind::NoHead, UpstreamKind::Unknown, 0},
      // A bare repository shows too little: every count is asked.
      {bare_, HeadKind::Unknown, UpstreamKind::Unknown, 1},
      {origin_, HeadKind::OnBranch, UpstreamKind::None, 0},
      {at_upstream_, HeadKind::OnBranch, UpstreamKind::AtHead, 0},
      {behind_upstream_, HeadKind::OnBranch, UpstreamKind::Unknown, 1},
      {gone_, HeadKind::OnBranch, UpstreamKind::None, 0},
      {detached_, HeadKind::Detached, UpstreamKind::None, 0},
      {shallow_, HeadKind::OnBranch, UpstreamKind::AtHead, 0},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.dir.string());
    const common::git::StampReading reading = common::git::read_stamp_at(p.dir);
    EXPECT_EQ(reading.dir, p.dir);
    EXPECT_EQ(reading.head, p.head);
    EXPECT_EQ(reading.upstream, p.upstream);
    EXPECT_LE(runs_since(), 2);
    const std::optional<std::string> head = reading.stamp.head_sha;
    // The count taken from the directory alone is the reference for the one drawn from the
    // reading.
    EXPECT_EQ(commits_unpulled_in(p.dir), common::git::commits_unpulled(reading));
    runs_since();
    (void)common::git::commits_unpulled(reading);
    EXPECT_EQ(runs_since(), p.unpulled_runs);

    // These ids differ in their relation to the heads: an ancestor, its short form, a commit off
    // main, one made after the clones, and one that names no commit.
    std::vector<std::string> stored = {first_, first_.substr(0, 7), side_, third_, zeros};
    if (head) stored.push_back(*head);
    for (const std::string& id : stored) {
      SCOPED_TRACE(id);
      const auto want = commits_since_in(p.dir, id);
      runs_since();
      EXPECT_EQ(common::git::commits_since(reading, id), want);
      // The reading suffices where it found no repository or no head to count to, and where the id
      // equals the full head. In other cases exactly one run is expected.
      const bool answered =
          p.head == HeadKind::NoRepository || p.head == HeadKind::NoHead || (head && id == *head);
      EXPECT_EQ(runs_since(), answered ? 0 : 1);
    }
  }
}

TEST_F(GitStatesTest, ReadingsStampAsGitAnswersEachField) {
  for (const fs::path& dir :
       {at_upstream_, behind_upstream_, origin_, gone_, detached_, shallow_}) {
    SCOPED_TRACE(dir.string());
    // Each expected field comes from a git command of its own, so the stamp's combined questions
    // are held against git's separate answers.
    const Stamp want{"m", dir.filename().string(),
                     git_ok(dir, {"rev-parse", "--abbrev-ref", "HEAD"}),
                     git_ok(dir, {"rev-parse", "HEAD"}),
                     cap_subject_72(git_ok(dir, {"log", "-1", "--format=%s", "HEAD"}))};
    EXPECT_EQ(stamp_at(dir), want);
    EXPECT_EQ(common::git::read_stamp_at(dir / ".").stamp, want);
  }
  // Git joins the two lines of the subject with one space. The text before the x's has 28
  // characters, so 72 - 28 = 44 of the 70 remain before the ellipsis.
  EXPECT_EQ(stamp_at(at_upstream_).head_subject,
            "feat: \u2728 second wrapped line " + std::string(44, 'x') + "\u2026");
  EXPECT_EQ(stamp_at(detached_).branch, "HEAD");
  // The bare repository does have a commit, yet its stamp gives no branch or head, just like the
  // stamp taken outside any repository.
  for (const fs::path& dir : {outside_, unborn_, bare_}) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(stamp_at(dir),
              (Stamp{"m", dir.filename().string(), std::nullopt, std::nullopt, std::nullopt}));
  }
  // Inside the .git folder of a work tree git answers as in a bare
  // repository; the project is the folder's own name.
  EXPECT_EQ(common::git::read_stamp_at(origin_ / ".git").head, common::git::HeadKind::Unknown);
  EXPECT_EQ(stamp_at(origin_ / ".git").project, ".git");
}

// ---------------------------------------------------------------------------
// Caps and renderings

TEST(GitCaps, CapSubject72) {
  const std::string a72(72, 'a');
  const std::string head = "feat: \u2728 add 100 emojis ";  // 23 characters
  std::string emojis = head, capped = head;
  for (int i = 0; i < 80; ++i) emojis += "\U0001F389";
  // 23 + 49 = 72 characters fill the cap. An emoji takes four bytes, so a cut by bytes would come
  // far too early.
  for (int i = 0; i < 72 - 23; ++i) capped += "\U0001F389";
  // The ellipsis comes on top of the 72 characters: 72 stay whole and 73 become 72 plus the mark.
  // A broken byte counts as one replacement character, so 71 + 1 fill the cap and "cd" is cut. The
  // first line is taken before trimming, which leaves nothing of "\n\nlater".
  const struct {
    std::string in, want;
  } cases[] = {
      {a72, a72},
      {a72 + "a", a72 + "\u2026"},
      {"  padded subject \t", "padded subject"},
      {"first line\nsecond line", "first line"},
      {"first line\r\nsecond", "first line"},
      {"", ""},
      {"\n\nlater", ""},
      {"\u00a0nbsp around\u3000", "nbsp around"},
      {std::string(71, 'b') + "\xff"
                              "cd",
       std::string(71, 'b') + "\uFFFD\u2026"},
      {emojis, capped + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_subject_72(c.in), c.want) << c.in;
}

// The smallest stamp, as taken outside a repository: only the machine and the project are known.
Stamp bare(std::string machine = "m", std::string project = "p") {
  return Stamp{std::move(machine), std::move(project), std::nullopt, std::nullopt, std::nullopt};
}

Stamp full() { return Stamp{"m", "p", "b", "abc", "s"}; }

TEST(GitRender, EventAttrs) {
  EXPECT_EQ(event_attrs(bare()), " machine=\"m\" project=\"p\"");
  EXPECT_EQ(event_attrs(bare()).size(), 24u);
  EXPECT_EQ(event_attrs(full()),
            " machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"");
  Stamp s = full();
  s.head_subject = "feat: <script> \"x\" & y";
  EXPECT_NE(event_attrs(s).find("head_subject=\"feat: &lt;script&gt; &quot;x&quot; &amp; y\""),
            std::string::npos);
  // Line ends in a folder name or COMPUTERNAME never split the EVENT line.
  s = bare("host\r\nname", "pro\nject");
  // Each line-end character becomes a space of its own, so \r\n leaves two.
  EXPECT_EQ(event_attrs(s), " machine=\"host  name\" project=\"pro ject\"");
}

TEST(GitRender, CommitTrailers) {
  const Stamp s{"host1", "p", "main", "abc123", "feat: stuff"};
  EXPECT_EQ(
      commit_trailers(s, TrailerScope::Agent),
      "Machine: host1\nProject: p\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
  // The project scope differs only in leaving out the Project line.
  EXPECT_EQ(commit_trailers(s, TrailerScope::Project),
            "Machine: host1\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
  EXPECT_EQ(commit_trailers(bare("host1"), TrailerScope::Agent), "Machine: host1\nProject: p");

  Stamp odd{"host1", "p", "main\r", "abc", "first\nsecond\nthird"};
  EXPECT_EQ(commit_trailers(odd, TrailerScope::Agent),
            "Machine: host1\nProject: p\nBranch: main\nHead-SHA: abc\nHead-Subject: first");
  // An empty branch still gets its line; only an absent one is left out.
  odd.branch = "";
  EXPECT_NE(commit_trailers(odd, TrailerScope::Agent).find("\nBranch: \n"), std::string::npos);
  // A trailer value ends at its first line end, so what follows cannot pass for a trailer of its
  // own. Event attributes keep that text and put spaces in place of the line ends.
  odd = bare("host\r\nevil: x", "p\nInjected: y");
  EXPECT_EQ(commit_trailers(odd, TrailerScope::Agent), "Machine: host\nProject: p");
}

TEST(GitRender, TrailerValue) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},       {"  lead stays", "  lead stays"},
      {"trail  \t", "trail"},   {"a\r\nb", "a"},
      {"lone cr\r", "lone cr"}, {"", ""},
      {"\nsecond", ""},         {"x\u00a0", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trailer_value(c.in), c.want) << c.in;
}

TEST(GitRender, YamlFrontmatter) {
  EXPECT_EQ(yaml_frontmatter(bare()), "---\nmachine: m\nproject: p\n---\n");
  EXPECT_EQ(yaml_frontmatter(full()),
            "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
  Stamp s = bare();
  s.branch = "";
  EXPECT_EQ(yaml_frontmatter(s), "---\nmachine: m\nproject: p\nbranch: \n---\n");
  // A line end in a value never adds a line.
  s = bare("host\nevil: 1", "proj\r");
  // The line ends turn into spaces first, and the quotes follow from the result: one value now
  // holds a colon, the other ends in a space.
  EXPECT_EQ(yaml_frontmatter(s), "---\nmachine: \"host evil: 1\"\nproject: \"proj \"\n---\n");
}

TEST(GitRender, YamlQuote) {
  // A colon, a hash, a double quote or a space at either end brings quotes; tabs and line ends do
  // not. A backslash is doubled only inside quotes, so back\slash stays plain while c:\dir, quoted
  // for its colon, does not.
  const struct {
    std::string in, want;
  } cases[] = {
      {"feat: refactor", "\"feat: refactor\""},
      {"#comment", "\"#comment\""},
      {"a \"quoted\" thing", "\"a \\\"quoted\\\" thing\""},
      {"back\\slash", "back\\slash"},
      {"c:\\dir", "\"c:\\\\dir\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"\ttab\t", "\ttab\t"},
      {"", ""},
      {"multi\nline", "multi\nline"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_quote(c.in), c.want) << c.in;
}

}  // namespace
