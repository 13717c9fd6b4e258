#include "common/messaging/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/platform/process.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/spool_drain.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::spool;
using testing_support::drain_all;
using testing_support::drain_non_deferred;
using testing_support::drain_one;

namespace {

class SpoolTest : public testing_support::TempHomeTest {
 protected:
  fs::path kdir() { return common::kivery::kivery_dir(); }
  void spool(const std::string& from, const std::string& body, bool deferred = false) {
    auto st = deferred ? spool_message_deferred("p", from, body, kdir())
                       : spool_message("p", from, body, kdir());
    ASSERT_TRUE(st.ok()) << st.error();
  }
  void sql(const std::string& text) {
    auto db = open_spool("p", kdir());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->exec(text.c_str()).ok()) << text;
  }
  // Every row's body, delivered or not, in id order.
  std::vector<std::string> bodies() {
    auto db = open_spool("p", kdir());
    auto stmt = db->prepare("SELECT body FROM messages ORDER BY id");
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  }
  static std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::int64_t> delivered_flags() {
    auto db = open_spool("p", kdir());
    auto stmt = db->prepare("SELECT delivered FROM messages ORDER BY id");
    std::vector<std::int64_t> out;
    while (*stmt->step()) out.push_back(stmt->column_int64(0));
    return out;
  }
};

TEST_F(SpoolTest, FirstRowIsOneAndMarkingLowersTheCount) {
  spool("a", "1");
  spool("a", "2");
  spool("a", "3");
  auto rows = peek_all("p", kdir());
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front().id, 1);
  EXPECT_EQ(*pending_count("p", kdir()), 3);
  ASSERT_TRUE(mark_delivered("p", {1}, kdir()).ok());
  EXPECT_EQ(*pending_count("p", kdir()), 2);
}

TEST_F(SpoolTest, DrainOneTakesTheOldestOnly) {
  spool("a", "first");
  spool("b", "second");
  auto one = drain_one("p", kdir());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(**one, "__REPLY_TO__:a\nfirst");
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(**drain_one("p", kdir()), "__REPLY_TO__:b\nsecond");
  EXPECT_FALSE(drain_one("p", kdir())->has_value());
}

TEST_F(SpoolTest, PeekMarksNothingAndKeepsOrder) {
  spool("a", "first");
  spool("b", "second");
  auto p1 = peek_all("p", kdir());
  auto p2 = peek_all("p", kdir());
  ASSERT_EQ(p1->size(), 2u);
  ASSERT_EQ(p2->size(), 2u);
  EXPECT_LT((*p1)[0].id, (*p1)[1].id);
  EXPECT_EQ((*p1)[0].from_id, "a");
  EXPECT_EQ((*p1)[1].body, "second");
  EXPECT_EQ((*p2)[1].id, (*p1)[1].id);
  ASSERT_TRUE(mark_delivered("p", {}, kdir()).ok());
  EXPECT_EQ(peek_all("p", kdir())->size(), 2u);
  ASSERT_TRUE(mark_delivered("p", {(*p1)[0].id}, kdir()).ok());
  auto p3 = peek_all("p", kdir());
  ASSERT_EQ(p3->size(), 1u);
  EXPECT_EQ((*p3)[0].body, "second");
}

TEST_F(SpoolTest, ShowPendingMarksWhatWasShownAndKeepsDrainsOffItsRows) {
  using Ids = std::vector<std::int64_t>;
  // A drain run while rows are being shown takes none of them (they are
  // claimed for the shower), and what was not shown goes back to it
  // afterwards. The drainer is forked before this process opens any
  // spool (an SQLite connection must not cross a fork); it drains once it
  // reads a byte, and the shower waits for it to end before answering. Its
  // exit status is the count it took.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  testing_support::ForkedChild drainer([&] {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) return 98;
    auto texts = drain_all("p", kdir());
    return texts.ok() ? static_cast<int>(texts->size()) : 99;
  });
  ::close(go[0]);

  bool called = false;
  auto none = show_pending("p", kdir(), [&](const std::vector<SpoolRow>&) -> common::Result<Shown> {
    called = true;
    return Shown{};
  });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(called);

  spool("a", "1");
  spool("b", "2");
  spool("c", "3");
  auto failed =
      show_pending("p", kdir(), [](const std::vector<SpoolRow>&) -> common::Result<Shown> {
        return common::Error{"no output"};
      });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 0}));

  // Rows shown need not be the first ones: the middle one stays for the
  // drain, and an id of no pending row marks nothing.
  std::optional<int> drained;
  auto shown =
      show_pending("p", kdir(), [&](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
        EXPECT_EQ(rows.size(), 3u);
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        drained = drainer.wait_for(testing_support::WAIT_LIMIT);
        return Shown{Ids{rows[2].id, rows[0].id, 999}, {}};
      });
  ::close(go[1]);
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(*shown, 2u);
  ASSERT_TRUE(drained.has_value()) << "the drain did not end while the rows were being shown";
  EXPECT_EQ(*drained, 0) << "the drain took rows being shown (or failed: 99)";
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1}));
  auto rest = drain_all("p", kdir());
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(*rest, std::vector<std::string>{"__REPLY_TO__:b\n2"});
}

