/*
 * Checks the session log, a file of JSON rows in an agent's worktree that is appended to, sealed
 * into a commit and then emptied. Plain tests cover the text form of rows, the trigger names and
 * the timestamp. The fixture tests call append_session_entry and seal_and_rotate on real
 * repositories and follow the rows from the file into commits on the agent's branch, also after
 * bad lines, unreadable logs and refused commits. The last test appends and seals from several
 * processes at once and looks for each row in the sealed commits or the remaining log.
 */
#include "common/tracked/tracked_session_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/tracked/tracked_worktree.h"
#include "support/forked_child.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using common::tracked::append_session_entry;
using common::tracked::compose_session_line;
using common::tracked::parse_session_lines;
using common::tracked::seal_and_rotate;
using common::tracked::session_ts_now;
using common::tracked::SessionEntry;
using common::tracked::TrackedError;
using common::tracked::validate_trigger;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::chrono_literals;

namespace {

const std::string kUuid = "e0616fa0-1234-5678-9abc-def012345678";

TEST(SessionLines, ComposeWritesCompactRowsInMemberOrder) {
  // The third value holds a quote, a backslash followed by the letter t, and byte 0x01; the first
  // two gain a backslash and the byte becomes a unicode escape. The literal with byte 0xff is
  // split before b, because b is a hex digit and would otherwise be read as part of the escape.
  const struct {
    std::string ts, uuid, trigger, want;
  } cases[] = {
      {"2026-05-20T08:00:00Z", kUuid, "pulse",
       "{\"ts\":\"2026-05-20T08:00:00Z\",\"session_uuid\":\"" + kUuid +
           "\",\"trigger\":\"pulse\"}\n"},
      // A line feed inside a value stays escaped: the row's only raw LF is its end.
      {"ts", "uuid\nwith\nnewline", "pulse",
       "{\"ts\":\"ts\",\"session_uuid\":\"uuid\\nwith\\nnewline\",\"trigger\":\"pulse\"}\n"},
      {"ts", "q\"b\\t\x01", "boot",
       "{\"ts\":\"ts\",\"session_uuid\":\"q\\\"b\\\\t\\u0001\",\"trigger\":\"boot\"}\n"},
      // Non-ASCII as it is; bytes that are not UTF-8 replaced, never thrown.
      {"ts", "caf\u00e9 \u2192", "boot",
       "{\"ts\":\"ts\",\"session_uuid\":\"caf\u00e9 \u2192\",\"trigger\":\"boot\"}\n"},
      {"ts",
       "a\xff"
       "b",
       "boot", "{\"ts\":\"ts\",\"session_uuid\":\"a\uFFFDb\",\"trigger\":\"boot\"}\n"},
      {"", "", "", "{\"ts\":\"\",\"session_uuid\":\"\",\"trigger\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string line = compose_session_line(c.ts, c.uuid, c.trigger);
    EXPECT_EQ(line, c.want);
    // With its only raw line feed at the end, a row can be found again by splitting the file at
    // line feeds, whatever its values hold.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(SessionLines, ParseKeepsValidRowsAndSkipsTheRest) {
  // Rows are built by compose_session_line, so these cases also check that the writer and the
  // parser agree.
  const auto row = [](const std::string& ts, const std::string& uuid, const std::string& trig) {
    return compose_session_line(ts, uuid, trig);
  };
  // A line counts as a whole or not at all. A repeated member voids it instead of the first or
  // last value winning, and so does a second object on the same line. Unknown members, member
  // order, blanks around tokens and a missing final line feed do no harm. Bytes that are not UTF-8
  // void the line here, whereas the writer replaces them.
  const struct {
    std::string name, text;
    std::vector<SessionEntry> want;
  } cases[] = {
      {"round trip",
       row("t1", "u1", "boot") + row("t2", "uuid\nwith\nnewline", "pulse") +
           row("t3", "u3", "signoff"),
       {{"t1", "u1", "boot"}, {"t2", "uuid\nwith\nnewline", "pulse"}, {"t3", "u3", "signoff"}}},
      {"not json skipped",
       row("ts1", "uuid1", "boot") + "not json\n" + row("ts2", "uuid2", "pulse"),
       {{"ts1", "uuid1", "boot"}, {"ts2", "uuid2", "pulse"}}},
      {"duplicate member",
       "{\"ts\":\"a\",\"session_uuid\":\"u\",\"trigger\":\"boot\",\"trigger\":\"pulse\"}\n",
       {}},
      {"missing member", "{\"ts\":\"a\",\"session_uuid\":\"u\"}\n", {}},
      {"member not a string", "{\"ts\":1,\"session_uuid\":\"u\",\"trigger\":\"boot\"}\n", {}},
      {"not an object", "[\"a\",\"u\",\"boot\"]\n\"x\"\n", {}},
      {"other members, blanks, CRLF and no final LF",
       "{ \"x\": [1], \"trigger\" : \"pulse\", \"session_uuid\":\"u\", \"ts\":\"a\" }\r\n\n\n"
       "{\"ts\":\"b\",\"session_uuid\":\"v\",\"trigger\":\"boot\"}",
       {{"a", "u", "pulse"}, {"b", "v", "boot"}}},
      {"bytes that are not UTF-8",
       "{\"ts\":\"a\",\"session_uuid\":\"\xff\",\"trigger\":\"boot\"}\n",
       {}},
      {"two values on one line",
       row("a", "u", "boot").substr(0, row("a", "u", "boot").size() - 1) + row("b", "v", "boot"),
       {}},
      {"empty", "", {}},
      {"line feeds only", "\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_lines(c.text), c.want) << c.name;
}

TEST(SessionLines, Triggers) {
  for (const char* good : {"boot", "pulse", "commune", "signoff"}) {
    EXPECT_TRUE(validate_trigger(good)) << good;
  }
  // Matching is exact: other case, a blank on either side and the empty string are refused.
  for (const char* bad : {"BOOT", "heartbeat", "pulse ", " boot", "gibberish", ""}) {
    EXPECT_FALSE(validate_trigger(bad)) << bad;
  }
  // The view is five bytes long and ends in a zero byte. A comparison as C strings would stop at
  // the zero and accept it as boot.
  EXPECT_FALSE(validate_trigger(std::string_view("boot\0", 5)));
}

TEST(SessionLines, TimestampIsWholeSecondsUtc) {
  // regex_match has to cover the whole string, so fractions of a second or an offset other than Z
  // would fail.
  EXPECT_TRUE(std::regex_match(session_ts_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << session_ts_now();
}

class SessionLogTest : public testing_support::TrackedTest {
 protected:
  fs::path log(const std::string& id) const { return agent(id) / "sessions.log"; }
  // Gives only the rows that parse. Tests that care about the exact bytes of the log read the file
  // instead.
  std::vector<SessionEntry> rows(const std::string& id) const {
    return parse_session_lines(read_file(log(id)));
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the same holds for seal.
  void append(const std::string& id, const std::string& uuid, const std::string& trigger) {
    const auto done = append_session_entry(id, uuid, trigger);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  void seal(const std::string& id, std::uint32_t gen) {
    const auto done = seal_and_rotate(id, gen);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  // The commit the agent's branch points to. Comparing it before and after a call shows whether
  // the call committed anything.
  std::string head(const std::string& id) const { return in_seed({"rev-parse", "a-" + id}); }
};

TEST_F(SessionLogTest, FirstAppendMakesOneRowAndARepeatRefreshesItsTimeInPlace) {
  append("ada", kUuid, "boot");
  auto got = rows("ada");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].session_uuid, kUuid);
  EXPECT_EQ(got[0].trigger, "boot");
  EXPECT_TRUE(std::regex_match(got[0].ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(read_file(log("ada")), compose_session_line(got[0].ts, kUuid, "boot"));

  append("ada", kUuid, "pulse");
  // Age the boot row, then write the same pair again.
  write_file(log("ada"), compose_session_line("2000-01-01T00:00:00Z", kUuid, "boot") +
                             compose_session_line("2000-01-01T00:00:01Z", kUuid, "pulse"));
  // A row is identified by uuid and trigger together, so this refreshes the boot row in its first
  // place and leaves the pulse row of the same uuid with its old time.
  append("ada", kUuid, "boot");
  got = rows("ada");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].trigger, "boot");
  // The fixed width with the year first makes string order the same as time order. The planted old
  // time is needed because two real appends may fall within one second and show no difference.
  EXPECT_GT(got[0].ts, "2000-01-01T00:00:00Z");
  EXPECT_EQ(got[1], (SessionEntry{"2000-01-01T00:00:01Z", kUuid, "pulse"}));
  // Nothing is committed by an append.
  EXPECT_EQ(subjects("a-ada"), std::vector<std::string>{"init: tracked seed"});
}

TEST_F(SessionLogTest, FourTriggersGiveFourRows) {
  // The uuid stays the same, so the rows differ by trigger alone; matching on the uuid only would
  // leave a single row.
  for (const char* trigger : {"boot", "pulse", "commune", "signoff"}) append("bo", kUuid, trigger);
  const auto got = rows("bo");
  ASSERT_EQ(got.size(), 4u);
  const char* want[] = {"boot", "pulse", "commune", "signoff"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].session_uuid, kUuid);
    EXPECT_EQ(got[i].trigger, want[i]);
  }
}

TEST_F(SessionLogTest, InvalidLinesAreDroppedByTheNextAppend) {
  append("cy", "u1", "boot");
  const std::string kept = read_file(log("cy"));
  // Neither added line is a row to the parser: the first is no JSON, and the second holds byte
  // 0xfe, which never occurs in UTF-8.
  write_file(log("cy"),
             kept + "not json\n{\"ts\":\"t\",\"session_uuid\":\"\xfe\",\"trigger\":\"boot\"}\n");
  append("cy", "u2", "pulse");
  const auto got = rows("cy");
  ASSERT_EQ(got.size(), 2u);
  // Compared as bytes, so the older row keeps its text, time included, at the start of the file.
  EXPECT_EQ(read_file(log("cy")).substr(0, kept.size()), kept);
  EXPECT_EQ(got[1].session_uuid, "u2");
}

TEST_F(SessionLogTest, RejectedIdOrTriggerTouchesNothing) {
  const auto bad_trigger = append_session_entry("di", kUuid, "gibberish");
  ASSERT_FALSE(bad_trigger.ok());
  EXPECT_EQ(bad_trigger.error(), TrackedError::invalid_trigger("gibberish"));
  // The trigger is refused before a worktree, or even the seed, gets created for the agent.
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(seed()));

  // Checked before git is needed at all.
  env_.set("PATH", (root() / "no-bin").string());
  // The second call has both a bad id and a bad trigger and must report the id, which fixes the
  // order of the two checks.
  for (const auto& got :
       {append_session_entry("../etc", kUuid, "boot"),
        append_session_entry("../etc", kUuid, "gibberish"), seal_and_rotate("../etc", 1)}) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), TrackedError::invalid_id("../etc"));
  }
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(seed()));
}

// A link in place of the log, or another user's log (a home once open to
// others): neither read nor replaced, and its rows are never sealed as the
// agent's.
TEST_F(SessionLogTest, AnUnreadableLogIsAnErrorAndStaysAsItWas) {
  struct Case {
    std::string name;
    // Puts the given rows at a place the store must refuse. The lambdas capture the fixture, so a
    // plain function pointer could not hold them.
    std::function<void(const fs::path& log, const std::string& rows)> plant;
    fs::path kept;  // where the rows stay
  };
  std::vector<Case> cases = {
      {"a link",
       [&](const fs::path& at, const std::string& rows) {
         write_file(root() / "elsewhere.log", rows);
         fs::remove(at);
         fs::create_symlink(root() / "elsewhere.log", at);
       },
       root() / "elsewhere.log"},
  };
  // Giving a file to another user takes root, so the case is added only then. Otherwise the gap is
  // printed, and under CI it fails the test, so it cannot go unnoticed there.
  if (testing_support::running_as_root()) {
    cases.push_back(
        {"another user's log",
         [&](const fs::path& at, const std::string& rows) {
           write_file(at, rows);
           ASSERT_EQ(::chown(at.c_str(), testing_support::NOBODY_UID, testing_support::NOBODY_UID),
                     0);
         },
         log("ed")});
  } else {
    std::cout << "[ SKIPPED ] another user's log: needs root to act as another user\n";
    EXPECT_FALSE(testing_support::under_ci()) << "not root under CI=true";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home, so the log and branch of the case before cannot
    // influence it.
    fs::remove_all(home());
    append("ed", "u1", "boot");
    const std::string before = head("ed");
    // The planted line is valid JSON but no session row. Had the store rewritten the log from
    // parsed rows, the line would be gone and the comparison below would fail.
    const std::string rows_before = "{\"planted\":\"row\"}\n" + read_file(log("ed"));
    c.plant(log("ed"), rows_before);
    const auto got = append_session_entry("ed", "u2", "pulse");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, TrackedError::Kind::Io);
    // For the link this reads the target, which shows that nothing was written through it.
    EXPECT_EQ(read_file(c.kept), rows_before);
    // Unlike the append, the seal reports success here; the unchanged branch shows that it
    // committed none of the planted rows.
    seal("ed", 2);
    EXPECT_EQ(head("ed"), before);
  }
}

