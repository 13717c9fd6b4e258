#include "kiv/send.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/listener.h"
#include "common/messaging/protocol.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/platform/socket.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace kiv::send;
using common::listener::PerchListener;
using Clock = std::chrono::steady_clock;

namespace {

class SendTest : public testing_support::TempHomeTest {
 protected:
  fs::path kdir() { return common::kivery::kivery_dir(); }
  std::vector<common::spool::SpoolRow> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, kdir());
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }
  void register_raw(const std::string& id, const std::string& address, std::int64_t pid) {
    auto db = common::registry::open_registry(kdir());
    ASSERT_TRUE(db.ok());
    // As a build that kept no owner start writes a row.
    auto stmt = db->prepare(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 't')");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, id).ok());
    ASSERT_TRUE(stmt->bind(2, address).ok());
    ASSERT_TRUE(stmt->bind(3, pid).ok());
    ASSERT_TRUE(stmt->run().ok());
    common::registry::note_registry_change(kdir());
  }
  // A port nobody listens on (bound, then closed).
  std::string closed_address() {
    auto l = common::socket::TcpListener::bind_loopback();
    EXPECT_TRUE(l.ok());
    return *l->local_address();
  }
  // A pid that no process holds any more.
  std::int64_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }
};

// Serves one frame on a thread, as a poll would: takes it and answers its
// payload.
std::future<std::optional<std::string>> serve_one(PerchListener& l) {
  return std::async(std::launch::async, [&l]() -> std::optional<std::string> {
    auto frame = l.recv_blocking_until(Clock::now() + std::chrono::seconds(5));
    if (!frame) return std::nullopt;
    frame->take();
    return frame->payload();
  });
}

TEST_F(SendTest, UnregisteredTargetIsSpooledWithMarker) {
  auto route = deliver_body("target", "me", "hello");
  ASSERT_TRUE(route.ok()) << route.error();
  EXPECT_EQ(*route, Route::Spool);
  auto rows = spooled("target");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "me");
  EXPECT_EQ(rows[0].body, "hello");
  EXPECT_TRUE(fs::exists(common::kivery::perch_dir("target") / ".has-messages"));
}

TEST_F(SendTest, ListeningTargetGetsTheExactPayload) {
  const std::pair<std::string, std::string> cases[] = {
      {"me", "__REPLY_TO__:me\nline1\nline2\n"},
      {"", "line1\nline2\n"},
  };
  for (const auto& [from, payload] : cases) {
    auto l = PerchListener::bind("target", std::chrono::milliseconds(500));
    ASSERT_TRUE(l.ok()) << l.error();
    auto got = serve_one(*l);
    auto route = deliver_or_spool("target", from, "line1\nline2");
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(*route, Route::Listener);
    EXPECT_EQ(got.get(), payload);
    EXPECT_TRUE(spooled("target").empty());
  }
}

// A sender's cached address never outlives the row it came from: a perch
// registered again elsewhere, or no longer registered, is followed at once,
// even while its earlier listener still listens.
TEST_F(SendTest, ListenerThatMovesOrGoesIsFollowed) {
  auto first = PerchListener::bind("target", std::chrono::milliseconds(500));
  ASSERT_TRUE(first.ok()) << first.error();
  auto got = serve_one(*first);
  EXPECT_EQ(*deliver_body("target", "me", "one"), Route::Listener);
  EXPECT_EQ(got.get(), "__REPLY_TO__:me\none\n");
  EXPECT_TRUE(fs::exists(kdir() / common::registry::ADDRESS_CACHE_DIR_NAME / "target"));

  auto second = PerchListener::bind("target", std::chrono::milliseconds(500));
  ASSERT_TRUE(second.ok()) << second.error();
  got = serve_one(*second);
  EXPECT_EQ(*deliver_body("target", "me", "two"), Route::Listener);
  EXPECT_EQ(got.get(), "__REPLY_TO__:me\ntwo\n");

  ASSERT_TRUE(common::registry::unregister("target", kdir()).ok());
  EXPECT_EQ(*deliver_body("target", "me", "three"), Route::Spool);
  const auto rows = spooled("target");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "three");
}