// A reader that picks rows from `peek_all` and then takes them (the Spine)
// or claims them to print (ring, the wrapper) races the session's hooks,
// which claim from the same spool: whatever a hook claims or shows between
// the peek and the step is not taken a second time.
TEST_F(SpoolTest, ATakeOrClaimAfterAPeekLeavesWhatAHookHasMeanwhile) {
  using Step = std::function<std::vector<std::int64_t>(std::int64_t)>;
  const Step take = [&](std::int64_t row) {
    auto taken = mark_delivered("p", {row}, kdir());
    EXPECT_TRUE(taken.ok()) << taken.error();
    return taken.ok() ? *taken : std::vector<std::int64_t>{};
  };
  const Step claim = [&](std::int64_t row) {
    auto claimed = claim_rows("p", kdir(), {row});
    EXPECT_TRUE(claimed.ok()) << claimed.error();
    std::vector<std::int64_t> ids;
    if (claimed.ok()) {
      for (const auto& r : claimed->rows()) ids.push_back(r.id);
      for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(claimed->mark_delivered(i).ok());
    }
    return ids;
  };
  struct Case {
    const char* name;
    const Step* step;
    bool hook_done;  // the hook has shown the row, or is still showing it
  };
  const Case cases[] = {
      {"take after the hook showed it", &take, true},
      {"take while the hook shows it", &take, false},
      {"claim after the hook showed it", &claim, true},
      {"claim while the hook shows it", &claim, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common::kivery::perch_dir("p"));
    spool("target", "the answer");
    auto peeked = peek_all("p", kdir());
    ASSERT_TRUE(peeked.ok());
    ASSERT_EQ(peeked->size(), 1u);
    const std::int64_t row = peeked->front().id;
    int shown_by_hook = 0;
    std::vector<std::int64_t> stepped;
    auto hook =
        show_pending("p", kdir(), [&](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
          shown_by_hook += static_cast<int>(rows.size());
          if (!c.hook_done) stepped = (*c.step)(row);
          return Shown{{row}, {}};
        });
    ASSERT_TRUE(hook.ok()) << hook.error();
    if (c.hook_done) stepped = (*c.step)(row);
    EXPECT_EQ(shown_by_hook, 1);
    EXPECT_TRUE(stepped.empty()) << "the row was taken a second time";
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1}));
  }
}

// The other way round: a row claimed first is not handed to a hook, and a
// claim of a reader that died goes back, so a later take still moves it.
TEST_F(SpoolTest, AClaimedRowIsNotShownByAHookAndADeadClaimDoesNotBlockATake) {
  spool("target", "the answer");
  {
    auto claimed = claim_rows("p", kdir(), {1, 2});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    ASSERT_EQ(claimed->rows().size(), 1u);
    EXPECT_EQ(claimed->rows()[0].text, "__REPLY_TO__:target\nthe answer");
    auto hook =
        show_pending("p", kdir(), [&](const std::vector<SpoolRow>&) -> common::Result<Shown> {
          ADD_FAILURE() << "the hook was handed a claimed row";
          return Shown{};
        });
    ASSERT_TRUE(hook.ok());
    // Not marked: the claim ends and the row goes back.
  }
  EXPECT_EQ(peek_all("p", kdir())->size(), 1u);
  sql("UPDATE messages SET claimed_by = 2147483646, claim_started = 1 WHERE id = 1");
  ASSERT_EQ(peek_all("p", kdir())->size(), 1u) << "a dead claimant's row reads as free";
  auto taken = mark_delivered("p", {1}, kdir());
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(*taken, std::vector<std::int64_t>{1});
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1}));
}

TEST_F(SpoolTest, ABoundedShowReadsOneWindowOfABacklogAndCountsTheRest) {
  // 50 rows of 100 bytes, read until more than 1,000 bytes are in: the
  // first 11, and the 39 behind them counted, unread.
  const std::string body(99, 'm');
  for (int i = 0; i < 50; ++i) spool("", body);
  std::size_t handed = 0, behind_seen = 0;
  auto shown = show_pending_within(
      "p", kdir(),
      [&](const std::vector<SpoolRow>& rows, std::size_t behind) -> common::Result<Shown> {
        handed = rows.size();
        behind_seen = behind;
        return Shown{{rows[0].id, rows[1].id}, {}};
      },
      1000);
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(*shown, 2u);
  EXPECT_EQ(handed, 11u);
  EXPECT_EQ(behind_seen, 39u);
  // The next window starts after what was shown; the unmarked rows of the
  // first window went back to pending.
  auto next = show_pending_within(
      "p", kdir(),
      [&](const std::vector<SpoolRow>& rows, std::size_t behind) -> common::Result<Shown> {
        EXPECT_EQ(rows.size(), 11u);
        EXPECT_EQ(behind, 37u);
        return Shown{};
      },
      1000);
  ASSERT_TRUE(next.ok());
  auto count = pending_count("p", kdir());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 48);
  // Unbounded, every row is handed out and nothing lies behind.
  auto all = show_pending_within(
      "p", kdir(),
      [&](const std::vector<SpoolRow>& rows, std::size_t behind) -> common::Result<Shown> {
        EXPECT_EQ(rows.size(), 48u);
        EXPECT_EQ(behind, 0u);
        return Shown{};
      },
      SIZE_MAX);
  ASSERT_TRUE(all.ok());
}

TEST_F(SpoolTest, TheCountBehindABlockHoldsWhoeverMovedTheRows) {
  // A file of the schema before the kept count, with a backlog: the upgrade
  // counts it, and every later write (this build's moves, and an older
  // build's plain statements) keeps the count the table itself gives.
  const std::string body(99, 'm');
  for (int i = 0; i < 40; ++i) spool("", body);
  sql("DROP TRIGGER undelivered_count_insert; DROP TRIGGER undelivered_count_delete; "
      "DROP TRIGGER undelivered_count_update; DROP TABLE undelivered_count; "
      "UPDATE messages SET delivered = 1 WHERE id <= 5; PRAGMA user_version = 5");
  const auto expect_behind = [&](const char* step) {
    SCOPED_TRACE(step);
    std::optional<std::size_t> seen;
    std::int64_t last = 0;
    auto shown = show_pending_within(
        "p", kdir(),
        [&](const std::vector<SpoolRow>& rows, std::size_t behind) -> common::Result<Shown> {
          seen = behind;
          last = rows.back().id;
          return Shown{};
        },
        1000);
    ASSERT_TRUE(shown.ok()) << shown.error();
    ASSERT_TRUE(seen.has_value());
    auto db = open_spool("p", kdir());
    auto stmt = db->prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND id > ?1");
    ASSERT_TRUE(stmt->bind(1, last).ok());
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*seen, static_cast<std::size_t>(stmt->column_int64(0)));
  };
  expect_behind("upgraded");
  // An older build's writes: a plain insert, a take, a delete of a pending
  // row, a take undone, a purge of delivered rows.
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1)");
  sql("UPDATE messages SET delivered = 1 WHERE id IN (20, 21, 22)");
  sql("DELETE FROM messages WHERE id = 30");
  sql("UPDATE messages SET delivered = 0 WHERE id = 21");
  sql("DELETE FROM messages WHERE delivered = 1");
  expect_behind("older build");
  // This build's moves: a drain marks, a hook shows and marks.
  ASSERT_TRUE(drain_one("p", kdir()).ok());
  ASSERT_TRUE(
      show_pending("p", kdir(), [](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
        return Shown{{rows[0].id, rows[1].id}, {}};
      }).ok());
  spool("b", "late");
  expect_behind("this build");
}

