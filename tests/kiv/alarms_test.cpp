/*
 * Tests turn alarm time specs into epoch seconds, keep an owner's alarms in a JSON file and fire
 * the due ones into that owner's spool. Spec tests call the parsers directly; tests that touch
 * files, spools or environment variables run on AlarmsTest. A typical firing test puts entries in
 * the file with write_back or add_alarm, loads them into a cache with load_with_mtime, passes that
 * cache to drain_due_into_cache, and then compares cache, file and spool. Drains go by the file's
 * content rather than the cache, so several tests change the file between loading and draining.
 * The last test runs adders and a firer as separate processes on one file.
 */
#include "kiv/alarms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "common/text/time.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace kiv::new_alarm;
using testing_support::ForkedChild;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Alarms with this epoch cannot come due while the tests run, so they have to stay in the file.
constexpr std::int64_t kFarFuture = 4102444800;  // 2100-01-01T00:00:00Z
// The two endings differ so that a test can tell which parser rejected the text: "+xyz" fails with
// this one, "bad" with the next.
constexpr const char* kRelativeExpected = ": expected +Nm, +Nh, or +NhMm";
constexpr const char* kAbsoluteExpected =
    ": expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

class AlarmsTest : public testing_support::TempHomeTest {
 protected:
  // Switches the local zone for the rest of the test (restored by the fixture).
  void use_zone(const char* zone) {
    // The C library need not look at TZ again by itself, so tzset has to follow the change before
    // a local time is converted.
    env_.set("TZ", zone);
    ::tzset();
  }
  // A rejected id records a failure and yields an empty path, so the error result is not
  // dereferenced.
  fs::path file_of(const std::string& owner) {
    auto path = alarm_file_path(owner);
    EXPECT_TRUE(path.ok());
    return path.ok() ? *path : fs::path();
  }
  // The bodies waiting in the owner's spool, each with its sender.
  std::vector<std::string> spooled(const std::string& owner) {
    // Looking does not consume the rows: a test may read the same spool twice and still find its
    // message there.
    auto rows = common::spool::peek_all(owner, common::kivery::kivery_dir());
    // ASSERT macros return without a value and cannot be used in a function that returns a vector,
    // hence EXPECT here and the early return below.
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> bodies;
    if (!rows.ok()) return bodies;
    for (const auto& row : *rows) {
      // An alarm is a message from the owner to itself, so sender and spool owner must agree.
      EXPECT_EQ(row.from_id, owner);
      bodies.push_back(row.body);
    }
    return bodies;
  }
  // The message part of each spooled "TIMED PULSE (...): <message>" body.
  std::vector<std::string> spooled_messages(const std::string& owner) {
    std::vector<std::string> messages;
    for (const std::string& body : spooled(owner)) {
      // The first "): " closes the header, because the two timestamps inside the parentheses hold
      // colons but no closing parenthesis. A message that contains the same three characters is
      // therefore kept whole.
      const auto at = body.find("): ");
      EXPECT_NE(at, std::string::npos) << body;
      if (at != std::string::npos) messages.push_back(body.substr(at + 3));
    }
    return messages;
  }
};

// ---- Time specs ----

struct SpecCase {
  const char* rest;
  std::int64_t offset;  // meaningful when error is empty
  std::string error;
};

