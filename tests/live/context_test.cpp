/*
 * Calls the context functions directly, mostly inside the test process, and compares exact texts,
 * files and commits. The first group feeds strings to the head block's reader, stripper and
 * unquoter and checks that what the stamp writer quotes can be read back. The second saves and
 * amends contexts in a temporary home, where the current folder decides which stamp fields appear,
 * so its tests change folder before they write. An amendment needs a context to build on, so a
 * save comes first except where the failure itself is tested.
 */
#include "live/context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/tracked/git.h"
#include "support/forked_child.h"
#include "support/git_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::git::Stamp;
using live::context::amend_signoff_result;
using live::context::context_save_result;
using live::context::parse_frontmatter_text;
using live::context::parse_yaml_frontmatter;
using live::context::strip_frontmatter;
using live::context::unquote_frontmatter_value;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::ScopedCwd;
using testing_support::write_file;

namespace {

// Starts again behind each match, so the counts are of separate places in the text; the needle
// must not be empty. The tests use it to show that a heading or warning appears an exact number of
// times.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Reader, stripper, unquote: pure text.

struct ReaderCase {
  const char* name;
  std::string text;
  // No value means that the reader finds no usable head block; a field left empty inside a Stamp
  // means that the block lacks that key.
  std::optional<Stamp> want;
};

TEST(FrontmatterReader, Table) {
  const Stamp five{"hostA", "p", "main", "abcdef1234", "a subject"};
  // Two keys and eight fillers make ten lines between the fences, the most that is read; the next
  // text has nine fillers and so eleven lines. The filler is well formed with an unknown key, so
  // nothing but the number of lines can decide.
  std::string ten_lines = "---\nmachine: m\nproject: p\n";
  for (int i = 0; i < 8; ++i) ten_lines += "x: y\n";
  ten_lines += "---\nbody\n";
  std::string eleven_lines = "---\nmachine: m\nproject: p\n";
  for (int i = 0; i < 9; ++i) eleven_lines += "x: y\n";
  eleven_lines += "---\nbody\n";
  // The block is taken whole or not at all: one malformed line or key discards the good ones too.
  // Unknown keys and empty lines are passed over, but machine and project must both be there.
  const std::vector<ReaderCase> cases = {
      {"all five",
       "---\nmachine: hostA\nproject: p\nbranch: main\nhead_sha: abcdef1234\nhead_subject: a "
       "subject\n---\nbody\n",
       five},
      {"two only", "---\nmachine: m\nproject: p\n---\n", Stamp{"m", "p", {}, {}, {}}},
      {"quoted value keeps inner colon",
       "---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n",
       Stamp{"m", "p", {}, {}, "feat: refactor"}},
      {"ten lines read", ten_lines, Stamp{"m", "p", {}, {}, {}}},
      {"eleven lines none", eleven_lines, std::nullopt},
      {"line without colon-space", "---\nmachine: m\nproject: p\nrandom prose text\n---\n",
       std::nullopt},
      {"no opening fence", "# Heading\nmachine: m\n", std::nullopt},
      {"no closing fence", "---\nmachine: m\nproject: p\n", std::nullopt},
      {"upper-case key", "---\nmachine: m\nproject: p\nBranch: b\n---\n", std::nullopt},
      {"digit in key", "---\nmachine: m\nproject: p\nk1: b\n---\n", std::nullopt},
      {"dash in key", "---\nmachine: m\nproject: p\nhead-sha: b\n---\n", std::nullopt},
      {"empty key", "---\nmachine: m\nproject: p\n: b\n---\n", std::nullopt},
      {"unknown key skipped", "---\nmachine: m\nextra: z\nproject: p\n---\n",
       Stamp{"m", "p", {}, {}, {}}},
      {"repeated key keeps last", "---\nmachine: m\nproject: p\nproject: q\n---\n",
       Stamp{"m", "q", {}, {}, {}}},
      {"empty line skipped", "---\nmachine: m\n\nproject: p\n---\n", Stamp{"m", "p", {}, {}, {}}},
      {"missing project", "---\nmachine: m\n---\n", std::nullopt},
      {"value untrimmed", "---\nmachine:  m \nproject: p\n---\n", Stamp{" m ", "p", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_frontmatter_text(c.text), c.want) << c.name;
  }
}

TEST(FrontmatterReader, EmptyLinesCountTowardTheCap) {
  std::string text = "---\nmachine: m\nproject: p\n";
  // Two keys and nine empty lines make eleven, one over the cap, although an empty line is
  // otherwise skipped.
  for (int i = 0; i < 9; ++i) text += "\n";
  text += "---\n";
  EXPECT_EQ(parse_frontmatter_text(text), std::nullopt);
}

TEST(FrontmatterReader, ReadsFileAndRejectsNonUtf8) {
  testing_support::TempDir dir;
  write_file(dir.path() / "ok.md", "---\nmachine: m\nproject: p\n---\nbody\n");
  // The byte 0xff cannot occur in UTF-8. The block around it is well formed, so the encoding alone
  // leads to the refusal, and the caller gets the same empty answer as for a missing file.
  write_file(dir.path() / "bad.md", "---\nmachine: m\xff\nproject: p\n---\n");
  EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "ok.md"), (Stamp{"m", "p", {}, {}, {}}));
  EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "bad.md"), std::nullopt);
  EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "missing.md"), std::nullopt);
}

