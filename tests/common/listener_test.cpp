/*
 * Drives a PerchListener over real loopback connections: its registry row, receiving one frame per
 * connection, the limits on waiting, and what is left behind when it ends. The fixture binds
 * listeners and plays the sender, finding the port through the registry. Many tests end the
 * listener by closing an inner scope, so the checks after that brace see the row, the record and
 * the port as the destructor left them. Small frames are sent and then received on the same
 * thread, which works because the kernel holds queued connections and their bytes until they are
 * accepted.
 */
#include "common/listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/kivery.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/socket.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using common::listener::PerchListener;
using common::protocol::MAX_FRAME_LEN;
using common::socket::TcpStream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds the big-endian length prefix of a frame by hand, so that a test can announce a length
// that does not match the payload: be32(10) gives the bytes 00 00 00 0A.
std::string be32(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

// The pid is pasted in as raw JSON, so the caller chooses its type: 123 makes a number, "\"BUSY\""
// a string. The other fields are fixed, so comparing the whole file also shows that nothing but
// the pid changed.
std::string record_with_pid(const std::string& pid_json) {
  return R"({"kiv_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":)" +
         pid_json +
         R"(,"session_id":"s-1","state":"listener","parent_pid":77,"cwd":"/repo/foo",)"
         R"("project_history":["kiv"]})";
}

std::string our_pid_text() { return std::to_string(common::process::current_pid()); }

class ListenerTest : public testing_support::TempHomeTest {
 protected:
  fs::path kivery() const { return common::kivery::kivery_dir(); }

  // For binds that are expected to succeed; the test of a failing bind calls PerchListener::bind
  // itself. The cap limits how long a single receive call may wait.
  PerchListener bind(const std::string& id, std::chrono::milliseconds cap = 500ms) {
    auto listener = PerchListener::bind(id, cap);
    EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error());
    return std::move(*listener);
  }

  // Reads the row the way a sender would, so a wrong registration also breaks the tests that
  // connect. A missing row is recorded as a failure and gives an empty string.
  std::string address_of(const std::string& id) const {
    auto address = common::registry::lookup_address(id, kivery());
    EXPECT_TRUE(address.has_value()) << id;
    return address.value_or("");
  }

  TcpStream connect_to(const std::string& id) const {
    auto stream = TcpStream::connect_loopback(address_of(id), 2s);
    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error());
    return stream.ok() ? std::move(*stream) : TcpStream();
  }

  /// What `deliver` does: one frame on a fresh connection, then close.
  void send(const std::string& id, const std::string& from, const std::string& body) const {
    TcpStream stream = connect_to(id);
    EXPECT_TRUE(common::protocol::write_frame(stream, from, body).ok());
  }

  // Writes the bytes as they are, without framing. The stream closes on return, so a prefix that
  // promises more than was sent leaves the listener with a cut-off frame.
  void send_raw(const std::string& id, const std::string& bytes) const {
    TcpStream stream = connect_to(id);
    EXPECT_TRUE(stream.write_all(bytes).ok());
  }

  /// Calls recv until a payload arrives or `limit` passes.
  static std::optional<std::string> recv_within(PerchListener& listener,
                                                std::chrono::milliseconds limit) {
    // A single receive call may come back empty before the deadline, because its cap ran out or
    // because a connection brought no valid frame, hence the loop. Tests that need to see such an
    // empty turn call recv_blocking_until directly.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto payload = listener.recv_blocking_until(deadline)) return payload;
    }
    return std::nullopt;
  }

  fs::path info_path(const std::string& id) const { return common::kivery::info_file(id); }
};

/// True when the far side closed the connection (rather than leaving it open
/// until the deadline).
bool closed_by_peer(TcpStream& stream) {
  char c;
  // Asks for one byte. A failure other than the deadline means the connection is gone, and only
  // the error text tells the two apart. A byte that does arrive counts as not closed.
  auto st = stream.read_exact(&c, 1, Clock::now() + 5s);
  return !st.ok() && st.error() != "timed out";
}

