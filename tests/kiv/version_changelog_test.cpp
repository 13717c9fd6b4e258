#include "kiv/version_changelog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/hook_output.h"
#include "common/messaging/spool.h"
#include "support/kiv_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace kiv::version_changelog;
using testing_support::read_file;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

// The notice for 1.10.9 -> 1.10.10 from a read changelog with both dates.
const std::string RESOLVED_GOLDEN =
    "<nuq-version-changelog>\n"
    "  <old>1.10.9</old>\n"
    "  <new>1.10.10</new>\n"
    "  <old_date>2026-05-15</old_date>\n"
    "  <new_date>2026-05-16</new_date>\n"
    "  <step_count>1</step_count>\n"
    "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n"
    "  <instructions>\n"
    "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this NUQ "
    "plugin update.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line that names the version "
    "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"NUQ plugin "
    "updated v1.10.9 \u2192 v1.10.10. Print changelog?\" (released 2026-05-15 \u2192 released "
    "2026-05-16).\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
    "print every H2 section where 1.10.9 < version <= 1.10.10, verbatim markdown. Preserve the "
    "original H2 lines, bullet structure, and the user-facing H3 subsections (Added / Changed / "
    "Fixed / Removed / Deprecated / Security / Reverted). OMIT any \"### BTS\" subsection entirely "
    "\u2014 those are behind-the-scenes notes the user does not want to see. If a version has only "
    "a \"### BTS\" subsection with no user-facing content, render the H2 header and date alone "
    "with a single line \"(no user-facing changes this release)\". Render in the order they appear "
    "in the file (newest first). Do not summarize, do not paraphrase the bullets you do show.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
    "synthesize 2-5 highlight bullets across the H2 sections where 1.10.9 < version <= 1.10.10. "
    "Draw ONLY from the \"### Added\", \"### Changed\", \"### Fixed\", \"### Removed\", \"### "
    "Deprecated\", \"### Security\", and \"### Reverted\" subsections. Do NOT draw from \"### "
    "BTS\" subsections \u2014 those are behind-the-scenes notes and must never appear in "
    "highlights. Pick the most impactful user-facing items across the range. Append exactly this "
    "pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail.\"\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "When the question text mentions multiple versions (step_count > 1), the multi-version skip "
    "rendering applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the "
    "endpoints).\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before "
    "this prompt.\n"
    "  </instructions>\n"
    "</nuq-version-changelog>";

// The notice for 1.2.3 -> 1.10.20 without a changelog.
const std::string DEGRADED_GOLDEN =
    "<nuq-version-changelog>\n"
    "  <old>1.2.3</old>\n"
    "  <new>1.10.20</new>\n"
    "  <old_date></old_date>\n"
    "  <new_date></new_date>\n"
    "  <step_count>8</step_count>\n"
    "  <changelog_path>NOT_RESOLVED</changelog_path>\n"
    "  <instructions>\n"
    "Render an AskUserQuestion to confirm whether the user wants to acknowledge the NUQ plugin "
    "update.\n"
    "\n"
    "The detailed changelog is NOT available right now \u2014 $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was "
    "not readable at hook time. Do NOT attempt to read the file; you have only the metadata in the "
    "block payload.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line such as: \"NUQ plugin "
    "updated v1.2.3 \u2192 v1.10.20. Detailed changelog not available right now.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file is "
    "not available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., "
    "on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file is "
    "not available right now and you cannot summarize. Suggest the user check the repository's "
    "CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before "
    "this prompt.\n"
    "  </instructions>\n"
    "</nuq-version-changelog>";

std::vector<std::uint32_t> parts(const VersionTriple& v) { return {v.major, v.minor, v.patch}; }