// The parser receives the text after the plus sign, and some of its errors put that sign back in
// front. Hours and minutes may carry their own signs and are summed: "2h-30m" is 7200 - 1800 =
// 5400.
TEST(TimeSpecTest, RelativeSpecs) {
  // Two kinds of overflow are told apart. 99999999999999999999 does not fit 64 bits at all and
  // counts as invalid minutes. 9223372036854775807 does fit, but not once multiplied by 60, so it
  // is out of range. 2562047788015216 is the smallest hour count that overflows: one hour less
  // gives 9223372036854774000 seconds, just below the limit.
  const SpecCase cases[] = {
      {"30m", 1800, ""},
      {"90m", 5400, ""},
      {"1h", 3600, ""},
      {"1h30m", 5400, ""},
      {"0m", 0, ""},
      {"-30m", -1800, ""},
      {"+5m", 300, ""},
      {"2h-30m", 5400, ""},
      {"-1h", -3600, ""},
      {"xyz", 0, std::string("unrecognized time spec '+xyz'") + kRelativeExpected},
      {"", 0, std::string("unrecognized time spec '+'") + kRelativeExpected},
      {"1H", 0, std::string("unrecognized time spec '+1H'") + kRelativeExpected},
      {"30M", 0, std::string("unrecognized time spec '+30M'") + kRelativeExpected},
      {"30", 0, std::string("unrecognized time spec '+30'") + kRelativeExpected},
      // After an "h" the text must end in "m"; this message shows no plus sign.
      {"1h30", 0, std::string("unrecognized time spec '1h30'") + kRelativeExpected},
      {"1h30M", 0, std::string("unrecognized time spec '1h30M'") + kRelativeExpected},
      {"h", 0, "invalid hours in 'h'"},
      {"hm", 0, "invalid hours in 'hm'"},
      {"xh5m", 0, "invalid hours in 'xh5m'"},
      {" 1h", 0, "invalid hours in ' 1h'"},
      {"1hm", 0, "invalid minutes in '1hm'"},
      {"m", 0, "invalid minutes in 'm'"},
      {" 30m", 0, "invalid minutes in ' 30m'"},
      {"30 m", 0, "invalid minutes in '30 m'"},
      {"+-5m", 0, "invalid minutes in '+-5m'"},
      {"1h 30m", 0, "invalid minutes in '1h 30m'"},
      {"99999999999999999999m", 0, "invalid minutes in '99999999999999999999m'"},
      {"9223372036854775807m", 0, "time spec '+9223372036854775807m' is out of range"},
      {"2562047788015216h", 0, "time spec '+2562047788015216h' is out of range"},
  };
  for (const SpecCase& c : cases) {
    // Names the spec in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.rest);
    auto got = parse_relative_spec(c.rest);
    if (c.error.empty()) {
      // Success is asserted before the value is read, as a failed result holds an error and no
      // offset.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.offset);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The clock may tick while the spec is parsed, so it is read before and after, and the result must
// lie between the two readings plus the offset. A negative offset is accepted and gives a time in
// the past: "+-10m" is 600 seconds ago.
TEST(TimeSpecTest, RelativeTimeIsCountedFromNow) {
  for (const auto& [spec, offset] : std::vector<std::pair<std::string, std::int64_t>>{
           {"+30m", 1800}, {"+1h30m", 5400}, {"+0m", 0}, {"+-10m", -600}}) {
    SCOPED_TRACE(spec);
    const std::int64_t before = now_secs();
    auto got = parse_time_spec(spec);
    const std::int64_t after = now_secs();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_GE(*got, before + offset);
    EXPECT_LE(*got, after + offset);
  }
}

// A leading plus sign alone selects the relative parser, which is why "30m" fails with the
// absolute text. In the last row the offset is 9223372036800000000 seconds, which leaves 54775807
// below the 64-bit limit; the current epoch is larger than that, so the sum is refused instead of
// wrapping.
TEST(TimeSpecTest, TimeSpecErrors) {
  const std::pair<const char*, std::string> cases[] = {
      {"bad", std::string("unrecognized time spec 'bad'") + kAbsoluteExpected},
      {"+xyz", std::string("unrecognized time spec '+xyz'") + kRelativeExpected},
      {"", std::string("unrecognized time spec ''") + kAbsoluteExpected},
      // No trimming: a leading blank makes it no relative spec.
      {" +30m", std::string("unrecognized time spec ' +30m'") + kAbsoluteExpected},
      {"30m", std::string("unrecognized time spec '30m'") + kAbsoluteExpected},
      // The offset fits, the due time does not.
      {"+153722867280000000m", "time spec '+153722867280000000m' is out of range"},
  };
  for (const auto& [spec, error] : cases) {
    SCOPED_TRACE(spec);
    auto got = parse_time_spec(spec);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), error);
  }
}

// With an explicit offset the result is a fixed instant: 15:30 at +02:00 is 13:30 UTC, 7200
// seconds less than the first row. Fractions of a second are dropped, a lower-case "t" and "z" are
// accepted, and times before 1970 are negative.
TEST_F(AlarmsTest, AbsoluteSpecsWithOffsetIgnoreTheLocalZone) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2026-03-29T15:30:00Z", 1774798200},
      {"2026-03-29T15:30:00+02:00", 1774791000},
      {"2026-03-29T15:30:00.987Z", 1774798200},
      {"2026-03-29t15:30:00z", 1774798200},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:00Z", -60},
  };
  // Zones west and east of UTC are included so that a parser that applied the local zone as well
  // would give a wrong epoch in at least one of them.
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    use_zone(zone);
    for (const auto& [spec, epoch] : cases) {
      SCOPED_TRACE(std::string(zone) + " " + spec);
      auto got = parse_time_spec(spec);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, epoch);
    }
  }
}

