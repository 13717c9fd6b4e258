// Import of the legacy flat layout: older versions kept an agent's files
// directly in the tracked root as <id>.log, <id>.md and <id>-memformat.xml.
// A migration pass moves each into the agent's worktree (daemon.log,
// live_context.md, memformat.xml) and commits them there, one commit per
// agent. ensure_seed runs a pass at every call, so legacy files that appear
// later are imported too, marked as an orphan recovery.
//
// A pass never overwrites a current file: a legacy file with the same bytes
// is simply removed; a legacy daemon log is appended to the current one; a
// differing context or memory format is imported beside the current file as
// live_context.legacy.md or memformat.legacy.xml (then .legacy-2 and so on).
//
// Concurrency: a pass that finds legacy files moves them under the store
// lock (tracked_lock.h), after listing the root again there, so two
// processes never import one file twice; a pass that finds none takes no
// lock. Within one thread a pass does not nest: the worktrees and commits it
// makes ensure the seed again, whose pass returns 0 at once.
#pragma once

#include <cstdint>

#include "common/tracked/tracked_error.h"

namespace common::tracked {

/// Marks a migration pass running in this thread for the object's lifetime,
/// whatever way its scope is left (exceptions included).
class MigrationPass {
 public:
  MigrationPass();
  ~MigrationPass();
  MigrationPass(const MigrationPass&) = delete;
  MigrationPass& operator=(const MigrationPass&) = delete;
};

/// This thread's MIGRATION_IN_PROGRESS.
bool migration_in_progress();

/// Runs one pass; answers the number of agents whose import was committed.
/// Returns 0 at once when a pass already runs in this thread. The only
/// error is Io, when the tracked root cannot be listed; every problem with a
/// file or agent is a "WARNING: " line on standard error and leaves that
/// agent out of the count. A count above 0 is reported as "migrated <n>
/// agents to forked layout".
TrackedResult<std::uint64_t> migrate_legacy(bool orphan_recovery);

}  // namespace common::tracked
