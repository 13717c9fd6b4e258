// Claiming a file drop (`<cwd>/.claude/<id>-commune.md` or `-signoff.md`)
// before reading it, so that two consumers (the psyche wrapper and the
// context download, or two wrappers for a moment during a handoff) never
// both consume one drop.
//
// Every step acts through the drop folder held open (folder_handle.h), so a
// folder swapped for a link meanwhile cannot turn a claim, a read or a
// removal onto another folder's files.
//
// A claim renames the drop to a sibling name unique to the claim: it starts
// with "." and never equals a drop file name, so the Self's poll never
// announces it and no other consumer takes it. The name carries the
// claiming process (its id and start time) and the claim's time:
//
//   .<id>-<kind>.md.claimed-<pid>-<epoch>-<count>-<start>
//
// (claims of older builds end after <count>). The consumer then reads the
// claimed file and, once the drop is consumed, deletes it; a drop it keeps
// goes back under its name by a link that never replaces a file there. When
// the Self has written a newer drop under the name meanwhile, the newer one
// keeps the name and the claimed file stays beside it under its claim name.
//
// A consumer that dies holding a claim (a killed wrapper mid-turn) would
// hide its drop for good; recover_abandoned, run by the Self's poll before
// it looks for drops, by the download and by a starting wrapper, puts every
// claim whose process no longer runs back under its drop name (again never
// over a newer drop, which wins and is consumed first), so it is announced
// and consumed like a new drop. A claim of a process that still runs is
// never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "common/platform/folder_handle.h"

namespace kiv::drop_claim {

/// Why a claim failed.
struct ClaimError {
  bool gone = false;    ///< nothing was at the drop's path
  std::string message;  ///< the system's description
};

/// The claim name of the drop named `drop_file` for one claim by this
/// process (process id, time, count, process start time).
std::string claim_file_name(std::string_view drop_file);

/// One claim: the drop's name and the name it was renamed to, both entries
/// of the drop folder it was made in.
struct Claim {
  std::string drop;
  std::string claimed;
};

/// Renames the drop `drop_file` of `folder` to a fresh claim name.
common::Result<Claim, ClaimError> claim(const common::folder_handle::Folder& folder,
                                        std::string_view drop_file);

/// Puts the claimed file back under its drop name unless something took
/// that name meanwhile. True when it is back under its name; false when it
/// stays under its claim name.
bool release(const common::folder_handle::Folder& folder, const Claim& claim);

/// The process that made a claim, as its file name tells.
struct ClaimOwner {
  std::uint32_t pid = 0;
  /// Its start time (clock ticks since boot); nothing in the names of
  /// older builds.
  std::optional<std::uint64_t> start;
  bool operator==(const ClaimOwner&) const = default;
};

/// The owner of the claim file named `claim_file` of the drop named
/// `drop_file`; nothing when the name is not a claim of that drop.
std::optional<ClaimOwner> claim_owner(std::string_view claim_file, std::string_view drop_file);

/// True while the owner still runs: the same process id with the same
/// start time, or, for a name without one, a process of our executable.
bool owner_runs(const ClaimOwner& owner);

/// True when `folder` holds a drop of `self_id` (by its name, whatever its
/// type) or a claim of one, whoever its owner: without either a consumer
/// has nothing to consume or recover. One listing of the folder; false when
/// it cannot be listed and for an id that is not a valid agent id.
bool any_drop_or_claim(const common::folder_handle::Folder& folder, std::string_view self_id);

/// Puts the abandoned claims of `self_id`'s drops in `folder` (claims whose
/// owner no longer runs) back under their drop names, oldest claim first,
/// never over a file there. Answers the drop names that came back. Nothing
/// for an id that is not a valid agent id.
std::vector<std::string> recover_abandoned(const common::folder_handle::Folder& folder,
                                           std::string_view self_id);

}  // namespace kiv::drop_claim
