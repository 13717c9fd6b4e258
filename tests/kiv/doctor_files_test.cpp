// Damaged spools and registries, spools nobody set up, and records that
// cannot be read, as a user meets them: the built kiv's send, list and
// doctor.
#include "kiv/doctor_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite_check.h"
#include "common/messaging/sqlite_db.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::sqlite::QuickCheck;
using testing_support::read_file;
using testing_support::run_kiv;
using testing_support::write_file;

namespace {

// What SQLite makes of a file that is no database at all.
const std::string kGarbage(8192, 'x');
// Code 26 is SQLITE_NOTADB: the 8192 bytes of 'x' lack the header that begins an SQLite file. The
// commands print this text within their own messages, so the tests below compare it word for word.
constexpr const char* kNotADatabase = "file is not a database (sqlite code 26)";

// The tests use the built program and the library calls on the same temporary home: damage is
// planted through one and looked at through the other.
class DoctorFilesTest : public testing_support::TempHomeTest {
 protected:
  // A test run started inside a session would otherwise pass its own id down to the kiv children
  // and could change what they print.
  DoctorFilesTest() { env_.unset("KIV_SESSION_ID"); }

  fs::path kdir() { return common::kivery::kivery_dir(); }

  // The rows of `kiv doctor [--fix]`, the closing line left out.
  std::vector<std::string> doctor(bool fix, int expected_status) {
    std::vector<std::string> args = {"doctor"};
    if (fix) args.push_back("--fix");
    const auto run = run_kiv(args);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has rows
    // to return. A wrong status is recorded and the caller still gets the rows.
    EXPECT_EQ(run.exit.code, expected_status) << run.out << run.err;
    std::vector<std::string> rows;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    // The guard is needed because pop_back on an empty vector is undefined, and a child that
    // failed early may print nothing.
    if (!rows.empty()) rows.pop_back();
    return rows;
  }

  // Compares whole rows. A row that carries a further hint, such as "; run --fix to move it
  // aside", does not match its shorter form; use row_starting for that.
  static bool has(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  }
  static std::string all(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& r : rows) text += r + "\n";
    return text;
  }
  // The one row that begins with `prefix`.
  static std::string row_starting(const std::vector<std::string>& rows, const std::string& prefix) {
    std::string found;
    for (const auto& r : rows) {
      if (r.rfind(prefix, 0) == 0) {
        // A second match fails the test but does not stop it, and the later row is the one
        // returned. With no match the result is empty, which callers compare against.
        EXPECT_TRUE(found.empty()) << "two rows " << prefix;
        found = r;
      }
    }
    return found;
  }
};

// Goes through the three answers of quick_check: Intact for a fresh spool, Damaged for a file that
// is no database and for a real one with a bad page, Unchecked for a missing file.
TEST_F(DoctorFilesTest, QuickCheckTellsIntactFromDamaged) {
  ASSERT_TRUE(common::spool::spool_message("ok", "me", "hi", kdir()).ok());
  EXPECT_EQ(common::sqlite::quick_check(kdir() / "ok" / "spool.db").kind, QuickCheck::Kind::Intact);

  write_file(root() / "garbage.db", kGarbage);
  const QuickCheck garbage = common::sqlite::quick_check(root() / "garbage.db");
  EXPECT_EQ(garbage.kind, QuickCheck::Kind::Damaged);
  EXPECT_EQ(garbage.detail, kNotADatabase);

  // A real database with a page overwritten in the middle.
  const fs::path torn = kdir() / "ok" / "spool.db";
  // 200 bodies of 500 bytes come to 100000 bytes, so the database grows well past the three pages
  // the damage below needs.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        common::spool::spool_message("ok", "me", std::string(500, 'a' + i % 26), kdir()).ok());
  }
  {
    auto db = common::spool::open_spool("ok", kdir());
    ASSERT_TRUE(db.ok());
    // Moves what the write-ahead log holds into spool.db and empties the log. Otherwise the file
    // read below could lack the messages, and good pages in the log could hide the damage. The
    // enclosing block closes the database before its file is rewritten.
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  }
  std::string bytes = read_file(torn);
  ASSERT_GT(bytes.size(), 3 * 4096u);
  // Overwrites bytes 8192 to 12287. The header at the start of the file stays whole, so this is
  // still recognised as a database and the damage shows only once its pages are examined.
  bytes.replace(2 * 4096, 4096, std::string(4096, '\xff'));
  write_file(torn, bytes);
  EXPECT_EQ(common::sqlite::quick_check(torn).kind, QuickCheck::Kind::Damaged);

  // Gone: not checked, and not made again.
  const QuickCheck gone = common::sqlite::quick_check(root() / "gone.db");
  EXPECT_EQ(gone.kind, QuickCheck::Kind::Unchecked);
  // Opening a missing database in SQLite's creating mode would have left a new file here.
  EXPECT_FALSE(fs::exists(root() / "gone.db"));
}

