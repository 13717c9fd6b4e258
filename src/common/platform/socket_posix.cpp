// POSIX implementation of loopback TCP (see socket.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/platform/os_error.h"
#include "common/platform/socket.h"

namespace common::socket {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view LOOPBACK_PREFIX = "127.0.0.1:";

Error os_error(int err) { return Error{os_error::describe_errno(err)}; }

/// Milliseconds from now to `deadline`, rounded up so a wait never ends just
/// short of it; 0 once it has passed.
int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

/// "127.0.0.1:PORT" with PORT a plain decimal from 1 to 65535, else nothing.
std::optional<sockaddr_in> parse_loopback(std::string_view text) {
  if (text.substr(0, LOOPBACK_PREFIX.size()) != LOOPBACK_PREFIX) return std::nullopt;
  const std::string_view port_text = text.substr(LOOPBACK_PREFIX.size());
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  if (port == 0 || port > 65535) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// --- owner of the far end -------------------------------------------------

/// What the kernel's tables say about one TCP socket.
struct SocketEntry {
  std::uint32_t uid;
  std::uint64_t inode;
  std::uint8_t state;  // TCP_LISTEN (10) for a listening socket
};

constexpr std::uint8_t kTcpListen = 10;

/// A socket still held by a process has an inode, and then its uid is its
/// owner's. A socket its process has closed has none: recent kernels still
/// carry the owner's uid on it, but time-wait entries (and older kernels)
/// report 0, which then says nothing about who opened it.
std::optional<uid_t> owner_of(const SocketEntry& entry) {
  if (entry.inode == 0 && entry.uid == 0) return std::nullopt;
  return static_cast<uid_t>(entry.uid);
}

/// Looks up the socket whose own address is `self` and whose peer is `other`
/// through NETLINK_SOCK_DIAG, by the exact 4-tuple (no table dump). Nothing
/// when the query cannot be made or the socket is not found.
std::optional<SocketEntry> diag_lookup(const sockaddr_in& self, const sockaddr_in& other) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // The kernel answers at once; the limit only guards against a stuck reply.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = self.sin_port;
  msg.req.id.idiag_dport = other.sin_port;
  msg.req.id.idiag_src[0] = self.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = other.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close_fd(fd);
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  close_fd(fd);
  if (n <= 0) return std::nullopt;

  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != 1) continue;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // error or done
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != self.sin_port || m->id.idiag_dport != other.sin_port ||
        m->id.idiag_src[0] != self.sin_addr.s_addr || m->id.idiag_dst[0] != other.sin_addr.s_addr) {
      return std::nullopt;
    }
    return SocketEntry{m->idiag_uid, m->idiag_inode, m->idiag_state};
  }
  return std::nullopt;
}

/// Parses "AABBCCDD:PPPP" as /proc/net/tcp prints an IPv4 endpoint: the
/// address as the hex of its in-memory 32-bit value, the port in host order.
std::optional<std::pair<std::uint32_t, std::uint16_t>> parse_proc_endpoint(std::string_view s) {
  if (s.size() != 13 || s[8] != ':') return std::nullopt;
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  auto r1 = std::from_chars(s.data(), s.data() + 8, addr, 16);
  auto r2 = std::from_chars(s.data() + 9, s.data() + 13, port, 16);
  if (r1.ec != std::errc() || r1.ptr != s.data() + 8) return std::nullopt;
  if (r2.ec != std::errc() || r2.ptr != s.data() + 13) return std::nullopt;
  return std::make_pair(addr, port);
}

