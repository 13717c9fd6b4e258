// The map of the program: every command of kiv and the handler that runs
// it, in one table (dispatch.cpp). `run` is the whole life of an
// invocation: parse once, then print help, version or a usage error, or hand
// the command's record to its handler.
#pragma once

#include <string>

#include "cli/commands.h"

namespace cli {

/// Exit status of a command line that does not fit the tree.
inline constexpr int EXIT_USAGE = 2;

/// A command's handler: takes the command's own record, returns the exit
/// status of the process.
template <typename Case>
using Handler = int (*)(const Case&);

/// Prints "kiv: '<path>' is not available in this build" on standard error
/// and returns 1.
int report_not_available(const std::string& path);

/// The handler of a command whose subsystem is not part of this build.
template <typename Case>
int not_available(const Case&) {
  return report_not_available(command_path<Case>());
}

/// Runs the handler of the command in `cli` and returns its exit status. A
/// `Cli` without a command (no command line gives one) prints the root help.
int dispatch(const Cli& cli);

/// Parses `argv` and acts on the outcome: help and version go to standard
/// output (status 0), usage errors to standard error (status 2), a command to
/// its handler (its status).
int run(int argc, char** argv);

}  // namespace cli