struct LocalCase {
  const char* zone;
  const char* spec;
  std::int64_t epoch;  // meaningful when not ambiguous
  bool ambiguous;
};

// The same wall time moves with the zone's offset on that date. 09:00 in Los Angeles is 8 hours
// after 09:00 UTC in January (1768467600 + 28800 = 1768496400) but 7 hours after it in July. Lord
// Howe shifts its clock by only 30 minutes, so its skipped span is 02:00 to 02:30 and its repeated
// one 01:30 to 02:00; 02:15 and 01:45 fall inside them.
TEST_F(AlarmsTest, LocalSpecsFollowTheZone) {
  const LocalCase cases[] = {
      {"UTC", "2026-01-15T09:00:00", 1768467600, false},
      {"UTC", "2026-07-15T09:00:00", 1784106000, false},
      {"America/Los_Angeles", "2026-01-15T09:00:00", 1768496400, false},
      {"America/Los_Angeles", "2026-07-15T09:00:00", 1784131200, false},
      {"Asia/Kolkata", "2026-01-15T09:00:00", 1768447800, false},
      {"Australia/Lord_Howe", "2026-01-15T09:00:00", 1768428000, false},
      {"Australia/Lord_Howe", "2026-07-15T09:00:00", 1784068200, false},
      // Clock changes: a skipped time and a repeated one.
      {"America/Los_Angeles", "2026-03-08T02:30:00", 0, true},
      {"America/Los_Angeles", "2026-11-01T01:30:00", 0, true},
      {"Australia/Lord_Howe", "2026-10-04T02:15:00", 0, true},
      {"Australia/Lord_Howe", "2026-04-05T01:45:00", 0, true},
      // The same wall times are plain where the clock does not change.
      {"UTC", "2026-03-08T02:30:00", 1772937000, false},
      {"Asia/Kolkata", "2026-11-01T01:30:00", 1793476800, false},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.spec);
    // The zone has to be in place before parsing, since the spec itself carries none.
    use_zone(c.zone);
    auto got = parse_absolute_spec(c.spec);
    // A skipped time has no matching instant and a repeated one has two; both are refused with the
    // same message rather than resolved by a guess.
    if (c.ambiguous) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), std::string("ambiguous local datetime '") + c.spec + "'");
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.epoch);
    }
  }
}

// None of these depend on the zone, so no fixture is needed. A fraction passes with a "Z" in the
// test of offsets, but not on a local time such as "15:30:00.5". An offset needs its colon, fields
// need their leading zeros, and the hour 24 and 30 February are refused.
TEST(TimeSpecTest, MalformedAbsoluteSpecs) {
  for (const char* spec : {"2026-02-30T10:00:00", "2026-03-29 15:30:00", "2026-03-29T15:30",
                           "2026-03-29T15:30:00.5", "2026-3-29T15:30:00", "2026-03-29T24:00:00",
                           "2026-03-29T15:30:00+0200", "29/03/2026", "2026-03-29T15:30:00 "}) {
    SCOPED_TRACE(spec);
    auto got = parse_absolute_spec(spec);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(),
              std::string("unrecognized time spec '") + spec + "'" + kAbsoluteExpected);
  }
}

