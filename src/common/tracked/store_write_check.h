// Why git could not write the tracked store, in the store's own words:
// git reports a refused write in its words (often "unable to write new
// index file" or "insufficient permission for adding an object"), with
// neither the file nor the cause. When a commit fails, the store is asked
// whether it takes a new file at all (a probe written, flushed and removed
// in the seed folder, whose objects every agent's commit writes), and the
// folder and the cause go before git's words.
//
// The probe is `.kiv-write-check.<pid>` in the seed folder: made and
// removed by the one process, never read, never committed (git sees only
// the worktrees). One a kill left behind is a stray four-byte file that no
// other process reads; a later probe under the same pid replaces it.
#pragma once

#include <optional>
#include <string>

#include "common/tracked/tracked_error.h"

namespace common::tracked {

/// The seed folder and the cause ("<folder>: <cause>") when the store takes
/// no new file; nothing when it does.
std::optional<std::string> store_refuses_writes();

/// `error` with "the store takes no write: <folder>: <cause>" as its first
/// line when the store takes no new file; `error` as it was otherwise.
/// For a commit that failed: the line names what the user can mend.
TrackedError naming_refused_store_write(TrackedError error);

}  // namespace common::tracked
