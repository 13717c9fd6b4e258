// The body of the hidden `_psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME`
// command, which `live start` (and a handoff) runs once per live agent:
// check the arguments, build the wrapper's state, announce the process in
// the pid file, run the loop, and exit once it ended.
#pragma once

#include "cli/commands.h"
#include "live/wrapper/loop.h"

namespace live::wrapper {

using PsycheWrapperArgs = cli::Commands::PsycheWrapper;

/// Runs the wrapper with `collaborators`. Arguments that cannot run a
/// wrapper (validate_wrapper_args) are refused with one line on standard
/// error and status 1, before anything is created. Otherwise the status is
/// 0 whatever ended the loop: an inner poll that could not be started is
/// waited out by the loop, not an end.
int run_psyche_wrapper(const PsycheWrapperArgs& args, Collaborators& collaborators);

/// run_psyche_wrapper with the production collaborators.
int run_psyche_wrapper(const PsycheWrapperArgs& args);

}  // namespace live::wrapper