// ---- The alarm file ----

TEST_F(AlarmsTest, FileFormByteForByte) {
  // Whole texts are compared, which fixes the layout too: two-space indents, epoch before message,
  // and no newline after the closing bracket.
  const fs::path path = file_of("owner");
  ASSERT_TRUE(write_back(path, {{1700000000, "first"}, {1700000100, "second"}}).ok());
  EXPECT_EQ(read_file(path),
            "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n"
            "    \"epoch\": 1700000100,\n    \"message\": \"second\"\n  }\n]");

  // With no alarms left the file stays and holds an empty list, which reads as valid.
  ASSERT_TRUE(write_back(path, {}).ok());
  EXPECT_EQ(read_file(path), "[]");

  // JSON escapes for quotes, backslashes and control characters; other
  // characters, ASCII or not, as they are.
  ASSERT_TRUE(write_back(path, {{-5, "caf\xC3\xA9 \"q\" a\\b\n\t\x01/<>"}}).ok());
  EXPECT_EQ(read_file(path),
            "[\n  {\n    \"epoch\": -5,\n    \"message\": \"caf\xC3\xA9 \\\"q\\\" a\\\\b\\n\\t"
            "\\u0001/<>\"\n  }\n]");
}

// A raw invalid byte in the file would make the whole list unreadable, so write_back must replace
// it or one bad message would cost the other alarms. The two bytes FF and FE become two
// replacement characters, EF BF BD each.
TEST_F(AlarmsTest, InvalidUtf8MessageIsReplacedNotFatal) {
  const fs::path path = file_of("owner");
  ASSERT_TRUE(write_back(path, {{1, "keep"}, {2, "bad \xFF\xFE end"}}).ok());
  const auto loaded = load_with_mtime(path);
  // The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(loaded.entries.size(), 2u);
  EXPECT_EQ(loaded.entries[0], (AlarmEntry{1, "keep"}));
  EXPECT_EQ(loaded.entries[1].message, "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(AlarmsTest, WriteAndLoadRoundTrip) {
  const fs::path path = file_of("owner");
  const std::vector<AlarmEntry> entries = {{1700000000, "first"}, {1700000100, "second"}};
  ASSERT_TRUE(write_back(path, entries).ok());
  const auto loaded = load_with_mtime(path);
  EXPECT_EQ(loaded.entries, entries);
  EXPECT_TRUE(loaded.mtime.has_value());

  // Private to the user, and no temporary file left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type and keeps the permission bits: read and write for the user,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A lock file would be caught here as well, since "owner.json.lock" has the extension ".lock";
  // write_back by itself must leave none.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
}

// Missing has to stay distinct from unreadable: add_alarm starts a new list in the first case and
// refuses in the second. The absent modification time marks the difference for callers of
// load_with_mtime.
TEST_F(AlarmsTest, MissingFileLoadsEmptyWithoutTime) {
  const auto loaded = load_with_mtime(file_of("nobody"));
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_FALSE(loaded.mtime.has_value());
  EXPECT_EQ(read_alarm_file(file_of("nobody")).state, AlarmFileRead::State::Missing);
}

// A bad element costs only itself, and the file still counts as valid. Values are not converted:
// the string "12" and the number 13.5 are dropped rather than read as integers.
// 9223372036854775808 is one above the 64-bit maximum and is dropped, while both ends of the range
// are kept.
TEST_F(AlarmsTest, InvalidElementsAreSkipped) {
  const fs::path path = file_of("owner");
  write_file(path, R"([
    {"epoch": 10, "message": "ok"},
    {"message": "no epoch"},
    {"epoch": 11},
    {"epoch": "12", "message": "string epoch"},
    {"epoch": 13.5, "message": "float epoch"},
    {"epoch": 9223372036854775808, "message": "too big"},
    {"epoch": 14, "message": 7},
    "text", 15, null, [16, "x"],
    {"message": "keys in any order", "extra": true, "epoch": -9223372036854775808},
    {"epoch": 9223372036854775807, "message": "largest"}
  ])");
  const auto read = read_alarm_file(path);
  EXPECT_EQ(read.state, AlarmFileRead::State::Valid);
  const std::vector<AlarmEntry> want = {
      {10, "ok"}, {INT64_MIN, "keys in any order"}, {INT64_MAX, "largest"}};
  EXPECT_EQ(read.entries, want);
}

