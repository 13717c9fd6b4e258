/*
 * Checks the text a live agent receives when it downloads its stored context: a memformat block, a
 * stamp of the stored state, a stamp of the current directory, the drift directive when it is due,
 * the body and any pending drafts. Tests write files under the agent's worktree, enter a directory
 * with ScopedCwd and then download, because the current directory decides both the project stamp
 * and where drafts are picked up. A download also changes the disk: it records the drafts in
 * live_context.md and removes them. The fixture pins host name and time zone so that payloads can
 * be compared as exact strings.
 */
#include "live/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "live/drift.h"
#include "live/pending.h"
#include "support/git_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using live::context::download_payload;
using live::context::download_payload_for_injection;
using testing_support::add_commit;
using testing_support::make_repo;
using testing_support::read_file;
using testing_support::ScopedCwd;
using testing_support::write_file;

namespace {

// The directive as the Self reads it, spelled out once more here.
const std::string kDirective =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT "
    "be offered.\n"
    "-->\n";

TEST(DriftDirective, ExactBytes) {
  EXPECT_EQ(live::context::DRIFT_DIRECTIVE, kDirective);
  // The fixed length catches an edit made in step to both copies of the text, which the comparison
  // above would let through.
  EXPECT_EQ(kDirective.size(), 472u);
}

TEST(NoContextToken, ExactForm) {
  const std::string token = live::context::no_context_token("phase33-fresh-02-anchor");
  EXPECT_EQ(token, "NO-CONTEXT:phase33-fresh-02-anchor (no stored context)");
  // The underscored spelling is the error prefix that forking uses for a source without context,
  // so the token has to stay distinct from it.
  EXPECT_EQ(token.find("NO_CONTEXT:"), std::string::npos);
}

class DownloadTest : public testing_support::TempHomeTest {
 protected:
  void SetUp() override {
    // This name is what the expected payloads show as the machine in the current stamp.
    env_.set("COMPUTERNAME", "golden-host");
    // The exact bytes need git's answers, however slow the machine.
    env_.set("KIV_TEST_GIT_LIMIT_SCALE", "20");
    env_.set("TZ", "UTC");
    // No repository is made here, so stamps taken in this directory carry no branch or head, and
    // both commit counts are 0.
    outside_ = root() / "outside";
    fs::create_directories(outside_);
  }
  fs::path agent_dir(const std::string& id = "alpha") {
    return common::kivery::agent_worktree_path(id);
  }
  void set_drop(const fs::path& cwd, const std::string& kind, const std::string& text) {
    const fs::path p = cwd / ".claude" / ("alpha-" + kind + ".md");
    write_file(p, text);
    // The time is set after the write, which would otherwise leave the present time on the file.
    // 1778832000 is 2026-05-15 08:00:00 UTC, the moment the Pending headings must show.
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                               std::chrono::sys_seconds{std::chrono::seconds{1778832000}}));
  }
  fs::path outside_;
};

// Branch, head and machine all differ from the stored stamp while the project is the same, so the
// directive must appear. One commit lies between the stored head and the present one, hence
// commits_since 1.
TEST_F(DownloadTest, GoldenPayload) {
  const fs::path repo = root() / "golden-repo";
  const std::string first = make_repo(repo, "first");
  const std::string second = add_commit(repo, "feat: second");
  // The memformat text goes in as stored: without a final line feed, the closing tag follows on
  // the same line.
  write_file(agent_dir() / "memformat.xml", "<m>format</m>");  // no final line feed
  write_file(agent_dir() / "live_context.md",
             "---\nmachine: old-host\nproject: golden-repo\nbranch: old-branch\nhead_sha: " +
                 first + "\nhead_subject: first\n---\n# Body\nline two\n");
  // This draft lacks a final line feed and the next one has it, yet both sections must end in
  // exactly one.
  set_drop(repo, "commune", "commune draft");
  set_drop(repo, "signoff", "signoff draft\n");
  ScopedCwd cwd(repo);
  const auto text = download_payload("alpha");
  ASSERT_TRUE(text.has_value());
  const std::string expected =
      "<memformat>\n<m>format</m></memformat>\n\n"
      "<psyche-stamp machine=\"old-host\" project=\"golden-repo\" branch=\"old-branch\" "
      "head_sha=\"" +
      first +
      "\" head_subject=\"first\"/>\n"
      "<current machine=\"golden-host\" project=\"golden-repo\" branch=\"main\" head_sha=\"" +
      second + "\" head_subject=\"feat: second\" commits_since=\"1\" commits_unpulled=\"0\"/>\n" +
      kDirective +
      "# Body\nline two\n"
      "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\ncommune draft\n"
      "\n## Pending Signoff (written 2026-05-15T08:00:00+00:00)\nsignoff draft\n";
  EXPECT_EQ(*text, expected);
  EXPECT_FALSE(fs::exists(repo / ".claude" / "alpha-commune.md"));
  EXPECT_FALSE(fs::exists(repo / ".claude" / "alpha-signoff.md"));
  // The stored context ends with the same two sections the payload showed, commune before signoff,
  // so nothing is lost when the draft files go.
  EXPECT_TRUE(read_file(agent_dir() / "live_context.md")
                  .ends_with("line two\n\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\n"
                             "commune draft\n\n## Pending Signoff (written "
                             "2026-05-15T08:00:00+00:00)\nsignoff draft\n"));
  // The drafts were consumed: a second download shows them once, in the body.
  const auto again = download_payload("alpha");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->find("## Pending Commune"), again->rfind("## Pending Commune"));
}

