#include "live/pulse_wait.h"

#include <cstdio>
#include <string>

#include "common/home/perch.h"
#include "kiv/poll.h"
#include "live/self_id.h"

namespace live::pulse_wait {

namespace {

// The poll's own wait cap per round, as `poll` takes it by default.
constexpr std::uint64_t kRoundMs = 500;

}  // namespace

int run_pulse_wait(const cli::LiveCommands::PulseWait& args) {
  // find_live_self answers only a valid agent id.
  const auto self = self_id::find_live_self();
  if (!self) {
    std::fprintf(stderr, "kiv: live pulse-wait: no live perch found for this session\n");
    return 1;
  }
  kiv::poll::PollArgs poll;
  poll.id = *self;
  poll.mode = "listen";
  poll.live = true;
  poll.once = true;
  poll.timeout = kRoundMs;
  poll.pulse_interval = args.seconds;
  // The record keeps the session it names, however the session was found.
  if (const auto record = common::kivery::read_info(*self); record && !record->session_id.empty()) {
    poll.session_id = record->session_id;
  }
  const auto status = kiv::poll::run_poll_unless_served(poll);
  if (!status) {
    std::fprintf(stderr,
                 "kiv: live pulse-wait: a poll already serves perch '%s'; its messages and "
                 "pulses reach the session through that poll\n",
                 self->c_str());
    return 1;
  }
  return *status;
}

}  // namespace live::pulse_wait