TEST_F(AlarmsTest, UnusableFilesReadAsEmptyAndUnreadable) {
  const fs::path path = file_of("owner");
  for (const std::string& text :
       {std::string("{\"epoch\": 1, \"message\": \"x\"}"), std::string("[{\"epoch\": 1,"),
        std::string("not json"), std::string(""),
        std::string("[{\"epoch\": 1, \"message\": \"\xFF\"}]")}) {
    SCOPED_TRACE(text);
    // Written directly, as write_back would produce a proper list and replace the invalid byte.
    write_file(path, text);
    const auto read = read_alarm_file(path);
    EXPECT_EQ(read.state, AlarmFileRead::State::Unreadable);
    EXPECT_FALSE(read.problem.empty());
    const auto loaded = load_with_mtime(path);
    EXPECT_TRUE(loaded.entries.empty());
    // The file does exist, so it has a modification time even though no entry could be taken from
    // it.
    EXPECT_TRUE(loaded.mtime.has_value());
  }
}

// The id becomes a file name, so slashes and dots must be refused before the path is built;
// otherwise "../escape" would lead out of the pulses directory.
TEST_F(AlarmsTest, OwnerIdIsCheckedBeforeItBecomesAPath) {
  for (const char* bad : {"", "../escape", "a/b", "dot.json", "a b"}) {
    SCOPED_TRACE(bad);
    auto path = alarm_file_path(bad);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(),
              std::string("invalid agent_id '") + bad + "': must match [A-Za-z0-9_-]{1,64}");
  }
  auto good = alarm_file_path("self-1");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, home() / "pulses" / "self-1.json");
  // The lock's suffix is added to the full file name and does not replace ".json", so list and
  // lock are two files side by side.
  EXPECT_EQ(lock_file_path(*good), home() / "pulses" / "self-1.json.lock");
}

// Entries keep the order in which they were added and are not sorted by epoch: 5 stays ahead of 3.
TEST_F(AlarmsTest, AddAlarmAppendsInOrder) {
  const fs::path path = file_of("owner");
  ASSERT_TRUE(add_alarm(path, {5, "a"}).ok());
  ASSERT_TRUE(add_alarm(path, {3, "b"}).ok());
  ASSERT_TRUE(add_alarm(path, {3, "b"}).ok());  // the same alarm twice is two alarms
  const std::vector<AlarmEntry> want = {{5, "a"}, {3, "b"}, {3, "b"}};
  EXPECT_EQ(load_with_mtime(path).entries, want);
}

// An unreadable file loads as an empty list, so adding to that list and saving it would wipe out
// whatever the file still holds. The add must fail and leave the bytes untouched.
TEST_F(AlarmsTest, AddAlarmLeavesAnUnreadableFileAsItIs) {
  const fs::path path = file_of("owner");
  for (const std::string& text : {std::string("[{\"epoch\": 1, \"message\": \"half"),
                                  std::string("\xFF\xFE[]"), std::string("{}")}) {
    SCOPED_TRACE(text);
    write_file(path, text);
    auto st = add_alarm(path, {kFarFuture, "new"});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("cannot be read as an alarm list"), std::string::npos) << st.error();
    EXPECT_EQ(read_file(path), text);
  }
}

// ---- The alarm cache and firing ----

TEST_F(AlarmsTest, NextPulseEpochIsTheEarliestFutureOne) {
  // The clock is read once and the nearest alarm lies 500 seconds ahead, so a slow run cannot turn
  // it into a past one. The past entry is the smallest epoch but must not be chosen.
  const std::int64_t now = now_secs();
  EXPECT_EQ(next_pulse_epoch({{now - 10, "past"}, {now + 9999, "far"}, {now + 500, "near"}}),
            now + 500);
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now - 20, "b"}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

