#include "common/platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/private_fs.h"
#include "support/forked_child.h"

namespace {

using common::socket::TcpListener;
using common::socket::TcpStream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TcpListener bound() {
  auto listener = TcpListener::bind_loopback();
  EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error());
  return std::move(*listener);
}

std::string address_of(const TcpListener& listener) {
  auto address = listener.local_address();
  EXPECT_TRUE(address.ok());
  return address.ok() ? *address : std::string();
}

/// A connected pair: the client side and the accepted side.
struct Pair {
  TcpStream client;
  TcpStream server;
};

Pair connect_pair(TcpListener& listener) {
  auto client = TcpStream::connect_loopback(address_of(listener), 2s);
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error());
  EXPECT_TRUE(listener.wait_readable(2000));
  auto server = listener.accept();
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error());
  return Pair{std::move(*client), std::move(*server)};
}

TEST(SocketTest, ListenerBindsLoopbackOnAChosenPort) {
  TcpListener listener = bound();
  const std::string address = address_of(listener);
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  EXPECT_GT(std::stoi(address.substr(10)), 0);
}

TEST(SocketTest, ConnectRefusesAnythingButLoopbackAddressText) {
  const char* cases[] = {
      "",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:0",
      "127.0.0.1:65536",
      "127.0.0.1:80x",
      "127.0.0.1:+80",
      "127.0.0.1:-1",
      " 127.0.0.1:80",
      "127.0.0.2:80",
      "10.0.0.1:80",
      "localhost:80",
      "[::1]:80",
      "0.0.0.0:80",
      "127.0.0.1:123456",
  };
  for (const char* text : cases) {
    auto stream = TcpStream::connect_loopback(text, 200ms);
    EXPECT_FALSE(stream.ok()) << text;
  }
}

TEST(SocketTest, ConnectToAClosedPortFails) {
  std::string address;
  {
    TcpListener listener = bound();
    address = address_of(listener);
  }
  auto stream = TcpStream::connect_loopback(address, 2s);
  EXPECT_FALSE(stream.ok());
}

TEST(SocketTest, ConnectGivesUpAfterItsTimeLimit) {
  // A listener that never accepts: once its queue is full the kernel drops
  // new handshakes, so a further connect can only end by its time limit.
  TcpListener listener = bound();
  const std::string address = address_of(listener);
  std::vector<TcpStream> fillers;
  for (int i = 0; i < common::socket::LISTEN_BACKLOG + 8; ++i) {
    auto s = TcpStream::connect_loopback(address, 100ms);
    if (!s.ok()) break;
    fillers.push_back(std::move(*s));
  }
  const auto start = Clock::now();
  auto stream = TcpStream::connect_loopback(address, 300ms);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(stream.ok());
  EXPECT_LT(took, 5s);
}

TEST(SocketTest, BytesArriveWholeAndInOrder) {
  TcpListener listener = bound();
  Pair p = connect_pair(listener);
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // A payload larger than the socket buffers needs a concurrent reader.
  std::string got(big.size(), '\0');
  common::Status read_status;
  std::thread reader(
      [&] { read_status = p.server.read_exact(got.data(), got.size(), Clock::now() + 10s); });
  EXPECT_TRUE(p.client.write_all(big).ok());
  reader.join();
  ASSERT_TRUE(read_status.ok()) << read_status.error();
  EXPECT_EQ(got, big);
}

TEST(SocketTest, ReadExactOfZeroBytesSucceedsAtOnce) {
  TcpListener listener = bound();
  Pair p = connect_pair(listener);
  EXPECT_TRUE(p.server.read_exact(nullptr, 0, Clock::now()).ok());
}

TEST(SocketTest, ReadExactReportsAnEarlyEnd) {
  TcpListener listener = bound();
  Pair p = connect_pair(listener);
  ASSERT_TRUE(p.client.write_all("abc").ok());
  p.client.close();
  char buf[8];
  auto st = p.server.read_exact(buf, sizeof buf, Clock::now() + 5s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "unexpected end of stream");
}