TEST_F(SpoolTest, MarkDeliveredWithEmptyListCreatesNothing) {
  ASSERT_TRUE(mark_delivered("fresh", {}, kdir()).ok());
  EXPECT_FALSE(fs::exists(kdir() / "fresh"));
}

TEST_F(SpoolTest, DrainAllIncludesDeferredAndKeepsRows) {
  spool("a", "deferred", true);
  spool("", "plain");
  auto texts = drain_all("p", kdir());
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, (std::vector<std::string>{"__REPLY_TO__:a\ndeferred", "plain"}));
  EXPECT_TRUE(drain_all("p", kdir())->empty());
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1}));
}

// Senders to a perch nobody polls open its spool one at a time, and each
// such open reads the whole write-ahead log to rebuild its index: the log
// must not grow with every message, nor with every drain.
TEST_F(SpoolTest, LogOfASpoolOpenedOneAtATimeStaysShort) {
  const fs::path log = common::kivery::perch_dir("p") / "spool.db-wal";
  for (int i = 0; i < 40; ++i) spool("a", "m" + std::to_string(i));
  EXPECT_LE(fs::file_size(log), 65536u);
  EXPECT_EQ(*pending_count("p", kdir()), 40);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(drain_one("p", kdir())->has_value());
  EXPECT_LE(fs::file_size(log), 65536u);
  EXPECT_EQ(*pending_count("p", kdir()), 0);
  EXPECT_EQ(bodies().size(), 40u);
}

TEST_F(SpoolTest, NonDeferredDrainLeavesDeferredRows) {
  spool("a", "normal");
  spool("a", "later", true);
  EXPECT_EQ(*drain_non_deferred("p", kdir()), (std::vector<std::string>{"__REPLY_TO__:a\nnormal"}));
  auto rest = peek_all("p", kdir());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].body, "later");
}

TEST_F(SpoolTest, CountsWithDeferredRows) {
  spool("a", "d1", true);
  spool("a", "d2", true);
  EXPECT_TRUE(drain_non_deferred("p", kdir())->empty());
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0}));
  spool("a", "n");
  EXPECT_EQ(*pending_count_non_deferred("p", kdir()), 1);
  EXPECT_EQ(*pending_count("p", kdir()), 3);
  auto db = open_spool("p", kdir());
  auto stmt = db->prepare("SELECT deferred FROM messages ORDER BY id");
  std::vector<std::int64_t> flags;
  while (*stmt->step()) flags.push_back(stmt->column_int64(0));
  EXPECT_EQ(flags, (std::vector<std::int64_t>{1, 1, 0}));
}

TEST_F(SpoolTest, ExpiryByTimeToLive) {
  // Live through C + T, expired from C + T + 1 on. The clock may tick between
  // the insert and the reads, so the exact edge is checked only when it did
  // not.
  for (;;) {
    const auto now = unix_now_secs();
    sql("DELETE FROM messages");
    sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'edge', " +
        std::to_string(now - 10) + ", 10)");
    sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'gone', " +
        std::to_string(now - 11) + ", 10)");
    sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'forever', 0, "
        "0)");
    const auto count = *pending_count("p", kdir());
    auto rows = peek_all("p", kdir());
    if (unix_now_secs() != now) continue;
    EXPECT_EQ(count, 2);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].body, "edge");
    EXPECT_EQ((*rows)[1].body, "forever");
    break;
  }
}

TEST_F(SpoolTest, SpoolingCreatesPerchAndMarker) {
  spool("a", "hello");
  EXPECT_TRUE(fs::exists(kdir() / "p" / "spool.db"));
  EXPECT_TRUE(fs::exists(kdir() / "p" / ".has-messages"));
  // A second open leaves the table as it was.
  sql("INSERT INTO messages (from_id, body, created_at, delivered, deferred) VALUES ('x', 'y', 0, "
      "1, 1)");
  auto rows = peek_all("p", kdir());
  ASSERT_EQ(rows->size(), 1u);
}

// Processes opening a perch's spool before it exists (its poll, a hook, a
// sender) all set the file up at once; none may be refused as locked.
TEST_F(SpoolTest, ProcessesMakingANewSpoolTogetherAllOpenIt) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "p" + std::to_string(round);
    const auto statuses =
        testing_support::run_together(6, [&](int) { return open_spool(id, kdir()).ok() ? 0 : 3; });
    for (int i = 0; i < 6; ++i) EXPECT_EQ(statuses[i], 0) << "round " << round << ", process " << i;
  }
}

