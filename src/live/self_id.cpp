/*
 * Resolves the calling session to a perch id in steps that build on each other: a lookup that
 * accepts any kind of perch, a filter on the live state, and a resolver that turns a miss into an
 * error for the user.
 */
#include "live/self_id.h"

#include "common/core/env.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/ids/session_id.h"
#include "common/session/session_perch.h"

namespace live::self_id {

std::optional<std::string> find_session_perch() {
  const auto session = common::env::get_non_empty("KIV_SESSION_ID");
  // A malformed session id falls back to the parent process like an unset one, but a well-formed
  // id that matches no perch yields nothing: the parent is not tried then.
  auto perch = session && common::session_id::is_valid_session_id(*session)
                   ? common::session_perch::find_perch_by_session(*session)
                   : common::session_perch::find_perch_by_parent_pid();
  if (!perch || !common::id_validate::validate_agent_id(*perch).ok()) return std::nullopt;
  return perch;
}

std::optional<std::string> find_live_self() {
  const auto perch = find_session_perch();
  if (!perch) return std::nullopt;
  const auto record = common::kivery::read_info(*perch);
  if (!record || record->state != common::types::PerchState::Live) return std::nullopt;
  return perch;
}

common::Result<std::string> resolve_self_id(const std::optional<std::string>& given,
                                            std::string_view argument) {
  // A given id is returned as typed, so checking it is left to the caller.
  if (given) return *given;
  if (auto self = find_live_self()) return *self;
  return common::Result<std::string>::failure("no live perch found for this session; pass " +
                                              std::string(argument) + " explicitly");
}

}  // namespace live::self_id
