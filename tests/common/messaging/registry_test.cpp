#include "common/messaging/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/kivery.h"
#include "common/messaging/sqlite_db.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::registry;

namespace {

class RegistryTest : public testing_support::TempHomeTest {
 protected:
  fs::path kdir() { return common::kivery::kivery_dir(); }
  void raw(const char* sql) {
    auto db = open_registry(kdir());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->exec(sql).ok());
  }
};

TEST_F(RegistryTest, RegisterLookupAndReplace) {
  ASSERT_TRUE(register_address("alpha", "127.0.0.1:4000", kdir()).ok());
  ASSERT_TRUE(register_address("alpha", "127.0.0.1:5000", kdir()).ok());
  EXPECT_EQ(lookup_address("alpha", kdir()), "127.0.0.1:5000");
  EXPECT_EQ(lookup_pid("alpha", kdir()), static_cast<std::uint32_t>(::getpid()));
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
  raw("INSERT INTO agents VALUES ('b', '127.0.0.1:2', 42, 't2')");
  raw("INSERT INTO agents VALUES ('a', '127.0.0.1:1', 'x', 't1')");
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
    ASSERT_TRUE(db->exec("INSERT INTO agents VALUES ('old', '127.0.0.1:9', 7, 't')").ok());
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
  for (const char* sql :
       {"INSERT OR REPLACE INTO agents VALUES ('a', '127.0.0.1:1', -1, 't')",
        "INSERT OR REPLACE INTO agents VALUES ('a', '127.0.0.1:1', 4294967296, 't')",
        "INSERT OR REPLACE INTO agents VALUES ('a', '127.0.0.1:1', 'x', 't')"}) {
    raw(sql);
    EXPECT_FALSE(lookup_pid("a", kdir())) << sql;
    EXPECT_EQ(lookup_address("a", kdir()), "127.0.0.1:1");
  }
  raw("INSERT OR REPLACE INTO agents VALUES ('a', '127.0.0.1:1', 4294967295, 't')");
  EXPECT_EQ(lookup_pid("a", kdir()), 4294967295u);
}

TEST_F(RegistryTest, UnregisterOwnedSparesAnotherOwnersRow) {
  raw("INSERT OR REPLACE INTO agents VALUES ('a', '127.0.0.1:1', 999999, 't')");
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
    ASSERT_TRUE(db->exec("INSERT INTO agents VALUES ('old', '127.0.0.1:9', 7, 't')").ok());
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
  raw("INSERT OR REPLACE INTO agents VALUES ('a', '127.0.0.1:1', 4242, 'then')");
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
  // A later registration wins.
  ASSERT_TRUE(register_address("a", "127.0.0.1:2", kdir()).ok());
  ASSERT_TRUE(restore("a", *saved, kdir()).ok());
  EXPECT_EQ(lookup_address("a", kdir()), "127.0.0.1:2");
}

}  // namespace