TEST_F(AlarmsTest, FiringSpoolsIntoTheOwnersOwnSpool) {
  // The timestamps in the body follow the local zone, and a zone away from UTC makes their offset
  // visible.
  use_zone("America/Los_Angeles");
  const std::int64_t now = now_secs();
  const std::int64_t past = now - 60;
  const auto outcome = fire_expired_inline({{past, "hi there"}, {now + 3600, "later"}}, "self");
  EXPECT_EQ(outcome.fired, 1u);
  EXPECT_EQ(outcome.remaining, (std::vector<AlarmEntry>{{now + 3600, "later"}}));

  const auto bodies = spooled("self");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string prefix =
      "TIMED PULSE (target=" + common::time::format_rfc3339_local(past) + "; fired=";
  // The fire time is not known in advance, so the body is compared up to "fired=" and then by its
  // ending.
  EXPECT_EQ(bodies[0].substr(0, prefix.size()), prefix);
  EXPECT_TRUE(bodies[0].ends_with("): hi there")) << bodies[0];
  // The fire time is local time with its offset, like the target.
  const std::string fired = bodies[0].substr(prefix.size(), 25);
  // The 25 characters are 19 for date and time and 6 for the offset, as in
  // 2026-01-15T09:00:00-08:00. Which of the two offsets appears depends on the season in which the
  // test runs.
  EXPECT_TRUE(fired.ends_with("-07:00") || fired.ends_with("-08:00")) << fired;
}

// An alarm is due once its epoch is equal to the current second, not one second later. If the
// clock ticks during the call, the alarm is merely past due.
TEST_F(AlarmsTest, AnAlarmDueThisSecondFires) {
  const auto outcome = fire_expired_inline({{now_secs(), "now"}}, "self");
  EXPECT_EQ(outcome.fired, 1u);
  EXPECT_TRUE(outcome.remaining.empty());
}

// Epoch 1 is long past, so the alarm is due and the spool write is attempted. When that fails the
// entry must come back in remaining, or the alarm would be lost.
TEST_F(AlarmsTest, FiringForAnInvalidOwnerFailsAndKeepsTheAlarm) {
  testing::internal::CaptureStderr();
  const auto outcome = fire_expired_inline({{1, "x"}}, "../evil");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.fired, 0u);
  EXPECT_EQ(outcome.remaining.size(), 1u);
  EXPECT_EQ(err,
            "[FIRE-ERROR] spool write failed for ../evil: invalid agent_id '../evil': must match "
            "[A-Za-z0-9_-]{1,64}\n");
  EXPECT_FALSE(fs::exists(home() / "evil"));
}

// The early return comes before the lock is taken, so a poll without alarms creates no files. It
// also means that alarms in the file do not fire until the caller has loaded them into its cache.
TEST_F(AlarmsTest, DrainingAnEmptyCacheTouchesNoFile) {
  const fs::path path = file_of("self");
  std::vector<AlarmEntry> cache;
  drain_due_into_cache(cache, "self", path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(lock_file_path(path)));
}

TEST_F(AlarmsTest, DrainFiresDueAlarmsAndKeepsTheRest) {
  const fs::path path = file_of("self");
  const std::int64_t now = now_secs();
  ASSERT_TRUE(write_back(path, {{now - 5, "fire-me"}, {now + 7200, "stay"}}).ok());
  std::vector<AlarmEntry> cache = load_with_mtime(path).entries;
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "stay"}}));
  const std::string text = read_file(path);
  EXPECT_NE(text.find("stay"), std::string::npos);
  EXPECT_EQ(text.find("fire-me"), std::string::npos);
  EXPECT_EQ(spooled_messages("self"), std::vector<std::string>{"fire-me"});

  // Nothing due: neither cache nor file changes, nothing is spooled again.
  const std::string before = read_file(path);
  // The due alarm has left both cache and file by now, so a second drain has nothing to spool.
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(spooled("self").size(), 1u);
}

