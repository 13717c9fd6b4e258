// The context commands run as an agent runs them: the built kiv, in real
// processes, several at once where the files are shared.
#include "live/context_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "live/download.h"
#include "support/child_process.h"
#include "support/git_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::read_file;
using testing_support::run_kiv;
using testing_support::write_file;

namespace {

// Counts matches that do not overlap: the search resumes behind the whole match, so "aa" in "aaaa"
// counts 2, not 3. The needle must hold at least one character, or the search would stay where it
// is.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Gives the tests a home and root of their own and a fixed machine name. Most runs go through
// run_kiv; spec() serves those that need a working folder, a changed environment or several
// processes at the same time.
class ContextCommandsTest : public testing_support::TempHomeTest {
 protected:
  ContextCommandsTest() {
    // The stamps take the machine from this variable, so expected texts can spell out cmd-host
    // whatever machine runs the tests.
    env_.set("COMPUTERNAME", "cmd-host");
    // A session id inherited from the shell that started the tests could otherwise decide which
    // perch an omitted id means.
    env_.unset("KIV_SESSION_ID");
  }
  // The stored context of alpha, the one agent these tests write for. It is just a path: the file
  // is there once a save or a test has written it.
  fs::path context() { return common::kivery::agent_worktree_path("alpha") / "live_context.md"; }
  // Describes a run of the built kiv without starting it, so a caller can still add environment
  // entries. An empty cwd falls back to root(), which keeps a child from working in the folder the
  // tests were started in.
  ChildSpec spec(std::vector<std::string> args, const fs::path& cwd = {}) {
    ChildSpec s;
    s.program = testing_support::kiv_exe();
    s.args = std::move(args);
    s.cwd = cwd.empty() ? root() : cwd;
    return s;
  }
};

TEST_F(ContextCommandsTest, InvalidIdTable) {
  // Each row breaks the id in one way: a path out of the folder, a slash, a blank, nothing at all,
  // 65 characters, a dot.
  const std::vector<std::string> ids = {"../etc", "a/b", "a b", "", std::string(65, 'x'), "a.b"};
  for (const std::string& id : ids) {
    const std::vector<std::vector<std::string>> commands = {
        {"live", "context-save", "--", id, "some", "words"},
        {"live", "amend-signoff", "--", id, "note"},
        {"live", "psyche-download", "--", id},
        {"live", "suppress-drift", "--", id, "project"},
    };
    // Six ids times four commands make 24 runs. The other arguments are well formed, so the id is
    // the one thing that can be refused; args[1] is the command's name for the failure message.
    for (const auto& args : commands) {
      const auto run = run_kiv(args);
      EXPECT_EQ(run.exit.code, 1) << args[1] << " " << id;
      EXPECT_EQ(run.out, "") << args[1] << " " << id;
      // The whole of standard error is compared, so the id must come back unchanged and with no
      // prefix before the token: "a b" gives "INVALID_ID:a b" and a line feed.
      EXPECT_EQ(run.err, "INVALID_ID:" + id + "\n") << args[1] << " " << id;
    }
  }
  // The project name is held to the rule against dots as well. The agent id is good here, so the
  // token has to carry the project, not the agent.
  const auto project = run_kiv({"live", "suppress-drift", "alpha", "my.proj"});
  EXPECT_EQ(project.exit.code, 1);
  EXPECT_EQ(project.err, "INVALID_ID:my.proj\n");
  // Looked at after all the refused runs: had one of them created its folder before checking the
  // id, it would still be there.
  EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "agents"));
  EXPECT_FALSE(fs::exists(home() / "suppressions"));
}