TEST_F(ListenerTest, BindRegistersTheRealPortWithOurPid) {
  PerchListener listener = bind("alpha");
  const std::string address = address_of("alpha");
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  EXPECT_EQ(common::registry::lookup_pid("alpha", kivery()), common::process::current_pid());
  // The registered port is the one really listening.
  send("alpha", "bob", "hello");
  // A named sender becomes a first line ahead of the body, while an empty sender adds no such
  // line. The payload ends in a newline either way.
  EXPECT_EQ(recv_within(listener, 5s), "__REPLY_TO__:bob\nhello\n");
  send("alpha", "", "anon");
  EXPECT_EQ(recv_within(listener, 5s), "anon\n");
  // bind writes no perch file.
  EXPECT_FALSE(fs::exists(info_path("alpha")));
}

TEST_F(ListenerTest, BindReportsARegistryFailure) {
  fs::create_directories(kivery() / ".registry");  // a directory cannot be opened as a database
  auto listener = PerchListener::bind("alpha", 500ms);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().rfind("Failed to register address: ", 0), 0u) << listener.error();
}

TEST_F(ListenerTest, OneWaitIsBoundedByTheDeadlineAndTheCap) {
  struct Case {
    const char* id;
    std::chrono::milliseconds deadline_in;
    std::chrono::milliseconds cap;
    std::chrono::milliseconds not_before;
  };
  // The wait is the smaller of the time left and the cap: 100 ms for "near", 150 ms for "capped",
  // and none for "past", whose deadline is already over. The lower bound of 80 ms leaves slack for
  // timers, and the common upper bound of 2 s leaves room for a slow machine.
  const Case cases[] = {
      {"past", -50ms, 500ms, 0ms},
      {"near", 100ms, 500ms, 80ms},
      {"capped", 60s, 150ms, 80ms},
  };
  for (const Case& c : cases) {
    PerchListener listener = bind(c.id, c.cap);
    const auto start = Clock::now();
    EXPECT_EQ(listener.recv_blocking_until(start + c.deadline_in), std::nullopt) << c.id;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.not_before) << c.id;
    EXPECT_LT(took, 2s) << c.id;
  }
}

TEST_F(ListenerTest, LargestFrameIsServedAndAnOversizedOneDoesNotStopTheNext) {
  PerchListener listener = bind("alpha");
  {
    // The newline that closes the payload takes the last byte, so the body has to be one byte
    // shorter than the limit.
    const std::string body(MAX_FRAME_LEN - 1, 'a');  // anonymous payload of exactly the limit
    TcpStream stream = connect_to("alpha");
    common::Status written;
    // A frame this large may not fit into the socket buffers, so writing it on the receiving
    // thread could block with nobody reading.
    std::thread writer([&] { written = common::protocol::write_frame(stream, "", body); });
    auto payload = recv_within(listener, 10s);
    // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program. The join also makes it valid to read
    // written here.
    writer.join();
    ASSERT_TRUE(written.ok());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->size(), MAX_FRAME_LEN);
  }
  send_raw("alpha", be32(MAX_FRAME_LEN + 1) + "xyz");
  send("alpha", "bob", "next");
  // The oversized frame uses up one receive call and yields nothing; the next call serves the
  // connection behind it.
  EXPECT_EQ(listener.recv_blocking_until(Clock::now() + 5s), std::nullopt);
  EXPECT_EQ(recv_within(listener, 5s), "__REPLY_TO__:bob\nnext\n");
}

TEST_F(ListenerTest, BrokenFramesYieldNothingAndTheListenerGoesOn) {
  PerchListener listener = bind("alpha");
  send_raw("alpha", be32(3) + "a\xff\n");  // not UTF-8
  send_raw("alpha", be32(10) + "abc");     // closed mid-payload
  // Two bytes are fewer than the four of a length prefix. The explicit count keeps the NULs in the
  // string.
  send_raw("alpha", std::string("\x00\x00", 2));
  send("alpha", "bob", "after");
  // Connections are served in order of arrival and a broken one costs one call, so three empty
  // results come before the good frame.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listener.recv_blocking_until(Clock::now() + 5s), std::nullopt) << i;
  }
  EXPECT_EQ(recv_within(listener, 5s), "__REPLY_TO__:bob\nafter\n");
}