// The sender reads the registry as it finds it, never setting it up: a
// registry that is missing, empty or damaged names no listener, so the
// message is spooled, and the read leaves the file as it was.
TEST_F(SendTest, RegistryTheReadCannotUseSpools) {
  const fs::path file = kdir() / ".registry";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"damaged", std::string(4096, 'x')},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    if (content) std::ofstream(file, std::ios::binary) << *content;
    const std::string target = std::string("t-") + name;
    auto route = deliver_body(target, "me", "m");
    ASSERT_TRUE(route.ok()) << route.error();
    EXPECT_EQ(*route, Route::Spool);
    EXPECT_EQ(spooled(target).size(), 1u);
    EXPECT_EQ(fs::exists(file), content.has_value());
    if (content) {
      EXPECT_EQ(fs::file_size(file), content->size());
    }
  }
}

// Another process writing the registry (its write lock held) does not hold
// a sender up: the read sees the rows last committed.
TEST_F(SendTest, ListenerIsReachedWhileAWriterHoldsTheRegistry) {
  auto l = PerchListener::bind("target", std::chrono::milliseconds(500));
  ASSERT_TRUE(l.ok()) << l.error();
  auto writer = common::registry::open_registry(kdir());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(writer->exec("DELETE FROM agents").ok());
  auto got = serve_one(*l);
  auto route = deliver_body("target", "me", "m");
  ASSERT_TRUE(writer->exec("ROLLBACK").ok());
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(*route, Route::Listener);
  EXPECT_EQ(got.get(), "__REPLY_TO__:me\nm\n");
  EXPECT_TRUE(spooled("target").empty());
}

TEST_F(SendTest, AnonymousSpoolRowHasEmptySender) {
  ASSERT_TRUE(deliver_body_anonymous("target", "x").ok());
  EXPECT_EQ(spooled("target").at(0).from_id, "");
}

TEST_F(SendTest, RefusedAddressOfDeadOwnerDropsTheRow) {
  register_raw("target", closed_address(), dead_pid());
  EXPECT_EQ(*deliver_body("target", "me", "m"), Route::Spool);
  EXPECT_FALSE(common::registry::lookup_address("target", kdir()));
  EXPECT_EQ(spooled("target").size(), 1u);
}

TEST_F(SendTest, RefusedAddressOfLiveOwnerKeepsTheRow) {
  register_raw("target", closed_address(), ::getpid());
  EXPECT_EQ(*deliver_body("target", "me", "m"), Route::Spool);
  EXPECT_TRUE(common::registry::lookup_address("target", kdir()));
  EXPECT_EQ(spooled("target").size(), 1u);
}

TEST_F(SendTest, UnparseableOrForeignAddressIsNeverTried) {
  for (const char* address : {"not an address", "10.0.0.1:80", "127.0.0.1:0", "127.0.0.1:99999"}) {
    register_raw("target", address, ::getpid());
    EXPECT_EQ(*deliver_body("target", "me", "m"), Route::Spool) << address;
    EXPECT_EQ(common::registry::lookup_address("target", kdir()), address);
  }
  EXPECT_EQ(spooled("target").size(), 4u);
}

// A row left by a dead listener must not hand the message to whoever holds
// the port now.
TEST_F(SendTest, DeadOwnersPortIsNotTrustedEvenWhenSomeoneListens) {
  auto stranger = common::socket::TcpListener::bind_loopback();
  ASSERT_TRUE(stranger.ok());
  register_raw("target", *stranger->local_address(), dead_pid());
  EXPECT_EQ(*deliver_body("target", "me", "secret"), Route::Spool);
  EXPECT_FALSE(stranger->wait_readable(0));
  EXPECT_FALSE(common::registry::lookup_address("target", kdir()));
}