TEST_F(ContextCommandsTest, SaveAmendDownloadThroughTheCommandLine) {
  // The words arrive as separate arguments and are stored as one line, "first words", with a line
  // feed added at the end.
  auto save = run_kiv({"live", "context-save", "alpha", "first", "words"});
  EXPECT_EQ(save.exit.code, 0) << save.err;
  EXPECT_EQ(save.out, "context saved for alpha\n");
  EXPECT_TRUE(read_file(context()).ends_with("---\nfirst words\n"));

  // With no words after the id the body is read from standard input. Its inner line break stays,
  // and the line feed it already ends with is not doubled.
  auto piped = run_kiv({"live", "context-save", "alpha"}, std::string("from\nstdin\n"));
  EXPECT_EQ(piped.exit.code, 0) << piped.err;
  EXPECT_TRUE(read_file(context()).ends_with("---\nfrom\nstdin\n"));

  auto amend = run_kiv({"live", "amend-signoff", "alpha", "late", "note"});
  EXPECT_EQ(amend.exit.code, 0) << amend.err;
  EXPECT_EQ(amend.out, "context amended for alpha\n");

  // Neither words nor input: the save fails before it replaces anything. The download below still
  // ends with the amendment, which shows that the stored context survived.
  auto empty = run_kiv({"live", "context-save", "alpha"});
  EXPECT_EQ(empty.exit.code, 1);
  EXPECT_EQ(empty.err, "empty context body\n");

  auto download = run_kiv({"live", "psyche-download", "alpha"});
  EXPECT_EQ(download.exit.code, 0);
  // The stamp is the first thing on standard output, so a consumer can rely on finding it before
  // the stored text.
  EXPECT_TRUE(download.out.starts_with("<psyche-stamp machine=\"cmd-host\""));
  EXPECT_TRUE(download.out.ends_with("late note\n"));  // printed as it is
}

TEST_F(ContextCommandsTest, ASaveInAProjectStampsItOnceWithTwoGitRuns) {
  const fs::path project = root() / "proj";
  testing_support::make_repo(project, "project head");
  const fs::path runs = root() / "git-runs";
  ChildSpec s = spec({"live", "context-save", "alpha", "foo", "bar"}, project);
  // The wrapper comes first on the child's PATH and appends the arguments of each git run as one
  // line to the log, which the counts below read. The raised limit keeps a slow machine from
  // losing git's answers, which would leave fields out of the stamp.
  s.set_env = {{"PATH", testing_support::git_wrapper_path(
                            root() / "bin", "echo \"$*\" >> '" + runs.string() + "'")},
               {"KIV_TEST_GIT_LIMIT_SCALE", "20"}};
  ChildProcess child(s);
  const auto exit = child.finish();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << child.err();
  EXPECT_EQ(child.err(), "");

  // The questions about the project: one stamp, two git runs; the context
  // file and the commit carry it both.
  const std::string all = read_file(runs);
  // The blanks at both ends ask for whole arguments with others around them. The count of the bare
  // "--show-toplevel" below then catches a second question put in a different form: both being 1
  // means it was asked once in all.
  EXPECT_EQ(count(all, " rev-parse --is-inside-work-tree --show-toplevel "), 1u) << all;
  EXPECT_EQ(count(all, " log -1 --format=%s "), 1u) << all;
  EXPECT_EQ(count(all, "--show-toplevel"), 1u) << all;
  // This is the head of the project, not of the agent's worktree. It must turn up as head_sha in
  // the context file and as Head-SHA in the message of the worktree's own commit.
  const std::string head = testing_support::git_ok(project, {"rev-parse", "HEAD"});
  EXPECT_NE(read_file(context()).find("head_sha: " + head), std::string::npos);
  EXPECT_NE(testing_support::git_ok(context().parent_path(), {"log", "-1", "--format=%B"})
                .find("Head-SHA: " + head),
            std::string::npos);
}

TEST_F(ContextCommandsTest, NoContextTokenOnStandardErrorOnly) {
  // A download without a stored context is no failure: it exits with 0 and leaves standard output
  // empty, so a caller that reads just that stream gets no text to mistake for a context.
  const auto run = run_kiv({"live", "psyche-download", "phase33-fresh-02-anchor"});
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_EQ(run.out, "");
  // Cuts off whatever standard error holds before the token. If the token is absent, find gives
  // npos and substr throws, which fails the test too.
  EXPECT_EQ(run.err.substr(run.err.find("NO-")),
            "NO-CONTEXT:phase33-fresh-02-anchor (no stored context)\n");
  // The token is spelled with a dash; the spelling with an underscore must not appear beside it.
  EXPECT_EQ(run.err.find("NO_CONTEXT:"), std::string::npos);

  // The same missing context is an error for an amendment, since there is nothing to append to.
  const auto amend = run_kiv({"live", "amend-signoff", "alpha", "note"});
  EXPECT_EQ(amend.exit.code, 1);
  EXPECT_TRUE(
      amend.err.ends_with("NO-CONTEXT:alpha (nothing to amend \u2014 no stored context)\n"));
}

TEST_F(ContextCommandsTest, OmittedIdWithoutLivePerch) {
  // The fixture has removed the session id and no perch was written, so the command has no way to
  // fill in the id and must ask for it.
  const auto run = run_kiv({"live", "psyche-download"});
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "kiv: live psyche-download: no live perch found for this session; pass SELF_ID "
            "explicitly\n");
}

