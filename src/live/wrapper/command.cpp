#include "live/wrapper/command.h"

#include <fmt/core.h>

#include <cstdio>

#include "common/platform/signals.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/production.h"

namespace live::wrapper {

int run_psyche_wrapper(const PsycheWrapperArgs& args, Collaborators& collaborators) {
  // Checked before any path is built from the id: an id that is not one
  // plain name, or whose psyche id is too long for a perch, would only
  // make every inner poll fail.
  if (auto valid = validate_wrapper_args(args.self_id, args.period); !valid.ok()) {
    std::fprintf(stderr, "kiv: _psyche-wrapper: %s\n", valid.error().c_str());
    return 1;
  }
  WrapperState state = new_state(args.self_id, args.period, args.gen, args.session_name);
  if (auto written = write_pid_file(state); !written.ok()) {
    log(state, fmt::format("pid file not written: {}", written.error()));
  }
  (void)run(state, collaborators);
  return 0;
}

int run_psyche_wrapper(const PsycheWrapperArgs& args) {
  // A stop from outside (`live stop`, Ctrl-C, a closed terminal) only
  // raises a flag: the loop ends at the border of its step, with the
  // input's record settled, so that only a kill can run an input twice.
  // The turn's own program is signalled by the stop itself.
  common::signals::install_stop_handlers();
  ProductionCollaborators collaborators;
  return run_psyche_wrapper(args, collaborators);
}

}  // namespace live::wrapper