TEST_F(AlarmsTest, DrainKeepsAlarmsAddedAfterTheCacheWasLoaded) {
  const fs::path path = file_of("self");
  const std::int64_t now = now_secs();
  ASSERT_TRUE(write_back(path, {{now - 5, "old-due"}}).ok());
  std::vector<AlarmEntry> cache = load_with_mtime(path).entries;
  // A new-alarm run after the poll loaded its cache.
  ASSERT_TRUE(add_alarm(path, {now + 7200, "added-future"}).ok());
  ASSERT_TRUE(add_alarm(path, {now - 1, "added-due"}).ok());

  // The cache knows only "old-due", yet "added-due" must fire and "added-future" must survive.
  // This works because the drain reads the file again; writing back what is left of the cache
  // would erase both additions.
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(load_with_mtime(path).entries, (std::vector<AlarmEntry>{{now + 7200, "added-future"}}));
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "added-future"}}));
  // Due alarms are spooled in file order.
  EXPECT_EQ(spooled_messages("self"), (std::vector<std::string>{"old-due", "added-due"}));
}

TEST_F(AlarmsTest, DrainDoesNotRefireWhatAnotherPollFired) {
  const fs::path path = file_of("self");
  const std::int64_t now = now_secs();
  ASSERT_TRUE(write_back(path, {{now - 5, "once"}}).ok());
  std::vector<AlarmEntry> first = load_with_mtime(path).entries;
  std::vector<AlarmEntry> second = first;  // a second poll of the same perch
  drain_due_into_cache(first, "self", path);
  // This cache still lists the alarm as due, but the first drain has removed it from the file. The
  // file decides, so nothing fires and the stale cache is emptied.
  drain_due_into_cache(second, "self", path);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(spooled_messages("self"), std::vector<std::string>{"once"});
}

TEST_F(AlarmsTest, FailedSpoolWriteKeepsTheAlarmForTheNextRound) {
  const fs::path path = file_of("self");
  const std::int64_t now = now_secs();
  ASSERT_TRUE(write_back(path, {{now - 5, "retry-me"}, {now + 7200, "later"}}).ok());
  std::vector<AlarmEntry> cache = load_with_mtime(path).entries;
  const std::string before = read_file(path);

  // A plain file where the owner's perch directory belongs: the spool cannot open.
  const fs::path blocker = common::kivery::kivery_dir() / "self";
  write_file(blocker, "not a directory");
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "self", path);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for self: ")) << err;
  // The due alarm stays in the file and the cache until it has been spooled, so a failed write
  // delays it without losing it.
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(cache.size(), 2u);

  fs::remove(blocker);
  // With the blocker gone the same cache is enough for a retry, and the alarm arrives exactly
  // once.
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(spooled_messages("self"), std::vector<std::string>{"retry-me"});
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "later"}}));
  EXPECT_EQ(load_with_mtime(path).entries, cache);
}

// The second text is invalid because C3 starts a two-byte UTF-8 character and 28 cannot continue
// one.
TEST_F(AlarmsTest, DrainLeavesAnUnreadableFileAsItIs) {
  const fs::path path = file_of("self");
  for (const std::string& text : {std::string("[{\"epoch\": 1, \"message\": \"cut"),
                                  std::string("[{\"epoch\": 1, \"message\": \"\xC3\x28\"}]")}) {
    SCOPED_TRACE(text);
    // The cache still holds a due alarm from when the file was sound.
    std::vector<AlarmEntry> cache = {{now_secs() - 5, "due"}};
    write_file(path, text);
    drain_due_into_cache(cache, "self", path);
    EXPECT_EQ(read_file(path), text);
    // The cached alarm cannot be confirmed against the file, so it is dropped from the cache
    // without firing. Firing it would risk a repeat, as it could not be removed from the file.
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(spooled("self").empty());
  }
}