// An omitted id is the session's own perch, and only a live agent's.
TEST_F(ContextCommandsTest, OmittedIdIsTheSessionsLivePerch) {
  // Writes what a perch consists of for this lookup: its info, with state and session, and an
  // empty ready file. The assertion inside ends the lambda, not the test that calls it.
  auto make_perch = [](const std::string& id, PerchState state, const std::string& session) {
    const auto info = InfoJson::create(id, "listen", 1, session, state, std::nullopt, std::nullopt);
    ASSERT_TRUE(common::kivery::write_info(id, info).ok());
    write_file(common::kivery::ready_file(id), "");
  };
  // The two perches differ in state and session. Session sess-live leads to alpha, whose context
  // is written below; sess-plain leads to a perch that exists but merely listens.
  make_perch("alpha", PerchState::Live, "sess-live");
  make_perch("plain", PerchState::Listener, "sess-plain");
  // Written by hand and without a head block, so the download has to print it unchanged right
  // after the closing "/>" of what precedes it.
  write_file(context(), "# stored\n");
  const auto live =
      run_kiv({"live", "psyche-download"}, std::nullopt, {{"KIV_SESSION_ID", "sess-live"}});
  EXPECT_EQ(live.exit.code, 0) << live.err;
  EXPECT_TRUE(live.out.ends_with("/>\n# stored\n")) << live.out;
  // The session does match a perch here, yet the answer is the same as for no perch at all,
  // because its state is not Live.
  const auto plain =
      run_kiv({"live", "psyche-download"}, std::nullopt, {{"KIV_SESSION_ID", "sess-plain"}});
  EXPECT_EQ(plain.exit.code, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("no live perch found for this session; pass SELF_ID explicitly"),
            std::string::npos);
}

TEST_F(ContextCommandsTest, SuppressDriftRoundTrip) {
  // A plain folder, not a repository. Its name serves as the project and the machine matches too,
  // so the stored branch "old", which this folder cannot have, is what makes the drift.
  const fs::path repo = root() / "roundtrip";
  fs::create_directories(repo);
  write_file(context(), "---\nmachine: cmd-host\nproject: roundtrip\nbranch: old\n---\nbody\n");
  ChildProcess before(spec({"live", "psyche-download", "alpha"}, repo));
  ASSERT_TRUE(before.finish());
  EXPECT_NE(before.out().find(live::context::DRIFT_DIRECTIVE), std::string::npos) << before.out();

  // Agent and project are both named, so this run need not start in the project's folder. The
  // suppression has to outlive the process, as the next download is a new one.
  const auto suppress = run_kiv({"live", "suppress-drift", "alpha", "roundtrip"});
  EXPECT_EQ(suppress.exit.code, 0);
  EXPECT_EQ(suppress.out, "drift suppressed for alpha in roundtrip\n");

  ChildProcess after(spec({"live", "psyche-download", "alpha"}, repo));
  ASSERT_TRUE(after.finish());
  // Suppressing removes the directive alone. The stored and the current stamp are still printed,
  // so the difference can still be seen by whoever reads them.
  EXPECT_EQ(after.out().find("ATTENTION SELF"), std::string::npos);
  EXPECT_NE(after.out().find("<psyche-stamp "), std::string::npos);
  EXPECT_NE(after.out().find("<current "), std::string::npos);
}