// A row of an older build keeps no owner start: it still reaches its
// listener when its pid is a copy of kiv (here the test itself).
TEST_F(SendTest, RowWithoutOwnerStartReachesAListenerOfOurs) {
  auto l = PerchListener::bind("target", std::chrono::milliseconds(500));
  ASSERT_TRUE(l.ok()) << l.error();
  const auto address = common::registry::lookup("target", kdir())->address;
  register_raw("target", address, ::getpid());
  ASSERT_FALSE(common::registry::lookup("target", kdir())->pid_start);
  auto got = serve_one(*l);
  EXPECT_EQ(*deliver_body("target", "me", "m"), Route::Listener);
  EXPECT_EQ(got.get(), "__REPLY_TO__:me\nm\n");
}

// A row's pid counts only for the process that wrote the row. One whose pid
// was given to another process since (it shows another start), or an older
// build's row whose pid now runs something else than kiv, must not hand the
// message to whoever listens at its address: it is spooled, and the stale
// row goes.
TEST_F(SendTest, RowWhoseOwnerIsGoneReachesNoListener) {
  testing_support::ChildSpec sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  sleeper.discard_stdout = true;
  testing_support::ChildProcess other_program(sleeper);
  const auto own_start = common::process::start_time_of(::getpid());
  ASSERT_TRUE(own_start.has_value());
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::optional<std::uint64_t> pid_start;
  };
  const Case cases[] = {
      {"our pid with a later start", static_cast<std::uint32_t>(::getpid()), *own_start + 1},
      {"our pid with an earlier start", static_cast<std::uint32_t>(::getpid()), *own_start - 1},
      {"older build's row, pid runs another program",
       static_cast<std::uint32_t>(other_program.pid()), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stranger = common::socket::TcpListener::bind_loopback();
    ASSERT_TRUE(stranger.ok());
    ASSERT_TRUE(common::registry::restore(
                    "target", {*stranger->local_address(), c.pid, "t", c.pid_start}, kdir())
                    .ok());
    EXPECT_EQ(*deliver_body("target", "me", "secret"), Route::Spool);
    EXPECT_FALSE(stranger->wait_readable(0));
    EXPECT_FALSE(common::registry::lookup("target", kdir()));
  }
  EXPECT_EQ(spooled("target").size(), 3u);
}

