#include "common/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <variant>

#include "common/file_read.h"
#include "common/kivery.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/types.h"

namespace common::listener {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

/// The wait cap in whole milliseconds, kept within 32 bits: a cap too large
/// to hold saturates rather than wrapping to a short (or zero) wait.
std::uint32_t cap_from(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() >= static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<std::uint32_t>(timeout.count());
}

/// min(time to deadline, cap) in milliseconds, never below 0, as the signed
/// 32-bit value a readiness wait takes.
int wait_ms(Clock::time_point deadline, std::uint32_t cap) {
  const auto left = deadline - Clock::now();
  std::int64_t remaining = 0;
  if (left > Clock::duration::zero()) {
    remaining = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  }
  const std::int64_t bound = std::min<std::int64_t>(cap, INT_MAX);
  return static_cast<int>(std::clamp<std::int64_t>(std::min(remaining, bound), 0, INT_MAX));
}

}  // namespace

PerchListener::PerchListener(std::string id, fs::path kivery_dir, fs::path info_path,
                             std::uint32_t timeout_ms, std::uint32_t pid,
                             socket::TcpListener socket)
    : id_(std::move(id)),
      kivery_dir_(std::move(kivery_dir)),
      info_path_(std::move(info_path)),
      timeout_ms_(timeout_ms),
      pid_(pid),
      socket_(std::move(socket)),
      active_(true) {}

Result<PerchListener> PerchListener::bind(std::string_view id, std::chrono::milliseconds timeout) {
  fs::path kivery_dir = kivery::kivery_dir();
  fs::path info_path = kivery::info_file(id);

  auto socket = socket::TcpListener::bind_loopback();
  if (!socket) return Error{fmt::format("Failed to bind TCP listener: {}", socket.error())};
  auto address = socket->local_address();
  if (!address) return Error{fmt::format("Failed to get local address: {}", address.error())};
  if (auto st = registry::register_address(id, *address, kivery_dir); !st) {
    return Error{fmt::format("Failed to register address: {}", st.error())};
  }
  return PerchListener(std::string(id), std::move(kivery_dir), std::move(info_path),
                       cap_from(timeout), process::current_pid(), std::move(*socket));
}

PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      kivery_dir_(std::move(other.kivery_dir_)),
      info_path_(std::move(other.info_path_)),
      timeout_ms_(other.timeout_ms_),
      pid_(other.pid_),
      socket_(std::move(other.socket_)),
      disarmed_(other.disarmed_),
      active_(std::exchange(other.active_, false)),
      on_orphan_frame_(std::move(other.on_orphan_frame_)) {}

PerchListener& PerchListener::operator=(PerchListener&& other) noexcept {
  if (this != &other) {
    end();
    id_ = std::move(other.id_);
    kivery_dir_ = std::move(other.kivery_dir_);
    info_path_ = std::move(other.info_path_);
    timeout_ms_ = other.timeout_ms_;
    pid_ = other.pid_;
    socket_ = std::move(other.socket_);
    disarmed_ = other.disarmed_;
    active_ = std::exchange(other.active_, false);
    on_orphan_frame_ = std::move(other.on_orphan_frame_);
  }
  return *this;
}

PerchListener::~PerchListener() { end(); }

std::optional<std::string> PerchListener::recv_blocking_until(Clock::time_point deadline) {
  if (!active_) return std::nullopt;
  if (!socket_.wait_readable(wait_ms(deadline, timeout_ms_))) return std::nullopt;
  return accept_message();
}

std::optional<std::string> PerchListener::accept_message() {
  if (!active_) return std::nullopt;
  auto stream = socket_.accept();
  if (!stream) return std::nullopt;
  return read_accepted(*stream);
}

std::optional<std::string> PerchListener::read_accepted(socket::TcpStream& stream) const {
  // Another user's process may reach a loopback port too; its bytes are never
  // taken as a message. An owner the kernel no longer knows (the sender
  // closed its end already) is not proof of a stranger, so such a frame is
  // read as usual.
  if (const auto uid = socket::peer_uid(stream); uid && *uid != socket::current_uid()) {
    return std::nullopt;
  }
  auto payload = protocol::read_frame(stream, Clock::now() + FRAME_READ_LIMIT);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

std::vector<std::string> PerchListener::drain_pending() {
  std::vector<std::string> payloads;
  while (active_ && socket_.wait_readable(0)) {
    auto stream = socket_.accept();
    if (!stream) break;  // a persistent accept failure must not spin here
    if (auto payload = read_accepted(*stream)) payloads.push_back(std::move(*payload));
  }
  return payloads;
}

void PerchListener::disarm() { disarmed_ = true; }

void PerchListener::set_on_orphan_frame(OrphanFrameHook hook) {
  on_orphan_frame_ = std::move(hook);
}

void PerchListener::hand_over(std::vector<std::string> payloads) const {
  if (!on_orphan_frame_) return;
  for (const std::string& payload : payloads) {
    try {
      on_orphan_frame_(payload);
    } catch (...) {
      // One failed hand-over must not cost the frames after it.
    }
  }
}

void PerchListener::end() noexcept {
  if (!active_) return;
  try {
    // Frames already queued were written by senders who count them as
    // delivered; closing the socket would reset them away unread.
    hand_over(drain_pending());
    if (!disarmed_) {
      // Once the row is gone no new sender finds this port, but one that
      // looked it up just before may still connect: drain again after the
      // delete and close at once, so only a connect landing between the last
      // empty accept and the close can still be reset.
      (void)registry::unregister_owned(id_, pid_, kivery_dir_);
      hand_over(drain_pending());
    }
    socket_.close();
    if (!disarmed_) mark_pid_busy(info_path_, pid_);
  } catch (...) {
    // The end of a listener never fails visibly.
  }
  socket_.close();
  active_ = false;
}

void mark_pid_busy(const fs::path& info_path, std::uint32_t our_pid) {
  const auto text = common::file_read::read_file(info_path);
  if (!text) return;
  auto info = types::parse_info_json(*text);
  if (!info) return;
  // A later poll of the same perch has rewritten the record: it is theirs.
  if (info->pid.as_number() != our_pid) return;
  info->pid = types::PidValue::text("BUSY");
  (void)kivery::atomic_write_string(info_path, types::to_json_text(*info));
}

}  // namespace common::listener