/// The same lookup through /proc/net/tcp, for systems where socket
/// diagnostics are unavailable. Columns: sl, local, remote, st, tx:rx,
/// tr:when, retrnsmt, uid, timeout, inode.
std::optional<SocketEntry> proc_lookup(const sockaddr_in& self, const sockaddr_in& other) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string sl, local, remote, st, queues, timer, retrnsmt, uid, timeout, inode;
    if (!(cols >> sl >> local >> remote >> st >> queues >> timer >> retrnsmt >> uid >> timeout >>
          inode)) {
      continue;
    }
    const auto l = parse_proc_endpoint(local);
    const auto r = parse_proc_endpoint(remote);
    if (!l || !r) continue;
    if (l->first != self.sin_addr.s_addr || l->second != ntohs(self.sin_port)) continue;
    if (r->first != other.sin_addr.s_addr || r->second != ntohs(other.sin_port)) continue;
    SocketEntry entry{};
    auto ru = std::from_chars(uid.data(), uid.data() + uid.size(), entry.uid);
    auto ri = std::from_chars(inode.data(), inode.data() + inode.size(), entry.inode);
    auto rs = std::from_chars(st.data(), st.data() + st.size(), entry.state, 16);
    if (ru.ec != std::errc() || ri.ec != std::errc() || rs.ec != std::errc()) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

}  // namespace

// --- TcpStream ---------------------------------------------------------------

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() { close_fd(fd_); }

Result<TcpStream> TcpStream::connect_loopback(std::string_view address_text,
                                              std::chrono::milliseconds timeout) {
  const auto addr = parse_loopback(address_text);
  if (!addr) return Error{"not a loopback address (127.0.0.1:PORT)"};

  TcpStream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!stream.is_open()) return os_error(errno);

  const auto deadline = Clock::now() + timeout;
  if (::connect(stream.fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
    for (;;) {
      pollfd p{stream.fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, ms_until(deadline));
      if (ready > 0) break;
      if (ready == 0) return os_error(ETIMEDOUT);
      if (errno != EINTR) return os_error(errno);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(stream.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  // Back to blocking: a frame is written whole, however the peer paces it.
  if (!set_blocking(stream.fd_, true)) return os_error(errno);
  return stream;
}

Status TcpStream::write_all(std::string_view bytes, Clock::time_point deadline) {
  if (!is_open()) return os_error(EBADF);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    // The peer's buffers are full: wait for room, but not past the deadline.
    if (Clock::now() >= deadline) return Status::failure("timed out");
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, ms_until(deadline)) < 0 && errno != EINTR) return os_error(errno);
  }
  return Status::success();
}

Status TcpStream::read_exact(char* buf, std::size_t n, Clock::time_point deadline) {
  if (!is_open()) return os_error(EBADF);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return Status::failure("unexpected end of stream");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    // Nothing buffered: the deadline is checked here, so a peer trickling
    // bytes cannot stretch the read past it.
    if (Clock::now() >= deadline) return Status::failure("timed out");
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms_until(deadline)) < 0 && errno != EINTR) return os_error(errno);
  }
  return Status::success();
}

// A peer killed after accepting a connection but before our bytes reached
// it closes in order (it has nothing unread), and the reset our bytes then
// draw may come after we have seen that close. A close whose
// acknowledgement covers every byte we sent means the peer had them all
// and still closed in order, so it read them; bytes still unacknowledged
// mean it closed without them.
bool TcpStream::all_sent_acknowledged() const {
  int unacknowledged = 0;
  if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
  return unacknowledged == 0;
}

PeerClose TcpStream::await_peer_close(Clock::time_point deadline, bool check_ours_read) {
  if (!is_open()) return PeerClose::Reset;
  char buf[256];
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) {
      return !check_ours_read || all_sent_acknowledged() ? PeerClose::Closed : PeerClose::Reset;
    }
    if (r > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PeerClose::Reset;
    if (Clock::now() >= deadline) return PeerClose::TimedOut;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms_until(deadline)) < 0 && errno != EINTR) return PeerClose::Reset;
  }
}

bool TcpStream::shutdown_write() { return is_open() && ::shutdown(fd_, SHUT_WR) == 0; }

