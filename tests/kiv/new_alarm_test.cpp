/*
 * Checks the command that schedules an alarm for an agent: how it picks the message body, how it
 * recognises words that an MSYS shell has rewritten into paths, and what the whole command prints,
 * returns and stores. resolve_body and is_msys_mangled are called directly, while run_new_alarm
 * runs in a forked child whose standard streams are files under the temporary root. The parent
 * waits for the child, then reads those files and loads the alarm file the child left. Error texts
 * are compared word for word in nearly every test, so new wording in the command has to be matched
 * here.
 */
#include "kiv/new_alarm.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <memory>

#include "common/home/kivery.h"
#include "common/text/time.h"
#include "kiv/alarms.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace kiv::new_alarm;
using testing_support::ForkedChild;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Has no line end, because resolve_body returns the bare text. The command adds a newline when it
// prints the error, so the refusal cases append one.
constexpr const char* kNoBody =
    "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe "
    "on stdin.";

// A stream holding `text`, read from its start.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream_of(const std::string& text) {
  // A tmpfile disappears when it is closed, so the fclose deleter is all the clean-up needed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), &std::fclose);
  std::fwrite(text.data(), 1, text.size(), f.get());
  // Writing leaves the position at the end, where a reader would see no input at all. C also
  // requires a reposition between writing and reading on the same stream.
  std::rewind(f.get());
  return f;
}

// Parent and child share one temporary home, so an alarm written by the child can be loaded by the
// parent afterwards.
class NewAlarmTest : public testing_support::TempHomeTest {
 protected:
  struct Run {
    int code;
    std::string out;
    std::string err;
  };

  // Runs the command in a child process with `input` as its standard input.
  Run run(const std::string& id, const std::string& spec,
          const std::optional<std::string>& message_file, const std::vector<std::string>& words,
          const std::string& input = "") {
    const fs::path in = root() / "stdin", out = root() / "stdout", err = root() / "stderr";
    write_file(in, input);
    // The streams are redirected inside the child, so the test program's own output stays where it
    // was.
    ForkedChild child([&] {
      if (!std::freopen(in.c_str(), "rb", stdin) || !std::freopen(out.c_str(), "wb", stdout) ||
          !std::freopen(err.c_str(), "wb", stderr)) {
        // 98 differs from the 0 and 1 that the tests expect of the command, so a failed
        // redirection can't pass for a result.
        return 98;
      }
      const int code = run_new_alarm(id, spec, message_file, words);
      // Output to a file is buffered, so it is flushed here rather than left to depend on how the
      // child exits.
      std::fflush(nullptr);
      return code;
    });
    // The output files are complete only once the child has ended, so the wait has to come before
    // both reads.
    const int code = child.wait();
    return Run{code, read_file(out), read_file(err)};
  }

  fs::path alarm_file(const std::string& id) { return home() / "pulses" / (id + ".json"); }
  std::vector<AlarmEntry> alarms(const std::string& id) {
    return load_with_mtime(alarm_file(id)).entries;
  }
};

// ---- resolve_body ----

struct BodyCase {
  const char* name;
  std::vector<std::string> words;
  std::optional<std::string> file_text;  // written to a message file when set
  std::string input;
  std::string body;   // expected when error is empty
  std::string error;  // "{file}" stands for the message file's path
};

TEST_F(NewAlarmTest, ResolveBodyFromEachSource) {
  // Words come first, then the message file, then standard input. Words that are all blank,
  // Unicode blanks included, count as absent. File and stdin text loses just its trailing CR and
  // LF: "x\r\n\r\n" becomes "x", but "  \n" stays as two spaces and is accepted. A file with
  // nothing left is an error even when stdin has text.
  const BodyCase cases[] = {
      {"words joined", {"hello", "world"}, std::nullopt, "", "hello world", ""},
      {"words kept as joined", {"  a ", "b"}, std::nullopt, "", "  a  b", ""},
      {"words win over file and stdin", {"w"}, "file", "stdin", "w", ""},
      {"blank words fall through", {" ", "\t"}, "from file\n", "", "from file", ""},
      {"unicode blanks fall through", {"\xC2\xA0\xE3\x80\x80"}, "f", "", "f", ""},
      {"file trailing CR LF removed", {}, "x\r\n\r\n", "", "x", ""},
      {"file inner newlines kept", {}, "\n\nline1\nline2\n", "", "\n\nline1\nline2", ""},
      {"file of blanks kept", {}, "  \n", "", "  ", ""},
      {"file wins over stdin", {}, "file", "stdin", "file", ""},
      {"empty file", {}, "\r\n", "stdin", "", "NEW-ALARM-INVALID: message file {file} is empty"},
      {"file not UTF-8",
       {},
       "bad \xFF",
       "stdin",
       "",
       "NEW-ALARM-INVALID: cannot read message file {file}: stream did not contain valid UTF-8"},
      {"stdin", {}, std::nullopt, "from stdin\r\n", "from stdin", ""},
      {"stdin blanks kept", {}, std::nullopt, " \t\n", " \t", ""},
      {"empty stdin", {}, std::nullopt, "\n", "", kNoBody},
      {"no words, nothing piped", {}, std::nullopt, "", "", kNoBody},
      {"stdin not UTF-8",
       {},
       std::nullopt,
       "\xC3\x28",
       "",
       "NEW-ALARM-INVALID: stdin read failed: stream did not contain valid UTF-8"},
  };
  const std::string file = (root() / "message.txt").string();
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> message_file;
    // An unset file_text means no --message-file at all, which differs from a file that is empty.
    if (c.file_text) {
      write_file(file, *c.file_text);
      message_file = file;
    }
    // Each case gets its own stream, so what one case reads can't shift the start of the next.
    auto input = stream_of(c.input);
    auto got = resolve_body(c.words, message_file, input.get());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      std::string want = c.error;
      // The path is known only at run time, so it is put in here; 6 is the length of "{file}".
      // Errors without the placeholder stay as written.
      if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, file);
      EXPECT_EQ(got.error(), want);
    }
  }
}

