// Loopback TCP, the transport between a sender and a perch's listener. This
// is the platform layer: nothing above it touches socket calls. It offers a
// connected stream (RAII descriptor, bounded connect, complete writes and
// reads bounded by a deadline, reads that never wait, a close by reset), a
// listening socket on 127.0.0.1 with an OS-chosen port, one wait over a
// listener and many streams, the owner of the far end of an accepted
// connection, and the owner of the listener a connection we opened reached.
//
// Only 127.0.0.1 is ever connected to or listened on: an address read from
// the registry is outside input, and a sender must never be steered off the
// machine by it. Descriptors are opened close-on-exec, so children spawned by
// the owner never inherit a listener or a half-read connection. Writes never
// raise SIGPIPE; a peer that went away is an error value.
//
// Objects are owned by one thread; nothing here is shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace common::socket {

/// The listen backlog: connections the kernel queues while the owner is busy.
inline constexpr int LISTEN_BACKLOG = 128;

/// How the peer of a stream ended it, as `await_peer_close` saw it.
enum class PeerClose {
  Closed,    // an orderly close after everything sent had reached the peer
  Reset,     // the connection was reset: what was sent may not have been read
  TimedOut,  // the peer had not closed when the deadline passed
};

class TcpListener;
class TcpStream;

/// What one wait over a listener and several streams found.
struct Readiness {
  bool interrupted = false;   // a signal ended the wait early
  bool listener = false;      // a connection waits to be accepted
  std::vector<bool> streams;  // per stream, in the order given
};

/// One connected TCP stream. Movable, not copyable; closes on destruction.
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  /// Connects to `address_text`, which must read "127.0.0.1:PORT" (PORT a
  /// decimal from 1 to 65535), giving up after `timeout`. Any other address
  /// is refused without a connection attempt.
  static Result<TcpStream> connect_loopback(std::string_view address_text,
                                            std::chrono::milliseconds timeout);

  /// Writes every byte of `bytes`, continuing short writes; the first failure
  /// ends the write and is returned. With a `deadline`, a peer that stops
  /// reading cannot hold the writer past it: the write then fails with
  /// "timed out".
  Status write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline =
                                               std::chrono::steady_clock::time_point::max());

  /// Reads exactly `n` bytes into `buf`. Fails with "unexpected end of
  /// stream" when the peer closes first, with "timed out" when `deadline`
  /// passes first, or with the system's error.
  Status read_exact(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline);

  /// Waits until the peer closes the stream or `deadline` passes. A peer
  /// that closes with bytes of ours still unread resets the connection,
  /// which tells a sender that its frame was not taken. So does an orderly
  /// close that came before our bytes reached the peer (it closed without
  /// ever seeing them): that counts as `Reset` too. Bytes the peer sends
  /// meanwhile are discarded.
  /// With `check_ours_read` false, an orderly close counts as `Closed`
  /// without asking whether our bytes reached the peer (for a stream whose
  /// own direction we ended: the peer's close answers that end).
  PeerClose await_peer_close(std::chrono::steady_clock::time_point deadline,
                             bool check_ours_read = true);

  /// Ends our direction of the stream in order: the peer reads its end,
  /// and we may still read. False when the system refused.
  bool shutdown_write();

  /// Reads what has arrived, up to `max` bytes, without waiting: the count
  /// read (0 when nothing is buffered yet). With `peek` the bytes stay
  /// unread. Fails with "unexpected end of stream" once the peer has closed
  /// and nothing is left, or with the system's error.
  Result<std::size_t> read_now(char* buf, std::size_t max, bool peek = false);

  /// True once the peer has reset the connection (or it failed otherwise).
  /// Bytes that arrived before the reset may still be readable; they no
  /// longer count as the peer's.
  bool is_reset() const;

  /// Closes the stream with a reset instead of an orderly close, so the peer
  /// learns that what it sent was not taken.
  void abort();

  /// True while the stream holds an open descriptor.
  bool is_open() const { return fd_ >= 0; }
  /// Closes the stream now; later calls fail.
  void close();

 private:
  friend class TcpListener;
  friend Readiness wait_any(const TcpListener* listener,
                            const std::vector<const TcpStream*>& streams, int timeout_ms);
  friend std::optional<uid_t> peer_uid(const TcpStream& stream);
  friend std::optional<uid_t> listener_uid(const TcpStream& stream);
  explicit TcpStream(int fd) : fd_(fd) {}
  bool all_sent_acknowledged() const;
  int fd_ = -1;
};

/// A socket listening on 127.0.0.1. Movable, not copyable; closes on
/// destruction, which resets every connection still queued on it.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  /// Binds 127.0.0.1 on a port the system picks, listening with
  /// LISTEN_BACKLOG. The error is the system's error text.
  static Result<TcpListener> bind_loopback();

  /// The bound address as "127.0.0.1:PORT".
  Result<std::string> local_address() const;

  /// Waits up to `timeout_ms` (0: just look) for a connection to accept.
  /// True only when one is ready; a timeout, an interruption or an error is
  /// false.
  bool wait_readable(int timeout_ms) const;

  /// Takes the next queued connection without waiting; fails when none is
  /// queued or the accept fails.
  Result<TcpStream> accept();

  /// True while the listener holds an open descriptor.
  bool is_open() const { return fd_ >= 0; }
  /// Closes the listening socket now.
  void close();

 private:
  friend Readiness wait_any(const TcpListener* listener,
                            const std::vector<const TcpStream*>& streams, int timeout_ms);
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// Waits up to `timeout_ms` (0: just look) until `listener` (when given) has
/// a connection to accept or one of `streams` has something to read (data,
/// its end, or an error), and answers which are ready.
Readiness wait_any(const TcpListener* listener, const std::vector<const TcpStream*>& streams,
                   int timeout_ms);

/// The user owning the far end of `stream`, a connection accepted on a
/// loopback listener, read from the kernel's socket tables (socket
/// diagnostics, else /proc/net/tcp). Nothing when the owner cannot be known:
/// the far end is gone, or has already been closed by its process (a closed
/// TCP socket lingers in the kernel without an owner), or the tables cannot
/// be read.
std::optional<uid_t> peer_uid(const TcpStream& stream);

/// The user owning the listening socket that `stream`, a connection we
/// opened to a loopback port, reached: whoever may read what we write. Read
/// from the kernel's socket tables as peer_uid is. Nothing when the owner
/// cannot be known: no socket listens on that port any more, or the tables
/// cannot be read. The connection stays queued on the listener it reached,
/// so a listener bound to the port later never receives it.
std::optional<uid_t> listener_uid(const TcpStream& stream);

}  // namespace common::socket