TEST_F(AlarmsTest, TraceLinesWhenTracing) {
  env_.set("NUQ_TRACE", "1");
  const fs::path path = file_of("self");
  std::vector<AlarmEntry> cache;
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");

  use_zone("UTC");
  // Epoch 1000 is 16 minutes and 40 seconds after midnight, which gives the 00:16:40 expected
  // below; UTC is written as +00:00.
  ASSERT_TRUE(write_back(path, {{1000, "say \"hi\""}}).ok());
  cache = load_with_mtime(path).entries;
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "self", path);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DRAIN-DEBUG] called with 1 entries\n"), std::string::npos) << err;
  // The list of entries shows messages quoted and escaped, while the [FIRE] line prints the
  // message as it is.
  EXPECT_NE(err.find(", entries: [(1000, \"say \\\"hi\\\"\")]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[FIRE] epoch=1000 target=1970-01-01T00:16:40+00:00 message=say \"hi\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[FIRE] spooled to self\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[DRAIN-DEBUG] fired=1, remaining=0\n"), std::string::npos) << err;
}

// The value "0" turns tracing off although the variable is set. A successful drain then writes
// nothing to standard error, but the alarm still reaches the spool.
TEST_F(AlarmsTest, SilentWithoutTracing) {
  env_.set("NUQ_TRACE", "0");
  const fs::path path = file_of("self");
  ASSERT_TRUE(write_back(path, {{1000, "quiet"}}).ok());
  std::vector<AlarmEntry> cache = load_with_mtime(path).entries;
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(spooled_messages("self"), std::vector<std::string>{"quiet"});
}

// Two processes add alarms while a third fires them, each loading its cache
// and rewriting the file as the poll does. Every alarm must end up exactly
// once: fired into the spool when due, still in the file when not.
TEST_F(AlarmsTest, ConcurrentAddingAndFiringLoseNothing) {
  const std::string owner = "racer";
  const fs::path path = file_of(owner);
  // Forked children share no memory with the test, so a marker file tells the firer that both
  // adders are done.
  const fs::path adders_done = root() / "adders-done";
  constexpr int kPerAdder = 40;

  auto adder = [&](int which) {
    // The index is captured by value because the parameter is gone by the time the returned
    // function runs; the path outlives it and can be held by reference.
    return [&, which] {
      for (int i = 0; i < kPerAdder; ++i) {
        // Even numbers are due at once and odd ones are not, so each adder contributes 20 of
        // either kind: 40 alarms to fire and 40 to keep.
        const std::int64_t epoch = i % 2 == 0 ? 1000 : kFarFuture;
        const std::string message = "a" + std::to_string(which) + "-" + std::to_string(i);
        // A failed add becomes a nonzero exit status, which the parent sees in wait().
        if (!add_alarm(path, {epoch, message}).ok()) return 1;
      }
      return 0;
    };
  };
  ForkedChild firer([&] {
    for (;;) {
      // The marker must be checked before the file is loaded. If it is there, all additions are
      // complete and this round sees them; checked after the drain, it could end the loop with
      // alarms added in between still unfired.
      const bool last_round = fs::exists(adders_done);
      std::vector<AlarmEntry> cache = load_with_mtime(path).entries;
      drain_due_into_cache(cache, owner, path);
      if (last_round) return 0;
    }
  });
  ForkedChild first(adder(0));
  ForkedChild second(adder(1));
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(second.wait(), 0);
  // Written only after both adders have ended, since the firer takes it as the promise that no
  // further alarm will come.
  write_file(adders_done, "");
  ASSERT_EQ(firer.wait(), 0);

  // Counts are kept instead of a plain set of names, so an alarm that fired twice shows up as 2.
  std::map<std::string, int> fired;
  for (const std::string& m : spooled_messages(owner)) ++fired[m];
  std::map<std::string, int> pending;
  for (const AlarmEntry& e : load_with_mtime(path).entries) ++pending[e.message];

  std::map<std::string, int> want_fired, want_pending;
  for (int which = 0; which < 2; ++which) {
    for (int i = 0; i < kPerAdder; ++i) {
      const std::string message = "a" + std::to_string(which) + "-" + std::to_string(i);
      (i % 2 == 0 ? want_fired : want_pending)[message] = 1;
    }
  }
  // Comparing complete maps catches lost alarms, repeated ones, and any that ended up on the wrong
  // side.
  EXPECT_EQ(fired, want_fired);
  EXPECT_EQ(pending, want_pending);
}

}  // namespace
