/*
 * Sends one message and holds the process until the target answers, a stop signal arrives or the
 * time runs out. run_ring opens a ReplyWaiter before it sends, so the listener is bound and the
 * spool's newest row is noted when the target can first answer. wait_until then takes the answer
 * from the listener or the spool, print_delivery writes it out, and settle uses the result of that
 * write to decide whether the message counts as delivered. The waiter must end before the perch
 * made for the call is removed, because its destructors still act on that perch's registration.
 */
#include "kiv/ring.h"

#include <cstdio>
#include <filesystem>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "kiv/send.h"

namespace kiv::ring {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using poll::Delivery;

namespace {

bool check_id(const char* what, const std::string& id) {
  auto st = common::id_validate::validate_agent_id(id);
  if (st.ok()) return true;
  std::fprintf(stderr, "kiv: ring: %s: %s\n", what, st.error().c_str());
  return false;
}

// A file system error counts as "no spool", since the error code is dropped. Callers ask this
// before they read the spool.
bool spool_exists(const std::string& id) {
  std::error_code ec;
  return fs::exists(common::kivery::perch_dir(id) / common::spool::SPOOL_FILE, ec);
}

// Writes the lines of one delivery with their line feeds; false when
// standard output is gone.
bool print_delivery(const std::string& perch, const Delivery& d) {
  const auto lines =
      poll::delivery_lines(common::spool::delivery_text(d.from, d.body), false, perch);
  for (const auto& line : lines) {
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF) {
      return false;
    }
  }
  // Output is buffered, so a closed pipe may show only at the flush. Its result has to count,
  // because settle marks the answer delivered on the strength of it.
  return std::fflush(stdout) == 0;
}

// A perch made for one call goes again unless messages still wait in it.
void remove_call_perch(const std::string& id) {
  const fs::path kdir = common::kivery::kivery_dir();
  if (spool_exists(id)) {
    // When the pending count cannot be read the perch stays, so that unread messages are not
    // deleted with it.
    auto pending = common::spool::pending_count(id, kdir);
    if (!pending.ok() || *pending > 0) return;
  }
  common::kivery::remove_perch_dir(common::kivery::perch_dir(id));
}

}  // namespace

// Acts only on a row with a pid of another process that still runs. A row of this process, or of a
// poll that has ended, would register a perch nobody serves. A moved-from Restore holds no row and
// does nothing.
ReplyWaiter::Restore::~Restore() {
  if (!row_ || !row_->pid) return;
  if (*row_->pid == common::process::current_pid() || !common::process::is_alive(*row_->pid)) {
    return;
  }
  (void)common::registry::restore(id_, *row_, common::kivery::kivery_dir());
}

ReplyWaiter::ReplyWaiter(std::string reply_perch, std::string target, Restore restore,
                         common::listener::PerchListener listener, std::int64_t last_row)
    : reply_perch_(std::move(reply_perch)),
      target_(std::move(target)),
      restore_(std::move(restore)),
      listener_(std::move(listener)),
      last_row_(last_row) {}

common::Result<ReplyWaiter> ReplyWaiter::open(std::string reply_perch, std::string target) {
  const fs::path kdir = common::kivery::kivery_dir();
  // Looked up before the bind, while the registration is still the earlier owner's. If the bind
  // fails, this local's destructor puts the row back on return.
  Restore restore(reply_perch, common::registry::lookup(reply_perch, kdir));
  auto listener = common::listener::PerchListener::bind(reply_perch, common::waits::RING_ROUND_CAP);
  if (!listener.ok()) return common::Error{listener.error()};
  // Stays 0 when there is no spool, it is empty or it cannot be read. With rows 4 and 7 present it
  // becomes 7, so a message from the target in row 8 counts as the answer and row 7 does not.
  std::int64_t last_row = 0;
  if (spool_exists(reply_perch)) {
    if (auto rows = common::spool::peek_all(reply_perch, kdir); rows.ok() && !rows->empty()) {
      last_row = rows->back().id;
    }
  }
  // Moving `restore` empties the local one, so the row is put back once, when the waiter ends.
  return ReplyWaiter(std::move(reply_perch), std::move(target), std::move(restore),
                     std::move(*listener), last_row);
}

std::optional<Delivery> ReplyWaiter::wait_until(Clock::time_point deadline) {
  while (!common::signals::stop_requested()) {
    // The spool is read before the clock is checked, so an answer spooled just before the deadline
    // is still returned after the last wait.
    if (auto reply = take_from_spool()) return reply;
    if (Clock::now() >= deadline) return std::nullopt;
    auto frame = listener_.recv_blocking_until(deadline);
    if (!frame || !frame->sender_waits()) continue;  // a sender that gave up spooled it
    Delivery d = poll::split_delivery(frame->payload(), true);
    if (d.from != target_) {
      keep_for_perch(*frame);
      continue;
    }
    // The frame stays open and unanswered until settle, as only then is it known whether the
    // answer was printed. The copy in answer_ is what settle uses to find a spooled duplicate.
    answer_frame_ = std::move(*frame);
    answer_ = d;
    return d;
  }
  return std::nullopt;
}

