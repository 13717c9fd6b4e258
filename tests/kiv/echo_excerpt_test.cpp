/*
 * Checks how transcript lines newer than a cursor are picked into an excerpt file, and how the
 * outcome decides whether the cursor may move. Single lines are tried first against keep_line,
 * then whole files go through extract_excerpt, whose result ExcerptSource::from sorts into the
 * kinds that the log tag and the cursor rule work on. The small builders at the top make
 * transcript lines stamped relative to one fixed cursor. The last test covers creating the excerpt
 * file itself, with its name and permissions.
 */
#include "kiv/echo_excerpt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace kiv::echo_commune;
using nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

namespace {

constexpr std::int64_t kCursor = 1713600000;  // 2024-04-20T08:00:00Z

// "2024-04-20T08:00:<n>Z", n seconds after the cursor (n < 60).
std::string at(int n, const std::string& fraction = "") {
  // The fraction goes in front of the Z, as in "2024-04-20T08:00:01.25Z". The buffer leaves 11
  // characters for it, and snprintf would cut off a longer one.
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-04-20T08:00:%02d%sZ", n, fraction.c_str());
  return buf;
}

// The content is passed as JSON rather than text, so that the filter can be fed arrays, objects,
// numbers and null as well as strings.
std::string user_line(const std::string& ts, const json& content) {
  return json{
      {"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", content}}}}
      .dump();
}

std::string assistant_line(const std::string& ts, const json& content) {
  return json{{"type", "assistant"},
              {"timestamp", ts},
              {"message", {{"role", "assistant"}, {"content", content}}}}
      .dump();
}

json text_item(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

TEST(EchoExcerptFilter, Table) {
  // json::array is spelled out because a bare brace list of key and value pairs would turn into an
  // object, and the filter treats the two differently.
  const json tool_use = json::array({{{"type", "tool_use"}, {"name", "Read"}}});
  const json tool_result = json::array({{{"type", "tool_result"}, {"content", "x"}}});
  // Time is compared in whole seconds: a stamp half a second after the cursor is dropped, while
  // 1.25 seconds after it is kept. An offset is converted first, so 01:00:10-07:00 is 08:00:10Z
  // and passes, and a stamp with no offset is refused. Content has its own rules: an array holding
  // just a tool item is dropped but an empty one stays, and plain string content passes for a user
  // line and not for an assistant line.
  const std::vector<std::pair<std::string, bool>> cases = {
      {user_line(at(1), "hi"), true},
      {user_line(at(0), "hi"), false},  // exactly at the cursor
      {user_line(at(10), "hello world"), true},
      {assistant_line(at(10), json::array({text_item("reply")})), true},
      {assistant_line(at(10), json::array({{{"type", "thinking"}, {"thinking", "hmm"}}})), true},
      {assistant_line(at(10), tool_use), false},
      {assistant_line(at(10), "text content"), false},
      {user_line(at(10), tool_result), false},
      {user_line(at(10), json::array()), true},
      {user_line(at(10), json::array({"bare", 3, {{"type", 7}}})), true},
      {user_line(at(10), json::object({{"k", "v"}})), true},
      {user_line(at(10), nullptr), false},
      {user_line(at(10), 5), false},
      {json{{"type", "system"}, {"timestamp", at(10)}, {"message", {{"content", "x"}}}}.dump(),
       false},
      {json{{"type", "user"}, {"message", {{"content", "no stamp"}}}}.dump(), false},
      {json{{"timestamp", at(10)}, {"message", {{"content", "no type"}}}}.dump(), false},
      {json{{"type", "User"}, {"timestamp", at(10)}, {"message", {{"content", "x"}}}}.dump(),
       false},
      {json{{"type", "user"}, {"timestamp", 1713600010}, {"message", {{"content", "x"}}}}.dump(),
       false},
      {user_line("2024-04-20T08:00:10", "no offset"), false},
      {user_line("2024-04-20T01:00:10-07:00", "offset"), true},
      {user_line(at(0, ".5"), "same second"), false},
      {user_line(at(1, ".25"), "next second"), true},
      {json{{"type", "user"}, {"timestamp", at(10)}}.dump(), false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [line, keep] : cases) EXPECT_EQ(keep_line(line, kCursor), keep) << line;
}

class EchoExcerptTest : public testing_support::TempHomeTest {
 protected:
  fs::path transcript() const { return root() / "t.jsonl"; }
  fs::path excerpt() const { return root() / "excerpt.jsonl"; }
};

TEST_F(EchoExcerptTest, KeepsTheNewestLinesWithinTheCap) {
  const std::string first = assistant_line(at(1), json::array({text_item("first")}));
  const std::string middle = assistant_line(at(2), json::array({text_item("middle")}));
  const std::string last = assistant_line(at(3), json::array({text_item("last")}));
  const std::string tool =
      assistant_line(at(4), json::array({{{"type", "tool_use"}, {"name", "Read"}}}));
  // The tool line is the newest of the four, yet it must neither be written nor use up room under
  // the cap.
  write_file(transcript(), first + "\n" + middle + "\n" + last + "\n" + tool + "\n");

  auto all = extract_excerpt(transcript(), excerpt(), kCursor, 65536);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->lines_written, 3u);
  EXPECT_EQ(read_file(excerpt()), first + "\n" + middle + "\n" + last + "\n");
  EXPECT_EQ(all->bytes_written, read_file(excerpt()).size());

  // The 1 is the line feed. The 10 spare bytes are too few for the middle line, so the newest line
  // is the only one that fits.
  const std::uint64_t cap = last.size() + 1 + 10;  // room for "last" alone
  auto capped = extract_excerpt(transcript(), excerpt(), kCursor, cap);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->lines_written, 1u);
  EXPECT_EQ(read_file(excerpt()), last + "\n");

  // Ten bytes hold none of the lines. That is still a success, and the excerpt left by the call
  // before is emptied rather than kept.
  auto tiny = extract_excerpt(transcript(), excerpt(), kCursor, 10);
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny, (ExcerptCounts{0, 0, 0}));
  EXPECT_EQ(read_file(excerpt()), "");
}

