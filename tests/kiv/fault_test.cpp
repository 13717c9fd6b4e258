// Faults from outside, met by the real program: a registry or spool locked
// by another process past the busy timeout, a perch directory that is
// read-only or removed under a running poll, a full disk, and garbage in a
// spool or a perch record. Each must end in a clear error or a quiet
// fallback, never a crash, a hang, or a message dropped without a word.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite_db.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::eventually;
using testing_support::run_kiv;
using testing_support::RunResult;
using testing_support::TmpfsMount;

// A tmpfs that could not be mounted skips the test, but fails it under
// CI=true, where the machine is meant to allow it.
#define KIV_NEED_MOUNT(mount)                                              \
  do {                                                                     \
    if (!(mount).ok()) {                                                   \
      if (::testing_support::under_ci()) FAIL() << "cannot mount a tmpfs"; \
      GTEST_SKIP() << "cannot mount a tmpfs here";                         \
    }                                                                      \
  } while (0)

namespace {

// Fills the file system holding `file` with that one file, to its last
// byte: large writes while they fit, then ever smaller ones.
void fill_up(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(64 * 1024, 'f');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

// Creates empty files in `dir` until no inode is left; answers how many.
int use_every_inode(const fs::path& dir) {
  int made = 0;
  for (;; ++made) {
    std::ofstream f(dir / ("inode-" + std::to_string(made)));
    if (!f) return made;
  }
}

// True when `text` is exactly one line, ending in a line feed.
bool one_line(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

// Longer than the busy timeout, so every statement that needs the lock
// gives up at least once while it is held.
constexpr auto kLockHold = 6500ms;

// Holds a write lock on one database for as long as the object lives. With
// `shut_out_readers` the connection also takes the file for itself, which
// in WAL mode keeps even readers (and the journal-mode setting of every
// other opener) waiting.
class HeldLock {
 public:
  HeldLock(const fs::path& path, bool shut_out_readers) {
    auto db = common::sqlite::Database::open(path);
    EXPECT_TRUE(db.ok()) << db.error();
    if (!db.ok()) return;
    db_ = std::make_unique<common::sqlite::Database>(std::move(*db));
    if (shut_out_readers) {
      EXPECT_TRUE(db_->exec("PRAGMA locking_mode=EXCLUSIVE").ok());
    }
    auto st = db_->exec("BEGIN EXCLUSIVE");
    EXPECT_TRUE(st.ok()) << st.error();
    // A first write makes the exclusive mode take the file's own lock.
    if (shut_out_readers) (void)db_->exec("CREATE TABLE IF NOT EXISTS held_lock (x)");
    taken_ = Clock::now();
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Keeps the lock until it has been held for `at_least`, then lets go.
  void release_after(Clock::duration at_least) {
    std::this_thread::sleep_until(taken_ + at_least);
    release();
  }
  void release() {
    if (!db_) return;
    (void)db_->exec("ROLLBACK");
    db_.reset();
  }

 private:
  std::unique_ptr<common::sqlite::Database> db_;
  Clock::time_point taken_ = Clock::now();
};

std::string hook_input(const std::string& session) {
  return R"({"session_id":")" + session + R"(","hook_event_name":"PreToolUse"})";
}

class FaultTest : public testing_support::TempHomeTest {
 protected:
  FaultTest() { env_.unset("KIV_SESSION_ID"); }

  fs::path kdir() { return common::kivery::kivery_dir(); }

  // Bodies of the undelivered rows; fails the test when the spool cannot
  // be read.
  std::vector<std::string> pending(const std::string& id) {
    auto rows = common::spool::peek_all(id, kdir());
    EXPECT_TRUE(rows.ok()) << rows.error();
    std::vector<std::string> bodies;
    if (rows.ok()) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }

  // Bodies of the undelivered rows, or one entry saying the spool could not
  // be read: for waits that read while a poll may hold the lock.
  std::vector<std::string> pending_or_unreadable(const std::string& id) {
    auto rows = common::spool::peek_all(id, kdir());
    if (!rows.ok()) return {"(unreadable: " + rows.error() + ")"};
    std::vector<std::string> bodies;
    for (const auto& r : *rows) bodies.push_back(r.body);
    return bodies;
  }

  void spool(const std::string& id, const std::string& body) {
    ASSERT_TRUE(common::spool::spool_message(id, "bob", body, kdir()).ok());
  }

  static RunResult kiv(const std::vector<std::string>& args,
                       std::optional<std::string> input = std::nullopt) {
    RunResult r = run_kiv(args, std::move(input));
    EXPECT_FALSE(r.timed_out) << "kiv " << args.front() << " hung";
    EXPECT_TRUE(r.exit.exited) << "kiv " << args.front() << " died of signal " << r.exit.signal;
    return r;
  }

  std::unique_ptr<ChildProcess> start_poll(const std::string& id,
                                           std::vector<std::string> extra = {}) {
    ChildSpec spec;
    spec.program = testing_support::kiv_exe();
    spec.args = {"poll", id, "listen", "--timeout", "200"};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(spec);
  }

  bool serving(const std::string& id, const ChildProcess& poll) {
    return testing_support::poll_is_up(id, static_cast<std::uint32_t>(poll.pid()));
  }

  // Ends a poll with SIGTERM; its status must be a clean exit.
  static void stop(ChildProcess& poll) {
    ASSERT_TRUE(poll.send_signal(SIGTERM));
    auto end = poll.finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited) << "signal " << end->signal;
    EXPECT_EQ(end->code, 0);
  }

  // The next line the poll prints that holds `text`; nothing when none came.
  static std::optional<std::string> line_with(ChildProcess& poll, const std::string& text) {
    for (;;) {
      auto line = poll.read_line();
      if (!line) return std::nullopt;
      if (line->find(text) != std::string::npos) return line;
    }
  }
};

// ---- locks held past the busy timeout ----

// Another process holding the spool's lock (one stopped while it held it,
// say) does not make a send fail: the message waits beside the table and
// takes its place in it once the lock is free, after what was there before.
TEST_F(FaultTest, SendIntoALockedSpoolWaitsBesideItAndArrivesOnceItIsFree) {
  testing_support::make_perch({.id = "alice"});
  spool("alice", "before");
  {
    HeldLock lock(kdir() / "alice" / "spool.db", false);
    const RunResult r = kiv({"send", "alice", "bob"}, "blocked");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(pending("alice"), (std::vector<std::string>{"before", "blocked"}));
  EXPECT_EQ(kiv({"send", "alice", "bob"}, "after").exit.code, 0);
  EXPECT_EQ(pending("alice"), (std::vector<std::string>{"before", "blocked", "after"}));
}

TEST_F(FaultTest, PollKeepsServingThroughALockedSpoolAndDrainsOnceItIsFree) {
  spool("alice", "waited in the spool");
  HeldLock lock(kdir() / "alice" / "spool.db", false);
  auto poll = start_poll("alice");
  ASSERT_TRUE(eventually([&] { return serving("alice", *poll); }));

  // The listener road needs no spool lock: a send goes through at once.
  const RunResult r = kiv({"send", "alice", "bob"}, "straight to the listener");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_TRUE(line_with(*poll, "straight to the listener").has_value());

  // The spooled row waits for a drain that can take the lock.
  lock.release_after(kLockHold);
  EXPECT_TRUE(line_with(*poll, "waited in the spool").has_value());
  // The row is marked delivered only after its line is out.
  EXPECT_TRUE(eventually([&] { return pending_or_unreadable("alice").empty(); }))
      << "never marked delivered";
  stop(*poll);
  EXPECT_EQ(poll->out().find("waited in the spool"), std::string::npos) << "delivered twice";
}

TEST_F(FaultTest, HookCheckAgainstALockedSpoolShowsNothingAtOnceAndLeavesItPending) {
  testing_support::make_perch({.id = "alice", .session = "sess-lock"});
  spool("alice", "for the hook");
  {
    // A stopped drain, or someone inspecting the spool, holds its write lock:
    // the hook neither waits out the busy timeout nor fails the tool call.
    HeldLock lock(kdir() / "alice" / "spool.db", false);
    for (int call = 0; call < 2; ++call) {
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = kiv({"hook-check"}, hook_input("sess-lock"));
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r.exit.code, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_LT(took, std::chrono::milliseconds(common::sqlite::BUSY_TIMEOUT_MS) * 3 / 4);
    }
  }
  EXPECT_EQ(pending("alice"), std::vector<std::string>{"for the hook"});
  const RunResult again = kiv({"hook-check"}, hook_input("sess-lock"));
  EXPECT_EQ(again.exit.code, 0) << again.err;
  EXPECT_NE(again.out.find("for the hook"), std::string::npos);
  EXPECT_TRUE(pending("alice").empty());
}

TEST_F(FaultTest, SendPastARegistryShutToReadersSpoolsTheMessage) {
  ASSERT_TRUE(common::registry::open_registry(kdir()).ok());
  HeldLock lock(kdir() / ".registry", true);
  // No address can be read, so the message goes to the spool.
  const RunResult r = kiv({"send", "alice", "bob"}, "via the spool");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(pending("alice"), std::vector<std::string>{"via the spool"});
}

TEST_F(FaultTest, PollThatCannotRegisterSaysSoAndEnds) {
  ASSERT_TRUE(common::registry::open_registry(kdir()).ok());
  HeldLock lock(kdir() / ".registry", false);
  auto poll = start_poll("alice");
  // It tries again while the registry stays locked, then gives up.
  auto end = poll->finish(common::listener::REGISTER_WAIT + testing_support::WAIT_LIMIT);
  ASSERT_TRUE(end.has_value()) << "poll hung";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
  EXPECT_NE(poll->err().find("kiv: poll: "), std::string::npos) << poll->err();
  EXPECT_NE(poll->err().find("locked"), std::string::npos) << poll->err();
}

TEST_F(FaultTest, SendToADeadOwnersRowUnderARegistryWriteLockStillSpools) {
  // A registered owner that is gone: the sender's clean-up of its row waits
  // for the lock and fails, and the message must still reach the spool.
  testing_support::ForkedChild gone([] { return 0; });
  const auto dead_pid = static_cast<std::uint32_t>(gone.pid());
  gone.wait();
  {
    auto db = common::registry::open_registry(kdir());
    ASSERT_TRUE(db.ok());
    auto stmt =
        db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, std::string_view("alice")).ok());
    ASSERT_TRUE(stmt->bind(2, std::string_view("127.0.0.1:9")).ok());
    ASSERT_TRUE(stmt->bind(3, std::int64_t{dead_pid}).ok());
    ASSERT_TRUE(stmt->bind(4, std::string_view("x")).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  HeldLock lock(kdir() / ".registry", false);
  const RunResult r = kiv({"send", "alice", "bob"}, "owner is gone");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(pending("alice"), std::vector<std::string>{"owner is gone"});
}

// ---- read-only and vanished perch directories ----

TEST_F(FaultTest, ReadOnlyPerchDirectory) {
  const fs::path dir = kdir() / "alice";
  TmpfsMount mount(dir, "1m");
  if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  testing_support::make_perch({.id = "alice", .session = "sess-ro"});
  spool("alice", "kept");
  ASSERT_TRUE(mount.set_read_only(true));

  const RunResult send = kiv({"send", "alice", "bob"}, "nowhere to go");
  EXPECT_EQ(send.exit.code, 1);
  EXPECT_NE(send.err.find("kiv: send: could not deliver the message to 'alice'"), std::string::npos)
      << send.err;

  const RunResult hook = kiv({"hook-check"}, hook_input("sess-ro"));
  EXPECT_EQ(hook.out, "");

  auto poll = start_poll("alice");
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value()) << "poll hung";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
  EXPECT_NE(poll->err().find("kiv: poll: cannot set up perch 'alice'"), std::string::npos)
      << poll->err();
  EXPECT_FALSE(common::registry::lookup_address("alice", kdir()).has_value());

  for (const auto& args :
       std::vector<std::vector<std::string>>{{"list", "--all"}, {"stop", "alice"}}) {
    SCOPED_TRACE(args.front());
    (void)kiv(args);
  }

  ASSERT_TRUE(mount.set_read_only(false));
  EXPECT_EQ(pending("alice"), std::vector<std::string>{"kept"});
}

TEST_F(FaultTest, AFullDiskNeverShowsTheSameMessageTwice) {
  const fs::path dir = kdir() / "alice";
  TmpfsMount mount(dir, "1m");
  if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  testing_support::make_perch({.id = "alice", .session = "sess-full"});
  const std::vector<std::string> bodies = {"full-0", "full-1", "full-2"};
  for (const auto& body : bodies) spool("alice", body);
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  std::string shown;
  for (int call = 0; call < 3; ++call) {
    const RunResult r = kiv({"hook-check"}, hook_input("sess-full"));
    EXPECT_TRUE(r.exit.exited) << r.err;
    shown += r.out;
  }
  for (const auto& body : bodies) {
    std::size_t n = 0;
    for (auto at = shown.find(body); at != std::string::npos; at = shown.find(body, at + 1)) ++n;
    EXPECT_LE(n, 1u) << body << " shown again though it could not be marked";
  }
  fs::remove(dir / "filler");
  shown += kiv({"hook-check"}, hook_input("sess-full")).out;
  for (const auto& body : bodies) {
    EXPECT_NE(shown.find(body), std::string::npos) << body << " never shown";
  }
  EXPECT_TRUE(pending("alice").empty());
}

TEST_F(FaultTest, PerchDirectoryRemovedUnderARunningPoll) {
  auto poll = start_poll("alice");
  ASSERT_TRUE(eventually([&] { return serving("alice", *poll); }));
  // The poll may still be opening its spool beside "ready" while the folder
  // goes: remove until a removal meets nothing new in the way.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    fs::remove_all(kdir() / "alice", ec);
    return !ec;
  }));
  // Its "ready" file is gone: the poll takes that as a stop from outside.
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value()) << "poll hung";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_FALSE(common::registry::lookup_address("alice", kdir()).has_value());

  const RunResult r = kiv({"send", "alice", "bob"}, "for later");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(pending("alice"), std::vector<std::string>{"for later"});
}