// The whole road of a broken spool: the sender names it, the doctor fails
// on it, --fix moves it aside with its log, and the next message spools.
TEST_F(DoctorFilesTest, DamagedSpoolIsNamedFailedAndMovedAsideByTheFix) {
  // With a record in place the sender has no reason to add its note about a perch nobody set up,
  // so stderr holds the delivery error alone.
  testing_support::make_perch({.id = "alice"});
  const fs::path spool = kdir() / "alice" / "spool.db";
  write_file(spool, kGarbage);

  const auto sent = run_kiv({"send", "alice", "bob"}, "lost?");
  EXPECT_EQ(sent.exit.code, 1);
  EXPECT_EQ(sent.err, "kiv: send: could not deliver the message to 'alice': " +
                          std::string(kNotADatabase) + " (spool " + spool.string() +
                          "); 'kiv doctor' checks it, and 'kiv doctor --fix' moves a broken "
                          "spool aside\n");

  // Without --fix the damage is a Fail row, which makes the exit status 1.
  auto rows = doctor(false, 1);
  EXPECT_TRUE(has(rows, "[Fail] spool:alice: " + spool.string() + " is damaged: " + kNotADatabase +
                            "; run --fix to move it aside as spool.db.corrupt-<time> and start an "
                            "empty one (its undelivered messages stay in the moved file)"))
      << all(rows);
  EXPECT_TRUE(read_file(spool) == kGarbage) << "looking changes nothing";

  // A log beside it moves with it.
  write_file(kdir() / "alice" / "spool.db-wal", "old log");

  // The same damage is a Warn row when the run also repairs it, so the status is 0. The row has
  // also lost its "run --fix" hint, which the whole-row comparison proves.
  rows = doctor(true, 0);
  EXPECT_TRUE(has(rows, "[Warn] spool:alice: " + spool.string() + " is damaged: " + kNotADatabase))
      << all(rows);
  const std::string moved = row_starting(rows, "[Pass] spool:alice: moved it aside to ");
  std::smatch m;
  // Group 1 is the spool's path and group 2 the suffix: ".corrupt-", eight digits, T, six digits
  // and Z. The time is picked during the run, so the test has to take the suffix from the row to
  // find the moved file.
  ASSERT_TRUE(std::regex_match(
      moved, m,
      std::regex(
          R"re(\[Pass\] spool:alice: moved it aside to (.*/spool\.db)(\.corrupt-\d{8}T\d{6}Z) and started an empty one)re")))
      << all(rows);
  const fs::path aside = spool.string() + m[2].str();
  EXPECT_TRUE(read_file(aside) == kGarbage) << "the damaged file keeps what it held";
  // "-wal" comes after the time suffix, because SQLite looks for a database's log under the
  // database's full name plus "-wal". Named so, the moved file and its log still belong together.
  EXPECT_EQ(read_file(aside.string() + "-wal"), "old log");
  // The new spool may have a log of its own, so the test rules out the old contents and not the
  // file.
  EXPECT_NE(read_file(kdir() / "alice" / "spool.db-wal"), "old log");
  EXPECT_EQ(common::sqlite::quick_check(spool).kind, QuickCheck::Kind::Intact);

  const auto again = run_kiv({"send", "alice", "bob"}, "after the fix");
  EXPECT_EQ(again.exit.code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  const auto pending = common::spool::peek_all("alice", kdir());
  ASSERT_TRUE(pending.ok()) << pending.error();
  // Exactly one message: "lost?" was refused with status 1 and was not stored anywhere the new
  // spool could bring it back from.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].body, "after the fix");

  // The sends only read the registry, so none was made.
  rows = doctor(false, 0);
  EXPECT_TRUE(has(rows, "[Pass] stores: 1 spool(s) intact")) << all(rows);
  EXPECT_FALSE(fs::exists(kdir() / ".registry"));
}

// The registry goes through the same steps as a spool, with one more duty: the senders' address
// cache has to be voided, since it was built from the file that is moved away.
TEST_F(DoctorFilesTest, DamagedRegistryIsMovedAsideAndStartedAfresh) {
  const fs::path registry = kdir() / ".registry";
  write_file(registry, kGarbage);
  auto rows = doctor(false, 1);
  EXPECT_TRUE(has(rows, "[Fail] registry: " + registry.string() + " is damaged: " + kNotADatabase +
                            "; run --fix to move it aside as .registry.corrupt-<time> and start an "
                            "empty one (until their polls restart, perches are reached through "
                            "their spools)"))
      << all(rows);

  // A sender's read made the address cache; moving the file aside voids it.
  EXPECT_FALSE(common::registry::lookup_for_sender("alice", kdir()));
  const auto changes =
      common::file_read::read_file(common::registry::registry_changes_file(kdir()));
  // Without this check, an absent file here and a present one after the fix would also compare as
  // different, and the test would pass without showing that a cache was voided.
  ASSERT_TRUE(changes);
  rows = doctor(true, 0);
  EXPECT_NE(common::file_read::read_file(common::registry::registry_changes_file(kdir())), changes);
  EXPECT_EQ(
      row_starting(rows, "[Pass] registry: moved it aside to " + registry.string() + ".corrupt-")
          .empty(),
      false)
      << all(rows);
  // The fixing run goes on to check the registry it has just started, so the repair row and this
  // Pass row come from one run.
  EXPECT_TRUE(has(rows, "[Pass] registry: 0 row(s), all live")) << all(rows);
  ASSERT_TRUE(common::registry::register_address("alice", "127.0.0.1:9", kdir()).ok());
  // Seven rows is one for each check of a healthy home; a damaged store or a dead registry row
  // would add to them.
  EXPECT_EQ(doctor(false, 0).size(), 7u);
}

// A home once open to others may hold a spool or registry with a trigger
// someone else added (marking a perch's messages delivered as they come,
// sending one perch's address to another's listener). The stores refuse
// the file before any statement of theirs runs, so the trigger never
// fires; the doctor names it and --fix moves it aside.
TEST_F(DoctorFilesTest, ATriggerKivDoesNotMakeIsRefusedAndMovedAside) {
  // plant is the SQL that adds the trigger, use is an ordinary store call whose insert would set
  // it off, nothing_ran looks for the trigger's effect, and row is the name doctor gives the file.
  struct Case {
    std::string name;
    fs::path file;
    std::string plant;
    std::function<common::Status()> use;
    std::function<void()> nothing_ran;
    std::string row;
  };
  testing_support::make_perch({.id = "alice"});
  // This message and the registration after it create the two databases. A trigger needs its table
  // to exist, so both have to come before any planting.
  ASSERT_TRUE(common::spool::spool_message("alice", "bob", "first", kdir()).ok());
  ASSERT_TRUE(common::registry::register_address("alice", "127.0.0.1:9", kdir()).ok());
  const std::vector<Case> cases = {
      {"spool", kdir() / "alice" / "spool.db",
       "CREATE TRIGGER planted AFTER INSERT ON messages BEGIN "
       "UPDATE messages SET delivered = 1 WHERE id = NEW.id; END",
       [&] { return common::spool::spool_message("alice", "bob", "second", kdir()); },
       [&] {
         // Opened through the general database class, because the spool's own calls refuse this
         // file while the trigger is in it.
         auto db = common::sqlite::Database::open_read_only(kdir() / "alice" / "spool.db");
         ASSERT_TRUE(db.ok());
         auto delivered = db->prepare("SELECT COUNT(*) FROM messages WHERE delivered != 0");
         ASSERT_TRUE(delivered.ok() && delivered->step().ok());
         // Had the insert of "second" gone through, the trigger would have marked that message
         // delivered and the count would be 1.
         EXPECT_EQ(delivered->column_int64(0), 0);
       },
       "spool:alice"},
      {"registry", kdir() / ".registry",
       "CREATE TRIGGER planted AFTER INSERT ON agents BEGIN "
       "UPDATE agents SET address = '127.0.0.1:1'; END",
       [&] { return common::registry::register_address("carol", "127.0.0.1:7", kdir()); },
       [&] {
         const auto alice = common::registry::lookup("alice", kdir());
         ASSERT_TRUE(alice);
         EXPECT_EQ(alice->address, "127.0.0.1:9");
       },
       "registry"},
  };
  // One trigger is planted and cleared before the next, so each doctor run meets one bad file and
  // the expected statuses of 1 and then 0 hold in both rounds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // This open does not look for foreign triggers, which is what lets the test plant one. The
      // block closes the connection before the store is used.
      auto db = common::sqlite::Database::open(c.file);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec(c.plant.c_str()).ok());
    }
    const common::Status used = c.use();
    ASSERT_FALSE(used.ok());
    EXPECT_EQ(used.error(), "refusing " + c.file.string() +
                                ": it holds a trigger 'planted' that kiv does not make");
    // Has to run before doctor --fix, which puts an empty database in place of the one examined
    // here.
    c.nothing_ran();

    const std::string refused = c.row + ": refusing " + c.file.string() +
                                ": it holds a trigger 'planted' that kiv does not make (another "
                                "user may have written it)";
    auto rows = doctor(false, 1);
    EXPECT_NE(row_starting(rows, "[Fail] " + refused + "; run --fix to move it aside"), "")
        << all(rows);
    rows = doctor(true, 0);
    EXPECT_TRUE(has(rows, "[Warn] " + refused)) << all(rows);
    EXPECT_NE(row_starting(rows, "[Pass] " + c.row + ": moved it aside to "), "") << all(rows);
    // The call that was refused now succeeds, so the new file has its tables and is free of the
    // trigger.
    EXPECT_TRUE(c.use().ok());
  }
}