// The marker exists exactly while an undelivered row waits, whichever
// reader takes the rows.
TEST_F(SpoolTest, TheMarkerSaysExactlyWhetherARowWaits) {
  const auto marked = [&] { return has_pending_marker("p", kdir()); };
  const auto show = [&](bool take) {
    return show_pending("p", kdir(),
                        [take](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
                          Shown shown;
                          if (take) shown.shown.push_back(rows.front().id);
                          return shown;
                        });
  };
  EXPECT_FALSE(marked());
  spool("a", "1");
  EXPECT_TRUE(marked());
  ASSERT_TRUE(drain_all("p", kdir()).ok());
  EXPECT_FALSE(marked());

  spool("a", "later", true);
  spool("a", "now");
  ASSERT_EQ(drain_non_deferred("p", kdir())->size(), 1u);
  EXPECT_TRUE(marked()) << "the deferred row still waits";
  ASSERT_EQ(drain_one("p", kdir())->value_or(""), "__REPLY_TO__:a\nlater");
  EXPECT_FALSE(marked());

  spool("a", "shown later");
  ASSERT_EQ(*show(false), 0u);
  EXPECT_TRUE(marked());
  ASSERT_EQ(*show(true), 1u);
  EXPECT_FALSE(marked());

  spool("a", "claimed");
  {
    auto claim = claim_pending("p", kdir());
    ASSERT_TRUE(claim.ok());
    EXPECT_TRUE(marked());
  }
  EXPECT_TRUE(marked()) << "an unmarked claim hands its row back";
  {
    auto claim = claim_pending("p", kdir());
    ASSERT_TRUE(claim.ok());
    ASSERT_TRUE(claim->mark_delivered(0).ok());
  }
  EXPECT_FALSE(marked());

  spool("a", "peeked");
  auto rows = peek_all("p", kdir());
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(mark_delivered("p", {rows->front().id}, kdir()).ok());
  EXPECT_FALSE(marked());
}

TEST_F(SpoolTest, WithoutTheMarkerAHookOpensNoDatabase) {
  // Not a database: any open of it fails.
  fs::create_directories(kdir() / "p");
  testing_support::write_file(kdir() / "p" / "spool.db", std::string(4096, 'z'));
  bool called = false;
  const auto show = [&] {
    return show_pending("p", kdir(), [&](const std::vector<SpoolRow>&) -> common::Result<Shown> {
      called = true;
      return Shown{};
    });
  };
  auto quiet = show();
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_EQ(*quiet, 0u);
  testing_support::write_file(kdir() / "p" / std::string(HAS_MESSAGES_FILE), "");
  EXPECT_FALSE(show().ok());
  EXPECT_FALSE(called);
}

// A hook that finds only rows it must pass over (announced as too long, or
// claimed by a live poll) takes no write lock, so a writer that holds one,
// or a stopped process that does, never makes it wait or fail.
TEST_F(SpoolTest, AHookWithNothingToTakeTakesNoWriteLock) {
  spool("a", std::string(20000, 'x'));
  auto announced =
      show_pending("p", kdir(), [](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
        return Shown{{}, {rows.front().id}};
      });
  ASSERT_TRUE(announced.ok());
  auto holder = open_spool("p", kdir());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  bool called = false;
  auto again =
      show_pending("p", kdir(), [&](const std::vector<SpoolRow>&) -> common::Result<Shown> {
        called = true;
        return Shown{};
      });
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, 0u);
  EXPECT_FALSE(called) << "an announced row is never handed to a hook again";
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  EXPECT_TRUE(has_pending_marker("p", kdir())) << "it still waits for a poll";
  // A poll takes it all the same.
  EXPECT_EQ(drain_all("p", kdir())->size(), 1u);
}

// A writer that finds the lock held past its wait leaves the row beside the
// table; the next reader takes it in, once, keeping its deferred flag.
TEST_F(SpoolTest, ARowLockedOutGoesToTheOverflowAndIsTakenInOnce) {
  spool("a", "first");
  const fs::path overflow = kdir() / "p" / std::string(OVERFLOW_DIR);
  {
    auto holder = open_spool("p", kdir());
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
    spool("b", "locked out");
    spool("c", "locked out, deferred", true);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(overflow)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(has_pending_marker("p", kdir()));
    EXPECT_EQ(*pending_count("p", kdir()), 3);
    ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  }
  // Kept aside to play a reader whose removal of the files was cut short.
  const fs::path copies = root() / "copies";
  fs::create_directories(copies);
  for (const auto& e : fs::directory_iterator(overflow)) {
    fs::copy_file(e.path(), copies / e.path().filename());
  }
  auto texts = drain_non_deferred("p", kdir());
  ASSERT_TRUE(texts.ok()) << texts.error();
  EXPECT_EQ(*texts,
            (std::vector<std::string>{"__REPLY_TO__:a\nfirst", "__REPLY_TO__:b\nlocked out"}));
  EXPECT_TRUE(fs::is_empty(overflow));
  for (const auto& e : fs::directory_iterator(copies)) {
    fs::copy_file(e.path(), overflow / e.path().filename());
  }
  texts = drain_all("p", kdir());
  ASSERT_TRUE(texts.ok()) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{"__REPLY_TO__:c\nlocked out, deferred"}));
  EXPECT_TRUE(fs::is_empty(overflow));
  EXPECT_FALSE(has_pending_marker("p", kdir()));
  EXPECT_EQ(bodies().size(), 3u);
}

TEST_F(SpoolTest, OlderSpoolsAreUpgradedAndKeepTheirRows) {
  const std::string now = std::to_string(unix_now_secs());
  const struct {
    const char* name;
    std::string schema;
  } cases[] = {
      {"first form",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
       "0);"
       "INSERT INTO messages (from_id, body, created_at) VALUES ('a','old'," +
           now + ")"},
      // Written by a build that kept no schema version and had no claims.
      {"unversioned",
       "PRAGMA journal_mode=WAL;"
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
       "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
       "CREATE INDEX messages_pending ON messages(id) WHERE delivered = 0;"
       "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a','seen'," +
           now +
           ", 1);"
           "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('a','old'," +
           now + ", 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kdir() / "old");
    fs::create_directories(kdir() / "old");
    {
      auto db = common::sqlite::Database::open(kdir() / "old" / "spool.db");
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec(c.schema.c_str()).ok());
    }
    EXPECT_EQ(*pending_count("old", kdir()), 1);
    auto db = open_spool("old", kdir());
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(*db->user_version(), SPOOL_SCHEMA_VERSION);
    auto claim = claim_pending("old", kdir());
    ASSERT_TRUE(claim.ok()) << claim.error();
    ASSERT_EQ(claim->rows().size(), 1u);
    EXPECT_EQ(claim->rows()[0].text, "__REPLY_TO__:a\nold");
  }
}