TEST(ChangelogHeadingTest, AcceptsOnlyTheExactForm) {
  struct Case {
    std::string line;
    std::optional<std::vector<std::uint32_t>> version;
    std::string date = {};
  };
  const std::vector<Case> cases = {
      {"## [1.10.10] - 2026-05-16", std::vector<std::uint32_t>{1, 10, 10}, "2026-05-16"},
      {"## [0.9.3] - 2025-12-01", std::vector<std::uint32_t>{0, 9, 3}, "2025-12-01"},
      {"## [1.10.10] - 2026-05-16  ", std::vector<std::uint32_t>{1, 10, 10}, "2026-05-16"},
      {"## [1.10.10] - 2026-05-16\r", std::vector<std::uint32_t>{1, 10, 10}, "2026-05-16"},
      {"## [1.10.10] - 2026-05-16\xc2\xa0", std::vector<std::uint32_t>{1, 10, 10}, "2026-05-16"},
      {"\xef\xbb\xbf## [1.10.10] - 2026-05-16", std::vector<std::uint32_t>{1, 10, 10},
       "2026-05-16"},
      {"## [1.2.3] - 2026-99-99", std::vector<std::uint32_t>{1, 2, 3}, "2026-99-99"},
      {"# [1.10.10] - 2026-05-16", std::nullopt},
      {"### [1.10.10] - 2026-05-16", std::nullopt},
      {"## [1.10.10]", std::nullopt},
      {"## ", std::nullopt},
      {"## [1.10.10] - 2026/05/16", std::nullopt},
      {"## [Unreleased]", std::nullopt},
      {"## [1.10.10] - 2026-05-16 (yanked)", std::nullopt},
      {"[1.10.10]: https://example.com/compare/v1.10.9...v1.10.10", std::nullopt},
      {"## [1.10.10-rc1] - 2026-05-16", std::nullopt},
      {"## [1] - 2026-05-16", std::nullopt},
      {"## [1.10] - 2026-05-16", std::nullopt},
      {"## [ 1.10.10 ] - 2026-05-16", std::nullopt},
      {" ## [1.10.10] - 2026-05-16", std::nullopt},
      {"## [1.10.10] -  2026-05-16", std::nullopt},
      {"## [1.10.10]- 2026-05-16", std::nullopt},
      {"## [1.10.10] - 2026-5-16", std::nullopt},
      {"\xef\xbb\xbf\xef\xbb\xbf## [1.10.10] - 2026-05-16", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto heading = parse_h2(c.line);
    ASSERT_EQ(heading.has_value(), c.version.has_value());
    if (heading) {
      EXPECT_EQ(parts(heading->version), *c.version);
      EXPECT_EQ(heading->date, c.date);
    }
  }
}

constexpr std::string_view THREE_SECTIONS =
    "# Changelog\n"
    "\n"
    "## [1.10.10] - 2026-05-16\n"
    "\n"
    "- Entry 10\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry 9\n"
    "\n"
    "## [1.10.5] - 2026-05-11\n"
    "\n"
    "- Entry 5\n";

TEST(ChangelogTest, SectionsInFileOrderWithLineNumbersAndBodies) {
  const auto entries = parse_changelog(THREE_SECTIONS);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (ChangelogEntry{{1, 10, 10}, "2026-05-16", "\n- Entry 10\n", 3}));
  EXPECT_EQ(entries[1], (ChangelogEntry{{1, 10, 9}, "2026-05-15", "\n- Entry 9\n", 7}));
  // The final line feed makes no empty last line.
  EXPECT_EQ(entries[2], (ChangelogEntry{{1, 10, 5}, "2026-05-11", "\n- Entry 5", 11}));

  // Windows line ends and a byte order mark read the same.
  std::string crlf = "\xef\xbb\xbf";
  for (const char c : THREE_SECTIONS) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_changelog(crlf), entries);
}

TEST(ChangelogTest, RejectedHeadingsStayInTheBodyAboveThem) {
  const auto entries = parse_changelog(
      "preamble\n"
      "## [1.0.0] - 2026-01-01\n"
      "- Bullet one\n"
      "- Bullet two\n"
      "## [Unreleased]\n"
      "\n"
      "## [0.9.0] - 2025-12-01\n"
      "- Old\n"
      "\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].body, "- Bullet one\n- Bullet two\n## [Unreleased]\n");
  EXPECT_EQ(entries[0].line, 2u);
  EXPECT_EQ(entries[1].body, "- Old\n");
  EXPECT_EQ(entries[1].line, 7u);

  EXPECT_TRUE(parse_changelog("").empty());
  EXPECT_TRUE(parse_changelog("# Changelog\n\n## [Unreleased]\n").empty());
  const auto last = parse_changelog("## [1.0.0] - 2026-01-01");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].body, "");
}

