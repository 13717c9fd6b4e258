// Time per call of common::socket::peer_uid on accepted loopback
// connections, with few and with many other TCP sockets open (the fallback
// table scan grows with their number; the exact socket-diagnostics lookup
// does not). Built with -DKIV_BUILD_BENCH=ON as build-bench/bench/peer_uid_bench.
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/platform/socket.h"

using common::socket::TcpListener;
using common::socket::TcpStream;
using Clock = std::chrono::steady_clock;

static void measure(TcpListener& listener, const std::string& address, int rounds,
                    const char* label) {
  Clock::duration total{};
  int known = 0;
  for (int i = 0; i < rounds; ++i) {
    auto client = TcpStream::connect_loopback(address, std::chrono::seconds(2));
    if (!client.ok() || !listener.wait_readable(2000)) return;
    auto server = listener.accept();
    if (!server.ok()) return;
    const auto start = Clock::now();
    known += common::socket::peer_uid(*server).has_value() ? 1 : 0;
    total += Clock::now() - start;
  }
  const double us = std::chrono::duration<double, std::micro>(total).count() / rounds;
  std::printf("%-32s %8.1f us per call (%d/%d owners known)\n", label, us, known, rounds);
}

int main() {
  auto listener = TcpListener::bind_loopback();
  if (!listener.ok()) return 1;
  const std::string address = *listener->local_address();
  measure(*listener, address, 2000, "few sockets open");

  // Hold 1000 more connections open on a second listener.
  auto crowd = TcpListener::bind_loopback();
  if (!crowd.ok()) return 1;
  const std::string crowd_address = *crowd->local_address();
  std::vector<TcpStream> held;
  for (int i = 0; i < 1000; ++i) {
    auto c = TcpStream::connect_loopback(crowd_address, std::chrono::seconds(2));
    if (!c.ok()) break;
    held.push_back(std::move(*c));
    while (crowd->wait_readable(0)) {
      auto s = crowd->accept();
      if (!s.ok()) break;
      held.push_back(std::move(*s));
    }
  }
  measure(*listener, address, 500, "2000 more sockets open");
  return 0;
}