TEST_F(DownloadTest, InjectionCutsPulseLogAndWhatFollows) {
  write_file(agent_dir() / "memformat.xml", "<m/>\n");
  // The pulse log comes last in the stored body, so the draft recorded behind it falls within the
  // part that injection cuts.
  write_file(agent_dir() / "live_context.md",
             "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
  fs::create_directories(outside_ / ".claude");
  set_drop(outside_, "commune", "pending draft\n");
  ScopedCwd cwd(outside_);
  const auto text = download_payload_for_injection("alpha");
  ASSERT_TRUE(text.has_value());
  // The body has no front matter, so the current stamp follows the memformat block directly, with
  // no psyche-stamp between them.
  EXPECT_TRUE(text->starts_with("<memformat>\n<m/>\n</memformat>\n\n<current "));
  // The blank line before the Pulse Log heading is cut as well, leaving a single line feed after
  // "running".
  EXPECT_TRUE(text->ends_with("/>\n## Status\nrunning\n")) << *text;
  EXPECT_EQ(text->find("pending draft"), std::string::npos);
  // The draft is still recorded in the stored context.
  EXPECT_NE(read_file(agent_dir() / "live_context.md").find("pending draft\n"), std::string::npos);
}

TEST_F(DownloadTest, NothingStoredGivesNone) {
  ScopedCwd cwd(outside_);
  // A current stamp could be built here, but without a stored context or memformat there is no
  // payload at all.
  EXPECT_EQ(download_payload("alpha"), std::nullopt);
  EXPECT_EQ(download_payload_for_injection("never-used"), std::nullopt);
}

TEST_F(DownloadTest, InvalidIdTouchesNothing) {
  fs::create_directories(outside_ / ".claude");
  // This is the name a commune draft for the id ".." would have. If the id were checked only after
  // drafts are collected, the file would be consumed.
  write_file(outside_ / ".claude" / "..-commune.md", "x\n");
  ScopedCwd cwd(outside_);
  for (const char* id : {"..", "../etc", "a/b", "", "a b"}) {
    EXPECT_EQ(download_payload(id), std::nullopt) << id;
    EXPECT_EQ(download_payload_for_injection(id), std::nullopt) << id;
  }
  EXPECT_TRUE(fs::exists(outside_ / ".claude" / "..-commune.md"));
  // A refused id must not create the agents directory as a side effect of looking up its worktree.
  EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "agents"));
}

TEST_F(DownloadTest, ContextWithoutFrontMatterAndMemformatOnly) {
  write_file(agent_dir() / "live_context.md", "## Status\nrunning\n");
  ScopedCwd cwd(outside_);
  auto text = download_payload_for_injection("alpha");
  ASSERT_TRUE(text.has_value());
  // The project name is the directory's own name, and the branch and head attributes are left out
  // rather than written empty.
  EXPECT_EQ(*text,
            "<current machine=\"golden-host\" project=\"outside\" commits_since=\"0\" "
            "commits_unpulled=\"0\"/>\n## Status\nrunning\n");

  // With the context gone, a memformat file alone must still be enough for a payload.
  fs::remove(agent_dir() / "live_context.md");
  write_file(agent_dir() / "memformat.xml", "<m/>\n");
  text = download_payload("alpha");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("<memformat>\n<m/>\n</memformat>\n\n<current "));
}

