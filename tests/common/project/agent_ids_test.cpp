/*
 * Tests the per-project list of agent ids kept as JSON: its exact text, how older or broken
 * content is read, what a bump changes, and when a list is left alone. Many tests plant a file,
 * call read_from or bump on its path, and compare the state or the bytes left on disk. The
 * project-level calls use a path relative to the current directory, so their tests first move into
 * a temporary folder. Where a time must be known, the modification time is set after the write,
 * which would reset it. The last tests cover conversion between UTC text and Unix seconds.
 */
#include "common/project/agent_ids.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::agent_ids;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Gives a file a known modification time, in Unix seconds.
void set_mtime(const fs::path& p, std::int64_t epoch) {
  const std::chrono::sys_seconds sys{std::chrono::seconds{epoch}};
  // The file clock need not count from 1970, so the seconds are converted to it instead of being
  // used as they are.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// Runs the test body in `dir` and goes back to the previous directory after.
class ScopedCwd {
 public:
  // The old directory is saved in the initializer list, before the body changes it. A failed
  // change throws, so a test cannot go on in the wrong directory.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    // With an error code a failed change back does not throw; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  // A copy would change the directory back a second time, at the end of its own life.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved_;
};

class AgentIdsTest : public ::testing::Test {
 protected:
  // Only builds the path. The fixture does not create .claude itself, so a bump on a fresh fixture
  // has to make the folder as well.
  fs::path list() const { return dir_.path() / ".claude" / "LIVE_AGENT_IDS.json"; }
  TempDir dir_;
};

TEST_F(AgentIdsTest, WritesTheExactPrettyForm) {
  // Neither folder is there yet, so this also covers making the parents. The expected text has no
  // newline at its end.
  const fs::path path = dir_.path() / "one" / "two" / "ids.json";
  ASSERT_TRUE(write_to(path, AgentIdsState{}).ok());
  EXPECT_EQ(read_file(path), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");

  // The version written is always 2, whatever the state holds.
  const AgentIdsState two{
      1, {{"alpha", "2026-05-10T14:32:00Z"}, {"beta", "2026-05-09T09:10:00Z"}}, "beta"};
  ASSERT_TRUE(write_to(list(), two).ok());
  EXPECT_EQ(read_file(list()),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"alpha\",\n"
            "      \"last_active\": \"2026-05-10T14:32:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"beta\",\n"
            "      \"last_active\": \"2026-05-09T09:10:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"beta\"\n"
            "}");
  // Only the version differs after the round trip: 1 went in and 2 comes back, while the entries,
  // their order and last_used are kept.
  AgentIdsState want = two;
  want.version = 2;
  EXPECT_EQ(read_from(list()), want);
}

TEST_F(AgentIdsTest, WriteFailsWhenDirectoryCannotBeMade) {
  // A regular file stands where a directory is needed. That makes the write fail even for root,
  // which a permission bit would not.
  write_file(dir_.path() / "file", "x");
  EXPECT_FALSE(write_to(dir_.path() / "file" / "sub" / "ids.json", AgentIdsState{}).ok());
  // bump ignores the failure.
  bump(dir_.path() / "file" / "sub" / "ids.json", "alpha", BumpEvent::Start);
  EXPECT_EQ(read_file(dir_.path() / "file"), "x");
}

TEST_F(AgentIdsTest, ReadsBothFileForms) {
  write_file(list(), R"({"version":2,"ids":[{"id":"alpha","last_active":"2026-01-01T00:00:00Z"}],)"
                     R"("last_used":"alpha"})");
  EXPECT_EQ(read_from(list()), (AgentIdsState{2, {{"alpha", "2026-01-01T00:00:00Z"}}, "alpha"}));

  // First form: bare strings, backfilled with the file's modification time.
  write_file(list(), R"({"ids":["a","b"],"last_used":"a"})");
  // 1778423520 is 2026-05-10T14:32:00Z, the time both entries must come back with. The missing
  // version reads as 1.
  set_mtime(list(), 1778423520);
  EXPECT_EQ(
      read_from(list()),
      (AgentIdsState{1, {{"a", "2026-05-10T14:32:00Z"}, {"b", "2026-05-10T14:32:00Z"}}, "a"}));
}

TEST_F(AgentIdsTest, ReadsOddContentLeniently) {
  const std::string backfill = "2020-01-01T00:00:00Z";
  // A missing, negative or text version reads as 1. One too large for 32 bits keeps its low bits:
  // 4294967299 is 2^32 + 3 and reads as 3. An ids or last_used of the wrong type counts as empty.
  const std::pair<const char*, AgentIdsState> cases[] = {
      {R"({"ids":[],"last_used":""})", {1, {}, ""}},
      {R"([1,2])", {1, {}, ""}},
      {R"({"version":-1,"ids":"x","last_used":5})", {1, {}, ""}},
      {R"({"version":4294967299})", {3, {}, ""}},
      {R"({"version":"2"})", {1, {}, ""}},
      // Missing or empty times are backfilled; objects without an id and
      // other values give no entry; an empty bare string does; repeats stay.
      {R"({"version":2,"ids":[{"id":"a"},{"id":"b","last_active":""},{"last_active":"x"},)"
       R"({"id":""},{"id":7},3,null,"","a"]})",
       {2, {{"a", backfill}, {"b", backfill}, {"", backfill}, {"a", backfill}}, ""}},
  };
  for (const auto& [text, want] : cases) {
    write_file(list(), text);
    // 1577836800 is 2020-01-01T00:00:00Z, the same moment as `backfill`.
    set_mtime(list(), 1577836800);
    EXPECT_EQ(read_from(list()), want) << text;
  }
}

TEST_F(AgentIdsTest, MissingOrUnreadableFileIsEmptyVersionTwo) {
  EXPECT_EQ(read_from(list()), AgentIdsState{});
  fs::create_directories(list());  // a directory where the file should be
  EXPECT_EQ(read_from(list()), AgentIdsState{});
  // The empty directory has to go before a file can take its name.
  fs::remove(list());
  write_file(list(), "{\"ids\":[\"\xff\"]}");  // not UTF-8
  EXPECT_EQ(read_from(list()), AgentIdsState{});
}

TEST_F(AgentIdsTest, MalformedFileWarnsOnceAndReadsEmpty) {
  write_file(list(), "{not valid json");
  testing::internal::CaptureStderr();
  const AgentIdsState state = read_from(list());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state, AgentIdsState{});
  const std::string prefix = "[agent_ids] malformed JSON at " + list().string() + ": ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  const std::string suffix = " \xe2\x80\x94 treating as empty\n";
  // Strictly greater, as some reason must stand between the two ends. It also protects the substr
  // below, whose start would wrap around if the text were shorter than the suffix.
  ASSERT_GT(err.size(), prefix.size() + suffix.size());
  EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix);
  EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line
}

