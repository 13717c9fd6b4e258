/*
 * These tests cover how a project's .claude folder is scanned for commune and signoff files, how
 * drops already announced are held back, and how a new drop becomes an event in the spool of the
 * id's psyche. Scanning runs against real files and links, deduplication against made-up paths,
 * and the announcer from the file on disk to the spooled row. What was announced is remembered by
 * path and version in a map that each announcer holds for itself. The announcer tests are
 * therefore sequences: each call to announce depends on what the calls before it saw.
 */
#include "kiv/file_drop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "common/platform/file_times.h"
#include "common/platform/folder_handle.h"
#include "kiv/drop_claim.h"
#include "kiv/event_envelope.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace kiv::poll;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class FileDropTest : public testing_support::TempHomeTest {
 protected:
  fs::path project() const { return root() / "project"; }
  // The id goes into the name unchecked: "a" and "commune" give project/.claude/a-commune.md.
  fs::path drop_path(const std::string& id, const std::string& kind) const {
    return project() / ".claude" / (id + "-" + kind + ".md");
  }
  // File times tick coarsely: waits until a file written now gets another
  // status-change time than `path`, as a real claim made later would.
  bool wait_for_a_later_tick(const fs::path& path) const {
    // The probe lies beside .claude and not in it, so a scan for drops does not meet it.
    const fs::path probe = project() / "probe";
    return testing_support::eventually([&] {
      // Removing the old probe makes each round create a new file, whose status-change time is
      // that of this round.
      fs::remove(probe);
      write_file(probe, "");
      return common::file_times::status_change_time_ns(probe) !=
             common::file_times::status_change_time_ns(path);
    });
  }
  // Several tests call this before .claude exists and rely on write_file to make the missing
  // folders.
  void drop(const std::string& id, const std::string& kind, const std::string& text = "x") {
    write_file(drop_path(id, kind), text);
  }
  // fs::canonical throws when the file does not exist, so take this text while the drop is still
  // in place.
  std::string canonical_text(const fs::path& p) const { return fs::canonical(p).generic_string(); }
  // Rows are peeked at and stay in the spool, so the counts in a test add up over its
  // announcements. A failed read fails the test but still returns an empty list, so the error is
  // never dereferenced.
  std::vector<common::spool::SpoolRow> psyche_rows(const std::string& id) {
    auto rows = common::spool::peek_all(id + "-psyche", common::kivery::kivery_dir());
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }
};

TEST_F(FileDropTest, ScanWithoutClaudeDirectoryIsEmpty) {
  fs::create_directories(project());
  EXPECT_TRUE(scan_drop_files(project(), "a").empty());
  EXPECT_TRUE(scan_drop_files(root() / "missing", "a").empty());
}

