#include "common/messaging/listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/protocol.h"
#include "common/messaging/registry.h"
#include "common/platform/process.h"
#include "common/platform/socket.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using common::listener::Frame;
using common::listener::PerchListener;
using common::protocol::MAX_FRAME_LEN;
using common::socket::PeerClose;
using common::socket::TcpStream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string be32(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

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

  PerchListener bind(const std::string& id, std::chrono::milliseconds cap = 500ms) {
    auto listener = PerchListener::bind(id, cap);
    EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error());
    return std::move(*listener);
  }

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

  /// What `deliver` does: one frame on a fresh connection, kept open (as a
  /// real sender keeps it until the listener closes) to the test's end.
  void send(const std::string& id, const std::string& from, const std::string& body) {
    TcpStream stream = connect_to(id);
    EXPECT_TRUE(common::protocol::write_frame(stream, from, body).ok());
    held_.push_back(std::move(stream));
  }

  void send_raw(const std::string& id, const std::string& bytes) {
    TcpStream stream = connect_to(id);
    EXPECT_TRUE(stream.write_all(bytes).ok());
    held_.push_back(std::move(stream));
  }

  /// Calls recv until a frame arrives or `limit` passes.
  static std::optional<Frame> frame_within(PerchListener& listener,
                                           std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto frame = listener.recv_blocking_until(deadline)) return frame;
    }
    return std::nullopt;
  }

  /// Calls recv until a frame arrives or `limit` passes, takes it and
  /// answers its payload.
  static std::optional<std::string> recv_within(PerchListener& listener,
                                                std::chrono::milliseconds limit) {
    auto frame = frame_within(listener, limit);
    if (!frame) return std::nullopt;
    EXPECT_TRUE(frame->take());
    return frame->payload();
  }

  /// Every payload taken, in order, up to and including the first that is
  /// `last` (or until the generous wait limit passes). Frames come out in
  /// the order they were sent, so anything sent before `last` that was
  /// ever going to come out is in the list.
  static std::vector<std::string> all_until(PerchListener& listener, const std::string& last) {
    std::vector<std::string> payloads;
    const auto deadline = Clock::now() + testing_support::WAIT_LIMIT;
    while (Clock::now() < deadline && (payloads.empty() || payloads.back() != last)) {
      if (auto frame = listener.recv_blocking_until(deadline)) {
        frame->take();
        payloads.push_back(frame->payload());
      }
    }
    return payloads;
  }

  fs::path info_path(const std::string& id) const { return common::kivery::info_file(id); }

  /// The senders' connections, open until the test ends.
  std::vector<TcpStream> held_;
};