TEST(ChangelogTest, SectionsBetweenExcludeLowIncludeHighOldestFirst) {
  const std::vector<ChangelogEntry> ascending = {{{1, 10, 5}, "d5", "", 1},
                                                 {{1, 10, 6}, "d6", "", 2},
                                                 {{1, 10, 7}, "d7", "", 3},
                                                 {{1, 10, 8}, "d8", "", 4}};
  const std::vector<ChangelogEntry> descending(ascending.rbegin(), ascending.rend());
  for (const auto* entries : {&ascending, &descending}) {
    const auto picked = sections_between(*entries, {1, 10, 5}, {1, 10, 7});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].date, "d6");
    EXPECT_EQ(picked[1].date, "d7");
  }
  // Equal versions keep their file order.
  const std::vector<ChangelogEntry> twice = {{{2, 0, 0}, "first", "", 1},
                                             {{2, 0, 0}, "second", "", 2}};
  const auto both = sections_between(twice, {1, 0, 0}, {2, 0, 0});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].date, "first");
  EXPECT_TRUE(sections_between(ascending, {1, 10, 8}, {1, 10, 5}).empty());
}

TEST(SpanTest, StepCountAndDates) {
  struct Case {
    std::string name;
    std::string old_version;
    std::string new_version;
    std::optional<std::string> changelog;
    std::uint64_t steps;
    std::optional<std::string> old_date;
    std::optional<std::string> new_date;
  };
  const std::string log(THREE_SECTIONS);
  const std::vector<Case> cases = {
      {"read, one step", "1.10.9", "1.10.10", log, 1, "2026-05-15", "2026-05-16"},
      {"read, two steps", "1.10.5", "1.10.10", log, 2, "2026-05-11", "2026-05-16"},
      {"read, old only", "1.10.9", "1.10.20", log, 1, "2026-05-15", std::nullopt},
      {"read, none between", "1.10.20", "1.10.30", log, 1, std::nullopt, std::nullopt},
      {"read, downgrade", "1.10.10", "1.10.9", log, 1, "2026-05-16", "2026-05-15"},
      {"read, empty", "1.10.9", "1.10.10", "", 1, std::nullopt, std::nullopt},
      {"degraded, minors", "1.2.3", "1.10.20", std::nullopt, 8, std::nullopt, std::nullopt},
      {"degraded, patch only", "1.10.9", "1.10.10", std::nullopt, 1, std::nullopt, std::nullopt},
      {"degraded, downgrade", "1.10.20", "1.10.9", std::nullopt, 1, std::nullopt, std::nullopt},
      {"degraded, major", "1.2.0", "2.5.0", std::nullopt, 1, std::nullopt, std::nullopt},
      {"degraded, no triple", "1.2.3", "4294967296.0.0", std::nullopt, 1, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Span span = span_of(c.old_version, c.new_version, c.changelog);
    EXPECT_EQ(span.step_count, c.steps);
    EXPECT_EQ(span.old_date, c.old_date);
    EXPECT_EQ(span.new_date, c.new_date);
    EXPECT_EQ(span.changelog_read, c.changelog.has_value());
  }
}

TEST(BlockReasonTest, Goldens) {
  EXPECT_EQ(build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true),
            RESOLVED_GOLDEN);
  EXPECT_EQ(build_block_reason("1.2.3", "1.10.20", std::nullopt, std::nullopt, 8, false),
            DEGRADED_GOLDEN);
}

