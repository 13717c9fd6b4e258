// The Self of the calling session, for live commands whose id may be
// omitted: the session's own perch, found as `whoami` finds it (by
// KIV_SESSION_ID when the session-start hook exported a well-formed one,
// else by the Claude process above the shell), and only when that perch is
// a live agent's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace live::self_id {

/// The session's own perch id, whatever its kind: found by KIV_SESSION_ID
/// when that is well formed, else by the Claude process above us; nothing
/// when there is none or its id is not a valid agent id.
std::optional<std::string> find_session_perch();

/// The session's own perch id when its record's state is "live"; nothing
/// otherwise (no perch, another kind of perch, an unreadable record).
std::optional<std::string> find_live_self();

/// `given` when present; else find_live_self(), or the error "no live perch
/// found for this session; pass <argument> explicitly".
common::Result<std::string> resolve_self_id(const std::optional<std::string>& given,
                                            std::string_view argument);

}  // namespace live::self_id
