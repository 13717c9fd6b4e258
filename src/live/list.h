// The listings of live agents: `live list` (the Selves, with whether their
// psyche wrapper runs and their generation) and `live list-psyches` (the
// running psyche wrappers, and the psyche perches that are up without one).
//
// Both read the perch records, the status files and the process list afresh
// and print one aligned table on standard output, as `list` does, or one
// line when there is nothing to show. Agents that come or go while a
// listing runs may or may not show.
#pragma once

#include "cli/commands.h"

namespace live::list {

/// `live list [--all] [--offline] [--here]`: the perches in state "live",
/// online ones only by default, all with --all, offline ones only with
/// --offline; --here keeps those whose project history shares a name with
/// the current repository. Columns ID, ONLINE, PSYCHE (whether the agent's
/// psyche wrapper runs), GEN (its status file's generation), AGE, CWD;
/// sorted by id. Exit status 0.
int run_list(const cli::LiveCommands::List& args);

/// `live list-psyches`: one row per running psyche wrapper (SELF_ID, PID,
/// and GEN, PERIOD, SESSION from its arguments), and one per psyche perch
/// that is up while no wrapper of its Self runs, marked so; sorted by
/// Self id (then by the other cells, as text). Exit status 0.
int run_list_psyches(const cli::LiveCommands::ListPsyches& args);

}  // namespace live::list