// The file comes with the project and the session-start hook reads it: a
// larger one than any real list would cost the hook seconds per megabyte.
TEST_F(AgentIdsTest, AListLargerThanTheCapIsNotRead) {
  const std::string ids = R"({"version": 2, "ids": [{"id": "a"}]})";
  // Spaces after the value are legal JSON, so the padding changes the size and nothing else. This
  // file is exactly MAX_LIST_BYTES long and is still read; the next one has a single byte more and
  // is not.
  write_file(list(), ids + std::string(MAX_LIST_BYTES - ids.size(), ' '));
  EXPECT_EQ(read_from(list()).ids.size(), 1u);
  write_file(list(), ids + std::string(MAX_LIST_BYTES - ids.size() + 1, ' '));
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_from(list()), AgentIdsState{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[agent_ids] " + list().string() + " is larger than " + std::to_string(MAX_LIST_BYTES) +
                " bytes \xe2\x80\x94 treating as empty\n");
}

// A list kiv could not read is not known to hold nothing: written over by a
// bump, 300,000 ids would become one. It is left whole, and that is said once.
TEST_F(AgentIdsTest, ABumpLeavesAListItCouldNotReadWhole) {
  // The closing brace is left out, so this is malformed JSON as well. A bump replaces a list that
  // is merely malformed, so these cases also show that size and encoding are judged before syntax.
  const std::string head = R"({"version": 2, "ids": [{"id": "a", "last_active": "x"}])";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  };
  const Case cases[] = {
      {"larger than the cap (sparse, 25 MB)",
       [&] {
         write_file(list(), head);
         // Growing the file fills it with zero bytes, which a filesystem with sparse files need
         // not store.
         fs::resize_file(list(), 25'000'000);
       },
       "[agent_ids] " + list().string() + " is larger than " + std::to_string(MAX_LIST_BYTES) +
           " bytes \xe2\x80\x94 left as it is, fresh not recorded\n"},
      {"not UTF-8", [&] { write_file(list(), head + "\xff"); },
       "[agent_ids] cannot read " + list().string() +
           " \xe2\x80\x94 left as it is, fresh not recorded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // An old time is planted so that the check at the end can reveal a rewrite: even one with the
    // same bytes would move it to the present.
    set_mtime(list(), 1577836800);
    const auto size = fs::file_size(list());
    // The same file is bumped three times and the line is expected each time: it is said once for
    // each bump, not once for the whole process.
    for (BumpEvent event : {BumpEvent::Commune, BumpEvent::Start, BumpEvent::ReAttach}) {
      testing::internal::CaptureStderr();
      bump(list(), "fresh", event);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    EXPECT_EQ(fs::file_size(list()), size);
    EXPECT_EQ(read_file(list()).substr(0, head.size()), head);
    EXPECT_EQ(mtime_iso_utc(list()), "2020-01-01T00:00:00Z");
  }
}

TEST_F(AgentIdsTest, NumberTooLargeReadsAsMalformed) {
  // A number no double can hold fails the JSON reader with a range error
  // rather than a syntax error; it must not escape as an exception.
  for (const char* text : {"{\"version\":1E446744073709551,\"ids\":[]}",
                           "{\"ids\":[{\"id\":\"a\",\"last_active\":-1e999}]}"}) {
    write_file(list(), text);
    testing::internal::CaptureStderr();
    const AgentIdsState state = read_from(list());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, AgentIdsState{}) << text;
    EXPECT_NE(err.find("[agent_ids] malformed JSON at "), std::string::npos) << text;
  }
}

