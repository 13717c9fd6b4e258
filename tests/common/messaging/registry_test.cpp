#include "common/messaging/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/home/kivery.h"
#include "common/messaging/sqlite_db.h"
#include "common/platform/process.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::registry;

namespace {

// The start of a row as every build writes it, naming its columns; builds
// that keep no owner start write nothing more.
const std::string ROW = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ";

class RegistryTest : public testing_support::TempHomeTest {
 protected:
  fs::path kdir() { return common::kivery::kivery_dir(); }
  void raw(const std::string& sql) {
    auto db = open_registry(kdir());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->exec(sql.c_str()).ok()) << sql;
  }
  std::optional<std::string> change_text() {
    std::ifstream in(registry_changes_file(kdir()), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path entry(const std::string& id) { return kdir() / ADDRESS_CACHE_DIR_NAME / id; }
};

TEST_F(RegistryTest, RegisterLookupAndReplace) {
  ASSERT_TRUE(register_address("alpha", "127.0.0.1:4000", kdir()).ok());
  ASSERT_TRUE(register_address("alpha", "127.0.0.1:5000", kdir()).ok());
  EXPECT_EQ(lookup_address("alpha", kdir()), "127.0.0.1:5000");
  EXPECT_EQ(lookup_pid("alpha", kdir()), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(lookup("alpha", kdir())->pid_start, common::process::start_time_of(::getpid()));
  auto db = open_registry(kdir());
  ASSERT_TRUE(db.ok());
  auto stmt = db->prepare("SELECT COUNT(*), started FROM agents");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int64(0), 1);
  EXPECT_FALSE(stmt->column_text(1).empty());
}

TEST_F(RegistryTest, UnknownIdGivesNothingAndUnregisterSucceeds) {
  EXPECT_FALSE(lookup_address("ghost", kdir()));
  EXPECT_FALSE(lookup_pid("ghost", kdir()));
  EXPECT_TRUE(unregister("ghost", kdir()).ok());
}

TEST_F(RegistryTest, ListAllGivesEveryRowById) {
  ASSERT_TRUE(list_all(kdir()).ok());
  EXPECT_TRUE(list_all(kdir())->empty());
  raw(ROW + "('b', '127.0.0.1:2', 42, 't2')");
  raw(ROW + "('a', '127.0.0.1:1', 'x', 't1')");
  const auto rows = list_all(kdir());
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "a");
  EXPECT_EQ((*rows)[0].registration.pid, std::nullopt);
  EXPECT_EQ((*rows)[1].id, "b");
  EXPECT_EQ((*rows)[1].registration.address, "127.0.0.1:2");
  EXPECT_EQ((*rows)[1].registration.pid, 42u);
  EXPECT_EQ((*rows)[1].registration.started, "t2");
}

TEST_F(RegistryTest, DeletedFileIsRecreatedEmpty) {
  ASSERT_TRUE(register_address("alpha", "127.0.0.1:4000", kdir()).ok());
  fs::remove(kdir() / ".registry");
  fs::remove(kdir() / ".registry-wal");
  fs::remove(kdir() / ".registry-shm");
  EXPECT_FALSE(lookup_address("alpha", kdir()));
  EXPECT_TRUE(fs::exists(kdir() / ".registry"));
}

// A sender's lookup opens the file read-only: it creates nothing, upgrades
// nothing, and a file it cannot read has no row to give.
TEST_F(RegistryTest, LookupReadsTheFileAsItIs) {
  const fs::path file = kdir() / ".registry";
  EXPECT_FALSE(lookup("a", kdir()));
  EXPECT_FALSE(fs::exists(file));
  for (const std::string content : {"", "not a database at all"}) {
    std::ofstream(file, std::ios::binary) << content;
    EXPECT_FALSE(lookup("a", kdir())) << content;
    EXPECT_EQ(fs::file_size(file), content.size());
  }
  fs::remove(file);
  // A file from before the version was kept is read, and left at version 0.
  {
    auto db = common::sqlite::Database::open(file);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(CREATE_AGENTS_TABLE).ok());
    ASSERT_TRUE(db->exec((ROW + "('old', '127.0.0.1:9', 7, 't')").c_str()).ok());
  }
  const auto row = lookup("old", kdir());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:9");
  EXPECT_EQ(row->pid, 7u);
  auto db = common::sqlite::Database::open(file);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*db->user_version(), 0);
}