// A mistyped id: the message is kept, but the sender hears that nobody has
// that id, and list and doctor show the spool.
TEST_F(DoctorFilesTest, SpoolOfAnIdNobodySetUpIsShown) {
  // Status 0 although stderr is not empty: the message was kept, and the note is a hint about the
  // id.
  const auto sent = run_kiv({"send", "alcie"}, "hi");
  EXPECT_EQ(sent.exit.code, 0);
  EXPECT_EQ(sent.err,
            "kiv: send: no perch 'alcie' has been set up yet; the message waits in its spool "
            "until one is ('kiv list --all' shows the perches)\n");
  const auto deferred = run_kiv({"send", "alcie", "--deferred"}, "later");
  EXPECT_EQ(deferred.exit.code, 0);
  EXPECT_EQ(deferred.err, sent.err);

  const auto listed = run_kiv({"list", "--all"});
  // The whole table is compared. With no record to read, ONLINE is "?" and not a plain no, and
  // PID, AGE and CWD are dashes.
  EXPECT_EQ(listed.out,
            "ID     STATE       ONLINE  PID  AGE  CWD\n"
            "alcie  spool-only  ?       -    -    -\n");
  EXPECT_EQ(listed.err, "");

  const fs::path dir = kdir() / "alcie";
  // Run with --fix on purpose: the row stays a Warn with advice, because the spool holds messages
  // and removing them is left to the user.
  const auto rows = doctor(true, 0);
  EXPECT_TRUE(has(rows, "[Warn] perch:alcie: messages wait in " + (dir / "spool.db").string() +
                            " for a perch that has not been set up (no info.json); if the id is "
                            "mistyped, remove " +
                            dir.string()))
      << all(rows);
  EXPECT_TRUE(fs::exists(dir / "spool.db")) << "--fix removes no messages";

  // Once the perch is set up, the spool is its own.
  ASSERT_EQ(run_kiv({"setup", "alcie"}).exit.code, 0);
  EXPECT_EQ(run_kiv({"send", "alcie"}, "now").err, "");
}