// ---- a full disk ----

// A send that ran out of room ends with status 1 and says why.
void expect_send_failed(int status, const std::string& err) {
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("kiv: send: could not deliver the message to 'alice'"), std::string::npos)
      << err;
}

TEST_F(FaultTest, SendOnAFullDiskFailsAndTheSpoolStaysReadable) {
  const fs::path dir = kdir() / "alice";
  TmpfsMount mount(dir, "256k");
  if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  spool("alice", "small");
  const RunResult big = kiv({"send", "alice", "bob"}, std::string(1 << 20, 'x'));
  expect_send_failed(big.exit.code, big.err);
  EXPECT_NE(big.err.find("No space left on device"), std::string::npos) << big.err;
  EXPECT_EQ(big.err.find("readonly"), std::string::npos) << big.err;
  EXPECT_EQ(pending("alice"), std::vector<std::string>{"small"});
  // Room for a small one is still there once the failed write is gone.
  EXPECT_EQ(kiv({"send", "alice", "bob"}, "still fits").exit.code, 0);
  EXPECT_EQ(pending("alice"), (std::vector<std::string>{"small", "still fits"}));
}

// What a full disk or a file system without a free inode makes `send` say:
// one line naming the file and the system's cause, advice that fits (not
// only the doctor's fix of a broken spool), exit 1, and nothing stored that
// no hook would see.
TEST_F(FaultTest, SendOnAFileSystemThatRefusesToStoreSaysWhichFileAndWhy) {
  struct Case {
    const char* name;
    const char* mount_options;
    bool spool_exists;  // the perch's spool was made before the fault
    const char* file;   // the file the line must name
  };
  const Case cases[] = {
      {"no inode for the marker", "1m,nr_inodes=64", true, ".has-messages"},
      {"no space for a new spool", "256k", false, "spool.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = kdir() / "alice";
    std::error_code ec;
    fs::remove_all(dir, ec);
    TmpfsMount mount(dir, c.mount_options);
    KIV_NEED_MOUNT(mount);
    testing_support::make_perch({.id = "alice", .session = "sess-refused"});
    if (c.spool_exists) {
      // Made and drained, so no marker stands.
      spool("alice", "drained");
      ASSERT_NE(kiv({"hook-check"}, hook_input("sess-refused")).out.find("drained"),
                std::string::npos);
      ASSERT_FALSE(common::spool::has_pending_marker("alice", kdir()));
      ASSERT_GT(use_every_inode(dir), 0);
    } else {
      fill_up(dir / "filler");
    }
    const RunResult r = kiv({"send", "alice", "bob"}, "nowhere to keep it");
    EXPECT_EQ(r.exit.code, 1) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find("kiv: send: could not deliver the message to 'alice'"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("free space"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("readonly"), std::string::npos) << r.err;

    // Room again: what send refused is nowhere, and what it takes now
    // reaches the hook.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("inode-") || name == "filler") fs::remove(it->path());
    }
    EXPECT_EQ(kiv({"hook-check"}, hook_input("sess-refused")).out.find("nowhere"),
              std::string::npos);
    EXPECT_TRUE(pending("alice").empty());
    ASSERT_EQ(kiv({"send", "alice", "bob"}, "room again").exit.code, 0);
    EXPECT_NE(kiv({"hook-check"}, hook_input("sess-refused")).out.find("room again"),
              std::string::npos);
  }
}

// A poll that printed a row and then met a full disk when marking it says
// so, ends with status 1, and the row is shown exactly once more.
TEST_F(FaultTest, APollThatCannotMarkWhatItPrintedSaysSoAndItIsShownOnceMore) {
  const fs::path dir = kdir() / "alice";
  TmpfsMount mount(dir, "2m");
  KIV_NEED_MOUNT(mount);
  testing_support::make_perch({.id = "alice", .session = "sess-mark"});
  // Longer than a pipe holds: the poll stays in its print, its claim
  // written, until the test reads; the disk fills meanwhile.
  const std::string body = "marked-" + std::string(150 * 1024, 'm');
  spool("alice", body);
  auto poll = start_poll("alice");
  ASSERT_TRUE(eventually([&] {
    auto db = common::spool::open_spool("alice", kdir());
    if (!db.ok()) return false;
    auto stmt = db->prepare("SELECT claimed_by FROM messages WHERE delivered = 0");
    if (!stmt.ok()) return false;
    auto row = stmt->step();
    return row.ok() && *row && stmt->column_int64(0) != 0;
  }));
  fill_up(dir / "filler");
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value()) << "poll hung";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
  EXPECT_NE(poll->out().find("marked-mmm"), std::string::npos);
  EXPECT_TRUE(one_line(poll->err())) << poll->err();
  EXPECT_NE(poll->err().find("could not be marked delivered"), std::string::npos) << poll->err();
  EXPECT_NE(poll->err().find("No space left on device"), std::string::npos) << poll->err();
  EXPECT_NE(poll->err().find("spool.db"), std::string::npos) << poll->err();

  fs::remove(dir / "filler");
  EXPECT_EQ(pending("alice").size(), 1u) << "not handed back for once more";
  const RunResult again = kiv({"poll", "alice", "--once", "--timeout", "200"});
  EXPECT_EQ(again.exit.code, 0) << again.err;
  EXPECT_NE(again.out.find("marked-mmm"), std::string::npos);
  EXPECT_TRUE(pending("alice").empty()) << "shown more than once more";
}

