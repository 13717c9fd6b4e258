#include "common/messaging/sqlite_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "support/planted_file.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// A write-ahead log or index that another user planted beside a store (or a
// link in its place) keeps every connection from the store: the error says
// which file it is and whose, where SQLite alone says only that it could
// not open "the database file".
class SqliteFilesTest : public testing_support::TempHomeTest {};

TEST_F(SqliteFilesTest, APlantedLogOrIndexIsNamedWithItsOwner) {
  struct Store {
    std::string name;
    std::string file;  // under the kivery
    std::function<common::Status()> use;
  };
  const fs::path kivery = common::kivery::kivery_dir();
  const std::vector<Store> stores = {
      {"registry", ".registry",
       [&] { return common::registry::register_address("alpha", "127.0.0.1:4000", kivery); }},
      {"spool", "bob/spool.db",
       [&] { return common::spool::spool_message("bob", "alpha", "hello", kivery); }},
  };
  for (const auto& store : stores) {
    for (const auto& planting : testing_support::planted_files()) {
      for (const std::string suffix : {"-wal", "-shm"}) {
        SCOPED_TRACE(store.name + " " + planting.name + " " + suffix);
        const fs::path db = kivery / store.file;
        // A store in use: its log and index stay beside it.
        ASSERT_TRUE(store.use().ok());
        const fs::path at = db.native() + suffix;
        const fs::path outside = root() / "outside";
        fs::remove(at);
        planting.plant(at, outside);
        const auto used = store.use();
        ASSERT_FALSE(used.ok());
        EXPECT_NE(used.error().find("refusing " + at.string() + ": " + planting.why),
                  std::string::npos)
            << used.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        fs::remove(at);
      }
    }
  }
}

// A home may lie under a linked folder (/home -> /data/home): its stores
// open there as anywhere, while a link in place of the file itself is
// still refused.
TEST_F(SqliteFilesTest, AStoreUnderALinkedFolderOpensButALinkedFileDoesNot) {
  const fs::path real = root() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, root() / "linked");
  {
    auto db = common::sqlite::Database::open(root() / "linked" / "store.db");
    ASSERT_TRUE(db.ok()) << db.error();
  }
  EXPECT_TRUE(fs::exists(real / "store.db"));

  fs::create_symlink(real / "store.db", real / "link.db");
  const auto through_link = common::sqlite::Database::open(root() / "linked" / "link.db");
  ASSERT_FALSE(through_link.ok());
  EXPECT_NE(through_link.error().find("symbolic link"), std::string::npos) << through_link.error();
}

}  // namespace