TEST_F(SpoolTest, NewSpoolRecordsItsSchemaVersionInWalMode) {
  spool("a", "x");
  auto db = common::sqlite::Database::open(kdir() / "p" / "spool.db");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*db->user_version(), SPOOL_SCHEMA_VERSION);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok() && *mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

// Rows claimed by a process are handed to no other reader while it lives,
// are delivered one by one as they are marked, and go back to undelivered
// when the claim ends unmarked.
TEST_F(SpoolTest, ClaimedRowsGoToNoOtherReaderAndComeBackUnmarked) {
  spool("a", "1");
  spool("a", "2", true);
  spool("a", "3");
  {
    auto claim = claim_pending("p", kdir(), 2);
    ASSERT_TRUE(claim.ok()) << claim.error();
    ASSERT_EQ(claim->rows().size(), 2u);
    EXPECT_EQ(claim->rows()[0].text, "__REPLY_TO__:a\n1");
    EXPECT_EQ(claim->rows()[1].text, "__REPLY_TO__:a\n2");
    // Others see only the unclaimed row.
    EXPECT_EQ(claim_pending("p", kdir())->rows().size(), 1u);
    std::vector<std::string> shown;
    auto n = show_pending("p", kdir(), [&](const std::vector<SpoolRow>& rows) {
      for (const auto& r : rows) shown.push_back(r.body);
      return common::Result<Shown>(Shown{});
    });
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(shown, std::vector<std::string>{"3"});
    EXPECT_EQ(*drain_one("p", kdir()), "__REPLY_TO__:a\n3");
    EXPECT_TRUE(drain_all("p", kdir())->empty());
    // Claimed rows still count as waiting.
    EXPECT_EQ(*pending_count("p", kdir()), 2);
    ASSERT_TRUE(claim->mark_delivered(0).ok());
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1}));
  }
  EXPECT_EQ(*drain_all("p", kdir()), std::vector<std::string>{"__REPLY_TO__:a\n2"});
}

// A claim whose process is gone, or whose id now names a later process,
// falls back to undelivered at the next drain of anyone.
TEST_F(SpoolTest, ClaimsOfAProcessThatIsGoneFallBack) {
  spool("a", "1");
  spool("a", "2");
  const fs::path kd = kdir();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = claim_pending("p", kd, 1);
    // Ends without the claim's own end, as a killed poll would.
    ::_exit(claim.ok() ? static_cast<int>(claim->rows().size()) : 99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(peek_all("p", kdir())->size(), 2u);
  // Our own id with another start time: a process that had our id before.
  sql("UPDATE messages SET claimed_by = " + std::to_string(::getpid()) +
      ", claim_started = 1 WHERE id = 2");
  EXPECT_EQ(*drain_all("p", kdir()),
            (std::vector<std::string>{"__REPLY_TO__:a\n1", "__REPLY_TO__:a\n2"}));
}

// A copy held the way an earlier build held it (claimed for its poll, with
// a time) is shown by a hook once its time has passed, though that poll
// still runs, instead of waiting for the poll's end.
TEST_F(SpoolTest, AnEarlierBuildsHoldEndsWithItsTimeWhileItsPollRuns) {
  const auto started = common::process::start_time_of(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(started.has_value());
  const auto now = unix_now_secs();
  const std::string claimed_by_us = "claimed_by = " + std::to_string(::getpid()) +
                                    ", claim_started = " + std::to_string(*started);
  spool("a", "copy");
  sql("UPDATE messages SET " + claimed_by_us + ", held_until = " + std::to_string(now + 600));
  std::vector<std::string> handed;
  const auto show = [&](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
    Shown shown;
    for (const auto& row : rows) {
      handed.push_back(row.body);
      shown.shown.push_back(row.id);
    }
    return shown;
  };
  ASSERT_TRUE(show_pending("p", kdir(), show).ok());
  EXPECT_TRUE(handed.empty()) << "a hold whose time runs is kept";

  sql("UPDATE messages SET held_until = " + std::to_string(now - 1));
  ASSERT_TRUE(show_pending("p", kdir(), show).ok());
  EXPECT_EQ(handed, std::vector<std::string>{"copy"});
  EXPECT_EQ(delivered_flags(), std::vector<std::int64_t>{1});
}

TEST_F(SpoolTest, MarkCopyDeliveredTakesTheNewestMatchingRow) {
  spool("a", "same");
  spool("b", "same");
  spool("a", "same");
  spool("a", "other");
  EXPECT_TRUE(*mark_copy_delivered("p", "a", "same", kdir()));
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 1, 0}));
  EXPECT_FALSE(*mark_copy_delivered("p", "c", "same", kdir()));
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 1, 0}));
}

// A drain that hands nothing out still keeps what it tidied.
TEST_F(SpoolTest, DrainWithNothingToHandOutKeepsItsPurge) {
  sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'expired', 1, "
      "1)");
  sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('a', "
      "'old', 1, 0, 1)");
  for (int reader = 0; reader < 3; ++reader) {
    SCOPED_TRACE(reader);
    if (reader == 0) {
      EXPECT_TRUE(drain_all("p", kdir())->empty());
    } else if (reader == 1) {
      EXPECT_FALSE(drain_one("p", kdir())->has_value());
    } else {
      EXPECT_TRUE(claim_pending("p", kdir())->rows().empty());
    }
    EXPECT_TRUE(delivered_flags().empty());
    sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'expired', "
        "1, 1)");
  }
}

