// Claiming a file drop (`<cwd>/.claude/<id>-commune.md` or `-signoff.md`)
// before reading it, so that two consumers (the psyche wrapper and the
// context download, or two wrappers for a moment during a handoff) never
// both consume one drop.
//
// A claim renames the drop to a sibling name unique to the claim: it starts
// with "." and never equals a drop file name, so the Self's poll never
// announces it and no other consumer takes it. The consumer then reads the
// claimed file and, once the drop is consumed, deletes it; a drop it keeps
// goes back under its name by a link that never replaces a file there. When
// the Self has written a newer drop under the name meanwhile, the newer one
// keeps the name and the claimed file stays beside it under its claim name,
// where nothing touches it again: both texts survive.
#pragma once

#include <filesystem>
#include <string>

#include "common/expected.h"

namespace live::drop_claim {

/// Why a claim failed.
struct ClaimError {
  bool gone = false;    ///< nothing was at the drop's path
  std::string message;  ///< the system's description
};

/// A sibling name unique to one claim of `drop` (process id, time, count).
std::filesystem::path claim_name(const std::filesystem::path& drop);

/// Renames `drop` to a fresh claim name and answers that path.
common::Expected<std::filesystem::path, ClaimError> claim(const std::filesystem::path& drop);

/// Puts the claimed file back under `drop` unless something took that name
/// meanwhile. True when it is back under its name; false when it stays at
/// `claimed`.
bool release(const std::filesystem::path& claimed, const std::filesystem::path& drop);

}  // namespace live::drop_claim
