#include "common/messaging/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/protocol.h"
#include "common/messaging/registry.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/text/utf8.h"

namespace common::listener {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

/// The wait cap in whole milliseconds, kept within 32 bits: a cap too large
/// to hold saturates rather than wrapping to a short wait, and a cap too
/// small is raised so the caller's loop never spins.
std::uint32_t cap_from(std::chrono::milliseconds timeout) {
  if (timeout.count() <= MIN_ACCEPT_TIMEOUT_MS) return MIN_ACCEPT_TIMEOUT_MS;
  if (timeout.count() >= static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<std::uint32_t>(timeout.count());
}

/// Milliseconds from now to `until`, rounded up so a wait never ends just
/// short of it; 0 once it has passed; at most INT_MAX.
int wait_ms(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

/// The earlier of `from + ms` and `deadline`, without overflowing the clock.
Clock::time_point capped(Clock::time_point from, std::uint32_t ms, Clock::time_point deadline) {
  const auto cap = std::chrono::milliseconds(ms);
  if (deadline <= from || deadline - from <= cap) return deadline;
  return from + cap;
}

std::uint32_t decode_be32(const std::string& three, char fourth) {
  const auto b = [](char c) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c)); };
  return (b(three[0]) << 24) | (b(three[1]) << 16) | (b(three[2]) << 8) | b(fourth);
}

}  // namespace

// --- Frame ---------------------------------------------------------------------

Frame& Frame::operator=(Frame&& other) noexcept {
  if (this != &other) {
    end();
    payload_ = std::move(other.payload_);
    stream_ = std::move(other.stream_);
    taken_ = other.taken_;
  }
  return *this;
}

Frame::~Frame() { end(); }

void Frame::end() {
  // A frame taken was answered in order; a reset now could reach a sender
  // that has not yet read that answer.
  if (taken_) {
    stream_.close();
  } else {
    drop();
  }
}

bool Frame::sender_waits() const { return stream_.is_open() && !stream_.is_reset(); }

bool Frame::take() {
  if (!sender_waits()) {
    stream_.close();
    return false;
  }
  char last;
  const auto got = stream_.read_now(&last, 1);
  // Anything sent after the frame must be read too: an unread byte would
  // turn the close into a reset, and the sender would store the message
  // again.
  char rest[256];
  for (int i = 0; i < 16; ++i) {
    const auto more = stream_.read_now(rest, sizeof rest);
    if (!more.ok() || *more == 0) break;
  }
  // A reset that arrived just now leaves the last byte readable: the state
  // of the connection, not the read, says whether the sender still waited.
  const bool taken = got.ok() && *got == 1 && !stream_.is_reset();
  if (!taken || !stream_.shutdown_write()) {
    stream_.close();
    return false;
  }
  taken_ = true;
  return true;
}

Frame::Answer Frame::await_answer() {
  if (!stream_.is_open()) return Answer::GaveUp;
  const auto answer =
      stream_.await_peer_close(std::chrono::steady_clock::now() + TAKE_ANSWER_WAIT, false);
  stream_.close();
  switch (answer) {
    case socket::PeerClose::Closed:
      return Answer::Took;
    case socket::PeerClose::Reset:
      return Answer::GaveUp;
    case socket::PeerClose::TimedOut:
      return Answer::Silent;
  }
  return Answer::Silent;
}

void Frame::drop() { stream_.abort(); }

// --- PerchListener -------------------------------------------------------------

PerchListener::PerchListener(std::string id, fs::path kivery_dir, fs::path info_path,
                             std::uint32_t timeout_ms, std::uint32_t pid,
                             socket::TcpListener socket, std::optional<sqlite::Database> registry)
    : id_(std::move(id)),
      kivery_dir_(std::move(kivery_dir)),
      info_path_(std::move(info_path)),
      timeout_ms_(timeout_ms),
      pid_(pid),
      socket_(std::move(socket)),
      registry_(std::move(registry)),
      active_(true) {}