// Delivered rows are kept for DELIVERED_RETENTION_SECS after they were
// spooled, then deleted by a drain; undelivered rows are never.
TEST_F(SpoolTest, DeliveredRowsPastTheirRetentionAreDeleted) {
  const auto now = unix_now_secs();
  const auto old = std::to_string(now - DELIVERED_RETENTION_SECS - 60);
  const auto recent = std::to_string(now - 60);
  for (bool by_hook : {false, true}) {
    SCOPED_TRACE(by_hook ? "hook" : "drain");
    sql("DELETE FROM messages");
    sql("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'old seen', " +
        old + ", 1)");
    sql("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old waiting', " + old +
        ")");
    sql("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'recent "
        "seen', " +
        recent + ", 1)");
    if (by_hook) {
      // Rows written behind the spool's back: the marker is set by hand.
      testing_support::write_file(kdir() / "p" / std::string(HAS_MESSAGES_FILE), "");
      auto n = show_pending("p", kdir(), [](const std::vector<SpoolRow>& rows) {
        Shown shown;
        for (const auto& r : rows) shown.shown.push_back(r.id);
        return common::Result<Shown>(shown);
      });
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 1u);
    } else {
      EXPECT_EQ(*drain_all("p", kdir()), std::vector<std::string>{"__REPLY_TO__:a\nold waiting"});
    }
    EXPECT_EQ(bodies(), (std::vector<std::string>{"old waiting", "recent seen"}));
    // Handed out by now and old: the next drain deletes it.
    EXPECT_TRUE(drain_all("p", kdir())->empty());
    EXPECT_EQ(bodies(), std::vector<std::string>{"recent seen"});
  }
}

TEST_F(SpoolTest, RefusesIdsThatAreNotPlainNames) {
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a:b", "../x"}) {
    EXPECT_FALSE(spool_message(id, "a", "b", kdir()).ok()) << id;
    EXPECT_FALSE(drain_all(id, kdir()).ok()) << id;
  }
  EXPECT_FALSE(fs::exists(kdir() / "a"));
  EXPECT_FALSE(fs::exists(root() / "x"));
}

TEST_F(SpoolTest, BodiesAreStoredVerbatim) {
  const std::string body = "line1\nline2 '; DROP TABLE messages; -- <EVENT> \"q\"";
  spool("sender", body);
  EXPECT_EQ(peek_all("p", kdir())->at(0).body, body);
}

// Several sender processes and two drainer processes share one spool: every
// message is handed out exactly once.
TEST_F(SpoolTest, ConcurrentSendersAndDrainersHandEachRowOutOnce) {
  constexpr int kSenders = 8, kPerSender = 60;
  const fs::path kd = kdir();
  ASSERT_TRUE(open_spool("p", kd).ok());
  int pipes[2][2];
  std::vector<pid_t> kids;
  for (int s = 0; s < kSenders; ++s) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerSender; ++i) {
        const std::string body = std::to_string(s) + ":" + std::to_string(i);
        if (!spool_message("p", "s", body, kd).ok()) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  std::vector<pid_t> drainers;
  for (auto& p : pipes) {
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      for (int round = 0; round < 400; ++round) {
        auto texts = (round % 2) ? drain_all("p", kd) : drain_non_deferred("p", kd);
        // A spool held past the busy timeout (a disk slow to flush the
        // senders' commits) hands nothing out this round, and takes nothing.
        if (!texts.ok() && texts.error_value().is_busy()) continue;
        if (!texts.ok()) ::_exit(4);
        for (const auto& t : *texts) {
          std::string line = t + "\n";
          if (::write(p[1], line.data(), line.size()) < 0) ::_exit(5);
        }
        ::usleep(1000);
      }
      ::_exit(0);
    }
    ::close(p[1]);
    drainers.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string got;
  for (auto& p : pipes) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
  }
  for (pid_t pid : drainers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Whatever the drainers left (if they finished early) is still pending.
  auto rest = drain_all("p", kd);
  ASSERT_TRUE(rest.ok());
  for (const auto& t : *rest) got += t + "\n";

  std::map<std::string, int> seen;
  std::size_t start = 0;
  while (start < got.size()) {
    std::size_t nl = got.find('\n', start);
    std::size_t next = got.find('\n', nl + 1);  // each text is two lines: header, body
    seen[got.substr(nl + 1, next - nl - 1)]++;
    start = next + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kPerSender));
  for (const auto& [body, n] : seen) EXPECT_EQ(n, 1) << body;
}

}  // namespace

namespace {

// A process that only waits, standing in for the poll a copy is held for.
struct Sleeper {
  std::optional<testing_support::ForkedChild> child{std::in_place, []() -> int {
                                                      for (;;) ::pause();
                                                    }};
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child->pid()); }
  void end() { child.reset(); }
};

}  // namespace