/// True when the far side closed the connection (rather than leaving it open
/// until the deadline).
bool closed_by_peer(TcpStream& stream) {
  char c;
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

TEST_F(ListenerTest, BindOutwaitsARegistryLockedPastTheBusyTimeout) {
  // Another writer holds the registry for longer than one try waits.
  auto holder = common::registry::open_registry(kivery());
  ASSERT_TRUE(holder.ok()) << holder.error();
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  std::optional<common::Result<PerchListener>> bound;
  const auto start = Clock::now();
  std::thread binder([&] { bound.emplace(PerchListener::bind("alpha", 500ms)); });
  std::this_thread::sleep_until(start + std::chrono::milliseconds(common::sqlite::BUSY_TIMEOUT_MS) +
                                1s);
  EXPECT_TRUE(holder->exec("COMMIT").ok());
  binder.join();
  ASSERT_TRUE(bound && bound->ok()) << (bound ? bound->error() : "no answer");
  EXPECT_EQ(common::registry::lookup_pid("alpha", kivery()), common::process::current_pid());
}

TEST_F(ListenerTest, OneWaitIsBoundedByTheDeadlineAndTheCap) {
  struct Case {
    const char* id;
    std::chrono::milliseconds deadline_in;
    std::chrono::milliseconds cap;
    std::chrono::milliseconds not_before;
  };
  const Case cases[] = {
      {"past", -50ms, 500ms, 0ms},
      {"near", 100ms, 500ms, 80ms},
      {"capped", 60s, 150ms, 80ms},
      // A zero cap would make a caller's loop spin: it is raised.
      {"zero-cap", 60s, 0ms, 8ms},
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
    // Far larger than the socket's buffers: the frame is still held by its
    // last byte until it is taken.
    // An anonymous payload of exactly the limit (the body and its line
    // feed), its bytes made before the connection: the listener gives a
    // connection only a short while to deliver its frame, which a busy
    // machine should spend moving the bytes, not making them.
    const std::string bytes = be32(MAX_FRAME_LEN) + std::string(MAX_FRAME_LEN - 1, 'a') + "\n";
    TcpStream stream = connect_to("alpha");
    common::Status written;
    std::thread writer([&] { written = stream.write_all(bytes); });
    auto frame = frame_within(listener, testing_support::WAIT_LIMIT);
    writer.join();
    ASSERT_TRUE(written.ok());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload().size(), MAX_FRAME_LEN);
    EXPECT_EQ(stream.await_peer_close(Clock::now() + 200ms), PeerClose::TimedOut);
    EXPECT_TRUE(frame->take());
    EXPECT_EQ(stream.await_peer_close(Clock::now() + 5s), PeerClose::Closed);
  }
  TcpStream oversized = connect_to("alpha");
  ASSERT_TRUE(oversized.write_all(be32(MAX_FRAME_LEN + 1) + "xyz").ok());
  send("alpha", "bob", "next");
  EXPECT_EQ(all_until(listener, "__REPLY_TO__:bob\nnext\n"),
            (std::vector<std::string>{"__REPLY_TO__:bob\nnext\n"}));
  // Refused with a reset, so its sender would spool it.
  EXPECT_EQ(oversized.await_peer_close(Clock::now() + 5s), PeerClose::Reset);
}

TEST_F(ListenerTest, BrokenFramesYieldNothingAndTheListenerGoesOn) {
  PerchListener listener = bind("alpha");
  send_raw("alpha", be32(3) + "a\xff\n");  // not UTF-8
  send_raw("alpha", be32(10) + "abc");     // closed mid-payload
  send_raw("alpha", std::string("\x00\x00", 2));
  send("alpha", "bob", "after");
  EXPECT_EQ(all_until(listener, "__REPLY_TO__:bob\nafter\n"),
            (std::vector<std::string>{"__REPLY_TO__:bob\nafter\n"}));
}

TEST_F(ListenerTest, EmptyFrameIsServed) {
  PerchListener listener = bind("alpha");
  send_raw("alpha", be32(0));
  EXPECT_EQ(recv_within(listener, 5s), "");
}

TEST_F(ListenerTest, StallingPeersCannotHoldTheListener) {
  PerchListener listener = bind("alpha", 5s);
  std::vector<TcpStream> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(connect_to("alpha"));
  TcpStream half = connect_to("alpha");
  ASSERT_TRUE(half.write_all(be32(10) + "abcd").ok());
  send("alpha", "bob", "behind them");
  EXPECT_EQ(recv_within(listener, 20s), "__REPLY_TO__:bob\nbehind them\n");
  // It came while the stalled connections were still open: nobody waited
  // for them.
  EXPECT_EQ(half.await_peer_close(Clock::now()), PeerClose::TimedOut);
  // They are dropped with a reset once their time is up.
  EXPECT_EQ(listener.recv_blocking_until(Clock::now() + common::listener::FRAME_READ_LIMIT + 1s),
            std::nullopt);
  EXPECT_EQ(half.await_peer_close(Clock::now() + 5s), PeerClose::Reset);
  for (auto& s : silent) EXPECT_EQ(s.await_peer_close(Clock::now() + 5s), PeerClose::Reset);
}