// A lookup neither waits for a writer nor gets in its way: it reads what was
// last committed while the write lock is held, and the connection it leaves
// open for the rest of the process keeps no later write from landing.
TEST_F(RegistryTest, LookupAndWritersPassEachOther) {
  ASSERT_TRUE(register_address("a", "127.0.0.1:1", kdir()).ok());
  auto writer = open_registry(kdir());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(writer->exec("UPDATE agents SET address = '127.0.0.1:2'").ok());
  EXPECT_EQ(lookup("a", kdir())->address, "127.0.0.1:1");
  ASSERT_TRUE(writer->exec("COMMIT").ok());
  EXPECT_EQ(lookup("a", kdir())->address, "127.0.0.1:2");
  for (int port = 3; port < 40; ++port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(register_address("a", address, kdir()).ok());
    ASSERT_EQ(lookup("a", kdir())->address, address);
  }
  ASSERT_TRUE(unregister("a", kdir()).ok());
  EXPECT_FALSE(lookup("a", kdir()));
}

TEST_F(RegistryTest, PidOutsideUnsigned32IsNoValue) {
  for (const std::string& sql :
       {ROW + "('a', '127.0.0.1:1', -1, 't')", ROW + "('a', '127.0.0.1:1', 4294967296, 't')",
        ROW + "('a', '127.0.0.1:1', 'x', 't')"}) {
    raw(sql);
    EXPECT_FALSE(lookup_pid("a", kdir())) << sql;
    EXPECT_EQ(lookup_address("a", kdir()), "127.0.0.1:1");
  }
  raw(ROW + "('a', '127.0.0.1:1', 4294967295, 't')");
  EXPECT_EQ(lookup_pid("a", kdir()), 4294967295u);
}

TEST_F(RegistryTest, UnregisterOwnedSparesAnotherOwnersRow) {
  raw(ROW + "('a', '127.0.0.1:1', 999999, 't')");
  ASSERT_TRUE(unregister_owned("a", static_cast<std::uint32_t>(::getpid()), kdir()).ok());
  EXPECT_TRUE(lookup_address("a", kdir()));
  ASSERT_TRUE(unregister_owned("a", 999999, kdir()).ok());
  EXPECT_FALSE(lookup_address("a", kdir()));
}

TEST_F(RegistryTest, IdsAreBoundNeverSpliced) {
  const std::string hostile = "x'); DROP TABLE agents; --";
  ASSERT_TRUE(register_address(hostile, "127.0.0.1:7", kdir()).ok());
  EXPECT_EQ(lookup_address(hostile, kdir()), "127.0.0.1:7");
  ASSERT_TRUE(register_address("b", "127.0.0.1:8", kdir()).ok());
  EXPECT_EQ(lookup_address("b", kdir()), "127.0.0.1:8");
}