// What a killed poll's row becomes once its pid and its port went to another
// user's listener: the row names a live process of theirs, on a port they
// listen on. The message is spooled and their listener reads nothing.
TEST_F(SendTest, ListenerOfAnotherUserReadsNothing) {
  if (!testing_support::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  int address_pipe[2], done_pipe[2], count_pipe[2];
  ASSERT_EQ(::pipe(address_pipe), 0);
  ASSERT_EQ(::pipe(done_pipe), 0);
  ASSERT_EQ(::pipe(count_pipe), 0);
  testing_support::ForkedChild theirs([&] {
    // Only the test's end of the done pipe may stay open, or its close is
    // never seen here.
    ::close(done_pipe[1]);
    if (!testing_support::become_nobody()) return 2;
    auto listener = common::socket::TcpListener::bind_loopback();
    if (!listener.ok()) return 3;
    const std::string address = *listener->local_address() + "\n";
    if (::write(address_pipe[1], address.data(), address.size()) !=
        static_cast<ssize_t>(address.size())) {
      return 4;
    }
    // Reads whatever reaches it until the test says it is done.
    std::vector<common::socket::TcpStream> streams;
    std::uint64_t received = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < give_up) {
      pollfd done{done_pipe[0], POLLIN, 0};
      if (::poll(&done, 1, 0) > 0) break;
      std::vector<const common::socket::TcpStream*> open;
      for (const auto& st : streams) open.push_back(&st);
      const auto ready = common::socket::wait_any(&*listener, open, 20);
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (!ready.streams[i] || !streams[i].is_open()) continue;
        char buf[4096];
        const auto got = streams[i].read_now(buf, sizeof buf);
        if (got.ok()) {
          received += *got;
        } else {
          streams[i].close();
        }
      }
      if (ready.listener) {
        if (auto conn = listener->accept(); conn.ok()) streams.push_back(std::move(*conn));
      }
    }
    const std::string count = std::to_string(received);
    return ::write(count_pipe[1], count.data(), count.size()) > 0 ? 0 : 5;
  });
  ::close(address_pipe[1]);
  ::close(done_pipe[0]);
  ::close(count_pipe[1]);
  std::string address;
  for (char c; ::read(address_pipe[0], &c, 1) == 1 && c != '\n';) address.push_back(c);
  ASSERT_FALSE(address.empty()) << "their listener did not start";
  const auto their_pid = static_cast<std::uint32_t>(theirs.pid());
  ASSERT_TRUE(
      common::registry::restore(
          "bob", {address, their_pid, "t", common::process::start_time_of(their_pid)}, kdir())
          .ok());

  const auto route = deliver_body("bob", "alice", "SECRET for bob");
  ::close(done_pipe[1]);
  std::string count;
  for (char c; ::read(count_pipe[0], &c, 1) == 1;) count.push_back(c);
  EXPECT_EQ(theirs.wait(), 0);
  ::close(address_pipe[0]);
  ::close(count_pipe[0]);
  ASSERT_TRUE(route.ok()) << route.error();
  EXPECT_EQ(*route, Route::Spool);
  EXPECT_EQ(count, "0") << "their listener read the message";
  const auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "SECRET for bob");
}

TEST_F(SendTest, PayloadTooLargeForAFrameIsSpooled) {
  auto l = PerchListener::bind("target", std::chrono::milliseconds(100));
  ASSERT_TRUE(l.ok());
  const std::string body(common::protocol::MAX_FRAME_LEN, 'x');  // + header + LF: too large
  EXPECT_EQ(*deliver_body("target", "me", body), Route::Spool);
  EXPECT_FALSE(l->recv_blocking_until(Clock::now()));
  auto rows = spooled("target");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body.size(), body.size());
}

TEST_F(SendTest, BodyThatIsNotUtf8IsSpooledNotSentToBeRefused) {
  auto l = PerchListener::bind("target", std::chrono::milliseconds(100));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*deliver_body("target", "me", "bad \xFF byte"), Route::Spool);
  EXPECT_EQ(spooled("target").size(), 1u);
}