TEST_F(FileDropTest, ScanFindsEachKindInOrder) {
  struct Case {
    bool commune, signoff;
    std::vector<std::string> kinds;
  };
  // All four combinations of the two files; when both exist, commune must come before signoff.
  const std::vector<Case> cases = {
      {true, false, {"commune"}},
      {false, true, {"signoff"}},
      {true, true, {"commune", "signoff"}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty project, or the commune of the first case would still be
    // there in the second, which expects a signoff alone.
    fs::remove_all(project());
    fs::create_directories(project() / ".claude");
    if (c.commune) drop("a", "commune", "any content");
    // The empty text is deliberate: a drop counts by its name, even with nothing in it.
    if (c.signoff) drop("a", "signoff", "");
    auto drops = scan_drop_files(project(), "a");
    // This has to stop the test on a mismatch, because the loop below indexes the expected kinds
    // by the position of the drop.
    ASSERT_EQ(drops.size(), c.kinds.size());
    for (std::size_t i = 0; i < drops.size(); ++i) {
      EXPECT_EQ(drops[i].kind, c.kinds[i]);
      EXPECT_TRUE(drops[i].path.ends_with("/.claude/a-" + c.kinds[i] + ".md")) << drops[i].path;
      EXPECT_EQ(drops[i].path, canonical_text(drop_path("a", c.kinds[i])));
      EXPECT_TRUE(drops[i].path.starts_with("/"));
      EXPECT_EQ(drops[i].path.find('\\'), std::string::npos);
      // "//?/" is how the Windows long-path prefix looks once its backslashes are turned into
      // slashes.
      EXPECT_FALSE(drops[i].path.starts_with("//?/"));
    }
  }
}

TEST_F(FileDropTest, ScanGivesCanonicalPaths) {
  drop("a", "commune");
  // The folder must exist for "other/.." to resolve when the path is looked up.
  fs::create_directories(root() / "other");
  fs::create_directory_symlink(project(), root() / "link");
  const std::string want = canonical_text(drop_path("a", "commune"));
  for (const fs::path& via : {root() / "other" / ".." / "project", root() / "link"}) {
    auto drops = scan_drop_files(via, "a");
    ASSERT_EQ(drops.size(), 1u) << via;
    EXPECT_EQ(drops[0].path, want);
  }
}

TEST_F(FileDropTest, ScanCountsOnlyPlainFilesNamedForTheId) {
  fs::create_directories(project() / ".claude");
  write_file(root() / "secret.txt", "secret");
  // The link has the right name and points to a readable plain file, so only its being a link can
  // rule it out.
  fs::create_symlink(root() / "secret.txt", drop_path("a", "commune"));
  fs::create_directory(drop_path("a", "signoff"));
  drop("b", "commune");
  drop("A", "signoff");
  write_file(project() / ".claude" / "a-commune.md.tmp", "x");
  EXPECT_TRUE(scan_drop_files(project(), "a").empty());
}

TEST_F(FileDropTest, ScanRefusesMalformedIds) {
  // "../a" would reach project/a-commune.md, outside .claude.
  write_file(project() / "a-commune.md", "x");
  // This also creates .claude, without which .claude/../a-commune.md would not resolve and the
  // "../a" case would prove nothing.
  drop("a", "commune");
  for (const std::string& id :
       std::vector<std::string>{"../a", "", "a/b", std::string(65, 'a'), "a b"}) {
    EXPECT_TRUE(scan_drop_files(project(), id).empty()) << id;
  }
  // Zero only says that no such file exists yet; the drop made next shows that an id of 64
  // characters is accepted.
  EXPECT_EQ(scan_drop_files(project(), std::string(64, 'a')).size(), 0u);
  drop(std::string(64, 'a'), "signoff");
  EXPECT_EQ(scan_drop_files(project(), std::string(64, 'a')).size(), 1u);
}

// Keeps the paths and leaves out the versions, so a test can check what is remembered without
// knowing the version text.
std::set<std::string> paths_of(const AnnouncedDrops& announced) {
  std::set<std::string> paths;
  for (const auto& [path, version] : announced) paths.insert(path);
  return paths;
}

TEST(FileDropDedupe, AnnouncesOncePerPathWhileItStays) {
  const Drop commune{"commune", "/w/.claude/a-commune.md"};
  const Drop signoff{"signoff", "/w/.claude/a-signoff.md"};
  AnnouncedDrops announced;

  // The call returns the new drops in scan order and records them in the map it was given.
  EXPECT_EQ(dedupe_drops(announced, {commune, signoff}), (std::vector<Drop>{commune, signoff}));
  EXPECT_EQ(paths_of(announced), (std::set<std::string>{commune.path, signoff.path}));

  EXPECT_TRUE(dedupe_drops(announced, {commune, signoff}).empty());
  // The signoff was consumed: its path leaves the set.
  EXPECT_TRUE(dedupe_drops(announced, {commune}).empty());
  EXPECT_EQ(paths_of(announced), std::set<std::string>{commune.path});
  // Only the signoff is news: the call before forgot its path, while the commune was there in
  // every scan.
  EXPECT_EQ(dedupe_drops(announced, {commune, signoff}), std::vector<Drop>{signoff});
}

TEST(FileDropDedupe, AFileThatReturnsIsAnnouncedAgain) {
  const Drop d{"commune", "/w/.claude/a-commune.md"};
  AnnouncedDrops announced;
  EXPECT_EQ(dedupe_drops(announced, {d}), std::vector<Drop>{d});
  EXPECT_TRUE(dedupe_drops(announced, {d}).empty());
  EXPECT_EQ(paths_of(announced), std::set<std::string>{d.path});
  // An empty scan has to be passed on too, since this is the call that forgets the path.
  EXPECT_TRUE(dedupe_drops(announced, {}).empty());
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(dedupe_drops(announced, {d}), std::vector<Drop>{d});
  EXPECT_TRUE(dedupe_drops(announced, {d}).empty());
}

TEST(FileDropDedupe, AFileWhoseVersionMovedIsAnnouncedAgain) {
  const Drop d{"commune", "/w/.claude/a-commune.md"};
  AnnouncedDrops announced;
  std::string version = "7:100";
  // Captures by reference, so assigning to version below changes what the next call sees.
  const auto version_of = [&](const Drop&) { return version; };
  EXPECT_EQ(dedupe_drops(announced, {d}, version_of), std::vector<Drop>{d});
  EXPECT_TRUE(dedupe_drops(announced, {d}, version_of).empty());
  version = "7:200";  // put back after a claim: same inode, new status change
  EXPECT_EQ(dedupe_drops(announced, {d}, version_of), std::vector<Drop>{d});
  // The new version has replaced the old one in the map; otherwise the drop would be announced on
  // every scan from here on.
  EXPECT_TRUE(dedupe_drops(announced, {d}, version_of).empty());
}

TEST_F(FileDropTest, AnnouncementReachesThePsycheSpool) {
  drop("a", "commune", "the commune");
  drop("a", "signoff");
  FileDropAnnouncer announcer("a");

  auto made = announcer.announce(project());
  ASSERT_EQ(made.size(), 2u);
  for (const auto& m : made) {
    ASSERT_TRUE(m.delivery.ok()) << m.delivery.error();
    EXPECT_EQ(*m.delivery, kiv::send::Route::Spool);
  }
  const std::string commune = canonical_text(drop_path("a", "commune"));
  const std::string signoff = canonical_text(drop_path("a", "signoff"));
  auto rows = psyche_rows("a");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "a");
  // The event is spelled out here to pin its exact text; the signoff row below is compared with
  // the composing function instead.
  EXPECT_EQ(rows[0].body, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + commune +
                              "\" from=\"a\"></EVENT>");
  EXPECT_EQ(rows[1].body, compose_file_drop_event("signoff", signoff, "a"));
  EXPECT_EQ(made[1].envelope, rows[1].body);
  // The psyche's poll prints it as it is.
  EXPECT_EQ(delivery_lines(common::spool::delivery_text(rows[0].from_id, rows[0].body), false,
                           "a-psyche"),
            std::vector<std::string>{rows[0].body});

  // Seen again: nothing new.
  EXPECT_TRUE(announcer.announce(project()).empty());
  EXPECT_EQ(psyche_rows("a").size(), 2u);

  // The wrapper consumed the commune; a new one at the same path is news.
  fs::remove(drop_path("a", "commune"));
  // The scan still finds the signoff, which is not news, and the missing commune leaves the map.
  EXPECT_TRUE(announcer.announce(project()).empty());
  EXPECT_EQ(paths_of(announcer.announced()), std::set<std::string>{signoff});
  drop("a", "commune", "second commune");
  made = announcer.announce(project());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].drop.kind, "commune");
  EXPECT_EQ(psyche_rows("a").size(), 3u);

  // A new polling process announces what is still there once more.
  FileDropAnnouncer next("a");
  // The new announcer starts with an empty map, so both files count as new and the spool grows
  // from 3 rows to 5.
  EXPECT_EQ(next.announce(project()).size(), 2u);
  EXPECT_EQ(psyche_rows("a").size(), 5u);
}

