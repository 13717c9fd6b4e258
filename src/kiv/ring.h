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
// listener (a poll already running for FROM then falls back to draining its
// spool, as when two polls serve one perch) and watches the perch's spool.
// The first message from the target that arrives after the send is the
// answer, printed on standard output as poll prints it (EVENT lines).
// Messages from anyone else go to the perch's spool for its next poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "common/listener.h"
#include "common/result.h"
#include "kiv/event_envelope.h"

namespace kiv::ring {

/// How long ring waits for the answer after its message went out.
inline constexpr std::chrono::seconds RING_REPLY_TIMEOUT{90};

/// The answer-taking side of a ring: the reply perch's listener and the
/// newest spool row that was there before the wait.
class ReplyWaiter {
 public:
  /// Binds the listener of `reply_perch` and notes its spool's newest row,
  /// so that only later rows count. Fails when the listener cannot bind.
  static common::Result<ReplyWaiter> open(std::string reply_perch, std::string target);

  /// Waits until `deadline` (or a stop signal) for the first message from
  /// the target, over the listener or through the spool (that row is then
  /// marked delivered). Messages from others go to the reply perch's spool.
  std::optional<poll::Delivery> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  ReplyWaiter(std::string reply_perch, std::string target, common::listener::PerchListener listener,
              std::int64_t last_row);
  std::optional<poll::Delivery> take_from_spool();
  void keep_for_perch(const poll::Delivery& delivery) const;

  std::string reply_perch_;
  std::string target_;
  common::listener::PerchListener listener_;
  std::int64_t last_row_ = 0;
};

/// Runs `ring`. Returns the process exit status: 0 when the answer was
/// printed; 1 for a malformed id, a target that is not up (the message then
/// waits in its spool), a failed send, or no answer within
/// RING_REPLY_TIMEOUT.
int run_ring(const cli::Commands::Ring& args);

}  // namespace kiv::ring