TEST_F(RegistryTest, RecordsItsSchemaVersionAndUpgradesAnOlderFile) {
  // A file from before the version was kept: the table, a row, no version.
  {
    auto db = common::sqlite::Database::open(kdir() / ".registry");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(CREATE_AGENTS_TABLE).ok());
    ASSERT_TRUE(db->exec((ROW + "('old', '127.0.0.1:9', 7, 't')").c_str()).ok());
    EXPECT_EQ(*db->user_version(), 0);
  }
  EXPECT_EQ(lookup_address("old", kdir()), "127.0.0.1:9");
  EXPECT_EQ(lookup_pid("old", kdir()), 7u);
  auto db = common::sqlite::Database::open(kdir() / ".registry");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*db->user_version(), REGISTRY_SCHEMA_VERSION);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok() && *mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(RegistryTest, RestorePutsARowBackOnlyWhereNoneIsNow) {
  raw(ROW + "('a', '127.0.0.1:1', 4242, 'then')");
  const auto saved = lookup("a", kdir());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->started, "then");
  ASSERT_TRUE(unregister("a", kdir()).ok());
  ASSERT_TRUE(restore("a", *saved, kdir()).ok());
  const auto back = lookup("a", kdir());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->address, "127.0.0.1:1");
  EXPECT_EQ(back->pid, 4242u);
  EXPECT_EQ(back->started, "then");
  EXPECT_EQ(back->pid_start, std::nullopt);
  // A later registration wins.
  ASSERT_TRUE(register_address("a", "127.0.0.1:2", kdir()).ok());
  ASSERT_TRUE(restore("a", *saved, kdir()).ok());
  EXPECT_EQ(lookup_address("a", kdir()), "127.0.0.1:2");
  // The owner's start goes back with the row.
  const auto ours = *lookup("a", kdir());
  ASSERT_TRUE(ours.pid_start.has_value());
  ASSERT_TRUE(unregister("a", kdir()).ok());
  ASSERT_TRUE(restore("a", ours, kdir()).ok());
  EXPECT_EQ(lookup("a", kdir())->pid_start, ours.pid_start);
}

// A stale row goes by its pid and owner start together: a row written since
// by a process given the same pid (another start) stays, as does a row of
// another pid.
TEST_F(RegistryTest, UnregisterRowSparesARowWrittenSince) {
  ASSERT_TRUE(register_address("a", "127.0.0.1:1", kdir()).ok());
  const auto row = *lookup("a", kdir());
  ASSERT_TRUE(row.pid_start.has_value());
  raw("UPDATE agents SET pid_start = pid_start + 1");
  ASSERT_TRUE(unregister_row("a", row, kdir()).ok());
  EXPECT_TRUE(lookup("a", kdir()));
  raw("UPDATE agents SET pid_start = pid_start - 1, pid = pid + 1");
  ASSERT_TRUE(unregister_row("a", row, kdir()).ok());
  EXPECT_TRUE(lookup("a", kdir()));
  raw("UPDATE agents SET pid = pid - 1");
  ASSERT_TRUE(unregister_row("a", row, kdir()).ok());
  EXPECT_FALSE(lookup("a", kdir()));
  // A row without a start (an older build's) goes by that too.
  raw(ROW + "('old', '127.0.0.1:2', 7, 't')");
  const auto old = *lookup("old", kdir());
  EXPECT_EQ(old.pid_start, std::nullopt);
  ASSERT_TRUE(unregister_row("old", old, kdir()).ok());
  EXPECT_FALSE(lookup("old", kdir()));
}

