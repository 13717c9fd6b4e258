// `live pulse-wait <SECONDS>`: a live agent waits, in its own shell tool,
// for its next message or its pulse.
//
// It serves the session's own live perch exactly as
// `poll <id> listen --live --once --pulse-interval <SECONDS>` would, in
// this process: one delivery as an EVENT line, or the PULSE_TRIGGER line
// once SECONDS have passed without one (with 0, a message already waiting,
// else the pulse line at once). It never hands over to a newer build and
// never takes the perch from a poll that already serves it (the session's
// monitor): the events reach the session through that poll, and this
// command says so and fails.
#pragma once

#include "cli/commands.h"

namespace live::pulse_wait {

/// Runs the command. Exit status: the poll's (0 after its line); 1 when
/// the session has no live perch, or when another poll serves it.
int run_pulse_wait(const cli::LiveCommands::PulseWait& args);

}  // namespace live::pulse_wait