TEST_F(SessionLogTest, SealCommitsTheRowsThenEmptiesTheLog) {
  for (const char* trigger : {"boot", "pulse", "commune"}) append("fa", kUuid, trigger);
  // Taken before the seal, which empties the file.
  const std::string sealed = read_file(log("fa"));
  seal("fa", 2);

  const auto subject = subjects("a-fa").front();
  EXPECT_EQ(subject, "sessions: fa seal gen 2");
  // The blank line ends the message's subject, so the Machine trailer stands in a paragraph of its
  // own.
  EXPECT_NE(git_ok(agent("fa"), {"log", "-1", "--format=%B"}).find("\n\nMachine: "),
            std::string::npos);
  EXPECT_TRUE(fs::exists(log("fa")));
  // The log is emptied, not removed.
  EXPECT_EQ(fs::file_size(log("fa")), 0u);
  // git_ok drops the final line feed of the output, so it is put back before the comparison with
  // the file's bytes.
  EXPECT_EQ(git_ok(agent("fa"), {"show", "HEAD:sessions.log"}) + "\n", sealed);
  EXPECT_EQ(parse_session_lines(sealed).size(), 3u);

  // The next generation starts with its own boot row and seals only it.
  append("fa", "next-session", "boot");
  seal("fa", 3);
  EXPECT_EQ(subjects("a-fa").front(), "sessions: fa seal gen 3");
  const auto next = parse_session_lines(git_ok(agent("fa"), {"show", "HEAD:sessions.log"}));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].session_uuid, "next-session");
}