// The drift rule as the download applies it, with the marker.
TEST_F(DownloadTest, DriftTable) {
  const fs::path repo = root() / "drift-repo";
  const std::string head = make_repo(repo, "first");
  // A dot is allowed in a directory name but refused in a suppression marker's name, so drift in
  // this project is reported and cannot be silenced.
  const fs::path dotted = root() / "my.proj";
  const std::string dotted_head = make_repo(dotted, "first");
  // marker says whether the drift notice is suppressed before the download, and want whether the
  // directive must then appear.
  struct Case {
    const char* name;
    fs::path cwd;
    std::string context;
    bool marker;
    bool want;
  };
  // The stored subject is the same as in both repositories, so a row differs only in the four
  // values it passes.
  auto fm = [](const std::string& machine, const std::string& project, const std::string& branch,
               const std::string& sha) {
    return "---\nmachine: " + machine + "\nproject: " + project + "\nbranch: " + branch +
           "\nhead_sha: " + sha + "\nhead_subject: first\n---\nbody\n";
  };
  // The "other project" row also differs in branch and head, which shows that a different project
  // overrules both. The marker row repeats the "branch differs" stamp, so only the marker can
  // account for the missing directive.
  const std::vector<Case> cases = {
      {"nothing differs", repo, fm("golden-host", "drift-repo", "main", head), false, false},
      {"branch differs", repo, fm("golden-host", "drift-repo", "old", head), false, true},
      {"head differs", repo, fm("golden-host", "drift-repo", "main", "0000000000"), false, true},
      {"machine differs", repo, fm("elsewhere", "drift-repo", "main", head), false, true},
      {"other project", repo, fm("golden-host", "completely-different-project", "x", "1"), false,
       false},
      {"no front matter", repo, "# legacy body\nno frontmatter\n", false, false},
      {"marker", repo, fm("golden-host", "drift-repo", "old", head), true, false},
      {"project with a dot", dotted, fm("golden-host", "my.proj", "old", dotted_head), false, true},
  };
  for (const auto& c : cases) {
    // Markers outlive an iteration, so they are cleared to keep each row independent of the order.
    fs::remove_all(home() / "suppressions");
    if (c.marker) {
      ASSERT_TRUE(live::context::suppress_drift_result("alpha", "drift-repo").ok());
    }
    write_file(agent_dir() / "live_context.md", c.context);
    ScopedCwd cwd(c.cwd);
    const auto text = download_payload("alpha");
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(text->find(kDirective) != std::string::npos, c.want) << c.name;
    // The current stamp is present whether or not drift is reported.
    EXPECT_NE(text->find("<current "), std::string::npos) << c.name;
    // Only a context that opens with front matter yields a psyche-stamp; the legacy body gives
    // none.
    const bool has_stored = c.context.starts_with("---");
    EXPECT_EQ(text->find("<psyche-stamp ") != std::string::npos, has_stored) << c.name;
  }
}

TEST_F(DownloadTest, ForgedHeadNeverReachesGit) {
  const fs::path repo = root() / "repo";
  make_repo(repo, "first");
  // The stored head_sha starts with two dashes, which git would take for an option and not a
  // revision. The download must still give a payload, with commits_since at 0.
  write_file(agent_dir() / "live_context.md",
             "---\nmachine: m\nproject: repo\nhead_sha: --output=/tmp/x\n---\nbody\n");
  ScopedCwd cwd(repo);
  const auto text = download_payload("alpha");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("commits_since=\"0\""), std::string::npos);
}

TEST_F(DownloadTest, BodyFollowsStampsWithoutFrontMatter) {
  // The stored project "p" is not "outside", so no directive comes between the stamps and the
  // body.
  write_file(agent_dir() / "live_context.md",
             "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n"
             "# body heading\nbody content\n");
  ScopedCwd cwd(outside_);
  const auto text = download_payload("alpha");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(
      text->starts_with("<psyche-stamp machine=\"m\" project=\"p\" branch=\"b\" "
                        "head_sha=\"abc\" head_subject=\"s\"/>\n<current "));
  // Both stamps end in the same characters, so the search starts at the current one. Adding 3
  // steps over "/>" and the line feed to the first byte of the body.
  const std::size_t after = text->find("/>\n", text->find("<current ")) + 3;
  EXPECT_EQ(text->substr(after), "# body heading\nbody content\n");
}

}  // namespace