// A hook whose disk fills between its claim and its mark can keep no
// record of what it showed: the rows come back once it has ended and are
// shown once more, never more, and none is lost.
TEST_F(FaultTest, AHookWhoseDiskFillsBeforeItsMarkShowsEachMessageOnceMore) {
  const fs::path dir = kdir() / "alice";
  TmpfsMount mount(dir, "1m");
  KIV_NEED_MOUNT(mount);
  testing_support::make_perch({.id = "alice", .session = "sess-fills"});
  const std::vector<std::string> bodies = {"fills-0", "fills-1", "fills-2"};
  for (const auto& body : bodies) spool("alice", body);
  const fs::path shown_file = root() / "shown-by-first-hook";
  testing_support::ForkedChild hook([&] {
    std::string shown;
    auto done = common::spool::show_pending(
        "alice", kdir(),
        [&](const std::vector<common::spool::SpoolRow>& rows)
            -> common::Result<common::spool::Shown> {
          common::spool::Shown out;
          for (const auto& row : rows) {
            shown += row.body + "\n";
            out.shown.push_back(row.id);
          }
          // Out, as a hook's output is; then the disk fills.
          testing_support::write_file(shown_file, shown);
          fill_up(dir / "filler");
          return out;
        },
        common::spool::HOOK_WAITS);
    return done.ok() ? 0 : 1;
  });
  ASSERT_TRUE(hook.wait_for(testing_support::WAIT_LIMIT).has_value()) << "hook hung";
  std::string shown = testing_support::read_file(shown_file);
  ASSERT_NE(shown, "");
  // While the disk stays full, nothing is shown again.
  shown += kiv({"hook-check"}, hook_input("sess-fills")).out;
  fs::remove(dir / "filler");
  for (int call = 0; call < 3; ++call) shown += kiv({"hook-check"}, hook_input("sess-fills")).out;
  for (const auto& body : bodies) {
    std::size_t n = 0;
    for (auto at = shown.find(body); at != std::string::npos; at = shown.find(body, at + 1)) ++n;
    EXPECT_GE(n, 1u) << body << " never shown";
    EXPECT_LE(n, 2u) << body << " shown more than once more";
  }
  EXPECT_TRUE(pending("alice").empty());
}