TEST_F(AgentIdsTest, BumpCreatesTheFileWithOneEntry) {
  bump(list(), "alpha", BumpEvent::Start);
  const AgentIdsState state = read_from(list());
  EXPECT_EQ(state.version, 2u);
  ASSERT_EQ(state.ids.size(), 1u);
  EXPECT_EQ(state.ids[0].id, "alpha");
  // iso_to_epoch answers 0 for text it cannot parse, so any other value shows that a valid time
  // was written. The exact time depends on the clock.
  EXPECT_NE(iso_to_epoch(state.ids[0].last_active), 0);
  EXPECT_EQ(state.last_used, "alpha");
}

TEST_F(AgentIdsTest, OnlyStartAndReviveMakeAnIdLastUsed) {
  const std::pair<BumpEvent, const char*> cases[] = {
      {BumpEvent::Start, "b"},    {BumpEvent::Revive, "b"},      {BumpEvent::Commune, "a"},
      {BumpEvent::ReAttach, "a"}, {BumpEvent::EchoCommune, "a"},
  };
  for (const auto& [event, last_used] : cases) {
    // Each round begins again with "a" as the last used id, so the second bump's effect shows: "b"
    // means the event took the place over, "a" means it did not. In the first round there is no
    // file yet, and removing nothing is no error.
    fs::remove(list());
    bump(list(), "a", BumpEvent::Start);
    bump(list(), "b", event);
    const AgentIdsState state = read_from(list());
    ASSERT_EQ(state.ids.size(), 2u);
    EXPECT_EQ(state.ids[0].id, "a");
    EXPECT_EQ(state.ids[1].id, "b");
    EXPECT_EQ(state.last_used, last_used) << static_cast<int>(event);
  }
}