// The previous build keeps the file at version 1 (the table alone), names
// its columns when it writes and reads, and sets a file up only below its
// version. Its file is read as it is and upgraded by this build's first
// write, keeping its rows; afterwards its own statements still work, and
// what it writes reads without an owner start.
TEST_F(RegistryTest, TheFileOfTheBuildBeforeTheStartColumnKeepsWorking) {
  const fs::path file = kdir() / ".registry";
  // Statements as the older build runs them.
  const auto old_build = [&](const std::string& sql) {
    auto db = common::sqlite::Database::open(file);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql.c_str()).ok()) << sql;
  };
  const auto reads_without_start = [&](const char* id, std::uint32_t pid) {
    SCOPED_TRACE(id);
    const auto row = lookup(id, kdir());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->pid, pid);
    EXPECT_EQ(row->pid_start, std::nullopt);
  };
  old_build("PRAGMA journal_mode=WAL");
  old_build(CREATE_AGENTS_TABLE);
  old_build("PRAGMA user_version = 1");
  old_build(ROW + "('old', '127.0.0.1:9', 7, 't')");
  // A sender reads it without upgrading it.
  reads_without_start("old", 7);
  EXPECT_EQ(*common::sqlite::Database::open(file)->user_version(), 1);

  ASSERT_TRUE(register_address("new", "127.0.0.1:8", kdir()).ok());
  EXPECT_EQ(*common::sqlite::Database::open(file)->user_version(), REGISTRY_SCHEMA_VERSION);
  EXPECT_GE(REGISTRY_SCHEMA_VERSION, 1);  // so the older build sets nothing up again
  reads_without_start("old", 7);
  EXPECT_TRUE(lookup("new", kdir())->pid_start.has_value());

  old_build(ROW + "('new', '127.0.0.1:6', 8, 't2')");
  old_build(
      "INSERT INTO agents (id, address, pid, started) VALUES ('b', '127.0.0.1:5', 9, 't3') "
      "ON CONFLICT(id) DO NOTHING");
  reads_without_start("new", 8);
  reads_without_start("b", 9);
  {
    auto db = common::sqlite::Database::open(file);
    ASSERT_TRUE(db.ok());
    auto stmt = db->prepare("SELECT address, pid, started FROM agents WHERE id = 'b'");
    ASSERT_TRUE(stmt.ok() && *stmt->step());
    EXPECT_EQ(stmt->column_text(0), "127.0.0.1:5");
    EXPECT_TRUE(db->prepare("SELECT id, address, pid, started FROM agents ORDER BY id").ok());
  }
  old_build("DELETE FROM agents WHERE id = 'b' AND pid = 9");
  EXPECT_FALSE(lookup("b", kdir()));
  const auto rows = list_all(kdir());
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
}

// Every write of the registry, whatever it changes, gives the change file a
// text it never had, so no sender keeps an address cached from before it.
TEST_F(RegistryTest, EveryWriteRenewsTheChangeText) {
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  const auto saved = [&] {
    raw(ROW + "('kept', '127.0.0.1:3', 4242, 'then')");
    return *lookup("kept", kdir());
  }();
  const auto remove_file = [&] {
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(kdir() / (".registry" + std::string(suffix)));
  };
  const std::pair<const char*, std::function<void()>> writers[] = {
      {"set up of a new file",
       [&] {
         remove_file();
         ASSERT_TRUE(open_registry(kdir()).ok());
       }},
      {"upgrade of an older file",
       [&] {
         remove_file();
         auto db = common::sqlite::Database::open(kdir() / ".registry");
         ASSERT_TRUE(db.ok());
         ASSERT_TRUE(db->exec(CREATE_AGENTS_TABLE).ok());
         ASSERT_FALSE(lookup_address("a", kdir()));
       }},
      {"register", [&] { ASSERT_TRUE(register_address("a", "127.0.0.1:1", kdir()).ok()); }},
      {"register again", [&] { ASSERT_TRUE(register_address("a", "127.0.0.1:2", kdir()).ok()); }},
      {"unregister", [&] { ASSERT_TRUE(unregister("a", kdir()).ok()); }},
      {"restore", [&] { ASSERT_TRUE(restore("b", saved, kdir()).ok()); }},
      {"unregister owned", [&] { ASSERT_TRUE(unregister_owned("b", 4242, kdir()).ok()); }},
      {"unregister owned, another owner",
       [&] { ASSERT_TRUE(unregister_owned("kept", me, kdir()).ok()); }},
  };
  // The cache directory exists once a sender has looked anything up.
  EXPECT_FALSE(lookup_for_sender("nobody", kdir()));
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    const auto before = change_text();
    ASSERT_TRUE(before.has_value());
    write();
    const auto after = change_text();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
    EXPECT_FALSE(after->empty());
  }
}