TEST_F(FileDropTest, ADropPutBackBetweenTwoScansIsAnnouncedAgain) {
  drop("a", "commune", "the commune");
  FileDropAnnouncer announcer("a");
  ASSERT_EQ(announcer.announce(project()).size(), 1u);
  EXPECT_TRUE(announcer.announce(project()).empty());

  // A consumer claims it and, its turn failed, puts it back before the next
  // scan: same name, same inode, same text. The claim comes in a later
  // tick of the file clock, as any real consumer's does.
  const fs::path path = drop_path("a", "commune");
  // Without the wait, claim and release could fall into the same clock tick as the first write,
  // and the file would look unchanged to the announcer.
  ASSERT_TRUE(wait_for_a_later_tick(path));
  const auto folder = common::folder_handle::Folder::open(path.parent_path());
  ASSERT_TRUE(folder.ok());
  const auto claimed = kiv::drop_claim::claim(*folder, path.filename().string());
  ASSERT_TRUE(claimed.ok());
  ASSERT_TRUE(kiv::drop_claim::release(*folder, *claimed));
  EXPECT_EQ(read_file(path), "the commune");
  ASSERT_EQ(announcer.announce(project()).size(), 1u);
  EXPECT_EQ(psyche_rows("a").size(), 2u);
  EXPECT_TRUE(announcer.announce(project()).empty());
}