TEST(SocketTest, ReadExactStopsAtItsDeadline) {
  TcpListener listener = bound();
  Pair p = connect_pair(listener);
  ASSERT_TRUE(p.client.write_all("ab").ok());  // part of what is asked, then silence
  char buf[4];
  const auto start = Clock::now();
  auto st = p.server.read_exact(buf, sizeof buf, start + 100ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "timed out");
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 2s);
}

TEST(SocketTest, WritingToAClosedPeerIsAnErrorNotASignal) {
  TcpListener listener = bound();
  Pair p = connect_pair(listener);
  p.server.close();
  // The first writes may still be buffered; keep writing until the reset
  // surfaces. Without MSG_NOSIGNAL this would end the test process.
  const std::string chunk(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !p.client.write_all(chunk).ok();
  EXPECT_TRUE(failed);
}

// A peer that ends its side before our bytes reached it never read them, so
// its close must not count as a take. A reader killed right after accepting
// does this; here the peer's receive window is full and it half-closes,
// which keeps the kernel's reset from arriving first.
TEST(SocketTest, AnOrderlyCloseBeforeOurBytesArriveIsNoTake) {
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  const int small = 4096;
  ::setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(raw, 4), 0);
  ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto client =
      TcpStream::connect_loopback("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 2s);
  ASSERT_TRUE(client.ok());
  const int server = ::accept(raw, nullptr, nullptr);
  ASSERT_GE(server, 0);
  // Fills the peer's window and our send buffer; the write gives up at its
  // deadline with bytes still unacknowledged.
  EXPECT_FALSE(client->write_all(std::string(8 << 20, 'x'), Clock::now() + 300ms).ok());
  ASSERT_EQ(::shutdown(server, SHUT_WR), 0);
  EXPECT_EQ(client->await_peer_close(Clock::now() + 5s), common::socket::PeerClose::Reset);
  ::close(server);
  ::close(raw);
}

TEST(SocketTest, ReadinessAndAcceptWithoutAConnection) {
  TcpListener listener = bound();
  EXPECT_FALSE(listener.wait_readable(0));
  EXPECT_FALSE(listener.accept().ok());  // never blocks
  auto client = TcpStream::connect_loopback(address_of(listener), 2s);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(listener.wait_readable(2000));
  EXPECT_TRUE(listener.accept().ok());
  EXPECT_FALSE(listener.wait_readable(0));
}

TEST(SocketTest, ClosedListenerRefusesNewConnections) {
  TcpListener listener = bound();
  const std::string address = address_of(listener);
  listener.close();
  EXPECT_FALSE(listener.is_open());
  EXPECT_FALSE(TcpStream::connect_loopback(address, 2s).ok());
}

TEST(SocketTest, PeerUidOfOurOwnConnectionIsOurs) {
  TcpListener listener = bound();
  Pair p = connect_pair(listener);
  const auto uid = common::socket::peer_uid(p.server);
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, common::private_fs::current_uid());
}

TEST(SocketTest, PeerUidNamesAnotherUsersConnection) {
  if (!testing_support::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  TcpListener listener = bound();
  const std::string address = address_of(listener);
  // The child connects as another user and holds its end open until ours closes.
  testing_support::ForkedChild child([&] {
    if (!testing_support::become_nobody()) return 2;
    auto s = TcpStream::connect_loopback(address, 2s);
    if (!s.ok()) return 3;
    char c;
    (void)s->read_exact(&c, 1, Clock::now() + 10s);
    return 0;
  });
  ASSERT_TRUE(listener.wait_readable(5000));
  auto server = listener.accept();
  ASSERT_TRUE(server.ok());
  const auto uid = common::socket::peer_uid(*server);
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, testing_support::NOBODY_UID);
  server->close();
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