Result<PerchListener> PerchListener::bind(std::string_view id, std::chrono::milliseconds timeout) {
  fs::path kivery_dir = kivery::kivery_dir();
  fs::path info_path = kivery::info_file(id);

  auto socket = socket::TcpListener::bind_loopback();
  if (!socket) return Error{fmt::format("Failed to bind TCP listener: {}", socket.error())};
  auto address = socket->local_address();
  if (!address) return Error{fmt::format("Failed to get local address: {}", address.error())};
  // One try waits out the busy timeout. On a disk too slow for the flushes
  // of the registry's writers the lock can stay taken past it, and a poll
  // that gives up leaves its perch without a listener: so a busy registry
  // is tried again for a while, unless the process is asked to stop.
  const auto st = sqlite::retry_while_busy(
      REGISTER_WAIT, [&] { return registry::register_address(id, *address, kivery_dir); },
      [] { return !signals::stop_requested(); });
  if (!st) return st.error_value().with_context("Failed to register address");
  // Kept only to speed up others' lookups: a failure to open it is no
  // failure of the listener. The version read maps the index.
  std::optional<sqlite::Database> held;
  if (auto db = registry::open_registry(kivery_dir); db.ok()) held.emplace(std::move(*db));
  return PerchListener(std::string(id), std::move(kivery_dir), std::move(info_path),
                       cap_from(timeout), process::current_pid(), std::move(*socket),
                       std::move(held));
}

PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      kivery_dir_(std::move(other.kivery_dir_)),
      info_path_(std::move(other.info_path_)),
      timeout_ms_(other.timeout_ms_),
      pid_(other.pid_),
      socket_(std::move(other.socket_)),
      registry_(std::move(other.registry_)),
      incoming_(std::move(other.incoming_)),
      disarmed_(other.disarmed_),
      active_(std::exchange(other.active_, false)),
      refusal_said_(other.refusal_said_),
      refusals_unsaid_(other.refusals_unsaid_) {}

PerchListener& PerchListener::operator=(PerchListener&& other) noexcept {
  if (this != &other) {
    end();
    id_ = std::move(other.id_);
    kivery_dir_ = std::move(other.kivery_dir_);
    info_path_ = std::move(other.info_path_);
    timeout_ms_ = other.timeout_ms_;
    pid_ = other.pid_;
    socket_ = std::move(other.socket_);
    registry_ = std::move(other.registry_);
    incoming_ = std::move(other.incoming_);
    disarmed_ = other.disarmed_;
    active_ = std::exchange(other.active_, false);
    refusal_said_ = other.refusal_said_;
    refusals_unsaid_ = other.refusals_unsaid_;
  }
  return *this;
}

PerchListener::~PerchListener() { end(); }

std::optional<Frame> PerchListener::recv_blocking_until(Clock::time_point deadline) {
  if (!active_) return std::nullopt;
  const auto call_end = capped(Clock::now(), timeout_ms_, deadline);
  do {
    if (auto frame = next_whole()) return frame;
    const auto now = Clock::now();
    // A connection that has not delivered its frame in time is dropped; the
    // reset tells its sender to store the message instead.
    auto until = call_end;
    for (auto it = incoming_.begin(); it != incoming_.end();) {
      if (!it->whole && now >= it->deadline) {
        it->stream.abort();
        it = incoming_.erase(it);
        continue;
      }
      if (!it->whole) until = std::min(until, it->deadline);
      ++it;
    }
    std::vector<const socket::TcpStream*> streams;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < incoming_.size(); ++i) {
      if (incoming_[i].whole) continue;
      streams.push_back(&incoming_[i].stream);
      which.push_back(i);
    }
    const bool room = incoming_.size() < MAX_OPEN_CONNECTIONS;
    const auto ready = socket::wait_any(room ? &socket_ : nullptr, streams, wait_ms(until));
    if (ready.interrupted) break;  // a signal: the caller looks at it first
    // Newest first, so erasing one keeps the indexes of the others.
    for (std::size_t k = which.size(); k-- > 0;) {
      if (!ready.streams[k]) continue;
      Incoming& in = incoming_[which[k]];
      const Progress p = advance(in);
      if (p == Progress::Failed) {
        in.stream.abort();
        incoming_.erase(incoming_.begin() + static_cast<std::ptrdiff_t>(which[k]));
      } else if (p == Progress::Whole) {
        in.whole = true;
      }
    }
    if (ready.listener) accept_ready();
  } while (Clock::now() < call_end);
  return next_whole();
}

bool PerchListener::idle() const {
  if (!active_ || !incoming_.empty()) return false;
  return !socket::wait_any(&socket_, {}, 0).listener;
}