TEST_F(AgentIdsTest, BumpMovesOnlyTheBumpedEntry) {
  ASSERT_TRUE(
      write_to(
          list(),
          {2, {{"first", "2020-01-01T00:00:00Z"}, {"second", "2020-02-02T00:00:00Z"}}, "second"})
          .ok());
  // The bumped entry gets its new time in place: it stays at index 0 although it is now the most
  // recent. Commune also leaves last_used on "second".
  bump(list(), "first", BumpEvent::Commune);
  const AgentIdsState state = read_from(list());
  ASSERT_EQ(state.ids.size(), 2u);
  EXPECT_EQ(state.ids[0].id, "first");
  EXPECT_GT(iso_to_epoch(state.ids[0].last_active), iso_to_epoch("2020-02-02T00:00:00Z"));
  EXPECT_EQ(state.ids[1], (AgentEntry{"second", "2020-02-02T00:00:00Z"}));
  EXPECT_EQ(state.last_used, "second");
}

TEST_F(AgentIdsTest, BumpRewritesFirstFormAndReplacesMalformedFile) {
  write_file(list(), R"({"ids":["a","b"],"last_used":"a"})");
  set_mtime(list(), 1577836800);
  // The rewrite stores a time for both ids: "b" gets the current one, while "a" keeps the file's
  // old modification time. That time has to be read before the write, which replaces it.
  bump(list(), "b", BumpEvent::ReAttach);
  AgentIdsState state = read_from(list());
  EXPECT_EQ(state.version, 2u);
  ASSERT_EQ(state.ids.size(), 2u);
  EXPECT_EQ(state.ids[0], (AgentEntry{"a", "2020-01-01T00:00:00Z"}));
  EXPECT_NE(state.ids[1].last_active, "2020-01-01T00:00:00Z");
  EXPECT_EQ(state.last_used, "a");

  write_file(list(), "{broken");
  testing::internal::CaptureStderr();
  bump(list(), "c", BumpEvent::Commune);
  (void)testing::internal::GetCapturedStderr();
  state = read_from(list());
  ASSERT_EQ(state.ids.size(), 1u);
  EXPECT_EQ(state.ids[0].id, "c");
  // Commune does not set last_used, and nothing could be carried over from the broken text, so it
  // stays empty.
  EXPECT_EQ(state.last_used, "");
}

TEST_F(AgentIdsTest, ProjectListLivesUnderTheCurrentDirectory) {
  EXPECT_EQ(agent_ids_path(), fs::path(".claude/LIVE_AGENT_IDS.json"));
  // The project path is relative, so the calls below act on whatever directory the process is in.
  // Without this move they would touch the directory the tests were started from.
  ScopedCwd cwd(dir_.path());
  EXPECT_EQ(read_project_ids(), AgentIdsState{});
  bump_project_ids("alpha", BumpEvent::Revive);
  EXPECT_TRUE(fs::exists(list()));
  const AgentIdsState state = read_project_ids();
  ASSERT_EQ(state.ids.size(), 1u);
  EXPECT_EQ(state.ids[0].id, "alpha");
  EXPECT_EQ(state.last_used, "alpha");
}