TEST_F(ListenerTest, FrameCountsAsTakenOnlyOnceTaken) {
  PerchListener listener = bind("alpha");
  struct Case {
    const char* name;
    bool take;
    PeerClose seen;
  };
  for (const Case c :
       {Case{"taken", true, PeerClose::Closed}, Case{"dropped", false, PeerClose::Reset}}) {
    TcpStream sender = connect_to("alpha");
    ASSERT_TRUE(common::protocol::write_frame(sender, "bob", c.name).ok());
    auto frame = frame_within(listener, 5s);
    ASSERT_TRUE(frame.has_value()) << c.name;
    EXPECT_TRUE(frame->sender_waits()) << c.name;
    // Handed out is not taken: the sender still waits.
    EXPECT_EQ(sender.await_peer_close(Clock::now() + 200ms), PeerClose::TimedOut) << c.name;
    if (c.take) {
      EXPECT_TRUE(frame->take()) << c.name;
    } else {
      frame.reset();  // never taken: as if its owner died
    }
    EXPECT_EQ(sender.await_peer_close(Clock::now() + 5s), c.seen) << c.name;
  }
}

TEST_F(ListenerTest, ASenderThatGaveUpIsSeen) {
  PerchListener listener = bind("alpha");
  TcpStream sender = connect_to("alpha");
  ASSERT_TRUE(common::protocol::write_frame(sender, "bob", "too late").ok());
  auto frame = frame_within(listener, 5s);
  ASSERT_TRUE(frame.has_value());
  sender.abort();
  EXPECT_TRUE(testing_support::eventually([&] { return !frame->sender_waits(); }, 5s));
  EXPECT_FALSE(frame->take());
}

TEST_F(ListenerTest, AnotherUsersConnectionIsDroppedUnread) {
  if (!testing_support::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  // One wait covers the child's start-up.
  PerchListener listener = bind("alpha", 5s);
  const std::string address = address_of("alpha");
  // A complete frame from another user, whose sender stays connected until
  // the listener lets go of it.
  testing_support::ForkedChild stranger([&] {
    if (!testing_support::become_nobody()) return 2;
    auto s = TcpStream::connect_loopback(address, 2s);
    // Dropped at once: the listener's reset can reach the connect's own
    // check, or the write.
    if (!s.ok()) return 0;
    (void)common::protocol::write_frame(*s, "eve", "injected");
    return closed_by_peer(*s) ? 0 : 4;
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(listener.recv_blocking_until(Clock::now() + 5s), std::nullopt);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stranger.wait(), 0);
  EXPECT_NE(said.find("refused a connection, its frame unread: another user's (uid "),
            std::string::npos)
      << said;
  send("alpha", "bob", "mine");
  EXPECT_EQ(recv_within(listener, 5s), "__REPLY_TO__:bob\nmine\n");
}

// A peer that writes a frame and closes before the accept leaves a socket
// the kernel reports without an owner (time-wait: uid 0, inode 0), whoever
// it was; such a frame is never taken, and the owner's standard error says
// so: one line per refused connection, those refused within a line's
// interval counted into the next line.
TEST_F(ListenerTest, AFrameWhoseSenderClosedBeforeTheAcceptIsRefusedAndSaid) {
  PerchListener listener = bind("alpha");
  const auto closed_sender = [&] {
    TcpStream gone = connect_to("alpha");
    ASSERT_TRUE(common::protocol::write_frame(gone, "bob", "forged").ok());
    gone.close();
  };
  const std::string refused = "kiv: perch 'alpha': refused a connection, its frame unread: ";
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) closed_sender();
  send("alpha", "carol", "real");
  // Frames come out in the order of their connections: the closed ones,
  // ahead in the queue, would come first had they been taken.
  EXPECT_EQ(recv_within(listener, 5s), "__REPLY_TO__:carol\nreal\n");
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.rfind(refused, 0), 0u) << first;
  EXPECT_NE(first.find("must keep its connection open"), std::string::npos) << first;
  EXPECT_EQ(first.find('\n'), first.size() - 1) << "one line for three at once: " << first;

  // The next line, once the interval has passed, counts those unsaid: the
  // two of the first three and every one refused since.
  std::string next;
  const auto deadline = Clock::now() + testing_support::WAIT_LIMIT;
  while (next.empty() && Clock::now() < deadline) {
    testing::internal::CaptureStderr();
    closed_sender();
    send("alpha", "carol", "again");
    EXPECT_EQ(recv_within(listener, 5s), "__REPLY_TO__:carol\nagain\n");
    next = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(next.rfind(refused, 0), 0u) << next;
  const auto counted = next.rfind(" (");
  ASSERT_NE(counted, std::string::npos) << next;
  unsigned unsaid = 0;
  ASSERT_EQ(std::sscanf(next.c_str() + counted, " (%u more refused since the last line)", &unsaid),
            1)
      << next;
  EXPECT_GE(unsaid, 2u) << next;
}

TEST_F(ListenerTest, FramesComeOutInTheOrderTheyWereSent) {
  PerchListener listener = bind("alpha");
  send("alpha", "a", "1");
  send("alpha", "", "2");
  send("alpha", "c", "3");
  EXPECT_EQ(all_until(listener, "__REPLY_TO__:c\n3\n"),
            (std::vector<std::string>{"__REPLY_TO__:a\n1\n", "2\n", "__REPLY_TO__:c\n3\n"}));
}

TEST_F(ListenerTest, ArmedEndDeletesOurRowAndMarksTheRecordBusy) {
  testing_support::write_file(info_path("alpha"), record_with_pid(our_pid_text()));
  testing_support::write_file(common::kivery::ready_file("alpha"), "");
  struct stat before {};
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
      const auto pid = std::to_string(common::process::current_pid());
      testing_support::write_file(info_path("alpha"), record_with_pid(pid));
      return common::registry::register_address("alpha", "127.0.0.1:1", kivery_dir).ok() ? 0 : 1;
    });
    other_pid = static_cast<std::uint32_t>(later.pid());
    ASSERT_EQ(later.wait(), 0);
  }
  EXPECT_EQ(common::registry::lookup_address("alpha", kivery_dir), "127.0.0.1:1");
  EXPECT_EQ(common::registry::lookup_pid("alpha", kivery_dir), other_pid);
  EXPECT_EQ(testing_support::read_file(info_path("alpha")),
            record_with_pid(std::to_string(other_pid)));
}

