// A perch's TCP inbox: a socket on 127.0.0.1 at a port the system picks,
// registered in the address registry under the perch id, from which the
// owning process takes one frame per accepted connection.
//
// A frame counts as taken only once its owner has printed it: the listener
// reads each frame but its last byte, and hands it out as a `Frame` whose
// `take` reads that byte and ends its side of the connection in order, which
// is what the sender waits for. The sender answers with an orderly close of
// its own; a sender that gave up waiting (its copy already stored) answers
// with a reset, and the owner then marks that copy, so a frame printed just
// as its sender gave up is shown once. A frame that is never taken (its owner died, or
// dropped it) leaves a byte unread, so the kernel resets the connection and
// the sender stores the message in the perch's spool instead. This works
// for frames of every size, however small the socket's buffers.
//
// The process that polls the perch owns its listener by value; it is not
// copyable and never shared between threads. Accepted connections are read
// side by side without blocking, each within its own FRAME_READ_LIMIT, so a
// peer that connects and stalls costs the others nothing and is dropped
// when its time is up; connections whose far end belongs to another user
// are closed unread. So is a connection whose owner the kernel can no longer
// name: a sender that wrote its frame and closed before the accept leaves a
// socket without an owner. Both are said on standard error, one line per
// refused connection, at most one line per REFUSAL_LINE_INTERVAL (the line
// counts those refused meanwhile); a sender must keep its end open until
// the listener closes it.
//
// Ending a listener (destruction or move-assignment over it) resets every
// connection it has not handed out, so their senders spool. An armed
// listener then deletes its registry row (only while the row still names
// this process) and, when the perch record still names this process, turns
// the record's pid into "BUSY", so the perch counts as up and further
// messages go to its spool. A disarmed listener leaves row and record alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/messaging/sqlite_db.h"
#include "common/messaging/waits.h"
#include "common/platform/socket.h"

namespace common::listener {

/// The wait cap of one readiness wait when none is given (milliseconds).
inline constexpr std::uint32_t DEFAULT_ACCEPT_TIMEOUT_MS = waits::DEFAULT_ACCEPT_TIMEOUT_MS;

/// The shortest wait cap: a cap of 0 would make a caller's loop spin.
inline constexpr std::uint32_t MIN_ACCEPT_TIMEOUT_MS = waits::MIN_ACCEPT_TIMEOUT_MS;

/// How long one accepted connection may take to deliver its whole frame
/// before it is dropped.
inline constexpr auto FRAME_READ_LIMIT = waits::FRAME_READ_LIMIT;

/// How long `take` waits for the sender's answer. A sender answers at once
/// unless it is stopped; one that gave up first stores its copy, which may
/// wait on the spool's lock.
inline constexpr auto TAKE_ANSWER_WAIT = waits::TAKE_ANSWER_WAIT;

/// The shortest time between two lines that say a connection was refused.
inline constexpr std::chrono::seconds REFUSAL_LINE_INTERVAL{1};

/// Connections read side by side at most; further ones wait in the kernel's
/// backlog until one of these is done.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 64;

/// One whole frame whose connection is still open, its last byte unread.
/// Movable, not copyable. Destroyed without `take`, it is dropped.
class Frame {
 public:
  Frame(Frame&& other) noexcept
      : payload_(std::move(other.payload_)),
        stream_(std::move(other.stream_)),
        taken_(other.taken_) {}
  Frame& operator=(Frame&& other) noexcept;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();

  /// The payload, header line and closing line feed included.
  const std::string& payload() const { return payload_; }

  /// True while the sender still waits for the frame to be taken; false
  /// once it has given up (and stored the message itself) or the frame was
  /// taken or dropped.
  bool sender_waits() const;

  /// Reads the last byte and ends our side of the connection in order,
  /// which tells a waiting sender the frame was taken. True when the sender
  /// was still waiting; false when it had already given up on this frame.
  bool take();

  /// How the sender answered a frame that was taken.
  enum class Answer {
    Took,    ///< it closed in order: it counts the frame delivered
    GaveUp,  ///< it reset: it had given up meanwhile and stored a copy first
    Silent,  ///< no answer within TAKE_ANSWER_WAIT (a stopped sender)
  };

  /// After `take`: waits for the sender's answer, then closes. A sender that
  /// gave up resets only once its copy is stored, so the caller can find
  /// that copy and mark it.
  Answer await_answer();