// The folder comes with the project, a cloned one too: a link in its place
// (to another project's folder, say) or a folder of another user gets
// nothing written through it, and its list counts for nothing.
TEST_F(AgentIdsTest, AFolderThatIsNoFolderOfOursIsNeitherReadNorWritten) {
  struct Case {
    std::string name;
    // Only root can give a folder to another user, so without root such a case is passed over.
    bool needs_root;
    std::function<void(const fs::path& claude, const fs::path& elsewhere)> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link", false,
       [](const fs::path& claude, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, claude);
       },
       "it is a symbolic link"},
      {"another user's folder", true,
       [](const fs::path& claude, const fs::path&) {
         fs::create_directory(claude);
         // An ASSERT needs a function that returns void, as `plant` does. A failure leaves only
         // this lambda: the test is marked failed, but the loop body goes on.
         ASSERT_EQ(
             ::chown(claude.c_str(), testing_support::NOBODY_UID, testing_support::NOBODY_UID), 0);
       },
       "it is owned by another user"},
      {"a folder others can write in", false,
       [](const fs::path& claude, const fs::path&) {
         fs::create_directory(claude);
         // The mode is set in a separate step because the umask would usually take write bits away
         // when the folder is created.
         ASSERT_EQ(::chmod(claude.c_str(), 0777), 0);
       },
       "other users can write in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !testing_support::running_as_root()) continue;  // needs root
    TempDir project;
    const fs::path claude = project.path() / ".claude";
    const fs::path elsewhere = project.path() / "elsewhere";
    // `elsewhere` must be there for the link to lead to, but .claude must not: each case creates
    // that itself.
    fs::create_directories(elsewhere);
    c.plant(claude, elsewhere);
    const std::string listed =
        R"({"version": 2, "ids": [{"id": "planted", "last_active": "2026-05-10T14:32:00Z"}]})";
    write_file(elsewhere / "LIVE_AGENT_IDS.json", listed);
    // Through the link, the list just written is already visible under .claude; a real folder
    // needs a copy of its own.
    if (!fs::is_symlink(claude)) write_file(claude / "LIVE_AGENT_IDS.json", listed);
    const fs::path path = claude / "LIVE_AGENT_IDS.json";

    // Declared after `project`, so it is destroyed first and the process has left the folder
    // before the destructor of `project` runs.
    ScopedCwd cwd(project.path());
    EXPECT_EQ(read_project_ids(), AgentIdsState{});
    bump_project_ids("alpha", BumpEvent::Start);
    const auto written = write_to(path, AgentIdsState{});
    ASSERT_FALSE(written.ok());
    // Only the start is compared, so the message may go on after the reason.
    EXPECT_EQ(written.error().rfind("refusing " + claude.string() + ": " + c.why, 0), 0u)
        << written.error();
    EXPECT_EQ(read_file(elsewhere / "LIVE_AGENT_IDS.json"), listed);
    // Not even a temporary file of the write was made there.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    if (!fs::is_symlink(claude)) {
      EXPECT_EQ(read_file(path), listed);
    }
  }
}

// A list in the user's own folder that another user wrote, or could have
// written, steers nothing: it reads as empty, is said once on standard
// error, and is not written over.
TEST_F(AgentIdsTest, AListOthersCouldWriteIsLeftAlone) {
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void(const fs::path& list)> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"another user's list", true,
       [](const fs::path& list) {
         ASSERT_EQ(::chown(list.c_str(), testing_support::NOBODY_UID, testing_support::NOBODY_UID),
                   0);
       },
       "file: it is owned by another user"},
      {"a list others can write", false,
       [](const fs::path& list) { ASSERT_EQ(::chmod(list.c_str(), 0666), 0); },
       "file: other users can write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !testing_support::running_as_root()) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs root\n";
      continue;
    }
    TempDir project;
    const fs::path claude = project.path() / ".claude";
    fs::create_directory(claude);
    // The folder itself must pass the check. Under a loose umask others might be able to write in
    // it, and the refusal would then be about the folder instead of the list.
    ASSERT_EQ(::chmod(claude.c_str(), 0700), 0);
    const fs::path path = claude / "LIVE_AGENT_IDS.json";
    const std::string listed =
        R"({"version": 2, "ids": [{"id": "planted", "last_active": "2026-05-10T14:32:00Z"}]})";
    write_file(path, listed);
    c.plant(path);

    ScopedCwd cwd(project.path());
    // One capture spans both the read and the bump, so the exact comparison below proves that the
    // two calls together say the line once.
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_project_ids(), AgentIdsState{});
    bump_project_ids("alpha", BumpEvent::Start);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "kiv: leaving " + path.string() + " alone: " + c.why + "\n");
    EXPECT_EQ(read_file(path), listed);
  }
}