// Amendments and drop folds of many processes into one agent: each lands
// exactly once and the head block stays as saved.
TEST_F(ContextCommandsTest, ConcurrentAmendsAndFoldsLoseNothing) {
  ASSERT_EQ(run_kiv({"live", "context-save", "alpha", "head", "body"}).exit.code, 0);
  const std::string head = read_file(context());
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<ChildProcess>> children;
  // Starts sixteen processes before waiting for one. Each download has a folder and a drop of its
  // own, so what they all compete for is alpha's context file.
  for (int i = 0; i < kEach; ++i) {
    const fs::path cwd = root() / ("work" + std::to_string(i));
    write_file(cwd / ".claude" / "alpha-commune.md", "drop-" + std::to_string(i) + "\n");
    // Held by pointer, so a growing vector moves pointers and not the running children.
    children.push_back(std::make_unique<ChildProcess>(
        spec({"live", "amend-signoff", "alpha", "amend-" + std::to_string(i)})));
    children.push_back(
        std::make_unique<ChildProcess>(spec({"live", "psyche-download", "alpha"}, cwd)));
  }
  for (auto& c : children) {
    auto exit = c->finish();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << c->err();
  }
  const std::string text = read_file(context());
  // Compares all but the last line feed of the saved file, so the check does not hang on how the
  // first section is joined to the body.
  EXPECT_TRUE(text.starts_with(head.substr(0, head.size() - 1))) << text;
  for (int i = 0; i < kEach; ++i) {
    // The line feeds on both sides keep amend-1 from matching inside amend-10, should kEach grow.
    // A drop follows straight after the ")" that ends its section's heading, while an amendment
    // has a head block in between.
    EXPECT_EQ(count(text, "\namend-" + std::to_string(i) + "\n"), 1u) << i;
    EXPECT_EQ(count(text, ")\ndrop-" + std::to_string(i) + "\n"), 1u) << i;
    // A folded drop must be gone, or the next download in that folder would fold it again.
    EXPECT_FALSE(
        fs::exists(root() / ("work" + std::to_string(i)) / ".claude" / "alpha-commune.md"));
  }
}

// A reader looping while saves replace the file only ever sees whole files.
TEST_F(ContextCommandsTest, ReaderSeesOnlyWholeFiles) {
  ASSERT_EQ(run_kiv({"live", "context-save", "alpha", "seed"}).exit.code, 0);
  // Makes the body long enough that a file written in place would have a good chance of being
  // caught half done.
  const std::string long_word(20000, 'w');
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 8; ++i) {
    // Each body reads "body-3", a blank and then the long word, so both its start and its end can
    // be recognised.
    children.push_back(std::make_unique<ChildProcess>(
        spec({"live", "context-save", "alpha", "body-" + std::to_string(i), long_word})));
  }
  // Sample while the saves run; the children are reaped afterwards.
  auto check = [&](const std::string& text) {
    // A fatal failure leaves just this lambda: the sampling goes on, and the test still counts as
    // failed.
    ASSERT_TRUE(text.starts_with("---\nmachine: cmd-host\n")) << text.substr(0, 80);
    // The text has to be the seed or one of the eight bodies, from the head block to the last line
    // feed. A cut file lacks the ending, and an empty one already fails the check above.
    const bool seed = text.ends_with("---\nseed\n");
    const bool body =
        text.ends_with(" " + long_word + "\n") && text.find("---\nbody-") != std::string::npos;
    ASSERT_TRUE(seed || body) << "partial file of " << text.size() << " bytes";
  };
  int reads = 0;
  for (; reads < 3000; ++reads) check(read_file(context()));
  // Waits for the saves before the last look, so that this one reads the final file, whichever
  // save came last.
  for (auto& c : children) ASSERT_TRUE(c->finish());
  check(read_file(context()));
  EXPECT_GT(reads, 0);
}

TEST_F(ContextCommandsTest, TwoDownloadsFoldADropOnce) {
  // Repeats the race five times. Every round resets the context and uses a text of its own, so a
  // section left from an earlier round cannot satisfy the count.
  for (int round = 0; round < 5; ++round) {
    write_file(context(), "# base\n");
    write_file(root() / ".claude" / "alpha-commune.md", "once-" + std::to_string(round) + "\n");
    // Both children work in root(), so they find the same drop file, and both are started before
    // either is waited for.
    ChildProcess a(spec({"live", "psyche-download", "alpha"}));
    ChildProcess b(spec({"live", "psyche-download", "alpha"}));
    ASSERT_TRUE(a.finish());
    ASSERT_TRUE(b.finish());
    const std::string needle = ")\nonce-" + std::to_string(round) + "\n";
    EXPECT_EQ(count(read_file(context()), needle), 1u);
    // The later download may show the section in the stored body, never twice.
    EXPECT_LE(count(a.out(), needle), 1u);
    EXPECT_LE(count(b.out(), needle), 1u);
    // The download that folds the drop shows it, and one that reads the context afterwards may
    // show it as well. So the sum is 1 or 2, and 0 would mean that the text was lost to both
    // readers.
    EXPECT_GE(count(a.out(), needle) + count(b.out(), needle), 1u);
    EXPECT_FALSE(fs::exists(root() / ".claude" / "alpha-commune.md"));
  }
}