Result<std::size_t> TcpStream::read_now(char* buf, std::size_t max, bool peek) {
  if (!is_open()) return os_error(EBADF);
  if (max == 0) return std::size_t{0};
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, max, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (r > 0) return static_cast<std::size_t>(r);
    if (r == 0) return Error{"unexpected end of stream"};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return os_error(errno);
  }
}

bool TcpStream::is_reset() const {
  if (!is_open()) return true;
  // A reset leaves the socket closed in both directions with an error
  // pending; an orderly close by the peer only ends its direction.
  pollfd p{fd_, 0, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void TcpStream::abort() {
  if (!is_open()) return;
  // A zero linger time makes the close discard what is queued and send a
  // reset at once.
  linger no_linger{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  close();
}

// --- TcpListener -------------------------------------------------------------

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() { close_fd(fd_); }

Result<TcpListener> TcpListener::bind_loopback() {
  // Non-blocking, so an accept after a readiness report can never hang on a
  // connection that vanished in between.
  TcpListener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.is_open()) return os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return os_error(errno);
  }
  if (::listen(listener.fd_, LISTEN_BACKLOG) != 0) return os_error(errno);
  return listener;
}

Result<std::string> TcpListener::local_address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error(errno);
  if (addr.sin_family != AF_INET) return os_error(EAFNOSUPPORT);
  char host[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host) == nullptr) return os_error(errno);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool TcpListener::wait_readable(int timeout_ms) const {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  return ready > 0 && (p.revents & POLLIN) != 0;
}

Result<TcpStream> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(fd);
    if (errno != EINTR) return os_error(errno);
  }
}

Readiness wait_any(const TcpListener* listener, const std::vector<const TcpStream*>& streams,
                   int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 1);
  for (const TcpStream* s : streams) fds.push_back(pollfd{s ? s->fd_ : -1, POLLIN, 0});
  const bool with_listener = listener != nullptr && listener->is_open();
  if (with_listener) fds.push_back(pollfd{listener->fd_, POLLIN, 0});
  Readiness ready;
  ready.streams.assign(streams.size(), false);
  const int n = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? 0 : timeout_ms);
  if (n < 0) {
    ready.interrupted = errno == EINTR;
    return ready;
  }
  for (std::size_t i = 0; i < streams.size(); ++i) ready.streams[i] = fds[i].revents != 0;
  if (with_listener) ready.listener = (fds.back().revents & POLLIN) != 0;
  return ready;
}

// --- owners ------------------------------------------------------------------

std::optional<uid_t> peer_uid(const TcpStream& stream) {
  sockaddr_in self{};
  sockaddr_in other{};
  socklen_t len = sizeof self;
  if (::getsockname(stream.fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return std::nullopt;
  len = sizeof other;
  if (::getpeername(stream.fd_, reinterpret_cast<sockaddr*>(&other), &len) != 0) {
    return std::nullopt;
  }
  if (self.sin_family != AF_INET || other.sin_family != AF_INET) return std::nullopt;
  // The far end's socket sees the connection the other way round: its own
  // address is our peer's, and its peer is us.
  auto entry = diag_lookup(other, self);
  if (!entry) entry = proc_lookup(other, self);
  if (!entry) return std::nullopt;
  return owner_of(*entry);
}

std::optional<uid_t> listener_uid(const TcpStream& stream) {
  sockaddr_in far{};
  socklen_t len = sizeof far;
  if (::getpeername(stream.fd_, reinterpret_cast<sockaddr*>(&far), &len) != 0) {
    return std::nullopt;
  }
  if (far.sin_family != AF_INET) return std::nullopt;
  // A listening socket is the one whose own address is the port we reached
  // and whose peer is the empty address.
  sockaddr_in none{};
  none.sin_family = AF_INET;
  auto entry = diag_lookup(far, none);
  if (!entry) entry = proc_lookup(far, none);
  if (!entry || entry->state != kTcpListen) return std::nullopt;
  return owner_of(*entry);
}

}  // namespace common::socket