TEST(FrontmatterStripper, Table) {
  std::string eleven = "---\n";
  for (int i = 0; i < 11; ++i) eleven += "a: b\n";
  eleven += "---\nbody\n";
  // The stripper looks at fences and the number of lines, not at the content: a block of plain
  // prose is removed although the reader would refuse it. With no closing fence, or with eleven
  // lines inside, the text comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\nm: a\nb: c\n---\nbody\n", "body\n"},
      {"# heading\nbody", "# heading\nbody"},
      {"---\nm: a\nno fence", "---\nm: a\nno fence"},
      {"---\nnot key value\nat all\n---\nbody", "body"},
      {eleven, eleven},
      {"---\n---\nx", "---\n---\nx"},  // the closing fence needs its own line feed before it
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_frontmatter(in), want) << in;
}

TEST(FrontmatterUnquote, Table) {
  // Quotes come off just when they stand at both ends, so a lone quote stays as it is. Inside, a
  // backslash gives way to the character it escapes: a\\b\"c between quotes becomes a\b"c.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"a\\\\b\\\"c\"", "a\\b\"c"},
      {"\"", "\""},
      {"\"x", "\"x"},
      {"plain", "plain"},
      {"\"\"", ""},
      {"\"\\\\\\\"\"", "\\\""},  // an escaped backslash then an escaped quote
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unquote_frontmatter_value(in), want) << in;
}

TEST(FrontmatterRoundTrip, QuotedValuesComeBack) {
  // These values hold a colon, a hash, outer blanks, quotes and a backslash, which the writer must
  // protect and the reader restore. The missing head_sha must come back as missing, not as an
  // empty text.
  const Stamp s{"host: a", "proj", "feat/#1", std::nullopt, " lead \"quoted\" \\ end "};
  EXPECT_EQ(parse_frontmatter_text(common::git::yaml_frontmatter(s) + "body\n"), s);
}

// ---------------------------------------------------------------------------
// Save and amend.

class ContextFileTest : public testing_support::TempHomeTest {
 protected:
  void SetUp() override {
    env_.set("COMPUTERNAME", "ctx-host");
    // The exact bytes need git's answers, however slow the machine.
    env_.set("KIV_TEST_GIT_LIMIT_SCALE", "20");
    // A folder outside any repository, so a stamp taken there has a machine and a project, named
    // after the folder, but no git fields.
    outside_ = root() / "outside";
    fs::create_directories(outside_);
  }
  fs::path context_of(const std::string& id) {
    return common::kivery::agent_worktree_path(id) / "live_context.md";
  }
  fs::path outside_;
};