void PerchListener::accept_ready() {
  while (incoming_.size() < MAX_OPEN_CONNECTIONS) {
    auto stream = socket_.accept();
    if (!stream) return;  // none left, or a failure the next wait meets again
    // Another user's process may reach a loopback port too; its bytes are
    // never taken as a message. A peer whose owner the kernel cannot name
    // counts as a stranger: our own senders keep their end open until we
    // close, so only a peer that has already closed (a socket in time-wait
    // reports no owner) or tables we cannot read leave the owner unknown.
    if (const auto uid = socket::peer_uid(*stream); !uid || *uid != private_fs::current_uid()) {
      stream->abort();
      say_refused(uid ? std::optional<unsigned>(*uid) : std::nullopt);
      continue;
    }
    incoming_.push_back(
        Incoming{std::move(*stream), Clock::now() + FRAME_READ_LIMIT, {}, 0, false});
    // The frame is often there already: read it without another wait.
    Incoming& in = incoming_.back();
    const Progress p = advance(in);
    if (p == Progress::Failed) {
      in.stream.abort();
      incoming_.pop_back();
    } else if (p == Progress::Whole) {
      in.whole = true;
    }
  }
}

void PerchListener::say_refused(std::optional<unsigned> uid) {
  // A stream of refused connections (another user's process knocking) must
  // not flood the owner's standard error: those refused meanwhile are
  // counted into the next line.
  const auto now = Clock::now();
  if (refusal_said_ && now - *refusal_said_ < REFUSAL_LINE_INTERVAL) {
    ++refusals_unsaid_;
    return;
  }
  const std::string who =
      uid ? fmt::format("another user's (uid {})", *uid)
          : std::string(
                "one whose sender had already closed it, or whose owner the system "
                "did not name (a sender must keep its connection open until the "
                "listener closes it)");
  const std::string more =
      refusals_unsaid_ == 0
          ? std::string()
          : fmt::format(" ({} more refused since the last line)", refusals_unsaid_);
  std::fprintf(stderr, "kiv: perch '%s': refused a connection, its frame unread: %s%s\n",
               id_.c_str(), who.c_str(), more.c_str());
  std::fflush(stderr);
  refusal_said_ = now;
  refusals_unsaid_ = 0;
}

PerchListener::Progress PerchListener::advance(Incoming& in) {
  // Every frame is at least its 4 length bytes long, so the first three can
  // always be read; the fourth is only looked at until the length says
  // whether it is the last byte of the frame.
  char buf[65536];
  for (;;) {
    if (in.total == 0 && in.bytes.size() == 3) {
      char fourth;
      const auto got = in.stream.read_now(&fourth, 1, true);
      if (!got.ok()) return Progress::Failed;
      if (*got == 0) return Progress::Waiting;
      const std::uint32_t length = decode_be32(in.bytes, fourth);
      if (length > protocol::MAX_FRAME_LEN) return Progress::Failed;  // no payload byte read
      in.total = 4 + std::uint64_t{length};
      in.bytes.reserve(static_cast<std::size_t>(in.total));
    }
    const std::uint64_t limit = in.total == 0 ? 3 : in.total - 1;
    if (in.bytes.size() >= limit) break;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - in.bytes.size()));
    const auto got = in.stream.read_now(buf, want);
    if (!got.ok()) return Progress::Failed;
    if (*got == 0) return Progress::Waiting;
    in.bytes.append(buf, *got);
  }
  // All but the last byte is read; the last stays unread until `take`.
  char last;
  const auto got = in.stream.read_now(&last, 1, true);
  if (!got.ok()) return Progress::Failed;
  if (*got == 0) return Progress::Waiting;
  in.bytes.push_back(last);
  if (!utf8::is_valid(std::string_view(in.bytes).substr(4))) return Progress::Failed;
  return Progress::Whole;
}

std::optional<Frame> PerchListener::next_whole() {
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if (!it->whole) continue;
    Frame frame(it->bytes.substr(4), std::move(it->stream));
    incoming_.erase(it);
    return frame;
  }
  return std::nullopt;
}

void PerchListener::disarm() { disarmed_ = true; }

void PerchListener::end() noexcept {
  if (!active_) return;
  try {
    // Frames not handed out were never printed: the resets tell their
    // senders to store them, as closing the socket does for connections
    // still queued on it.
    for (auto& in : incoming_) in.stream.abort();
    incoming_.clear();
    if (!disarmed_) {
      // Row first: a sender that finds no row spools at once, and one that
      // looked the address up just before meets a refused or reset
      // connection and spools too.
      (void)registry::unregister_owned(id_, pid_, kivery_dir_);
    }
    socket_.close();
    registry_.reset();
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
  (void)kivery::replace_record_text(info_path, types::to_json_text(*info));
}

}  // namespace common::listener