TEST(WordsOrStdin, JoinsWithOneBlank) {
  // An empty word still gets its blank, hence the two blanks between c and d, and the blank inside
  // "b c" stays as given. As there are words, standard input is not needed.
  EXPECT_EQ(live::context::words_or_stdin({"a", "b c", "", "d"}).value(), "a b c  d");
}

}  // namespace

namespace {

// Shared by the tests of refused commits. The machine name is left alone because they look at
// messages and history, not at the stamp's fields.
class ContextSaveCommitTest : public testing_support::TempHomeTest {
 protected:
  ContextSaveCommitTest() { env_.unset("KIV_SESSION_ID"); }
};

// A save or an amendment whose commit git refused is written but not in the
// agent's history: the command says "not committed" with git's cause and
// fails. The same command run again once git commits, and then with the
// same text (git has nothing left to commit: it is in the history), says
// it is done.
struct CommitRefusedCase {
  const char* name;
  std::vector<std::string> args;
  // The success line without its line feed, which the test adds when it compares.
  const char* done;
};

// gtest finds this through the argument's namespace, so it must stay beside the struct. It makes a
// failure show the case's name in place of the raw bytes.
void PrintTo(const CommitRefusedCase& c, std::ostream* os) { *os << c.name; }

class CommitRefusedTest : public ContextSaveCommitTest,
                          public ::testing::WithParamInterface<CommitRefusedCase> {};

TEST_P(CommitRefusedTest, SaysNotCommittedAndFails) {
  const auto& c = GetParam();
  // An amendment needs a context to amend.
  const auto first = run_kiv({"live", "context-save", "alpha", "first", "words"});
  ASSERT_EQ(first.exit.code, 0) << first.err;

  // The wrapper stops just those git runs that have "commit" as a whole word, with git's exit code
  // for fatal errors; the others go on to the real git. The blanks around $* let the word match at
  // either end of the arguments too.
  ChildSpec failing;
  failing.program = testing_support::kiv_exe();
  failing.args = c.args;
  failing.cwd = root();
  failing.set_env = {
      {"PATH", testing_support::git_wrapper_path(
                   root() / "bin",
                   "case \" $* \" in *\" commit \"*) echo 'fatal: disk quota exceeded' >&2; "
                   "exit 128;; esac")}};
  ChildProcess refused(failing);
  auto end = refused.finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1) << refused.err();
  EXPECT_EQ(refused.out(), "");
  EXPECT_NE(refused.err().find("not committed"), std::string::npos) << refused.err();
  EXPECT_NE(refused.err().find("disk quota exceeded"), std::string::npos) << refused.err();
  // The text is already in the file, so the message has to name that file besides the cause.
  EXPECT_NE(refused.err().find("live_context.md"), std::string::npos) << refused.err();

  // The wrapper was set for the refused child alone, so these runs reach the real git. Round 0 has
  // to make up for the missing commit; round 1 runs the command again on top of it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto again = run_kiv(c.args);
    EXPECT_EQ(again.exit.code, 0) << again.err;
    EXPECT_EQ(again.out, std::string(c.done) + "\n");
  }
}

