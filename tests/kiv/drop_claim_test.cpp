// Claims of file drops: the names that carry their owner, and taking back
// what a consumer that died left claimed.
#include "kiv/drop_claim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform/folder_handle.h"
#include "common/platform/process.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace kiv::drop_claim;
using testing_support::read_file;
using testing_support::write_file;

namespace {

TEST(ClaimOwner, TheNameTellsTheClaimingProcess) {
  const struct {
    std::string name;
    std::optional<ClaimOwner> want;
  } cases[] = {
      {".x-commune.md.claimed-42-1700000000-3-98765", ClaimOwner{42, 98765}},
      {".x-commune.md.claimed-42-1700000000-3", ClaimOwner{42, std::nullopt}},
      {".y-commune.md.claimed-42-1700000000-3-98765", std::nullopt},
      {"x-commune.md.claimed-42-1700000000-3", std::nullopt},
      {".x-commune.md.claimed-42-1700000000", std::nullopt},
      {".x-commune.md.claimed-42-1-2-3-4", std::nullopt},
      {".x-commune.md.claimed-0-1-2", std::nullopt},
      {".x-commune.md.claimed-4294967296-1-2", std::nullopt},
      {".x-commune.md.claimed-42-1-2-", std::nullopt},
      {".x-commune.md.claimed-4a-1-2", std::nullopt},
      {".x-commune.md.claimed--1-2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claim_owner(c.name, "x-commune.md"), c.want) << c.name;
  }
  // Our own claims name us, with our start.
  const std::string ours = claim_file_name("x-signoff.md");
  const auto owner = claim_owner(ours, "x-signoff.md");
  ASSERT_TRUE(owner.has_value()) << ours;
  EXPECT_EQ(owner->pid, common::process::current_pid());
  EXPECT_EQ(owner->start, common::process::start_time_of(common::process::current_pid()));
  EXPECT_TRUE(owner_runs(*owner));
}

class RecoverTest : public testing_support::TempHomeTest {
 protected:
  fs::path dir() const { return root() / "project" / ".claude"; }
  fs::path drop(const std::string& kind = "commune") const { return dir() / ("x-" + kind + ".md"); }

  static common::folder_handle::Folder folder_of(const fs::path& path) {
    auto folder = common::folder_handle::Folder::open(path);
    if (!folder.ok()) throw std::runtime_error(path.string() + ": " + folder.error().message);
    return std::move(*folder);
  }

  // A claim of the drop at `drop_path`, named by the path it now has.
  static std::optional<fs::path> claim_path(const fs::path& drop_path) {
    auto claimed = claim(folder_of(drop_path.parent_path()), drop_path.filename().string());
    if (!claimed.ok()) return std::nullopt;
    return drop_path.parent_path() / claimed->claimed;
  }

  // The drops that came back, as paths.
  std::vector<fs::path> recover(const std::string& id) const {
    std::vector<fs::path> back;
    for (const auto& name : recover_abandoned(folder_of(dir()), id)) back.push_back(dir() / name);
    return back;
  }

  bool any(const std::string& id) const {
    const auto folder = common::folder_handle::Folder::open(dir());
    return folder.ok() && any_drop_or_claim(*folder, id);
  }

  // The claim of `drop_path` made by a process that has ended since.
  fs::path claimed_by_the_dead(const fs::path& drop_path) {
    const fs::path record = root() / "claimed-name";
    testing_support::ForkedChild child([&] {
      const auto claimed = claim_path(drop_path);
      if (!claimed) return 1;
      write_file(record, claimed->string());
      return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    return fs::path(read_file(record));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(dir())) {
      all.push_back(entry.path().filename().string());
    }
    std::sort(all.begin(), all.end());
    return all;
  }
};

TEST_F(RecoverTest, AClaimWhoseOwnerEndedComesBackUnderItsName) {
  write_file(drop(), "thought one");
  const fs::path abandoned = claimed_by_the_dead(drop());
  ASSERT_FALSE(fs::exists(drop()));
  ASSERT_TRUE(fs::exists(abandoned));

  EXPECT_EQ(recover("x"), std::vector<fs::path>{drop()});
  EXPECT_EQ(read_file(drop()), "thought one");
  EXPECT_EQ(names(), std::vector<std::string>{"x-commune.md"});
  EXPECT_TRUE(recover("x").empty());
}

TEST_F(RecoverTest, ClaimsOfRunningOwnersAndOtherFilesAreLeftAlone) {
  write_file(drop(), "being consumed");
  ASSERT_TRUE(claim_path(drop()).has_value());
  const auto pid = std::to_string(common::process::current_pid());
  // An older name without a start: only a running process of ours holds it.
  write_file(dir() / (".x-signoff.md.claimed-" + pid + "-1-0"), "old name, ours");
  write_file(dir() / ".y-commune.md.claimed-1-1-0", "another agent's");
  write_file(dir() / ".x-commune.md.claimed-whatever", "not a claim name");
  fs::create_symlink(root() / "elsewhere", dir() / ".x-commune.md.claimed-1-1-1");
  const auto before = names();

  EXPECT_TRUE(recover("x").empty());
  EXPECT_EQ(names(), before);
  EXPECT_TRUE(recover("../x").empty());
}

TEST_F(RecoverTest, AReusedProcessIdDoesNotHoldAClaim) {
  const auto self = common::process::current_pid();
  const auto start = common::process::start_time_of(self);
  ASSERT_TRUE(start.has_value());
  // Our id, but another start: the claimer ended and the id passed to us.
  write_file(dir() / (".x-commune.md.claimed-" + std::to_string(self) + "-1-0-" +
                      std::to_string(*start + 1)),
             "from a process long gone");
  EXPECT_EQ(recover("x"), std::vector<fs::path>{drop()});
  EXPECT_EQ(read_file(drop()), "from a process long gone");
}

TEST_F(RecoverTest, ANewerDropKeepsTheNameAndTheOlderComesBackAfterIt) {
  write_file(drop(), "older");
  const fs::path abandoned = claimed_by_the_dead(drop());
  write_file(drop(), "newer");
  EXPECT_TRUE(recover("x").empty());
  EXPECT_EQ(read_file(drop()), "newer");
  EXPECT_EQ(read_file(abandoned), "older");

  fs::remove(drop());  // the newer one was consumed
  EXPECT_EQ(recover("x"), std::vector<fs::path>{drop()});
  EXPECT_EQ(read_file(drop()), "older");
  EXPECT_FALSE(fs::exists(abandoned));
}

// The consumers' quick look before they take any lock: anything of the
// agent's, a drop or a claim of one by whoever, counts; nothing else does.
TEST_F(RecoverTest, AnyDropOrClaimSeesOnlyTheAgentsDropsAndClaims) {
  EXPECT_FALSE(any("x"));  // no folder
  fs::create_directories(dir());
  EXPECT_FALSE(any("x"));
  write_file(dir() / "y-commune.md", "another agent's drop");
  write_file(dir() / ".y-commune.md.claimed-1-1-0", "another agent's claim");
  write_file(dir() / ".x-commune.md.claimed-whatever", "not a claim name");
  write_file(dir() / "x-notes.md", "not a drop kind");
  EXPECT_FALSE(any("x"));

  const auto pid = std::to_string(common::process::current_pid());
  const struct {
    const char* what;
    fs::path file;
  } cases[] = {
      {"a commune drop", drop("commune")},
      {"a signoff drop", drop("signoff")},
      {"a claim of a running owner", dir() / (".x-commune.md.claimed-" + pid + "-1-0")},
      {"a claim of an ended owner", dir() / ".x-signoff.md.claimed-1-1-0-5"},
  };
  for (const auto& c : cases) {
    write_file(c.file, "thought");
    EXPECT_TRUE(any("x")) << c.what;
    EXPECT_FALSE(any("../x")) << c.what;
    fs::remove(c.file);
  }
  // A link under a drop's name still counts: the consumer decides.
  fs::create_symlink(root() / "elsewhere", drop());
  EXPECT_TRUE(any("x"));
}

TEST_F(RecoverTest, TwoAbandonedClaimsOfOneDropComeBackOldestFirst) {
  write_file(drop("signoff"), "first");
  const fs::path first = claimed_by_the_dead(drop("signoff"));
  write_file(drop("signoff"), "second");
  // Later in the claim count too, should both claims share a second and a
  // clock tick.
  (void)claim_file_name("x-signoff.md");
  const fs::path second = claimed_by_the_dead(drop("signoff"));
  ASSERT_NE(first, second);

  EXPECT_EQ(recover("x"), std::vector<fs::path>{drop("signoff")});
  EXPECT_EQ(read_file(drop("signoff")), "first");
  fs::remove(drop("signoff"));
  EXPECT_EQ(recover("x"), std::vector<fs::path>{drop("signoff")});
  EXPECT_EQ(read_file(drop("signoff")), "second");
}

}  // namespace