  /// Resets the connection without taking the frame: its sender stores the
  /// message itself.
  void drop();

 private:
  friend class PerchListener;
  Frame(std::string payload, socket::TcpStream stream)
      : payload_(std::move(payload)), stream_(std::move(stream)) {}
  // Closes the connection: in order once taken, else with a reset.
  void end();

  std::string payload_;
  socket::TcpStream stream_;
  bool taken_ = false;
};

/// How long a bind keeps trying to register while the registry stays
/// locked past the busy timeout.
inline constexpr auto REGISTER_WAIT = waits::REGISTER_WAIT;

class PerchListener {
 public:
  /// Binds 127.0.0.1 on a free port and registers it for `id` in the
  /// registry of the current kivery directory. `timeout` caps one readiness
  /// wait (MIN_ACCEPT_TIMEOUT_MS at least). Errors: "Failed to bind TCP
  /// listener: {}", "Failed to get local address: {}", "Failed to register
  /// address: {}"; on failure nothing is left open or registered. A registry
  /// locked past the busy timeout is tried again until REGISTER_WAIT has
  /// passed or a stop is asked for. No perch file is written.
  static Result<PerchListener> bind(std::string_view id, std::chrono::milliseconds timeout);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&& other) noexcept;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;
  ~PerchListener();

  /// Waits at most the smaller of the time to `deadline` (none once it has
  /// passed) and the wait cap, accepting and reading connections meanwhile,
  /// and returns the first frame that is whole; nothing when none is.
  /// Frames come out in the order their connections were accepted. Hands
  /// out at most one frame; the caller loops.
  std::optional<Frame> recv_blocking_until(std::chrono::steady_clock::time_point deadline);

  /// Makes the end of this listener leave the registry row and the perch
  /// record as they are (a handoff keeps the perch registered).
  void disarm();

  /// True when no connection is being read and none waits to be accepted:
  /// every frame sent to this listener so far has been handed out or
  /// dropped.
  bool idle() const;

 private:
  // A connection being read: every byte of its frame but the last is read
  // into `bytes` (the last is only looked at), so the sender is not told the
  // frame was taken before the owner takes it.
  struct Incoming {
    socket::TcpStream stream;
    std::chrono::steady_clock::time_point deadline;
    std::string bytes;
    std::uint64_t total = 0;  // 4 + payload length, once the header is known
    bool whole = false;
  };
  enum class Progress { Waiting, Whole, Failed };

  PerchListener(std::string id, std::filesystem::path kivery_dir, std::filesystem::path info_path,
                std::uint32_t timeout_ms, std::uint32_t pid, socket::TcpListener socket,
                std::optional<sqlite::Database> registry);
  void accept_ready();
  // Says on standard error that a connection was refused, `uid` being its
  // owner when the kernel named one.
  void say_refused(std::optional<unsigned> uid);
  static Progress advance(Incoming& in);
  std::optional<Frame> next_whole();
  void end() noexcept;

  std::string id_;
  std::filesystem::path kivery_dir_;
  std::filesystem::path info_path_;
  std::uint32_t timeout_ms_ = DEFAULT_ACCEPT_TIMEOUT_MS;
  std::uint32_t pid_ = 0;  // the process that registered
  socket::TcpListener socket_;
  // A registry connection kept open, unused, while the listener lives: as
  // long as one connection has the registry's shared-memory index open, a
  // sender's lookup maps it as it is, where the first connection would
  // rebuild it from the write-ahead log under a write lock.
  std::optional<sqlite::Database> registry_;
  std::deque<Incoming> incoming_;  // in the order of acceptance
  bool disarmed_ = false;
  bool active_ = false;  // false once ended or moved from
  std::optional<std::chrono::steady_clock::time_point> refusal_said_;  // the last line
  std::size_t refusals_unsaid_ = 0;  // refused since that line, not said
};

/// Rewrites the perch record at `info_path` with pid "BUSY", every other
/// field kept, when its pid is still `our_pid`; the write goes through a
/// temporary sibling and a rename. A missing or unreadable record, a record
/// owned by another process, or a failed write changes nothing.
void mark_pid_busy(const std::filesystem::path& info_path, std::uint32_t our_pid);

}  // namespace common::listener