TEST(AgentIdsTime, IsoToEpoch) {
  // 0 stands both for the epoch itself and for text that does not parse, so the result alone
  // cannot tell them apart. Offsets are taken off to reach UTC: 16:32 at +02:00 and 09:02 at
  // -05:30 are both 14:32. Fractions are dropped, before 1970 as well: 23:59:59.5 on the last day
  // of 1969 gives -1, just as 23:59:59 does.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-05-10T14:32:00Z", 1778423520},
      {"2026-05-10t14:32:00z", 1778423520},
      {"2026-05-10 14:32:00Z", 1778423520},
      {"2026-05-10T14:32:00.999Z", 1778423520},
      {"2026-05-10T16:32:00+02:00", 1778423520},
      {"2026-05-10T09:02:00-05:30", 1778423520},
      {"2026-05-10T14:32:00-00:00", 1778423520},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"1969-12-31T23:59:59Z", -1},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2016-12-31T23:59:60Z", 1483228799},  // leap second: last second of its minute
      // Not RFC 3339 date-times.
      {"", 0},
      {"not-a-timestamp", 0},
      {"2026-05-10", 0},
      {"2026-05-10T14:32:00", 0},
      {"2026-05-10T14:32Z", 0},
      {"2026-05-10T14:32:00+0200", 0},
      {"2026-05-10T14:32:00+24:00", 0},
      {"2026-05-10T14:32:00+02:60", 0},
      {"2026-05-10T14:32:00.Z", 0},
      {"2026-05-10T14:32:00Zjunk", 0},
      {"2026-05-10x14:32:00Z", 0},
      {"2026-13-10T14:32:00Z", 0},
      {"2026-00-10T14:32:00Z", 0},
      {"2026-04-31T14:32:00Z", 0},
      {"2023-02-29T14:32:00Z", 0},
      {"2026-05-00T14:32:00Z", 0},
      {"2026-05-10T24:00:00Z", 0},
      {"2026-05-10T14:60:00Z", 0},
      {"2026-05-10T14:32:61Z", 0},
      {"26-05-10T14:32:00Z", 0},
      {"+2026-05-10T14:32:00Z", 0},
      {"2026-5-10T14:32:00Z", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(iso_to_epoch(text), want) << text;
}

TEST(AgentIdsTime, CurrentTimeRoundTrips) {
  // Cut to whole seconds like the text under test. All three readings may fall in the same second,
  // so the bounds below include equality.
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Read between two clock readings, however far apart a busy machine puts
  // them: the text falls within the whole seconds they span.
  const std::int64_t before = seconds_now();
  const std::string now = current_iso_utc();
  const std::int64_t after = seconds_now();
  // Twenty characters are ten for the date, the T, eight for the time and the Z, which leaves no
  // room for a fraction or a numeric offset. The test stops here on a mismatch, since a shorter
  // text might not have the characters read next.
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_GE(iso_to_epoch(now), before) << now;
  EXPECT_LE(iso_to_epoch(now), after) << now;
}

TEST(AgentIdsTime, ModificationTime) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  // The file does not exist yet: the answer is the epoch, not an error.
  EXPECT_EQ(mtime_iso_utc(file), "1970-01-01T00:00:00Z");
  write_file(file, "x");
  set_mtime(file, 1778423520);
  EXPECT_EQ(mtime_iso_utc(file), "2026-05-10T14:32:00Z");
  // This is one day before 1970. Such a time is raised to the epoch instead of being written as a
  // date in 1969.
  set_mtime(file, -86400);
  EXPECT_EQ(mtime_iso_utc(file), "1970-01-01T00:00:00Z");
}

}  // namespace