TEST_F(ListenerTest, StallingPeersCannotHoldTheListener) {
  PerchListener listener = bind("alpha");
  // One peer sends nothing, the other stops after 4 of the 10 bytes it announced. Both stay open
  // and queue ahead of the good sender, so the listener can only get past them by giving up on
  // them itself.
  TcpStream silent = connect_to("alpha");
  TcpStream half = connect_to("alpha");
  ASSERT_TRUE(half.write_all(be32(10) + "abcd").ok());
  send("alpha", "bob", "behind them");
  const auto start = Clock::now();
  EXPECT_EQ(recv_within(listener, 20s), "__REPLY_TO__:bob\nbehind them\n");
  // This bound covers both stalls together, not each one.
  EXPECT_LT(Clock::now() - start, 15s);
  // Both stalled connections were dropped, not left open.
  EXPECT_TRUE(closed_by_peer(silent));
  EXPECT_TRUE(closed_by_peer(half));
}

TEST_F(ListenerTest, AnotherUsersConnectionIsDroppedUnread) {
  if (!testing_support::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  // One wait covers the child's start-up.
  PerchListener listener = bind("alpha", 5s);
  // Looked up before the fork, so the child needs no access to the registry once it has changed
  // user.
  const std::string address = address_of("alpha");
  // A complete frame from another user, whose sender stays connected until
  // the listener lets go of it.
  testing_support::ForkedChild stranger([&] {
    // Each failing step has its own exit code: 2 for changing user, 3 for connecting or writing, 4
    // for a connection that was left open. The value compared after wait() therefore tells which
    // step failed.
    if (!testing_support::become_nobody()) return 2;
    auto s = TcpStream::connect_loopback(address, 2s);
    if (!s.ok() || !common::protocol::write_frame(*s, "eve", "injected").ok()) return 3;
    return closed_by_peer(*s) ? 0 : 4;
  });
  EXPECT_EQ(listener.recv_blocking_until(Clock::now() + 5s), std::nullopt);
  EXPECT_EQ(stranger.wait(), 0);
  send("alpha", "bob", "mine");
  EXPECT_EQ(recv_within(listener, 5s), "__REPLY_TO__:bob\nmine\n");
}

TEST_F(ListenerTest, DrainPendingTakesWhatIsQueuedWithoutWaiting) {
  PerchListener listener = bind("alpha");
  const auto start = Clock::now();
  EXPECT_TRUE(listener.drain_pending().empty());
  EXPECT_LT(Clock::now() - start, 2s);
  send("alpha", "a", "1");
  send("alpha", "", "2");
  send("alpha", "c", "3");
  // The three senders have finished before this call, so one drain returns their payloads in
  // arrival order and a second finds nothing.
  EXPECT_EQ(listener.drain_pending(),
            (std::vector<std::string>{"__REPLY_TO__:a\n1\n", "2\n", "__REPLY_TO__:c\n3\n"}));
  EXPECT_TRUE(listener.drain_pending().empty());
}

TEST_F(ListenerTest, ArmedEndDeletesOurRowAndMarksTheRecordBusy) {
  testing_support::write_file(info_path("alpha"), record_with_pid(our_pid_text()));
  testing_support::write_file(common::kivery::ready_file("alpha"), "");
  struct stat before {};
  // Has to run before the listener ends, since it keeps the inode of the original file for the
  // comparison below.
  ASSERT_EQ(::stat(info_path("alpha").c_str(), &before), 0);
  std::string address;
  {
    PerchListener listener = bind("alpha");
    address = address_of("alpha");
  }
  EXPECT_EQ(common::registry::lookup_address("alpha", kivery()), std::nullopt);
  EXPECT_EQ(testing_support::read_file(info_path("alpha")), record_with_pid("\"BUSY\""));
  EXPECT_TRUE(fs::exists(common::kivery::ready_file("alpha")));
  // Rewritten through a new file and a rename, not in place.
  struct stat after {};
  ASSERT_EQ(::stat(info_path("alpha").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // The port is closed.
  EXPECT_FALSE(TcpStream::connect_loopback(address, 2s).ok());
}

TEST_F(ListenerTest, ArmedEndWithoutARecordOnlyDeletesTheRow) {
  { PerchListener listener = bind("alpha"); }
  EXPECT_EQ(common::registry::lookup_address("alpha", kivery()), std::nullopt);
  EXPECT_FALSE(fs::exists(info_path("alpha")));
  // Without a record, the end must not create even the directory that would hold it.
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("alpha")));
}

TEST_F(ListenerTest, DisarmedEndChangesNeitherRowNorRecord) {
  const std::string record = record_with_pid(our_pid_text());
  testing_support::write_file(info_path("alpha"), record);
  std::string address;
  {
    PerchListener listener = bind("alpha");
    address = address_of("alpha");
    listener.disarm();
  }
  EXPECT_EQ(common::registry::lookup_address("alpha", kivery()), address);
  EXPECT_EQ(common::registry::lookup_pid("alpha", kivery()), common::process::current_pid());
  EXPECT_EQ(testing_support::read_file(info_path("alpha")), record);
}

TEST_F(ListenerTest, RowAndRecordTakenOverByAnotherProcessSurviveOurEnd) {
  const fs::path kivery_dir = kivery();
  std::uint32_t other_pid = 0;
  {
    PerchListener listener = bind("alpha");
    // A later poll of the same perch, in another process, registers itself
    // and writes its own pid into the record.
    testing_support::ForkedChild later([&] {
      // Runs in the child, so current_pid() is the child's pid, and both the record and the row
      // end up carrying it.
      const auto pid = std::to_string(common::process::current_pid());
      testing_support::write_file(info_path("alpha"), record_with_pid(pid));
      return common::registry::register_address("alpha", "127.0.0.1:1", kivery_dir).ok() ? 0 : 1;
    });
    other_pid = static_cast<std::uint32_t>(later.pid());
    // Waiting inside the scope makes sure the takeover is complete before the listener ends. The
    // row and the record then hold a pid that is not ours, and the end has to leave both alone.
    ASSERT_EQ(later.wait(), 0);
  }
  EXPECT_EQ(common::registry::lookup_address("alpha", kivery_dir), "127.0.0.1:1");
  EXPECT_EQ(common::registry::lookup_pid("alpha", kivery_dir), other_pid);
  EXPECT_EQ(testing_support::read_file(info_path("alpha")),
            record_with_pid(std::to_string(other_pid)));
}

TEST_F(ListenerTest, EndHandsQueuedFramesToTheOrphanHook) {
  // Declared outside the scope because the hook writes to it while the listener is being
  // destroyed.
  std::vector<std::string> orphans;
  std::string address;
  {
    PerchListener listener = bind("alpha");
    listener.set_on_orphan_frame([&](const std::string& payload) { orphans.push_back(payload); });
    address = address_of("alpha");
    // Nothing receives these two frames, so they are still queued when the scope closes.
    send("alpha", "bob", "first");
    send("alpha", "", "second");
  }
  EXPECT_EQ(orphans, (std::vector<std::string>{"__REPLY_TO__:bob\nfirst\n", "second\n"}));
  EXPECT_EQ(common::registry::lookup_address("alpha", kivery()), std::nullopt);
  EXPECT_FALSE(TcpStream::connect_loopback(address, 2s).ok());
}

TEST_F(ListenerTest, ASenderConnectingDuringTheEndIsStillHandedOver) {
  std::vector<std::string> orphans;
  {
    PerchListener listener = bind("alpha");
    const std::string address = address_of("alpha");
    // The first hand-over stands in for a sender that looked the address up
    // before the row was deleted and connects while the listener is ending.
    listener.set_on_orphan_frame([&](const std::string& payload) {
      orphans.push_back(payload);
      // Only the first hand-over opens a connection. Without this check the late frame would
      // trigger another sender in turn, and the end would keep finding new frames.
      if (orphans.size() != 1) return;
      auto late = TcpStream::connect_loopback(address, 2s);
      ASSERT_TRUE(late.ok());
      ASSERT_TRUE(common::protocol::write_frame(*late, "carol", "late").ok());
    });
    send("alpha", "bob", "early");
  }
  // The late frame arrives after the early one, which shows that the port still accepts
  // connections while queued frames are being handed over.
  EXPECT_EQ(orphans,
            (std::vector<std::string>{"__REPLY_TO__:bob\nearly\n", "__REPLY_TO__:carol\nlate\n"}));
}

TEST_F(ListenerTest, DisarmedEndStillHandsQueuedFramesOver) {
  std::vector<std::string> orphans;
  {
    PerchListener listener = bind("alpha");
    listener.set_on_orphan_frame([&](const std::string& payload) { orphans.push_back(payload); });
    send("alpha", "bob", "queued");
    // Disarming protects the row and the record, but does not switch off the hand-over: the frame
    // queued before it still reaches the hook.
    listener.disarm();
  }
  EXPECT_EQ(orphans, (std::vector<std::string>{"__REPLY_TO__:bob\nqueued\n"}));
  EXPECT_TRUE(common::registry::lookup_address("alpha", kivery()).has_value());
}

TEST_F(ListenerTest, AFailingHookDoesNotStopTheEnd) {
  testing_support::write_file(info_path("alpha"), record_with_pid(our_pid_text()));
  int calls = 0;
  {
    PerchListener listener = bind("alpha");
    // An exception that escaped from a destructor would terminate the process. The end has to
    // absorb it, go on to the second frame, and still delete the row and mark the record.
    listener.set_on_orphan_frame([&](const std::string&) {
      ++calls;
      throw std::runtime_error("spool unavailable");
    });
    send("alpha", "bob", "one");
    send("alpha", "bob", "two");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(common::registry::lookup_address("alpha", kivery()), std::nullopt);
  EXPECT_EQ(testing_support::read_file(info_path("alpha")), record_with_pid("\"BUSY\""));
}

TEST_F(ListenerTest, OnlyTheLastOwnerOfAMovedListenerEndsIt) {
  // The optional lets the test destroy the moved-from listener at a chosen point, while its
  // successor is still alive.
  std::optional<PerchListener> first(bind("alpha"));
  PerchListener second = std::move(*first);
  first.reset();
  // The row and the open port now belong to the second listener, so destroying the empty first one
  // must affect neither.
  EXPECT_TRUE(common::registry::lookup_address("alpha", kivery()).has_value());
  send("alpha", "bob", "still here");
  EXPECT_EQ(recv_within(second, 5s), "__REPLY_TO__:bob\nstill here\n");

  PerchListener other = bind("beta");
  second = std::move(other);  // the listener assigned over ends
  EXPECT_EQ(common::registry::lookup_address("alpha", kivery()), std::nullopt);
  EXPECT_TRUE(common::registry::lookup_address("beta", kivery()).has_value());
}

TEST_F(ListenerTest, MarkPidBusyTouchesOnlyOurOwnReadableRecord) {
  const fs::path path = info_path("alpha");
  const std::string ours = our_pid_text();
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // Only a numeric pid equal to ours is replaced. The same digits in quotes are a string and stay
  // as they are. An absent value stands for no file, so the "missing" case also shows that none is
  // created.
  const Case cases[] = {
      {"ours", record_with_pid(ours), record_with_pid("\"BUSY\"")},
      {"another pid", record_with_pid("1"), record_with_pid("1")},
      {"already busy", record_with_pid("\"BUSY\""), record_with_pid("\"BUSY\"")},
      {"our pid as text", record_with_pid("\"" + ours + "\""), record_with_pid("\"" + ours + "\"")},
      {"unparseable", std::string("{not json"), std::string("{not json")},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, otherwise "missing" would start with a file in place.
    fs::remove(path);
    if (c.before) testing_support::write_file(path, *c.before);
    common::listener::mark_pid_busy(path, common::process::current_pid());
    if (c.after) {
      EXPECT_EQ(testing_support::read_file(path), *c.after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(path)) << c.name;
    }
  }
}

}  // namespace