TEST_F(ListenerTest, EndResetsEveryFrameItDidNotHandOut) {
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "armed" : "disarmed");
    std::string address;
    TcpStream read_ahead;
    TcpStream queued;
    {
      PerchListener listener = bind("alpha");
      address = address_of("alpha");
      // One connection the listener has read, one still in the backlog.
      read_ahead = connect_to("alpha");
      ASSERT_TRUE(common::protocol::write_frame(read_ahead, "bob", "read").ok());
      auto first = frame_within(listener, 5s);
      ASSERT_TRUE(first.has_value());
      ASSERT_TRUE(first->take());
      ASSERT_EQ(read_ahead.await_peer_close(Clock::now() + 5s), PeerClose::Closed);
      // Half a frame, which the listener reads ahead while it waits.
      read_ahead = connect_to("alpha");
      ASSERT_TRUE(read_ahead.write_all(be32(10) + "abcd").ok());
      EXPECT_EQ(listener.recv_blocking_until(Clock::now() + 300ms), std::nullopt);
      queued = connect_to("alpha");
      ASSERT_TRUE(common::protocol::write_frame(queued, "bob", "queued").ok());
      if (!armed) listener.disarm();
    }
    // Both senders learn that their frames were not taken, and would spool.
    EXPECT_EQ(read_ahead.await_peer_close(Clock::now() + 5s), PeerClose::Reset);
    EXPECT_EQ(queued.await_peer_close(Clock::now() + 5s), PeerClose::Reset);
    EXPECT_EQ(common::registry::lookup_address("alpha", kivery()).has_value(), !armed);
    EXPECT_FALSE(TcpStream::connect_loopback(address, 2s).ok());
    (void)common::registry::unregister("alpha", kivery());
  }
}

TEST_F(ListenerTest, OnlyTheLastOwnerOfAMovedListenerEndsIt) {
  std::optional<PerchListener> first(bind("alpha"));
  PerchListener second = std::move(*first);
  first.reset();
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
  const Case cases[] = {
      {"ours", record_with_pid(ours), record_with_pid("\"BUSY\"")},
      {"another pid", record_with_pid("1"), record_with_pid("1")},
      {"already busy", record_with_pid("\"BUSY\""), record_with_pid("\"BUSY\"")},
      {"our pid as text", record_with_pid("\"" + ours + "\""), record_with_pid("\"" + ours + "\"")},
      {"unparseable", std::string("{not json"), std::string("{not json")},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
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
