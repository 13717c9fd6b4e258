// Stop requests from outside for long-running commands: Ctrl-C in a
// terminal (SIGINT), a session's monitor or `kiv stop` (SIGTERM), a closed
// terminal (SIGHUP). The handler only records the request; the command's
// loop notices it within one wait and ends the way its other ends do, so
// its listener still unregisters and hands over queued frames.
#pragma once

namespace common::signals {

/// Installs the stop handlers (SIGINT, SIGTERM, SIGHUP; interrupting waits)
/// and ignores SIGPIPE, so a write to a closed pipe fails with an error
/// instead of ending the process.
void install_stop_handlers();

/// True once a stop signal has arrived.
bool stop_requested();

}  // namespace common::signals