TEST_F(SpoolTest, AnUnansweredCopyIsKeptFromOtherReadersWhileItsPollRuns) {
  Sleeper poll;
  spool("a", "before");
  ASSERT_TRUE(spool_unanswered_copy("p", "b", "the copy", kdir(), poll.pid()).ok());
  // Every other reader passes over it, the hook included.
  auto drained = drain_all("p", kdir());
  ASSERT_TRUE(drained.ok()) << drained.error();
  EXPECT_EQ(*drained, std::vector<std::string>{"__REPLY_TO__:a\nbefore"});
  bool handed = false;
  auto shown =
      show_pending("p", kdir(), [&](const std::vector<SpoolRow>&) -> common::Result<Shown> {
        handed = true;
        return Shown{};
      });
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_FALSE(handed);
  // The poll printed its frame after all: the copy is marked, never shown.
  auto marked = mark_copy_delivered("p", "b", "the copy", kdir());
  ASSERT_TRUE(marked.ok() && *marked);
  poll.end();
  EXPECT_TRUE(drain_all("p", kdir())->empty());
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(SpoolTest, AnUnansweredCopyGoesToEveryoneWhenItsPollLetsGoOrEnds) {
  struct Case {
    std::string name;
    std::function<void(Sleeper&)> settle;
  };
  const std::vector<Case> cases = {
      {"released", [&](Sleeper&) { ASSERT_TRUE(*release_copy("p", "b", "copy", kdir())); }},
      {"poll ended", [](Sleeper& poll) { poll.end(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kdir());
    Sleeper poll;
    ASSERT_TRUE(spool_unanswered_copy("p", "b", "copy", kdir(), poll.pid()).ok());
    EXPECT_TRUE(drain_all("p", kdir())->empty());
    c.settle(poll);
    EXPECT_EQ(*drain_all("p", kdir()), std::vector<std::string>{"__REPLY_TO__:b\ncopy"});
  }
}

TEST_F(SpoolTest, AnHeldCopyInTheOverflowIsFoundAndMarked) {
  Sleeper poll;
  spool("a", "first");  // creates the spool
  // Written as a sender that found the spool locked would write it.
  const fs::path odir = kdir() / "p" / std::string(OVERFLOW_DIR);
  fs::create_directories(odir);
  fs::permissions(odir, fs::perms::owner_all, fs::perm_options::replace);
  const auto started = common::process::start_time_of(poll.pid());
  ASSERT_TRUE(started.has_value());
  {
    std::ofstream row(odir / "00000000000000000001-1-0.row");
    row << "kiv-spool-row 2 " << unix_now_secs() << " 0 " << unix_now_secs() + 60 << " "
        << poll.pid() << " " << *started << " 1\nbthe copy";
  }
  fs::permissions(odir / "00000000000000000001-1-0.row",
                  fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  auto marked = mark_copy_delivered("p", "b", "the copy", kdir());
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_TRUE(*marked);
  EXPECT_FALSE(fs::exists(odir / "00000000000000000001-1-0.row"));
  poll.end();
  EXPECT_EQ(*drain_all("p", kdir()), std::vector<std::string>{"__REPLY_TO__:a\nfirst"});
}

class OverflowTest : public SpoolTest {
 protected:
  fs::path odir(const std::string& id = "p") { return kdir() / id / std::string(OVERFLOW_DIR); }
  void make_odir(const std::string& id = "p") {
    fs::create_directories(odir(id));
    fs::permissions(odir(id), fs::perms::owner_all, fs::perm_options::replace);
  }
  void write_row(const fs::path& file, const std::string& from, const std::string& body) {
    std::ofstream out(file);
    out << "kiv-spool-row 1 " << unix_now_secs() << " 0 " << from.size() << "\n" << from << body;
  }
  bool marker() { return has_pending_marker("p", kdir()); }
};

// Whatever sits in the overflow folder that this build cannot read is left
// exactly as it is: a row in a form a newer build writes keeps the marker up
// for that build's readers; anything that is no row of any build pins
// nothing.
TEST_F(OverflowTest, AnEntryThisBuildCannotReadIsLeftAsItIs) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool keeps_marker;
  };
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }, false},
      {"stray file", [](const fs::path& p) { std::ofstream(p) << "not a row"; }, false},
      {"a newer form",
       [](const fs::path& p) { std::ofstream(p) << "kiv-spool-row 9 1 0 {\"new\": 1}\nbody"; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kdir());
    spool("a", "real");
    make_odir();
    const fs::path entry = odir() / "00000000000000000009-1-0.row";
    c.make(entry);
    const auto before = fs::symlink_status(entry).type();
    std::string bytes;
    if (before == fs::file_type::regular) bytes = file_text(entry);
    EXPECT_EQ(*drain_all("p", kdir()), std::vector<std::string>{"__REPLY_TO__:a\nreal"});
    bool handed = false;
    ASSERT_TRUE(
        show_pending("p", kdir(), [&](const std::vector<SpoolRow>&) -> common::Result<Shown> {
          handed = true;
          return Shown{};
        }).ok());
    EXPECT_FALSE(handed);
    EXPECT_TRUE(peek_all("p", kdir())->empty());
    EXPECT_EQ(*pending_count("p", kdir()), 0);
    EXPECT_EQ(marker(), c.keeps_marker);
    ASSERT_EQ(fs::symlink_status(entry).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(file_text(entry), bytes);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry.native() + ".unreadable")));
  }
}

// A row in a form a newer build writes is no reader's here, and no purge's:
// it stays exactly as it is, however old, delivered or not.
TEST_F(SpoolTest, RowsOfANewerFormAreLeftAsTheyAre) {
  // Older than any retention, and before the row this build knows.
  sql("INSERT INTO messages (from_id, body, created_at, form) VALUES ('f', 'future', 1, 2)");
  sql("INSERT INTO messages (from_id, body, created_at, delivered, form) "
      "VALUES ('f', 'future, delivered', 1, 1, 2)");
  sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds, form) "
      "VALUES ('f', 'future, expired', 1, 1, 2)");
  spool("a", "known");
  const auto future_rows = [&] {
    auto db = open_spool("p", kdir());
    auto stmt = db->prepare(
        "SELECT id, body, delivered, claimed_by, announced, held_until FROM messages "
        "WHERE form = 2 ORDER BY id");
    std::vector<std::string> out;
    while (*stmt->step()) {
      out.push_back(std::to_string(stmt->column_int64(0)) + stmt->column_text(1) +
                    std::to_string(stmt->column_int64(2)) + std::to_string(stmt->column_int64(3)) +
                    std::to_string(stmt->column_int64(4)) + std::to_string(stmt->column_int64(5)));
    }
    return out;
  };
  const auto before = future_rows();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(*pending_count("p", kdir()), 1);
  ASSERT_EQ(peek_all("p", kdir())->size(), 1u);
  std::vector<std::string> handed;
  ASSERT_TRUE(
      show_pending("p", kdir(), [&](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
        for (const auto& r : rows) handed.push_back(r.body);
        return Shown{};
      }).ok());
  EXPECT_EQ(handed, std::vector<std::string>{"known"});
  EXPECT_EQ(*drain_all("p", kdir()), std::vector<std::string>{"__REPLY_TO__:a\nknown"});
  ASSERT_TRUE(mark_delivered("p", {1, 2, 3}, kdir()).ok());
  EXPECT_EQ(future_rows(), before);
}