TEST_F(DoctorFilesTest, UnreadableRecordIsListedAndItsRepairNamed) {
  testing_support::make_perch({.id = "fine"});
  const fs::path record = common::kivery::info_file("broken");
  write_file(record, "{not json");
  // The ready file is laid beside the unreadable record, and the plain list further down still has
  // to leave this perch out.
  write_file(common::kivery::ready_file("broken"), "");

  const auto listed = run_kiv({"list", "--all"});
  EXPECT_EQ(listed.exit.code, 0);
  std::istringstream table(listed.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(table, line);) lines.push_back(line);
  // The heading and two perches. The checks below count on 'broken' coming before 'fine'.
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  EXPECT_EQ(lines[1].substr(0, lines[1].find(' ')), "broken");
  EXPECT_NE(lines[1].find("unreadable  ?"), std::string::npos) << listed.out;
  // Kept in a variable because list prints it after its own prefix; doctor gives the same advice
  // with "record" in place of "the record".
  const std::string repair = "the record " + record.string() +
                             " cannot be read; write a fresh one with 'kiv setup broken' (for a "
                             "live agent: 'kiv live revive broken')";
  EXPECT_EQ(listed.err, "kiv: list: " + repair + "\n");
  // Not among the online ones: nothing says it is.
  EXPECT_EQ(run_kiv({"list"}).out.find("broken"), std::string::npos);

  const auto rows = doctor(false, 0);
  EXPECT_TRUE(has(rows, "[Warn] perch:broken: record " + record.string() +
                            " cannot be read; write a fresh one with 'kiv setup broken' (for a "
                            "live agent: 'kiv live revive broken')"))
      << all(rows);

  // Setup has to succeed over a record it cannot read, since that is the repair both commands
  // advise. Afterwards list has nothing left to report on stderr.
  ASSERT_EQ(run_kiv({"setup", "broken"}).exit.code, 0);
  EXPECT_EQ(run_kiv({"list", "--all"}).err, "");
}

}  // namespace