// A sender's cached row is the registry's row: after every kind of write the
// next read gives what `lookup` gives.
TEST_F(RegistryTest, SenderReadFollowsEveryWrite) {
  const auto same_as_registry = [&](const char* step) {
    SCOPED_TRACE(step);
    for (int round = 0; round < 2; ++round) {  // the read that fills the entry, then the entry
      const auto want = lookup("a", kdir());
      const auto got = lookup_for_sender("a", kdir());
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ(got->address, want->address);
      EXPECT_EQ(got->pid, want->pid);
      EXPECT_EQ(got->started, want->started);
      EXPECT_EQ(got->pid_start, want->pid_start);
    }
  };
  same_as_registry("no file");
  ASSERT_TRUE(register_address("a", "127.0.0.1:1", kdir()).ok());
  same_as_registry("registered");
  EXPECT_TRUE(fs::exists(entry("a")));
  const auto first = *lookup("a", kdir());
  ASSERT_TRUE(register_address("a", "127.0.0.1:2", kdir()).ok());
  same_as_registry("registered elsewhere");
  ASSERT_TRUE(unregister("a", kdir()).ok());
  same_as_registry("unregistered");
  ASSERT_TRUE(restore("a", first, kdir()).ok());
  same_as_registry("restored");
  ASSERT_TRUE(unregister_owned("a", *first.pid, kdir()).ok());
  same_as_registry("unregistered by its owner");

  // The entry is what answers while the text stands: a row changed behind
  // the registry's back (no new text) is not seen until the next write.
  ASSERT_TRUE(register_address("a", "127.0.0.1:3", kdir()).ok());
  same_as_registry("registered again");
  raw("UPDATE agents SET address = '127.0.0.1:4'");
  EXPECT_EQ(lookup_for_sender("a", kdir())->address, "127.0.0.1:3");
  note_registry_change(kdir());
  EXPECT_EQ(lookup_for_sender("a", kdir())->address, "127.0.0.1:4");
}

// A cache entry or change file that is not exactly as written is passed
// over for the registry, and the read then writes a sound entry.
TEST_F(RegistryTest, DamagedCacheIsReadPast) {
  ASSERT_TRUE(register_address("a", "127.0.0.1:1", kdir()).ok());
  ASSERT_TRUE(lookup_for_sender("a", kdir()));
  const std::string pid = std::to_string(::getpid());
  const std::string entry_cases[] = {
      "",
      "x",
      "TOKEN\n",
      "TOKEN\n127.0.0.1:9\n" + pid + "\n",
      "TOKEN\n127.0.0.1:9\n" + pid + "\nt",
      "TOKEN\n127.0.0.1:9\n" + pid + "\nt\nextra\n",
      "TOKEN\n127.0.0.1:9\n\nt\n",
      "TOKEN\n127.0.0.1:9\n-1\nt\n",
      "TOKEN\n127.0.0.1:9\n+1\nt\n",
      "TOKEN\n127.0.0.1:9\n4294967296\nt\n",
      "TOKEN\n127.0.0.1:9\n12x\nt\n",
      "OTHER\n127.0.0.1:9\n" + pid + "\nt\n",
      "TOKEN \n127.0.0.1:9\n" + pid + "\nt\n",
      // An older build's entry, without the owner's start: read again.
      "TOKEN\n127.0.0.1:9\n" + pid + "\nt\n",
      "TOKEN\n127.0.0.1:9\n" + pid + "\nt\n-1\n",
      "TOKEN\n127.0.0.1:9\n" + pid + "\nt\n12x\n",
      "TOKEN\n127.0.0.1:9\n" + pid + "\nt\n18446744073709551616\n",
  };
  for (const auto& content : entry_cases) {
    SCOPED_TRACE(content);
    std::string text = content;
    for (auto at = text.find("TOKEN"); at != std::string::npos; at = text.find("TOKEN"))
      text.replace(at, 5, *change_text());
    fs::remove(entry("a"));
    std::ofstream(entry("a"), std::ios::binary) << text;
    EXPECT_EQ(lookup_for_sender("a", kdir())->address, "127.0.0.1:1");
    EXPECT_EQ(lookup_for_sender("a", kdir())->address, "127.0.0.1:1");
  }
  // The sound forms of the same entry, with and without the owner's start,
  // are taken as they are.
  for (const std::string start : {"", "4321"}) {
    fs::remove(entry("a"));
    std::ofstream(entry("a"), std::ios::binary)
        << *change_text() + "\n127.0.0.1:9\n" + pid + "\nt\n" + start + "\n";
    const auto row = lookup_for_sender("a", kdir());
    EXPECT_EQ(row->address, "127.0.0.1:9");
    EXPECT_EQ(row->pid_start, start.empty() ? std::nullopt : std::optional<std::uint64_t>(4321));
  }

  // Neither a directory nor a link stands for an entry.
  fs::remove(entry("a"));
  fs::create_directory(entry("a"));
  EXPECT_EQ(lookup_for_sender("a", kdir())->address, "127.0.0.1:1");
  fs::remove(entry("a"));
  const fs::path planted = kdir() / "planted";
  std::ofstream(planted, std::ios::binary) << *change_text() + "\n127.0.0.1:9\n" + pid + "\nt\n\n";
  fs::create_symlink(planted, entry("a"));
  EXPECT_EQ(lookup_for_sender("a", kdir())->address, "127.0.0.1:1");
  EXPECT_EQ(fs::file_size(planted), change_text()->size() + 17 + pid.size());

  // A change file emptied or removed is given a new text, which voids
  // whatever entry was made under the old one.
  fs::remove(entry("a"));
  ASSERT_TRUE(lookup_for_sender("a", kdir()));
  const auto old_text = *change_text();
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "emptied");
    raw("UPDATE agents SET address = '127.0.0.1:5'");
    if (remove) {
      fs::remove(registry_changes_file(kdir()));
    } else {
      std::ofstream(registry_changes_file(kdir()), std::ios::trunc);
    }
    EXPECT_EQ(lookup_for_sender("a", kdir())->address, "127.0.0.1:5");
    EXPECT_NE(change_text(), old_text);
    raw("UPDATE agents SET address = '127.0.0.1:1'");
    note_registry_change(kdir());
  }
}