// A message file that was asked for but can't be read is an error, not a reason to fall back to
// standard input.
TEST_F(NewAlarmTest, UnreadableMessageFileEndsTheSearch) {
  auto input = stream_of("would be the body");
  const std::string missing = (root() / "absent.txt").string();
  auto got = resolve_body({}, missing, input.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "NEW-ALARM-INVALID: cannot read message file " + missing +
                             ": No such file or directory (os error 2)");
  EXPECT_EQ(std::ftell(input.get()), 0);  // standard input was not read

  // On Linux a directory can be opened for reading and fails only when read, so this reaches a
  // later failure than the missing file does.
  got = resolve_body({}, root().string(), input.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "NEW-ALARM-INVALID: cannot read message file " + root().string() +
                             ": Is a directory (os error 21)");
}

// ---- is_msys_mangled ----

TEST(MsysMangledTest, Table) {
  // A drive path alone is not enough: "C:/Users/me/notes" passes, while the same kind of path
  // ending in "gsd-audit-uat" is caught. Leading blanks are skipped. A drive letter before a colon
  // may have either case, but a mount such as "/c/" must be lower case. Slash commands such as
  // "/gsd-plan-phase" are ordinary text and must stay accepted.
  const std::pair<const char*, bool> cases[] = {
      {"C:/Program Files/Git/gsd-plan-phase 19", true},
      {"D:/Program Files/Git/foo", true},
      {"C:/Users/me/gsd-audit-uat", true},
      {"C:/tmp/nuq:live-foo", true},
      {"c:/Users/x/CLAUDE/settings", true},
      {"/usr/local/bin/foo", true},
      {"/mingw64/bin/bar", true},
      {"/mingw32/bin/bar", true},
      {"/c/Users/x", true},
      {"/d/work", true},
      {"  \t/usr/local/bin/foo", true},
      {"Check if CI pipeline finished", false},
      {"Review PR #42 before EOD", false},
      {"/gsd-plan-phase 19 --research", false},
      {"//gsd-plan-phase 19", false},
      {"C:/Users/me/notes", false},
      {"C:/program files/Git/x", false},  // the Git root is matched case-sensitively
      {"/C/Users/x", false},
      {"/usr", false},
      {"C:", false},
      {"", false},
  };
  for (const auto& [text, mangled] : cases) {
    EXPECT_EQ(is_msys_mangled(text), mangled) << text;
  }
}

// ---- run_new_alarm ----

TEST_F(NewAlarmTest, SchedulesFromWordsAndReportsTheDueTime) {
  // A relative time must give the same epoch in every zone, while the printed time follows the
  // zone. The list has a zone with a half-hour offset and one west of UTC.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    // The child inherits TZ, and tzset makes this process use it too, since the expected text is
    // formatted here.
    env_.set("TZ", zone);
    ::tzset();
    // Without this the second zone would find two entries and fail the size check.
    fs::remove(alarm_file("self"));
    // The clock may tick during the run, so the due time is bounded from both sides: 30 minutes is
    // 1800 seconds after some moment between before and after.
    const std::int64_t before = now_secs();
    const Run r = run("self", "+30m", std::nullopt, {"check", "CI"});
    const std::int64_t after = now_secs();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto entries = alarms("self");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "check CI");
    EXPECT_GE(entries[0].epoch, before + 1800);
    EXPECT_LE(entries[0].epoch, after + 1800);
    // Built from the stored epoch, so the reported time and the saved one have to agree.
    EXPECT_EQ(r.out, "NEW-ALARM-OK: alarm for self due at " +
                         common::time::format_rfc3339_local(entries[0].epoch) + " (epoch " +
                         std::to_string(entries[0].epoch) + ")\n");
  }
}