// A file from before the late columns whose table cannot take one (it has
// the column under another case, which SQLite takes for the same name): the
// open fails naming the column, and no version is recorded, so the next
// open tries again instead of taking a half-built table for current.
TEST_F(SpoolTest, AnUpgradeThatFailsRecordsNoVersionAndSaysWhy) {
  ASSERT_TRUE(common::kivery::ensure_perch_dir(kdir() / "p").ok());
  {
    auto db = common::sqlite::Database::open(kdir() / "p" / "spool.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT, "
                         "created_at INTEGER, ttl_seconds INTEGER, DELIVERED INTEGER)")
                    .ok());
  }
  auto opened = open_spool("p", kdir());
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("delivered"), std::string::npos) << opened.error();
  EXPECT_FALSE(spool_message("p", "a", "x", kdir()).ok());
  auto db = common::sqlite::Database::open(kdir() / "p" / "spool.db");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*db->user_version(), 0);
}

// A hook whose mark meets a lock held past its short wait records what it
// showed and returns while the lock is still held; the next reader holding
// the lock settles the record, so nothing it showed comes back, though the
// hook has ended (its claim is one of the dead).
TEST_F(SpoolTest, AHookThatCannotMarkRecordsWhatItShowedForTheNextReader) {
  spool("a", "one");
  spool("a", "two");
  spool("a", "too long");
  int showing[2];
  int go[2];
  ASSERT_EQ(::pipe(showing), 0);
  ASSERT_EQ(::pipe(go), 0);
  const fs::path kd = kdir();
  testing_support::ForkedChild hook([&] {
    ::close(showing[0]);
    ::close(go[1]);
    auto n = show_pending(
        "p", kd,
        [&](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
          Shown shown;
          for (const auto& r : rows) {
            (r.body == "too long" ? shown.announced : shown.shown).push_back(r.id);
          }
          char c = 's';
          if (::write(showing[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) {
            return common::Error{"no go"};
          }
          return shown;
        },
        HOOK_WAITS);
    return n.ok() && *n == 2 ? 0 : 1;
  });
  ::close(showing[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(showing[0], &c, 1), 1) << "the hook never showed";
  auto holder = common::sqlite::Database::open(kdir() / "p" / "spool.db");
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  // The hook ends while the lock is still held.
  EXPECT_EQ(hook.wait(), 0);
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  ::close(showing[0]);
  ::close(go[1]);
  EXPECT_EQ(*drain_all("p", kdir()), std::vector<std::string>{"__REPLY_TO__:a\ntoo long"});
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1, 1}));
  EXPECT_TRUE(fs::is_empty(kdir() / "p" / std::string(SHOWN_DIR)));
  EXPECT_FALSE(has_pending_marker("p", kdir()));
}

TEST_F(OverflowTest, ALinkedOverflowFolderIsNeverRead) {
  spool("a", "alpha's own");
  make_odir("beta");
  write_row(odir("beta") / "00000000000000000001-1-0.row", "x", "meant for beta");
  fs::create_directory_symlink("../beta/" + std::string(OVERFLOW_DIR), odir());
  EXPECT_EQ(*drain_all("p", kdir()), std::vector<std::string>{"__REPLY_TO__:a\nalpha's own"});
  EXPECT_TRUE(fs::exists(odir("beta") / "00000000000000000001-1-0.row"));
  auto beta = drain_all("beta", kdir());
  ASSERT_TRUE(beta.ok()) << beta.error();
  EXPECT_EQ(*beta, std::vector<std::string>{"__REPLY_TO__:x\nmeant for beta"});
}

TEST_F(OverflowTest, AFileWhoseRemovalWasCutShortIsNeverTakenTwiceHoweverOld) {
  spool("a", "first");
  make_odir();
  const fs::path file = odir() / "00000000000000000001-1-0.row";
  write_row(file, "b", "once only");
  EXPECT_EQ(*drain_all("p", kdir()),
            (std::vector<std::string>{"__REPLY_TO__:a\nfirst", "__REPLY_TO__:b\nonce only"}));
  // The reader was killed before it removed the file, and the row has since
  // grown older than the retention of delivered rows.
  write_row(file, "b", "once only");
  sql("UPDATE messages SET created_at = created_at - 2 * " +
      std::to_string(DELIVERED_RETENTION_SECS));
  EXPECT_TRUE(drain_all("p", kdir())->empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(drain_all("p", kdir())->empty());
}

// A message tried again after a failure that left it unknown whether its
// row went in: the row that try got is looked for first, so the message
// ends in the spool once, and a hook is told of it either way.
TEST_F(SpoolTest, AMessageTriedAgainAfterAnUnsureFailureIsStoredOnce) {
  struct Case {
    const char* name;
    const char* before;  // the row with id 1 when the try runs, if any
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"the earlier try's row went in", "tried again", {"tried again"}},
      {"the row id names another message", "another", {"another", "tried again"}},
      {"nothing went in", nullptr, {"tried again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = common::kivery::perch_dir("p");
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (c.before) spool("a", c.before);
    fs::remove(dir / common::spool::HAS_MESSAGES_FILE, ec);  // settled by a reader
    ASSERT_TRUE(spool_message_again("p", "a", "tried again", kdir(), 1).ok());
    EXPECT_EQ(bodies(), c.after);
    EXPECT_TRUE(fs::exists(dir / common::spool::HAS_MESSAGES_FILE));
  }
}
