#include "kiv/send.h"

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/messaging/protocol.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/socket.h"
#include "common/platform/std_streams.h"
#include "common/platform/terminal.h"
#include "common/text/utf8.h"
#include "kiv/perch_process.h"

namespace kiv::send {

namespace fs = std::filesystem;
using common::Result;

namespace {

// Drops the registry row of `target` when it names a process that is gone
// (by id and that pid, so a listener that registered since is left alone).
void drop_row_if_owner_dead(std::string_view target, const fs::path& kdir) {
  auto pid = common::registry::lookup_pid(target, kdir);
  if (pid && !common::process::is_alive(*pid)) {
    (void)common::registry::unregister_owned(target, *pid, kdir);
  }
}

// True while the process a registry row names is the one that wrote it:
// it runs and shows the start the row keeps (a start we cannot read, as of
// another user's process, is no match). A row an older build wrote keeps no
// start; then only a copy of kiv (or this process) can be its owner.
bool row_owner_runs(const common::registry::Registration& row) {
  if (!row.pid || !common::process::is_alive(*row.pid)) return false;
  if (row.pid_start) return common::process::start_time_of(*row.pid) == row.pid_start;
  return *row.pid == common::process::current_pid() || perch_process::runs_our_executable(*row.pid);
}

// What became of a frame offered to the target's listener.
enum class Offer {
  Taken,       // the listener took it: delivered
  NotTaken,    // no listener, or one that reset or failed: spool it
  Unfinished,  // the frame could not be written whole in time: spool it
  Unanswered,  // written whole, but not taken in time: it may be printed yet
};

Offer offer_to_listener(std::string_view target, std::string_view from, std::string_view body,
                        const fs::path& kdir, common::socket::TcpStream& conn,
                        std::optional<std::uint32_t>& listener_pid) {
  // A listener reads such a payload whole and then refuses it: the spool
  // keeps it instead.
  const std::string payload = common::protocol::format_payload(from, body);
  if (payload.size() > common::protocol::MAX_FRAME_LEN || !common::utf8::is_valid(payload)) {
    return Offer::NotTaken;
  }
  auto row = common::registry::lookup_for_sender(target, kdir);
  if (!row || !row->pid) return Offer::NotTaken;
  // A row whose owner died must not hand the message to whoever reuses its
  // port, nor to whoever was given its pid since: check the owner before
  // connecting. The delete names the row as read, so a listener that
  // registered since is left alone.
  if (!row_owner_runs(*row)) {
    (void)common::registry::unregister_row(target, *row, kdir);
    return Offer::NotTaken;
  }
  const auto deadline = std::chrono::steady_clock::now() + TAKE_TIMEOUT;
  auto opened = common::socket::TcpStream::connect_loopback(row->address, CONNECT_TIMEOUT);
  if (!opened.ok()) {
    drop_row_if_owner_dead(target, kdir);
    return Offer::NotTaken;
  }
  // Whoever holds the port reads what we write: only a listener of our own
  // user gets a byte, as the listener takes bytes only from our own user.
  if (common::socket::listener_uid(*opened) != common::private_fs::current_uid()) {
    opened->abort();
    return Offer::NotTaken;
  }
  conn = std::move(*opened);
  listener_pid = row->pid;
  // A listener that stops reading cannot hold the write past the deadline.
  if (auto st = common::protocol::write_frame(conn, from, body, deadline); !st.ok()) {
    // Part of a frame is never printed.
    return conn.is_reset() ? Offer::NotTaken : Offer::Unfinished;
  }
  // The listener closes the connection in order once it has printed the
  // frame. A listener that dies first leaves the frame's last byte unread,
  // and the kernel resets the connection. Holding the connection open also
  // keeps our socket's owner visible to the listener's same-user check.
  switch (conn.await_peer_close(deadline)) {
    case common::socket::PeerClose::Closed:
      return Offer::Taken;
    case common::socket::PeerClose::Reset:
      return Offer::NotTaken;
    case common::socket::PeerClose::TimedOut:
      return Offer::Unanswered;
  }
  return Offer::NotTaken;
}

// A failed spool write: the error, the spool's path (unless the error names
// it already) and where to look next. A spool under another perch's name
// (perch directories renamed or swapped) is one the doctor's fix leaves
// alone, since it cannot tell which name was meant: only renaming the
// directories back mends it.
std::string spool_failure(const std::string& target, const common::Error& error) {
  const std::string path = (common::kivery::perch_dir(target) / common::spool::SPOOL_FILE).string();
  std::string text = error.message;
  if (text.find(path) == std::string::npos) text += " (spool " + path + ")";
  // Whether it was stored is open, not the spool's health: the line says so
  // already, and the doctor's fix would not tell.
  if (error.is_unsure()) return text;
  if (error.is_wrong_perch()) {
    return text + "; rename the perch directories back ('kiv doctor' names every such spool)";
  }
  // A full disk, no inode left, a failing device (a read refused included,
  // which SQLite may take for a damaged page): nothing is wrong with the
  // spool, and moving it aside would not help.
  if (error.is_storage()) {
    if (error.os_error == EIO) {
      return text + "; the device failed the read or write ('kiv doctor' checks the home)";
    }
    if (error.os_error == EROFS) {
      return text + "; the home's file system is mounted read-only";
    }
    return text + "; free space on the home's file system ('kiv doctor' shows what is left)";
  }
  return text + "; 'kiv doctor' checks it, and 'kiv doctor --fix' moves a broken spool aside";
}

// The one line of a message that was not stored, or of one that may have
// been: sending again could then show it twice, not sending could lose it,
// and the user decides knowing which. Exit status 1 either way.
int report_failure(const std::string& target, const char* not_done, const common::Error& error) {
  if (error.is_unsure()) {
    std::fprintf(stderr,
                 "kiv: send: could not tell whether the message for '%s' was stored (it may "
                 "reach it or not): %s\n",
                 target.c_str(), spool_failure(target, error).c_str());
  } else {
    std::fprintf(stderr, "kiv: send: could not %s '%s': %s\n", not_done, target.c_str(),
                 spool_failure(target, error).c_str());
  }
  return 1;
}

// Store-and-forward keeps a message for a perch that comes later; a mistyped
// id would keep it forever, so the sender hears that nobody has that id yet.
void note_if_never_set_up(const std::string& target) {
  if (perch_exists(target)) return;
  std::fprintf(stderr,
               "kiv: send: no perch '%s' has been set up yet; the message waits in its spool "
               "until one is ('kiv list --all' shows the perches)\n",
               target.c_str());
}

bool check_id(const std::string& what, const std::string& id) {
  auto st = common::id_validate::validate_agent_id(id);
  if (st.ok()) return true;
  std::fprintf(stderr, "kiv: send: %s: %s\n", what.c_str(), st.error().c_str());
  return false;
}

}  // namespace

Result<Route> deliver_or_spool(std::string_view target, std::string_view from,
                               std::string_view body) {
  const fs::path kdir = common::kivery::kivery_dir();
  common::socket::TcpStream conn;
  std::optional<std::uint32_t> listener_pid;
  const Offer offer = offer_to_listener(target, from, body, kdir, conn, listener_pid);
  if (offer == Offer::Taken) return Route::Listener;
  // A frame written whole may be printed yet, by a poll that was stopped
  // or slow: its copy is stored held for that poll before the reset, so a
  // poll that printed the frame and then sees the reset marks the copy
  // delivered before any other reader may take it.
  auto st = offer == Offer::Unanswered && listener_pid
                ? common::spool::spool_unanswered_copy(target, from, body, kdir, *listener_pid)
                : common::spool::spool_message(target, from, body, kdir);
  // The reset makes sure a listener that wakes up later never takes the
  // frame as well.
  if (offer != Offer::NotTaken) conn.abort();
  // The error keeps its code: the sender's advice depends on it.
  if (!st.ok()) return st.error_value();
  return Route::Spool;
}

Result<Route> deliver_body(std::string_view target, std::string_view from, std::string_view body) {
  return deliver_or_spool(target, from, body);
}

Result<Route> deliver_body_again(std::string_view target, std::string_view from,
                                 std::string_view body, std::int64_t unsure_row) {
  auto st = common::spool::spool_message_again(target, from, body, common::kivery::kivery_dir(),
                                               unsure_row);
  if (!st.ok()) return st.error_value();
  return Route::Spool;
}

Result<Route> deliver_body_anonymous(std::string_view target, std::string_view body) {
  return deliver_or_spool(target, "", body);
}

Result<std::string> read_body_from_stdin() {
  auto bytes = common::std_streams::read_to_end(common::std_streams::Stream::In);
  if (!bytes.ok()) {
    return Result<std::string>::failure("standard input could not be read: " + bytes.error());
  }
  return bytes;
}

bool perch_exists(std::string_view id) {
  std::error_code ec;
  return fs::exists(common::kivery::info_file(id), ec);
}

bool is_target_alive(std::string_view id) {
  std::error_code ec;
  if (!fs::exists(common::kivery::ready_file(id), ec)) return false;
  const auto info = common::kivery::read_info(id);
  if (!info) return true;  // no record: the spool still reaches it
  const auto pid = info->pid.as_number();
  if (pid && common::types::is_process_alive(*pid)) return true;
  // Its poll is gone, or "BUSY": the perch is up while its session's Claude
  // process runs, as is_perch_online counts it; a "BUSY" record that names
  // no such process stays up.
  if (!pid && !info->parent_pid) return true;
  return common::types::recorded_parent_runs(*info);
}

int run_send(const SendArgs& args) {
  // With --reply-to the message answers that perch; TARGET (or FROM when
  // given) names the one who answers.
  std::string target = args.reply_to ? *args.reply_to : args.target;
  std::string from = args.reply_to ? args.from.value_or(args.target) : args.from.value_or("");
  if (!check_id("target", target)) return 1;
  if (!from.empty() && !check_id("sender", from)) return 1;

  if (common::terminal::stdin_is_terminal()) {
    std::fprintf(stderr, "%s\n", TERMINAL_HINT);
  }
  const auto read = read_body_from_stdin();
  if (!read.ok()) {
    std::fprintf(stderr, "kiv: send: the message for '%s' was not sent: %s\n", target.c_str(),
                 read.error().c_str());
    return 1;
  }
  const std::string& body = *read;
  if (args.deferred) {
    auto st =
        common::spool::spool_message_deferred(target, from, body, common::kivery::kivery_dir());
    if (!st.ok()) return report_failure(target, "spool the message for", st.error_value());
    note_if_never_set_up(target);
    return 0;
  }
  auto route = deliver_body(target, from, body);
  if (!route.ok()) {
    // Only the spool, the road of last resort, fails a delivery.
    return report_failure(target, "deliver the message to", route.error_value());
  }
  if (*route == Route::Spool) note_if_never_set_up(target);
  return 0;
}

}  // namespace kiv::send