TEST_F(NewAlarmTest, AppendsToTheAlarmsAlreadyThere) {
  // Epoch 1 is long past, which shows that adding an alarm doesn't drop overdue ones. The new
  // entry goes after it.
  ASSERT_TRUE(write_back(*alarm_file_path("self"), {{1, "old"}}).ok());
  const Run r = run("self", "2026-03-29T15:30:00Z", std::nullopt, {}, "piped body\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(alarms("self"), (std::vector<AlarmEntry>{{1, "old"}, {1774798200, "piped body"}}));
}

// The shell rewrites command-line arguments, not file contents or piped text, so the same kind of
// text that is refused as words is stored unchanged here.
TEST_F(NewAlarmTest, BodiesFromFileOrStdinAreNotCheckedForMangling) {
  const std::string file = (root() / "m.txt").string();
  write_file(file, "/usr/local is almost full\n");
  ASSERT_EQ(run("self", "+1h", file, {}).code, 0);
  ASSERT_EQ(run("self", "+1h", std::nullopt, {}, "C:/Program Files/Git/x").code, 0);
  const auto entries = alarms("self");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "/usr/local is almost full");
  EXPECT_EQ(entries[1].message, "C:/Program Files/Git/x");
}

struct RefusalCase {
  const char* name;
  std::string id;
  std::string spec;
  std::vector<std::string> words;
  std::string input;
  std::string err;
};

TEST_F(NewAlarmTest, InputErrorsScheduleNothing) {
  // "no body before a bad spec" fixes the order of checks: the body is resolved before the time is
  // parsed. Words are joined before the mangling check, so a path split over three arguments is
  // still found. Errors about a relative spec quote it without its plus sign, so "+1h30" is
  // reported as '1h30'.
  const RefusalCase cases[] = {
      {"invalid id",
       "../x",
       "+1h",
       {"hi"},
       "",
       "NEW-ALARM-INVALID: invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n"},
      {"empty id",
       "",
       "+1h",
       {"hi"},
       "",
       "NEW-ALARM-INVALID: invalid agent_id '': must match [A-Za-z0-9_-]{1,64}\n"},
      {"no body", "self", "+1h", {}, "", std::string(kNoBody) + "\n"},
      {"no body before a bad spec", "self", "bad", {}, "", std::string(kNoBody) + "\n"},
      {"mangled words",
       "self",
       "+1h",
       {"C:/Program", "Files/Git/gsd-plan-phase", "19"},
       "",
       "NEW-ALARM-INVALID: message looks like a path rewritten by the MSYS shell layer: "
       "'C:/Program Files/Git/gsd-plan-phase 19'. Pass it with --message-file <path> or on "
       "stdin.\n"},
      {"bad absolute spec",
       "self",
       "tomorrow",
       {"hi"},
       "",
       "NEW-ALARM-INVALID: unrecognized time spec 'tomorrow': expected ISO-8601 "
       "(2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)\n"},
      {"bad relative spec",
       "self",
       "+1h30",
       {"hi"},
       "",
       "NEW-ALARM-INVALID: unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm\n"},
      {"invalid hours", "self", "+h", {"hi"}, "", "NEW-ALARM-INVALID: invalid hours in 'h'\n"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run(c.id, c.spec, std::nullopt, c.words, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(alarm_file("self")));
  }
}

// Saving over a list that can't be parsed would lose the alarms in it, so the command must fail
// and keep the bytes. One text is cut off in the middle of a string, the other holds a byte that
// isn't UTF-8.
TEST_F(NewAlarmTest, AnUnreadableAlarmFileIsLeftAsItIs) {
  const fs::path path = *alarm_file_path("self");
  for (const std::string& text :
       {std::string("[{\"epoch\": 1, \"message\": \"half"), std::string("[\"\xFF\"]")}) {
    SCOPED_TRACE(text);
    write_file(path, text);
    const Run r = run("self", "+1h", std::nullopt, {"new"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared; the reason in brackets is left open.
    EXPECT_TRUE(r.err.starts_with("NEW-ALARM-ERROR: alarm file " + path.string() +
                                  " cannot be read as an alarm list ("))
        << r.err;
    EXPECT_EQ(read_file(path), text);
  }
}

// A raw \xFF in the file would make the whole list unreadable to the next run. In words it is
// therefore stored as U+FFFD, the bytes EF BF BD, whereas a message file or stdin with such a byte
// is refused.
TEST_F(NewAlarmTest, ANonUtf8MessageNeverCostsTheList) {
  ASSERT_TRUE(write_back(*alarm_file_path("self"), {{1, "old"}}).ok());
  const Run r = run("self", "+1h", std::nullopt, {"bad", "\xFF"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto entries = alarms("self");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (AlarmEntry{1, "old"}));
  EXPECT_EQ(entries[1].message, "bad \xEF\xBF\xBD");
}

}  // namespace