TEST_F(SessionLogTest, MissingOrBlankLogMakesNoCommit) {
  // Makes the branch and folder without an append, so there is no log file yet.
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("gu").ok());
  const std::string before = head("gu");
  seal("gu", 1);
  EXPECT_EQ(head("gu"), before);
  EXPECT_FALSE(fs::exists(log("gu")));

  write_file(log("gu"), "\n  \n\t\n");
  seal("gu", 1);
  EXPECT_EQ(head("gu"), before);
  // Blank text holds nothing to seal, and the file is left as it was instead of being emptied.
  EXPECT_EQ(read_file(log("gu")), "\n  \n\t\n");
}

TEST_F(SessionLogTest, ASealAlreadyCommittedIsEmptiedWithoutANewCommit) {
  append("hu", kUuid, "boot");
  const std::string rows_text = read_file(log("hu"));
  seal("hu", 1);
  const std::string sealed_head = head("hu");
  // As when the emptying after the commit failed: the committed rows are
  // still in the file.
  write_file(log("hu"), rows_text);
  // The file equals the sessions.log already committed as generation 1, so generation 2 gets no
  // commit, yet the log must still be emptied or its rows would be carried along.
  seal("hu", 2);
  EXPECT_EQ(head("hu"), sealed_head);
  EXPECT_EQ(read_file(log("hu")), "");

  // A commit that fails for another reason keeps the rows. The lock is a
  // folder, which no retry takes for a lock a killed git left behind.
  append("hu", "other", "pulse");
  const std::string pending = read_file(log("hu"));
  // git has to create index.lock as a file before it changes the index, and a folder of that name
  // makes this fail. The inner folder keeps a plain remove from clearing it. The path is asked
  // from git because .git in a linked worktree is a file pointing elsewhere.
  fs::create_directories(fs::path(git_ok(agent("hu"), {"rev-parse", "--absolute-git-dir"})) /
                         "index.lock" / "held");
  const auto refused = seal_and_rotate("hu", 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TrackedError::Kind::GitFailed);
  // The log may be emptied only after its rows are committed, so a refused seal leaves them for a
  // later one.
  EXPECT_EQ(read_file(log("hu")), pending);
  EXPECT_EQ(head("hu"), sealed_head);
}