// Call once after wait_until returned an answer. At most one of answer_frame_ and answer_row_ is
// set, depending on the way it came.
void ReplyWaiter::settle(bool printed) {
  const fs::path kdir = common::kivery::kivery_dir();
  if (answer_frame_) {
    if (!printed) {
      answer_frame_->drop();  // its sender spools it for the perch
    } else if ((!answer_frame_->take() ||
                answer_frame_->await_answer() == common::listener::Frame::Answer::GaveUp) &&
               answer_) {
      // The sender gave up meanwhile and spooled it: that copy is out now.
      (void)common::spool::mark_copy_delivered(reply_perch_, answer_->from, answer_->body, kdir);
    }
  } else if (answer_row_ && printed) {
    // Not marked, it would be shown again by the perch's next reader.
    (void)common::sqlite::retry_while_busy(common::waits::MARK_WAIT,
                                           [&] { return answer_row_->mark_delivered(0); });
  }
  // Clearing all three makes a second call do nothing.
  answer_frame_.reset();
  answer_.reset();
  answer_row_.reset();
}

std::optional<Delivery> ReplyWaiter::take_from_spool() {
  if (!spool_exists(reply_perch_)) return std::nullopt;
  const fs::path kdir = common::kivery::kivery_dir();
  auto rows = common::spool::peek_all(reply_perch_, kdir);
  if (!rows.ok()) return std::nullopt;
  for (const auto& row : *rows) {
    // Rows up to last_row_ were there before the send and cannot answer it; rows of other senders
    // stay untouched for the perch's next reader.
    if (row.id <= last_row_ || row.from_id != target_) continue;
    // The session's hooks read this spool too: a row one of them claimed
    // since the peek is theirs to show, and is not shown here as well.
    auto claim = common::spool::claim_rows(reply_perch_, kdir, {row.id});
    if (!claim.ok() || claim->rows().empty()) continue;
    answer_row_.emplace(std::move(*claim));
    return Delivery{row.from_id, row.body};
  }
  return std::nullopt;
}

void ReplyWaiter::keep_for_perch(common::listener::Frame& frame) const {
  const Delivery d = poll::split_delivery(frame.payload(), true);
  // Stored first, then taken: a ring killed in between leaves the message
  // twice (the sender spools it on the reset), never not at all.
  if (common::spool::spool_message(reply_perch_, d.from, d.body, common::kivery::kivery_dir())
          .ok()) {
    // If the take fails or the sender gave up, the sender's own copy is in the spool beside the
    // one stored here. Marking one as delivered leaves a single copy to show.
    if (!frame.take() || frame.await_answer() == common::listener::Frame::Answer::GaveUp) {
      (void)common::spool::mark_copy_delivered(reply_perch_, d.from, d.body,
                                               common::kivery::kivery_dir());
    }
  } else {
    // Nothing was stored, so the sender has to spool the message itself.
    frame.drop();
  }
}

int run_ring(const cli::Commands::Ring& args) {
  if (!check_id("target", args.target)) return 1;
  if (args.from && !check_id("sender", *args.from)) return 1;
  const bool own_call_perch = !args.from;
  const std::string reply_perch =
      args.from ? *args.from : "ring-" + std::to_string(common::process::current_pid());
  if (reply_perch == args.target) {
    std::fprintf(stderr, "kiv: ring: '%s' cannot answer itself; name another perch as FROM\n",
                 args.target.c_str());
    return 1;
  }
  const auto read = send::read_body_from_stdin();
  if (!read.ok()) {
    std::fprintf(stderr, "kiv: ring: the message for '%s' was not sent: %s\n", args.target.c_str(),
                 read.error().c_str());
    return 1;
  }
  const std::string& body = *read;

  if (!send::is_target_alive(args.target)) {
    auto route = send::deliver_body(args.target, reply_perch, body);
    if (!route.ok()) {
      std::fprintf(stderr, "kiv: ring: could not deliver the message to '%s': %s\n",
                   args.target.c_str(), route.error().c_str());
      return 1;
    }
    std::fprintf(stderr,
                 "kiv: ring: '%s' is not up; the message waits in its spool and no answer is "
                 "awaited\n",
                 args.target.c_str());
    return 1;
  }

  // Installed before the wait, so that a stop signal ends the loop in wait_until and the function
  // returns normally, letting the waiter's destructors and the perch removal run.
  common::signals::install_stop_handlers();
  int status = 1;
  {
    // The enclosing block ends the waiter, and with it the listener, before remove_call_perch
    // runs.
    auto waiter = ReplyWaiter::open(reply_perch, args.target);
    if (!waiter.ok()) {
      std::fprintf(stderr, "kiv: ring: cannot wait for the answer on '%s': %s\n",
                   reply_perch.c_str(), waiter.error().c_str());
      return 1;
    }
    auto route = send::deliver_body(args.target, reply_perch, body);
    if (!route.ok()) {
      std::fprintf(stderr, "kiv: ring: could not deliver the message to '%s': %s\n",
                   args.target.c_str(), route.error().c_str());
    } else if (auto reply = waiter->wait_until(Clock::now() + RING_REPLY_TIMEOUT)) {
      // Nobody read an answer that could not be printed: it stays for the
      // perch's next poll.
      const bool printed = print_delivery(reply_perch, *reply);
      waiter->settle(printed);
      if (printed) status = 0;
    } else if (common::signals::stop_requested()) {
      std::fprintf(stderr, "kiv: ring: stopped before '%s' answered\n", args.target.c_str());
    } else {
      std::fprintf(stderr, "kiv: ring: no answer from '%s' within %lld s\n", args.target.c_str(),
                   static_cast<long long>(RING_REPLY_TIMEOUT.count()));
    }
  }
  if (own_call_perch) remove_call_perch(reply_perch);
  return status;
}

}  // namespace kiv::ring