TEST_F(ContextFileTest, SaveWritesHeadBlockAndTrimmedBody) {
  ScopedCwd cwd(outside_);
  // Trimming covers Unicode blanks as well: the ideographic space in front and the no-break space
  // behind both go, while the blank between the words stays.
  auto r = context_save_result("alpha", "  \u3000hello world\n\u00a0 ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->debug_fmt(), "ContextSaveOutcome { saved: true }");
  EXPECT_EQ(read_file(context_of("alpha")),
            "---\nmachine: ctx-host\nproject: outside\n---\nhello world\n");
}

TEST_F(ContextFileTest, TwoIdsSameBodyGiveIdenticalFiles) {
  ScopedCwd cwd(outside_);
  ASSERT_TRUE(context_save_result("one", "shared body").ok());
  ASSERT_TRUE(context_save_result("two", "shared body").ok());
  // Neither the id nor the time of the save goes into the file; otherwise the two could not be
  // equal.
  EXPECT_EQ(read_file(context_of("one")), read_file(context_of("two")));
}

TEST_F(ContextFileTest, SaveInsideRepositoryCarriesGitFields) {
  const fs::path repo = root() / "repo";
  const std::string head = testing_support::make_repo(repo, "feat: first");
  ScopedCwd cwd(repo);
  ASSERT_TRUE(context_save_result("alpha", "body").ok());
  // The subject is quoted because it contains a colon and a blank, which would read as another
  // key; branch and hash stand bare.
  EXPECT_EQ(read_file(context_of("alpha")),
            "---\nmachine: ctx-host\nproject: repo\nbranch: main\nhead_sha: " + head +
                "\nhead_subject: \"feat: first\"\n---\nbody\n");
}

TEST_F(ContextFileTest, ErrorsTouchNothing) {
  ScopedCwd cwd(outside_);
  struct Case {
    std::string id, text, want;
  };
  // Each row has a single reason to fail: a good id with a blank text, or a bad id with a good
  // text.
  const std::vector<Case> cases = {
      {"alpha", " \n\t ", "empty context body"},
      {"a/b", "x", "INVALID_ID:a/b"},
      {"a b", "x", "INVALID_ID:a b"},
      {"../etc", "x", "INVALID_ID:../etc"},
      {"", "x", "INVALID_ID:"},
      {std::string(65, 'a'), "x", "INVALID_ID:" + std::string(65, 'a')},
  };
  for (const auto& c : cases) {
    auto save = context_save_result(c.id, c.text);
    ASSERT_FALSE(save.ok()) << c.id;
    EXPECT_EQ(save.error(), c.want);
    // No save has succeeded, so alpha has no context here. The blank amendment is still reported
    // as empty, which shows that the body is checked before the context is looked for.
    auto amend = amend_signoff_result(c.id, c.text);
    ASSERT_FALSE(amend.ok()) << c.id;
    const std::string amend_want = c.want == "empty context body" ? "empty amendment body" : c.want;
    EXPECT_EQ(amend.error(), amend_want);
  }
  // Looked at after all rows, so a folder created by any refused call would show up.
  EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "agents"));
  EXPECT_FALSE(fs::exists(root() / "etc"));
}

TEST_F(ContextFileTest, AmendAppendsSectionsAndKeepsHeadBlock) {
  ScopedCwd cwd(outside_);
  // The heading's time carries the zone's offset; UTC makes it the "+00:00" that the checks below
  // search for.
  env_.set("TZ", "UTC");
  ASSERT_TRUE(context_save_result("alpha", "initial body").ok());
  const std::string before = read_file(context_of("alpha"));
  ASSERT_TRUE(amend_signoff_result("alpha", "  amendment body \n").ok());
  ASSERT_TRUE(amend_signoff_result("alpha", "second note").ok());
  const std::string after = read_file(context_of("alpha"));
  // The saved text has to stay in front of the sections, byte for byte. The last line feed is left
  // out, so that the join with the first section is judged by the checks below.
  ASSERT_EQ(after.substr(0, before.size() - 1), before.substr(0, before.size() - 1));
  EXPECT_EQ(count(after, "## Post-Signoff Amendment ("), 2u);
  // Every amendment carries a stamp of its own under its heading, so this block stands three times
  // in the file: once for the save and once for each amendment.
  const std::string block = "---\nmachine: ctx-host\nproject: outside\n---\n";
  EXPECT_NE(after.find("\ninitial body\n\n## Post-Signoff Amendment ("), std::string::npos);
  EXPECT_NE(after.find("+00:00)\n" + block + "amendment body\n\n## Post-Signoff Amendment ("),
            std::string::npos);
  EXPECT_TRUE(after.ends_with("+00:00)\n" + block + "second note\n"));
}

TEST_F(ContextFileTest, AmendWithoutHeadBlockAndSaveAfterAmend) {
  ScopedCwd cwd(outside_);
  ASSERT_TRUE(context_save_result("alpha", "x").ok());
  // Replaces the saved file with one that has no head block and ends in blank lines. The amendment
  // adds no block at the top and trims that end: after "prior state" come one empty line and the
  // heading.
  write_file(context_of("alpha"), "# baseline context\nprior state\n \n");
  ASSERT_TRUE(amend_signoff_result("alpha", "note").ok());
  const std::string amended = read_file(context_of("alpha"));
  EXPECT_TRUE(
      amended.starts_with("# baseline context\nprior state\n\n## Post-Signoff Amendment ("));
  // A save replaces the whole file, so the older text and its amendment are both gone.
  ASSERT_TRUE(context_save_result("alpha", "fresh").ok());
  EXPECT_EQ(read_file(context_of("alpha")),
            "---\nmachine: ctx-host\nproject: outside\n---\nfresh\n");
}