TEST_F(FaultTest, SendPastAFileSizeLimitFailsAndTheSpoolStaysReadable) {
  spool("alice", "small");
  const fs::path body = root() / "big-body";
  testing_support::write_file(body, std::string(1 << 20, 'x'));
  const fs::path err = root() / "send-stderr";
  const std::string exe = testing_support::kiv_exe().string();
  testing_support::ForkedChild sender([&] {
    const int in = ::open(body.c_str(), O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) return 120;
    const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, 2) < 0) return 120;
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 121;
    ::execl(exe.c_str(), exe.c_str(), "send", "alice", "bob", static_cast<char*>(nullptr));
    return 122;
  });
  const int status = sender.wait();
  expect_send_failed(status, testing_support::read_file(err));
  EXPECT_EQ(pending("alice"), std::vector<std::string>{"small"});
  EXPECT_EQ(kiv({"send", "alice", "bob"}, "still fits").exit.code, 0);
  EXPECT_EQ(pending("alice"), (std::vector<std::string>{"small", "still fits"}));
}

// ---- garbage on disk ----

TEST_F(FaultTest, CorruptSpoolIsReportedAndLeftAlone) {
  testing_support::make_perch({.id = "alice", .session = "sess-bad-spool"});
  const fs::path file = kdir() / "alice" / "spool.db";
  const std::string garbage(8192, '\x5a');
  testing_support::write_file(file, garbage);

  const RunResult send = kiv({"send", "alice", "bob"}, "into garbage");
  EXPECT_EQ(send.exit.code, 1);
  EXPECT_NE(send.err.find("kiv: send: could not deliver the message to 'alice'"), std::string::npos)
      << send.err;

  // No message was ever spooled, so the hook has nothing to read and never
  // opens the file.
  const RunResult quiet = kiv({"hook-check"}, hook_input("sess-bad-spool"));
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.exit.code, 0) << quiet.err;
  // Once a message is said to wait, the hook says it cannot read the spool.
  testing_support::write_file(kdir() / "alice" / ".has-messages", "");
  const RunResult hook = kiv({"hook-check"}, hook_input("sess-bad-spool"));
  EXPECT_EQ(hook.out, "");
  EXPECT_EQ(hook.exit.code, 1);
  EXPECT_NE(hook.err.find("kiv: hook-check: cannot read the spool of 'alice'"), std::string::npos)
      << hook.err;

  // A poll still serves its listener.
  auto poll = start_poll("alice");
  ASSERT_TRUE(eventually([&] { return serving("alice", *poll); }));
  EXPECT_EQ(kiv({"send", "alice", "bob"}, "through the listener").exit.code, 0);
  EXPECT_TRUE(line_with(*poll, "through the listener").has_value());
  EXPECT_EQ(kiv({"list", "--all"}).exit.code, 0);
  stop(*poll);
  EXPECT_EQ(kiv({"stop", "alice"}).exit.code, 0);

  EXPECT_EQ(testing_support::read_file(file), garbage);
}

