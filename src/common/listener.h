// A perch's TCP inbox: a socket on 127.0.0.1 at a port the system picks,
// registered in the address registry under the perch id, from which the
// owning process takes one frame per accepted connection.
//
// The process that polls the perch owns its listener by value; it is not
// copyable and never shared between threads. Connections are accepted and
// read one at a time; others wait in the kernel's backlog. Each connection
// gets FRAME_READ_LIMIT to deliver its whole frame, so a peer that connects
// and stalls costs the owner at most that long; connections whose far end
// belongs to another user are closed unread.
//
// Ending a listener (destruction or move-assignment over it) hands every
// frame still queued on the socket to the owner's orphan-frame hook, so
// nothing a sender already counts as delivered is reset away. An armed
// listener then deletes its registry row (only while the row still names
// this process) and, when the perch record still names this process, turns
// the record's pid into "BUSY", so the perch counts as up and further
// messages go to its spool. A disarmed listener leaves row and record alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/socket.h"

namespace common::listener {

/// The wait cap of one readiness wait when none is given (milliseconds).
inline constexpr std::uint32_t DEFAULT_ACCEPT_TIMEOUT_MS = 500;

/// How long one accepted connection may take to deliver its whole frame
/// before it is dropped.
inline constexpr std::chrono::milliseconds FRAME_READ_LIMIT{2000};

class PerchListener {
 public:
  /// Receives, at the listener's end, each payload that was still queued.
  using OrphanFrameHook = std::function<void(const std::string& payload)>;

  /// Binds 127.0.0.1 on a free port and registers it for `id` in the
  /// registry of the current kivery directory. `timeout` caps one readiness
  /// wait. Errors: "Failed to bind TCP listener: {}", "Failed to get local
  /// address: {}", "Failed to register address: {}"; on failure nothing is
  /// left open or registered. No perch file is written.
  static Result<PerchListener> bind(std::string_view id, std::chrono::milliseconds timeout);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&& other) noexcept;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;
  ~PerchListener();

  /// Waits at most the smaller of the time to `deadline` (none once it has
  /// passed) and the wait cap for a connection, and returns the payload of
  /// its frame; nothing on a timeout or a connection that yields no frame.
  /// Takes at most one frame; the caller loops.
  std::optional<std::string> recv_blocking_until(std::chrono::steady_clock::time_point deadline);

  /// Accepts one connection, reads its frame and closes it. Nothing when no
  /// connection is queued, the peer belongs to another user, or the frame is
  /// refused, broken or not complete within FRAME_READ_LIMIT.
  std::optional<std::string> accept_message();

  /// Accepts every connection queued right now, without waiting for more,
  /// and returns their payloads in arrival order.
  std::vector<std::string> drain_pending();

  /// Makes the end of this listener leave the registry row and the perch
  /// record as they are (a handoff keeps the perch registered).
  void disarm();

  /// Sets the hook that receives frames still queued at the end; none by
  /// default, and then such frames are read and dropped.
  void set_on_orphan_frame(OrphanFrameHook hook);

 private:
  PerchListener(std::string id, std::filesystem::path kivery_dir, std::filesystem::path info_path,
                std::uint32_t timeout_ms, std::uint32_t pid, socket::TcpListener socket);
  std::optional<std::string> read_accepted(socket::TcpStream& stream) const;
  void hand_over(std::vector<std::string> payloads) const;
  void end() noexcept;

  std::string id_;
  std::filesystem::path kivery_dir_;
  std::filesystem::path info_path_;
  std::uint32_t timeout_ms_ = DEFAULT_ACCEPT_TIMEOUT_MS;
  std::uint32_t pid_ = 0;  // the process that registered
  socket::TcpListener socket_;
  bool disarmed_ = false;
  bool active_ = false;  // false once ended or moved from
  OrphanFrameHook on_orphan_frame_;
};

/// Rewrites the perch record at `info_path` with pid "BUSY", every other
/// field kept, when its pid is still `our_pid`; the write goes through a
/// temporary sibling and a rename. A missing or unreadable record, a record
/// owned by another process, or a failed write changes nothing.
void mark_pid_busy(const std::filesystem::path& info_path, std::uint32_t our_pid);

}  // namespace common::listener