TEST(BlockReasonTest, StepCountsDatesAndOrder) {
  const std::string five = build_block_reason("1.10.5", "1.10.10", "a", "b", 5, true);
  EXPECT_NE(five.find("<step_count>5</step_count>"), std::string::npos);
  EXPECT_NE(five.find("v1.10.5 \u2192 v1.10.10 (5 versions). Print changelog?\" (released a "
                      "\u2192 released b)."),
            std::string::npos);

  const std::string zero =
      build_block_reason("1.10.5", "1.10.10", std::nullopt, std::nullopt, 0, true);
  EXPECT_NE(zero.find("<step_count>0</step_count>"), std::string::npos);
  EXPECT_NE(zero.find("(0 versions). Print changelog?\"."), std::string::npos);

  const std::string major = build_block_reason("1.0.0", "2.0.0", "a", "b", 5, true);
  std::size_t at = 0;
  for (const char* tag : {"<old>", "<new>", "<old_date>", "<new_date>", "<step_count>",
                          "<changelog_path>", "<instructions>"}) {
    SCOPED_TRACE(tag);
    const std::size_t next = major.find(tag, at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
  EXPECT_EQ(major.find('{'), std::string::npos);

  // Only one date: the tags stay, the pre-question line has no dates suffix.
  const std::string one =
      build_block_reason("1.10.9", "1.10.20", "2026-05-15", std::nullopt, 1, true);
  EXPECT_NE(one.find("<old_date>2026-05-15</old_date>"), std::string::npos);
  EXPECT_NE(one.find("<new_date></new_date>"), std::string::npos);
  EXPECT_NE(one.find("e.g. \"NUQ plugin updated v1.10.9 \u2192 v1.10.20. Print changelog?\".\n"),
            std::string::npos);

  const std::string degraded =
      build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 1, false);
  for (const char* part :
       {"<old_date></old_date>", "<new_date></new_date>",
        "<changelog_path>NOT_RESOLVED</changelog_path>", "not available", "Do NOT attempt to read",
        "\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\""}) {
    EXPECT_NE(degraded.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(degraded.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);
  // The notice reaches the agent with priority high.
  EXPECT_FALSE(common::hook_output::is_informational(RESOLVED_GOLDEN));
  EXPECT_FALSE(common::hook_output::is_informational(degraded));
}

class VersionChangelogTest : public TempHomeTest {
 protected:
  VersionChangelogTest() {
    env_.unset(OVERRIDE_ENV);
    env_.unset(PLUGIN_ROOT_ENV);
  }

  fs::path plugin_root() const { return root() / "plugin"; }
  void write_changelog(const std::string& text) {
    write_file(plugin_root() / "CHANGELOG.md", text);
    env_.set(PLUGIN_ROOT_ENV, plugin_root().string());
  }

  static std::vector<common::spool::SpoolRow> notices(const std::string& id) {
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }

  // Names of files in the home that end in ".tmp".
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(home())) {
      if (e.path().string().ends_with(".tmp")) found.push_back(e.path().filename());
    }
    return found;
  }
};

TEST_F(VersionChangelogTest, CurrentVersionAndItsOverride) {
  EXPECT_EQ(current_version(), "1.10.20");
  env_.set(OVERRIDE_ENV, "");
  EXPECT_EQ(current_version(), "1.10.20");
  env_.set(OVERRIDE_ENV, "1.99.99");
  EXPECT_EQ(current_version(), "1.99.99");
  env_.set(OVERRIDE_ENV, "not checked");
  EXPECT_EQ(current_version(), "not checked");
}

TEST_F(VersionChangelogTest, ReadSentinel) {
  EXPECT_EQ(read_sentinel(), std::nullopt);
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"not json", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"({"version":"1.10"})", std::nullopt},
      {R"({"version":"abc"})", std::nullopt},
      {R"({"version":"1.10.10-rc1"})", std::nullopt},
      {R"({"version":"1.10.10.10"})", std::nullopt},
      {R"({"version":""})", std::nullopt},
      {R"({"version":11010})", std::nullopt},
      {R"(["version","1.10.10"])", std::nullopt},
      {R"({"version":"1.10.10"} extra)", std::nullopt},
      {"{\"version\":\"1.10.10\xff\"}", std::nullopt},
      {R"({"version":"1.10.10"})", "1.10.10"},
      {" {\"other\": 1, \"version\" : \"0.0.1\"}\n", "0.0.1"},
      // Outside the plain shape the full parser decides, as it always did.
      {R"({"version":"1.\u0031.3"})", "1.1.3"},
      {R"({"version":"1.2.3","seen":true})", "1.2.3"},
      {R"({"version":"1.0.0","version":"1.0.1"})", "1.0.1"},
      {R"({"version":"1.0.0","other":{"version":"9.9.9"}})", "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(sentinel_path(), c.content);
    EXPECT_EQ(read_sentinel(), c.version);
  }
}