TEST_F(FaultTest, CorruptPerchRecordCountsAsNoRecord) {
  const std::string good = common::types::to_json_text(common::types::InfoJson::create(
      "alice", "listen", 1, "sess-bad-info", common::types::PerchState::Listener, std::nullopt,
      std::nullopt));
  std::string duplicated = good;
  duplicated.insert(1, R"("pid":2,)");
  const std::vector<std::pair<std::string, std::string>> records = {
      {"garbage", std::string("\x01\x02\xff not json at all", 20)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"duplicate keys", duplicated},
      {"empty", ""},
  };
  for (const auto& [name, text] : records) {
    SCOPED_TRACE(name);
    fs::remove_all(kdir());
    testing_support::make_perch({.id = "alice", .session = "sess-bad-info"});
    testing_support::write_file(common::kivery::info_file("alice"), text);
    spool("alice", "waiting");

    const RunResult send = kiv({"send", "alice", "bob"}, "sent");
    EXPECT_EQ(send.exit.code, 0) << send.err;
    // No usable record holds the session: the hook finds no perch.
    const RunResult hook = kiv({"hook-check"}, hook_input("sess-bad-info"));
    EXPECT_EQ(hook.exit.code, 0) << hook.err;
    EXPECT_EQ(hook.out, "");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"list", "--all"}, {"stop", "alice"}, {"stop", "--all"}}) {
      SCOPED_TRACE(args.back());
      (void)kiv(args);
    }
    EXPECT_EQ(pending("alice"), (std::vector<std::string>{"waiting", "sent"}));

    // A poll writes a fresh record and hands out what waited.
    auto poll = start_poll("alice");
    ASSERT_TRUE(eventually([&] { return serving("alice", *poll); }));
    EXPECT_TRUE(line_with(*poll, "waiting").has_value());
    EXPECT_TRUE(line_with(*poll, "sent").has_value());
    stop(*poll);
    EXPECT_TRUE(common::kivery::read_info("alice").has_value());
  }
}

}  // namespace
