// The `ring` command (alias `ask`): sends a message and waits for the
// target's answer. The body is read from standard input whole, as `send`
// reads it.
//
// The answer comes to ring's own perch: FROM when given, else a perch made
// for this one call, "ring-<pid>", removed afterwards unless messages still
// wait in it. The message names that perch as its sender, so the target
// answers it as it answers any message (`send <perch> <target>`, or the
// deprecated `reply`).
//
// For the wait, ring takes its perch's messages itself: it binds the perch's
// listener and watches the perch's spool. The first message from the target
// that arrives after the send is the answer, printed on standard output as
// poll prints it (EVENT lines), and taken only once it is out. Messages from
// anyone else go to the perch's spool for its next poll.
//
// A poll may already serve FROM. Ring's listener then stands in for the
// poll's while ring waits (the poll still drains the spool, where ring puts
// what is not the answer), and when ring ends the poll's registration is put
// back as it was, unless the poll has ended or registered anew meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cli/commands.h"
#include "common/core/result.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/waits.h"
#include "kiv/event_envelope.h"

namespace kiv::ring {

/// How long ring waits for the answer after its message went out.
inline constexpr auto RING_REPLY_TIMEOUT = common::waits::RING_REPLY_TIMEOUT;

/// The answer-taking side of a ring: the reply perch's listener and the
/// newest spool row that was there before the wait.
class ReplyWaiter {
 public:
  /// Binds the listener of `reply_perch` and notes its spool's newest row,
  /// so that only later rows count. Fails when the listener cannot bind.
  static common::Result<ReplyWaiter> open(std::string reply_perch, std::string target);

  /// Waits until `deadline` (or a stop signal) for the first message from
  /// the target, over the listener or through the spool. Messages from
  /// others go to the reply perch's spool. The answer is not taken yet:
  /// `settle` says what became of it.
  std::optional<poll::Delivery> wait_until(std::chrono::steady_clock::time_point deadline);

  /// Settles the answer `wait_until` returned: one that was `printed` is
  /// taken (off its connection, or marked delivered in the spool); one that
  /// was not stays for the perch's next reader.
  void settle(bool printed);

 private:
  // Puts back, when it ends, the registration that ring's listener stood in
  // for, while its owner still runs. Declared before the listener, so it
  // acts after the listener has ended and removed ring's own row.
  class Restore {
   public:
    Restore(std::string id, std::optional<common::registry::Registration> row)
        : id_(std::move(id)), row_(std::move(row)) {}
    Restore(Restore&& other) noexcept
        : id_(std::move(other.id_)), row_(std::exchange(other.row_, std::nullopt)) {}
    Restore& operator=(Restore&&) = delete;
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore();

   private:
    std::string id_;
    std::optional<common::registry::Registration> row_;
  };

  ReplyWaiter(std::string reply_perch, std::string target, Restore restore,
              common::listener::PerchListener listener, std::int64_t last_row);
  std::optional<poll::Delivery> take_from_spool();
  void keep_for_perch(common::listener::Frame& frame) const;

  std::string reply_perch_;
  std::string target_;
  Restore restore_;
  common::listener::PerchListener listener_;
  std::int64_t last_row_ = 0;
  std::optional<common::listener::Frame> answer_frame_;
  std::optional<poll::Delivery> answer_;
  // The answer's spool row, claimed for ring while it prints it.
  std::optional<common::spool::Claim> answer_row_;
};

/// Runs `ring`. Returns the process exit status: 0 when the answer was
/// printed; 1 for a malformed id, a target that is not up (the message then
/// waits in its spool), a failed send, or no answer within
/// RING_REPLY_TIMEOUT.
int run_ring(const cli::Commands::Ring& args);

}  // namespace kiv::ring