TEST_F(EchoExcerptTest, LineEndsUnreadableLinesAndEmptyResults) {
  const std::string a = user_line(at(1), "a");
  const std::string b = user_line(at(2), "b");
  // Three irregular line shapes in one file: a CRLF ending, a byte that is never valid in UTF-8,
  // and a last line without a line feed.
  write_file(transcript(), a + "\r\n" + "{\"bad\": \"\xFF\"}\n" + b);  // no final line feed
  auto r = extract_excerpt(transcript(), excerpt(), kCursor, 65536);
  ASSERT_TRUE(r.ok());
  // The fields are bytes, lines and unreadable lines. Each kept line is written with a single line
  // feed, hence the + 2, and the bad line adds to the third count alone.
  EXPECT_EQ(*r, (ExcerptCounts{a.size() + b.size() + 2, 2, 1}));
  EXPECT_EQ(read_file(excerpt()), a + "\n" + b + "\n");

  // With nothing newer than the cursor the excerpt is still written, as an empty file, so old
  // content cannot pass for new.
  write_file(transcript(), user_line(at(0), "old") + "\n");
  auto none = extract_excerpt(transcript(), excerpt(), kCursor, 65536);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (ExcerptCounts{0, 0, 0}));
  EXPECT_TRUE(fs::exists(excerpt()));
  EXPECT_EQ(read_file(excerpt()), "");
}

TEST_F(EchoExcerptTest, MissingTranscriptLeavesTheExcerptUntouched) {
  write_file(excerpt(), "previous");
  // The transcript has to be opened before the excerpt is touched, or the previous content would
  // be gone by the time the failure is known.
  auto r = extract_excerpt(root() / "missing.jsonl", excerpt(), kCursor, 65536);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().not_found);
  EXPECT_EQ(ExcerptSource::from(r).kind, ExcerptSource::Kind::Missing);
  EXPECT_EQ(read_file(excerpt()), "previous");

  write_file(transcript(), user_line(at(1), "a") + "\n");
  // The link's target does not exist, so writing through the link would create it. The call must
  // refuse instead, and must not report this as not_found, which stands for a missing transcript.
  fs::create_symlink(root() / "elsewhere", root() / "link-excerpt");
  auto io = extract_excerpt(transcript(), root() / "link-excerpt", kCursor, 65536);
  ASSERT_FALSE(io.ok());
  EXPECT_FALSE(io.error().not_found);
  EXPECT_EQ(ExcerptSource::from(io).kind, ExcerptSource::Kind::IoErr);
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
}

TEST(EchoExcerptOutcome, TagsAndCursorRule) {
  ExcerptSource ok;
  ok.counts = {10, 2, 0};
  // The tag lists bytes, lines, unreadable lines and the word for the log. The two failure kinds
  // carry zero counts, and the error text is not part of the tag.
  EXPECT_EQ(excerpt_source_tag(ok), (ExcerptTag{10, 2, 0, "ok"}));
  ExcerptSource missing;
  missing.kind = ExcerptSource::Kind::Missing;
  EXPECT_EQ(excerpt_source_tag(missing), (ExcerptTag{0, 0, 0, "missing"}));
  ExcerptSource io;
  io.kind = ExcerptSource::Kind::IoErr;
  io.error = "permission denied";
  EXPECT_EQ(excerpt_source_tag(io), (ExcerptTag{0, 0, 0, "io_err"}));

  ok.counts = {100, 5, 0};
  EXPECT_TRUE(should_bump_cursor(ok));
  // An I/O error moves the cursor just as a good excerpt does. Of the three kinds only a missing
  // transcript holds it back.
  EXPECT_TRUE(should_bump_cursor(io));
  EXPECT_FALSE(should_bump_cursor(missing));
}

TEST_F(EchoExcerptTest, ExcerptFilesAreOwnPrivateAndNeverShared) {
  const auto first = create_excerpt_file(1713600000);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, common::kivery::echo_input_path(1713600000));
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: the owner may read and write,
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second run in the same second gets the next free epoch.
  const auto second = create_excerpt_file(1713600000);
  // The first file still exists, so its name is taken and the epoch goes up by one, from
  // 1713600000 to 1713600001.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, common::kivery::echo_input_path(1713600001));
}

}  // namespace