TEST_F(ContextFileTest, AmendWithoutContextAndCursor) {
  ScopedCwd cwd(outside_);
  // With the perch folder in place the epoch file could be written. Its absence after the refused
  // amendment and after the save is therefore the functions' doing and not due to a missing
  // folder.
  fs::create_directories(common::kivery::perch_dir("alpha"));
  auto r = amend_signoff_result("alpha", "note");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "NO-CONTEXT:alpha (nothing to amend \u2014 no stored context)");
  EXPECT_FALSE(fs::exists(common::kivery::last_commune_epoch_path("alpha")));
  EXPECT_FALSE(fs::exists(context_of("alpha")));

  ASSERT_TRUE(context_save_result("alpha", "x").ok());
  EXPECT_FALSE(fs::exists(common::kivery::last_commune_epoch_path("alpha")));  // a save leaves it
  ASSERT_TRUE(amend_signoff_result("alpha", "note").ok());
  const std::string epoch = read_file(common::kivery::last_commune_epoch_path("alpha"));
  ASSERT_FALSE(epoch.empty());
  // The file must hold a number: stoull throws on anything else, which fails the test as well.
  EXPECT_GT(std::stoull(epoch), 0u);
}

TEST_F(ContextFileTest, AmendOfUnreadableContextFails) {
  ScopedCwd cwd(outside_);
  ASSERT_TRUE(context_save_result("alpha", "x").ok());
  // An amendment has to read the old text before it can append. When that fails the file must keep
  // its bytes, since writing it anew would lose what was stored.
  write_file(context_of("alpha"), "bad \xff bytes\n");
  auto r = amend_signoff_result("alpha", "note");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to read context file: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(context_of("alpha")), "bad \xff bytes\n");
}

// git missing from PATH: both writes succeed and the process warns once in
// all. A child process, since the warning is once per process.
TEST_F(ContextFileTest, WithoutGitOneWarningInAll) {
  const fs::path err_file = root() / "stderr.txt";
  const fs::path empty_bin = root() / "empty-bin";
  fs::create_directories(empty_bin);
  // The changed PATH and the redirected standard error stay inside the child. Its return value
  // tells which step failed: 10 the redirection, 11 the save, 12 the amendment.
  testing_support::ForkedChild child([&] {
    if (!std::freopen(err_file.c_str(), "w", stderr)) return 10;
    ::setenv("PATH", empty_bin.c_str(), 1);
    ScopedCwd cwd(outside_);
    if (!context_save_result("alpha", "saved body").ok()) return 11;
    if (!amend_signoff_result("alpha", "amended body").ok()) return 12;
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  const std::string err = read_file(err_file);
  // The first count covers every such warning, the second the full wording with agent and cause.
  // Both being 1 for two writes means one warning in all, and that it is the expected one.
  EXPECT_EQ(count(err, "WARNING: tracked commit failed for"), 1u) << err;
  EXPECT_EQ(count(err, "WARNING: tracked commit failed for alpha: git unavailable"), 1u) << err;
  const std::string text = read_file(context_of("alpha"));
  EXPECT_NE(text.find("saved body\n"), std::string::npos);
  EXPECT_NE(text.find("amended body\n"), std::string::npos);
}

TEST_F(ContextFileTest, EachWriteIsOneCommitOfItsFiles) {
  ScopedCwd cwd(outside_);
  ASSERT_TRUE(context_save_result("alpha", "first save\nsecond line").ok());
  const fs::path wt = common::kivery::agent_worktree_path("alpha");
  // In a linked worktree .git is a file that points to the repository, not a folder.
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));
  // The body has two lines, but the commit's subject takes just the first.
  EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}),
            "context-save: alpha live_context \u2014 first save");
  EXPECT_EQ(git_ok(wt, {"show", "--name-only", "--format=", "HEAD"}), "live_context.md");

  // Not known to git yet. The next save has to add it and commit it together with the context.
  write_file(wt / "memformat.xml", "<m/>\n");
  ASSERT_TRUE(context_save_result("alpha", "with memformat").ok());
  EXPECT_EQ(git_ok(wt, {"show", "--name-only", "--format=", "HEAD"}),
            "live_context.md\nmemformat.xml");

  // An amendment commits the context alone. The change to this file has to stay in the working
  // tree, which the status below shows as " M": modified but not staged.
  write_file(wt / "memformat.xml", "<m>changed</m>\n");
  ASSERT_TRUE(amend_signoff_result("alpha", "late note").ok());
  EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}),
            "amend-signoff: alpha live_context \u2014 late note");
  EXPECT_EQ(git_ok(wt, {"show", "--name-only", "--format=", "HEAD"}), "live_context.md");
  EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), " M memformat.xml");
  // git_ok hands back the output without its final line feed, so one is added before comparing
  // with the file.
  EXPECT_EQ(git_ok(wt, {"show", "HEAD:live_context.md"}) + "\n", read_file(context_of("alpha")));
}

TEST(ContextHook, GitCommitContextDoesNothing) {
  testing_support::TempDir dir;
  // The folder is no repository and must stay empty: a call that set one up or wrote a file would
  // leave something here.
  live::context::git_commit_context(dir.path(), "alpha");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