// Only a well-formed id names an entry: any other is read from the registry
// and leaves no file behind.
TEST_F(RegistryTest, IllFormedIdIsNeverACachePath) {
  EXPECT_FALSE(lookup_for_sender("nobody", kdir()));
  const std::string ids[] = {".changes", "../escape", "a/b", "", std::string(65, 'a')};
  for (const auto& id : ids) {
    ASSERT_TRUE(register_address(id, "127.0.0.1:7", kdir()).ok());
  }
  const auto text = change_text();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(lookup_for_sender(id, kdir())->address, "127.0.0.1:7");
  }
  EXPECT_EQ(change_text(), text);
  EXPECT_FALSE(fs::exists(kdir() / "escape"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kdir() / ADDRESS_CACHE_DIR_NAME))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".changes"});
}

// The cache directory and what it holds are private.
TEST_F(RegistryTest, CacheIsPrivate) {
  ASSERT_TRUE(register_address("a", "127.0.0.1:1", kdir()).ok());
  ASSERT_TRUE(lookup_for_sender("a", kdir()));
  const auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms(kdir() / ADDRESS_CACHE_DIR_NAME), fs::perms::owner_all);
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(perms(entry("a")), rw);
  EXPECT_EQ(perms(registry_changes_file(kdir())), rw);
}

// Polls starting together on a fresh home all set the file up at once; each
// must come through with its row, none turned away by another's set-up.
TEST_F(RegistryTest, ProcessesSettingUpAFreshFileTogetherAllRegister) {
  for (int round = 0; round < 20; ++round) {
    const fs::path dir = kdir() / ("round" + std::to_string(round));
    fs::create_directories(dir);
    const auto statuses = testing_support::run_together(6, [&](int i) {
      return register_address("p" + std::to_string(i), "127.0.0.1:9", dir).ok() ? 0 : 3;
    });
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(statuses[i], 0) << "round " << round << ", process " << i;
      EXPECT_TRUE(lookup("p" + std::to_string(i), dir)) << "round " << round << ", process " << i;
    }
  }
}

}  // namespace