TEST_F(VersionChangelogTest, WriteSentinelExactBytesAndNoTemporary) {
  ASSERT_TRUE(write_sentinel("1.10.10").ok());
  EXPECT_EQ(sentinel_path(), home() / "last-seen-version.json");
  EXPECT_EQ(read_file(sentinel_path()), R"({"version":"1.10.10"})");
  EXPECT_EQ(fs::file_size(sentinel_path()), 21u);
  EXPECT_EQ(read_sentinel(), "1.10.10");
  ASSERT_TRUE(write_sentinel("1.2.3").ok());
  EXPECT_EQ(read_sentinel(), "1.2.3");
  EXPECT_TRUE(temporaries().empty());

  // A text that is no version text never reaches the file.
  for (const char* bad : {"1\"x", "1.2", "", "1.2.3\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(write_sentinel(bad).ok());
    EXPECT_EQ(read_sentinel(), "1.2.3");
  }
}

TEST_F(VersionChangelogTest, ChangelogIsReadOnlyAsASmallRegularUtf8File) {
  EXPECT_EQ(changelog_path(), std::nullopt);
  env_.set(PLUGIN_ROOT_ENV, "");
  EXPECT_EQ(read_changelog(), std::nullopt);
  env_.set(PLUGIN_ROOT_ENV, plugin_root().string());
  EXPECT_EQ(read_changelog(), std::nullopt);  // no file

  fs::create_directories(plugin_root() / "CHANGELOG.md");  // a directory
  EXPECT_EQ(changelog_path(), std::nullopt);
  fs::remove(plugin_root() / "CHANGELOG.md");

  write_changelog("bad \xff utf-8");
  EXPECT_EQ(changelog_path(), plugin_root() / "CHANGELOG.md");
  EXPECT_EQ(read_changelog(), std::nullopt);

  write_changelog(std::string(MAX_CHANGELOG_BYTES + 1, 'x'));
  EXPECT_EQ(read_changelog(), std::nullopt);
  write_changelog(std::string(MAX_CHANGELOG_BYTES, 'x'));
  EXPECT_EQ(read_changelog()->size(), MAX_CHANGELOG_BYTES);

  // A link to a regular file is followed.
  write_file(root() / "elsewhere.md", std::string(THREE_SECTIONS));
  fs::remove(plugin_root() / "CHANGELOG.md");
  fs::create_symlink(root() / "elsewhere.md", plugin_root() / "CHANGELOG.md");
  EXPECT_EQ(read_changelog(), std::string(THREE_SECTIONS));
}

TEST_F(VersionChangelogTest, PromptRecordsTheFirstRunAndIgnoresNoChange) {
  EXPECT_TRUE(version_prompt("alice"));
  EXPECT_EQ(read_file(sentinel_path()), R"({"version":"1.10.20"})");
  EXPECT_TRUE(notices("alice").empty());

  const auto before = fs::last_write_time(sentinel_path());
  EXPECT_TRUE(version_prompt("alice"));
  EXPECT_EQ(fs::last_write_time(sentinel_path()), before);
  EXPECT_TRUE(notices("alice").empty());

  // A damaged sentinel counts as a first run.
  write_file(sentinel_path(), R"({"version":"1.2"})");
  EXPECT_TRUE(version_prompt("alice"));
  EXPECT_EQ(read_sentinel(), "1.10.20");
  EXPECT_TRUE(notices("alice").empty());
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(VersionChangelogTest, PromptDeliversOneDegradedNoticeAfterAnUpdate) {
  ASSERT_TRUE(write_sentinel("1.2.3").ok());
  EXPECT_FALSE(version_prompt("alice"));
  EXPECT_EQ(read_sentinel(), "1.10.20");
  const auto rows = notices("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "version-change");
  EXPECT_EQ(rows[0].body, DEGRADED_GOLDEN);
  EXPECT_TRUE(temporaries().empty());

  // Announced once.
  EXPECT_TRUE(version_prompt("alice"));
  EXPECT_EQ(notices("alice").size(), 1u);
}

TEST_F(VersionChangelogTest, PromptReadsTheChangelogAndAnnouncesDowngrades) {
  write_changelog(std::string(THREE_SECTIONS));
  env_.set(OVERRIDE_ENV, "1.10.10");
  ASSERT_TRUE(write_sentinel("1.10.9").ok());
  EXPECT_FALSE(version_prompt("alice"));
  auto rows = notices("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, RESOLVED_GOLDEN);

  env_.set(OVERRIDE_ENV, "1.10.9");
  EXPECT_FALSE(version_prompt("bob"));
  EXPECT_EQ(read_sentinel(), "1.10.9");
  rows = notices("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].body.find("<old>1.10.10</old>\n  <new>1.10.9</new>"), std::string::npos);
  EXPECT_NE(rows[0].body.find("<step_count>1</step_count>"), std::string::npos);
}

TEST_F(VersionChangelogTest, ARunningVersionThatIsNoVersionTextTouchesNothing) {
  env_.set(OVERRIDE_ENV, "1\"x");
  // First run: nothing is written, so no sentinel that is not JSON.
  EXPECT_TRUE(version_prompt("alice"));
  EXPECT_FALSE(fs::exists(sentinel_path()));

  ASSERT_TRUE(write_sentinel("1.10.9").ok());
  EXPECT_TRUE(version_prompt("alice"));
  EXPECT_EQ(read_file(sentinel_path()), R"({"version":"1.10.9"})");
  EXPECT_TRUE(notices("alice").empty());
}

TEST_F(VersionChangelogTest, PromptDeliversOnlyToAWellFormedId) {
  ASSERT_TRUE(write_sentinel("1.10.9").ok());
  EXPECT_TRUE(version_prompt("../alice"));
  EXPECT_EQ(read_sentinel(), "1.10.9");
  EXPECT_FALSE(fs::exists(common::kivery::kivery_dir() / ".." / "alice"));
}

TEST_F(VersionChangelogTest, ConcurrentPromptsDeliverOneNotice) {
  ASSERT_TRUE(write_sentinel("1.10.9").ok());
  constexpr int N = 8;
  std::atomic<bool> go{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (!version_prompt("agent" + std::to_string(i))) ++delivered;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered, 1);
  std::size_t rows = 0;
  for (int i = 0; i < N; ++i) rows += notices("agent" + std::to_string(i)).size();
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(read_sentinel(), "1.10.20");
}

TEST_F(VersionChangelogTest, VersionRemindInProcess) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_version_remind("not-a-version"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: <old version> must match X.Y.Z semver\n");
  EXPECT_FALSE(fs::exists(sentinel_path()));

  EXPECT_EQ(run_version_remind("1.10.9"), 0);
  EXPECT_EQ(read_sentinel(), "1.10.9");

  // A write that fails: the sentinel's name is taken by a directory.
  fs::remove(sentinel_path());
  fs::create_directories(sentinel_path() / "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_version_remind("1.10.8"), 1);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("error: write sentinel: "));
}

TEST_F(VersionChangelogTest, VersionRemindCommand) {
  auto bad = testing_support::run_kiv_in({"version-remind", "1.10"}, root());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: <old version> must match X.Y.Z semver\n");
  EXPECT_FALSE(fs::exists(sentinel_path()));

  auto good = testing_support::run_kiv_in({"version-remind", "1.10.9"}, root());
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "");
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(read_file(sentinel_path()), R"({"version":"1.10.9"})");
}

}  // namespace