TEST_F(SessionLogTest, ConcurrentAppendsAndSealsLoseNoRow) {
  // Created before the fork, so the processes compete for the log and the commits and not for
  // making the worktree.
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("ivy").ok());
  constexpr int kWriters = 8;
  constexpr int kRows = 50;
  // Files act as signals between the processes: the first releases writers and sealer together,
  // the second tells the sealer that no more rows will come.
  const fs::path go = root() / "go";
  const fs::path writers_done = root() / "writers-done";
  auto wait_for = [](const fs::path& p) {
    while (!fs::exists(p)) std::this_thread::sleep_for(1ms);
  };
  std::vector<std::unique_ptr<testing_support::ForkedChild>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<testing_support::ForkedChild>([&, w] {
      wait_for(go);
      for (int r = 0; r < kRows; ++r) {
        // Each uuid is used once, so no append merely refreshes a row. Writer 3 in round 7 writes
        // w3-r7 as a pulse, because 7 is odd. Eight writers with 50 rows each give 400 uuids to
        // find at the end.
        const auto done = append_session_entry(
            "ivy", "w" + std::to_string(w) + "-r" + std::to_string(r), r % 2 ? "pulse" : "boot");
        if (!done) {
          // A child hands its result to the parent as an exit code, so failures are printed and
          // returned instead of asserted.
          std::fprintf(stderr, "writer %d: %s\n", w, done.error().message().c_str());
          return 10;
        }
      }
      return 0;
    }));
  }
  testing_support::ForkedChild sealer([&] {
    wait_for(go);
    std::uint32_t gen = 1;
    int failures = 0;
    while (!fs::exists(writers_done)) {
      if (!seal_and_rotate("ivy", gen++)) ++failures;
      std::this_thread::sleep_for(5ms);
    }
    // One more once the writers are done: on a loaded machine they may all
    // have finished before this process had its first turn, and there is
    // a seal to check either way.
    if (!seal_and_rotate("ivy", gen++)) ++failures;
    return failures == 0 ? 0 : 20;
  });
  write_file(go, "");
  for (auto& writer : writers) EXPECT_EQ(writer->wait(), 0);
  // Written only after all writers have ended, so the sealer's last round comes after the last
  // row.
  write_file(writers_done, "");
  EXPECT_EQ(sealer.wait(), 0);

  // A set, because a row may turn up in more than one place; the test looks for lost rows, not for
  // repeated ones.
  std::set<std::string> seen;
  std::size_t seals = 0;
  std::istringstream commits(in_seed({"log", "--format=%H %s", "a-ivy"}));
  for (std::string line; std::getline(commits, line);) {
    // Each line is a hash, a space and the subject. The pattern starts with that space, and the
    // first 40 characters are the hash used below.
    if (line.find(" sessions: ivy seal gen ") == std::string::npos) continue;
    ++seals;
    // Each seal holds only what was in the log at that moment, so the rows of all seals have to be
    // joined.
    for (const auto& row :
         parse_session_lines(in_seed({"show", line.substr(0, 40) + ":sessions.log"}))) {
      seen.insert(row.session_uuid);
    }
  }
  // Rows still waiting in the log are not lost either.
  for (const auto& row : rows("ivy")) seen.insert(row.session_uuid);
  // Without any seal commit the run would have tested appends alone.
  EXPECT_GT(seals, 0u);
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRows; ++r) {
      const std::string uuid = "w" + std::to_string(w) + "-r" + std::to_string(r);
      EXPECT_TRUE(seen.count(uuid)) << uuid;
    }
  }
}

}  // namespace