TEST_F(FileDropTest, ADropLeftClaimedByADeadConsumerIsAnnouncedAgain) {
  drop("a", "commune", "the commune");
  FileDropAnnouncer announcer("a");
  ASSERT_EQ(announcer.announce(project()).size(), 1u);
  const fs::path path = drop_path("a", "commune");
  ASSERT_TRUE(wait_for_a_later_tick(path));

  // A wrapper claims it and is killed before the poll's next scan.
  testing_support::ForkedChild consumer([&] {
    // The child ends without releasing, so the claim it leaves belongs to a process that no longer
    // runs.
    const auto folder = common::folder_handle::Folder::open(path.parent_path());
    return folder.ok() && kiv::drop_claim::claim(*folder, path.filename().string()).ok() ? 0 : 1;
  });
  // Waiting here also makes sure that the consumer is dead before the next scan; status 0 means
  // that it did get the claim.
  ASSERT_EQ(consumer.wait(), 0);
  // Claiming takes the file away from its own name, so the scan below has to restore it before it
  // can announce it.
  ASSERT_FALSE(fs::exists(path));
  ASSERT_EQ(announcer.announce(project()).size(), 1u);  // put back, and news
  EXPECT_EQ(read_file(path), "the commune");
  EXPECT_EQ(psyche_rows("a").size(), 2u);
}

TEST_F(FileDropTest, FailedDeliveryIsRetriedNextStep) {
  drop("a", "commune");
  // A plain file where the psyche's perch directory belongs: nothing can be spooled.
  const fs::path blocker = common::kivery::kivery_dir() / "a-psyche";
  write_file(blocker, "not a directory");
  FileDropAnnouncer announcer("a");

  auto made = announcer.announce(project());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made[0].delivery.ok());
  // A drop that could not be delivered is reported to the caller but not remembered, which is why
  // the next step tries it again.
  EXPECT_TRUE(announcer.announced().empty());

  fs::remove(blocker);
  made = announcer.announce(project());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].delivery.ok());
  EXPECT_EQ(psyche_rows("a").size(), 1u);
  EXPECT_TRUE(announcer.announce(project()).empty());
}

TEST_F(FileDropTest, AnnouncerWithMalformedIdDoesNothing) {
  // "../a" would reach project/a-commune.md and the perch kivery/../a-psyche.
  write_file(project() / "a-commune.md", "x");
  // With .claude in place, .claude/../a-commune.md resolves to the file above, so only the check
  // of the id can keep the announcer from finding it.
  fs::create_directories(project() / ".claude");
  FileDropAnnouncer announcer("../a");
  EXPECT_TRUE(announcer.announce(project()).empty());
  EXPECT_FALSE(fs::exists(common::kivery::kivery_dir() / ".." / "a-psyche"));
}

}  // namespace
