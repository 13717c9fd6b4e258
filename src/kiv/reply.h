// The deprecated `reply` command: `reply SENDER [MY_ID]` answers the perch
// SENDER exactly as `send --reply-to SENDER [MY_ID]` does, body from standard
// input. Kept because the texts the session hooks show still tell agents to
// answer with it. Without MY_ID the answer goes out without a sender.
#pragma once

#include "cli/commands.h"

namespace kiv::reply {

/// The `send` record that `reply` stands for.
cli::Commands::Send as_send(const cli::Commands::Reply& args);

/// Runs `reply` through the `send` handler; returns its exit status.
int run_reply(const cli::Commands::Reply& args);

}  // namespace kiv::reply