// Each case becomes a test named after it. gtest accepts letters, digits and underscores in such
// names.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommitRefusedTest,
    ::testing::Values(CommitRefusedCase{"ContextSave",
                                        {"live", "context-save", "alpha", "same", "text"},
                                        "context saved for alpha"},
                      CommitRefusedCase{"AmendSignoff",
                                        {"live", "amend-signoff", "alpha", "one", "more", "line"},
                                        "context amended for alpha"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// git writes a commit's message to a file of the worktree's git folder and
// commits what it reads back, and stages through a lock file there. When
// either write fails, the command says "not committed" and fails, and the
// branch keeps no commit with a lost or cut subject; run again once the
// writes go through, it commits.
struct LostWriteCase {
  const char* name;
  /// Shell text run before each git (see git_wrapper_path); empty for none.
  std::string git_prelude;
  /// A folder planted at this name in the worktree's git folder; empty for
  /// none.
  const char* planted;
};

void PrintTo(const LostWriteCase& c, std::ostream* os) { *os << c.name; }

class LostCommitWriteTest : public ContextSaveCommitTest,
                            public ::testing::WithParamInterface<LostWriteCase> {};

// Replaces the message after "-m" of a `commit` with `text` (shell words).
std::string commit_message_becomes(const std::string& text) {
  // Each pass takes one word off the front and puts it back at the end, so after the last pass the
  // order is the old one. p holds the previous word: in "commit -m subject" the word after -m is
  // replaced before it goes back. The text goes in as shell source, so an empty message has to be
  // passed as ''.
  return "case \" $* \" in *\" commit \"*) p=; for a do shift; if [ \"$p\" = -m ]; then a=" + text +
         "; fi; set -- \"$@\" \"$a\"; p=$a; done;; esac";
}

TEST_P(LostCommitWriteTest, SaysNotCommittedAndKeepsNoDamagedCommit) {
  const auto& c = GetParam();
  const fs::path worktree = common::kivery::agent_worktree_path("alpha");
  // Both commands run against the same agent, so the second works on the history the first has
  // left.
  for (const auto& [command, done] : std::vector<std::pair<std::string, std::string>>{
           {"context-save", "context saved for alpha"},
           {"amend-signoff", "context amended for alpha"}}) {
    SCOPED_TRACE(command);
    // The command's name is part of the text, so the save in the second round differs from what is
    // stored and has something to commit.
    const auto first = run_kiv({"live", "context-save", "alpha", "first", command});
    ASSERT_EQ(first.exit.code, 0) << first.err;
    const std::string before = testing_support::git_ok(worktree, {"rev-parse", "HEAD"});
    // The worktree keeps its git data in a folder elsewhere, so git is asked for it. The absolute
    // form is needed because this process does not run inside the worktree.
    const fs::path admin = testing_support::git_ok(worktree, {"rev-parse", "--absolute-git-dir"});

    ChildSpec failing;
    failing.program = testing_support::kiv_exe();
    failing.args = {"live", command, "alpha", "second", "words"};
    failing.cwd = root();
    if (!c.git_prelude.empty()) {
      failing.set_env = {
          {"PATH", testing_support::git_wrapper_path(root() / "bin", c.git_prelude)}};
    }
    // A folder under that name makes git fail when it wants to write a file there. Removing a name
    // that does not exist is no error, so this also works for index.lock, which is normally
    // absent.
    if (*c.planted != '\0') {
      // The file git left at that name by the last commit makes way.
      fs::remove(admin / c.planted);
      fs::create_directories(admin / c.planted);
    }
    ChildProcess refused(failing);
    auto end = refused.finish();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 1) << refused.err();
    EXPECT_EQ(refused.out(), "");
    EXPECT_NE(refused.err().find("not committed"), std::string::npos) << refused.err();
    // Holds even where git itself accepted the damaged message: the branch must point to the
    // commit it had before the run.
    EXPECT_EQ(testing_support::git_ok(worktree, {"rev-parse", "HEAD"}), before);

    // The folder has to go first, or the repeated command would fail in the same way.
    if (*c.planted != '\0') fs::remove_all(admin / c.planted);
    const auto again = run_kiv({"live", command, "alpha", "second", "words"});
    EXPECT_EQ(again.exit.code, 0) << again.err;
    EXPECT_EQ(again.out, done + "\n");
    EXPECT_EQ(testing_support::git_ok(worktree, {"log", "-1", "--format=%s"}),
              command + ": alpha live_context \u2014 second words");
    // An empty status shows that the failed attempt left nothing staged or changed behind after
    // the repeat.
    EXPECT_EQ(testing_support::git_ok(worktree, {"status", "--porcelain"}), "");
  }
  // Not one commit of the branch lost or cut its subject.
  const std::string subjects = testing_support::git_ok(worktree, {"log", "--format=[%s]"});
  // The brackets mark where a subject begins and ends: a lost one reads "[]" and a cut one
  // "[context-sa]", while a whole "[context-save: ..." does not match.
  EXPECT_EQ(subjects.find("[]"), std::string::npos) << subjects;
  EXPECT_EQ(subjects.find("[context-sa]"), std::string::npos) << subjects;
}

// Two cases damage the message through the wrapper and two block a file with a folder; each uses
// one of the two means. With both commands that makes eight refused runs.
INSTANTIATE_TEST_SUITE_P(
    Writes, LostCommitWriteTest,
    ::testing::Values(
        // What git commits when its message file was written empty, or cut.
        LostWriteCase{"MessageReadBackEmpty", commit_message_becomes("''"), ""},
        LostWriteCase{"MessageReadBackCut", commit_message_becomes("context-sa"), ""},
        LostWriteCase{"MessageFileUnwritable", "", "COMMIT_EDITMSG"},
        LostWriteCase{"IndexLockUnwritable", "", "index.lock"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