// A listener that dies with the frame still unread resets the connection;
// the sender spools the message instead of counting it delivered. The
// listener takes the connection and looks at the frame without reading it,
// and is killed only once the whole frame has arrived: the sender got past
// its owner check and its connect, so only the reset can spool the message.
TEST_F(SendTest, FrameUnreadByADyingListenerIsSpooled) {
  const std::string payload = common::protocol::format_payload("me", "must not be lost");
  const std::size_t frame_size = 4 + payload.size();  // the length, then the payload
  int ready[2];
  int seen[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(seen), 0);
  testing_support::ForkedChild child([&] {
    ::close(ready[0]);
    ::close(seen[0]);
    auto l = common::socket::TcpListener::bind_loopback();
    if (!l.ok()) return 1;
    if (!common::registry::register_address("target", *l->local_address(), kdir()).ok()) return 2;
    if (::write(ready[1], "r", 1) != 1) return 3;
    const auto limit = static_cast<int>(testing_support::WAIT_LIMIT.count());
    if (!l->wait_readable(limit)) return 4;
    auto conn = l->accept();
    if (!conn.ok()) return 5;
    std::string frame(frame_size, '\0');
    bool failed = false;
    const bool whole = testing_support::eventually([&] {
      auto n = conn->read_now(frame.data(), frame.size(), /*peek=*/true);
      failed = !n.ok();
      return failed || *n == frame.size();
    });
    if (!whole || failed) return 6;
    // Tells what has arrived, all of it still unread, and waits to be killed.
    const std::string arrived = frame.substr(4);
    if (::write(seen[1], arrived.data(), arrived.size()) != static_cast<ssize_t>(arrived.size())) {
      return 7;
    }
    ::pause();
    return 0;
  });
  // Only the child writes: a child that ends early ends these pipes.
  ::close(ready[1]);
  ::close(seen[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the listener did not register";
  std::string arrived;
  std::thread killer([&] {
    pollfd p{seen[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(testing_support::WAIT_LIMIT.count())) == 1) {
      std::string buf(payload.size() + 1, '\0');
      const ssize_t n = ::read(seen[0], buf.data(), buf.size());
      if (n > 0) arrived.assign(buf.data(), static_cast<std::size_t>(n));
    }
    ::kill(child.pid(), SIGKILL);
  });
  auto route = deliver_body("target", "me", "must not be lost");
  killer.join();
  ::close(ready[0]);
  ::close(seen[0]);
  ASSERT_EQ(arrived, payload) << "the frame never arrived whole at the listener; it ended with "
                              << child.wait();
  ASSERT_TRUE(route.ok()) << route.error();
  EXPECT_EQ(*route, Route::Spool);
  auto rows = spooled("target");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "me");
  EXPECT_EQ(rows[0].body, "must not be lost");
}

TEST_F(SendTest, SpoolFailureIsReported) {
  // A file where the perch directory should be: nothing can be spooled.
  testing_support::write_file(kdir() / "blocked", "x");
  auto route = deliver_body("blocked", "me", "m");
  EXPECT_FALSE(route.ok());
}

TEST_F(SendTest, TargetProbes) {
  using common::types::InfoJson;
  using common::types::PerchState;
  using common::types::PidValue;
  auto write = [&](const std::string& id, PidValue pid, std::optional<std::uint32_t> parent,
                   bool ready, std::optional<std::uint64_t> parent_start = std::nullopt) {
    InfoJson info = InfoJson::create(id, "listen", 1, "s", PerchState::Listener, parent, {});
    info.pid = pid;
    info.parent_start = parent_start;
    ASSERT_TRUE(common::kivery::write_info(id, info).ok());
    if (ready) testing_support::write_file(common::kivery::ready_file(id), "");
  };
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto dead = static_cast<std::uint32_t>(dead_pid());
  write("busy", PidValue::text("BUSY"), {}, true);
  write("alive", PidValue::number(me), {}, true);
  write("dead", PidValue::number(dead), {}, true);
  write("dead-parent-alive", PidValue::number(dead), me, true);
  write("not-ready", PidValue::number(me), {}, false);
  // A perch whose listener ended is up while its session's Claude process
  // runs: the same process, by its start when the record keeps it.
  const auto my_start = *common::process::start_time_of(me);
  write("busy-parent-alive", PidValue::text("BUSY"), me, true, my_start);
  write("busy-parent-gone", PidValue::text("BUSY"), dead, true);
  write("busy-parent-pid-reused", PidValue::text("BUSY"), me, true, my_start + 1);
  write("dead-parent-pid-reused", PidValue::number(dead), me, true, my_start + 1);
  const std::pair<const char*, bool> cases[] = {
      {"busy", true},
      {"alive", true},
      {"dead", false},
      {"dead-parent-alive", true},
      {"not-ready", false},
      {"missing", false},
      {"busy-parent-alive", true},
      {"busy-parent-gone", false},
      {"busy-parent-pid-reused", false},
      {"dead-parent-pid-reused", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(is_target_alive(id), want) << id;
  EXPECT_TRUE(perch_exists("busy"));
  fs::create_directories(common::kivery::perch_dir("bare"));
  EXPECT_FALSE(perch_exists("bare"));
}

}  // namespace
